// The data-access objects on real unixODBC with the SQLite driver: connections and their errors,
// record sets opened from tables and SQL, every row fetched, the tables schema, made-up record sets.
#include "kvadotest.h"
#include "kvodbctest.h"

namespace kvado_test {

using namespace kvadot;

namespace {

// Each test gets empty items and notes tables and a view over items, all in the KvPlantA database,
// and fills in what it needs through sqlite_exec. Opening the connection is left to the test.
class Ado : public ::testing::Test {
protected:
  void SetUp() override
  {
    KVODBC_NEED_SQLITE();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    inited_ = true;
    // Creating objects by class id, as the first test does with CoCreateInstance, depends on this
    // registration; TearDown takes it back.
    ASSERT_EQ(kvado_register_classes(), S_OK);
    db_ = kvodbc::database_of(kvodbc::kPlantA);
    // The file is shared by all tests of the program that use this source, so leftovers are
    // dropped before the tables are created.
    kvodbc::sqlite_exec(db_, "DROP VIEW IF EXISTS v_items; DROP TABLE IF EXISTS items; DROP TABLE IF EXISTS notes;"
                             "CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, value DOUBLE,"
                             " note TEXT);"
                             "CREATE TABLE notes (txt TEXT);"
                             "CREATE VIEW v_items AS SELECT id, name FROM items;");
  }
  void TearDown() override
  {
    kvado_revoke_classes();
    if (inited_)
      CoUninitialize();
  }
  void connect(KvComPtr<_Connection> &c)
  {
    // Names the provider for ODBC explicitly; the other test classes leave it out, and both ways
    // have to work.
    ASSERT_EQ(open_connection(std::string("Provider=MSDASQL;DATA SOURCE=") + kvodbc::kPlantA, c), S_OK) << error_text();
  }
  std::string db_;
  bool inited_ = false;
};

TEST_F(Ado, ConnectionOpensStateAndCloses)
{
  KvComPtr<_Connection> c;
  connect(c);
  LONG state = -1;
  c->get_State(&state);
  EXPECT_EQ(state, adStateOpen);
  Bstr cs;
  c->get_ConnectionString(&cs.b);
  // The string is given back as it was passed to Open.
  EXPECT_EQ(kvcom_bstr_to_utf8(cs.b), std::string("Provider=MSDASQL;DATA SOURCE=") + kvodbc::kPlantA);
  Bstr again("Provider=MSDASQL;DATA SOURCE=KvPlantA");
  // An open connection refuses a second Open until it is closed. User and password may be null
  // here.
  EXPECT_EQ(c->Open(again.b, nullptr, nullptr, 0), adErrObjectOpen);
  EXPECT_EQ(c->Close(), S_OK);
  c->get_State(&state);
  EXPECT_EQ(state, adStateClosed);
  // Also created by its class id, as a client in another process rebuilds objects.
  KvComPtr<_Connection> byclass;
  EXPECT_EQ(CoCreateInstance(CLSID_Connection, nullptr, CLSCTX_INPROC_SERVER, _Connection::iid,
                             reinterpret_cast<void **>(&byclass)),
            S_OK);
}

TEST_F(Ado, ConnectionFailuresGiveErrors)
{
  // The first two cases reach the driver manager, which does not know the source. The others are
  // refused earlier: one provider is unknown, and two values hold characters with a meaning in an
  // ODBC connection string. A value like host};DRIVER={evil would close its braces and add a
  // DRIVER of its own.
  struct Case {
    const char *cs;
    HRESULT hr;
    const char *part; // in the description
  } cases[] = {
      {"Provider=MSDASQL;DATA SOURCE=NoSuchSource", E_FAIL, "Data source name not found"},
      {"DATA SOURCE=NoSuchSource", E_FAIL, "Data source name not found"},
      {"Provider=Jet;DATA SOURCE=x", adErrProviderNotFound, "Provider cannot be found"},
      {"Provider=SQLOLEDB;DATA SOURCE=host};DRIVER={evil", adErrInvalidArgument, "cannot be passed"},
      {"Provider=SQLOLEDB;DATA SOURCE=/tmp/none;Initial Catalog=\"a;b\"", adErrInvalidArgument, "cannot be passed"},
  };
  // A data source name of 40000 characters has to be refused as an argument.
  std::string huge = "DATA SOURCE=" + std::string(40000, 'x');
  KvComPtr<_Connection> big;
  EXPECT_EQ(open_connection(huge, big), adErrInvalidArgument);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.cs);
    KvComPtr<_Connection> c;
    EXPECT_EQ(open_connection(k.cs, c), k.hr);
    std::string e = error_text();
    EXPECT_NE(e.find(k.part), std::string::npos) << e;
    EXPECT_NE(e.find("Source: ADODB.Connection"), std::string::npos) << e;
    LONG state = -1;
    // The connection object exists although Open failed, and it must report itself closed.
    c->get_State(&state);
    EXPECT_EQ(state, adStateClosed);
  }
  KvComPtr<_Connection> c;
  // Fails once more to look at the Errors collection, which keeps the driver's own records beside
  // the COM error text.
  ASSERT_EQ(open_connection("Provider=MSDASQL;DATA SOURCE=NoSuchSource", c), E_FAIL);
  KvComPtr<Errors> errs;
  ASSERT_EQ(c->get_Errors(&errs), S_OK);
  LONG n = 0;
  errs->get_Count(&n);
  ASSERT_GE(n, 1);
  KvComPtr<Error> e;
  Var zero(LONG(0));
  ASSERT_EQ(errs->get_Item(zero.v, &e), S_OK);
  Bstr state;
  e->get_SQLState(&state.b);
  // IM002 is the ODBC state for a data source name that is not found when no default driver is
  // given.
  EXPECT_EQ(kvcom_bstr_to_utf8(state.b), "IM002");
  Var far(LONG(99));
  KvComPtr<Error> none;
  // Items count from 0, so 99 lies past the end and gives an error, leaving none unset.
  EXPECT_EQ(errs->get_Item(far.v, &none), adErrItemNotFound);
}

