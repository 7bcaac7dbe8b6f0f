// The database server object over SQLite data sources of a private ODBC configuration: catalogues,
// tables and views, ListAll, Query, the rich error of a failure, and UpdateRecordset.
#include "dbserver_fixture.h"

#include <algorithm>

namespace dbserver_test {

using namespace kvadot;

namespace {

std::u16string u(const char *s)
{
  return kvcom_utf8_to_u16(s);
}

// Needs no fixture, since BuildConnectionString is called without an object. For SQL servers an
// empty user adds the integrated security part and a named one leaves it out; for data sources the
// user changes nothing. The file type and the unknown type 7 both give an empty string.
TEST(DBServerConnectionString, CasesOfTheServerTypes)
{
  struct Case {
    LONG type;
    const char *catalog, *user, *want;
  } cases[] = {
      {ds_Data_Sql, "PLANT1", "", "Provider=SQLOLEDB;DATA SOURCE=PLANT1;Integrated Security=SSPI;"},
      {ds_Data_Sql, "PLANT1", "sa", "Provider=SQLOLEDB;DATA SOURCE=PLANT1"},
      {ds_Data_DSN, "KvPlantA", "", "Provider=MSDASQL;DATA SOURCE=KvPlantA"},
      {ds_Data_DSN, "KvPlantA", "operator", "Provider=MSDASQL;DATA SOURCE=KvPlantA"}, // user goes to Open
      {ds_Data_File, "KvPlantA", "", ""},
      {7, "x", "", ""},
  };
  for (const Case &k : cases)
    EXPECT_EQ(CDBServer::BuildConnectionString(k.type, u(k.catalog), u(k.user)), u(k.want)) << k.catalog << k.type;
}

// Two SQLite databases behind two data sources. The server type is left as a new object has it,
// and the tests rely on that default listing and opening ODBC data sources.
class DBServerSqlite : public DBServerTest {
protected:
  // The tables are dropped and made again before each test, so no test depends on the rows or the
  // order of another.
  void SetUp() override
  {
    DBServerTest::SetUp();
    KVODBC_NEED_SQLITE();
    a_ = kvodbc::database_of(kvodbc::kPlantA);
    b_ = kvodbc::database_of(kvodbc::kPlantB);
    // One transaction around the 1000 inserts, because SQLite would otherwise commit each of them
    // separately, which is slow. Row i is (i, 'r' + i, 2i), so the first one is 1, r1, 2.
    std::string rows = "BEGIN;";
    for (int i = 1; i <= 1000; i++)
      rows += "INSERT INTO big VALUES (" + std::to_string(i) + ", 'r" + std::to_string(i) + "', " + std::to_string(i * 2) + ");";
    // many is made by QueryGivesEveryRow and is dropped here, or it would turn up in the lists of
    // A's tables.
    kvodbc::sqlite_exec(a_, "DROP VIEW IF EXISTS v_big; DROP TABLE IF EXISTS big; DROP TABLE IF EXISTS alpha; DROP TABLE IF EXISTS many;"
                            "CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20), qty INTEGER);"
                            "CREATE TABLE alpha (x INTEGER); CREATE VIEW v_big AS SELECT id FROM big;" +
                                rows + "COMMIT;");
    // B has a table big with the same columns as A's but another row 1, 'b-side' against 'r1', so
    // a test can tell which database it reached.
    kvodbc::sqlite_exec(b_, "DROP TABLE IF EXISTS beta; DROP TABLE IF EXISTS big;"
                            "CREATE TABLE beta (id INTEGER PRIMARY KEY, name VARCHAR(20));"
                            "INSERT INTO beta VALUES (1, 'one'), (2, 'two');"
                            "CREATE TABLE big (id INTEGER PRIMARY KEY, name VARCHAR(20), qty INTEGER);"
                            "INSERT INTO big VALUES (1, 'b-side', 0);");
  }
  // Reads one column from the first record to the end, in record order. Two calls on the same
  // record set therefore line up index by index; each leaves the record set at its end.
  static std::vector<std::string> column(_Recordset *rs, const char *name)
  {
    std::vector<std::string> out;
    rs->MoveFirst();
    VARIANT_BOOL eof = VARIANT_FALSE;
    while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
      out.push_back(value(rs, name));
      rs->MoveNext();
    }
    return out;
  }
  // User and password are passed as null here, while other tests pass empty strings. The names are
  // sorted, as their order is not part of what is tested.
  std::vector<std::string> sources(const char *catalog)
  {
    KvComPtr<_Recordset> rs;
    Bstr c(catalog);
    EXPECT_EQ(db->ListSources(c.b, nullptr, nullptr, &rs), S_OK) << error_text();
    std::vector<std::string> t = rs ? column(rs.get(), "Table") : std::vector<std::string>();
    std::sort(t.begin(), t.end());
    return t;
  }
  // The databases of the two sources for the sqlite_ helpers, which read and write them without
  // going through db.
  std::string a_, b_;
};

TEST_F(DBServerSqlite, ListCatalogsGivesTheDataSourcesWithTheirDescriptions)
{
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->ListCatalogs(&rs), S_OK);
  std::vector<std::string> servers = column(rs.get(), "Server"), drivers = column(rs.get(), "Driver");
  ASSERT_EQ(servers.size(), drivers.size());
  std::vector<std::string> pairs;
  // The two columns are joined by index before sorting; sorting each alone would lose which driver
  // belongs to which server.
  for (size_t i = 0; i < servers.size(); i++)
    pairs.push_back(servers[i] + "=" + drivers[i]);
  std::sort(pairs.begin(), pairs.end());
  // Also the name longer than 30 bytes, and the ones after it.
  EXPECT_EQ(pairs, (std::vector<std::string>{"KvPlantA=SQLite3", "KvPlantB=SQLite3", std::string(kvodbc::kLongName) + "=SQLite3"}));
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  LONG n = 0;
  fs->get_Count(&n);
  EXPECT_EQ(n, 2);
  LONG size = 0;
  field(rs.get(), "Server")->get_DefinedSize(&size);
  EXPECT_EQ(size, 50);
  Var conn;
  // No active connection: the record set is detached and can be read whatever becomes of the
  // server object's connection.
  rs->get_ActiveConnection(&conn.v);
  EXPECT_EQ(conn.v.vt, VT_EMPTY);
}

