// The demo road with its SPC road, each program started as the run script starts it, when the
// SPC's data task dies: SIGKILLed twice while it takes a sample (once at the plant's write of the
// sample, once at the commit of its transaction, before its calculations and the reset of the
// accept trigger) and started again as the script starts it, on SQLite and on PostgreSQL. The
// plant runs on and the road stops in order. The sample that waits while the task is down is
// taken by the task started again (once: not again when the killed run had stored it), so that
// the plant names no sample as not taken: every sample it wrote is one transaction with that
// sample's values, none is stored twice, and the graph task and chartsim live through the
// restarts.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "demo_road.h"
#include "demo_script.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "simplant.h"
#include "spc_road.h"

namespace spc_killed_test {

namespace {

using namespace demo;

// A task of the test in the road's application that reads the plant's sample number and the
// accept trigger in one read (the plant writes them in one kernel write, the data task resets the
// trigger once it has stored the sample) and waits for a moment of a sample's road; and that sees
// the data task write its status tag.
class TriggerWatch {
 public:
  explicit TriggerWatch(const std::string& app)
      : id_(int16_t(kv_register_task_in("SPCWATCH", "road test", app.c_str(), "PLANT", "OPERATOR")))
  {
    const char* names[3] = {"SAMPLE", "ACCEPT", "STATUS[5]"};
    for (int i = 0; i < 3 && id_ >= 0; i++)
      if (kva_parse_tag(names[i], &tags_[i]) != 0)
        fail_ = true;
    if (id_ >= 0 && !fail_ && kv_get_tag_info(tags_, 3, kinds_, offs_) != 0)
      fail_ = true;
  }
  ~TriggerWatch()
  {
    if (id_ >= 0)
      kv_exit_task(id_);
  }
  bool ok() const { return id_ >= 0 && !fail_; }
  struct Now {
    long sample = -1;
    int accept = -1, status = -1;
  };
  Now now() const
  {
    uint8_t buf[64] = {};
    Now n;
    if (kv_read(id_, tags_, 3, buf) != 0)
      return n;
    int32_t s = 0;
    int16_t a = 0, st = 0;
    std::memcpy(&s, buf + offs_[0], sizeof s);
    std::memcpy(&a, buf + offs_[1], sizeof a);
    std::memcpy(&st, buf + offs_[2], sizeof st);
    n.sample = s;
    n.accept = a;
    n.status = st;
    return n;
  }
  // Waits (at most ms) until a sample after `after` stands with the trigger reading `accept`: that
  // sample, or -1.
  long wait(long after, int accept, int ms) const
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      Now n = now();
      if (n.sample > after && n.accept == accept)
        return n.sample;
      if (Clock::now() >= end)
        return -1;
      change(0, 2);
    }
  }
  // A killed task leaves its status tag as it was: what the data task writes from now on is
  // looked for.
  void mark_status() const { kv_clear_chng(id_, &tags_[2], 1); }
  // Waits (at most ms) until the data task has written its status tag since mark_status() and
  // it reads `value`.
  bool wait_status(int value, int ms) const
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    bool written = false;
    for (;;) {
      if (written && now().status == value)
        return true;
      if (Clock::now() >= end)
        return false;
      written = change(2, 1) || written;
    }
  }

 private:
  // A change of `count` watched tags from `first` within 100 ms.
  bool change(int first, int count) const
  {
    int pos = 0;
    KV_VALUE v{};
    return kv_change_wait_for(id_, &tags_[first], count, &pos, &v, 100) == 0;
  }
  int16_t id_;
  bool fail_ = false;
  uint32_t tags_[3] = {};
  uint16_t kinds_[3] = {}, offs_[3] = {};
};

// The samples the plant names as not taken by the SPC in time (it wrote the next one forced).
std::set<long> not_taken(const std::string& plant_output)
{
  std::set<long> out;
  const std::string mark = "the SPC had not taken sample ";
  for (const std::string& l : kvkit::lines_with(plant_output, mark))
    out.insert(std::atol(l.c_str() + l.find(mark) + mark.size()));
  return out;
}