TEST_F(Ado, TableOpensWithEveryRowAndItsFields)
{
  // Enough rows and a text long enough to need several reads of one column.
  std::string sql = "BEGIN;";
  // Row i has the value i + 0.5, and a note that is NULL for odd i and 'x' for even i. The single
  // transaction spares SQLite a commit per row.
  for (int i = 1; i <= 2500; i++)
    sql += "INSERT INTO items VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
           std::to_string(i) + ".5, " + (i % 2 ? "NULL" : "'x'") + ");";
  // Row 2 gets the long text and row 3 the non-ASCII name; both are checked below at indexes 1 and
  // 2, as index is id - 1.
  sql += "UPDATE items SET note = '" + std::string(5000, 'L') + "' WHERE id = 2;";
  sql += "UPDATE items SET name = 'Grüße € 測' WHERE id = 3; COMMIT;";
  kvodbc::sqlite_exec(db_, sql);
  KvComPtr<_Connection> c;
  connect(c);
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(open_rs(c.get(), "items", rs, adLockOptimistic), S_OK) << error_text();
  LONG count = 0;
  rs->get_RecordCount(&count);
  EXPECT_EQ(count, 2500);
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  LONG nf = 0;
  fs->get_Count(&nf);
  EXPECT_EQ(nf, 4);
  DataTypeEnum t = adEmpty;
  field(rs.get(), "id")->get_Type(&t);
  EXPECT_EQ(t, adInteger);
  field(rs.get(), "value")->get_Type(&t);
  EXPECT_EQ(t, adDouble);
  // Set to something other than the expected value, so the check cannot pass if get_CursorType
  // writes nothing.
  CursorTypeEnum ct = adOpenDynamic;
  rs->get_CursorType(&ct);
  EXPECT_EQ(ct, adOpenStatic); // a client cursor
  std::vector<std::string> all = rows(rs.get());
  ASSERT_EQ(all.size(), 2500u);
  EXPECT_EQ(all[0], "1|n1|1.5|NULL");
  EXPECT_EQ(all[1], "2|n2|2.5|" + std::string(5000, 'L'));
  EXPECT_EQ(all[2], "3|Grüße € 測|3.5|NULL");
  // The last row: 2500 is even, so its note is x.
  EXPECT_EQ(all[2499], "2500|n2500|2500.5|x");
  // rows() has moved past the last row, so EOF is set, and a further MoveNext is an error instead
  // of a silent stay.
  VARIANT_BOOL eof = VARIANT_FALSE;
  rs->get_EOF(&eof);
  EXPECT_TRUE(eof);
  EXPECT_EQ(rs->MoveNext(), adErrNoCurrentRecord);
  // The connection may go: the rows stay.
  Var none;
  rs->put_ActiveConnection(none.v);
  // The record set was disconnected first; its rows were fetched to the client at Open, so all
  // 2500 can still be read.
  c->Close();
  EXPECT_EQ(rows(rs.get()).size(), 2500u);
}

