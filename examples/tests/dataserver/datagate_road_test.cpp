// The demo with its rows read back through Datagate, through the run script itself: on SQLite and
// on the private PostgreSQL cluster the rows dgclient prints are exactly the rows in the database,
// next to the historian's count; Datagate ends by itself and nothing of it is left: no process, no
// socket or class entry, no registration. A terminal's Ctrl-C while the road waits for Datagate
// does not kill it midway: it still ends by itself and leaves nothing.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_road.h"
#include "demo_script.h"
#include "kvtestkit.h"

namespace datagate_road_test {

namespace {

using namespace demo;

// The lines dgclient printed into run/dgclient.out, from the command `from` to the next command
// or the end of its output.
std::vector<std::string> client_section(const std::string& kvapp, const std::string& from)
{
  std::vector<std::string> lines;
  std::string out = "\n" + kvkit::slurp(kvapp + "/run/dgclient.out");
  size_t at = out.find("\n" + from + " 0x");
  if (at == std::string::npos)
    return lines;
  std::istringstream in(out.substr(at + 1));
  std::string line;
  std::getline(in, line);
  lines.push_back(line);
  while (std::getline(in, line)) {
    if (line.find(" 0x") != std::string::npos && line.find('|') == std::string::npos)
      break;  // the next command
    lines.push_back(line);
  }
  return lines;
}

// The rows of the Datagate query (after its title and the field names).
std::vector<Row> datagate_rows(const std::string& kvapp)
{
  std::vector<Row> rows;
  std::vector<std::string> q = client_section(kvapp, "query");
  Row r;
  for (size_t i = 2; i < q.size() && table_row(q[i], &r); i++)
    rows.push_back(r);
  return rows;
}

void expect_same_rows(const std::vector<Row>& got, const std::vector<Row>& want, const std::string& what)
{
  SCOPED_TRACE(what);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].sample, want[i].sample);
    EXPECT_EQ(got[i].time, want[i].time) << "sample " << want[i].sample;
    EXPECT_NEAR(got[i].level, want[i].level, 1e-9 * std::max(1.0, std::fabs(want[i].level))) << "sample " << want[i].sample;
    EXPECT_NEAR(got[i].temp, want[i].temp, 1e-9 * std::max(1.0, std::fabs(want[i].temp))) << "sample " << want[i].sample;
    EXPECT_EQ(got[i].pump, want[i].pump) << "sample " << want[i].sample;
  }
}

// Nothing of Datagate is left: its process, its COM directory, its keys in the registry.
void expect_datagate_gone(const std::string& out, const std::string& kvapp)
{
  long pid = number_after(out, "datagate (process ");
  if (pid > 0) {
    // An ended process that its new parent has not reaped yet is gone too.
    std::string stat = kvkit::slurp("/proc/" + std::to_string(pid) + "/stat");
    bool running = stat.find("(datagate) ") != std::string::npos && stat.find(") Z ") == std::string::npos;
    EXPECT_FALSE(running) << "datagate " << pid << " is left: " << stat;
  }
  EXPECT_FALSE(std::filesystem::exists(kvapp + "/run/com")) << "the COM directory is left";
  // The client's output, where the server it started writes too (sanitizer builds: their reports).
  std::string client = kvkit::slurp(kvapp + "/run/dgclient.out");
  EXPECT_EQ(sanitizer_faults(client), "") << client;
  std::string hive = kvkit::slurp(kvapp + "/registry/HKEY_CLASSES_ROOT.reg");
  EXPECT_EQ(hive.find("Datagate"), std::string::npos) << hive;
  EXPECT_EQ(hive.find("datagate"), std::string::npos) << hive;
}

TEST(DatagateRoad, TheRowsThroughDatagateAreTheRowsOfTheDatabase)
{
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  struct Case {
    const char* db;
    const char* driver;
    const char* table;
  } cases[] = {{"sqlite", "SQLite3", "PLANTLOG"}, {"postgres", "PostgreSQL Unicode", "plantlog"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    Place p;
    Demo demo(c.db, 3, p.name, p.kvapp, {{"DEMO_ROADS", "dataserver"}});
    int rc = demo.wait_exit(120000);
    const std::string& out = demo.output();
    ASSERT_EQ(rc, 0) << out;
    long last = last_sample(out);
    EXPECT_GE(last, 10) << out;

    EXPECT_EQ(client_section(p.kvapp, "machine"),
              (std::vector<std::string>{"machine 0x00000000", std::string(host).substr(0, 15)}));
    EXPECT_EQ(client_section(p.kvapp, "catalogs"),
              (std::vector<std::string>{"catalogs 0x00000000", "Server | Driver", std::string("PLANTDB | ") + c.driver}));
    EXPECT_EQ(client_section(p.kvapp, "sources"), (std::vector<std::string>{"sources 0x00000000", "Table", c.table}));
    // The script says each answer in words.
    EXPECT_NE(out.find("    machine            done: " + std::string(host).substr(0, 15) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("    catalogs           done: PLANTDB (driver " + std::string(c.driver) + ")\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("    tables of PLANTDB  done: " + std::string(c.table) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("0x0000"), std::string::npos) << out;

    // The rows as Datagate gave them, as the historian's own connection reads them, as the plant made
    // them; and, on SQLite, as the file holds them. The script shows the first and the last.
    std::vector<Row> through = datagate_rows(p.kvapp);
    expect_same_rows(through, printed_rows(out), "the rows the historian's connection printed");
    expect_complete(through, last, "through Datagate");
    if (std::string(c.db) == "sqlite")
      expect_same_rows(through, database_rows(p.kvapp + "/plant.db"), "the rows of the file");
    ASSERT_FALSE(through.empty());
    for (const char* which : {"the first row", "the last row"}) {
      std::string line;
      size_t at = out.find(std::string("    ") + which + " ");
      ASSERT_NE(at, std::string::npos) << out;
      line = out.substr(at, out.find('\n', at) - at);
      Row r;
      ASSERT_TRUE(table_row(line.substr(22), &r)) << line;
      EXPECT_EQ(r.sample, std::string(which) == "the first row" ? 1 : last) << line;
    }
    EXPECT_NE(out.find("rows through Datagate " + std::to_string(last) + ", rows the historian counts " +
                       std::to_string(last)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ended by itself"), std::string::npos) << out;

    expect_nothing_left(p.name, out, p.kvapp);
    expect_datagate_gone(out, p.kvapp);
  }
}

TEST(DatagateRoad, ACtrlCWhileTheRoadWaitsForDatagateLeavesItToEndByItself)
{
  Place p;
  Demo demo("sqlite", 2, p.name, p.kvapp, {{"DEMO_ROADS", "dataserver"}});
  // The client has had its answers: the road waits for Datagate to end by itself. The terminal's
  // Ctrl-C reaches every process of the group; the orderly stop is past its point of no return.
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return o.find("rows the historian counts") != std::string::npos; },
                            120000))
      << demo.output();
  demo.interrupt();
  int rc = demo.wait_exit(60000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("ended by itself"), std::string::npos) << out;
  EXPECT_TRUE(processes_with("KVCOMDIR=" + p.kvapp + "/run/com").empty());
  expect_nothing_left(p.name, out, p.kvapp);
  expect_datagate_gone(out, p.kvapp);
}

}  // namespace

}  // namespace datagate_road_test
