// Automatic reconnection on PostgreSQL: the database becomes unreachable (its connections ended,
// new ones refused) and reachable again, with a real private cluster.
#include <libpq-fe.h>

#include <string>

#include "pgcluster.h"
#include "rv_testing.h"

namespace pg_reconnect_test {

using namespace rvt;

TEST(RowvaultPostgres, ReconnectsOnceTheDatabaseIsReachableAgain)
{
  kvpg::Cluster& cl = kvpg::Cluster::shared();
  cl.exec("CREATE DATABASE hist");
  const std::string pwd = "Pg-secret-91";

  Kvapp app;
  Config c;
  Alias a;
  a.name = "HIST";
  a.user = kvpg::Cluster::superuser();
  a.pwd = pwd;
  a.conn = "pg:" + cl.conninfo("hist");
  ASSERT_LT(a.conn.size(), 136u);
  a.status = tag(T_STAT, 1);
  a.msg = tag(T_TEXT, 1);
  c.aliases = {a};
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L2"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << rv.output();

  Client cli(app, "CLIENT", 1);
  uint32_t s = cli.open_handle("HIST");
  ASSERT_EQ(cli.exec(cli.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t ins1 = cli.prep_handle(s, "INSERT INTO t VALUES (1)");
  uint32_t ins2 = cli.prep_handle(s, "INSERT INTO t VALUES (2)");
  uint32_t ins3 = cli.prep_handle(s, "INSERT INTO t VALUES (3)");
  ASSERT_EQ(cli.exec(ins1).result, HS_SUCCN);
  ASSERT_EQ(cli.commit(s).result, HS_SUCCN);

  // The database goes away: its sessions are ended and new ones refused.
  cl.exec("ALTER DATABASE hist ALLOW_CONNECTIONS false");
  cl.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = 'hist'");
  Reply lost = cli.exec(ins2);
  EXPECT_EQ(lost.result, HSDBERROR) << lost.text;
  EXPECT_EQ(int32_t(lost.dbcode), -3114) << lost.text;
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 110);
  EXPECT_EQ(read_text(me, tag(T_TEXT, 1)).rfind("ROWVAULT -3114: ", 0), 0u) << read_text(me, tag(T_TEXT, 1));
  // Still away: the reconnection fails, answered once.
  Reply again = cli.exec(ins2);
  EXPECT_NE(again.result, HS_SUCCN) << again.text;
  EXPECT_TRUE(cli.quiet(100));

  // It comes back: the next request reconnects and prepares again.
  cl.exec("ALTER DATABASE hist ALLOW_CONNECTIONS true");
  EXPECT_EQ(cli.exec(ins3).result, HS_SUCCN);
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 10);
  // Serving again, and its message says so rather than the failure that is over.
  EXPECT_EQ(read_text(me, tag(T_TEXT, 1)), "Alias HIST active");
  EXPECT_EQ(cli.commit(s).result, HS_SUCCN);
  EXPECT_EQ(cl.value("hist", "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(cl.value("hist", "SELECT COUNT(*) FROM t WHERE a = 2"), 0);

  EXPECT_EQ(rv.stop(me), 0);
  EXPECT_EQ(app.log().find(pwd), std::string::npos);
  EXPECT_EQ(rv.output().find(pwd), std::string::npos);
  EXPECT_EQ(read_text(me, tag(T_TEXT, 1)).find(pwd), std::string::npos);
}

}  // namespace pg_reconnect_test
