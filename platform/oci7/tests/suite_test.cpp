// suite_test.cpp: the behaviour the historian relies on, run once per backend on a real database.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "oci7.h"
#include "testdb.h"

namespace suite_test {

using kvtest::Cur;
using kvtest::error_text;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Each test gets a new fixture object, so it starts with a database of its own and a live logon in
// lda_. GetParam() names the backend. Tables made by one test are not there for the next, which is
// why the tests can reuse short names and count rows exactly.
class Suite : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The database has to exist before logon(), because logon() asks db_ for the connect string. A
    // failed logon is fatal here, so the test body does not run against a dead lda_.
    db_ = kvtest::make_test_db(GetParam());
    ASSERT_EQ(0, logon(lda_)) << error_text(lda_, lda_.rc);
  }
  void TearDown() override {
    // The magic number tells whether lda_ still holds a live logon, so a test that logged off by
    // itself does not get a second logoff here. The logoff comes before db_.reset() because the
    // session must end while its database object still exists.
    if (lda_.magic == OCI_MAGIC_LDA) ologof(&lda_);
    db_.reset();
  }
  // Opens a session on the fixture's database in whichever LDA it is given, so a test can log on
  // again or hold a second session beside lda_. The connect string is kept in a local because olog
  // gets a bare pointer into it; the length -1 means it ends at its terminator.
  int logon(OCI_LDA &lda) {
    std::string t = db_->logon();
    return olog(&lda, hda_, t.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  }
  // Parses and executes on a cursor of its own; the text of a failure goes to why_.
  int run(const std::string &sql) {
    Cur c(lda_);
    int rc = c.run(sql);
    // On success why_ is emptied, so a later message cannot show the text of an older failure. The
    // text is fetched at once because error_text gives the backend's own words just for the last
    // error.
    why_ = rc ? sql + ": " + error_text(lda_, rc) : std::string();
    return rc;
  }
  // An ASSERT inside a helper leaves only the helper: the failure is recorded, but the calling
  // test goes on with its next line. The statement must return exactly 0, so an UPDATE or DELETE
  // that matches no row, which returns 1403, fails here; such statements go through run() instead.
  void ok(const std::string &sql) { ASSERT_EQ(0, run(sql)) << why_; }
  // Values come back as text, whatever their column type, so expected rows are written as strings.
  // With rc given, the caller can also see the code the query ended with, such as 1403 when there
  // was no row.
  Rows rows(const std::string &sql, int *rc = nullptr) { return kvtest::query(lda_, sql, rc); }
  bool pg() const { return GetParam() == "pg"; }

  std::unique_ptr<kvtest::TestDb> db_;
  OCI_LDA lda_{};
  unsigned char hda_[OCI_HDA_SIZE]{};
  std::string why_;
};

// What odescr reports for one column of a select list. Type codes are Oracle's own: in these tests
// 1 is VARCHAR2, 2 NUMBER, 8 LONG, 12 DATE and 96 CHAR.
struct Described {
  std::string name;
  short dbtype;
  int dbsize;
  int dsize;
  short prec, scale;
};

// Asks for column 1, 2, 3 and so on until odescr fails, so the number of columns is found without
// knowing it beforehand. For four columns, positions 1 to 4 are stored and position 5 must give
// 1007, both as the return value and in the cursor. Another error also ends the loop, but as a
// recorded failure. The cursor must have been parsed; it need not have been executed.
std::vector<Described> describe(Cur &c) {
  std::vector<Described> out;
  for (int pos = 1;; pos++) {
    Described d{};
    char name[64];
    // The length goes in as the room in the buffer and comes back as the length of the name. It is
    // declared inside the loop so that each call starts from 64 again and not from the length of
    // the previous name.
    int namel = sizeof name;
    short nullok = 0;
    int rc = odescr(&c.cda, pos, &d.dbsize, &d.dbtype, name, &namel, &d.dsize, &d.prec, &d.scale,
                    &nullok);
    if (rc) {
      EXPECT_EQ(1007, rc);
      EXPECT_EQ(1007, c.cda.rc);
      break;
    }
    // The name is taken by its returned length, so nothing here depends on a terminator in the
    // buffer.
    d.name.assign(name, static_cast<size_t>(namel));
    out.push_back(d);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST_P(Suite, LogonLogoffAndDeadHandles) {
  EXPECT_EQ(OCI_MAGIC_LDA, lda_.magic);
  EXPECT_EQ(0, lda_.rc);
  // This cursor is closed by hand while its logon lives. After that both a parse and a second
  // close must give 1001, so closing twice is an error code and not a crash.
  OCI_CDA closed{};
  ASSERT_EQ(0, oopen(&closed, &lda_, nullptr, -1, -1, nullptr, -1));
  EXPECT_EQ(OCI_MAGIC_CDA, closed.magic);
  ASSERT_EQ(0, oclose(&closed));
  EXPECT_EQ(1001, oparse(&closed, "SELECT 1 FROM DUAL", -1, 0, 2));
  EXPECT_EQ(1001, oclose(&closed));
  // This one is left open on purpose when the session ends, to show that logging off also
  // invalidates the cursors that belong to it.
  OCI_CDA cda{};
  ASSERT_EQ(0, oopen(&cda, &lda_, nullptr, -1, -1, nullptr, -1));
  ASSERT_EQ(0, ologof(&lda_));
  // The cursor went with its logon; so did the logon itself.
  EXPECT_EQ(1001, oparse(&cda, "SELECT 1 FROM DUAL", -1, 0, 2));
  EXPECT_EQ(1012, ocom(&lda_));
  EXPECT_EQ(1012, lda_.rc);
  OCI_CDA other{};
  EXPECT_EQ(1012, oopen(&other, &lda_, nullptr, -1, -1, nullptr, -1));
  // A control block of zeros was never opened. The call must recognise that from the block alone,
  // and still write its code into it.
  OCI_CDA zero{};
  EXPECT_EQ(1001, oexec(&zero));
  EXPECT_EQ(1001, zero.rc);
  // The same LDA can be used for a new logon after its logoff. It also leaves a live session for
  // TearDown to end.
  ASSERT_EQ(0, logon(lda_));
}

TEST_P(Suite, ErrorsMappedToOracleNumbers) {
  ok("CREATE TABLE T (A INTEGER, B VARCHAR2(10))");
  ok("CREATE UNIQUE INDEX T_1 ON T (A)");
  ok("INSERT INTO T VALUES (1, 'x')");
  // The cases run in order on the same table. Each one is refused or matches no row, so the single
  // row (1, 'x') must still be there, unchanged, after the loop.
  struct Case {
    const char *sql;
    int rc;
  } cases[] = {
      {"SELECT * FROM NOPE", 942},
      {"SELECT C FROM T", 904},
      {"INSERT INTO T (A, C) VALUES (2, 3)", 904},
      {"CREATE TABLE T (X INTEGER)", 955},
      {"CREATE INDEX T_1 ON T (B)", 955},
      {"INSERT INTO T VALUES (1, 'y')", 1},
      {"DROP TABLE NOPE", 942},
      {"DROP INDEX NOPE_1", 1418},
      {"SELEC A FROM T", 900},
      {"SELECT A FROM T WHERE", 900},
      {"SELECT 'open FROM T", 1756},
      {"SELECT \"A FROM T", 1740},
      {"SELECT A FROM T;", 911},
      {"SELECT A FROM T WHERE A = ?", 911},
      {"", 900},
      {"   -- nothing but a comment", 900},
      {"INSERT INTO T VALUES (1, 'a', 3)", 913},
      {"INSERT INTO T (A, B) VALUES (5)", 947},
      {"UPDATE T SET A = 2 WHERE A = 99", 1403},
      {"DELETE FROM T WHERE A = 99", 1403},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.rc, run(c.sql)) << c.sql << " -> " << why_;
    // Every failure has its Oracle text, with the backend's own words after it.
    if (c.rc != 1403) {
      // For 942 this makes "ORA-00942: ", eleven characters and a terminator, which fits the 16
      // bytes. Finding it at position 0 means the message begins with it. 1403 is left out because
      // it reports no data rather than a failure.
      char head[16];
      std::snprintf(head, sizeof head, "ORA-%05d: ", c.rc);
      EXPECT_EQ(0u, error_text(lda_, c.rc).find(head)) << error_text(lda_, c.rc);
    }
  }
  EXPECT_EQ((Rows{{"1", "x"}}), rows("SELECT A, B FROM T"));
}

TEST_P(Suite, ErrorTextIsHonestAndFitsTheBuffer) {
  EXPECT_EQ(942, run("SELECT * FROM MISSING_TABLE"));
  std::string t = error_text(lda_, 942);
  EXPECT_EQ(0u, t.find("ORA-00942: table or view does not exist ("));
  EXPECT_NE(std::string::npos, t.find(pg() ? "PostgreSQL: " : "SQLite: ")) << t;
  EXPECT_NE(std::string::npos, t.find("MISSING_TABLE")) << t;
  // The text must be longer than 40 characters, otherwise the 41-byte buffer below would hold all
  // of it and the cut would not be tested.
  ASSERT_GT(t.size(), 40u);
  char small[41];
  // Filling the buffer first makes sure that the zero byte found at the end was written by oerhms
  // and was not there by chance.
  std::memset(small, 'x', sizeof small);
  int n = oerhms(&lda_, 942, small, sizeof small);
  // Of the 41 bytes one is kept for the terminator, so 40 characters are copied and 40 is
  // returned: the length without the terminator, after the cut.
  EXPECT_EQ(40, n);
  EXPECT_EQ('\0', small[40]);
  EXPECT_EQ(t.substr(0, 40), small);
  // A code that is not the last one gets the plain text.
  EXPECT_EQ("ORA-00001: unique constraint violated", error_text(lda_, 1));
  // Negative codes are looked up by their absolute value, so -3123 finds the text of 3123.
  EXPECT_EQ("ORA-03123: operation would block", error_text(lda_, -3123));
  EXPECT_EQ("ORA-03114: not connected to ORACLE", error_text(lda_, -3114));
}

TEST_P(Suite, ProbeTableCalibratesCleanly) {
  // The probe the database client makes to learn how the server reports each type.
  ok("create table hdttypes (dbtsmint smallint, dbtint int, dbtfloat float, dbtchar char(5))");
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("SELECT * FROM hdttypes"));
  std::vector<Described> d = describe(c);
  // The size is checked with ASSERT because the lines after it index d directly; with fewer
  // columns they would read past its end.
  ASSERT_EQ(4u, d.size());
  EXPECT_EQ("DBTSMINT", d[0].name);
  EXPECT_EQ("DBTINT", d[1].name);
  EXPECT_EQ("DBTFLOAT", d[2].name);
  EXPECT_EQ("DBTCHAR", d[3].name);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(2, d[static_cast<size_t>(i)].dbtype) << d[static_cast<size_t>(i)].name;
  EXPECT_EQ(96, d[3].dbtype);
  // For char(5) both the stored size and the display size are the declared five characters.
  EXPECT_EQ(5, d[3].dbsize);
  EXPECT_EQ(5, d[3].dsize);
}

