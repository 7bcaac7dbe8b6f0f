// The schema table dbschema.ct and SCHM: the statements built from a schema (in this process),
// and on the real program the loading checks and the tables it creates, checked in the SQLite file
// afterwards.
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "hsv_schema.h"
#include "rv_testing.h"

namespace schema_test {

using namespace rvt;

namespace {

struct FieldDef {
  int role;
  std::string column, type, dim;
};
struct IndexDef {
  std::string cols;
  int number, unique;
};

// A schema table of the file: fields (id 3) and, when given, its indexes (id 4).
void add_schema(ctgen::CtFile& f, const std::string& name, const std::vector<FieldDef>& fields,
                const std::vector<IndexDef>& idx = {}, uint32_t maxrec = 0, const std::string& table = "S")
{
  auto& t = f.table(3, table);
  t.header("name:char[20] maxrec:u32").header_values({name, maxrec});
  t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  for (const FieldDef& d : fields)
    t.row({d.role, d.column, d.type, d.dim});
  if (idx.empty())
    return;
  auto& x = f.table(4, "I" + table);
  x.header("name:char[20]").header_values({name});
  x.fields("cols:char[256] number:u16 unique:u16");
  for (const IndexDef& d : idx)
    x.row({d.cols, d.number, d.unique});
}

struct Running {
  Kvapp app;
  int16_t me;
  Rowvault rv;
  std::string db;
  bool up = false;
  explicit Running(const std::function<void(ctgen::CtFile&)>& schemas, bool expect_up = true)
  {
    db = app.path("hist.db");
    write_hist_config(app);
    app.write_ini("[ROWVAULT]\n");
    if (schemas) {
      ctgen::CtFile f;
      schemas(f);
      f.write(app.path("ct/dbschema.ct"));
    }
    me = app.task("WATCHER");
    EXPECT_TRUE(rv.start(app, {"-L2"}));
    if (expect_up) {
      up = rv.wait_status(me, 1, "Historian running");
      EXPECT_TRUE(up) << read_text(me, rv_msg()) << rv.output();
    }
  }
  ~Running()
  {
    if (up) {
      EXPECT_EQ(rv.stop(me), 0) << rv.output();
    }
  }
};

std::vector<uint8_t> schm_body(uint32_t h, const std::string& schema, const std::string& table)
{
  return Client::texts(h, true, {schema, table});
}

// One column of the query's first row as text, "<none>" when there is no row.
std::string query(const std::string& db, const std::string& sql)
{
  sqlite3* h = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Rowvault may be checkpointing the file as its last logon goes.
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "<null>";
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// The columns of a table "name type, ..." as SQLite keeps them (the database layer writes the
// type names in its own spelling).
std::string columns_of(const std::string& db, const std::string& table)
{
  return query(db, "SELECT group_concat(name || ' ' || type, ', ') FROM pragma_table_info('" + table + "')");
}

// The indexes of a table "name(unique):col+col; ..." in name order.
std::string indexes_of(const std::string& db, const std::string& table)
{
  return query(db, "SELECT coalesce(group_concat(x, '; '), '') FROM (SELECT il.name || '(' || il.\"unique\" || '):' || "
                   "(SELECT group_concat(name, '+') FROM pragma_index_info(il.name)) AS x FROM "
                   "pragma_index_list('" + table + "') il WHERE il.origin = 'c' ORDER BY il.name)");
}

}  // namespace

TEST(RowvaultSchema, StatementsOfASchema)
{
  HSV_SCHEMA s;
  std::snprintf(s.name, sizeof s.name, "S");
  s.next = nullptr;
  HSV_FIELD a{}, b{}, c{};
  std::snprintf(a.column, sizeof a.column, "A");
  std::snprintf(a.type, sizeof a.type, "INTEGER");
  std::snprintf(b.column, sizeof b.column, "B");
  std::snprintf(b.type, sizeof b.type, "CHAR");
  std::snprintf(b.dim, sizeof b.dim, "20");
  std::snprintf(c.column, sizeof c.column, "C");
  std::snprintf(c.type, sizeof c.type, "NUMBER");
  std::snprintf(c.dim, sizeof c.dim, "12345678");
  s.fields = {a, b, c};
  HSV_INDEX x{};
  std::snprintf(x.columns, sizeof x.columns, "A+B");
  x.number = 1;
  x.unique = 1;
  HSV_INDEX y{};
  std::snprintf(y.columns, sizeof y.columns, "C");
  y.number = 2;
  s.indexes = {x, y};
  EXPECT_EQ(hsv_create_table_sql(&s, "T"), "CREATE TABLE T (A integer, B character (20), C NUMBER (1234567))");
  std::vector<std::string> names;
  std::vector<std::string> idx = hsv_create_index_sql(&s, "ABCDEFGHIJKLMNOPQRST", &names);
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0], "CREATE UNIQUE INDEX ABCDEFGHIJKLMNO_1 ON ABCDEFGHIJKLMNOPQRST (A,B)");
  EXPECT_EQ(idx[1], "CREATE INDEX ABCDEFGHIJKLMNO_2 ON ABCDEFGHIJKLMNOPQRST (C)");
  EXPECT_EQ(names[1], "ABCDEFGHIJKLMNO_2");
}

