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
    // Ten samples, however long the machine takes for them: each waits for the logger's row,
    // and the first for the historian's logon and the table's creation. 150 s bounds the run.
    Demo demo(db, 150, p.name, p.kvapp, {{"DEMO_SAMPLES", "10"}});
    int rc = demo.wait_exit(190000);
    const std::string& out = demo.output();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Running for 10 samples (at most 150 s;"), std::string::npos) << out;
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
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "| rows ") >= 10; }, 60000))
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

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text)
{
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);)
    out.push_back(l);
  return out;
}

// The demo as a person runs it (`DEMO_SECONDS=20 make demo`: every road, the default sample period
// and rows): it fits a terminal of 100 columns and a screen of 120 lines, a progress line every
// two seconds when the output is no terminal, results in words, each logged row once (the first
// and the last five of the table, Datagate's first and last), and it ends well.
TEST(Demo, ATwentySecondRunOfEveryRoadReadsInAHundredColumns)
{
  Place p;
  Demo demo("sqlite", 20, p.name, p.kvapp, {{"DEMO_PERIOD_MS", ""}, {"DEMO_ROWS", ""}, {"DEMO_ROADS", ""}});
  int rc = demo.wait_exit(240000);
  const std::string& out = demo.output();
  ASSERT_EQ(rc, 0) << out;
  std::vector<std::string> lines = lines_of(out);
  EXPECT_LT(lines.size(), 120u) << out;
  int progress = 0;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 100u) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    if (l.find(" s | sample ") != std::string::npos) progress++;
  }
  // One every two seconds, or fewer on a loaded machine (each line asks every road's tasks).
  EXPECT_GE(progress, 3) << out;
  EXPECT_LE(progress, 11) << out;
  EXPECT_EQ(out.find("0x0000"), std::string::npos) << out;
  for (const char* road : {" | PLC ok", " | alarms ", " | SPC ", "Read back through Datagate", "The SPC (application"})
    EXPECT_NE(out.find(road), std::string::npos) << road << "\n" << out;

  // The table: its count, the first five and the last five rows, as the plant made them.
  // More rows than the ten the table shows, so that "rows more" stands between them; the run is
  // a person's twenty seconds, which a loaded machine fills with fewer samples than the period's.
  const long last = last_sample(out);
  ASSERT_GT(last, 10) << out;
  EXPECT_NE(out.find("The logged rows (table PLANTLOG, " + std::to_string(last) + " rows; the first 5 and the last 5):"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("      ... | (" + std::to_string(last - 10) + " rows more)\n"), std::string::npos) << out;
  std::vector<Row> shown = printed_rows(out);
  ASSERT_EQ(shown.size(), 5u) << out;  // the table goes on after "..." with the last five
  std::vector<Row> all = database_rows(p.kvapp + "/plant.db");
  expect_complete(all, last, "in the database");
  size_t tail = out.find(" rows more)\n");
  ASSERT_NE(tail, std::string::npos);
  std::istringstream rest(out.substr(tail + 12));
  std::string line;
  for (long k = last - 4; k <= last && std::getline(rest, line); k++) {
    Row r;
    ASSERT_TRUE(table_row(line, &r)) << line;
    EXPECT_EQ(r.sample, k);
    EXPECT_EQ(r.time, all[size_t(k - 1)].time);
    EXPECT_EQ(r.level, all[size_t(k - 1)].level);
  }
  for (size_t k = 0; k < shown.size(); k++) EXPECT_EQ(shown[k].sample, long(k + 1));
  // Each row once: no row line of the table and of Datagate's read-back but the ones above.
  int row_lines = 0;
  for (const std::string& l : lines) {
    Row r;
    if (table_row(l, &r) && r.sample > 0) row_lines++;
  }
  EXPECT_EQ(row_lines, 10) << out;
  EXPECT_NE(out.find("    the first row      1 | "), std::string::npos) << out;
  EXPECT_NE(out.find("    the last row       " + std::to_string(last) + " | "), std::string::npos) << out;
  expect_nothing_left(p.name, out, p.kvapp);
}

// The logger's table names a column the database's table lacks: the logger commits no row, and
// the run fails naming the logger's road, with the line of Tablelog's daily log that names the
// column (on SQLite and on PostgreSQL). The Kvapp is the demo's own with one more logged column.
// A copy of the demo Kvapp in text form below `dir`, for a test to change (DEMO_SOURCE).
std::string copy_of_demo(const std::string& dir)
{
  const std::string source = dir + "/plant-demo";
  std::filesystem::copy(std::string(KV_SOURCE_DIR) + "/examples/plant-demo", source,
                        std::filesystem::copy_options::recursive);
  return source;
}

