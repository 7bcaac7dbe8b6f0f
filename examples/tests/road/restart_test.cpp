// The demo road (Rowvault on SQLite or PostgreSQL, Tablelog, the simulated plant, each a process
// of its own) when the historian goes away: Rowvault killed for a few seconds and started again,
// with and without Tablelog's -E. Logging resumes by itself; every sample whose done tag was
// written is in the table; the rows of the downtime are in the table after the restart, or counted
// as lost in Tablelog's daily log. And SIGTERM to each task: it stops in order, deregisters, and
// starts again.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "demo_road.h"
#include "kvkernel.h"

namespace restart_test {

namespace {

using namespace demo;

const uint32_t kSample = 10u, kAck = 11u;  // ref(10,0) the sample number, ref(11,0) the done tag

// The plant's wait for the done tag. While the historian is away the plant moves on once per
// wait; while it is there, the wait must outlast the longest pause of the logger on a loaded
// machine (its first row creates the table, a new session is opened with calls that wait for the
// historian): the logger reads a sample when it sees the trigger, and a sample the plant has
// replaced by then is not seen at all, by design of tag-triggered logging.
const int kPlantWaitMs = 2500;

// A task of the test in the road's application that notes the sample number each time the
// logger writes the done tag. The plant waits for the done tag before its next sample, so the
// sample number read then is the one confirmed.
class DoneWatcher {
 public:
  explicit DoneWatcher(const std::string& app)
  {
    task_ = int16_t(kv_register_task_in("WATCHER", "road test", app.c_str(), "PLANT", "OPERATOR"));
    if (task_ >= 0)
      thread_ = std::thread([this] { run(); });
  }
  ~DoneWatcher()
  {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (task_ >= 0)
      kv_exit_task(task_);
  }
  bool ok() const { return task_ >= 0; }
  std::set<long> confirmed()
  {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

 private:
  void run()
  {
    uint32_t ack = kAck, sample = kSample;
    while (!stop_) {
      int pos = 0;
      KV_VALUE v{};
      if (kv_change_wait_for(task_, &ack, 1, &pos, &v, 200) != 0)
        continue;
      KV_VALUE s{};
      if (kv_read(task_, &sample, 1, &s) == 0) {
        std::lock_guard<std::mutex> g(mu_);
        seen_.insert(long(s.l));
      }
    }
  }
  int16_t task_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<long> seen_;
};

// Tablelog's daily logs, all files together.
std::string logger_log(const Road& road)
{
  std::string all;
  std::error_code ec;
  std::filesystem::path d = std::filesystem::path(road.p.kvapp) / road.p.name / "PLANT" / "OPERATOR" / "log";
  for (auto& e : std::filesystem::directory_iterator(d, ec))
    if (e.path().filename().string().rfind("tg", 0) == 0)
      all += kvkit::slurp(e.path().string());
  return all;
}

// The count of the last "N rows lost since the start" line of the logger's daily log (0: none).
long rows_lost(const std::string& log)
{
  const std::string tail = " rows lost since the start";
  size_t at = log.rfind(tail);
  if (at == std::string::npos)
    return 0;
  size_t b = at;
  while (b > 0 && std::isdigit(static_cast<unsigned char>(log[b - 1])))
    b--;
  return std::atol(log.substr(b, at - b).c_str());
}

long sample_now(Road& road) { return std::atol(road.tag("SAMPLE").c_str()); }

}  // namespace

struct KillCase {
  std::vector<std::string> opts;
  long downtime;       // samples (of kPlantWaitMs each) without the historian
  const char* logged;  // in the logger's daily log, or ""
};

static void kill_and_restart_rowvault(const KillCase& k, const std::string& db)
{
  {
    const std::vector<std::string>& opts = k.opts;
    SCOPED_TRACE(db + (opts.size() == 1 ? " -L" : " " + opts[1]));
    Road road;
    road.plant_wait_ms = kPlantWaitMs;
    ASSERT_TRUE(road.up(opts, db)) << road.outputs();
    DoneWatcher watch(road.p.name);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(kvkit::eventually([&] { return road.rows().size() >= 5; }, 30000, 50)) << road.outputs();

    // The historian goes away for a few samples (unconfirmed, the plant moves on once per wait).
    road.tasks["ROWVAULT"]->kill_now();
    long down = sample_now(road);
    ASSERT_TRUE(kvkit::eventually([&] { return sample_now(road) >= down + k.downtime; }, 30000, 100));
    EXPECT_TRUE(road.alive("TABLELOG")) << road.tasks["TABLELOG"]->output();

    ASSERT_TRUE(road.start("ROWVAULT", 0, {kBin + "/rowvault", "-L"}));
    ASSERT_TRUE(road.running("ROWVAULT", 0)) << road.tasks["ROWVAULT"]->output();
    long back = sample_now(road);
    // Logging resumes by itself, and the logger shows that it runs.
    EXPECT_TRUE(kvkit::eventually([&] { return max_sample(road.rows()) > back + 3; }, 30000, 100))
        << road.outputs() << logger_log(road);
    EXPECT_TRUE(kvkit::eventually([&] { return road.tag("STATUS[1]") == "1"; }, 10000, 100)) << road.tag("TEXT[1]");

    // The plant stops (in order, on SIGTERM); the logger catches up with its last sample.
    ASSERT_EQ(::kill(road.tasks["PLANTSIM"]->pid(), SIGTERM), 0);
    EXPECT_EQ(road.tasks["PLANTSIM"]->wait_exit(10000), 0);
    long last = sample_now(road);
    EXPECT_TRUE(kvkit::eventually([&] { return max_sample(road.rows()) >= last; }, 20000, 100));
    std::set<long> stored;
    std::string table;
    for (const Row& r : road.rows()) {
      stored.insert(r.sample);
      table += std::to_string(r.sample) + " " + r.time + "\n";
    }
    // Every confirmed sample is in the table.
    for (long s : watch.confirmed())
      EXPECT_TRUE(stored.count(s)) << "sample " << s << " was confirmed but is not in the table";
    // Every sample, the downtime's too, is in the table or counted as lost.
    long missing = 0;
    for (long s = 1; s <= last; s++)
      missing += stored.count(s) == 0;
    std::string log = logger_log(road);
    EXPECT_LE(missing, rows_lost(log)) << missing << " samples missing\n" << log << "----- table\n" << table
                                       << road.outputs();
    EXPECT_NE(log.find(k.logged), std::string::npos) << log;
    EXPECT_LE(missing, 1) << log;  // at most the sample being logged at the kill may be lost
    EXPECT_TRUE(kvkit::sanitizer_clean(road.outputs())) << road.outputs();
  }
}

TEST(DemoRoad, RowvaultKilledAndStartedAgainLoggingResumesAndNoConfirmedRowIsLost)
{
  const KillCase cases[] = {
      {{"-L"}, 2, "The historian lost the session"},
      {{"-L", "-E"}, 2, "The historian lost the session"},
      // Away longer than the wait limit: the rows in flight count as lost and wait for it.
      {{"-L", "-W", "5"}, 4, "the historian is unreachable"},
  };
  for (const KillCase& k : cases)
    kill_and_restart_rowvault(k, "sqlite");
}

// The same on the demo's other database, a private PostgreSQL cluster.
TEST(DemoRoad, OnPostgresRowvaultKilledAndStartedAgainLoggingResumesAndNoConfirmedRowIsLost)
{
  const KillCase cases[] = {
      {{"-L"}, 2, "The historian lost the session"},
      {{"-L", "-E"}, 2, "The historian lost the session"},
  };
  for (const KillCase& k : cases)
    kill_and_restart_rowvault(k, "postgres");
}

TEST(DemoRoad, SigtermStopsEachTaskInOrderAndItStartsAgain)
{
  Road road;
  ASSERT_TRUE(road.up()) << road.outputs();
  int16_t me = int16_t(kv_register_task_in("FINDER", "road test", road.p.name.c_str(), "PLANT", "OPERATOR"));
  ASSERT_GE(me, 0);
  struct Leave {
    int16_t id;
    ~Leave() { kv_exit_task(id); }
  } leave{me};
  ASSERT_TRUE(kvkit::eventually([&] { return road.rows().size() >= 3; }, 30000, 50)) << road.outputs();
  struct Task {
    const char* name;
    int elem;
    std::vector<std::string> prog;
  } tasks[] = {
      {"ROWVAULT", 0, {kBin + "/rowvault", "-L"}},
      {"TABLELOG", 1, {kBin + "/tablelog", "-L"}},
      {"PLANTSIM", 2, {kBin + "/plantsim", "-p", "40", "-w", "1000"}},
  };
  for (const Task& t : tasks) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(::kill(road.tasks[t.name]->pid(), SIGTERM), 0);
    EXPECT_EQ(road.tasks[t.name]->wait_exit(10000), 0) << road.tasks[t.name]->output();
    std::string st = "STATUS[" + std::to_string(t.elem) + "]";
    EXPECT_EQ(road.tag(st), "0");
    EXPECT_LT(kv_find_task(me, t.name), 0) << "still registered";
    ASSERT_TRUE(road.start(t.name, t.elem, t.prog));
    ASSERT_TRUE(road.running(t.name, t.elem)) << road.tasks[t.name]->output();
    size_t n = road.rows().size();
    EXPECT_TRUE(kvkit::eventually([&] { return road.rows().size() > n + 1; }, 30000, 100)) << road.outputs();
  }
  EXPECT_TRUE(kvkit::sanitizer_clean(road.outputs())) << road.outputs();
}

}  // namespace restart_test