TEST(RowvaultSchema, TablesMadeFromTheSchemaFile)
{
  Running r([](ctgen::CtFile& f) {
    add_schema(f, "PAIR", {{0, "A", "INTEGER", ""}, {0, "B", "CHAR", "20"}}, {{"A+B", 1, 1}}, 0, "S1");
    // Roles fix the types of time, sample and batch columns.
    add_schema(f, "ROLES", {{1, "T", "", "0"}, {2, "SMP", "CHAR", "8"}, {3, "LOT", "", ""}, {0, "V", "FLOAT", " 0 "}},
               {}, 0, "S2");
    // The second index names a column that does not exist.
    add_schema(f, "BROKEN", {{0, "A", "INTEGER", ""}}, {{"A", 1, 0}, {"NOPE", 2, 0}}, 0, "S3");
    // A tag-log schema and a schema named by its table with a time-stamp field.
    auto& t = f.table(6, "TAGLOG");
    t.fields("maxrec:u32 taglen:u16 rsv:bytes[12] schema:char[8] type:char[18] dim:char[8]");
    t.row({500u, 40, ctgen::Value::bytes(std::vector<uint8_t>(12, 0)), "TLOG", "FLOAT", "10"});
    auto& e = f.table(5, "EVENTS");
    e.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
    e.row({5, "STAMP", "DATE", ""});
    e.row({0, "TEXT", "CHAR", "80"});
  });
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_NE(s, 0u);

  struct Case {
    const char* schema;
    const char* table;
    int result;
    const char* columns;   // null: the table is not there
    const char* indexes;
  } cases[] = {
      {"pair", "T", HS_SUCCN, "A INTEGER, B CHAR(20)", "T_1(1):A+B"},
      {"PAIR", "ABCDEFGHIJKLMNOPQRST", HS_SUCCN, "A INTEGER, B CHAR(20)", "ABCDEFGHIJKLMNO_1(1):A+B"},
      {"ROLES", "R", HS_SUCCN, "T INTEGER, SMP INTEGER (8), LOT CHAR(64), V FLOAT", ""},
      {"TLOG", "TL", HS_SUCCN, "LOGTIME DATE, TAGNAME CHAR(40), TAGVALUE FLOAT", "TL_1(1):TAGNAME+LOGTIME"},
      {"EVENTS", "EV", HS_SUCCN, "STAMP DATE, TEXT CHAR(80)", "EV_1(0):STAMP"},
      // A table that exists already stays as it is.
      {"ROLES", "T", HSTBLEXISTS, "A INTEGER, B CHAR(20)", "T_1(1):A+B"},
      // The first index and the table go again when the second fails.
      {"BROKEN", "BRK", HSNOFIELD, nullptr, nullptr},
      {"NOSUCH", "X", HSSCHNOMATCH, nullptr, nullptr},
      {"PAIR", "X;DROP TABLE T", HSDBERROR, nullptr, nullptr},
      // Agrees with the earlier table in its first 15 characters: its index name is taken.
      {"PAIR", "ABCDEFGHIJKLMNOPQRSTUV", HSNDXEXISTS, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.schema) + " " + k.table);
    Reply rep = c.call(FNC_HS_SCHM, schm_body(s, k.schema, k.table));
    EXPECT_EQ(rep.result, k.result) << rep.text;
    std::string table = k.table;
    if (table.find(';') != std::string::npos)
      continue;
    if (k.columns) {
      EXPECT_EQ(columns_of(r.db, table), k.columns);
      EXPECT_EQ(indexes_of(r.db, table), k.indexes);
    } else {
      EXPECT_EQ(query(r.db, "SELECT count(*) FROM sqlite_master WHERE name = '" + table + "'"), "0");
    }
  }
  Reply clash = c.call(FNC_HS_SCHM, schm_body(s, "PAIR", "ABCDEFGHIJKLMNOPQRSTUVW"));
  EXPECT_NE(clash.text.find("Index ABCDEFGHIJKLMNO_1 of table ABCDEFGHIJKLMNOPQRSTUVW: the name is used"),
            std::string::npos)
      << clash.text;
  // Refused before anything was made.
  EXPECT_EQ(r.app.log().find("CREATE TABLE ABCDEFGHIJKLMNOPQRSTUV"), std::string::npos) << r.app.log();
  EXPECT_NE(r.app.log().find("CREATE TABLE ABCDEFGHIJKLMNOPQRST ("), std::string::npos) << r.app.log();
  // The clash left the first table and its index alone.
  EXPECT_EQ(indexes_of(r.db, "ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO_1(1):A+B");
  Reply nm = c.call(FNC_HS_SCHM, schm_body(s, "NOSUCH", "X"));
  EXPECT_NE(nm.text.find("Schema NOSUCH is not defined (table X)"), std::string::npos) << nm.text;
}

