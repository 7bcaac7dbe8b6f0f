// The database server object with SQL servers: a private PostgreSQL cluster reached through the
// PostgreSQL ODBC driver without a data source, listed by the network enumeration.
#include "dbserver_fixture.h"
#include "kvnetapi.h"
#include "kvreg.h"
#include "pgcluster.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace dbserver_pg_test {

using namespace kvadot;

namespace {

// The account name of the effective user, which prepare() also uses as role and database name; an
// account without a password entry gives an empty string instead of a null pointer.
std::string own_user()
{
  struct passwd *pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// Runs the SQL over a connection of its own. The error text is copied before PQclear and PQfinish,
// since libpq owns it, and the throw waits until both are done. Several statements in one string
// run as one transaction, so a failing one undoes those before it.
void pg_exec(const std::string &db, const std::string &sql)
{
  PGconn *c = PQconnectdb(kvpg::Cluster::shared().conninfo(db).c_str());
  std::string err;
  if (PQstatus(c) != CONNECTION_OK) {
    err = PQerrorMessage(c);
  } else {
    PGresult *r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK)
      err = PQerrorMessage(c);
    PQclear(r);
  }
  PQfinish(c);
  if (!err.empty())
    throw std::runtime_error(err);
}

// Gives the first column of the first row as text, "NULL" for an SQL null and "NOROW" for no row.
// A failed connection or query also ends as "NOROW", because the result status is then not
// PGRES_TUPLES_OK.
std::string pg_value(const std::string &db, const std::string &sql)
{
  PGconn *c = PQconnectdb(kvpg::Cluster::shared().conninfo(db).c_str());
  std::string out = "NOROW";
  PGresult *r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
    out = PQgetisnull(r, 0, 0) ? "NULL" : PQgetvalue(r, 0, 0);
  PQclear(r);
  PQfinish(c);
  return out;
}

// The databases of the cluster, made once: the superuser's "kv" and the own user's (for integrated
// security), each with its own tables.
void prepare()
{
  // Set only at the end, once per process. The tests share these tables, so a row changed by one
  // test stays changed for the next.
  static bool done = false;
  if (done)
    return;
  kvpg::Cluster &pg = kvpg::Cluster::shared();
  std::string me = own_user();
  pg.exec("CREATE DATABASE kv");
  // The name is quoted because an unquoted identifier would be folded to lower case, and one with
  // a dash would be a syntax error.
  if (me != "kv") {
    pg.exec("CREATE ROLE \"" + me + "\" LOGIN");
    pg.exec("CREATE DATABASE \"" + me + "\" OWNER \"" + me + "\"");
  }
  // This database gets no tables, so a login with the right password succeeds with an empty list.
  pg.exec(std::string("CREATE DATABASE ") + kvpg::Cluster::password_role() + " OWNER " + kvpg::Cluster::password_role());
  // The values are picked for the tests: 5000000000 does not fit in 32 bits, and 12.50 shows
  // whether the scale of a numeric survives.
  pg_exec("kv", "CREATE TABLE parts (id integer PRIMARY KEY, name varchar(20), qty integer);"
                "INSERT INTO parts VALUES (1, 'bolt', 10), (2, 'nut', 20);"
                "CREATE VIEW v_parts AS SELECT id FROM parts;"
                "CREATE TABLE series (n integer PRIMARY KEY);"
                "INSERT INTO series SELECT generate_series(1, 5000);"
                "CREATE TABLE readings (id bigint PRIMARY KEY, at timestamp, amount numeric(10,2), ok boolean,"
                " w double precision);"
                "INSERT INTO readings VALUES (5000000000, '2026-12-16 09:30:00', 12.50, true, 0.25);");
  pg_exec(me, "CREATE TABLE mine (id integer PRIMARY KEY)");
  pg_exec(me, "ALTER TABLE mine OWNER TO \"" + me + "\"");
  done = true;
}

class DBServerPg : public DBServerTest {
protected:
  void SetUp() override
  {
    // The base comes first because it creates db, on which the server type is set below.
    DBServerTest::SetUp();
    KVODBC_NEED_PG();
    prepare();
    server_ = kvpg::Cluster::shared().socket_dir();
    db->put_ServerType(ServerTypeConstants(ds_Data_Sql));
  }
  // Lists the names sorted, so that the server's order does not matter. EXPECT is used because
  // ASSERT cannot return from a function with a result; a failed call is recorded and gives an
  // empty list.
  std::vector<std::string> sources(const std::string &user, const std::string &pw = "")
  {
    KvComPtr<_Recordset> rs;
    Bstr c(server_), u(user), p(pw);
    EXPECT_EQ(db->ListSources(c.b, u.b, p.b, &rs), S_OK) << error_text();
    std::vector<std::string> t;
    if (rs) {
      rs->MoveFirst();
      VARIANT_BOOL eof = VARIANT_FALSE;
      while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
        t.push_back(value(rs.get(), "Table"));
        rs->MoveNext();
      }
    }
    std::sort(t.begin(), t.end());
    return t;
  }
  std::string server_;
};