TEST_P(Suite, DescribeTypesAsOracle) {
  ok("CREATE TABLE TY (N102 NUMBER(10,2), N5 NUMBER(5), N NUMBER, V VARCHAR2(20), C CHAR(3), "
     "CH character (7), D DATE, L LONG, DL date, F float, I integer, S smallint, DP DOUBLE "
     "PRECISION, "
     "VC VARCHAR(12))");
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("SELECT * FROM TY"));
  std::vector<Described> d = describe(c);
  // The expected values stand in the order of the columns in CREATE TABLE, because SELECT *
  // returns them that way and the loop compares by position. NUMBER(10,2) keeps its precision and
  // scale, a bare NUMBER gives 0 and -127, and FLOAT and DOUBLE PRECISION give 126 and -127.
  // INTEGER is seen as precision 10 and SMALLINT as precision 5, both with scale 0.
  struct Want {
    const char *name;
    short dbtype;
    int dbsize;
    short prec, scale;
  } want[] = {
      {"N102", 2, 22, 10, 2},   {"N5", 2, 22, 5, 0},     {"N", 2, 22, 0, -127}, {"V", 1, 20, 0, 0},
      {"C", 96, 3, 0, 0},       {"CH", 96, 7, 0, 0},     {"D", 12, 7, 0, 0},    {"L", 8, 0, 0, 0},
      {"DL", 12, 7, 0, 0},      {"F", 2, 22, 126, -127}, {"I", 2, 22, 10, 0},   {"S", 2, 22, 5, 0},
      {"DP", 2, 22, 126, -127}, {"VC", 1, 12, 0, 0},
  };
  ASSERT_EQ(std::size(want), d.size());
  for (size_t i = 0; i < d.size(); i++) {
    EXPECT_EQ(want[i].name, d[i].name);
    EXPECT_EQ(want[i].dbtype, d[i].dbtype) << want[i].name;
    EXPECT_EQ(want[i].dbsize, d[i].dbsize) << want[i].name;
    EXPECT_EQ(want[i].prec, d[i].prec) << want[i].name;
    EXPECT_EQ(want[i].scale, d[i].scale) << want[i].name;
  }
  // Past the last column, and statements without a select list.
  EXPECT_EQ(1007, odescr(&c.cda, 15, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr));
  // Positions count from 1, so 0 is as wrong as 15 is for the fourteen columns of TY. The null
  // pointers are for results this test does not want.
  EXPECT_EQ(1007, odescr(&c.cda, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr));
  // Parsing on the same cursor replaces the earlier select, so its column descriptions must be
  // gone too: position 1, valid a moment ago, now gives 1007.
  ASSERT_EQ(0, c.parse("DELETE FROM TY"));
  EXPECT_EQ(1007, odescr(&c.cda, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr));
}

TEST_P(Suite, DescribeExpressionsOfTheParameterDescribe) {
  // The historian describes parameters through selects like this one.
  ok("CREATE TABLE E (A NUMBER(10), B CHAR(8))");
  // Only parse and describe are used here, no execute. The types must therefore come from the
  // statement and the table definition; with WHERE 1=2 there would be no row to take them from
  // anyway.
  Cur c(lda_);
  ASSERT_EQ(
      0, c.parse("SELECT 'NULLTYPE', 0.0, A, B, COUNT(*), MAX(A) FROM E WHERE 1=2 GROUP BY A, B"));
  std::vector<Described> d = describe(c);
  ASSERT_EQ(6u, d.size());
  EXPECT_EQ(96, d[0].dbtype);
  // A literal is described as CHAR with its own length: 'NULLTYPE' has eight letters.
  EXPECT_EQ(8, d[0].dsize);
  EXPECT_EQ(2, d[1].dbtype);
  EXPECT_EQ(2, d[2].dbtype);
  EXPECT_EQ(96, d[3].dbtype);
  EXPECT_EQ(2, d[4].dbtype);
  EXPECT_EQ(2, d[5].dbtype);
}

TEST_P(Suite, NamesFoldToUpperCaseUnlessQuoted) {
  ok("create table lower_t (abc integer, \"MixedCase\" integer)");
  ok("insert into LOWER_T (ABC, \"MixedCase\") values (1, 2)");
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("select abc, \"MixedCase\" from lower_t"));
  std::vector<Described> d = describe(c);
  ASSERT_EQ(2u, d.size());
  EXPECT_EQ("ABC", d[0].name);
  // The quoted name keeps its case, while abc from the same select list is reported as ABC.
  EXPECT_EQ("MixedCase", d[1].name);
  EXPECT_EQ((Rows{{"1", "2"}}), rows("SELECT Abc, \"MixedCase\" FROM Lower_T"));
  // Quoted upper case finds what was created in unquoted lower case, so an unquoted name and its
  // upper-case quoted form are the same name.
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT \"ABC\" FROM \"LOWER_T\""));
}

TEST_P(Suite, WordsReservedElsewhereStayColumnNames) {
  // The history tables have a column OFFSET; neither SQLite nor PostgreSQL lets it be a name as is.
  ok("CREATE TABLE R (OFFSET INTEGER, LIMIT INTEGER, FETCH VARCHAR2(5))");
  ok("INSERT INTO R (OFFSET, LIMIT, FETCH) VALUES (1, 2, 'a')");
  ok("INSERT INTO R VALUES (3, 4, 'b')");
  // The column name stands on both sides of the assignment here. Only the row with LIMIT 4
  // changes, from 3 to 13, which the query below then expects in second place.
  ok("UPDATE R SET OFFSET = OFFSET + 10 WHERE LIMIT = 4");
  EXPECT_EQ((Rows{{"1", "a"}, {"13", "b"}}), rows("SELECT offset, fetch FROM R ORDER BY Offset"));
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT R.OFFSET FROM R WHERE R.OFFSET < 5"));
}