TEST(RowvaultSchema, BadSchemasAreLeftOut)
{
  Running r([](ctgen::CtFile& f) {
    add_schema(f, "GOOD", {{0, "A", "INTEGER", ""}}, {}, 0, "S1");
    add_schema(f, "TWOCOMMAS", {{0, "A", "NUMBER", "10,2,1"}}, {}, 0, "S2");
    add_schema(f, "NONAME", {{0, "", "INTEGER", ""}}, {}, 0, "S3");
    add_schema(f, "NOTYPE", {{0, "A", "", ""}}, {}, 0, "S4");
    add_schema(f, "EMPTY", {}, {}, 0, "S5");
    // The same schema twice with the same field count loads.
    add_schema(f, "GOOD", {{0, "B", "INTEGER", ""}}, {}, 0, "S6");
  });
  std::string log = r.app.log();
  for (const char* text : {"Schema TWOCOMMAS: bad dimension of column A", "Schema TWOCOMMAS is not valid",
                           "Schema NONAME: field 1 has no name", "Schema NOTYPE: column A has no type",
                           "Schema EMPTY has no fields"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  for (const char* bad : {"TWOCOMMAS", "NONAME", "NOTYPE", "EMPTY"})
    EXPECT_EQ(c.call(FNC_HS_SCHM, schm_body(s, bad, "T")).result, HSSCHNOMATCH) << bad;
  EXPECT_EQ(c.call(FNC_HS_SCHM, schm_body(s, "GOOD", "T")).result, HS_SUCCN);
}

TEST(RowvaultSchema, FormatErrorsStopTheStart)
{
  struct Case {
    const char* what;
    std::function<void(ctgen::CtFile&)> file;
    const char* text;
  } cases[] = {
      {"same schema, other field count",
       [](ctgen::CtFile& f) {
         add_schema(f, "DUP", {{0, "A", "INTEGER", ""}}, {}, 0, "S1");
         add_schema(f, "DUP", {{0, "A", "INTEGER", ""}, {0, "B", "INTEGER", ""}}, {}, 0, "S2");
       },
       "Schema DUP is defined twice with different fields"},
      {"schema header of the wrong size",
       [](ctgen::CtFile& f) {
         auto& t = f.table(3, "S1");
         t.header("name:char[16]").header_values({"X"});
         t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
         t.row({0, "A", "INTEGER", ""});
       },
       "ct/dbschema.ct: table 0 has the wrong header or record size"},
      {"index records of the wrong size",
       [](ctgen::CtFile& f) {
         add_schema(f, "OK", {{0, "A", "INTEGER", ""}}, {}, 0, "S1");
         auto& x = f.table(4, "I1");
         x.header("name:char[20]").header_values({"OK"});
         x.fields("cols:char[250] number:u16 unique:u16");
         x.row({"A", 1, 0});
       },
       "ct/dbschema.ct: table 1 has the wrong header or record size"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Running r(k.file, false);
    EXPECT_EQ(r.rv.wait_exit(), 1) << r.rv.output();
    std::string seen = read_text(r.me, rv_msg()) + "\n" + r.app.log();
    EXPECT_NE(seen.find(k.text), std::string::npos) << seen << r.rv.output();
  }
}

}  // namespace schema_test
