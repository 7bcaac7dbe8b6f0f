// A whole working day of a client against the real Rowvault: OPEN, SCHM, a registered statement
// and a log insert on the same table, EXEC of three rows of which one is a duplicate, COMM, the
// rows pushed to the registered client, FLTR, FTCH, UNIQ, OPER and MAXR; the client is this test
// process through the real historian client library, Rowvault a process of its own, and the
// database is checked afterwards behind both. On SQLite and on a private PostgreSQL cluster.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "hsclient.h"
#include "pgcluster.h"
#include "rv_testing.h"

namespace e2e_test {

using namespace rvt;

namespace {

// One value of the first row of a query, as text ("<none>" without a row).
using Query = std::function<std::string(const std::string&)>;

Query sqlite_query(const std::string& db)
{
  return [db](const std::string& sql) {
    sqlite3* h = nullptr;
    std::string out = "<none>";
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // Rowvault may be checkpointing the file as its last logon goes.
      sqlite3_busy_timeout(h, 2000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = sqlite3_column_text(st, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) : "<null>";
      else
        out = std::string("<error ") + sqlite3_errmsg(h) + ">";
      sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return out;
  };
}

Query pg_query(const std::string& conninfo)
{
  return [conninfo](const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out = "<none>";
    if (PQstatus(c) == CONNECTION_OK) {
      PGresult* r = PQexec(c, sql.c_str());
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) >= 1)
        out = PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
      else if (PQresultStatus(r) != PGRES_TUPLES_OK)
        out = std::string("<error ") + PQerrorMessage(c) + ">";
      PQclear(r);
    }
    PQfinish(c);
    return out;
  };
}

struct FieldDef {
  int role;
  const char* column;
  const char* type;
  const char* dim;
};

void add_schema(ctgen::CtFile& f, const char* name, const char* table, std::vector<FieldDef> fields,
                const char* unique_cols)
{
  auto& t = f.table(3, table);
  t.header("name:char[20] maxrec:u32").header_values({name, 0u});
  t.fields("role:i16 column:char[33] type:char[18] dim:char[9]");
  for (const FieldDef& d : fields)
    t.row({d.role, d.column, d.type, d.dim});
  if (unique_cols) {
    auto& x = f.table(4, std::string("I") + table);
    x.header("name:char[20]").header_values({name});
    x.fields("cols:char[256] number:u16 unique:u16");
    x.row({unique_cols, 1, 1});
  }
}

// A client area of columns (type, length, text code, text characters) with room for rows.
HS_DA* area(std::vector<HS_COLDESC> cols, int rows)
{
  HS_DA* da = hs_da_new(int(cols.size()));
  for (size_t i = 0; i < cols.size(); i++) {
    da->col[i].type = cols[i].type;
    da->col[i].length = cols[i].length;
    da->col[i].code = cols[i].code;
    da->col[i].fourth = cols[i].fourth;
  }
  EXPECT_EQ(hs_da_alloc_rows(da, rows), 0);
  da->used = 0;
  return da;
}
void free_area(HS_DA* da)
{
  hs_da_free_data(da);
  hs_da_free(da);
}

void set_long(HS_DA* da, int col, int row, int32_t v)
{
  std::memcpy(da->col[col].data + row * da->col[col].length, &v, 4);
  da->col[col].ind[row] = 0;
}
void set_double(HS_DA* da, int col, int row, double v)
{
  std::memcpy(da->col[col].data + row * da->col[col].length, &v, 8);
  da->col[col].ind[row] = 0;
}
void set_text(HS_DA* da, int col, int row, const char* v)
{
  char* p = reinterpret_cast<char*>(da->col[col].data + row * da->col[col].length);
  std::memset(p, 0, size_t(da->col[col].length));
  std::snprintf(p, size_t(da->col[col].length), "%s", v);
  da->col[col].ind[row] = 0;
}
int32_t get_long(const HS_DA* da, int col, int row)
{
  int32_t v;
  std::memcpy(&v, da->col[col].data + row * da->col[col].length, 4);
  return v;
}
std::string get_text(const HS_DA* da, int col, int row)
{
  return reinterpret_cast<const char*>(da->col[col].data + row * da->col[col].length);
}

// "id:name" of the rows in use.
std::string rows_of(const HS_DA* da, int n)
{
  std::string s;
  for (int i = 0; i < n; i++)
    s += (i ? " " : "") + std::to_string(get_long(da, 0, i)) + ":" + get_text(da, 1, i);
  return s;
}

std::vector<uint8_t> oper_body(const std::string& alias, const std::string& table,
                               std::vector<std::pair<std::string, std::string>> items)
{
  std::vector<std::string> t{alias, table};
  for (auto& [k, v] : items) {
    t.push_back(k);
    t.push_back(v);
  }
  t.push_back("");
  return Client::texts(0, false, t);
}

// The sequence on an alias whose database the query reads.
void working_day(const std::string& conn, const std::string& user, const std::string& pwd, const Query& q)
{
  Kvapp app;
  Config c;
  Alias a;
  a.name = "HIST";
  a.conn = conn;
  a.user = user;
  a.pwd = pwd;
  ASSERT_LT(a.conn.size(), 136u);
  c.aliases.push_back(a);
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  {
    ctgen::CtFile f;
    add_schema(f, "PRODUCT", "S1", {{0, "ID", "INTEGER", ""}, {0, "NAME", "CHAR", "20"}, {0, "VAL", "FLOAT", ""}}, "ID");
    add_schema(f, "OPEREVENT", "S2",
               {{8, "TAG_NAME", "CHAR", "40"}, {9, "NEW_VALUE", "CHAR", "20"}, {4, "OPERATOR", "CHAR", "20"}}, nullptr);
    f.write(app.path("ct/dbschema.ct"));
  }
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L2"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg()) << rv.output();

  // The client through the historian client library, on reply mailbox 1.
  int16_t task = app.task("PRODLINE");
  hs_set_wait_limit(10);
  HS_SESSION* s = hs_open(task, tag(T_MBX, 1), hist_mbx(), "HIST", "WRITER");
  ASSERT_NE(s, nullptr) << hs_get_status() << " " << hs_get_errtext();
  ASSERT_EQ(hs_create_schema(s, "PRODUCT", "PRODUCTS"), 0) << hs_get_errtext();
  // Index names keep 15 characters of the table name: a second table that agrees in those is
  // refused, and the first keeps its index.
  ASSERT_EQ(hs_create_schema(s, "PRODUCT", "PRODUCTSBYMONTH1"), 0) << hs_get_errtext();
  EXPECT_EQ(hs_create_schema(s, "PRODUCT", "PRODUCTSBYMONTH2"), HSNDXEXISTS) << hs_get_errtext();
  EXPECT_NE(std::string(hs_get_errtext()).find("PRODUCTSBYMONTH_1"), std::string::npos) << hs_get_errtext();

  HS_DA* reg_res = area({{4, 4, 0, 0}, {3, 21, 50, 20}}, 10);
  HS_STMT* reg = hs_prepare(s, "REGISTER FOR LOG PRODUCTS ID, NAME", nullptr, reg_res);
  ASSERT_NE(reg, nullptr) << hs_get_errtext();
  EXPECT_EQ(reg->kind, HS_KIND_REGISTER);
  HS_DA* par = area({{4, 4, 0, 0}, {3, 21, 50, 20}, {2, 8, 0, 0}}, 3);
  HS_STMT* log = hs_prepare(s, "LOG INTO PRODUCTS (ID, NAME, VAL) VALUES (?, ?, ?)", par, nullptr);
  ASSERT_NE(log, nullptr) << hs_get_errtext();
  EXPECT_EQ(log->kind, HS_KIND_LOG);

  // Three rows, the third with the key of the first.
  const struct {
    int id;
    const char* name;
    double val;
  } rows[] = {{1, "bolt", 1.5}, {2, "nut", 2.5}, {1, "bolt again", 3.5}};
  for (int i = 0; i < 3; i++) {
    set_long(par, 0, i, rows[i].id);
    set_text(par, 1, i, rows[i].name);
    set_double(par, 2, i, rows[i].val);
  }
  par->used = 3;
  EXPECT_EQ(hs_execute(log, HS_WAIT), HSDUPLICATE) << hs_get_errtext();
  EXPECT_EQ(hs_commit(s, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_EQ(q("SELECT count(*) FROM PRODUCTS"), "2");
  EXPECT_EQ(q("SELECT rtrim(NAME) FROM PRODUCTS WHERE ID = 1"), "bolt");

  // The registered statement got the two rows that were stored, in its own columns.
  int got = hs_fetch(reg, 10);
  EXPECT_EQ(got, 2);
  EXPECT_EQ(rows_of(reg_res, got > 0 ? got : 0), "1:bolt 2:nut");

  // A filter on ID 4, sent by another task with the statement's handle: of the next rows only
  // that one reaches the registered client.
  Client other(app, "OPERATOR", 2);
  {
    std::vector<uint8_t> b;
    Client::put32(b, reg->handle);
    Client::put16(b, 2);   // row capacity
    Client::put16(b, 1);   // one column
    for (uint16_t w : {uint16_t(4), uint16_t(4), uint16_t(0), uint16_t(0)})
      Client::put16(b, w);
    Client::put16(b, 1);   // one filter row: ID = 4
    b.push_back(1);
    Client::put32(b, 4);
    Reply fr = other.call(FNC_HS_FLTR, b);
    EXPECT_EQ(fr.result, HS_SUCCN) << fr.text;
  }
  set_long(par, 0, 0, 3);
  set_text(par, 1, 0, "washer");
  set_long(par, 0, 1, 4);
  set_text(par, 1, 1, "screw");
  par->used = 2;
  EXPECT_EQ(hs_execute(log, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_EQ(hs_commit(s, HS_WAIT), 0);
  got = hs_fetch(reg, 10);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(rows_of(reg_res, got > 0 ? got : 0), "4:screw");

  // FTCH of a query: all four rows and the end of the data.
  HS_DA* sel_res = area({{4, 4, 0, 0}, {3, 21, 50, 20}}, 10);
  HS_STMT* sel = hs_prepare(s, "SELECT ID, NAME FROM PRODUCTS ORDER BY ID", nullptr, sel_res);
  ASSERT_NE(sel, nullptr) << hs_get_errtext();
  EXPECT_EQ(hs_execute(sel, HS_WAIT), 0) << hs_get_errtext();
  got = hs_fetch(sel, 10);
  EXPECT_EQ(got, 4) << hs_get_errtext();
  EXPECT_EQ(hs_get_status(), HSENDOFFETCH);
  EXPECT_EQ(rows_of(sel_res, got > 0 ? got : 0), "1:bolt 2:nut 3:washer 4:screw");

  // UNIQ: the columns of the table's unique index.
  {
    Reply u = other.call(FNC_HS_UNIQ, Client::texts(s->handle, true, {"PRODUCTS"}));
    ASSERT_EQ(u.result, HS_SUCCY) << u.text;
    ASSERT_GE(u.data.size(), 12u);
    EXPECT_EQ(u.u16(0), 1);
    std::string name(reinterpret_cast<const char*>(u.data.data() + 10));
    EXPECT_EQ(name, "ID");
  }

  // OPER: the event table is made from the OPEREVENT schema at the first event; items that name
  // no column are left out; another order of items goes into the right columns.
  Reply o1 = other.call(FNC_HS_OPER, oper_body("HIST.line2", "OPLOG", {{"TAGNAME", "PUMP1"}, {"VALUE", "7"}, {"COLOR", "red"}}));
  EXPECT_EQ(o1.result, HS_SUCCN) << o1.text;
  Reply o2 = other.call(FNC_HS_OPER, oper_body("HIST", "OPLOG", {{"VALUE", "9"}, {"OPERNAME", "ann"}, {"TAGNAME", "PUMP2"}}));
  EXPECT_EQ(o2.result, HS_SUCCN) << o2.text;
  Reply o3 = other.call(FNC_HS_OPER, oper_body("HIST", "OPLOG", {{"COLOR", "red"}}));
  EXPECT_EQ(o3.result, HSNOFIELD) << o3.text;
  Reply o4 = other.call(FNC_HS_OPER, oper_body("NOALIAS", "OPLOG", {{"VALUE", "1"}}));
  EXPECT_EQ(o4.result, HSNOMATCH) << o4.text;

  // MAXR is not answered by this historian; the next request is.
  other.send(FNC_HS_MAXR, [&] {
    std::vector<uint8_t> b = Client::texts(s->handle, true, {"PRODUCTS"});
    Client::put32(b, 100);
    return b;
  }());
  EXPECT_TRUE(other.quiet(200));
  other.sync();

  EXPECT_EQ(hs_close(s), 0);
  free_area(reg_res);
  free_area(par);
  free_area(sel_res);
  EXPECT_EQ(rv.stop(me), 0) << rv.output();

  // Behind both processes: what the database holds (CHAR columns are padded with blanks).
  EXPECT_EQ(q("SELECT count(*) FROM PRODUCTS"), "4");
  EXPECT_EQ(q("SELECT rtrim(NAME) FROM PRODUCTS WHERE ID = 1"), "bolt");
  EXPECT_EQ(q("SELECT count(*) FROM OPLOG"), "2");
  EXPECT_EQ(q("SELECT count(*) FROM PRODUCTSBYMONTH1"), "0");
  EXPECT_NE(q("SELECT count(*) FROM PRODUCTSBYMONTH2").rfind("<error", 0), std::string::npos);
  EXPECT_EQ(q("SELECT rtrim(NEW_VALUE) FROM OPLOG WHERE TAG_NAME = 'PUMP1'"), "7");
  EXPECT_EQ(q("SELECT rtrim(OPERATOR) FROM OPLOG WHERE TAG_NAME = 'PUMP2'"), "ann");
  EXPECT_EQ(q("SELECT rtrim(NEW_VALUE) FROM OPLOG WHERE TAG_NAME = 'PUMP2'"), "9");
}

}  // namespace

TEST(RowvaultEndToEnd, SQLite)
{
  char tmpl[] = "/tmp/rvdb-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string db = std::string(tmpl) + "/hist.db";
  working_day(db, "historian", "Pw0rd-17x", sqlite_query(db));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

TEST(RowvaultEndToEnd, PostgreSQL)
{
  kvpg::Cluster& cl = kvpg::Cluster::shared();
  cl.exec("CREATE DATABASE hist_day");
  working_day("pg:" + cl.conninfo("hist_day"), kvpg::Cluster::superuser(), "Pg-secret-44",
              pg_query(cl.conninfo("hist_day")));
}

}  // namespace e2e_test