TEST_F(DBServerSqlite, ListCatalogsOfAnotherServerTypeIsEmpty)
{
  db->put_ServerType(ServerTypeConstants(ds_Data_File));
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->ListCatalogs(&rs), S_OK);
  // Starts at -1 so that a count that was never filled in cannot pass for an empty list.
  LONG n = -1;
  rs->get_RecordCount(&n);
  EXPECT_EQ(n, 0);
}

TEST_F(DBServerSqlite, ListSourcesGivesTablesAndViewsOfTheCatalogAsked)
{
  EXPECT_EQ(sources(kvodbc::kPlantA), (std::vector<std::string>{"alpha", "big", "v_big"}));
  // Another catalog while the connection is open: its own tables, not the first one's again.
  EXPECT_EQ(sources(kvodbc::kPlantB), (std::vector<std::string>{"beta", "big"}));
  EXPECT_EQ(sources(kvodbc::kPlantA), (std::vector<std::string>{"alpha", "big", "v_big"}));
}

TEST_F(DBServerSqlite, ReachedThroughDispatchWithOptionalArgumentsLeftOut)
{
  KvComPtr<IDispatch> d;
  ASSERT_EQ(db->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&d)), S_OK);
  // A named string rather than a literal, because GetIDsOfNames takes pointers to writable
  // characters.
  std::u16string name = u"ListSources";
  LPOLESTR names[] = {name.data()};
  DISPID id = 0;
  ASSERT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
  Var catalog(std::string(kvodbc::kPlantA));
  // One positional argument and no named ones: the catalog is the first parameter, and the user
  // and password after it are left out. With more arguments the array would have to hold them in
  // reverse order.
  DISPPARAMS params = {&catalog.v, nullptr, 1, 0};
  Var result;
  ASSERT_EQ(d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result.v, nullptr, nullptr), S_OK) << error_text();
  // The record set comes back as a plain IUnknown, so it has to be asked for _Recordset before
  // use.
  ASSERT_EQ(result.v.vt, VT_UNKNOWN);
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(result.v.punkVal->QueryInterface(_Recordset::iid, reinterpret_cast<void **>(&rs)), S_OK);
  LONG n = 0;
  rs->get_RecordCount(&n);
  // The three are alpha, big and v_big.
  EXPECT_EQ(n, 3);
}

TEST_F(DBServerSqlite, ListAllGivesOneRecordAndEveryColumn)
{
  KvComPtr<_Recordset> rs;
  Bstr c(kvodbc::kPlantA), t("big");
  ASSERT_EQ(db->ListAll(c.b, t.b, nullptr, nullptr, &rs), S_OK) << error_text();
  LONG n = 0;
  rs->get_RecordCount(&n);
  // big has 1000 rows, so a count of at most one shows that the table is not fetched whole; the
  // rows check below then pins it to the first row.
  EXPECT_LE(n, 1);
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  LONG nf = 0;
  fs->get_Count(&nf);
  EXPECT_EQ(nf, 3);
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"1|r1|2"}));
  // The table name is a name, quoted, never SQL.
  KvComPtr<_Recordset> bad;
  Bstr evil("big; DROP TABLE alpha");
  // Taken as one quoted name, the text matches no table and the call fails; taken as SQL, the
  // second statement would have dropped alpha.
  EXPECT_EQ(db->ListAll(c.b, evil.b, nullptr, nullptr, &bad), E_FAIL);
  EXPECT_FALSE(bad);
  EXPECT_EQ(kvodbc::sqlite_value(a_, "SELECT count(*) FROM sqlite_master WHERE name = 'alpha'"), "1");
}

