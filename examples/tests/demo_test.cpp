// The demo road end to end, through the run script itself: the kernel application, its run manager
// stand-in, Rowvault on the database, Tablelog logging on the plant's sample number, the simulated
// plant; then the rows as the script prints them and as the database holds them, and that nothing
// is left behind: no process of the application, no shared-memory object of it. Also a Ctrl-C in
// the middle of the run, sent to the script's whole process group as a terminal would: every row
// committed before it is still there and the rows go on without a gap to the plant's last sample.
// And the road started by the test itself: Tablelog killed and started again, Statefix on it.
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <filesystem>
#include <tuple>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvtestkit.h"
#include "kvtestplant.h"
#include "simplant.h"
#include "demo_road.h"
#include "demo_script.h"

namespace demo_test {

namespace {

using namespace demo;

// A Kvapp directory of the test (removed at the end, whatever the script left in it).
TEST(Demo, RunsTheRoadAndPrintsEveryRow)
{
  for (std::string db : {"sqlite", "postgres"}) {
    SCOPED_TRACE(db);
    Place p;
    Demo demo(db, 3, p.name, p.kvapp);
    int rc = demo.wait_exit(90000);
    const std::string& out = demo.output();
    ASSERT_EQ(rc, 0) << out;
    long last = last_sample(out);
    EXPECT_GE(last, 10) << out;
    EXPECT_NE(out.find("the logger has committed all"), std::string::npos) << out;
    std::vector<Row> rows = printed_rows(out);
    expect_complete(rows, last, "printed");
    if (db == "sqlite") {
      EXPECT_NE(out.find("Database file: " + p.kvapp + "/plant.db"), std::string::npos) << out;
      expect_complete(database_rows(p.kvapp + "/plant.db"), last, "in the database");
    }
    expect_nothing_left(p.name, out, p.kvapp);
  }
}

TEST(Demo, CtrlCStopsInOrderAndKeepsEveryCommittedRow)
{
  Place p;
  Demo demo("sqlite", 120, p.name, p.kvapp);
  // Well into the run: rows are committed and more are coming.
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "rows committed") >= 10; }, 60000))
      << demo.output();
  std::vector<Row> before = database_rows(p.kvapp + "/plant.db");
  ASSERT_GE(before.size(), 5u);
  demo.interrupt();
  int rc = demo.wait_exit(60000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 130) << out;
  EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
  long last = last_sample(out);
  ASSERT_GE(last, long(before.size())) << out;
  std::vector<Row> after = database_rows(p.kvapp + "/plant.db");
  expect_kept(before, after, last);
  expect_complete(printed_rows(out), last, "printed after Ctrl-C");
  expect_nothing_left(p.name, out, p.kvapp);
}


// ---- the road without the script: a task killed, started again; Statefix on it ----

TEST(Demo, KilledLoggerStartsAgainAndStatefixKeepsTheHealthyRoad)
{
  Road road;
  ASSERT_TRUE(road.up());
  ASSERT_TRUE(kvkit::eventually([&] { return road.rows().size() >= 5; }, 30000, 50)) << road.outputs();

  // Tablelog dies mid-run, at any point of its work (it may hold the kernel lock).
  std::vector<Row> before = road.rows();
  road.tasks["TABLELOG"]->kill_now();
  before = road.rows();  // everything committed until the kill
  ASSERT_FALSE(before.empty());
  long sample = std::atol(road.tag("SAMPLE").c_str());
  // The plant and the historian go on, and the console answers.
  EXPECT_TRUE(kvkit::eventually([&] { return std::atol(road.tag("SAMPLE").c_str()) >= sample + 2; }, 10000, 50));
  EXPECT_TRUE(road.alive("ROWVAULT"));
  EXPECT_TRUE(road.alive("PLANTSIM"));
  // (the historian serves the restarted logger below)

  // Started again the way the run manager does: its entry is taken over, and it logs again.
  ASSERT_TRUE(road.start("TABLELOG", 1, {kBin + "/tablelog", "-L"}));
  long restart = std::atol(road.tag("SAMPLE").c_str());
  EXPECT_TRUE(kvkit::eventually([&] { return max_sample(road.rows()) > restart + 3; }, 30000, 100))
      << road.tasks["TABLELOG"]->output();
  EXPECT_TRUE(road.alive("TABLELOG")) << road.tasks["TABLELOG"]->output();
  std::vector<Row> after = road.rows();
  std::map<long, Row> now;
  for (const Row& r : after) now[r.sample] = r;
  for (const Row& r : before) {
    ASSERT_TRUE(now.count(r.sample)) << "committed row " << r.sample << " is lost";
    EXPECT_EQ(now[r.sample].time, r.time);
    EXPECT_EQ(now[r.sample].level, r.level);
  }

  // Statefix repairs nothing on the healthy road: every task and the run manager live on.
  auto [rc, out] = road.statefix({"-a", "-r", "-d", "-f"});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out.find("(REPAIR)"), std::string::npos) << out;
  for (const char* t : {"PILOT", "ROWVAULT", "TABLELOG", "PLANTSIM"}) EXPECT_TRUE(road.alive(t)) << t << "\n" << out;
  long rows_then = long(road.rows().size());
  EXPECT_TRUE(kvkit::eventually([&] { return long(road.rows().size()) > rows_then; }, 10000, 50));

  // Without its run manager the instance counts as abandoned: the repair ends its tasks and,
  // for instance 0, deletes the application.
  road.tasks["PILOT"]->kill_now();
  std::tie(rc, out) = road.statefix({"-a", "-r", "-d"});
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("Task 0:0 (PILOT) is dead but instance 0 is still running"), std::string::npos) << out;
  EXPECT_NE(out.find("(REPAIR) Deleting RTDB"), std::string::npos) << out;
  for (const char* t : {"ROWVAULT", "TABLELOG", "PLANTSIM"}) {
    EXPECT_NE(out.find(std::string("(") + t + ") (SIGTERM)"), std::string::npos) << t << "\n" << out;
    EXPECT_GE(road.tasks[t]->wait_exit(10000), 0) << t;
  }
  EXPECT_TRUE(kvkit::eventually([&] { return kva_objects(road.p.name, -1).empty(); }, 10000, 50));
}
}  // namespace

}  // namespace demo_test
