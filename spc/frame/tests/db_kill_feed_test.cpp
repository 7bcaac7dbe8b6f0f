// The data task fed without a break while Rowvault is killed (SIGKILL) and started again, five
// times in one feed of 150 values: a kill may land anywhere in a sample's pass, also after its
// transaction is committed and before its calculation rows are. What the history holds is then
// checked against a recomputation made here: every sample is its own transaction, the
// individuals and the moving range have a point for each window of their size (no window
// missing, none twice, none shorter than its size), and a monitor row stands exactly at every
// point beyond the plan's limits.
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>

#include "task_plant.h"

namespace db_kill_feed_test {

namespace {

using namespace taskplant;

constexpr int VALUES = 150, KILLS = 5;
// BORE takes the values of LENGTH that many samples later.
constexpr int BORE_SHIFT = 37;
constexpr double LCL = 47, UCL = 53, CENTRE = 50;

// The n-th value (from 1): a swing that crosses both limits now and then, never lying on one.
double value(int n) { return std::round((CENTRE + 4.2 * std::sin(0.9 * n) + 0.37 * std::cos(2.3 * n)) * 1000) / 1000; }

PlanCfg feed_plan() {
  PlanCfg p = plan_def("PR");
  p.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  SPCCT_PLANCALC i = pcalc(CALC_INDIV, "LENGTH");
  set(i.lcl, "47");
  set(i.ucl, "53");
  set(i.centre, "50");
  SPCCT_PLANCALC b = pcalc(CALC_INDIV, "BORE");
  set(b.lcl, "47");
  set(b.ucl, "53");
  set(b.centre, "50");
  p.calcs = {i, pcalc(CALC_MOVRNG, "LENGTH", "2"), b, pcalc(CALC_MOVRNG, "BORE", "2")};
  p.rules = {prule(CALC_INDIV, "LENGTH", "3SIGMA"), prule(CALC_INDIV, "BORE", "3SIGMA")};
  return p;
}

AppCfg feed_app() {
  AppCfg a = collecting_app("KIL", "LINE1", "SHIFT_A", "PR");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1"), calc_rec(CALC_MOVRNG, "LENGTH", "M2"),
            calc_rec(CALC_INDIV, "BORE", "M3"), calc_rec(CALC_MOVRNG, "BORE", "M4")};
  return a;
}

class DbKillFeed : public TaskDb {
 protected:
  // The calculation instance of a type over a dimension, or "" when there is none.
  std::string inst(int type, const std::string& dimn) {
    return one("SELECT I.CALC_INST FROM MEAS_INST I, DIMN_MST M WHERE I.DORC_ID = M.DIMN_ID AND M.DIMN_NAME LIKE '" +
               dimn + "%' AND I.CALC_ID = " + std::to_string(type));
  }

  // The windows the stored runs of an instance hold, each "first-last", and what is wrong with
  // them against windows of the size ending at every transaction from size to VALUES.
  std::string windows_wrong(int type, const std::string& dimn, int size) {
    std::map<int, int> ends;  // end -> how many windows end there
    std::string wrong;
    for (const auto& r : rows("SELECT CALC_TRAN, FIRST_TRAN, LAST_TRAN, CALC_HIST, CALC_SIZE FROM MEAS_TRAN WHERE "
                              "CALC_INST = " + inst(type, dimn) + " ORDER BY CALC_TRAN")) {
      if (r.size() < 5) continue;
      const int f = std::atoi(r[1].c_str()), l = std::atoi(r[2].c_str()), h = std::atoi(r[3].c_str()),
                s = std::atoi(r[4].c_str());
      if (h < 0 && f < 0) continue;  // a gap row's closing half
      if (h < 0) {
        wrong += " gap run " + r[0] + " {" + r[1] + "," + r[2] + "}";
        continue;
      }
      if (s != size) wrong += " run " + r[0] + " of size " + r[4];
      for (int e = f + s - 1; e <= l; e++) ends[e]++;
    }
    for (int e = 1; e <= VALUES; e++) {
      const int want = e >= size ? 1 : 0;
      if (ends[e] != want) wrong += " end " + std::to_string(e) + ":" + std::to_string(ends[e]);
    }
    return wrong;
  }