TEST_F(Ado, MaxRecordsAndSqlText)
{
  std::string sql = "BEGIN;";
  for (int i = 1; i <= 1000; i++)
    sql += "INSERT INTO items VALUES (" + std::to_string(i) + ", 'n', 0, NULL);";
  kvodbc::sqlite_exec(db_, sql + "COMMIT;");
  KvComPtr<_Connection> c;
  connect(c);
  KvComPtr<_Recordset> one;
  // The last argument becomes MaxRecords, so one row arrives although the table has 1000.
  ASSERT_EQ(open_rs(c.get(), "items", one, adLockOptimistic, adCmdTable, 1), S_OK) << error_text();
  LONG n = 0;
  one->get_RecordCount(&n);
  EXPECT_EQ(n, 1);
  KvComPtr<_Recordset> q;
  ASSERT_EQ(open_rs(c.get(), "SELECT id, name AS who FROM items WHERE id > 990 ORDER BY id DESC", q, adLockReadOnly),
            S_OK)
      << error_text();
  std::vector<std::string> r = rows(q.get());
  // The ids 991 to 1000 are above 990, which makes ten rows, and the descending order puts 1000
  // first. The second field is found by its alias, who.
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r[0], "1000|n");
  EXPECT_EQ(value(q.get(), "who"), "<error>"); // at EOF: no current record
  // Back to a real row, so that the refusal below comes from the read-only lock and not from the
  // lack of a current row.
  q->MoveFirst();
  EXPECT_EQ(set(q.get(), "who", Var(std::string("z"))), adErrFeatureNotAvailable); // read-only lock
}

TEST_F(Ado, ValuesThatDoNotFitTheirDeclaredType)
{
  // SQLite keeps any value in any column; the driver gives one it cannot convert as null, and a
  // batch that changes another column leaves it as it is.
  kvodbc::sqlite_exec(db_, "INSERT INTO items VALUES (1, 'a', 'not a number', NULL)");
  KvComPtr<_Connection> c;
  connect(c);
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(open_rs(c.get(), "items", rs, adLockBatchOptimistic), S_OK) << error_text();
  // The third column is declared DOUBLE but holds text, so it arrives as null.
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"1|a|NULL|NULL"}));
  rs->MoveFirst();
  set(rs.get(), "name", Var(std::string("b")));
  // This succeeds because items has a primary key and the row is found by its id. A search by all
  // values would look for a NULL where the text is stored.
  ASSERT_EQ(rs->UpdateBatch(adAffectAll), S_OK) << error_text();
  // The name has changed while the text that could not be converted is still there, so the batch
  // wrote just the changed column.
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT name || '/' || value FROM items"), "b/not a number");
}

TEST_F(Ado, SqlErrorsAndBadSources)
{
  KvComPtr<_Connection> c;
  connect(c);
  KvComPtr<_Recordset> rs;
  // The text goes to the database as SQL, and the database's own message must reach the caller in
  // the error description.
  EXPECT_EQ(open_rs(c.get(), "SELEC nonsense FROM", rs, adLockOptimistic), E_FAIL);
  std::string e = error_text();
  EXPECT_NE(e.find("syntax error"), std::string::npos) << e;
  EXPECT_NE(e.find("Source: ADODB.Recordset"), std::string::npos) << e;
  LONG state = -1;
  rs->get_State(&state);
  EXPECT_EQ(state, adStateClosed);
  KvComPtr<_Recordset> missing_table;
  EXPECT_EQ(open_rs(c.get(), "no_such_table", missing_table, adLockOptimistic), E_FAIL);
  // A table name is quoted, never run as text.
  KvComPtr<_Recordset> injected;
  // With adCmdTable the whole string is taken as one table name. No such table exists, so Open
  // fails, and the count below shows that items was not dropped.
  EXPECT_EQ(open_rs(c.get(), "items; DROP TABLE items", injected, adLockOptimistic, adCmdTable), E_FAIL);
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT count(*) FROM sqlite_master WHERE name = 'items'"), "1");
  KvComPtr<_Recordset> noconn;
  kvado_create_recordset(&noconn);
  Var src(std::string("items"));
  // A source without a connection is an error, unlike Open without either, which starts a record
  // set made in memory.
  EXPECT_EQ(noconn->Open(src.v, missing(), adOpenStatic, adLockOptimistic, adCmdTable), adErrInvalidConnection);
}