TEST_F(DBServerSqlite, QueryGivesEveryRow)
{
  std::string rows = "BEGIN; CREATE TABLE IF NOT EXISTS many (id INTEGER PRIMARY KEY, v VARCHAR(10)); DELETE FROM many;";
  for (int i = 1; i <= 10000; i++)
    rows += "INSERT INTO many VALUES (" + std::to_string(i) + ", 'v" + std::to_string(i % 97) + "');";
  kvodbc::sqlite_exec(a_, rows + "COMMIT;");
  KvComPtr<_Recordset> rs;
  Bstr c(kvodbc::kPlantA), sql("SELECT id, v FROM many ORDER BY id");
  ASSERT_EQ(db->Query(c.b, nullptr, sql.b, nullptr, nullptr, &rs), S_OK) << error_text();
  LONG n = 0;
  rs->get_RecordCount(&n);
  EXPECT_EQ(n, 10000);
  // Reading the last record shows that the rows are really there and that the count is not merely
  // reported. The ORDER BY makes 10000 the last id.
  rs->MoveLast();
  EXPECT_EQ(value(rs.get(), "id"), "10000");
  Var conn;
  rs->get_ActiveConnection(&conn.v);
  EXPECT_EQ(conn.v.vt, VT_EMPTY); // disconnected, yet complete
}

TEST_F(DBServerSqlite, FailuresGiveTheRichErrorAndNoRecordSet)
{
  struct Case {
    const char *catalog, *sql, *part;
  } cases[] = {
      {kvodbc::kPlantA, "SELECT * FROM no_such_table", "no such table"},
      {kvodbc::kPlantA, "SELEC 1", "syntax error"},
      {"NoSuchSource", "SELECT 1", "Data source name not found"},
  };
  // The three cases fail at different points: a missing table, a syntax error, and a data source
  // that cannot be opened at all.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.sql);
    KvComPtr<_Recordset> rs;
    Bstr c(k.catalog), sql(k.sql);
    EXPECT_EQ(db->Query(c.b, nullptr, sql.b, nullptr, nullptr, &rs), E_FAIL);
    EXPECT_FALSE(rs);
    IErrorInfo *ei = nullptr;
    // GetErrorInfo hands over the thread's error object and clears it, so a case cannot read the
    // error of the one before. It gives S_FALSE and no object when none is set, so the test must
    // stop here before ei is used.
    ASSERT_EQ(GetErrorInfo(0, &ei), S_OK);
    BSTR d = nullptr;
    ei->GetDescription(&d);
    GUID g{};
    ei->GetGUID(&g);
    // Copied before the BSTR is freed; the object itself is released by the caller.
    std::string text = kvcom_bstr_to_utf8(d);
    SysFreeString(d);
    ei->Release();
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // prefix.
    EXPECT_EQ(text.rfind("Description: ", 0), 0u) << text;
    EXPECT_NE(text.find(k.part), std::string::npos) << text;
    EXPECT_NE(text.find("\nSource: ADODB."), std::string::npos) << text;
    EXPECT_TRUE(g == IID_IDataServer);
  }
}

TEST_F(DBServerSqlite, UpdateRecordsetWritesAddedChangedAndDeletedRows)
{
  Bstr c(kvodbc::kPlantB), t("beta"), sql("SELECT id, name FROM beta ORDER BY id"), none;
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->Query(c.b, t.b, sql.b, nullptr, nullptr, &rs), S_OK) << error_text();
  // Covers all three kinds of change in one batch: row 1 is renamed, row 2 deleted and row 3
  // added, so "1one,2two" becomes "1uno,3drei".
  rs->MoveFirst();
  ASSERT_EQ(set(rs.get(), "name", Var(std::string("uno"))), S_OK);
  rs->MoveNext();
  ASSERT_EQ(rs->Delete(adAffectCurrent), S_OK);
  ASSERT_EQ(rs->AddNew(missing(), missing()), S_OK);
  set(rs.get(), "id", Var(LONG(3)));
  set(rs.get(), "name", Var(std::string("drei")));
  rs->Update(missing(), missing());
  ASSERT_EQ(db->UpdateRecordset(rs.get(), c.b, t.b, sql.b, none.b, none.b), S_OK) << error_text();
  // The inner ORDER BY feeds the rows to group_concat by id, which keeps the text comparable.
  EXPECT_EQ(kvodbc::sqlite_value(b_, "SELECT group_concat(id || name, ',') FROM (SELECT * FROM beta ORDER BY id)"),
            "1uno,3drei");
  // A batch that conflicts with another writer leaves the table as it was.
  rs->MoveFirst();
  set(rs.get(), "name", Var(std::string("eins")));
  rs->MoveNext();
  set(rs.get(), "name", Var(std::string("three")));
  // Row 3 is changed behind the record set, which still remembers 'drei', so the update of that
  // row finds nothing to match. Row 1 has no conflict, and its staying 'uno' shows that the batch
  // is written whole or not at all.
  kvodbc::sqlite_exec(b_, "UPDATE beta SET name = 'changed' WHERE id = 3");
  HRESULT hr = db->UpdateRecordset(rs.get(), c.b, t.b, sql.b, none.b, none.b);
  EXPECT_EQ(hr, DB_E_CONCURRENCYVIOLATION);
  std::string e = error_text();
  EXPECT_NE(e.find("Row cannot be located"), std::string::npos) << e;
  EXPECT_EQ(kvodbc::sqlite_value(b_, "SELECT group_concat(id || name, ',') FROM (SELECT * FROM beta ORDER BY id)"),
            "1uno,3changed");
}

