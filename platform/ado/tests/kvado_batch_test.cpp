// UpdateBatch on SQLite through unixODBC: added, changed and deleted rows in one transaction, rows
// found by the primary key or by all original values, conflicts that write nothing, names quoted.
#include "kvadotest.h"
#include "kvodbctest.h"

namespace kvado_batch_test {

using namespace kvadot;

namespace {

// Each test starts from three fresh tables: parts has a primary key, loose has no key and holds
// two equal rows, and the third has double quotes in its table and column names. Changes go
// through c_, while the sqlite_ helpers open the file on their own and so see just what has been
// committed.
class AdoBatch : public ::testing::Test {
protected:
  void SetUp() override
  {
    // When the driver is missing, the macro returns from SetUp and the test body does not run.
    // TearDown still does, which is why inited_ records whether COM was started.
    KVODBC_NEED_SQLITE();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    inited_ = true;
    db_ = kvodbc::database_of(kvodbc::kPlantB);
    // The database file lives as long as the test program, so tables left by an earlier test are
    // dropped first.
    kvodbc::sqlite_exec(db_, "DROP TABLE IF EXISTS parts; DROP TABLE IF EXISTS loose; DROP TABLE IF EXISTS \"we\"\"ird\";"
                             "CREATE TABLE parts (id INTEGER PRIMARY KEY, name VARCHAR(40), qty INTEGER, w DOUBLE);"
                             "INSERT INTO parts VALUES (1, 'bolt', 10, 1.5), (2, 'nut', 20, NULL), (3, 'gear', 30, 3.25);"
                             "CREATE TABLE loose (a VARCHAR(10), b INTEGER);"
                             "INSERT INTO loose VALUES ('x', 1), ('x', 1), ('y', NULL);"
                             "CREATE TABLE \"we\"\"ird\" (\"col one\" INTEGER PRIMARY KEY, \"v\"\"al\" VARCHAR(10));"
                             "INSERT INTO \"we\"\"ird\" VALUES (1, 'a');");
    ASSERT_EQ(open_connection(std::string("DATA SOURCE=") + kvodbc::kPlantB, c_), S_OK) << error_text();
  }
  void TearDown() override
  {
    // The connection is released while COM is still initialised; as a member it would otherwise
    // outlive CoUninitialize.
    c_.reset();
    if (inited_)
      CoUninitialize();
  }
  // Appends " WHERE id = n" to the SQL for ids 1 to 5 and joins the rows found, as in
  // "1=bolt/10/1.5;3=gear/30/3.25" when row 2 is gone. The SQL must therefore end where a WHERE
  // may follow, and ids above 5 do not show.
  std::string table(const char *sql)
  {
    std::string out;
    for (int id = 1; id <= 5; id++) {
      std::string v = kvodbc::sqlite_value(db_, std::string(sql) + " WHERE id = " + std::to_string(id));
      if (v != "NOROW")
        out += (out.empty() ? "" : ";") + std::to_string(id) + "=" + v;
    }
    return out;
  }
  // In SQL, || with a NULL operand gives NULL, so w is replaced by 'null' to keep the rest of the
  // row readable.
  std::string parts() { return table("SELECT name || '/' || qty || '/' || ifnull(w, 'null') FROM parts"); }
  // Moves to the row whose first field has the text.
  static void go(_Recordset *rs, const std::string &first)
  {
    rs->MoveFirst();
    VARIANT_BOOL eof = VARIANT_FALSE;
    while (SUCCEEDED(rs->get_EOF(&eof)) && !eof) {
      KvComPtr<Fields> fs;
      rs->get_Fields(&fs);
      KvComPtr<Field> f;
      Var zero(LONG(0));
      fs->get_Item(zero.v, &f);
      Var v;
      f->get_Value(&v.v);
      if (text(v.v) == first)
        return;
      rs->MoveNext();
    }
    // This does not stop the test; the record set is then at EOF and the steps that follow fail as
    // well.
    ADD_FAILURE() << "no row " << first;
  }
  KvComPtr<_Connection> c_;
  std::string db_;
  bool inited_ = false;
};

// One batch carries a change to row 2, the deletion of row 3 and a new row 4, and the table is
// read before and after it.
TEST_F(AdoBatch, AddedChangedAndDeletedRowsAreWritten)
{
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(open_rs(c_.get(), "SELECT * FROM parts ORDER BY id", rs, adLockBatchOptimistic), S_OK) << error_text();
  go(rs.get(), "2");
  ASSERT_EQ(set(rs.get(), "qty", Var(LONG(21))), S_OK);
  ASSERT_EQ(set(rs.get(), "w", Var(std::string("2.5"))), S_OK); // converted to the field's type
  LONG status = 0;
  // The edit has not been confirmed by Update, yet the row already counts as modified and its
  // original value, 20, stays readable beside the new 21.
  rs->get_Status(&status);
  EXPECT_EQ(status, adRecModified);
  KvComPtr<Field> q = field(rs.get(), "qty");
  Var orig;
  q->get_OriginalValue(&orig.v);
  EXPECT_EQ(text(orig.v), "20");
  // Row 2 gets no Update call of its own; the edit survives the move to another row and is written
  // by the batch.
  go(rs.get(), "3");
  ASSERT_EQ(rs->Delete(adAffectCurrent), S_OK);
  // AddNew makes the new row current, so the set calls fill it. Its w is never set and ends up as
  // null.
  ASSERT_EQ(rs->AddNew(missing(), missing()), S_OK);
  ASSERT_EQ(set(rs.get(), "id", Var(LONG(4))), S_OK);
  ASSERT_EQ(set(rs.get(), "name", Var(std::string("wäsher"))), S_OK);
  ASSERT_EQ(set(rs.get(), "qty", Var(LONG(40))), S_OK);
  ASSERT_EQ(rs->Update(missing(), missing()), S_OK);
  EXPECT_EQ(parts(), "1=bolt/10/1.5;2=nut/20/null;3=gear/30/3.25"); // pending until the batch
  ASSERT_EQ(rs->UpdateBatch(adAffectAll), S_OK) << error_text();
  EXPECT_EQ(parts(), "1=bolt/10/1.5;2=nut/21/2.5;4=wäsher/40/null");
  // After the batch the record set itself has dropped the deleted row as well.
  EXPECT_EQ(rows(rs.get()), (std::vector<std::string>{"1|bolt|10|1.5", "2|nut|21|2.5", "4|wäsher|40|NULL"}));
  // Nothing pending any more: a second batch writes nothing.
  ASSERT_EQ(rs->UpdateBatch(adAffectAll), S_OK);
  EXPECT_EQ(parts(), "1=bolt/10/1.5;2=nut/21/2.5;4=wäsher/40/null");
}

// Each case makes a different part of the same batch fail: the change to row 2, the deletion of
// row 3 or the insertion of row 4. The change to row 1 conflicts with nothing, so finding it
// unwritten shows that the whole batch was rolled back.
TEST_F(AdoBatch, AConflictWritesNothing)
{
  struct Case {
    const char *what;
    const char *underneath; // what another writer does before the batch
  } cases[] = {
      {"changed row deleted by another", "DELETE FROM parts WHERE id = 2"},
      {"deleted row deleted by another", "DELETE FROM parts WHERE id = 3"},
      {"added row's key taken", "INSERT INTO parts VALUES (4, 'other', 0, 0)"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    // Builds the tables anew for each case, since the writer of the previous case altered them.
    // COM is already initialised here and CoInitializeEx answers S_FALSE, which SUCCEEDED accepts.
    SetUp();
    KvComPtr<_Recordset> rs;
    ASSERT_EQ(open_rs(c_.get(), "parts", rs, adLockBatchOptimistic), S_OK) << error_text();
    go(rs.get(), "1");
    set(rs.get(), "qty", Var(LONG(11)));
    go(rs.get(), "2");
    set(rs.get(), "qty", Var(LONG(22)));
    go(rs.get(), "3");
    rs->Delete(adAffectCurrent);
    rs->AddNew(missing(), missing());
    set(rs.get(), "id", Var(LONG(4)));
    set(rs.get(), "name", Var(std::string("new")));
    rs->Update(missing(), missing());
    kvodbc::sqlite_exec(db_, k.underneath);
    // Taken after the other writer's statement, so the comparison covers just what the batch did.
    std::string before = parts();
    HRESULT hr = rs->UpdateBatch(adAffectAll);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(parts(), before);
    std::string e = error_text();
    EXPECT_NE(e.find("Source: ADODB.Recordset"), std::string::npos) << e;
    // The changes stay pending in the record set.
    go(rs.get(), "1");
    // 11 is the pending value: the refused batch neither wrote it nor threw it away, so the caller
    // could try again.
    EXPECT_EQ(value(rs.get(), "qty"), "11");
  }
}

TEST_F(AdoBatch, WithoutAKeyRowsAreFoundByAllTheirValues)
{
  KvComPtr<_Recordset> rs;
  ASSERT_EQ(open_rs(c_.get(), "loose", rs, adLockBatchOptimistic), S_OK) << error_text();
  // 'y' is unique (its NULL compared with IS NULL): it changes.
  go(rs.get(), "y");
  set(rs.get(), "b", Var(LONG(5)));
  ASSERT_EQ(rs->UpdateBatch(adAffectAll), S_OK) << error_text();
  // The row was found by its old values, a = 'y' and b IS NULL; a comparison b = NULL would have
  // matched no row.
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT b FROM loose WHERE a = 'y'"), "5");
  // The two 'x' rows are the same: changing one would change both, so the batch fails.
  go(rs.get(), "x");
  set(rs.get(), "b", Var(LONG(9)));
  // The original values a = 'x' and b = 1 match two rows, and the count below shows that both
  // still have b = 1.
  EXPECT_EQ(rs->UpdateBatch(adAffectAll), DB_E_CONCURRENCYVIOLATION);
  EXPECT_NE(error_text().find("not unique"), std::string::npos);
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT count(*) FROM loose WHERE b = 1"), "2");
}

TEST_F(AdoBatch, NamesAreQuotedAsIdentifiers)
{
  KvComPtr<_Recordset> rs;
  // The table name is given raw, with a single quote mark in it. It reaches the right table only
  // if the quote is doubled inside a quoted identifier, as in the SQL of SetUp.
  ASSERT_EQ(open_rs(c_.get(), "we\"ird", rs, adLockBatchOptimistic, adCmdTable), S_OK) << error_text();
  set(rs.get(), "v\"al", Var(std::string("b'; DROP TABLE parts; --")));
  ASSERT_EQ(rs->UpdateBatch(adAffectAll), S_OK) << error_text();
  // The value comes back character for character and parts still has its three rows, so the text
  // was stored as data and not run.
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT \"v\"\"al\" FROM \"we\"\"ird\""), "b'; DROP TABLE parts; --");
  EXPECT_EQ(kvodbc::sqlite_value(db_, "SELECT count(*) FROM parts"), "3");
}

TEST_F(AdoBatch, NeedsAnOpenConnectionAndABaseTable)
{
  KvComPtr<_Recordset> rs;
  // Both columns are constants, so the query opens and can be edited, but there is no table to
  // write the change to.
  ASSERT_EQ(open_rs(c_.get(), "SELECT 1 AS one, 'x' AS two", rs, adLockBatchOptimistic), S_OK) << error_text();
  set(rs.get(), "one", Var(LONG(2)));
  EXPECT_EQ(rs->UpdateBatch(adAffectAll), adErrInvalidArgument); // no base table
  EXPECT_NE(error_text().find("base table"), std::string::npos);
  Var none;
  // An empty VARIANT disconnects the record set. The change is still pending, and now the missing
  // connection is reported instead of the missing table.
  rs->put_ActiveConnection(none.v);
  EXPECT_EQ(rs->UpdateBatch(adAffectAll), adErrInvalidConnection);
  KvComPtr<_Recordset> ro;
  ASSERT_EQ(open_rs(c_.get(), "parts", ro, adLockReadOnly), S_OK);
  // A read-only lock refuses the batch even with nothing pending, and refuses a new row too.
  EXPECT_EQ(ro->UpdateBatch(adAffectAll), adErrFeatureNotAvailable);
  EXPECT_EQ(ro->AddNew(missing(), missing()), adErrFeatureNotAvailable);
}

} // namespace

}  // namespace kvado_batch_test