TEST_F(DBServerPg, ListCatalogsGivesTheConfiguredServers)
{
  HKEY k = nullptr;
  // Only a backslash separates registry keys, so the slashes of a socket path stay within one key
  // name. No values are set under either key, and the driver column is expected to read "None".
  std::string path = std::string(KV_SQLSERVERS_KEY) + "\\" + server_;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  path = std::string(KV_SQLSERVERS_KEY) + "\\PLANT1";
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(k);
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->ListCatalogs(&rs), S_OK);
  std::vector<std::string> r = rows(rs.get());
  std::sort(r.begin(), r.end());
  // The expected list is sorted like the result, because the place of server_ depends on its text:
  // a path beginning with '/' sorts before "PLANT1".
  std::vector<std::string> want = {"PLANT1|None", server_ + "|None"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r, want);
}

TEST_F(DBServerPg, ListSourcesForEachLogin)
{
  // The superuser's database: tables and views only, no system tables.
  EXPECT_EQ(sources("kv"), (std::vector<std::string>{"parts", "readings", "series", "v_parts"}));
  // Integrated security: the server's own user, without a password; a new login opens anew.
  EXPECT_EQ(sources(""), (std::vector<std::string>{"mine"}));
  // Back to the first login: the list must be kv's again, not that of the login in between.
  EXPECT_EQ(sources("kv"), (std::vector<std::string>{"parts", "readings", "series", "v_parts"}));
  // A password login: the wrong password fails (also after the right one had connected).
  EXPECT_EQ(sources(kvpg::Cluster::password_role(), "kv-right-pw"), std::vector<std::string>{});
  KvComPtr<_Recordset> rs;
  Bstr c(server_), u(kvpg::Cluster::password_role()), wrong("wrong");
  // Server and user are those of the call before and only the password differs, so a connection
  // reused without comparing passwords would wrongly give S_OK.
  EXPECT_EQ(db->ListSources(c.b, u.b, wrong.b, &rs), E_FAIL);
  EXPECT_NE(error_text().find("password authentication failed"), std::string::npos);
}

