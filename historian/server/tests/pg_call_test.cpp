// Procedure and function calls through the real Rowvault and the historian client library, on a
// database of the private PostgreSQL cluster: their description (one column per '?', modes in,
// out and in/out), their output values in the EXEC reply, nulls and values cut to the client's
// column, a call without parameters, and the failures a client meets, each leaving the session
// usable. On SQLite the same PREP is refused with words that name the backend.
#include <libpq-fe.h>

#include <cstring>
#include <string>

#include "hsclient.h"
#include "pgcluster.h"
#include "rv_testing.h"

namespace pg_call_test {

using namespace rvt;

namespace {

// The mode a reply to SQLTASK carries in bits 8 to 11 of the text code word.
int mode_of(const HS_COL& c) { return (c.code >> 8) & 0x0F; }

std::string names(const HS_DA* da)
{
  std::string s;
  for (int i = 0; da && i < da->ncols; i++)
    s += (i ? " " : "") + std::string(da->col[i].name ? da->col[i].name : "?") + "/" + std::to_string(mode_of(da->col[i]));
  return s;
}

void free_area(HS_DA* da)
{
  if (!da)
    return;
  hs_da_free_data(da);
  hs_da_free(da);
}

template <class T>
void put(HS_DA* da, int col, T v)
{
  std::memcpy(da->col[col].data, &v, sizeof v);
  da->col[col].ind[0] = 0;
}
double get_double(const HS_DA* da, int col)
{
  double v;
  std::memcpy(&v, da->col[col].data, 8);
  return v;
}
std::string get_text(const HS_DA* da, int col)
{
  return reinterpret_cast<const char*>(da->col[col].data);
}

// Rowvault on one alias, and a client session of task SQLTASK.
struct Road {
  Kvapp app;
  Rowvault rv;
  HS_SESSION* s = nullptr;

  bool start(const std::string& conn, const std::string& user)
  {
    Config c;
    Alias a;
    a.name = "HIST";
    a.conn = conn;
    a.user = user;
    a.pwd = "Call-secret-9";
    c.aliases.push_back(a);
    app.write_config(c);
    app.write_ini("[ROWVAULT]\n");
    int16_t me = app.task("WATCHER");
    if (!rv.start(app, {"-L2"}) || !rv.wait_status(me, 1, "Historian running"))
      return false;
    hs_set_wait_limit(10);
    s = hs_open(app.task("SQLTASK"), tag(T_MBX, 1), hist_mbx(), "HIST", "WRITER");
    return s != nullptr;
  }
  ~Road()
  {
    if (s)
      hs_close(s);
  }

