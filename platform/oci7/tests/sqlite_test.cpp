// sqlite_test.cpp: what only the embedded backend does: one shared connection per file in WAL mode,
// busy and lost databases, and files that are not databases.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <deque>
#include <string>
#include <unistd.h>

#include "oci7.h"
#include "testdb.h"

namespace sqlite_test {

using kvtest::Cur;
using kvtest::error_text;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Each test has a directory of its own. Logons go through the layer, while raw_ is a separate
// SQLite connection that sees what has really been committed to the file.
class Sqlite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kvtest::make_temp_dir("kvoci7-sqlite");
    path_ = dir_ + "/hist.db";
  }
  // Both sides close the file before the directory goes, since SQLite keeps its log and
  // shared-memory files beside the database while it is in use.
  void TearDown() override {
    for (OCI_LDA &l : ldas_)
      if (l.magic == OCI_MAGIC_LDA) ologof(&l);
    if (raw_) sqlite3_close(raw_);
    kvtest::remove_tree(dir_);
  }
  // A logon data area that the fixture logs off at the end.
  OCI_LDA &lda() { return ldas_.emplace_back(); }
  // Every logon carries the same recognisable password, so that LogonFailures can search the
  // messages for it.
  int logon(OCI_LDA &lda, const std::string &connect) {
    std::string t = "hist/Pw-Secret-9@" + connect;
    return olog(&lda, nullptr, t.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  }
  int run(OCI_LDA &lda, const std::string &sql) {
    Cur c(lda);
    return c.run(sql);
  }
  // A connection of another program on the same file (not shared with the layer's).
  sqlite3 *raw() {
    // Opened at first use. SQLite creates a missing database, which lets a test fill the file
    // before the layer logs on.
    if (!raw_) sqlite3_open(path_.c_str(), &raw_);
    return raw_;
  }
  // Returns -1 when the table cannot be read, which keeps a missing table apart from an empty one.
  // Finalizing a null statement does nothing, so the failed prepare needs no path of its own.
  int raw_count(const char *table) {
    sqlite3_stmt *s = nullptr;
    std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    int n = -1;
    if (sqlite3_prepare_v2(raw(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  }

  std::string dir_, path_;
  sqlite3 *raw_ = nullptr;
  // A deque, because tests hold references to two areas at once and emplace_back must not move the
  // first.
  std::deque<OCI_LDA> ldas_;
};

TEST_F(Sqlite, LogonsOnOneFileShareOneConnectionAndNeverBlock) {
  OCI_LDA &a = lda(), &b = lda();
  ASSERT_EQ(0, logon(a, path_));
  // Another spelling of the same file reaches the same connection.
  ASSERT_EQ(0, logon(b, "sqlite:" + dir_ + "/./hist.db"));
  ASSERT_EQ(0, run(a, "CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, run(a, "INSERT INTO S VALUES (1)"));
  // Separate connections would wait for a's write lock here.
  ASSERT_EQ(0, run(b, "INSERT INTO S VALUES (2)"));
  EXPECT_EQ((Rows{{"2"}}), kvtest::query(b, "SELECT COUNT(*) FROM S"));
  // The table itself is found, so CREATE TABLE was committed at once while both inserts are still
  // pending.
  EXPECT_EQ(0, raw_count("S")) << "nothing is committed yet";
  ASSERT_EQ(0, ocom(&b));
  EXPECT_EQ(2, raw_count("S")) << "one transaction for both logons";
}

// Commit and rollback act on the shared transaction only when the calling logon has changed
// something in it. The reader has only queried at first, so the writer's row is still there, and
// still uncommitted, after both of its calls.
TEST_F(Sqlite, ALogonWithoutChangesEndsNobodysTransaction) {
  OCI_LDA &writer = lda(), &reader = lda();
  ASSERT_EQ(0, logon(writer, path_));
  ASSERT_EQ(0, logon(reader, path_));
  ASSERT_EQ(0, run(writer, "CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, run(writer, "INSERT INTO S VALUES (1)"));
  EXPECT_EQ((Rows{{"1"}}), kvtest::query(reader, "SELECT COUNT(*) FROM S"));
  ASSERT_EQ(0, orol(&reader));
  ASSERT_EQ(0, ocom(&reader));
  EXPECT_EQ(0, raw_count("S"));
  ASSERT_EQ(0, ocom(&writer));
  EXPECT_EQ(1, raw_count("S"));
  // A rollback by a logon that changed data undoes the changes of every logon on the file.
  ASSERT_EQ(0, run(writer, "INSERT INTO S VALUES (2)"));
  ASSERT_EQ(0, run(reader, "INSERT INTO S VALUES (3)"));
  ASSERT_EQ(0, orol(&reader));
  // Rows 2 and 3 are both gone, although the rollback came from the logon that had inserted 3. The
  // committed row 1 remains.
  EXPECT_EQ((Rows{{"1"}}), kvtest::query(writer, "SELECT COUNT(*) FROM S"));
  // The writer's commit succeeds even though the other logon has already ended the transaction.
  ASSERT_EQ(0, ocom(&writer));
}

// WAL mode is recorded in the database file, so a connection that never set it can read it back.
TEST_F(Sqlite, FileIsInWalMode) {
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  ASSERT_EQ(0, run(a, "CREATE TABLE S (K INTEGER)"));
  sqlite3_stmt *s = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw(), "PRAGMA journal_mode", -1, &s, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(s));
  EXPECT_STREQ("wal", reinterpret_cast<const char *>(sqlite3_column_text(s, 0)));
  // After the comparison, because the column's text belongs to the statement and goes with it.
  sqlite3_finalize(s);
}

TEST_F(Sqlite, BusyWhileAnotherProgramWritesThenSucceeds) {
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  ASSERT_EQ(0, run(a, "CREATE TABLE S (K INTEGER)"));
  // BEGIN IMMEDIATE takes SQLite's single write lock straight away and the open transaction keeps
  // it until the COMMIT below.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw(), "BEGIN IMMEDIATE; INSERT INTO S VALUES (9)", nullptr,
                                    nullptr, nullptr));
  Cur c(a);
  ASSERT_EQ(0, c.parse("INSERT INTO S VALUES (1)"));
  EXPECT_EQ(-3123, c.exec());
  EXPECT_EQ(-3123, c.cda.rc);
  EXPECT_NE(std::string::npos,
            error_text(a, -3123).find("ORA-03123: operation would block (SQLite: "))
      << error_text(a, -3123);
  // Reading is not blocked by the other program's write.
  EXPECT_EQ((Rows{{"0"}}), kvtest::query(a, "SELECT COUNT(*) FROM S"));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw(), "COMMIT", nullptr, nullptr, nullptr));
  // The same cursor runs without a new parse, so the busy failure left its statement usable.
  EXPECT_EQ(0, c.exec());
  ASSERT_EQ(0, ocom(&a));
  EXPECT_EQ(2, raw_count("S"));
}

// On POSIX systems an open file can still be written after its name is removed, and such rows
// would vanish at the last close. The layer must therefore notice the missing file and not report
// success.
TEST_F(Sqlite, RemovedDatabaseFileIsALostConnection) {
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  ASSERT_EQ(0, run(a, "CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, unlink(path_.c_str()));
  EXPECT_EQ(-3114, run(a, "INSERT INTO S VALUES (1)"));
  EXPECT_NE(std::string::npos, error_text(a, -3114).find("ORA-03114")) << error_text(a, -3114);
  // The historian logs off and on again: a new, empty file.
  ASSERT_EQ(0, ologof(&a));
  ASSERT_EQ(0, logon(a, path_));
  // 942, table or view does not exist: the new file knows nothing of S.
  EXPECT_EQ(942, run(a, "INSERT INTO S VALUES (1)"));
}

// All three failures share the number 12154, so the words in the message have to tell them apart.
// The text file is longer than the 100 bytes of an SQLite header, so the reader has a full header
// to reject.
TEST_F(Sqlite, LogonFailures) {
  FILE *f = std::fopen(path_.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fputs(
      "this is not a database file, it is a text of more than a hundred bytes so that the "
      "reader sees a header that is wrong in every byte it looks at.\n",
      f);
  std::fclose(f);
  struct Case {
    std::string connect;
    const char *words;
  } cases[] = {
      {path_, "not a database"},
      {dir_ + "/missing/x.db", "does not exist"},
      {dir_, "unable to open"},
  };
  for (const Case &c : cases) {
    OCI_LDA &l = lda();
    EXPECT_EQ(12154, logon(l, c.connect)) << c.connect;
    char buf[300];
    oerhms(&l, l.rc, buf, sizeof buf);
    EXPECT_NE(std::string::npos, std::string(buf).find(c.words)) << buf;
    EXPECT_EQ(std::string::npos, std::string(buf).find("Pw-Secret")) << buf;
  }
}

TEST_F(Sqlite, TablesMadeByOtherProgramsDescribeByAffinity) {
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw(), "CREATE TABLE O (T TEXT, I INT, R REAL, B BLOB, X)",
                                    nullptr, nullptr, nullptr));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(raw(), "INSERT INTO O VALUES ('a', 1, 1.5, x'00ff', 'x')",
                                    nullptr, nullptr, nullptr));
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  Cur c(a);
  ASSERT_EQ(0, c.parse("SELECT T, I, R, B, X FROM O"));
  short want[] = {8, 2, 2, 24, 24};
  for (int pos = 1; pos <= 5; pos++) {
    short type = 0;
    ASSERT_EQ(0, odescr(&c.cda, pos, nullptr, &type, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr));
    EXPECT_EQ(want[pos - 1], type) << pos;
  }
  EXPECT_EQ((Rows{{"a", "1", "1.5"}}), kvtest::query(a, "SELECT T, I, R FROM O"));
}

// Whether another program could checkpoint and restart the log, which no open read may hinder.
static int truncate_checkpoint_busy(sqlite3 *db) {
  sqlite3_stmt *s = nullptr;
  int busy = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    busy = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return busy;
}

// A read left open pins the log, so the layer should end it as soon as the last row is known,
// without waiting for the caller to ask for the end of data.
TEST_F(Sqlite, FinishedLookupsHoldNoReadTransaction) {
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  ASSERT_EQ(0, run(a, "CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, run(a, "INSERT INTO S VALUES (1)"));
  ASSERT_EQ(0, run(a, "INSERT INTO S VALUES (2)"));
  ASSERT_EQ(0, ocom(&a));
  // A lookup fetches its one row and never asks for the end of data, as the key service does.
  Cur q(a);
  ASSERT_EQ(0, q.parse("SELECT K FROM S WHERE K = 1"));
  int k = 0;
  ASSERT_EQ(0,
            odefin(&q.cda, 1, &k, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofetch(&q.cda));
  EXPECT_EQ(1, k);
  // Only one row was fetched and 1403 was never returned, yet the read is already over while the
  // cursor is still open.
  EXPECT_EQ(0, truncate_checkpoint_busy(raw()));
  // A query stopped half way holds its read until it ends.
  ASSERT_EQ(0, run(a, "INSERT INTO S VALUES (3)"));
  ASSERT_EQ(0, ocom(&a));
  Cur all(a);
  int ks[2] = {0, 0};
  ASSERT_EQ(0, all.parse("SELECT K FROM S ORDER BY K"));
  ASSERT_EQ(
      0, odefin(&all.cda, 1, ks, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, all.exec());
  ASSERT_EQ(0, ofetch(&all.cda));
  // Row 1 of three has been delivered, so the read is still needed.
  EXPECT_EQ(1, truncate_checkpoint_busy(raw()));
  ASSERT_EQ(0, ofen(&all.cda, 2));
  EXPECT_EQ(3, ks[1]);
  // Rows 2 and 3 filled the array exactly, and the read ended with them. The end of data is
  // reported by the next fetch, which needs no open read.
  EXPECT_EQ(0, truncate_checkpoint_busy(raw()));
  EXPECT_EQ(1403, ofetch(&all.cda));
}

// SQLite makes an index of its own for the constraint, so its name is looked up and not assumed.
// UNIQUE (B, A) reverses the order of the table's columns, which shows that COLUMN_POSITION
// follows the constraint.
TEST_F(Sqlite, UniqueConstraintsAreInTheCatalogue) {
  OCI_LDA &a = lda();
  ASSERT_EQ(0, logon(a, path_));
  ASSERT_EQ(0, run(a, "CREATE TABLE K (A INTEGER, B INTEGER, UNIQUE (B, A))"));
  Rows r = kvtest::query(
      a, "SELECT INDEX_NAME FROM ALL_INDEXES WHERE TABLE_NAME = 'K' AND UNIQUENESS = 'UNIQUE'");
  // Guards r[0][0] in the next query.
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ((Rows{{"B"}, {"A"}}),
            kvtest::query(a, "SELECT COLUMN_NAME FROM ALL_IND_COLUMNS WHERE INDEX_NAME = '" +
                                 r[0][0] + "' ORDER BY COLUMN_POSITION"));
}

}  // namespace

}  // namespace sqlite_test
