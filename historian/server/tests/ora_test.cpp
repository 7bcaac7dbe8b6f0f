// The database layer on a real SQLite file, in this process: parameter rows in both session modes
// with their failing rows, fetches with conversions back (dates, CHAR texts), descriptions of
// select lists and parameters, the key service with its first failure kept across the commit,
// names from clients that are not identifiers, the bounded pause on a busy database, and the value
// pool.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsc_date.h"
#include "hsnames.h"
#include "hsproto.h"
#include "hsv_da.h"
#include "hsv_ora.h"
#include "hsv_session.h"
#include "pgcluster.h"
#include "rowvault.h"
#include "rv_testing.h"

namespace ora_test {

namespace {

namespace fs = std::filesystem;

// A database session on a SQLite file of its own.
class RowvaultOra : public ::testing::Test {
 protected:
  void SetUp() override
  {
    hsv_set_defaults();
    char tmpl[] = "/tmp/rvora-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/hist.db";
    std::memset(&db_, 0, sizeof db_);
    std::string text = "historian/pw@" + file_;
    db_.logon = ora_logon(text.c_str());
    ASSERT_NE(db_.logon, nullptr) << hsv_ora_code;
    std::memcpy(db_.tag, "SVSESS", 7);
    std::snprintf(db_.client, sizeof db_.client, "ORATEST");
    db_.mode = HSV_BATCH;
  }
  void TearDown() override
  {
    while (db_.stmts)
      ora_close(db_.stmts);
    ora_logoff(db_.logon);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void run(const std::string& sql)
  {
    ora_clear();
    SVSTMT* sv = ora_prepare(&db_, sql.c_str(), HS_KIND_PLAIN, nullptr, nullptr);
    ASSERT_NE(sv, nullptr) << sql << ": " << hsv_ora_code;
    // A DELETE of nothing reports the end of data.
    ASSERT_TRUE(ora_execute(sv) == 0 || hsv_ora_code == 1403) << sql << ": " << hsv_ora_code;
    ora_close(sv);
    ASSERT_EQ(ora_commit(&db_), 0);
  }

  // A number read straight from the file.
  long count(const std::string& sql) { return rvt::count_rows(file_, sql); }

  std::string dir_, file_;
  SVSESS db_;
};

struct C {
  int16_t type, length, subtype;
  const char* name;
};

SVDA* area(std::vector<C> cols, int rows, int mode)
{
  SVDA* da = hsv_da_new(int(cols.size()));
  for (size_t i = 0; i < cols.size(); i++) {
    SVCOL& c = da->col[i];
    c.type = cols[i].type;
    c.length = cols[i].length;
    c.subtype = cols[i].subtype;
    c.mode = int16_t(mode);
    std::snprintf(c.name, sizeof c.name, "%s", cols[i].name);
  }
  EXPECT_EQ(hsv_da_alloc(da, rows), 0);
  return da;
}

void put_text(SVDA* da, int col, int row, const char* s)
{
  SVCOL& c = da->col[col];
  std::snprintf(reinterpret_cast<char*>(c.value + row * c.length), size_t(c.length), "%s", s);
  c.ind[row] = 0;
}
template <class T>
void put(SVDA* da, int col, int row, T v)
{
  SVCOL& c = da->col[col];
  std::memcpy(c.value + row * c.length, &v, sizeof v);
  c.ind[row] = 0;
}
std::string text_at(const SVDA* da, int col, int row)
{
  const SVCOL& c = da->col[col];
  return std::string(reinterpret_cast<const char*>(c.value + row * c.length));
}
template <class T>
T at(const SVDA* da, int col, int row)
{
  T v;
  std::memcpy(&v, da->col[col].value + row * da->col[col].length, sizeof v);
  return v;
}

int64_t secs(int y, int mo, int d, int h, int mi, int s)
{
  HSV_DATE r{};
  r.year = int16_t(y);
  r.month = int16_t(mo);
  r.day = int16_t(d);
  r.hour = int16_t(h);
  r.minute = int16_t(mi);
  r.second = int16_t(s);
  return hsv_date_to_secs(&r);
}

TEST_F(RowvaultOra, RowsInBothModesFailAtTheirOwnRowAndFetchConvertsBack)
{
  run("CREATE TABLE t (a NUMBER(5), b VARCHAR2(10), c DATE, d CHAR(6), e FLOAT)");
  run("CREATE UNIQUE INDEX t_a ON t (a)");
  const char* sql = "INSERT INTO t (a, b, c, d, e) VALUES (?, ?, ?, ?, ?)";
  for (int mode : {HSV_BATCH, HSV_NONBATCH}) {
    SCOPED_TRACE(mode == HSV_BATCH ? "BATCH" : "NONBATCH");
    run("DELETE FROM t");
    db_.mode = int16_t(mode);
    SVDA* par = area({{0, 2, 51, "A"}, {3, 11, 50, "B"}, {4, 4, 52, "C"}, {3, 7, 50, "D"}, {2, 8, 51, "E"}}, 5,
                     HSV_MODE_PARAM);
    int16_t keys[5] = {1, 2, 2, 3, 4};
    for (int r = 0; r < 5; r++) {
      put<int16_t>(par, 0, r, keys[r]);
      put_text(par, 1, r, ("row" + std::to_string(r)).c_str());
      put<int32_t>(par, 2, r, int32_t(secs(2004, 3, 19, 5, 35, 27 + r)));
      put_text(par, 3, r, "ab");
      put<double>(par, 4, r, 0.5 * r);
    }
    par->col[4].ind[3] = -1;  // a null
    ora_clear();
    SVSTMT* sv = ora_prepare(&db_, sql, HS_KIND_PLAIN, par, nullptr);
    ASSERT_NE(sv, nullptr) << hsv_ora_code;
    // Row 2 repeats the key of row 1: it fails alone, and the rows after it go on.
    std::vector<int> failed;
    int pos = 0;
    while (pos < 5) {
      if (ora_execute_rows(sv, 5, &pos) != 0) {
        EXPECT_EQ(ora_result(hsv_ora_code), HSDUPLICATE);
        failed.push_back(pos);
        pos++;
      }
    }
    EXPECT_EQ(failed, std::vector<int>{2});
    EXPECT_EQ(ora_reply_code(), 1);
    ora_close(sv);
    hsv_da_free(par);
    ASSERT_EQ(ora_commit(&db_), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 4);
  }

  // Fetch: 10 wanted, 4 there: 4 rows and the end of data. Dates as text and as seconds, CHAR
  // texts without their padding, nulls.
  SVDA* res = area({{0, 2, 51, "A"}, {3, 20, 52, "C"}, {4, 4, 52, "C2"}, {3, 7, 50, "D"}, {2, 8, 51, "E"}}, 10,
                   HSV_MODE_RESULT);
  res->col[3].dbtype = 96;
  ora_clear();
  SVSTMT* q = ora_prepare(&db_, "SELECT a, c, c, d, e FROM t ORDER BY a", HS_KIND_PLAIN, nullptr, res);
  ASSERT_NE(q, nullptr) << hsv_ora_code;
  ASSERT_EQ(ora_execute(q), 0);
  EXPECT_EQ(ora_fetch(q, 10), 4);
  EXPECT_EQ(ora_result(hsv_ora_code), HSENDOFFETCH);
  EXPECT_EQ(res->used, 4);
  EXPECT_EQ(at<int16_t>(res, 0, 3), 4);
  EXPECT_EQ(text_at(res, 1, 0), "20040319053527");
  EXPECT_EQ(at<int32_t>(res, 2, 1), int32_t(secs(2004, 3, 19, 5, 35, 28)));
  EXPECT_EQ(text_at(res, 3, 0), "ab");
  EXPECT_EQ(res->col[4].ind[2], -1);
  EXPECT_DOUBLE_EQ(at<double>(res, 4, 3), 2.0);
  // A CHAR parameter compared with LIKE matches the padded column; a pattern with '%' stays.
  for (const char* pattern : {"ab", "a%"}) {
    SVDA* lp = area({{3, 7, 50, "D"}}, 1, HSV_MODE_PARAM);
    lp->col[0].dbtype = 96;
    lp->col[0].display = 6;
    put_text(lp, 0, 0, pattern);
    SVDA* lr = area({{2, 8, 51, "N"}}, 1, HSV_MODE_RESULT);
    ora_clear();
    SVSTMT* l = ora_prepare(&db_, "SELECT COUNT(*) FROM t WHERE d LIKE ?", HS_KIND_PLAIN, lp, lr);
    ASSERT_NE(l, nullptr) << hsv_ora_code;
    ASSERT_EQ(ora_execute(l), 0) << hsv_ora_code;
    EXPECT_EQ(ora_fetch(l, 1), 1);
    EXPECT_DOUBLE_EQ(at<double>(lr, 0, 0), 4.0) << pattern;
    ora_close(l);
    hsv_da_free(lp);
    hsv_da_free(lr);
  }
  // A fetch larger than the area is held to its capacity.
  ASSERT_EQ(ora_execute(q), 0);
  EXPECT_EQ(ora_fetch(q, 30000), 4);
  ora_close(q);
  hsv_da_free(res);
}

TEST_F(RowvaultOra, BadDateAndUpdateWithoutRowFailTheirRow)
{
  run("CREATE TABLE d (k NUMBER(5), c DATE)");
  SVDA* par = area({{0, 2, 51, "K"}, {3, 20, 52, "C"}}, 3, HSV_MODE_PARAM);
  const char* dates[3] = {"20040319053527", "2004031905", "20040319053529"};
  for (int r = 0; r < 3; r++) {
    put<int16_t>(par, 0, r, int16_t(r));
    put_text(par, 1, r, dates[r]);
  }
  for (int mode : {HSV_BATCH, HSV_NONBATCH}) {
    SCOPED_TRACE(mode);
    run("DELETE FROM d");
    db_.mode = int16_t(mode);
    ora_clear();
    SVSTMT* sv = ora_prepare(&db_, "INSERT INTO d VALUES (?, ?)", HS_KIND_PLAIN, par, nullptr);
    ASSERT_NE(sv, nullptr);
    int pos = 0;
    EXPECT_EQ(ora_execute_rows(sv, 3, &pos), -1);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(hsv_ora_code, -3);
    pos = 2;
    EXPECT_EQ(ora_execute_rows(sv, 3, &pos), 0);
    ora_close(sv);
    ASSERT_EQ(ora_commit(&db_), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM d"), 2);
  }

  // A number column whose length is not its size would be read and written past its buffer.
  SVDA* odd = area({{2, 2, 52, "K"}}, 2, HSV_MODE_PARAM);
  ora_clear();
  EXPECT_EQ(ora_prepare(&db_, "DELETE FROM d WHERE c = ?", HS_KIND_PLAIN, odd, nullptr), nullptr);
  EXPECT_EQ(ora_result(hsv_ora_code), HSUNSUPPTYPE);
  hsv_da_free(odd);

  // An UPDATE of a row that is not there fails that row with the end of data.
  db_.mode = HSV_NONBATCH;
  SVDA* up = area({{0, 2, 51, "K"}}, 3, HSV_MODE_PARAM);
  for (int r = 0; r < 3; r++)
    put<int16_t>(up, 0, r, int16_t(r));
  ora_clear();
  SVSTMT* sv = ora_prepare(&db_, "UPDATE d SET c = NULL WHERE k = ?", HS_KIND_PLAIN, up, nullptr);
  ASSERT_NE(sv, nullptr);
  int pos = 0;
  EXPECT_EQ(ora_execute_rows(sv, 3, &pos), -1);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(ora_result(hsv_ora_code), HSENDOFFETCH);
  ora_close(sv);
  hsv_da_free(up);
  hsv_da_free(par);
}

TEST_F(RowvaultOra, DescriptionsOfSelectListsTablesAndParameters)
{
  run("CREATE TABLE m (id NUMBER(10), name VARCHAR2(30), stamp DATE, code CHAR(4), v FLOAT)");
  SVDA* t = ora_describe_table(&db_, "m");
  ASSERT_NE(t, nullptr) << hsv_ora_code;
  ASSERT_EQ(t->ncols, 5);
  struct Want {
    const char* name;
    int type, length, subtype;
  } want[] = {{"ID", 2, 8, 51}, {"NAME", 3, 31, 50}, {"STAMP", 3, 20, 52}, {"CODE", 3, 5, 50}, {"V", 2, 8, 51}};
  for (int i = 0; i < 5; i++) {
    EXPECT_STREQ(t->col[i].name, want[i].name);
    EXPECT_EQ(t->col[i].type, want[i].type) << i;
    EXPECT_EQ(t->col[i].length, want[i].length) << i;
    EXPECT_EQ(t->col[i].subtype & 0xFF, want[i].subtype) << i;
  }
  EXPECT_EQ(t->col[3].dbtype, 96);
  hsv_da_free(t);

  // Parameters: each placeholder by the column it goes into or is compared with.
  struct Case {
    const char* sql;
    int kind;
    std::vector<std::string> params;
    int results;
  } cases[] = {
      {"INSERT INTO m (name, id) VALUES (?, ?)", 0, {"NAME", "ID"}, 0},
      {"INSERT INTO m VALUES (?, ?, ?, 'x', ?)", 0, {"ID", "NAME", "STAMP", "V"}, 0},
      {"LOG INTO m (id, stamp) VALUES (?, ?)", 1, {"ID", "STAMP"}, 0},
      {"INSERT INTO m (id, stamp) VALUES (?, ?)", 1, {"ID", "STAMP"}, 0},
      {"UPDATE m SET name = ?, v = v + ? WHERE id = ?", 0, {"NAME", "Var2", "ID"}, 0},
      {"DELETE FROM m WHERE id IN (?, ?) AND v BETWEEN ? AND ? AND name LIKE ?", 0,
       {"ID", "ID", "V", "V", "NAME"}, 0},
      {"SELECT name, v FROM m WHERE ? = id AND stamp > ?", 0, {"ID", "STAMP"}, 2},
      {"SELECT id FROM m", 0, {}, 1},
      {"INSERT INTO m (id, name) VALUES (? * 2, 'x')", 0, {"Var1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    SVDA* par = nullptr;
    SVDA* res = nullptr;
    ora_clear();
    ASSERT_EQ(ora_describe_params(&db_, c.sql, c.kind, &par, &res), 0) << hsv_ora_code;
    std::vector<std::string> got;
    for (int i = 0; par && i < par->ncols; i++) {
      got.push_back(par->col[i].name);
      EXPECT_EQ(par->col[i].mode, HSV_MODE_PARAM);
    }
    EXPECT_EQ(got, c.params);
    EXPECT_EQ(hsv_da_cols(res), c.results);
    hsv_da_free(par);
    hsv_da_free(res);
  }
  // A date column comes out as a date, whichever way its placeholder stands.
  SVDA* par = nullptr;
  SVDA* res = nullptr;
  ASSERT_EQ(ora_describe_params(&db_, "DELETE FROM m WHERE stamp < ?", 0, &par, &res), 0);
  EXPECT_EQ(par->col[0].subtype & 0xFF, HSV_SUB_DATE);
  hsv_da_free(par);

  // A log insert is prepared as the INSERT it stands for, whether rewritten already or not.
  for (const char* sql : {"LOG INTO m (id) VALUES (?)", "INSERT INTO m (id) VALUES (?)"}) {
    SVDA* one = area({{4, 4, 51, "ID"}}, 1, HSV_MODE_PARAM);
    ora_clear();
    SVSTMT* sv = ora_prepare(&db_, sql, HS_KIND_LOG, one, nullptr);
    EXPECT_NE(sv, nullptr) << sql << ": " << hsv_ora_code;
    ora_close(sv);
    hsv_da_free(one);
  }

  // A table that is not there.
  ora_clear();
  EXPECT_EQ(ora_describe_params(&db_, "INSERT INTO nothere (a) VALUES (?)", 0, &par, &res), -1);
  EXPECT_EQ(ora_result(hsv_ora_code), HSNOTABLE);
  EXPECT_EQ(par, nullptr);
}

TEST_F(RowvaultOra, NamesThatAreNotIdentifiersAndSecondStatementsNeverReachTheDatabase)
{
  run("CREATE TABLE victim (a NUMBER(5))");
  run("CREATE UNIQUE INDEX victim_a ON victim (a)");
  run("INSERT INTO victim VALUES (1)");
  const char* names[] = {"victim; DROP TABLE victim", "victim WHERE 1=1 UNION SELECT 1", "(SELECT 1)",
                         "victim--", "vic tim", "", "1victim", "a.b.c", "victim;"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    ora_clear();
    EXPECT_EQ(ora_describe_table(&db_, n), nullptr);
    EXPECT_EQ(ora_unique_columns(&db_, n), nullptr);
  }
  const char* texts[] = {"DELETE FROM victim; DROP TABLE victim", "SELECT a FROM victim; DELETE FROM victim",
                         "INSERT INTO victim VALUES (2);"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    ora_clear();
    EXPECT_EQ(ora_prepare(&db_, t, HS_KIND_PLAIN, nullptr, nullptr), nullptr);
    EXPECT_EQ(hsv_ora_code, 911);
    SVDA* par = nullptr;
    SVDA* res = nullptr;
    EXPECT_EQ(ora_describe_params(&db_, t, 0, &par, &res), -1);
    EXPECT_EQ(ora_describe(&db_, t, FNC_HS_DSQL), nullptr);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM victim"), 1);
  // A ';' inside a quoted text is no second statement.
  run("INSERT INTO victim VALUES (length('a;b'))");
  EXPECT_EQ(count("SELECT COUNT(*) FROM victim WHERE a = 3"), 1);

  // The unique index of a table, with and without owner.
  for (const char* n : {"victim", "MAIN.victim", "main\\.victim"}) {
    ora_clear();
    SVDA* u = ora_unique_columns(&db_, n);
    ASSERT_NE(u, nullptr) << n << ": " << hsv_ora_code;
    ASSERT_EQ(u->ncols, 1);
    EXPECT_STREQ(u->col[0].name, "A");
    hsv_da_free(u);
  }
  run("CREATE TABLE plain (a NUMBER(5))");
  EXPECT_EQ(ora_unique_columns(&db_, "plain"), nullptr);
  EXPECT_EQ(ora_result(hsv_ora_code), HSENDOFFETCH);
}

TEST_F(RowvaultOra, KeyServiceAndTheFirstFailureKeptAcrossItsCommit)
{
  uint32_t v = 99;
  ora_clear();
  EXPECT_EQ(ora_next_id(&db_, "T1", "K1", &v), -1);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ora_result(ora_reply_code()), HSNOTABLE);
  ora_clear();
  EXPECT_EQ(ora_read_id(&db_, "T1", "K1", &v), -1);
  EXPECT_EQ(ora_result(ora_reply_code()), HSNOTABLE);

  ora_clear();
  EXPECT_EQ(ora_set_id(&db_, "T1", "K1", 10, 5), 0);
  EXPECT_EQ(ora_reply_code(), 0) << "the missing table was handled";
  // Creating it again leaves it as it is.
  ora_clear();
  EXPECT_EQ(ora_set_id(&db_, "T1", "K1", 500, 1), 0);
  EXPECT_EQ(ora_reply_code(), 0);
  ora_clear();
  EXPECT_EQ(ora_next_id(&db_, "T1", "K1", &v), 0);
  EXPECT_EQ(v, 15u);
  EXPECT_EQ(ora_next_id(&db_, "T1", "K1", &v), 0);
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(ora_read_id(&db_, "T1", "K1", &v), 0);
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(count("SELECT cur_val FROM serial_table WHERE table_ref = 'T1' AND key_ref = 'K1'"), 20);

  // A serial id that is not there: the commit after the read succeeds, the answer stays a failure.
  ora_clear();
  EXPECT_EQ(ora_next_id(&db_, "T1", "nope", &v), -1);
  EXPECT_EQ(ora_result(ora_reply_code()), HSENDOFFETCH);
  EXPECT_EQ(ora_result(hsv_ora_code), HSENDOFFETCH);

  // References longer than the columns are refused rather than cut into another serial id.
  ora_clear();
  EXPECT_EQ(ora_set_id(&db_, std::string(33, 'T').c_str(), "K", 1, 1), -1);
  EXPECT_EQ(ora_set_id(&db_, "T", std::string(65, 'K').c_str(), 1, 1), -1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM serial_table"), 1);
}

TEST_F(RowvaultOra, BusyDatabaseIsRetriedForTheTimeoutWhateverThePause)
{
  run("CREATE TABLE b (a NUMBER(5))");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Pauses of 0 ms and of more than a second: no division by zero, and the limit is the time.
  for (int pause : {0, 5000}) {
    SCOPED_TRACE(pause);
    hsv.ora_sleep = pause;
    hsv.ora_timeout = 1;
    ora_clear();
    SVSTMT* sv = ora_prepare(&db_, "INSERT INTO b VALUES (1)", HS_KIND_PLAIN, nullptr, nullptr);
    ASSERT_NE(sv, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ora_execute(sv), -1);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(hsv_ora_code, -3123);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 2.5);
    ora_close(sv);
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST(RowvaultPool, PiecesOfLiveAreasNeverOverlap)
{
  hsv_pool_free_all();
  std::vector<SVDA*> areas;
  for (int i = 0; i < 40; i++) {
    SVDA* da = hsv_da_new(2);
    da->col[0] = SVCOL{3, 1000, 50, 0, 1, 0, nullptr, nullptr, nullptr, {}, 0};
    da->col[1] = SVCOL{2, 8, 52, 0, 1, 0, nullptr, nullptr, nullptr, {}, 0};
    ASSERT_EQ(hsv_da_alloc_pooled(da, 50), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(da->col[1].value) % 8, 0u);
    std::memset(da->col[0].value, 'a' + i % 26, 50 * 1000);
    areas.push_back(da);
  }
  // 40 areas of about 51 KB: two blocks.
  EXPECT_EQ(hsv_pool_blocks(), 2);
  for (int i = 0; i < 40; i++)
    for (int k = 0; k < 50 * 1000; k += 997)
      ASSERT_EQ(areas[size_t(i)]->col[0].value[k], 'a' + i % 26) << i;
  // A large area gets a block of its own, freed with it; one above the largest piece is refused.
  SVDA* big = hsv_da_new(1);
  big->col[0] = SVCOL{3, 30000, 50, 0, 1, 0, nullptr, nullptr, nullptr, {}, 0};
  ASSERT_EQ(hsv_da_alloc_pooled(big, 100), 0);
  EXPECT_EQ(hsv_pool_blocks(), 3);
  hsv_da_free(big);
  EXPECT_EQ(hsv_pool_blocks(), 2);
  SVDA* huge = hsv_da_new(1);
  huge->col[0] = SVCOL{3, 32000, 50, 0, 1, 0, nullptr, nullptr, nullptr, {}, 0};
  EXPECT_EQ(hsv_da_alloc_pooled(huge, 32000), -1);
  hsv_da_free(huge);
  // Freed areas make their blocks empty again: new areas reuse them.
  for (SVDA* da : areas)
    hsv_da_free(da);
  EXPECT_EQ(hsv_pool_pieces(), 0);
  SVDA* again = hsv_da_new(1);
  again->col[0] = SVCOL{3, 100, 50, 0, 1, 0, nullptr, nullptr, nullptr, {}, 0};
  ASSERT_EQ(hsv_da_alloc_pooled(again, 10), 0);
  EXPECT_EQ(hsv_pool_blocks(), 2);
  hsv_da_free(again);
  hsv_pool_free_all();
}

}  // namespace


namespace {

// The same layer on PostgreSQL: the key service from a database without key table, rows with a
// failing row, a fetch with its conversions, parameters and the unique index from the catalogue.
TEST(RowvaultOraPostgres, KeyServiceRowsDescriptionsAndUniqueIndex)
{
  hsv_set_defaults();
  kvpg::Cluster& cl = kvpg::Cluster::shared();
  std::string name = "ora" + std::to_string(getpid());
  cl.exec("CREATE DATABASE " + name);
  SVSESS db;
  std::memset(&db, 0, sizeof db);
  std::memcpy(db.tag, "SVSESS", 7);
  db.mode = HSV_NONBATCH;
  std::string text = std::string(kvpg::Cluster::superuser()) + "/x@pg:" + cl.conninfo(name);
  db.logon = ora_logon(text.c_str());
  ASSERT_NE(db.logon, nullptr) << hsv_ora_code << " " << ora_error_text(nullptr, hsv_ora_code);

  uint32_t v = 0;
  ora_clear();
  EXPECT_EQ(ora_next_id(&db, "T", "K", &v), -1);
  EXPECT_EQ(ora_result(ora_reply_code()), HSNOTABLE);
  ora_clear();
  EXPECT_EQ(ora_set_id(&db, "T", "K", 7, 3), 0);
  EXPECT_EQ(ora_set_id(&db, "T", "K", 100, 3), 0);
  EXPECT_EQ(ora_next_id(&db, "T", "K", &v), 0);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(ora_read_id(&db, "T", "K", &v), 0);
  EXPECT_EQ(v, 10u);

  auto run = [&](const char* sql) {
    ora_clear();
    SVSTMT* sv = ora_prepare(&db, sql, HS_KIND_PLAIN, nullptr, nullptr);
    ASSERT_NE(sv, nullptr) << sql;
    EXPECT_EQ(ora_execute(sv), 0) << sql << " " << hsv_ora_code;
    ora_close(sv);
    ora_commit(&db);
  };
  run("CREATE TABLE p (a NUMBER(5), c DATE, d CHAR(6))");
  run("CREATE UNIQUE INDEX p_a ON p (a)");
  SVDA* par = area({{0, 2, 51, "A"}, {4, 4, 52, "C"}, {3, 7, 50, "D"}}, 3, HSV_MODE_PARAM);
  int16_t keys[3] = {1, 1, 2};
  for (int r = 0; r < 3; r++) {
    put<int16_t>(par, 0, r, keys[r]);
    put<int32_t>(par, 1, r, int32_t(secs(2010, 1, 2, 3, 4, 5 + r)));
    put_text(par, 2, r, "xy");
  }
  ora_clear();
  SVSTMT* ins = ora_prepare(&db, "INSERT INTO p (a, c, d) VALUES (?, ?, ?)", HS_KIND_PLAIN, par, nullptr);
  ASSERT_NE(ins, nullptr) << hsv_ora_code;
  int pos = 0;
  EXPECT_EQ(ora_execute_rows(ins, 3, &pos), -1);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(ora_result(hsv_ora_code), HSDUPLICATE);
  pos = 2;
  EXPECT_EQ(ora_execute_rows(ins, 3, &pos), 0);
  ora_close(ins);
  EXPECT_EQ(ora_commit(&db), 0);

  SVDA* res = area({{0, 2, 51, "A"}, {3, 20, 52, "C"}, {3, 7, 50, "D"}}, 5, HSV_MODE_RESULT);
  res->col[2].dbtype = 96;
  SVSTMT* q = ora_prepare(&db, "SELECT a, c, d FROM p ORDER BY a", HS_KIND_PLAIN, nullptr, res);
  ASSERT_NE(q, nullptr) << hsv_ora_code;
  ASSERT_EQ(ora_execute(q), 0);
  EXPECT_EQ(ora_fetch(q, 5), 2);
  EXPECT_EQ(text_at(res, 1, 1), "20100102030407");
  EXPECT_EQ(text_at(res, 2, 0), "xy");
  ora_close(q);

  SVDA* dp = nullptr;
  SVDA* dr = nullptr;
  ASSERT_EQ(ora_describe_params(&db, "UPDATE p SET d = ? WHERE a = ? AND c < ?", 0, &dp, &dr), 0) << hsv_ora_code;
  ASSERT_EQ(hsv_da_cols(dp), 3);
  EXPECT_STREQ(dp->col[0].name, "D");
  EXPECT_EQ(dp->col[2].subtype & 0xFF, HSV_SUB_DATE);
  hsv_da_free(dp);
  SVDA* u = ora_unique_columns(&db, "p");
  ASSERT_NE(u, nullptr) << hsv_ora_code;
  EXPECT_STREQ(u->col[0].name, "A");
  hsv_da_free(u);

  hsv_da_free(par);
  hsv_da_free(res);
  while (db.stmts)
    ora_close(db.stmts);
  ora_logoff(db.logon);
}

}  // namespace

}  // namespace ora_test