TEST_F(Ado, TablesSchemaListsTablesAndViews)
{
  KvComPtr<_Connection> c;
  connect(c);
  KvComPtr<_Recordset> schema;
  ASSERT_EQ(c->OpenSchema(adSchemaTables, missing(), missing(), &schema), S_OK) << error_text();
  std::vector<std::string> seen;
  VARIANT_BOOL eof = VARIANT_FALSE;
  // A newly opened record set stands on its first row, so the loop needs no MoveFirst. Each entry
  // joins name and type, as in "items:TABLE".
  while (SUCCEEDED(schema->get_EOF(&eof)) && !eof) {
    seen.push_back(value(schema.get(), "TABLE_NAME") + ":" + value(schema.get(), "TABLE_TYPE"));
    schema->MoveNext();
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "items:TABLE"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "notes:TABLE"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "v_items:VIEW"), seen.end());
  KvComPtr<_Recordset> other;
  // Another kind of schema is refused with a clear code and not answered with an empty list.
  EXPECT_EQ(c->OpenSchema(adSchemaColumns, missing(), missing(), &other), adErrFeatureNotAvailable);
}

TEST_F(Ado, MadeUpRecordSetWithNavigation)
{
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(kvado_create_recordset(&rs), S_OK);
  KvComPtr<Fields> fs;
  rs->get_Fields(&fs);
  // The third name contains a line break, which Append must refuse, just as the loader of the
  // saved form does.
  Bstr server("Server"), driver("Driver"), bad("bad\nname");
  ASSERT_EQ(fs->Append(server.b, adBSTR, 50, adFldUnspecified, missing()), S_OK);
  ASSERT_EQ(fs->Append(driver.b, adBSTR, 50, adFldUnspecified, missing()), S_OK);
  EXPECT_EQ(fs->Append(server.b, adBSTR, 50, 0, missing()), adErrInvalidArgument); // twice
  EXPECT_EQ(fs->Append(bad.b, adBSTR, 50, 0, missing()), adErrInvalidArgument);
  ASSERT_EQ(rs->Open(missing(), missing(), adOpenDynamic, adLockOptimistic, adCmdUnknown), S_OK);
  VARIANT_BOOL bof = VARIANT_FALSE, eof = VARIANT_FALSE;
  rs->get_BOF(&bof);
  rs->get_EOF(&eof);
  // Without rows, the position is before the first and after the last at once.
  EXPECT_TRUE(bof && eof);
  // Fields can be appended only while the record set is closed; here the state is reported, not
  // the repeated name.
  EXPECT_EQ(fs->Append(server.b, adBSTR, 50, 0, missing()), adErrIllegalOperation); // open
  for (const char *n : {"one", "two", "three"}) {
    ASSERT_EQ(rs->AddNew(missing(), missing()), S_OK);
    ASSERT_EQ(set(rs.get(), "Server", Var(std::string(n))), S_OK);
    ASSERT_EQ(set(rs.get(), "Driver", Var::null()), S_OK);
    ASSERT_EQ(rs->Update(missing(), missing()), S_OK);
  }
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"one|NULL", "two|NULL", "three|NULL"}));
  rs->MoveLast();
  EXPECT_EQ(value(rs.get(), "Server"), "three");
  // From the third row back to the second, which is then the one deleted.
  rs->MovePrevious();
  EXPECT_EQ(value(rs.get(), "Server"), "two");
  rs->Delete(adAffectCurrent); // a row never written goes at once
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"one|NULL", "three|NULL"}));
  rs->MoveFirst();
  // One step back from the first row reaches BOF and is allowed; a second step fails.
  rs->MovePrevious();
  rs->get_BOF(&bof);
  EXPECT_TRUE(bof);
  EXPECT_EQ(rs->MovePrevious(), adErrNoCurrentRecord);
  // Edits can be cancelled.
  rs->MoveFirst();
  set(rs.get(), "Server", Var(std::string("changed")));
  // The edit was not yet confirmed by Update, so CancelUpdate brings back the earlier value, one.
  rs->CancelUpdate();
  EXPECT_EQ(value(rs.get(), "Server"), "one");
  EXPECT_EQ(rs->Close(), S_OK);
  LONG n = 0;
  // A closed record set refuses to give its count instead of reporting 0.
  EXPECT_EQ(rs->get_RecordCount(&n), adErrObjectClosed);
}

} // namespace

}  // namespace kvado_test