  // The points with a monitor row against those beyond the limits.
  std::string monitor_wrong(const std::string& dimn, int shift) {
    std::map<int, int> stored;
    for (const auto& r : rows("SELECT CALC_TRAN FROM MEAS_MNTR WHERE CALC_INST = " + inst(CALC_INDIV, dimn)))
      if (!r.empty()) stored[std::atoi(r[0].c_str())]++;
    std::string wrong;
    for (int n = 1; n <= VALUES; n++) {
      const double v = value(n + shift);
      const int want = v > UCL || v < LCL ? 1 : 0;
      if (stored[n] != want) wrong += " " + std::to_string(n) + ":" + std::to_string(stored[n]);
    }
    return wrong;
  }

  std::string transactions_wrong() {
    std::string wrong;
    int id = 0;
    for (const auto& r : rows("SELECT T.DIMN_TRAN, T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST M WHERE T.DIMN_ID = "
                              "M.DIMN_ID AND M.DIMN_NAME LIKE 'LENGTH%' ORDER BY T.DIMN_TRAN")) {
      if (r.size() < 2) continue;
      for (++id; id < std::atoi(r[0].c_str()) && id <= VALUES; id++) wrong += " " + std::to_string(id) + ":none";
      if (std::fabs(num(r[1]) - value(id)) > 1e-3) wrong += " " + r[0] + ":" + r[1];
    }
    for (++id; id <= VALUES; id++) wrong += " " + std::to_string(id) + ":none";
    return wrong;
  }
};

TEST_P(DbKillFeed, RowvaultKilledFiveTimesDuringAFeedEveryPointAndMonitorRowIsStored) {
  int beyond = 0;
  for (int n = 1; n <= VALUES; n++) beyond += value(n) > UCL || value(n) < LCL;
  ASSERT_GT(beyond, 10);
  p().write_spc(spcplan({feed_plan()}), "spcplan");
  p().write_spc(spcapp({feed_app()}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());

  // The killer waits until the feed pulses the accept trigger of the sample of its turn and kills
  // while the task takes it, each kill a little later into that sample than the one before (at
  // once, then up to four milliseconds on): the kills land in whatever the task does then, from the
  // sample's first request to its pass's commit, wherever the machine's load moves them.
  std::atomic<int> pulsed{0};
  std::atomic<bool> failed{false};
  std::thread killer([&] {
    for (int k = 1; k <= KILLS && !failed; k++) {
      const int at = k * VALUES / (KILLS + 1);
      if (!kvkit::eventually([&] { return pulsed >= at || failed; }, 120000, 1) || failed) break;
      const auto land = std::chrono::steady_clock::now() + std::chrono::microseconds(1000 * (k - 1));
      while (std::chrono::steady_clock::now() < land) {
      }
      db_->kill_rowvault();
      if (!db_->restart_rowvault()) failed = true;
    }
  });
  for (int n = 1; n <= VALUES && !failed; n++) {
    const std::string r = feed.sample({{BORE, value(n + BORE_SHIFT)}, {LENGTH, value(n)}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG);
    pulsed = n;
    const std::string a = r == "0" ? feed.pulse({KIT_ACCEPT}, 60000) : r;
    if (a != "0") {
      ADD_FAILURE() << "sample " << n << ": " << a;
      failed = true;
    }
  }
  killer.join();
  ASSERT_FALSE(failed) << p().trace("sd");

  const std::string last = std::to_string(VALUES);
  EXPECT_TRUE(kvkit::eventually([&] { return one("SELECT MAX(LAST_TRAN) FROM MEAS_TRAN") == last; }, 60000, 20))
      << p().trace("sd");
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(tag(T_STAT, 0)) == 1; }, 60000, 20)) << p().trace("sd");
  EXPECT_EQ(transactions_wrong(), "") << p().trace("sd");
  for (const char* d : {"LENGTH", "BORE"}) {
    EXPECT_EQ(windows_wrong(CALC_INDIV, d, 1), "") << d << "\n" << p().trace("sd");
    EXPECT_EQ(windows_wrong(CALC_MOVRNG, d, 2), "") << d << "\n" << p().trace("sd");
  }
  EXPECT_EQ(monitor_wrong("LENGTH", 0), "") << p().trace("sd");
  EXPECT_EQ(monitor_wrong("BORE", BORE_SHIFT), "") << p().trace("sd");
  EXPECT_EQ(feed.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, DbKillFeed, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace db_kill_feed_test
