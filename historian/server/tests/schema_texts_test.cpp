// The texts of the schema table that go into the statements SCHM runs: a column name, a type name
// or an index column list that is not made of plain names leaves its schema out at start-up, so
// that nothing in the file can add to or change those statements. Plain names still make tables.
#include <sqlite3.h>

#include <string>

#include "rv_testing.h"

namespace schema_texts_test {

using namespace rvt;

namespace {

// The columns of a table "name type, ..." as SQLite keeps them, "<none>" without the table.
std::string table_columns(const std::string& db, const std::string& table)
{
  sqlite3* h = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('" + table + "')";
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// A schema of one field table (id 3) and, when cols is given, one index table (id 4).
void schema(ctgen::CtFile& f, const std::string& name, const std::string& column, const std::string& type,
            const char* cols, const std::string& table)
{
  auto& t = f.table(3, table);
  t.header("name:char[20] maxrec:u32").header_values({name, 0u});
  t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  t.row({0, column, type, ""});
  t.row({0, "B", "INTEGER", ""});
  if (!cols)
    return;
  auto& x = f.table(4, "I" + table);
  x.header("name:char[20]").header_values({name});
  x.fields("cols:char[256] number:u16 unique:u16");
  x.row({std::string(cols), 1, 1});
}

}  // namespace

TEST(RowvaultSchemaTexts, OnlyPlainNamesReachTheStatements)
{
  Kvapp app;
  Config c;
  Alias a;
  a.name = "HIST";
  a.conn = app.path("hist.db");
  c.aliases.push_back(a);
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  ctgen::CtFile f;
  schema(f, "COLUMN", "A INTEGER, C", "INTEGER", nullptr, "S1");
  schema(f, "TYPE", "A", "INTEGER, C REAL", nullptr, "S2");
  schema(f, "INDEX", "A", "INTEGER", "A) WHERE (B > 0", "S3");
  schema(f, "EMPTYCOL", "A", "INTEGER", "A++B", "S4");
  schema(f, "GOOD", "A", "DOUBLE PRECISION", " A + B ", "S5");
  auto& tl = f.table(6, "TAGLOG");
  tl.fields("maxrec:u32 taglen:u16 rsv:bytes[12] schema:char[8] type:char[18] dim:char[8]");
  tl.row({10u, 20, ctgen::Value::bytes(std::vector<uint8_t>(12, 0)), "TLOG", "FLOAT) --", ""});
  f.write(app.path("ct/dbschema.ct"));

  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L2"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg()) << rv.output();

  std::string log = app.log();
  for (const char* text : {"Schema COLUMN: A INTEGER, C is not a column name", "Schema COLUMN is not valid",
                           "Schema TYPE: the type of column A is not a type name", "Schema TYPE is not valid",
                           "Schema INDEX: index 1 names something that is not a list of columns",
                           "Schema INDEX is not valid", "Schema EMPTYCOL: index 1 names something",
                           "Schema TLOG: the type of column TAGVALUE is not a type name"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;

  Client cl(app, "CLIENT", 1);
  uint32_t h = cl.open_handle("HIST");
  ASSERT_NE(h, 0u);
  for (const char* bad : {"COLUMN", "TYPE", "INDEX", "EMPTYCOL", "TLOG"}) {
    SCOPED_TRACE(bad);
    Reply r = cl.call(FNC_HS_SCHM, Client::texts(h, true, {bad, std::string("T") + bad}));
    EXPECT_EQ(r.result, HSSCHNOMATCH) << r.text;
    EXPECT_EQ(table_columns(a.conn, std::string("T") + bad), "<none>");
  }
  // A type of two words (which the database layer spells its own way) and an index list with
  // blanks around its names are plain.
  Reply good = cl.call(FNC_HS_SCHM, Client::texts(h, true, {"GOOD", "TGOOD"}));
  EXPECT_EQ(good.result, HS_SUCCN) << good.text;
  EXPECT_EQ(table_columns(a.conn, "TGOOD"), "A FLOAT, B INTEGER");
  EXPECT_EQ(rv.stop(me), 0) << rv.output();
}

}  // namespace schema_texts_test