  // DSQL then PREP with the described areas (one row each); the statement or null.
  HS_STMT* prepare(const char* sql, HS_DA** par, HS_DA** res)
  {
    *par = *res = nullptr;
    if (hs_describe_sql(s, sql, par, res) != 0)
      return nullptr;
    for (HS_DA* da : {*par, *res})
      if (da && hs_da_alloc_rows(da, 1) != 0)
        return nullptr;
    return hs_prepare(s, sql, *par, *res);
  }
};

kvpg::Cluster& cluster_with_procedures(const char* db)
{
  kvpg::Cluster& cl = kvpg::Cluster::shared();
  cl.exec(std::string("CREATE DATABASE ") + db);
  PGconn* c = PQconnectdb(cl.conninfo(db).c_str());
  const char* ddl[] = {
      "CREATE PROCEDURE kv_adjust(a IN integer, b OUT varchar(40), c INOUT numeric) LANGUAGE plpgsql AS "
      "$$ BEGIN b := CASE WHEN a < 0 THEN NULL ELSE 'got ' || a END; c := c * 2; END $$",
      "CREATE FUNCTION kv_twice(x numeric) RETURNS numeric LANGUAGE sql AS 'SELECT x * 2'",
      "CREATE PROCEDURE kv_fail(msg text) LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused: %', msg; END $$",
      "CREATE TABLE kv_marks (n integer)",
      "CREATE PROCEDURE kv_mark() LANGUAGE sql AS 'INSERT INTO kv_marks VALUES (1)'",
  };
  for (const char* d : ddl) {
    PGresult* r = PQexec(c, d);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << d << ": " << PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  return cl;
}

}  // namespace

TEST(RowvaultCalls, ProceduresAndFunctionsOnPostgreSQL)
{
  kvpg::Cluster& cl = cluster_with_procedures("hist_calls");
  Road road;
  ASSERT_TRUE(road.start("pg:" + cl.conninfo("hist_calls"), kvpg::Cluster::superuser()))
      << hs_get_errtext() << road.rv.output();

  // A procedure: in and in/out arguments are parameters, the out argument a result.
  HS_DA *par = nullptr, *res = nullptr;
  HS_STMT* st = road.prepare("{call kv_adjust(?, ?, ?)}", &par, &res);
  ASSERT_NE(st, nullptr) << hs_get_errtext();
  EXPECT_EQ(st->kind, HS_KIND_CALL);
  EXPECT_EQ(names(par), ":V1/2 :V3/3");
  EXPECT_EQ(names(res), ":V2/1");
  put<double>(par, 0, 21);
  put<double>(par, 1, 1.25);
  par->used = 1;
  ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_EQ(get_text(res, 0), "got 21");
  EXPECT_EQ(res->col[0].ind[0], 0);
  EXPECT_DOUBLE_EQ(get_double(par, 1), 2.5);  // in/out came back
  EXPECT_DOUBLE_EQ(get_double(par, 0), 21);   // in stayed the caller's
  // A null output.
  put<double>(par, 0, -1);
  ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_EQ(res->col[0].ind[0], -1);
  EXPECT_DOUBLE_EQ(get_double(par, 1), 5.0);
  hs_close_stmt(st, HS_WAIT);
  free_area(par);
  free_area(res);

  // An output cut to a short client column: flagged as cut (and, as every result text, without
  // its trailing blanks).
  ASSERT_EQ(hs_describe_sql(road.s, "{call kv_adjust(7, ?, ?)}", &par, &res), 0) << hs_get_errtext();
  ASSERT_NE(res, nullptr);
  res->col[0].length = 5;
  ASSERT_EQ(hs_da_alloc_rows(par, 1), 0);
  ASSERT_EQ(hs_da_alloc_rows(res, 1), 0);
  st = hs_prepare(road.s, "{call kv_adjust(7, ?, ?)}", par, res);
  ASSERT_NE(st, nullptr) << hs_get_errtext();
  put<double>(par, 0, 3);
  par->used = 1;
  ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_EQ(get_text(res, 0), "got");
  EXPECT_EQ(res->col[0].ind[0], 1);
  hs_close_stmt(st, HS_WAIT);
  free_area(par);
  free_area(res);

  // A function: its value is the first '?'.
  st = road.prepare("{? = call kv_twice(?)}", &par, &res);
  ASSERT_NE(st, nullptr) << hs_get_errtext();
  EXPECT_EQ(names(par), ":V2/2");
  EXPECT_EQ(names(res), ":V1/1");
  put<double>(par, 0, 4.5);
  par->used = 1;
  ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << hs_get_errtext();
  EXPECT_DOUBLE_EQ(get_double(res, 0), 9.0);
  hs_close_stmt(st, HS_WAIT);
  free_area(par);
  free_area(res);

  // Quoted procedure names are found as the unquoted ones are.
  for (const char* sql : {"{call \"kv_adjust\"(?, ?, ?)}", "{call \"KV_ADJUST\"(?, ?, ?)}", "{call public.\"kv_adjust\"(?, ?, ?)}"}) {
    st = road.prepare(sql, &par, &res);
    ASSERT_NE(st, nullptr) << sql << ": " << hs_get_errtext();
    put<double>(par, 0, 5);
    put<double>(par, 1, 2);
    par->used = 1;
    ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << sql << ": " << hs_get_errtext();
    EXPECT_EQ(get_text(res, 0), "got 5") << sql;
    hs_close_stmt(st, HS_WAIT);
    free_area(par);
    free_area(res);
  }

  // A call without parameter area.
  st = road.prepare("{call kv_mark()}", &par, &res);
  ASSERT_NE(st, nullptr) << hs_get_errtext();
  EXPECT_EQ(par, nullptr);
  EXPECT_EQ(res, nullptr);
  ASSERT_EQ(hs_execute(st, HS_WAIT), 0) << hs_get_errtext();
  ASSERT_EQ(hs_commit(road.s, HS_WAIT), 0) << hs_get_errtext();
  hs_close_stmt(st, HS_WAIT);

  // Failures: each reaches the client with its words; the session goes on.
  struct Case {
    const char* sql;
    bool at_prep;
    const char* words;
  };
  const Case cases[] = {
      {"{call kv_nope(?)}", true, "kv_nope"},
      {"{call kv_adjust(?)}", true, "ORA-06550"},
      {"{call kv_adjust('abc', ?, ?)}", true, "ORA-01722"},
      // A value in the database's text stays as the client wrote it.
      {"{call kv_adjust('abc', ?, ?)}", true, "\"abc\""},
      {"{call kv_fail(?)}", false, "refused: boom"},
  };
  for (const Case& k : cases) {
    st = road.prepare(k.sql, &par, &res);
    std::string text = hs_get_errtext();
    if (k.at_prep) {
      EXPECT_EQ(st, nullptr) << k.sql;
    } else {
      ASSERT_NE(st, nullptr) << k.sql << ": " << hs_get_errtext();
      std::snprintf(reinterpret_cast<char*>(par->col[0].data), size_t(par->col[0].length), "boom");
      par->col[0].ind[0] = 0;
      par->used = 1;
      EXPECT_NE(hs_execute(st, HS_WAIT), 0) << k.sql;
      text = hs_get_errtext();
      hs_close_stmt(st, HS_WAIT);
    }
    EXPECT_NE(text.find(k.words), std::string::npos) << k.sql << ": " << text;
    free_area(par);
    free_area(res);
    // The session still serves.
    HS_STMT* again = road.prepare("{? = call kv_twice(?)}", &par, &res);
    ASSERT_NE(again, nullptr) << k.sql << ": " << hs_get_errtext();
    put<double>(par, 0, 1.0);
    par->used = 1;
    EXPECT_EQ(hs_execute(again, HS_WAIT), 0) << k.sql << ": " << hs_get_errtext();
    EXPECT_DOUBLE_EQ(get_double(res, 0), 2.0);
    hs_close_stmt(again, HS_WAIT);
    free_area(par);
    free_area(res);
  }
  PGconn* c = PQconnectdb(cl.conninfo("hist_calls").c_str());
  PGresult* r = PQexec(c, "SELECT count(*) FROM kv_marks");
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "1");
  PQclear(r);
  PQfinish(c);
}

TEST(RowvaultCalls, SQLiteRefusesThemByName)
{
  char tmpl[] = "/tmp/rvcall-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    Road road;
    ASSERT_TRUE(road.start(std::string(tmpl) + "/hist.db", "historian")) << hs_get_errtext() << road.rv.output();
    HS_DA *par = nullptr, *res = nullptr;
    EXPECT_EQ(road.prepare("{call kv_adjust(?, ?, ?)}", &par, &res), nullptr);
    EXPECT_NE(std::string(hs_get_errtext()).find("need the PostgreSQL backend"), std::string::npos)
        << hs_get_errtext();
    free_area(par);
    free_area(res);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace pg_call_test