TEST_F(DBServerSqlite, UpdateRecordsetWritesIntoTheCatalogNamed)
{
  // The connection is open on A; the record set is B's, and B is named: B is written.
  EXPECT_EQ(sources(kvodbc::kPlantA).size(), 3u);
  Bstr b(kvodbc::kPlantB), t("big"), sql("SELECT * FROM big"), none;
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(db->Query(b.b, t.b, sql.b, nullptr, nullptr, &rs), S_OK) << error_text();
  EXPECT_EQ(value(rs.get(), "name"), "b-side");
  Bstr a(kvodbc::kPlantA);
  KvComPtr<_Recordset> other;
  // Moves the open connection back to A after B's rows were fetched, so the update below has to go
  // by the catalog it is given and not by the connection left open.
  ASSERT_EQ(db->ListSources(a.b, nullptr, nullptr, &other), S_OK);
  set(rs.get(), "name", Var(std::string("written")));
  ASSERT_EQ(db->UpdateRecordset(rs.get(), b.b, t.b, sql.b, none.b, none.b), S_OK) << error_text();
  EXPECT_EQ(kvodbc::sqlite_value(b_, "SELECT name FROM big WHERE id = 1"), "written");
  // Both databases have a row 1 in big, so A's has to be looked at as well to see that it was left
  // alone.
  EXPECT_EQ(kvodbc::sqlite_value(a_, "SELECT name FROM big WHERE id = 1"), "r1");
}

TEST_F(DBServerSqlite, AMadeUpRecordSetIsWrittenToTheSourceTable)
{
  // This record set never came from a query: its fields are appended while it is closed, and it is
  // then opened without source or connection. It knows nothing of a table, so the table name given
  // to UpdateRecordset decides where the row goes.
  KvComPtr<_Recordset> rs;
  kvado_create_recordset(&rs);
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  Bstr id("id"), name("name");
  fs->Append(id.b, adInteger, 4, 0, missing());
  fs->Append(name.b, adVarWChar, 20, 0, missing());
  rs->Open(missing(), missing(), adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
  rs->AddNew(missing(), missing());
  set(rs.get(), "id", Var(LONG(7)));
  set(rs.get(), "name", Var(std::string("seven")));
  // Ends the editing of the new row, which then waits in the batch until UpdateRecordset.
  rs->Update(missing(), missing());
  Bstr c(kvodbc::kPlantB), t("beta"), none;
  ASSERT_EQ(db->UpdateRecordset(rs.get(), c.b, t.b, none.b, none.b, none.b), S_OK) << error_text();
  EXPECT_EQ(kvodbc::sqlite_value(b_, "SELECT name FROM beta WHERE id = 7"), "seven");
  // The double quote would end a quoted identifier early if it were not escaped, and the rest
  // would run as SQL. The call must fail, and big must still be there afterwards.
  Bstr bad("beta\"; DROP TABLE big; --");
  KvComPtr<_Recordset> rs2;
  kvado_create_recordset(&rs2);
  rs2->get_Fields(&fs);
  fs->Append(id.b, adInteger, 4, 0, missing());
  rs2->Open(missing(), missing(), adOpenStatic, adLockBatchOptimistic, adCmdUnknown);
  rs2->AddNew(missing(), missing());
  set(rs2.get(), "id", Var(LONG(8)));
  EXPECT_TRUE(FAILED(db->UpdateRecordset(rs2.get(), c.b, bad.b, none.b, none.b, none.b)));
  EXPECT_EQ(kvodbc::sqlite_value(b_, "SELECT count(*) FROM sqlite_master WHERE name = 'big'"), "1");
}

} // namespace

}  // namespace dbserver_test
