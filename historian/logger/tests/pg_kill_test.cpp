// Tablelog and Rowvault on a private PostgreSQL cluster that is killed (server and backends at
// once, SIGKILL) while rows are on their way, and started again: every sample Tablelog took is in
// the table exactly once.
#include <libpq-fe.h>

#include <string>

#include "pgcluster.h"
#include "tl_plant.h"

namespace pg_kill_test {

using namespace tlt;

namespace {

void pg_run(const kvpg::Cluster& cl, const std::string& sql)
{
  PGconn* c = PQconnectdb(cl.conninfo("hist").c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
}

}  // namespace

TEST(TablelogPostgres, EverySampleIsStoredOnceThoughTheDatabaseIsKilledAndStartedAgain)
{
  kvpg::Cluster cl(true);  // its own: it is killed
  cl.exec("CREATE DATABASE hist");
  pg_run(cl, "CREATE TABLE samples (val INTEGER, stamp VARCHAR(20))");

  Plant p;
  ASSERT_TRUE(p.ok());
  histkit::Alias a;
  a.name = "HIST";
  a.user = kvpg::Cluster::superuser();
  a.pwd = "";
  a.conn = "pg:" + cl.conninfo("hist");
  ASSERT_LT(a.conn.size(), 136u);
  p.write_aliases({a});
  Job j;
  j.job = "SAMPLES";
  j.table = "SAMPLES";
  j.log_trig = tag(T_DIG, 0);
  j.cols = {{tag(T_LNG, 1), "VAL"}, {NOTAG, "STAMP", 0, 0, 1}};
  p.write_jobs({j});
  p.write_text(time_tag(), "20261217120000");
  Rowvault rv(p);
  ASSERT_TRUE(rv.ready());
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg() << tl.output();

  // Each sample is taken by Tablelog before the next is written, as fast as it takes them: the
  // trigger's fall is taken only in the pass after the row of its rise was read.
  int n = 0;
  auto samples = [&](int count) {
    for (int i = 0; i < count; i++) {
      p.write_int(tag(T_LNG, 1), ++n);
      tl.put(tag(T_DIG, 0), 1);
      tl.put(tag(T_DIG, 0), 0);
    }
  };
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    samples(25);
    cl.kill_server();
    samples(10);
    ASSERT_NO_THROW(cl.start_server());
    samples(15);
  }
  bool all = eventually([&] { return cl.value("hist", "SELECT COUNT(DISTINCT val) FROM samples") == n; }, 60000);
  EXPECT_TRUE(all) << cl.value("hist", "SELECT COUNT(DISTINCT val) FROM samples") << " of " << n << " samples stored\n"
                   << tl.msg() << "\n"
                   << p.daily_log();
  EXPECT_EQ(cl.value("hist", "SELECT COUNT(*) FROM samples"), n) << p.daily_log();
  EXPECT_EQ(cl.value("hist", "SELECT COUNT(*) FROM samples WHERE val < 1 OR val > " + std::to_string(n)), 0);
  EXPECT_EQ(tl.stop(), 0);
}

}  // namespace pg_kill_test