// Each transaction's rows (the dimension's name and value), by transaction id.
using Rows = std::vector<std::pair<std::string, double>>;
std::map<long, Rows> transactions(const Road& road)
{
  std::map<long, Rows> tran;
  for (auto& r : query(road, "SELECT T.DIMN_TRAN, RTRIM(D.DIMN_NAME), T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST D "
                             "WHERE T.DIMN_ID = D.DIMN_ID ORDER BY T.DIMN_TRAN, T.DIMN_SEQ"))
    tran[std::atol(r[0].c_str())].emplace_back(r[1], std::atof(r[2].c_str()));
  return tran;
}

// The number of transactions stored.
long stored(const Road& road)
{
  return std::atol(query_one(road, "SELECT COUNT(DISTINCT DIMN_TRAN) FROM DIMN_TRAN").c_str());
}

// The moments of a sample's road at which the data task is killed: the plant has written the
// sample (the task is woken to take it), or the sample's transaction has been committed (the
// calculations of the sample, their commit and the reset of the trigger follow; a slower look
// finds a later moment of the pass).
enum Moment { AT_WRITE, AT_COMMIT };
const char* const kMoments[] = {"at the plant's write of a sample", "at the commit of a sample's transaction"};

class DataTaskKilled : public ::testing::TestWithParam<const char*> {};

