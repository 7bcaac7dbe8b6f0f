// The key service under two servers on one database: processes of their own, each with its own
// database session, reserve values of one serial id at the same time. Every value is handed out
// once and none is skipped, on a SQLite file and on PostgreSQL.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hsproto.h"
#include "hsv_ora.h"
#include "hsv_session.h"
#include "pgcluster.h"
#include "rowvault.h"

namespace keys_race_test {

namespace {

namespace fs = std::filesystem;

constexpr int kProcs = 2;
constexpr int kEach = 150;

bool open_session(SVSESS& db, const std::string& logon)
{
  std::memset(&db, 0, sizeof db);
  std::memcpy(db.tag, "SVSESS", 7);
  db.mode = HSV_NONBATCH;
  db.logon = ora_logon(logon.c_str());
  return db.logon != nullptr;
}

void close_session(SVSESS& db)
{
  while (db.stmts)
    ora_close(db.stmts);
  ora_logoff(db.logon);
}

// Runs kProcs processes that each reserve kEach values and write them to a pipe; returns all
// values (a failed reservation is written as 0).
std::vector<uint32_t> race(const std::string& logon)
{
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      hsv_set_defaults();
      hsv.ora_timeout = 30;  // a busy SQLite file is waited for, long enough for a loaded machine
      SVSESS db;
      if (!open_session(db, logon))
        _exit(2);
      for (int i = 0; i < kEach; i++) {
        uint32_t v = 0;
        ora_clear();
        if (ora_next_id(&db, "SPC_SID_TBL", "MEAS_HIST:17", &v) != 0)
          v = 0;
        if (write(fds[1], &v, sizeof v) != sizeof v)
          _exit(3);
      }
      close_session(db);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(fds[1]);
  std::vector<uint32_t> got;
  uint32_t v;
  while (read(fds[0], &v, sizeof v) == sizeof v)
    got.push_back(v);
  close(fds[0]);
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  return got;
}

void expect_one_to_n(std::vector<uint32_t> got)
{
  ASSERT_EQ(got.size(), size_t(kProcs * kEach));
  std::sort(got.begin(), got.end());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], uint32_t(i + 1)) << "value " << i + 1 << " missing or given twice";
}

void create_key(const std::string& logon)
{
  hsv_set_defaults();
  SVSESS db;
  ASSERT_TRUE(open_session(db, logon)) << hsv_ora_code;
  ora_clear();
  ASSERT_EQ(ora_set_id(&db, "SPC_SID_TBL", "MEAS_HIST:17", 0, 1), 0) << hsv_ora_code;
  close_session(db);
}

TEST(RowvaultKeyRace, TwoServersOnOneSqliteFileHandOutEveryValueOnce)
{
  char tmpl[] = "/tmp/rvrace-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string logon = "historian/pw@" + dir + "/hist.db";
  create_key(logon);
  expect_one_to_n(race(logon));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(RowvaultKeyRace, TwoServersOnOnePostgresDatabaseHandOutEveryValueOnce)
{
  kvpg::Cluster& cl = kvpg::Cluster::shared();
  std::string name = "race" + std::to_string(getpid());
  cl.exec("CREATE DATABASE " + name);
  std::string logon = std::string(kvpg::Cluster::superuser()) + "/x@pg:" + cl.conninfo(name);
  create_key(logon);
  expect_one_to_n(race(logon));
}

}  // namespace

}  // namespace keys_race_test
