// The run script kvhome/bin/kvrun.bat on the demo's plant Kvapp as run-demo.sh makes it for the
// script (the plant alone): the historian Rowvault on SQLite, the database logger Tablelog and the
// simulated plant. Tablelog killed by SIGKILL shows, in its own status and message tags, that it
// stopped and how, until it is started again, and then that it runs; the script says the death in
// one line of its own and no line of the shell's; the rows committed before the kill are kept and
// the plant's samples are logged on after the restart.
#include <signal.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "demo_road.h"
#include "demo_script.h"
#include "kvrun_kit.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace kvrun_logger_test {

namespace {

using namespace demo;

const std::string kRunning = "Database logger running";
const std::string kKilled = "stopped: killed by signal 9";

// The demo's Kvapp of the plant alone, made by run-demo.sh for kvrun.bat; what a failed test
// leaves is removed at the end.
struct PlantKvapp {
  kvkit::TempDir tmp{"kvrunlog"};
  std::string name = kvkit::unique_name("KVL");
  std::string dir = tmp.path + "/kvapp";
  int made = -1;
  std::string said;

  PlantKvapp()
  {
    Demo prepare(kScript, {"--prepare", kBuild},
                 {{"DEMO_ROADS", "none"}, {"DEMO_DIR", dir}, {"DEMO_NAME", name}, {"DEMO_PERIOD_MS", "50"}});
    made = prepare.wait_exit(120000);
    said = prepare.output();
  }
  ~PlantKvapp()
  {
    for (int pid : processes_of(name)) ::kill(pid, SIGKILL);
    kvkit::scrub(name, -1);
  }
  // The values of tags as the kernel console reads them, in one call (nothing when it fails).
  std::vector<std::string> read(const std::vector<std::string>& tags) const
  {
    std::vector<std::string> args = {kBin + "/kvkern", "read", name, "OPERATOR"};
    args.insert(args.end(), tags.begin(), tags.end());
    kvkit::Program read;
    if (!read.start(args) || read.wait_exit(30000) != 0) return {};
    std::vector<std::string> values;
    for (const std::string& line : kvkit::lines_with(read.output(), " = ")) values.push_back(line.substr(line.find(" = ") + 3));
    if (values.size() != tags.size()) return {};
    return values;
  }
  std::vector<Row> rows() const { return database_rows(dir + "/plant.db"); }
};

// The values in order, each run of equal ones once.
std::vector<std::string> changes(const std::vector<std::string>& values)
{
  std::vector<std::string> out;
  for (const std::string& v : values)
    if (out.empty() || out.back() != v) out.push_back(v);
  return out;
}

std::string joined(const std::vector<std::string>& values)
{
  std::string out;
  for (const std::string& v : values) out += "[" + v + "] ";
  return out;
}

TEST(KvrunLogger, TheLoggerKilledShowsItsStopUntilItRunsAgainAndLogsOn)
{
  PlantKvapp k;
  ASSERT_EQ(k.made, 0) << k.said;
  auto run = kvrun_kit::start(k.dir, k.name);
  ASSERT_TRUE(kvrun_kit::runs(*run)) << run->output();
  EXPECT_NE(run->output().find(" the Kvapp runs: 3 tasks of startlist.txt;"), std::string::npos) << run->output();
  long pid = number_after(run->output(), "  TABLELOG          running (process ");
  ASSERT_GT(pid, 0) << run->output();
  ASSERT_NE(kvkit::slurp("/proc/" + std::to_string(pid) + "/cmdline").find("tablelog"), std::string::npos);
  // The logger has committed rows of the plant's samples.
  ASSERT_TRUE(kvkit::eventually([&] { return k.rows().size() >= 3; }, 60000, 20)) << run->output();
  ASSERT_EQ(k.read({"STATUS[1]", "TEXT[1]"}), (std::vector<std::string>{"1", kRunning}));

  // Killed where it stands, soon after its start: the restart waits its second. Every value its
  // tags show from the kill on, until it runs again.
  ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
  std::vector<Row> before = k.rows();
  std::vector<std::string> status, text;
  bool both_stopped = false;
  bool again = kvkit::eventually([&] {
    std::vector<std::string> v = k.read({"STATUS[1]", "TEXT[1]"});
    if (v.empty()) return false;
    status.push_back(v[0]);
    text.push_back(v[1]);
    if (v[0] == "0" && v[1] == kKilled) both_stopped = true;
    return both_stopped && v[0] == "1" && v[1] == kRunning;
  }, 90000, 1);
  ASSERT_TRUE(again) << joined(changes(status)) << "\n" << joined(changes(text)) << "\n" << run->output();

  // Stopped with how it ended, until the new run's own states (starting, loading its tables) and
  // then running: no other state in between, and no return to the stopped one.
  std::vector<std::string> st = changes(status);
  EXPECT_TRUE(st == (std::vector<std::string>{"1", "0", "1"}) || st == (std::vector<std::string>{"1", "0", "3", "1"}))
      << joined(st);
  std::vector<std::string> tx = changes(text);
  ASSERT_GE(tx.size(), 3u) << joined(tx);
  EXPECT_EQ(tx[0], kRunning) << joined(tx);
  EXPECT_EQ(tx[1], kKilled) << joined(tx);
  EXPECT_EQ(tx.back(), kRunning) << joined(tx);
  for (size_t i = 2; i + 1 < tx.size(); i++)
    EXPECT_TRUE(tx[i] == "Database logger starting" || tx[i].rfind("Loading ", 0) == 0) << joined(tx);

  // The script says the death once, and the restart, with nothing of the shell's.
  ASSERT_TRUE(run->wait_for([](const std::string& o) { return o.find(" TABLELOG started again (process ") != std::string::npos; },
                            30000))
      << run->output();
  std::vector<std::string> ended = kvkit::lines_with(run->output(), " TABLELOG ended (");
  ASSERT_EQ(ended.size(), 1u) << run->output();
  EXPECT_NE(ended[0].find(" TABLELOG ended (killed by signal 9) after "), std::string::npos) << ended[0];
  EXPECT_NE(ended[0].find(": started again in 1 s"), std::string::npos) << ended[0];
  long again_pid = number_after(run->output(), " TABLELOG started again (process ");
  EXPECT_NE(again_pid, pid);
  EXPECT_NE(run->output().find(" TABLELOG started again (process " + std::to_string(again_pid) + ", restart 1)\n"),
            std::string::npos)
      << run->output();
  EXPECT_EQ(run->output().find("Killed"), std::string::npos) << run->output();
  EXPECT_EQ(run->output().find(": line "), std::string::npos) << run->output();

  // The plant's samples are logged on: those it takes from now, each, and the rows committed
  // before the kill are kept as they were.
  long sample = std::atol(k.read({"SAMPLE"}).at(0).c_str());
  ASSERT_GT(sample, 0);
  ASSERT_TRUE(kvkit::eventually([&] {
    std::set<long> have;
    for (const Row& r : k.rows()) have.insert(r.sample);
    return have.count(sample + 1) && have.count(sample + 2) && have.count(sample + 3);
  }, 60000, 50)) << "samples after " << sample << ": " << max_sample(k.rows()) << "\n" << run->output();
  std::vector<Row> after = k.rows();
  for (const Row& r : before) {
    auto it = std::find_if(after.begin(), after.end(), [&](const Row& a) { return a.sample == r.sample; });
    ASSERT_NE(it, after.end()) << "committed row " << r.sample << " is lost";
    EXPECT_EQ(it->time, r.time) << r.sample;
    EXPECT_EQ(it->level, r.level) << r.sample;
  }

  ASSERT_NO_FATAL_FAILURE(kvrun_kit::expect_stops_clean(k.name, k.tmp.path, *run));
  EXPECT_EQ(kvkit::lines_with(run->output(), " TABLELOG ended (").size(), 1u) << run->output();
  EXPECT_EQ(run->output().find("Killed"), std::string::npos) << run->output();
  EXPECT_EQ(run->output().find(": line "), std::string::npos) << run->output();
  EXPECT_NE(run->output().find("  TABLELOG          stopped (exit code 0): Database logger stopped"), std::string::npos)
      << run->output();
}

}  // namespace

}  // namespace kvrun_logger_test