TEST(Demo, ALoggedColumnMissingFromTheSchemaFailsNamingTheLoggerAndTheColumn)
{
  kvkit::TempDir src{"dmsrc"};
  const std::string source = copy_of_demo(src.path);
  const std::string table = source + "/plant/ct/tablelog.txt";
  std::string text = kvkit::slurp(table);
  size_t pump = text.find(" PUMP ");
  ASSERT_NE(pump, std::string::npos) << text;
  size_t from = text.rfind('\n', pump) + 1, to = text.find('\n', pump) + 1;
  std::string row = text.substr(from, to - from);
  row.replace(pump - from, 6, " PH   ");
  text.insert(to, row);
  std::ofstream(table, std::ios::trunc) << text;

  for (std::string db : {"sqlite", "postgres"}) {
    SCOPED_TRACE(db);
    Place p;
    // Three samples, however long they take: the plant takes the next one once the logger has
    // answered the last, so that by the third the logger has had the database's refusal of the
    // first row (on a loaded machine a 3-s run had not).
    Demo demo(db, 100, p.name, p.kvapp, {{"DEMO_ROADS", "none"}, {"DEMO_SOURCE", source}, {"DEMO_SAMPLES", "3"}});
    int rc = demo.wait_exit(150000);
    const std::string& out = demo.output();
    EXPECT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("demo: the logger road did not do its job: TABLELOG committed no row of the plant's "),
              std::string::npos)
        << out;
    size_t says = out.find("  TABLELOG daily log ");
    ASSERT_NE(says, std::string::npos) << out;
    // The log's line, indented under the file's name, names the column (as a word of its own).
    std::string why, l;
    std::istringstream in(out.substr(says));
    std::getline(in, l);
    while (std::getline(in, l) && l.rfind("    ", 0) == 0) why += " " + l.substr(4);
    for (char& c : why) c = char(std::toupper(static_cast<unsigned char>(c)));
    bool named = false;
    for (size_t at = 0; (at = why.find("PH", at)) != std::string::npos; at += 2) {
      auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
      named = named || (!word(why[at - 1]) && (at + 2 >= why.size() || !word(why[at + 2])));
    }
    EXPECT_TRUE(named) << why << "\n" << out;
    EXPECT_NE(out.find("demo: failed: the road logger did not do its job"), std::string::npos) << out;
    expect_nothing_left(p.name, out, p.kvapp);
  }
}


// A task a user adds to a road's start list (here the logger's) is in the Kvapp's start list, is
// started by the script after the tasks before it with its arguments, and is stopped right after
// the plant, in order.
TEST(Demo, ATaskAddedToARoadsStartListIsStartedAndStoppedByTheScript)
{
  kvkit::TempDir src{"dmsrc"};
  const std::string source = copy_of_demo(src.path);
  const std::string added = "PEERX  OPERATOR  PLANT  STATUS[11]  TEXT[11]  kvrunpeer  PEERX added by hand\n";
  std::ofstream(source + "/start/logger.txt", std::ios::app) << added;
  Place p;
  Demo demo("sqlite", 3, p.name, p.kvapp, {{"DEMO_ROADS", "none"}, {"DEMO_SOURCE", source}});
  int rc = demo.wait_exit(120000);
  const std::string& out = demo.output();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(kvkit::slurp(p.kvapp + "/startlist.txt").find("PEERX     OPERATOR  PLANT  STATUS[11] TEXT[11]  kvrunpeer PEERX added by hand\n"),
            std::string::npos)
      << kvkit::slurp(p.kvapp + "/startlist.txt");
  size_t logger = out.find("  TABLELOG          running (process "), peer = out.find("  PEERX             running (process "),
         plant = out.find("  PLANTSIM          running (process ");
  ASSERT_NE(peer, std::string::npos) << out;
  EXPECT_LT(logger, peer) << out;
  EXPECT_LT(peer, plant) << out;
  EXPECT_NE(out.find("Stopping: PLANTSIM, PEERX, TABLELOG, ROWVAULT, PILOT, then the application"), std::string::npos) << out;
  std::istringstream notes(kvkit::slurp(p.kvapp + "/peers.log"));
  std::vector<std::string> words[2];
  for (auto& w : words) {
    std::string line;
    std::getline(notes, line);
    std::istringstream in(line);
    for (std::string x; in >> x;) w.push_back(x);
  }
  ASSERT_EQ(words[0].size(), 7u) << kvkit::slurp(p.kvapp + "/peers.log");
  EXPECT_EQ(std::vector<std::string>(words[0].begin() + 1, words[0].end()),
            (std::vector<std::string>{"start", "PEERX", std::to_string(number_after(out, "PEERX             running (process ")),
                                      "added", "by", "hand"}));
  ASSERT_EQ(words[1].size(), 4u) << kvkit::slurp(p.kvapp + "/peers.log");
  EXPECT_EQ(words[1][1], "stop");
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
