// sql_test.cpp: the lexer's view of Oracle SQL: kinds, placeholders, quoting and refused texts;
// Oracle type names; select lists.
#include <gtest/gtest.h>

#include "oci7_sql.h"

namespace sql_test {

using namespace kvoci;

namespace {

// The comma goes before each item once s has text, so {"1", "2"} gives "1,2" and an empty list
// gives "".
std::string joined(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// Placeholders inside literals, quoted names and comments do not count. The others are listed once
// each, in upper case and in order of first appearance: :2, :1, :2 gives "2,1". A semicolon is
// refused in plain SQL but belongs to a block. ROLLBACK TO SAVEPOINT is not of kind Rollback,
// since it does not end the transaction.
TEST(Sql, KindsPlaceholdersAndRefusals) {
  struct Case {
    const char *sql;
    int rc;
    Kind kind;
    const char *params;
  } cases[] = {
      {"SELECT A FROM T WHERE A = :1 AND B = :2", 0, Kind::Select, "1,2"},
      {"select a from t where a = :2 or b = :1 or c = :2", 0, Kind::Select, "2,1"},
      {"  (SELECT 1 FROM DUAL)", 0, Kind::Select, ""},
      {"INSERT INTO T VALUES ('?', ':1', \":2\", :3)", 0, Kind::Insert, "3"},
      {"INSERT INTO T VALUES ('it''s :1', :V1, :v1)", 0, Kind::Insert, "V1"},
      {"UPDATE T SET A = :1 -- :2\n WHERE B = :3 /* :4 */", 0, Kind::Update, "1,3"},
      {"DELETE FROM T", 0, Kind::Delete, ""},
      {"create table t (a int)", 0, Kind::Ddl, ""},
      {"DROP INDEX X", 0, Kind::Ddl, ""},
      {"ALTER TABLE T ADD (B DATE)", 0, Kind::Ddl, ""},
      {"commit", 0, Kind::Commit, ""},
      {"ROLLBACK WORK", 0, Kind::Rollback, ""},
      {"ROLLBACK TO SAVEPOINT S", 0, Kind::Other, ""},
      {"begin :V1 := F(:V2); end;", 0, Kind::Block, "V1,V2"},
      {"SELECT A FROM T;", 911, Kind::Other, ""},
      {"SELECT A FROM T; DROP TABLE T", 911, Kind::Other, ""},
      {"SELECT A FROM T WHERE A = ?", 911, Kind::Other, ""},
      {"SELECT 'open", 1756, Kind::Other, ""},
      {"SELECT \"open", 1740, Kind::Other, ""},
      {"SELECT \"\" FROM T", 1740, Kind::Other, ""},
      {"", 900, Kind::Other, ""},
      {" /* only */ -- a comment", 900, Kind::Other, ""},
      {"SELECT A FROM T /* open comment", 0, Kind::Select, ""},
  };
  for (const Case &c : cases) {
    Statement st;
    std::string detail;
    int rc = analyse(c.sql, st, detail);
    EXPECT_EQ(c.rc, rc) << c.sql;
    // In the refused rows the kind and the placeholders are fillers that are never compared; what
    // counts there is the number and a detail text.
    if (rc == 0) {
      EXPECT_EQ(c.kind, st.kind) << c.sql;
      EXPECT_EQ(c.params, joined(st.params)) << c.sql;
    } else {
      EXPECT_FALSE(detail.empty()) << c.sql;
    }
  }
}

// tok gives the source text with its quotes, while name gives the identifier meant: quoted names
// lose the outer quotes and the doubling but keep their case, and plain ones turn to upper case.
TEST(Sql, TokensKeepTheirText) {
  Statement st;
  std::string detail;
  ASSERT_EQ(0, analyse("SELECT \"a\"\"b\", 'x''y', 1.5e3, .5, a<=b, c||d FROM t", st, detail));
  std::vector<std::string> toks;
  for (size_t i = 0; i < st.size(); i++) toks.push_back(std::string(st.tok(i)));
  // A comma token between two joining commas reads as ",,,".
  EXPECT_EQ("SELECT,\"a\"\"b\",,,'x''y',,,1.5e3,,,.5,,,a,<=,b,,,c,||,d,FROM,t", joined(toks));
  EXPECT_EQ("a\"b", st.name(1));
  EXPECT_EQ("T", st.name(st.size() - 1));
}

// Synonyms fall together under one Oracle name. FLOAT loses its precision, CHAR without a length
// becomes CHAR(1), and an unknown or cut-off type gives an empty text.
TEST(Sql, OracleTypeNames) {
  struct Case {
    const char *text;
    const char *canonical;
  } cases[] = {
      {"NUMBER(10,2)", "NUMBER(10,2)"},
      {"number ( 5 )", "NUMBER(5)"},
      {"NUMBER", "NUMBER"},
      {"NUMBER(*,2)", "NUMBER(*,2)"},
      {"DECIMAL(8,3)", "NUMBER(8,3)"},
      {"NUMBER(6,-2)", "NUMBER(6,-2)"},
      {"integer", "INTEGER"},
      {"int", "INTEGER"},
      {"smallint", "SMALLINT"},
      {"float", "FLOAT"},
      {"FLOAT(53)", "FLOAT"},
      {"DOUBLE PRECISION", "FLOAT"},
      {"REAL", "FLOAT"},
      {"CHAR", "CHAR(1)"},
      {"character (20)", "CHAR(20)"},
      {"CHAR(5 BYTE)", "CHAR(5)"},
      {"VARCHAR2(32)", "VARCHAR2(32)"},
      {"VARCHAR(64)", "VARCHAR2(64)"},
      {"CHARACTER VARYING(9)", "VARCHAR2(9)"},
      {"LONG", "LONG"},
      {"LONG VARCHAR", "LONG"},
      {"LONG RAW", "LONG RAW"},
      {"RAW(16)", "RAW(16)"},
      {"date", "DATE"},
      {"TEXT", ""},
      {"NUMBER(10,", ""},
      {"BLOB", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(c.canonical, type_text(parse_type_text(c.text))) << c.text;
}

// The kind tells how much is known of an item's type without asking the database. COUNT and
// arithmetic are numeric whatever their columns, while MAX depends on its column and so keeps the
// name C.
TEST(Sql, SelectItems) {
  Statement st;
  std::string detail;
  ASSERT_EQ(0, analyse("SELECT DISTINCT 'NULLTYPE', -0.0, t.A, B x, COUNT(*), MAX(t.C), A + 1, A "
                       "|| B, UPPER(B), "
                       "T.* FROM OWNER.T t, U WHERE A = 1",
                       st, detail));
  std::vector<SelectItem> items;
  std::vector<std::string> tables;
  ASSERT_TRUE(select_items(st, items, tables));
  // An assertion, because the loop below indexes want, which has ten entries, by the number of
  // items.
  ASSERT_EQ(10u, items.size());
  SelectItem::K want[] = {SelectItem::String,  SelectItem::Number,  SelectItem::Column,
                          SelectItem::Column,  SelectItem::Numeric, SelectItem::MinMax,
                          SelectItem::Numeric, SelectItem::Expr,    SelectItem::Expr,
                          SelectItem::Star};
  for (size_t i = 0; i < items.size(); i++) EXPECT_EQ(want[i], items[i].k) << i;
  // The length of NULLTYPE without its quotes.
  EXPECT_EQ(8, items[0].len);
  EXPECT_EQ("A", items[2].column);
  // The column itself, not its alias x.
  EXPECT_EQ("B", items[3].column);
  EXPECT_EQ("C", items[5].column);
  // Neither the owner nor the alias of OWNER.T t is kept.
  EXPECT_EQ("T,U", joined(tables));
}

}  // namespace

}  // namespace sql_test