TEST_P(DataTaskKilled, TwiceWhileItTakesASampleAndStartedAgainTheSpcStoresEverySampleOnce)
{
  Road road;
  road.plant_wait_ms = 5000;  // as the script runs the plant
  road.plant_extra = {"-a"};
  const std::string run = road.p.kvapp + "/run";
  road.roads = [&] {
    std::filesystem::create_directories(run);
    return start_spc(road, run) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << road.outputs();
  };
  ASSERT_TRUE(road.up({"-L"}, GetParam())) << road.outputs();
  auto watching = std::make_unique<TriggerWatch>(road.p.name);
  const TriggerWatch& watch = *watching;
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(kvkit::eventually([&] { return stored(road) >= 3; }, 30000, 50)) << road.outputs();

  std::string killed;  // the outputs of the killed data tasks, for a failure's report
  for (int round = 0; round < 2; round++) {
    const Moment m = round == 0 ? AT_WRITE : AT_COMMIT;
    SCOPED_TRACE(kMoments[m]);
    long at = watch.wait(watch.now().sample, 1, 30000);
    ASSERT_GT(at, 0) << road.outputs();
    if (m == AT_COMMIT) {
      const long base = stored(road);
      ASSERT_TRUE(kvkit::eventually([&] { return stored(road) > base; }, 30000, 1)) << road.outputs();
    }
    const TriggerWatch::Now then = watch.now();
    road.tasks["spcdata"]->kill_now();
    killed += "----- spcdata killed " + std::string(kMoments[m]) + " " + std::to_string(at) + " (then sample " +
              std::to_string(then.sample) + ", trigger " + std::to_string(then.accept) + ")\n" +
              road.tasks["spcdata"]->output();
    // Started again as the script starts it. Its status tag still shows the killed task's state:
    // the new task is running once it has written the tag itself (starting, then running).
    watch.mark_status();
    ASSERT_TRUE(road.start("spcdata", 5, {kBin + "/qualtrend", "-TDATA"}));
    ASSERT_TRUE(watch.wait_status(1, 60000) && road.alive("spcdata")) << road.outputs() << killed;
    // The plant runs on: the restarted task takes and stores samples.
    long before = stored(road);
    ASSERT_TRUE(kvkit::eventually([&] { return stored(road) >= before + 3; }, 60000, 50))
        << "stored " << stored(road) << "\n" << road.outputs() << spc_log(road.p.kvapp);
  }
  for (const char* t : {"ROWVAULT", "TABLELOG", "PLANTSIM", "spcdata", "spcgraph", "CHARTSIM"})
    EXPECT_TRUE(road.alive(t)) << t << " ended\n" << road.outputs();

  // The orderly stop of the script: the plant, a bounded wait until the SPC has taken the plant's
  // last sample (its trigger back to 0), the SPC's tasks, the logger, the historian, the run
  // manager.
  ASSERT_EQ(stop_task(road, "PLANTSIM"), 0) << road.tasks["PLANTSIM"]->output();
  const std::string plant = road.tasks["PLANTSIM"]->output();
  const long last = watch.now().sample;
  EXPECT_TRUE(kvkit::eventually([&] { return watch.now().accept == 0; }, 30000, 20)) << road.outputs();
  for (const char* t : {"CHARTSIM", "spcgraph", "spcdata"}) EXPECT_EQ(stop_task(road, t), 0) << t << road.outputs();
  EXPECT_EQ(road.tag("STATUS[5]"), "0");
  for (const char* t : {"TABLELOG", "ROWVAULT"}) EXPECT_EQ(stop_task(road, t), 0) << t << road.outputs();

  // The transactions in the order of their ids, each the plant's sample whose pH and temperature
  // it holds: the next sample after that of the one before. A sample not stored is named, so is a
  // transaction that holds no later sample (one stored twice, or another's values).
  const std::set<long> untaken = not_taken(plant);
  std::vector<SIM_PLANT> at(size_t(last) + 1);
  for (long s = 1; s <= last; s++) at[size_t(s)] = sim_plant_at(uint32_t(s));
  auto holds = [&](const Rows& v, long s) {
    int found = 0;
    for (const auto& [name, value] : v)
      found += (name == "PH" && std::abs(value - sim_plant_ph(uint32_t(s))) < 1e-9) ||
               (name == "TEMP" && std::abs(value - at[size_t(s)].temp) < 1e-9);
    return v.size() == 2 && found == 2;
  };
  // The one sample a restart may pass over: the task started again cannot tell a waiting sample
  // whose every value equals that of the last transaction from that transaction's own trigger,
  // which the killed run may have left standing after its commit, and holds it stored.
  auto same_as_before = [&](long m) {
    return m > 1 && sim_plant_ph(uint32_t(m)) == sim_plant_ph(uint32_t(m - 1)) &&
           at[size_t(m)].temp == at[size_t(m - 1)].temp;
  };
  std::string lost, wrong, held;
  long s = 0;
  const auto tran = transactions(road);
  for (const auto& [id, v] : tran) {
    long next = s + 1;
    while (next <= last && !holds(v, next)) next++;
    if (next > last) {
      wrong += " " + std::to_string(id);
      continue;
    }
    for (long m = s + 1; m < next; m++) (same_as_before(m) ? held : lost) += " " + std::to_string(m);
    s = next;
  }
  for (long m = s + 1; m <= last; m++) (same_as_before(m) ? held : lost) += " " + std::to_string(m);
  std::string skipped;
  for (long m : untaken) skipped += " " + std::to_string(m);
  const std::string about = "the plant wrote " + std::to_string(last) + " samples, named as not taken:" + skipped +
                            "; " + std::to_string(tran.size()) + " transactions\n";
  EXPECT_EQ(skipped, "") << "samples the plant named as not taken; " << about << spc_log(road.p.kvapp) << killed;
  EXPECT_EQ(lost, "") << "samples not stored; " << about << spc_log(road.p.kvapp) << killed;
  EXPECT_EQ(wrong, "") << "transactions of no later sample; " << about << spc_log(road.p.kvapp) << killed;
  long passed = 0;
  for (size_t i = 0; i < held.size(); i++) passed += held[i] == ' ';
  EXPECT_LE(passed, 2) << "held for the transaction before:" << held << "; " << about;
  EXPECT_EQ(long(tran.size()), last - passed) << about;

  watching.reset();  // deregistered before the application goes
  EXPECT_EQ(stop_task(road, "PILOT"), 0) << road.tasks["PILOT"]->output();
  auto [rc, out] = road.kv({"delete", road.p.name});
  EXPECT_EQ(rc, 0) << out;
  EXPECT_TRUE(processes_of(road.p.name).empty()) << "a process of " << road.p.name << " is left";
  EXPECT_TRUE(kvkit::sanitizer_clean(road.outputs() + killed)) << road.outputs() << killed;
}

INSTANTIATE_TEST_SUITE_P(DemoRoad, DataTaskKilled, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace

}  // namespace spc_killed_test