TEST_F(DBServerPg, QueryAndUpdateRecordset)
{
  Bstr c(server_), kv("kv"), none, t("parts"), sql("SELECT id, name, qty FROM parts ORDER BY id");
  KvComPtr<_Recordset> all;
  Bstr series("SELECT n FROM series ORDER BY n");
  ASSERT_EQ(db->Query(c.b, none.b, series.b, kv.b, none.b, &all), S_OK) << error_text();
  LONG n = 0;
  all->get_RecordCount(&n);
  EXPECT_EQ(n, 5000);
  KvComPtr<_Recordset> one;
  // parts holds two rows here, yet ListAll gives just one record.
  ASSERT_EQ(db->ListAll(c.b, t.b, kv.b, none.b, &one), S_OK) << error_text();
  one->get_RecordCount(&n);
  EXPECT_EQ(n, 1);

  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->Query(c.b, t.b, sql.b, kv.b, none.b, &rs), S_OK) << error_text();
  rs->MoveFirst();
  // The edits stay in the record set until UpdateRecordset: row 1 goes from 10 to 11, row 2 is
  // deleted and row 3 is added, which leaves "1bolt11,3gear ü30".
  ASSERT_EQ(set(rs.get(), "qty", Var(LONG(11))), S_OK);
  rs->MoveNext();
  ASSERT_EQ(rs->Delete(adAffectCurrent), S_OK);
  rs->AddNew(missing(), missing());
  set(rs.get(), "id", Var(LONG(3)));
  set(rs.get(), "name", Var(std::string("gear ü")));
  set(rs.get(), "qty", Var(LONG(30)));
  rs->Update(missing(), missing());
  ASSERT_EQ(db->UpdateRecordset(rs.get(), c.b, t.b, sql.b, kv.b, none.b), S_OK) << error_text();
  EXPECT_EQ(pg_value("kv", "SELECT string_agg(id || name || qty, ',' ORDER BY id) FROM parts"), "1bolt11,3gear ü30");
  // A conflicting batch: nothing of it is written.
  rs->MoveFirst();
  set(rs.get(), "qty", Var(LONG(12)));
  rs->MoveNext();
  set(rs.get(), "qty", Var(LONG(31)));
  // Row 3 now holds 99 while the record set still remembers 30, so its update finds no match. Row
  // 1 alone would have gone through; that it still reads 11 and not 12 shows the whole batch was
  // undone.
  pg_exec("kv", "UPDATE parts SET qty = 99 WHERE id = 3");
  EXPECT_EQ(db->UpdateRecordset(rs.get(), c.b, t.b, sql.b, kv.b, none.b), DB_E_CONCURRENCYVIOLATION);
  EXPECT_EQ(pg_value("kv", "SELECT string_agg(id || name || qty, ',' ORDER BY id) FROM parts"), "1bolt11,3gear ü99");
  // An SQL error gives the rich error.
  KvComPtr<_Recordset> bad;
  Bstr wrong("SELECT nothing FROM parts");
  EXPECT_EQ(db->Query(c.b, t.b, wrong.b, kv.b, none.b, &bad), E_FAIL);
  EXPECT_NE(error_text().find("does not exist"), std::string::npos);
}

TEST_F(DBServerPg, DatesDecimalsAndBigIntegersTravelAsTheirValues)
{
  Bstr c(server_), kv("kv"), none, t("readings"), sql("SELECT * FROM readings");
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->Query(c.b, t.b, sql.b, kv.b, none.b, &rs), S_OK) << error_text();
  // The boolean reads as 1 and the decimal keeps its trailing zero.
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"5000000000|2026-12-16 09:30:00|12.50|1|0.25"}));
  rs->MoveFirst();
  // The new values are set as strings, so they must be converted to timestamp, numeric and double
  // on their way to the table.
  ASSERT_EQ(set(rs.get(), "at", Var(std::string("2027-01-02 03:04:05"))), S_OK);
  ASSERT_EQ(set(rs.get(), "amount", Var(std::string("99.95"))), S_OK);
  ASSERT_EQ(set(rs.get(), "w", Var(std::string("1.5"))), S_OK);
  ASSERT_EQ(db->UpdateRecordset(rs.get(), c.b, t.b, sql.b, kv.b, none.b), S_OK) << error_text();
  EXPECT_EQ(pg_value("kv", "SELECT id || ' ' || at || ' ' || amount || ' ' || w FROM readings"),
            "5000000000 2027-01-02 03:04:05 99.95 1.5");
}

} // namespace

}  // namespace dbserver_pg_test
