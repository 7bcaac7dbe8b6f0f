// The database client library's own texts, in-process: the error record, the bounded append that
// always terminates, the INSERT and REGISTER builders with their name checks, message texts that
// cannot misread their arguments, and the trace printer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbs_internal.h"
#include "kvdbs.h"

namespace text_test {

namespace {

// Checks the texts the client library builds itself: error record, bounded append, name checks,
// statement builders, message formatting, trace output and trimming. The error record keeps its
// content from call to call, so the loops that expect code 0 on success clear it before each case.
// The trace hook is global as well, and the test that sets it must put it back to null. Sizes
// always count the terminating NUL, and several cases sit exactly on a limit and one past it.
TEST(DbsText, ErrorRecordSetAppendPrefix) {
  dbs_set_error(-33, "first");
  EXPECT_EQ(dbs_get_errcode(), -33);
  EXPECT_EQ(dbs_get_errnum(), 0);
  dbs_append_error("second");
  EXPECT_STREQ(dbs_get_errtext(), "first; second");
  dbs_prefix_error("outer()");
  EXPECT_STREQ(dbs_get_errtext(), "outer(); first; second");
  // The record's text is the work area's own buffer and not a copy, so a pointer kept from here
  // shows whatever error is set next.
  EXPECT_EQ(dbs_last_error()->text, dbs_work()->err);
  // A prefix that does not fit in front of the text replaces it.
  std::string longer(1000, 'x');
  // The prefix, the separator and the text would need 100 + 2 + 1000 characters, more than the
  // 1023 a text may have.
  dbs_set_error(-1, longer.c_str());
  dbs_prefix_error(std::string(100, 'p').c_str());
  EXPECT_EQ(std::string(dbs_get_errtext()), std::string(100, 'p'));
  // Texts are held to 1023 characters.
  dbs_set_error(-1, std::string(5000, 'y').c_str());
  EXPECT_EQ(std::strlen(dbs_get_errtext()), 1023u);
  // The text is full already, so the append changes nothing.
  dbs_append_error("more");
  EXPECT_EQ(std::strlen(dbs_get_errtext()), 1023u);
  dbs_clear_error();
  EXPECT_EQ(dbs_get_errcode(), 0);
  EXPECT_STREQ(dbs_get_errtext(), "");
}

// The size member is the limit passed to the call, NUL included, and may be smaller than the real
// buffer; have must fit the 16 bytes used in the loop.
struct CatCase {
  const char* have;
  const char* add;
  size_t size;
  int rc;
  const char* result;
};

TEST(DbsText, StrncatAlwaysTerminatesAndReportsACut) {
  // With size 5 there is room for 4 characters: "ab" and "cde" give "abcd" and -1 because the e is
  // dropped. Adding nothing, whether empty or null, is never a cut.
  const CatCase cases[] = {
      {"", "abc", 10, 0, "abc"},        {"ab", "cd", 5, 0, "abcd"},      // exactly fits
      {"ab", "cde", 5, -1, "abcd"},     {"abcd", "e", 5, -1, "abcd"},   // full already
      {"", "", 1, 0, ""},               {"", "a", 1, -1, ""},
      {"ab", nullptr, 5, 0, "ab"},
  };
  for (const CatCase& k : cases) {
    char buf[16];
    // Fills the buffer with a visible character so that a missing NUL would show up in the
    // comparison.
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, k.have);
    EXPECT_EQ(dbs_strncat(buf, k.add, k.size), k.rc) << k.have << "+" << (k.add ? k.add : "null");
    EXPECT_STREQ(buf, k.result);
  }
  // A buffer that holds no NUL within its size is terminated and counts as cut.
  char full[4] = {'a', 'b', 'c', 'd'};
  // All 4 bytes are taken, so the last one is given up for the NUL and the d is lost.
  EXPECT_EQ(dbs_strncat(full, "x", 4), -1);
  EXPECT_EQ(full[3], '\0');
  // A null buffer and a size of 0 leave no place even for the NUL, so both are refused.
  EXPECT_EQ(dbs_strncat(nullptr, "x", 4), -1);
  EXPECT_EQ(dbs_strncat(full, "x", 0), -1);
}

struct NameCase {
  const char* name;
  int ok;
};

TEST(DbsText, OnlyIdentifiersPass) {
  // Names become part of the statement text, where parameter marks cannot stand in for them, so a
  // character that could end the name has to be refused. Letters, digits, underscore, $ and #
  // pass, a digit may not come first, and 30 characters is the limit.
  const NameCase cases[] = {
      {"MEAS_HIST", 1}, {"hdttypes", 1}, {"A$B#C", 1}, {"_X1", 1}, {"HADT0001", 1},
      {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJ", 1},    // 30 characters
      {"ABCDEFGHIJABCDEFGHIJABCDEFGHIJK", 0},   // 31
      {"", 0}, {nullptr, 0}, {"1ABC", 0}, {"A B", 0}, {"T;DROP", 0}, {"T--", 0}, {"T'x", 0},
      {"\"T\"", 0}, {"T.X", 0}, {"T\xC4", 0}, {"T\n", 0}, {"(T)", 0},
  };
  for (const NameCase& k : cases) {
    EXPECT_EQ(dbs_is_identifier(k.name), k.ok) << (k.name ? k.name : "null");
    // dbs_is_identifier only answers, while dbs_check_name also records the error; clearing here
    // proves that an accepted name leaves the code at 0.
    dbs_clear_error();
    EXPECT_EQ(dbs_check_name(k.name), k.ok ? 0 : -1);
    EXPECT_EQ(dbs_get_errcode(), k.ok ? 0 : DBE_INVARG);
  }
  // Blanks around a name in a list are accepted, but an empty entry or an empty list is not.
  EXPECT_EQ(dbs_check_name_list("A,B, C ,D"), 0);
  EXPECT_EQ(dbs_check_name_list("A,,B"), -1);
  EXPECT_EQ(dbs_check_name_list("A,B) VALUES (1); DELETE FROM T --"), -1);
  EXPECT_EQ(dbs_check_name_list(""), -1);
}

// The insert member picks the builder: -1 for REGISTER, 0 for LOG and 1 for INSERT. The member n
// is the number of parameter marks and is not used for REGISTER.
struct BuildCase {
  const char* what;
  const char* table;
  const char* cols;
  int n;
  int insert;
  size_t size;
  int rc;
  int code;
  const char* text;
};

TEST(DbsText, InsertAndRegisterBuilders) {
  // "INSERT INTO T (A) VALUES (?)" is 28 characters, so size 29 is just enough and size 28 fails
  // with DBE_Q2LONG.
  const BuildCase cases[] = {
      {"log", "T", "A,B", 2, 0, 100, 0, 0, "LOG INTO T (A,B) VALUES (?,?)"},
      {"insert", "T", "A,B", 2, 1, 100, 0, 0, "INSERT INTO T (A,B) VALUES (?,?)"},
      {"one", "MEAS_HIST", "CALC_INST", 1, 1, 100, 0, 0, "INSERT INTO MEAS_HIST (CALC_INST) VALUES (?)"},
      {"exact size", "T", "A", 1, 1, 29, 0, 0, "INSERT INTO T (A) VALUES (?)"},
      {"one short", "T", "A", 1, 1, 28, -1, DBE_Q2LONG, ""},
      {"no marks", "T", "A", 0, 1, 100, -1, DBE_INVARG, ""},
      {"bad table", "T;DROP TABLE X", "A", 1, 1, 100, -1, DBE_INVARG, ""},
      {"bad column", "T", "A) VALUES (1);--", 1, 1, 100, -1, DBE_INVARG, ""},
      {"register", "T", "A,B", 0, -1, 100, 0, 0, "REGISTER FOR LOG T A,B"},
      {"register bad", "T X", "A", 0, -1, 100, -1, DBE_INVARG, ""},
  };
  for (const BuildCase& k : cases) {
    char out[128] = "junk";
    dbs_clear_error();
    int rc = k.insert < 0 ? dbs_build_register(k.table, k.cols, out, k.size)
                          : dbs_build_insert(k.table, k.cols, k.n, k.insert, out, k.size);
    EXPECT_EQ(rc, k.rc) << k.what;
    EXPECT_EQ(dbs_get_errcode(), k.code) << k.what;
    // The buffer is compared on success only; the failing rows say nothing about what it holds.
    if (rc == 0) {
      EXPECT_STREQ(out, k.text) << k.what;
    }
  }
  char p[8];
  // "(?,?,?)" is 7 characters and fills the 8 bytes with its NUL; a fourth mark would need 10.
  EXPECT_EQ(dbs_build_params(3, p, sizeof p), 0);
  EXPECT_STREQ(p, "(?,?,?)");
  EXPECT_EQ(dbs_build_params(4, p, sizeof p), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_Q2LONG);
}

TEST(DbsText, MessageTextsTakeTheirArgumentsSafely) {
  // Every row is formatted with the arguments "T1" and 7. The argument's own type decides how it
  // prints, conversions left without an argument print nothing, and one that is not accepted, such
  // as %n or a huge width, is copied as it stands without using up an argument.
  struct {
    const char* text;
    std::string want;
  } cases[] = {
      {"table %s does not exist", "table T1 does not exist"},
      {"%d fields", "T1 fields"},                 // a text argument for a number conversion
      {"%s %s %s %s", "T1 7  "},                  // more conversions than arguments
      {"%n%s", "%nT1"},                           // no writing conversions
      {"100%% of %-4s|", "100% of T1  |"},
      {"%999999999s", "%999999999s"},
      {"end %", "end %"},
  };
  for (auto& k : cases) EXPECT_EQ(dbs_format(k.text, {"T1", 7}), k.want) << k.text;
  EXPECT_EQ(dbs_format("%s is %d", {"n", 42}), "n is 42");
  // A null text prints as "(null)" even under a number conversion, so the pointer is never read.
  EXPECT_EQ(dbs_format("%ld", {static_cast<const char*>(nullptr)}), "(null)");
  EXPECT_EQ(dbs_format(std::string(3000, 'a').c_str(), {}).size(), 1023u);
  // A key without text shows as the key.
  EXPECT_STREQ(dbs_errtext("DBE_NO_SUCH_KEY_HERE"), "DBE_NO_SUCH_KEY_HERE");
}

TEST(DbsText, TracePrinterWrapsLongLinesOrUsesTheHook) {
  std::string line(200, 'a');
  // Changing letters make a character lost or doubled at a wrap visible, which a line of equal
  // ones would hide.
  for (size_t i = 0; i < line.size(); i++) line[i] = char('a' + i % 26);
  testing::internal::CaptureStdout();
  dbs_print_trace(line.c_str());
  dbs_print_trace("short");
  // A null line prints nothing, not even a line end.
  dbs_print_trace(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  // 78 characters, then 70 per continuation line after a tab.
  std::string want = line.substr(0, 78) + "\n\t" + line.substr(78, 70) + "\n\t" + line.substr(148) + "\n" + "short\n";
  EXPECT_EQ(out, want);
  // Static, because a lambda can serve as a plain function pointer only when it captures nothing.
  static std::string got;
  dbs_trace_hook = [](const char* t) {
    got = t;
    return 0;
  };
  testing::internal::CaptureStdout();
  dbs_print_trace(line.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The hook takes the place of standard output and gets the whole line of 200 characters, without
  // the wraps.
  EXPECT_EQ(got, line);
  // Without this, later trace output in the same process would still go to the lambda.
  dbs_trace_hook = nullptr;
}

TEST(DbsText, TrimsAndUpper) {
  // Tabs and line ends count as blanks too, and a text of blanks alone trims to an empty one.
  struct {
    const char* in;
    const char* l;
    const char* r;
    const char* both;
  } cases[] = {
      {"  PUMP ", "PUMP ", "  PUMP", "PUMP"}, {"\t x\n", "x\n", "\t x", "x"}, {"", "", "", ""}, {"   ", "", "", ""},
  };
  for (auto& k : cases) {
    // Each trim gets its own copy, so that one cannot disturb the input of the next.
    char a[16], b[16], c[16];
    std::strcpy(a, k.in);
    std::strcpy(b, k.in);
    std::strcpy(c, k.in);
    EXPECT_STREQ(dbs_ltrim(a), k.l);
    EXPECT_STREQ(dbs_rtrim(b), k.r);
    EXPECT_STREQ(dbs_trim(c), k.both);
  }
  char u[] = "meas_hist1";
  EXPECT_STREQ(dbs_upper(u), "MEAS_HIST1");
  EXPECT_EQ(dbs_alloc(0), nullptr);
  EXPECT_EQ(dbs_strdup(nullptr), nullptr);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
}

}  // namespace

}  // namespace text_test
