// The option file kvhst.ini: where it is found, sections and keys, code lists, the SQLDescRequired
// switch and the clean-up of sort words in SELECT texts.
#include <cstdlib>
#include <string>

#include "hsv_ini.h"
#include "rv_testing.h"

namespace ini_test {

using namespace rvt;

namespace {

// A temporary directory, removed at the end.
struct TempDir {
  std::string path;
  TempDir()
  {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/rvini-XXXXXX";
    if (mkdtemp(t))
      path = t;
  }
  ~TempDir()
  {
    // With an error_code, remove_all reports a failure there instead of throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string write(const std::string& rel, const std::string& text) const
  {
    // A relative name may hold directories of its own, as "bin/kvhst.ini" does below, and ofstream
    // does not create them.
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a caller loads it.
    std::ofstream(path + "/" + rel) << text;
    return path + "/" + rel;
  }
};

// Writes a code list as text in list order, so the expected strings pin the order too. Texts get
// quotes and numbers do not, which keeps 3114 and '3114' apart. A null list gives an empty string.
std::string codes_text(const HSV_CODE* c)
{
  std::string s;
  for (; c; c = c->next) {
    if (!s.empty())
      s += ",";
    switch (c->kind) {
    case HSV_CODE_NUM:
      s += std::to_string(c->first);
      break;
    case HSV_CODE_RANGE:
      s += std::to_string(c->first) + ".." + std::to_string(c->second);
      break;
    case HSV_CODE_TEXT:
      s += std::string("'") + c->text1 + "'";
      break;
    case HSV_CODE_TEXTRANGE:
      s += std::string("'") + c->text1 + "'..'" + c->text2 + "'";
      break;
    }
  }
  return s;
}

}  // namespace

TEST(RowvaultIni, CodeLists)
{
  // Ranges come out with the lower bound first: 20 TO 10 gives 10..20, and "x" to "B" gives
  // 'B'..'x' because capitals sort before small letters in ASCII. A zero, a half range or a range
  // mixing number and text is dropped whole, and parsing goes on to the 8 behind it. TO needs
  // blanks around it: 12500to12600 yields just 12500.
  struct Case {
    const char* value;
    const char* parsed;
  } cases[] = {
      {"3113, 3114, 12500 TO 12600", "3113,3114,12500..12600"},
      {"20 TO 10", "10..20"},
      {"0", ""},
      {"-1, +5", "-1,5"},
      {"\"abc\", \"x\" to \"B\"", "'abc','B'..'x'"},
      {", 7 TO, TO 9, 5 TO \"x\", junk, 8", "8"},
      {"12500to12600", "12500"},
      {"", ""},
  };
  for (const Case& c : cases) {
    HSV_CODE* list = hsv_ini_parse_codes(c.value);
    EXPECT_EQ(codes_text(list), c.parsed) << c.value;
    hsv_ini_free_codes(list);
  }
  HSV_CODE* list = hsv_ini_parse_codes("3113, 12500 TO 12600, \"3114\"");
  // Both ends of a range belong to it, so 12600 is listed and 12601 is not. The quoted "3114" is a
  // text code and does not match the number 3114.
  struct Probe {
    long code;
    int listed;
  } probes[] = {{3113, 1}, {12500, 1}, {12600, 1}, {12550, 1}, {12601, 0}, {3114, 0}, {0, 0}};
  for (const Probe& p : probes)
    EXPECT_EQ(hsv_ini_code_listed(list, p.code), p.listed) << p.code;
  hsv_ini_free_codes(list);
}

TEST(RowvaultIni, SectionsKeysAndLines)
{
  TempDir d;
  std::string path = d.write("kvhst.ini",
                             "FatalErrorCodes = 1\n"           // before any section: no effect
                             "[rowvault]\n"
                             "FatalErrorCodes = 2\n"
                             "[  ROWVAULT  ]\n"
                             "  FatalErrorCodes = 3113, 3114\n"
                             "fatalerrorcodes=942\n"
                             "SQLDescRequired = TRUE\n"
                             "ReadOnlySelect =   yes please\n"
                             "; FatalErrorCodes = 5\n"
                             "# FatalErrorCodes = 6\n"
                             "UnknownKey = 1\n"
                             "FatalErrorCodes 77\n"            // no '=': ignored
                             "\n"
                             "[BROKEN\n"
                             "FatalErrorCodes = 8\n"           // after an error line: ignored
                             "[OTHER]\n"
                             "SQLDescRequired=1\n"
                             "SQLDescRequired=no\n");
  // Loaded sections outlive a test, so whatever an earlier one left is dropped first.
  hsv_ini_free();
  ASSERT_EQ(hsv_ini_load_path(path.c_str()), 0);
  // A failed load leaves the sections of the earlier one in place; the lookups below depend on
  // that.
  EXPECT_EQ(hsv_ini_load_path((d.path + "/none.ini").c_str()), -1);

  HSV_INISECT* rv = hsv_ini_section("ROWVAULT");
  ASSERT_NE(rv, nullptr);
  // Repeated code lines add up instead of replacing each other, with 942 ahead although its line
  // comes later. The codes 5 to 8 and 77 are absent, so comments, the line without '=' and the
  // lines after [BROKEN added nothing.
  EXPECT_EQ(codes_text(rv->fatal), "942,3113,3114");
  EXPECT_TRUE(hsv_ini_desc_required(rv));
  // Key names match in any case, and blanks before the value are dropped while those inside it
  // stay.
  EXPECT_STREQ(hsv_ini_value(rv, "readonlyselect"), "yes please");
  EXPECT_EQ(hsv_ini_value(rv, "SingleDataSource"), nullptr);
  HSV_INISECT* lower = hsv_ini_section("rowvault");
  ASSERT_NE(lower, nullptr);
  // Section names, unlike keys, are case-sensitive: [rowvault] and [  ROWVAULT  ] are two
  // sections, the latter with its blanks trimmed.
  EXPECT_EQ(codes_text(lower->fatal), "2");
  EXPECT_EQ(hsv_ini_section("BROKEN"), nullptr);
  // The newest value of a repeated key counts.
  HSV_INISECT* other = hsv_ini_section("OTHER");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(hsv_ini_value(other, "SQLDescRequired"), "no");
  EXPECT_FALSE(hsv_ini_desc_required(other));
  hsv_ini_free();
}

TEST(RowvaultIni, SqlDescRequiredValues)
{
  // The whole value is compared, not its beginning: "11" is off, and so is "TRUE " because a
  // trailing blank is kept.
  struct Case {
    const char* value;
    int on;
  } cases[] = {{"TRUE", 1}, {"true", 1}, {"1", 1}, {"T", 1}, {"t", 1},  {"TRUE ", 0},
               {"yes", 0},  {"0", 0},    {"11", 0}, {"F", 0}, {"", 0}};
  TempDir d;
  for (const Case& c : cases) {
    std::string path = d.write("v.ini", std::string("[S]\nSQLDescRequired=") + c.value + "\n");
    // Each round starts without sections, so the switch comes from this round's file alone.
    hsv_ini_free();
    ASSERT_EQ(hsv_ini_load_path(path.c_str()), 0);
    EXPECT_EQ(hsv_ini_desc_required(hsv_ini_section("S")), c.on) << "'" << c.value << "'";
  }
  hsv_ini_free();
}

TEST(RowvaultIni, LongLinesLoseTheirRest)
{
  TempDir d;
  std::string filler(300, 'x');
  // The first FatalErrorCodes sits behind 17 + 300 characters of the same line. If the reader took
  // the rest of a long line as a line of its own, code 5 would join the list; the 6 shows that the
  // next real line is still read.
  std::string path = d.write("l.ini", "[S]\nReadOnlySelect = " + filler + "FatalErrorCodes = 5\nFatalErrorCodes = 6\n");
  hsv_ini_free();
  ASSERT_EQ(hsv_ini_load_path(path.c_str()), 0);
  EXPECT_EQ(codes_text(hsv_ini_section("S")->fatal), "6");
  hsv_ini_free();
}

TEST(RowvaultIni, FoundInTheKvappFirstThenInTheInstallation)
{
  TempDir app, home;
  // Both variables point to empty directories, so no option file of the machine itself can be
  // picked up.
  setenv("KVAPP", app.path.c_str(), 1);
  setenv("KVHOME", home.path.c_str(), 1);
  hsv_ini_free();
  EXPECT_EQ(hsv_ini_load(HSV_INI_FILE), -1);
  home.write("bin/kvhst.ini", "[FROMHOME]\n");
  ASSERT_EQ(hsv_ini_load(HSV_INI_FILE), 0);
  EXPECT_NE(hsv_ini_section("FROMHOME"), nullptr);
  // Without this, FROMHOME would survive from the load above and the check for its absence below
  // would fail.
  hsv_ini_free();
  app.write("kvhst.ini", "[FROMAPP]\n");
  ASSERT_EQ(hsv_ini_load(HSV_INI_FILE), 0);
  EXPECT_NE(hsv_ini_section("FROMAPP"), nullptr);
  // Both files exist by now, but the search ends at the first one found; they are not merged.
  EXPECT_EQ(hsv_ini_section("FROMHOME"), nullptr);
  hsv_ini_free();
}

TEST(RowvaultIni, SortWordsAfterOrderAreCut)
{
  // The cut letters become blanks, so the length stays the same: DESCENDING (10) turns into DESC
  // and six blanks, ASCENDING (9) into ASC and six. Quoted texts and statements other than SELECT
  // stay as they are.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT a FROM t ORDER BY a DESCENDING, b ASCENDING", "SELECT a FROM t ORDER BY a DESC      , b ASC      "},
      // A column whose name begins like a sort word stays whole.
      {"SELECT description FROM t ORDER BY description DESC, ascii_code",
       "SELECT description FROM t ORDER BY description DESC, ascii_code"},
      {"select a from t order by a descending", "select a from t order by a desc      "},
      {"  SELECT a FROM t ORDER BY (a) ASCENDING", "  SELECT a FROM t ORDER BY (a) ASC      "},
      // Before ORDER nothing changes; a word that only contains ORDER is not the clause.
      {"SELECT a DESCENDING FROM t", "SELECT a DESCENDING FROM t"},
      {"SELECT a FROM orders WHERE x = ' DESCENDING' ORDER BY a", "SELECT a FROM orders WHERE x = ' DESCENDING' ORDER BY a"},
      {"SELECT a FROM t ORDER BY a, 'x DESCENDING'", "SELECT a FROM t ORDER BY a, 'x DESCENDING'"},
      {"UPDATE t SET a = 1 ORDER BY a DESCENDING", "UPDATE t SET a = 1 ORDER BY a DESCENDING"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    // The text is changed in place through the string's own buffer; since its length does not
    // change, the size of s stays right.
    hsv_sql_clean_order(s.data());
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// ---- on the real program ----

namespace {

// The alias shows its state in STAT:1 and TEXT:1.
struct Running : RunningRowvault {
  // A null ini stands for no option file at all. The -L2 is needed because the tests below search
  // the daily log, which is not written without an -L option.
  explicit Running(const char* ini)
      : RunningRowvault(
            [](Kvapp& app) {
              Config c = hist_config(app);
              c.aliases[0].status = tag(T_STAT, 1);
              c.aliases[0].msg = tag(T_TEXT, 1);
              app.write_config(c);
            },
            {"-L2"}, ini)
  {
  }
};

}  // namespace

TEST(RowvaultIni, FatalErrorCodesMarkTheAlias)
{
  // The missing table raises database code 942, which lies within 900 TO 950 but is not among 1
  // and 3113.
  struct Case {
    const char* ini;
    bool fatal;
  } cases[] = {{"[ROWVAULT]\nFatalErrorCodes = 900 TO 950\n", true}, {"[ROWVAULT]\nFatalErrorCodes = 1, 3113\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Running r(c.ini);
    Client cl(r.app, "CLIENT", 1);
    uint32_t s = cl.open_handle("HIST");
    Reply p = cl.prep(s, "INSERT INTO nosuch VALUES (1)");
    EXPECT_EQ(p.result, HSNOTABLE) << p.text;
    EXPECT_EQ(p.dbcode, 942u);
    // A failed prepare hands out no statement handle.
    EXPECT_EQ(p.u32(0), 0u);
    EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), c.fatal ? 110 : 10);
    if (c.fatal) {
      // Searching backwards from position 0 tests the beginning only, so the database's own
      // wording after the code is left open.
      EXPECT_EQ(read_text(r.me, tag(T_TEXT, 1)).rfind("ROWVAULT 942: ", 0), 0u);
    }
    // A fatal alias is reconnected before the next request.
    EXPECT_EQ(cl.commit(s).result, HS_SUCCN);
    EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 10);
    cl.sync();
    // Comparing with c.fatal also proves that the alias with the harmless error was not
    // reconnected.
    EXPECT_EQ(r.app.log().find("HISTORIAN: BEGIN: Reconnect alias HIST") != std::string::npos, c.fatal);
  }
}

TEST(RowvaultIni, MissingFileOnceMissingSectionAtEachOpen)
{
  {
    Running r(nullptr);
    // Two clients open the same alias, because only a second open can tell a message given once
    // from one given at each open.
    Client a(r.app, "A", 1), b(r.app, "B", 2);
    a.open_handle("HIST");
    // Status 2 is a warning: the server goes on and serves the second client.
    EXPECT_EQ(read_int(r.me, rv_status()), 2);
    EXPECT_EQ(read_text(r.me, rv_msg()), "kvhst.ini not found");
    b.open_handle("HIST");
    b.sync();
    EXPECT_EQ(count_of(r.app.log(), "kvhst.ini not found"), 1) << r.app.log();
  }
  {
    Running r("[OTHER]\n");
    Client a(r.app, "A", 1), b(r.app, "B", 2);
    a.open_handle("HIST");
    EXPECT_EQ(read_text(r.me, rv_msg()), "kvhst.ini has no section ROWVAULT");
    b.open_handle("HIST");
    b.sync();
    EXPECT_EQ(count_of(r.app.log(), "kvhst.ini has no section ROWVAULT"), 2) << r.app.log();
  }
}

TEST(RowvaultIni, SqlDescRequiredCleansWhatIsPrepared)
{
  const std::string sql = "SELECT a FROM t ORDER BY a DESCENDING";
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    // The second text has the section but not the key, which shows that the switch is off by
    // default.
    Running r(on ? "[ROWVAULT]\nSQLDescRequired = TRUE\n" : "[ROWVAULT]\n");
    Client c(r.app, "CLIENT", 1);
    uint32_t s = c.open_handle("HIST");
    // The table must exist, so that DESCENDING is the only reason left for the prepare to fail.
    ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
    Reply p = c.prep(s, sql);
    // The database knows no DESCENDING: only the cleaned text prepares.
    EXPECT_EQ(p.result, on ? HS_SUCCY : HSDBERROR) << p.text;
    c.sync();
    // The six blanks after DESC show that the cleaned text itself went to the database; with the
    // switch off no such line may appear.
    EXPECT_EQ(line_with(r.app.log(), "OPENED PREPSTMT", "SELECT a FROM t ORDER BY a DESC      "), on) << r.app.log();
  }
}

}  // namespace ini_test