TEST_P(Suite, PlaceholdersByNumberAndName) {
  ok("CREATE TABLE P (A INTEGER, B VARCHAR2(10), C INTEGER)");
  // Each statement gets the same binds: 1 for :1, "x" for :2 and 3 for :3. The wanted rows show
  // that a number picks its value wherever it stands in the text, and that ':2' or '?' inside a
  // literal, or :2 and :4 inside a comment, are not placeholders. In the fourth case :1 is used
  // twice, and :1 + :3 gives 4.
  struct Case {
    const char *sql;
    const char *want;  // row of P after the insert
  } cases[] = {
      {"INSERT INTO P (A, B, C) VALUES (:1, :2, :3)", "1 x 3"},
      {"INSERT INTO P (C, B, A) VALUES (:3, :2, :1)", "1 x 3"},
      {"INSERT INTO P (A, B, C) VALUES (:1, ':2', :3)", "1 :2 3"},
      {"INSERT INTO P (A, B, C) VALUES (:1, '?', :1 + :3)", "1 ? 4"},
      {"INSERT /* :2 */ INTO P (A, B, C) VALUES (:1, :2, :3) -- :4", "1 x 3"},
  };
  for (const Case &k : cases) {
    // run() and not ok(), because the first pass finds the table empty and the DELETE then returns
    // 1403.
    run("DELETE FROM P");
    Cur c(lda_);
    ASSERT_EQ(0, c.parse(k.sql)) << k.sql;
    int a = 1, cc = 3;
    char b[] = "x";
    short ind = 0;
    EXPECT_EQ(0, obndrn(&c.cda, 1, &a, 4, OCI_INTEGER, -1, &ind, nullptr, -1, -1));
    // In the third and fourth statements no :2 stands outside a literal, so there is nothing for
    // this bind to attach to. Its result is left unchecked, since it differs between the cases;
    // what counts is that the execute afterwards works.
    int rb = obndrn(&c.cda, 2, b, 2, OCI_STRING, -1, &ind, nullptr, -1, -1);
    int r3 = obndrn(&c.cda, 3, &cc, 4, OCI_INTEGER, -1, &ind, nullptr, -1, -1);
    (void)rb;
    (void)r3;
    EXPECT_EQ(0, c.exec()) << k.sql << ": " << error_text(lda_, c.cda.rc);
    Rows r = rows("SELECT A, B, C FROM P");
    ASSERT_EQ(1u, r.size()) << k.sql;
    EXPECT_EQ(k.want, r[0][0] + " " + r[0][1] + " " + r[0][2]) << k.sql;
  }
  // Named placeholders bind by name, without regard to case; an unknown one is refused.
  Cur c(lda_);
  // This query relies on the row the last pass of the loop left in P, with A = 1 and C = 3.
  ASSERT_EQ(0, c.parse("SELECT A FROM P WHERE A = :V1 AND C = :v2"));
  int one = 1, three = 3;
  // The name may come with its colon and a length of -1, or, as for V2 below, without the colon
  // and with its length. Both find the placeholder although the case of the letters differs from
  // the statement.
  EXPECT_EQ(0, obndra(&c.cda, ":v1", -1, &one, 4, OCI_INTEGER, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  // V1 is bound but V2 is not, and one missing value is enough to stop the execute with 1008.
  EXPECT_EQ(1008, c.exec());
  EXPECT_EQ(0, obndra(&c.cda, "V2", 2, &three, 4, OCI_INTEGER, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  EXPECT_EQ(1036, obndra(&c.cda, ":V3", -1, &three, 4, OCI_INTEGER, -1, nullptr, nullptr, nullptr,
                         0, nullptr, nullptr, -1, -1));
  // Binding by number does not fall back to counting named placeholders: :V1 is not number 1. The
  // execute that follows still works, so a refused bind leaves the earlier ones in place.
  EXPECT_EQ(1036, obndrn(&c.cda, 1, &one, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(0, c.exec());
  int got = 0;
  // The define comes after the execute here, which is allowed as long as it is made before the
  // fetch that fills the buffer.
  ASSERT_EQ(
      0, odefin(&c.cda, 1, &got, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  EXPECT_EQ(0, ofetch(&c.cda));
  EXPECT_EQ(1, got);
  // Parsing again forgets the old binds.
  ASSERT_EQ(0, c.parse("SELECT A FROM P WHERE A = :V1 AND C = :v2"));
  EXPECT_EQ(1008, c.exec());
}

// The value in a bind buffer of the integer type and length: the C integer of that width and
// signedness.
template <typename T>
void store_as(unsigned char* buf, int64_t v) {
  T x = static_cast<T>(v);
  // Copied by bytes because buf is a plain byte array, with no promise of the alignment that T
  // would need.
  std::memcpy(buf, &x, sizeof x);
}
// The length picks the width and the type picks the sign, for 2 and 4 bytes only; 1 and 8 bytes
// are written as signed whatever ftype is. For a length other than these four nothing is written,
// so buf keeps what it had. buf must have room for len bytes.
void put_int(unsigned char* buf, int ftype, int len, int64_t v) {
  bool u = ftype == OCI_UNSIGNED;
  if (len == 1) store_as<int8_t>(buf, v);
  if (len == 2) u ? store_as<uint16_t>(buf, v) : store_as<int16_t>(buf, v);
  if (len == 4) u ? store_as<uint32_t>(buf, v) : store_as<int32_t>(buf, v);
  if (len == 8) store_as<int64_t>(buf, v);
}

TEST_P(Suite, BindAndDefineEveryBufferType) {
  ok("CREATE TABLE B (I NUMBER(19), F FLOAT, S VARCHAR2(40), C CHAR(6), D DATE)");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO B (I, F, S, C, D) VALUES (:1, :2, :3, :4, :5)"));
  // The values sit where a wrong width or sign would show. 4000000000 fits an unsigned 4-byte
  // integer but would turn negative as a signed one, 65535 would read as -1 in 16 signed bits, and
  // 9000000000000000000 has the full 19 digits of column I.
  struct IntCase {
    int ftype, len;
    int64_t value;
  } ints[] = {{OCI_INTEGER, 1, -5},         {OCI_INTEGER, 2, -30000},
              {OCI_INTEGER, 4, 2000000000}, {OCI_INTEGER, 8, 9000000000000000000LL},
              {OCI_UNSIGNED, 2, 65535},     {OCI_UNSIGNED, 4, 4000000000LL}};
  for (const IntCase &k : ints) {
    unsigned char ibuf[8];
    put_int(ibuf, k.ftype, k.len, k.value);
    // 1.5 is exact in binary, so it can go in as a 4-byte float and come out as an 8-byte one
    // without a rounding difference.
    float f4 = 1.5f;
    char s[] = "eight-bit \xe9\xfc text";
    char cbuf[6] = {'a', 'b', ' ', ' ', ' ', ' '};
    // The buffer has no terminator; this length says that just the first two of its six bytes are
    // the value. It is bound with obndra below because that call takes a pointer to the length,
    // and the name ":4" reaches the numbered placeholder.
    unsigned short clen = 2;
    unsigned char d7[7] = {120, 104, 3, 19, 6, 36, 28};  // 2004-03-19 05:35:27
    ASSERT_EQ(0, obndrn(&ins.cda, 1, ibuf, k.len, k.ftype, -1, nullptr, nullptr, -1, -1));
    ASSERT_EQ(0, obndrn(&ins.cda, 2, &f4, 4, OCI_FLOAT, -1, nullptr, nullptr, -1, -1));
    ASSERT_EQ(0, obndrn(&ins.cda, 3, s, -1, OCI_STRING, -1, nullptr, nullptr, -1, -1));
    ASSERT_EQ(0, obndra(&ins.cda, ":4", -1, cbuf, 6, OCI_VARCHAR2, -1, nullptr, &clen, nullptr, 0,
                        nullptr, nullptr, -1, -1));
    ASSERT_EQ(0, obndrn(&ins.cda, 5, d7, 7, OCI_DATE, -1, nullptr, nullptr, -1, -1));
    ASSERT_EQ(0, ins.exec()) << error_text(lda_, ins.cda.rc);
    EXPECT_EQ(1u, ins.cda.rpc);

    Cur q(lda_);
    ASSERT_EQ(0, q.parse("SELECT I, I, F, F, S, C, C, D, D, C FROM B"));
    int64_t i8 = 0;
    double f8 = 0;
    float ff = 0;
    // The text buffers have one byte more than their longest value: 41 for VARCHAR2(40), 7 for
    // CHAR(6), and 20 for the 19 characters of a date. cz is larger than the column needs, which
    // shows how far the padding goes.
    char s40[41], c6[7], cz[8], dtext[20], inum[24];
    unsigned char ccol[6], dout[7];
    unsigned short rl[10] = {};
    ASSERT_EQ(
        0, odefin(&q.cda, 1, &i8, 8, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, &rl[0], nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 2, inum, sizeof inum, OCI_STRING, -1, nullptr, nullptr, -1, -1,
                        nullptr, nullptr));
    ASSERT_EQ(0,
              odefin(&q.cda, 3, &f8, 8, OCI_FLOAT, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
    ASSERT_EQ(0,
              odefin(&q.cda, 4, &ff, 4, OCI_FLOAT, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 5, s40, sizeof s40, OCI_STRING, -1, nullptr, nullptr, -1, -1,
                        nullptr, nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 6, c6, sizeof c6, OCI_STRING, -1, nullptr, nullptr, -1, -1, &rl[5],
                        nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 7, ccol, sizeof ccol, OCI_CHAR, -1, nullptr, nullptr, -1, -1,
                        nullptr, nullptr));
    ASSERT_EQ(0,
              odefin(&q.cda, 8, dout, 7, OCI_DATE, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 9, dtext, sizeof dtext, OCI_STRING, -1, nullptr, nullptr, -1, -1,
                        nullptr, nullptr));
    ASSERT_EQ(0, odefin(&q.cda, 10, cz, sizeof cz, OCI_CHARZ, -1, nullptr, nullptr, -1, -1, nullptr,
                        nullptr));
    // (column 10 is C again, read as blank-padded text with a terminator)
    ASSERT_EQ(0, q.exec());
    ASSERT_EQ(0, ofetch(&q.cda)) << error_text(lda_, q.cda.rc);
    EXPECT_EQ(k.value, i8);
    EXPECT_EQ(std::to_string(k.value), inum);
    // The returned length of an integer is the width of its buffer, not its number of digits.
    EXPECT_EQ(8, rl[0]);
    EXPECT_DOUBLE_EQ(1.5, f8);
    EXPECT_FLOAT_EQ(1.5f, ff);
    EXPECT_STREQ(s, s40);
    EXPECT_STREQ("ab", c6) << "CHAR values come back without their blanks";
    EXPECT_EQ(2, rl[5]);
    EXPECT_EQ(0, std::memcmp(ccol, "ab    ", 6)) << "a CHAR buffer is padded";
    EXPECT_EQ(0, std::memcmp(d7, dout, 7));
    EXPECT_STREQ("2004-03-19 05:35:27", dtext);
    // The padding follows the buffer and not the column: of the eight bytes one holds the
    // terminator, so "ab" gets five blanks although the column is six wide.
    EXPECT_STREQ("ab     ", cz);
    // The table must be empty again for the next pass, because the query has neither a condition
    // nor an order and the test fetches just one row.
    ok("DELETE FROM B");
  }
}

TEST_P(Suite, NullsIndicatorsAndCutValues) {
  ok("CREATE TABLE N (A INTEGER, S VARCHAR2(20))");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO N VALUES (:1, :2)"));
  int a = 7;
  // The indicator decides over the buffer: with -1 the 7 in a must not be stored.
  short ia = -1;
  char empty[] = "";
  ASSERT_EQ(0, obndrn(&ins.cda, 1, &a, 4, OCI_INTEGER, -1, &ia, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 2, empty, 1, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, ins.exec());
  // The indicator -1 and the empty text both store null, as on Oracle.
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT COUNT(*) FROM N WHERE A IS NULL AND S IS NULL"));
  ok("INSERT INTO N VALUES (1, 'abcdefghij')");

  Cur q(lda_);
  // The test counts on nulls sorting after values, as Oracle does in ascending order. SQLite by
  // itself puts them first, so this order also depends on the layer.
  ASSERT_EQ(0, q.parse("SELECT A, S FROM N ORDER BY A"));
  int got = 5;
  char s4[4];
  // 9 is a value that neither fetch is expected to give, so an indicator that was not written
  // would be noticed.
  short ind[2] = {9, 9};
  unsigned short rl = 0, rc = 0;
  ASSERT_EQ(
      0, odefin(&q.cda, 1, &got, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  // Four bytes hold three characters and the terminator. For 'abcdefghij' the buffer gets "abc",
  // the returned length is 3, the indicator tells the full length 10, and both the column code and
  // the fetch give 1406. The row is still delivered.
  ASSERT_EQ(0, odefin(&q.cda, 2, s4, 4, OCI_STRING, -1, &ind[1], nullptr, -1, -1, &rl, &rc));
  ASSERT_EQ(0, q.exec());
  // Row 1 (A = 1): the text is cut to the buffer, the indicator keeps its length.
  EXPECT_EQ(1406, ofetch(&q.cda));
  EXPECT_STREQ("abc", s4);
  EXPECT_EQ(10, ind[1]);
  EXPECT_EQ(3, rl);
  EXPECT_EQ(1406, rc);
  // Row 2: a null without an indicator.
  EXPECT_EQ(1405, ofetch(&q.cda));
  // It is column 1 that causes 1405, as it was defined without an indicator. Column 2, which has
  // one, is still filled in on the same fetch. The row counts as fetched, so the next call finds
  // the end of data.
  EXPECT_EQ(-1, ind[1]);
  EXPECT_EQ(1403, ofetch(&q.cda));
}

TEST_P(Suite, TextsAreCheckedPaddedAndTrimmed) {
  ok("CREATE TABLE CH (C CHAR(6), V VARCHAR2(6))");
  ok("INSERT INTO CH VALUES ('ab', 'ab')");
  // CHAR is stored blank-padded: LIKE needs the blanks, '=' does not.
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT COUNT(*) FROM CH WHERE C LIKE 'ab    '"));
  // Without the blanks LIKE finds nothing in the CHAR column. The VARCHAR2 column below behaves
  // the other way round, because its value is stored without padding.
  EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM CH WHERE C LIKE 'ab'"));
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT COUNT(*) FROM CH WHERE C = 'ab'"));
  EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM CH WHERE V LIKE 'ab    '"));
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT COUNT(*) FROM CH WHERE V LIKE 'a%'"));
  // LIKE is case-sensitive, as on Oracle.
  EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM CH WHERE V LIKE 'AB'"));
  // A bound CHAR parameter compares without its blanks too.
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT V FROM CH WHERE C = :1"));
  char key[] = "ab";
  ASSERT_EQ(0, obndrn(&q.cda, 1, key, -1, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  char v[8];
  ASSERT_EQ(0, odefin(&q.cda, 1, v, sizeof v, OCI_STRING, -1, nullptr, nullptr, -1, -1, nullptr,
                      nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofetch(&q.cda));
  EXPECT_STREQ("ab", v);
  // Fetching removes the padding again, so C and V look the same in the result although LIKE tells
  // them apart.
  EXPECT_EQ((Rows{{"ab", "ab"}}), rows("SELECT C, V FROM CH"));
  // An UPDATE has to pad the new value as an INSERT does: 'xyz' must become six characters long
  // for the LIKE below to match.
  ok("UPDATE CH SET C = 'xyz'");
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT COUNT(*) FROM CH WHERE C LIKE 'xyz   '"));
}

TEST_P(Suite, ValuesThatDoNotFitAreRefused) {
  ok("CREATE TABLE F (S SMALLINT, I INTEGER, N NUMBER(5,2), C CHAR(3), V VARCHAR2(3), D DATE, "
     "NN NUMBER(4) NOT NULL)");
  // Most cases give NN a valid value, so that the column under test is the one that causes the
  // error. NUMBER(5,2) leaves three digits before the point, so 1234.5 is refused, while 999.994
  // is rounded to 999.99 and fits. Only the last case stores a row, which is why the query after
  // the loop expects exactly one.
  struct Case {
    const char *sql;
    int rc;
  } cases[] = {
      {"INSERT INTO F (S, NN) VALUES (40000, 1)", 1438},
      {"INSERT INTO F (S, NN) VALUES (-32769, 1)", 1438},
      {"INSERT INTO F (I, NN) VALUES (2147483648, 1)", 1438},
      {"INSERT INTO F (N, NN) VALUES (1234.5, 1)", 1438},
      {"INSERT INTO F (NN) VALUES (10000)", 1438},
      {"INSERT INTO F (C, NN) VALUES ('abcd', 1)", 1401},
      {"INSERT INTO F (V, NN) VALUES ('abcd', 1)", 1401},
      {"INSERT INTO F (N, NN) VALUES ('abc', 1)", 1722},
      {"INSERT INTO F (D, NN) VALUES ('2004-13-01 00:00:00', 1)", 1861},
      {"INSERT INTO F (S) VALUES (1)", 1400},
      {"INSERT INTO F (S, I, N, C, V, D, NN) VALUES (32767, -2147483648, 999.994, 'abc', 'ab', "
       "'2004-03-19 05:35:27', 9999)",
       0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.rc, run(c.sql)) << c.sql << " -> " << why_;
  EXPECT_EQ((Rows{{"32767", "-2147483648", "999.99", "abc", "ab", "2004-03-19 05:35:27", "9999"}}),
            rows("SELECT S, I, N, C, V, D, NN FROM F"));
  // The range check must also run for UPDATE, where the value 99999 does not pass through an
  // INSERT.
  EXPECT_EQ(1438, run("UPDATE F SET S = 99999"));
  // Rounding to the scale is not a failure.
  ok("UPDATE F SET N = 1.235, S = 2.5");
  // Halves are rounded away from zero here: 1.235 becomes 1.24 at scale 2, and 2.5 becomes 3 in
  // the SMALLINT column.
  EXPECT_EQ((Rows{{"1.24", "3"}}), rows("SELECT N, S FROM F"));
  // The same checks hold for bound values.
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("UPDATE F SET S = :1"));
  int big = 70000;
  ASSERT_EQ(0, obndrn(&c.cda, 1, &big, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(1438, c.exec());
  // The message must say which type refused the value, since 70000 itself was well within the
  // 4-byte buffer it came from.
  EXPECT_NE(std::string::npos, error_text(lda_, 1438).find("smallint")) << error_text(lda_, 1438);
}

TEST_P(Suite, ChecksHoldWhateverTheBuffer) {
  // Values bound through buffers of every width: too large ones are refused, the others stored.
  ok("CREATE TABLE CB (S SMALLINT, I INTEGER, N4 NUMBER(4), N10 NUMBER(10), V3 VARCHAR2(3), "
     "D DATE, F FLOAT)");
  // Either text or ivalue holds the value: a null text means the number is used. stored is null
  // for the cases that must leave the table empty.
  struct Case {
    const char *col;
    int ftype, len;
    int64_t ivalue;
    const char *text;  // for text buffers
    int rc;
    const char *stored;
  } cases[] = {
      {"S", OCI_INTEGER, 2, -32768, nullptr, 0, "-32768"},
      {"S", OCI_INTEGER, 4, 32768, nullptr, 1438, nullptr},
      {"S", OCI_UNSIGNED, 2, 40000, nullptr, 1438, nullptr},
      {"I", OCI_INTEGER, 4, 2147483647, nullptr, 0, "2147483647"},
      {"I", OCI_INTEGER, 8, 2147483648LL, nullptr, 1438, nullptr},
      {"I", OCI_UNSIGNED, 4, 4000000000LL, nullptr, 1438, nullptr},
      {"N4", OCI_INTEGER, 2, 9999, nullptr, 0, "9999"},
      {"N4", OCI_INTEGER, 2, 10000, nullptr, 1438, nullptr},
      {"N4", OCI_INTEGER, 4, 99999, nullptr, 1438, nullptr},
      {"N10", OCI_INTEGER, 4, -2147483648LL, nullptr, 0, "-2147483648"},
      {"N10", OCI_INTEGER, 8, 10000000000LL, nullptr, 1438, nullptr},
      {"V3", OCI_STRING, 4, 0, "abc", 0, "abc"},
      {"V3", OCI_STRING, 10, 0, "abcdefgh", 1401, nullptr},
      {"V3", OCI_STRING, 10, 0, "ab", 0, "ab"},
      {"D", OCI_STRING, 20, 0, "2004-13-01 00:00:00", 1861, nullptr},
      {"D", OCI_STRING, 20, 0, "2004-03-19 05:35:27", 0, "2004-03-19 05:35:27"},
      {"F", OCI_STRING, 8, 0, "x1", 1722, nullptr},
      {"F", OCI_INTEGER, 4, 7, nullptr, 0, "7"},
  };
  for (const Case &c : cases) {
    run("DELETE FROM CB");
    Cur ins(lda_);
    ASSERT_EQ(0, ins.parse(std::string("INSERT INTO CB (") + c.col + ") VALUES (:1)"));
    unsigned char buf[32] = {};
    if (c.text) {
      // The buffer was zeroed and at most 31 bytes are copied, so the text ends in a terminator.
      std::strncpy(reinterpret_cast<char *>(buf), c.text, sizeof buf - 1);
    } else if (c.len == 2) {
      int16_t v = static_cast<int16_t>(c.ivalue);
      uint16_t u = static_cast<uint16_t>(c.ivalue);
      // The type code has to travel with the bytes. 40000 cut to 16 bits is the same pattern as
      // -25536, which would fit a SMALLINT; read as unsigned it is 40000 and must give 1438.
      std::memcpy(buf, c.ftype == OCI_UNSIGNED ? static_cast<void *>(&u) : static_cast<void *>(&v),
                  2);
    } else if (c.len == 4) {
      int32_t v = static_cast<int32_t>(c.ivalue);
      uint32_t u = static_cast<uint32_t>(c.ivalue);
      std::memcpy(buf, c.ftype == OCI_UNSIGNED ? static_cast<void *>(&u) : static_cast<void *>(&v),
                  4);
    } else {
      std::memcpy(buf, &c.ivalue, 8);
    }
    ASSERT_EQ(0, obndrn(&ins.cda, 1, buf, c.len, c.ftype, -1, nullptr, nullptr, -1, -1));
    // Through both calls that execute.
    EXPECT_EQ(c.rc, ins.exec()) << c.col << " " << c.ftype << "/" << c.len;
    // A value that is accepted is now stored a second time, hence the two equal rows expected
    // below. A refused one must be refused by both calls and leave no row.
    EXPECT_EQ(c.rc, oexn(&ins.cda, 1, 0)) << c.col << " " << c.ftype << "/" << c.len;
    if (c.stored) {
      EXPECT_EQ((Rows{{c.stored}, {c.stored}}), rows(std::string("SELECT ") + c.col + " FROM CB"))
          << c.col;
    } else {
      EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM CB")) << c.col;
    }
  }
}

TEST_P(Suite, FetchConversions) {
  ok("CREATE TABLE FC (N NUMBER(10,1), V VARCHAR2(10), B NUMBER(10))");
  ok("INSERT INTO FC VALUES (1.5, 'abc', 70000)");
  // want counts only where rc is 0. 1.5 is rounded to 2 on its way into an integer, and 70000 is
  // too large for two bytes whether they are signed or not.
  struct Case {
    const char *col;
    int ftype, len, rc;
    int64_t want;
  } cases[] = {
      {"N", OCI_INTEGER, 4, 0, 2},     // rounded
      {"B", OCI_INTEGER, 2, 1455, 0},  // does not fit 16 bits
      {"B", OCI_INTEGER, 4, 0, 70000}, {"B", OCI_UNSIGNED, 2, 1455, 0},
      {"V", OCI_INTEGER, 4, 1722, 0},  // not a number
      {"V", OCI_DATE, 7, 1861, 0},     // not a date
      {"N", OCI_DATE, 7, 932, 0},      // a number is no date
  };
  for (const Case &k : cases) {
    Cur q(lda_);
    ASSERT_EQ(0, q.parse(std::string("SELECT ") + k.col + " FROM FC"));
    unsigned char buf[8] = {};
    ASSERT_EQ(
        0, odefin(&q.cda, 1, buf, k.len, k.ftype, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
    ASSERT_EQ(0, q.exec());
    // The define above was accepted even for a pair of types that cannot be converted; the error
    // comes with the fetch, when there is a value to convert.
    EXPECT_EQ(k.rc, ofetch(&q.cda)) << k.col << " as " << k.ftype << "/" << k.len;
    if (k.rc == 0) {
      int64_t v =
          k.len == 2 ? *reinterpret_cast<int16_t *>(buf) : *reinterpret_cast<int32_t *>(buf);
      EXPECT_EQ(k.want, v);
    }
  }
}

TEST_P(Suite, DatesBothWays) {
  ok("CREATE TABLE DT (K INTEGER, D DATE)");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO DT VALUES (:1, :2)"));
  int k[3] = {1, 2, 3};
  // The first two bytes are century and year, each plus 100, and the time bytes are each one more
  // than their value. So 24, 60, 60 is 23:59:59, and midnight is 1, 1, 1, not zeros.
  unsigned char d[3][7] = {{119, 180, 1, 1, 1, 1, 1},      // 1980-01-01 00:00:00
                           {120, 100, 2, 29, 24, 60, 60},  // 2000-02-29 23:59:59
                           {120, 104, 3, 19, 6, 36, 28}};  // 2004-03-19 05:35:27
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  // The bind points at the first element, and the given length is also the step to the next one.
  // Seven bytes per date is exactly the row size of d.
  ASSERT_EQ(0, obndrn(&ins.cda, 2, d, 7, OCI_DATE, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, oexn(&ins.cda, 3, 0)) << error_text(lda_, ins.cda.rc);
  EXPECT_EQ((Rows{{"1", "1980-01-01 00:00:00"},
                  {"2", "2000-02-29 23:59:59"},
                  {"3", "2004-03-19 05:35:27"}}),
            rows("SELECT K, D FROM DT ORDER BY D"));
  // A bound date compares with the column.
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT K FROM DT WHERE D > :1 ORDER BY K"));
  // The bound date is that of row 2. The comparison is strict, so row 2 itself is left out and
  // just K = 3 remains.
  ASSERT_EQ(0, obndrn(&q.cda, 1, d[1], 7, OCI_DATE, -1, nullptr, nullptr, -1, -1));
  int got[4];
  ASSERT_EQ(0,
            odefin(&q.cda, 1, got, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, q.exec());
  // Four rows are asked for and one exists: the call reports the end of data and still delivers
  // the row, so rpc must be looked at even when the result is 1403.
  EXPECT_EQ(1403, ofen(&q.cda, 4));
  EXPECT_EQ(1u, q.cda.rpc);
  EXPECT_EQ(3, got[0]);
  // Dates that do not exist are refused before they reach the database.
  struct Bad {
    // Each entry breaks one field: month 13, 29 February in the year 2001, an hour byte of 25 that
    // means 24 o'clock, day 0, and a century byte below 100.
    unsigned char b[7];
  } bad[] = {{{120, 104, 13, 1, 1, 1, 1}},
             {{120, 101, 2, 29, 1, 1, 1}},
             {{120, 104, 3, 19, 25, 1, 1}},
             {{120, 104, 3, 0, 1, 1, 1}},
             {{50, 104, 3, 19, 1, 1, 1}}};
  for (Bad &b : bad) {
    // Only the date is bound again. :1 still points at k, so the date is the one thing that can
    // make the execute fail.
    ASSERT_EQ(0, obndrn(&ins.cda, 2, b.b, 7, OCI_DATE, -1, nullptr, nullptr, -1, -1));
    EXPECT_EQ(1861, oexec(&ins.cda));
  }
  EXPECT_EQ((Rows{{"3"}}), rows("SELECT COUNT(*) FROM DT"));
}

TEST_P(Suite, ArrayInsertKeepsTheRowsAroundADuplicate) {
  ok("CREATE TABLE U (K INTEGER, V VARCHAR2(8))");
  ok("CREATE UNIQUE INDEX U_1 ON U (K)");
  // Key 2 is already taken, so the second element of the array below is the one that collides.
  ok("INSERT INTO U VALUES (2, 'old')");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO U (K, V) VALUES (:1, :2)"));
  int k[3] = {1, 2, 3};
  char v[3][8] = {"one", "two", "three"};
  short ind[3] = {0, 0, 0};
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k, 4, OCI_INTEGER, -1, ind, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 2, v, 8, OCI_STRING, -1, ind, nullptr, -1, -1));
  // Row 1 fails: row 0 stays, the position of the failure is the rows processed.
  EXPECT_EQ(1, oexn(&ins.cda, 3, 0));
  EXPECT_EQ(1, ins.cda.rc);
  // The count of rows done equals the index of the failing element: element 0 went in, element 1
  // failed, element 2 was not tried.
  EXPECT_EQ(1u, ins.cda.rpc);
  EXPECT_NE(std::string::npos, error_text(lda_, 1).find("ORA-00001: unique constraint violated ("));
  // Go on after the failing row.
  EXPECT_EQ(0, oexn(&ins.cda, 3, 2)) << error_text(lda_, ins.cda.rc);
  // The second argument of oexn is the end of the range and the third its start, so (3, 2) runs
  // element 2 alone. rpc counts the rows of this call and does not add to the earlier one.
  EXPECT_EQ(1u, ins.cda.rpc);
  ASSERT_EQ(0, ocom(&lda_));
  EXPECT_EQ((Rows{{"1", "one"}, {"2", "old"}, {"3", "three"}}),
            rows("SELECT K, V FROM U ORDER BY K"));
  // A whole batch that succeeds.
  int k2[4] = {10, 11, 12, 13};
  // Rebinding one column leaves the other bound, so the texts in v are used again with the new
  // keys. Just the first three of the four keys are inserted.
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k2, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(0, oexn(&ins.cda, 3, 0));
  EXPECT_EQ(3u, ins.cda.rpc);
  // An empty range is an error and not a success without rows: zero elements, or a start equal to
  // the end. Neither call changes the table, so the count stays at three old rows plus three new.
  EXPECT_EQ(24333, oexn(&ins.cda, 0, 0));
  EXPECT_EQ(24333, oexn(&ins.cda, 3, 3));
  EXPECT_EQ((Rows{{"6"}}), rows("SELECT COUNT(*) FROM U"));
}

TEST_P(Suite, LargeArrayStopsAtItsFailingRow) {
  // Batches larger than any chunk the backends cut them into; the failures lie beyond the first.
  ok("CREATE TABLE LA (K INTEGER, D DATE)");
  ok("CREATE UNIQUE INDEX LA_1 ON LA (K)");
  // This row makes element 600 of the array a duplicate.
  ok("INSERT INTO LA VALUES (600, NULL)");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO LA (K, D) VALUES (:1, :2)"));
  const int n = 1000;
  std::vector<int> k(n);
  std::vector<unsigned char> d(7 * n);
  for (int i = 0; i < n; i++) {
    k[static_cast<size_t>(i)] = i;
    // The last byte runs from 1 to 60, which is second 0 to 59, so these dates are valid until one
    // is broken on purpose below.
    unsigned char b[7] = {120, 104, 3, 19, 1, 1, static_cast<unsigned char>(1 + i % 60)};
    std::memcpy(&d[static_cast<size_t>(7 * i)], b, 7);
  }
  d[7 * 800 + 2] = 13;  // row 800: month 13
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k.data(), 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 2, d.data(), 7, OCI_DATE, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(1, oexn(&ins.cda, n, 0));
  // Elements 0 to 599 were stored before the duplicate at 600. A caller resumes at the start plus
  // rpc plus 1, which is 601.
  EXPECT_EQ(600u, ins.cda.rpc);
  EXPECT_EQ(1861, oexn(&ins.cda, n, 601));
  // From 601 the rows up to 799 go in, 199 of them, and element 800 is refused for its month. This
  // failure is found in the bound data, not by the database, yet it is counted the same way. The
  // last call then stores 801 to 999, again 199.
  EXPECT_EQ(199u, ins.cda.rpc);
  EXPECT_EQ(0, oexn(&ins.cda, n, 801));
  EXPECT_EQ(199u, ins.cda.rpc);
  ASSERT_EQ(0, ocom(&lda_));
  // The row inserted at the start plus 600, 199 and 199 makes 999. Key 600 is present from before
  // the batch, and 800 is the one key missing.
  EXPECT_EQ((Rows{{"999", "0", "999"}}), rows("SELECT COUNT(*), MIN(K), MAX(K) FROM LA"));
  EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM LA WHERE K = 800"));
}

TEST_P(Suite, FailedStatementLeavesTheTransaction) {
  // One writer session serves many clients: one client's error must not undo another's rows.
  ok("CREATE TABLE W (K INTEGER)");
  ok("CREATE UNIQUE INDEX W_1 ON W (K)");
  ok("INSERT INTO W VALUES (1)");
  // Three kinds of failure follow one another with the first row still uncommitted: a duplicate
  // key, a missing table and a value that is not a number. PostgreSQL by itself rejects further
  // statements in a transaction after an error, so the layer has to confine each failure to its
  // own statement for row 2 to be accepted.
  EXPECT_EQ(1, run("INSERT INTO W VALUES (1)"));
  EXPECT_EQ(942, run("INSERT INTO NOPE VALUES (1)"));
  EXPECT_EQ(1722, run("INSERT INTO W VALUES ('x')"));
  ok("INSERT INTO W VALUES (2)");
  ASSERT_EQ(0, ocom(&lda_));
  EXPECT_EQ((Rows{{"1"}, {"2"}}), rows("SELECT K FROM W ORDER BY K"));
}

TEST_P(Suite, CommitRollbackAndImplicitCommitOfDdl) {
  ok("CREATE TABLE TX (K INTEGER)");
  ok("INSERT INTO TX VALUES (1)");
  // The CREATE TABLE has committed itself, so this rollback takes back the row and not the table.
  ASSERT_EQ(0, orol(&lda_));
  EXPECT_EQ((Rows{{"0"}}), rows("SELECT COUNT(*) FROM TX"));
  ok("INSERT INTO TX VALUES (2)");
  ASSERT_EQ(0, ocom(&lda_));
  ok("INSERT INTO TX VALUES (3)");
  // DDL commits the pending row before it runs.
  ok("CREATE TABLE TX2 (K INTEGER)");
  // Nothing is left to undo here, since row 3 was committed together with the DDL.
  ASSERT_EQ(0, orol(&lda_));
  EXPECT_EQ((Rows{{"2"}, {"3"}}), rows("SELECT K FROM TX ORDER BY K"));
  // COMMIT and ROLLBACK also come as statements.
  ok("INSERT INTO TX VALUES (4)");
  ok("ROLLBACK");
  ok("INSERT INTO TX VALUES (5)");
  ok("COMMIT WORK");
  // After COMMIT WORK a rollback must not remove row 5; the ROLLBACK given as a statement did
  // remove row 4.
  ASSERT_EQ(0, orol(&lda_));
  EXPECT_EQ((Rows{{"2"}, {"3"}, {"5"}}), rows("SELECT K FROM TX ORDER BY K"));
  // Logging off commits.
  ok("INSERT INTO TX VALUES (6)");
  ASSERT_EQ(0, ologof(&lda_));
  ASSERT_EQ(0, logon(lda_));
  // Rows 2, 3, 5 and 6 remain. Row 6 had no explicit commit and is there because the logoff
  // committed it.
  EXPECT_EQ((Rows{{"4"}}), rows("SELECT COUNT(*) FROM TX"));
}

TEST_P(Suite, UpdateAndDeleteWithoutRowsGiveNoData) {
  ok("CREATE TABLE UD (K INTEGER, V INTEGER)");
  ok("INSERT INTO UD VALUES (1, 0)");
  ok("INSERT INTO UD VALUES (2, 0)");
  Cur up(lda_);
  ASSERT_EQ(0, up.parse("UPDATE UD SET V = V + 1 WHERE K = :1"));
  int k[3] = {1, 9, 2};
  ASSERT_EQ(0, obndrn(&up.cda, 1, k, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  // One row at a time: the row that matches nothing gives 1403.
  EXPECT_EQ(0, oexn(&up.cda, 1, 0));
  EXPECT_EQ(1u, up.cda.rpc);
  // The range (2, 1) runs just the element with key 9, which matches nothing.
  EXPECT_EQ(1403, oexn(&up.cda, 2, 1));
  EXPECT_EQ(0u, up.cda.rpc);
  // All rows at once: fewer rows processed than given, no failure.
  EXPECT_EQ(0, oexn(&up.cda, 3, 0));
  // 1403 is given when the call as a whole touched no row. Here keys 1 and 2 match and 9 does not,
  // so the call succeeds and a caller learns of the miss just from rpc being 2 instead of 3.
  EXPECT_EQ(2u, up.cda.rpc);
  // Row 1 was updated by both the first and the last call, row 2 by the last one alone.
  EXPECT_EQ((Rows{{"1", "2"}, {"2", "1"}}), rows("SELECT K, V FROM UD ORDER BY K"));
  EXPECT_EQ(1403, run("DELETE FROM UD WHERE K = 5"));
  EXPECT_EQ(0, run("DELETE FROM UD WHERE K = 1"));
}

TEST_P(Suite, ArrayFetchCountsRows) {
  ok("CREATE TABLE AF (K INTEGER)");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO AF VALUES (:1)"));
  int k[10];
  for (int i = 0; i < 10; i++) k[i] = i;
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, oexn(&ins.cda, 10, 0));
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT K FROM AF ORDER BY K"));
  int got[4];
  // The statement is parsed but there is no result yet, so the fetch is out of sequence.
  EXPECT_EQ(1002, ofen(&q.cda, 4)) << "fetch before execute";
  ASSERT_EQ(0,
            odefin(&q.cda, 1, got, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, q.exec());
  EXPECT_EQ(0, ofen(&q.cda, 4));
  EXPECT_EQ(4u, q.cda.rpc);
  EXPECT_EQ(3, got[3]);
  EXPECT_EQ(0, ofetch(&q.cda));
  // On a fetch rpc is the total since the execute, not the size of the last batch: 4, then 5, 9
  // and 10. The number of rows just delivered is the difference from the previous value.
  EXPECT_EQ(5u, q.cda.rpc);
  // A new fetch fills the array from its beginning again, so the fifth row is in got[0] while the
  // other elements keep older values.
  EXPECT_EQ(4, got[0]);
  EXPECT_EQ(0, ofen(&q.cda, 4));
  EXPECT_EQ(9u, q.cda.rpc);
  // 10 asked, 1 left: the row and the end of data.
  EXPECT_EQ(1403, ofen(&q.cda, 4));
  EXPECT_EQ(10u, q.cda.rpc);
  EXPECT_EQ(9, got[0]);
  EXPECT_EQ(1403, ofen(&q.cda, 4));
  // Fetching again after the end repeats 1403 and leaves the count alone.
  EXPECT_EQ(10u, q.cda.rpc);
  // Executing again starts over.
  ASSERT_EQ(0, q.exec());
  // The execute resets the count to 0 before any row is fetched.
  EXPECT_EQ(0u, q.cda.rpc);
  EXPECT_EQ(0, ofen(&q.cda, 2));
  EXPECT_EQ(2u, q.cda.rpc);
  // An insert that was executed successfully still has no rows to fetch, so it gives the same code
  // as a fetch before execute.
  EXPECT_EQ(1002, ofetch(&ins.cda)) << "fetch on an insert";
}

TEST_P(Suite, OpenCursorSurvivesCommitAndRollback) {
  ok("CREATE TABLE CS (K INTEGER)");
  for (int i = 1; i <= 6; i++) ok("INSERT INTO CS VALUES (" + std::to_string(i) + ")");
  ASSERT_EQ(0, ocom(&lda_));
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT K FROM CS ORDER BY K"));
  int got[2];
  ASSERT_EQ(0,
            odefin(&q.cda, 1, got, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofen(&q.cda, 2));
  // The new row is added and committed in the same session while q is half read. The open query
  // must neither lose its place nor pick up the new row, so 3 comes next and not 100.
  ok("INSERT INTO CS VALUES (100)");
  ASSERT_EQ(0, ocom(&lda_));
  ASSERT_EQ(0, ofen(&q.cda, 2));
  EXPECT_EQ(3, got[0]);
  ASSERT_EQ(0, orol(&lda_));
  // A rollback must not close the cursor either; it goes on with row 5.
  ASSERT_EQ(0, ofen(&q.cda, 2));
  EXPECT_EQ(5, got[0]);
  EXPECT_EQ(1403, ofen(&q.cda, 2));
  EXPECT_EQ(6u, q.cda.rpc) << "the row committed after the query began is not in it";
}

TEST_P(Suite, UniqueIndexCatalogue) {
  ok("CREATE TABLE CAT (A INTEGER, B VARCHAR2(10), C INTEGER)");
  ok("CREATE UNIQUE INDEX CAT_1 ON CAT (A, B)");
  ok("CREATE INDEX CAT_2 ON CAT (C)");
  ok("CREATE TABLE NOUNIQ (A INTEGER)");
  ok("CREATE INDEX NOUNIQ_1 ON NOUNIQ (A)");
  // The owner reported by the catalogue differs between the backends, and the second query below
  // filters on it, so the expected name has to follow the parameter.
  const std::string owner = pg() ? "PUBLIC" : "MAIN";
  // The two steps of the unique-index request: the index, then its columns.
  Cur ix(lda_);
  ASSERT_EQ(
      0, ix.parse(
             "SELECT INDEX_NAME FROM ALL_INDEXES WHERE TABLE_NAME = :1 AND UNIQUENESS = 'UNIQUE'"));
  char table[] = "CAT";
  char name[36];
  ASSERT_EQ(0, obndrn(&ix.cda, 1, table, -1, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, odefin(&ix.cda, 1, name, sizeof name, OCI_STRING, -1, nullptr, nullptr, -1, -1,
                      nullptr, nullptr));
  // Describing between the define and the execute must not disturb the binds and defines already
  // made.
  std::vector<Described> d = describe(ix);
  ASSERT_EQ(1u, d.size());
  EXPECT_EQ(1, d[0].dbtype);
  EXPECT_EQ(30, d[0].dbsize);
  ASSERT_EQ(0, ix.exec());
  ASSERT_EQ(0, ofetch(&ix.cda));
  EXPECT_STREQ("CAT_1", name);
  EXPECT_EQ(1403, ofetch(&ix.cda));
  Cur cols(lda_);
  ASSERT_EQ(
      0, cols.parse(
             "SELECT COLUMN_NAME FROM ALL_IND_COLUMNS WHERE INDEX_NAME = :1 AND TABLE_OWNER = :2 "
             "ORDER BY COLUMN_POSITION"));
  char col[36];
  // The index name fetched by the first query is the input of the second. The buffer is bound
  // directly, so it must still hold "CAT_1" after the fetch that ended the first query with 1403.
  ASSERT_EQ(0, obndrn(&cols.cda, 1, name, -1, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  // The call takes a pointer that is not const, but here the bind is just an input to a condition,
  // so the cast does not lead to the string being changed.
  ASSERT_EQ(0, obndrn(&cols.cda, 2, const_cast<char *>(owner.c_str()), -1, OCI_STRING, -1, nullptr,
                      nullptr, -1, -1));
  ASSERT_EQ(0, odefin(&cols.cda, 1, col, sizeof col, OCI_STRING, -1, nullptr, nullptr, -1, -1,
                      nullptr, nullptr));
  ASSERT_EQ(0, cols.exec());
  ASSERT_EQ(0, ofetch(&cols.cda));
  EXPECT_STREQ("A", col);
  ASSERT_EQ(0, ofetch(&cols.cda));
  EXPECT_STREQ("B", col);
  EXPECT_EQ(1403, ofetch(&cols.cda));
  // A table without a unique index ends with no data.
  int rc = 0;
  // No matching index is not an error of the query: the result is empty and the code is 1403,
  // which the caller can tell from a refused statement.
  EXPECT_TRUE(rows("SELECT INDEX_NAME FROM ALL_INDEXES WHERE TABLE_NAME = 'NOUNIQ' AND UNIQUENESS "
                   "= 'UNIQUE'",
                   &rc)
                  .empty());
  EXPECT_EQ(1403, rc);
  // Column names may be written with the table alias or without it, and both forms are mixed in
  // this one statement.
  EXPECT_EQ((Rows{{owner, "CAT_2", "NONUNIQUE"}}),
            rows("SELECT i.TABLE_OWNER, i.INDEX_NAME, i.UNIQUENESS FROM USER_INDEXES i WHERE "
                 "i.TABLE_NAME = 'CAT' "
                 "AND UNIQUENESS = 'NONUNIQUE'"));
  // Ordering by the number 2 means the second selected column, the position in the index, so the
  // descending order turns A, B into B, A.
  EXPECT_EQ((Rows{{"B", "2"}, {"A", "1"}}),
            rows("SELECT COLUMN_NAME, COLUMN_POSITION FROM ALL_IND_COLUMNS WHERE INDEX_NAME = "
                 "'CAT_1' ORDER BY 2 DESC"));
  // Forms the layer does not read are refused, not guessed.
  EXPECT_EQ(900, run("SELECT INDEX_NAME FROM ALL_INDEXES WHERE TABLE_NAME LIKE 'C%'"));
  EXPECT_EQ(900, run("SELECT NOPE FROM ALL_INDEXES"));
  // The columns of the index, described the way the request ends.
  Cur sel(lda_);
  ASSERT_EQ(0, sel.parse("select A, B from CAT"));
  EXPECT_EQ(2u, describe(sel).size());
}

TEST_P(Suite, BlocksOtherThanCallsAreRefused) {
  Cur c(lda_);
  // SQLite has no procedures at all; PostgreSQL has none of this name.
  EXPECT_EQ(pg() ? 6550 : 900, c.parse("begin :V1 := KV_PROC(:V2); end;"));
  std::string text = error_text(lda_, pg() ? 6550 : 900);
  EXPECT_NE(std::string::npos, text.find(pg() ? "KV_PROC" : "need the PostgreSQL backend")) << text;
  // Only calls are run, never other PL/SQL.
  EXPECT_EQ(900, c.parse("DECLARE x NUMBER; BEGIN NULL; END;"));
  // These are near misses of a call, each refused with 900 at parse: no call at all, two calls, an
  // expression as argument, one placeholder used as both result and argument, a missing semicolon,
  // and text after the end.
  if (pg()) {
    for (const char *t : {"begin NULL; end;", "begin P(:V1); P(:V2); end;", "begin P(:V1 + 1); end;",
                          "begin :V1 := F(:V1); end;", "begin P(:V1) end;", "begin P(:V1); end; x"})
      EXPECT_EQ(900, c.parse(t)) << t;
  }
  // The count starts above zero, so the 0 expected afterwards must have been written by the
  // failing call.
  unsigned int count = 256;
  EXPECT_EQ(4043, odessp(&lda_, "KV_PROC", 7, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(4043, lda_.rc);
  EXPECT_NE(std::string::npos, error_text(lda_, 4043).find("KV_PROC"));
}

TEST_P(Suite, BadBuffersAreRefused) {
  ok("CREATE TABLE BB (A INTEGER)");
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("SELECT A FROM BB WHERE A = :1"));
  int v = 0;
  EXPECT_EQ(1460, obndrn(&c.cda, 1, &v, 3, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  // 2 is the code that describe gives for a NUMBER column. It is not accepted as the type of a
  // program's buffer.
  EXPECT_EQ(1460, obndrn(&c.cda, 1, &v, 4, 2, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(1460, obndrn(&c.cda, 1, nullptr, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(1460,
            odefin(&c.cda, 1, &v, 5, OCI_FLOAT, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  EXPECT_EQ(1460,
            odefin(&c.cda, 1, &v, 6, OCI_DATE, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  EXPECT_EQ(1007,
            odefin(&c.cda, 2, &v, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  EXPECT_EQ(1007,
            odefin(&c.cda, 0, &v, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  // The refused binds above left nothing behind, so :1 still counts as unbound.
  EXPECT_EQ(1008, c.exec());
  // Type and length of this buffer are valid, so the bind succeeds. It is the value that no NUMBER
  // can hold, and that is seen when the statement is executed.
  double nan = std::nan("");
  Cur i(lda_);
  ASSERT_EQ(0, i.parse("INSERT INTO BB VALUES (:1)"));
  ASSERT_EQ(0, obndrn(&i.cda, 1, &nan, 8, OCI_FLOAT, -1, nullptr, nullptr, -1, -1));
  EXPECT_EQ(1426, i.exec());
}

TEST_P(Suite, AlterTableAddsColumns) {
  ok("CREATE TABLE AL (K INTEGER)");
  ok("ALTER TABLE AL ADD (B VARCHAR2(5), C DATE)");
  ok("ALTER TABLE AL ADD D NUMBER(5,2)");
  ok("INSERT INTO AL VALUES (1, 'abc', '2004-03-19 05:35:27', 1.5)");
  // A column added later must carry the same length check as one from CREATE TABLE.
  EXPECT_EQ(1401, run("INSERT INTO AL (B) VALUES ('abcdef')"));
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("SELECT * FROM AL"));
  std::vector<Described> d = describe(c);
  ASSERT_EQ(4u, d.size());
  EXPECT_EQ("B", d[1].name);
  EXPECT_EQ(1, d[1].dbtype);
  EXPECT_EQ(5, d[1].dbsize);
  EXPECT_EQ(12, d[2].dbtype);
  EXPECT_EQ(2, d[3].dbtype);
  EXPECT_EQ(2, d[3].scale);
  EXPECT_EQ((Rows{{"1", "abc", "2004-03-19 05:35:27", "1.5"}}), rows("SELECT K, B, C, D FROM AL"));
}

TEST_P(Suite, TwoLogonsOnOneDatabase) {
  ok("CREATE TABLE TL (K INTEGER)");
  OCI_LDA other{};
  ASSERT_EQ(0, logon(other));
  Cur w(other);
  // The second session sees TL without a commit by the first, because DDL commits itself. In
  // return the first session sees the row once the second has committed it.
  ASSERT_EQ(0, w.run("INSERT INTO TL VALUES (1)"));
  ASSERT_EQ(0, ocom(&other));
  EXPECT_EQ((Rows{{"1"}}), rows("SELECT K FROM TL"));
  ASSERT_EQ(0, ologof(&other));
}

TEST_P(Suite, PasswordIsNeverShown) {
  // A logon that fails: its text names the database but not the password.
  std::string bad = pg() ? "kv/Secret-pw-1@" + db_->connect() +
                               " dbname=kv_no_such_database_x password=Secret-pw-2"
                         : "kv/Secret-pw-1@" + db_->dir() + "/no/such/dir/file.db";
  OCI_LDA l{};
  int rc = olog(&l, hda_, bad.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  EXPECT_NE(0, rc);
  EXPECT_EQ(rc, l.rc);
  char buf[512];
  oerhms(&l, l.rc, buf, sizeof buf);
  std::string t = buf;
  EXPECT_EQ(std::string::npos, t.find("Secret-pw")) << t;
  EXPECT_NE(std::string::npos, t.find(pg() ? "kv_no_such_database_x" : "no/such/dir")) << t;
  // Asking for the same code through the fixture's healthy session must not bring the password out
  // either.
  EXPECT_EQ(std::string::npos, error_text(lda_, rc).find("Secret-pw"));
  // No database named at all.
  OCI_LDA n{};
  // Without an @ part there is no database to connect to, so the logon is refused with 12154.
  EXPECT_EQ(12154, olog(&n, hda_, "kv/Secret-pw-3", -1, nullptr, -1, nullptr, -1, 0));
  oerhms(&n, n.rc, buf, sizeof buf);
  EXPECT_EQ(std::string::npos, std::string(buf).find("Secret-pw")) << buf;
}

TEST_P(Suite, EightBitTextRoundTrip) {
  ok("CREATE TABLE EB (T VARCHAR2(300))");
  // Byte values 1 to 255 without the apostrophe make 254 characters, which fit the column. 0 is
  // left out because the text is bound as a terminated string and would end there.
  std::string all;
  for (int c = 1; c < 256; c++)
    if (c != '\'') all += static_cast<char>(c);
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO EB VALUES (:1)"));
  ASSERT_EQ(0, obndrn(&ins.cda, 1, const_cast<char *>(all.c_str()), -1, OCI_STRING, -1, nullptr,
                      nullptr, -1, -1));
  ASSERT_EQ(0, ins.exec()) << error_text(lda_, ins.cda.rc);
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT T FROM EB"));
  char out[301];
  ASSERT_EQ(0, odefin(&q.cda, 1, out, sizeof out, OCI_STRING, -1, nullptr, nullptr, -1, -1, nullptr,
                      nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofetch(&q.cda));
  EXPECT_EQ(all, std::string(out));
}

TEST_P(Suite, KeyServiceStatements) {
  // The key table as the historian creates and uses it.
  ok("CREATE TABLE SERIAL_TABLE (TABLE_REF VARCHAR(32),KEY_REF VARCHAR(64), CUR_VAL NUMBER(10), "
     "INCR_VAL NUMBER(5))");
  ok("CREATE UNIQUE INDEX SERIAL_TABLE_INDEX ON SERIAL_TABLE( TABLE_REF, KEY_REF)");
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO SERIAL_TABLE (CUR_VAL, INCR_VAL, TABLE_REF, KEY_REF) VALUES "
                         "(:1, :2, :3, :4)"));
  int cur = 10;
  short inc = 5;
  // The buffers are one byte larger than their columns, 33 for 32 and 65 for 64. They are bound at
  // full size, and the value still ends at its terminator, as the conditions below match with the
  // same buffers.
  char tref[33] = "SPC_SID_TBL", kref[65] = "TRAN";
  ASSERT_EQ(0, obndrn(&ins.cda, 1, &cur, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 2, &inc, 2, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 3, tref, 33, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&ins.cda, 4, kref, 65, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, ins.exec());
  // The same key again violates the unique index. The first row is not yet committed and must
  // survive this failure, because the next query reads it.
  EXPECT_EQ(1, ins.exec()) << "a key that exists";
  Cur rd(lda_);
  ASSERT_EQ(
      0,
      rd.parse("SELECT CUR_VAL, INCR_VAL FROM SERIAL_TABLE WHERE TABLE_REF = :1 AND KEY_REF = :2"));
  ASSERT_EQ(0, obndrn(&rd.cda, 1, tref, 33, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&rd.cda, 2, kref, 65, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  int got_cur = 0;
  short got_inc = 0;
  ASSERT_EQ(0, odefin(&rd.cda, 1, &got_cur, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr,
                      nullptr));
  ASSERT_EQ(0, odefin(&rd.cda, 2, &got_inc, 2, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr,
                      nullptr));
  ASSERT_EQ(0, rd.exec());
  ASSERT_EQ(0, ofetch(&rd.cda));
  Cur up(lda_);
  ASSERT_EQ(0,
            up.parse("UPDATE SERIAL_TABLE SET CUR_VAL = :1 WHERE TABLE_REF = :2 AND KEY_REF = :3"));
  // The next key is the current value plus the increment just read, 10 + 5 = 15; the increment
  // itself stays at 5.
  int next = got_cur + got_inc;
  ASSERT_EQ(0, obndrn(&up.cda, 1, &next, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&up.cda, 2, tref, 33, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndrn(&up.cda, 3, kref, 65, OCI_STRING, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, up.exec());
  ASSERT_EQ(0, ocom(&lda_));
  EXPECT_EQ((Rows{{"15", "5"}}), rows("SELECT CUR_VAL, INCR_VAL FROM SERIAL_TABLE"));
}

}  // namespace

// The parameter itself becomes the suffix of the test name, so a failure shows its backend. Such a
// suffix may contain letters, digits and underscores and must be unique. The spelling "pg" also
// matters to Suite::pg(), which compares with it.
INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("sqlite", "pg"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

}  // namespace suite_test
