// The data task when its historian is restarted: Rowvault killed (SIGKILL) and started again,
// between two samples and while a sample is being stored. The task sees the restart at its next
// request (or when the new Rowvault answers the request that waited for it), shows a failure
// status, opens new sessions by itself, and the store that found its session gone is made again
// on a new one: no sample is lost, the later ones and their calculation rows are stored as before,
// and the task shows that it runs again. Rowvault killed and kept away while samples come: they
// are kept in order and stored under the ids of their samples once it is back, or reported lost
// at a stop. Rowvault started only after the data task: the task logs on once it runs.
#include <chrono>
#include <string>
#include <thread>

#include "task_plant.h"

namespace db_restart_test {

namespace {

using namespace taskplant;

const uint32_t TASK_STATUS = tag(T_STAT, 0), TASK_TEXT = tag(T_TEXT, 0), RV_STATUS = tag(T_STAT, 5);

AppCfg restart_app() {
  AppCfg a = collecting_app("RST", "LINE1", "SHIFT_A", "PR");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
  return a;
}

PlanCfg restart_plan() {
  PlanCfg p = plan_def("PR");
  p.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  p.calcs = {pcalc(CALC_INDIV, "LENGTH")};
  return p;
}

// The samples of these tests: the n-th has BORE 10 + n and LENGTH 50 + n.
struct Samples {
  Feeder& feed;
  int fed = 0;
  bool next() {
    ++fed;
    return feed.sample({{BORE, 10.0 + fed}, {LENGTH, 50.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG) == "0" &&
           feed.pulse({KIT_ACCEPT}) == "0";
  }
};

class DbRestart : public TaskDb {
 protected:
  void start_app() {
    p().write_spc(spcplan({restart_plan()}), "spcplan");
    p().write_spc(spcapp({restart_app()}), "spcapp", "D1");
    ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
    start_task();
    ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  }
  // How many LENGTH values of sample n are stored.
  std::string stored(int n) {
    return one("SELECT COUNT(*) FROM DIMN_TRAN T, DIMN_MST M WHERE T.DIMN_ID = M.DIMN_ID AND M.DIMN_NAME LIKE "
               "'LENGTH%' AND T.DIMN_VAL = " + std::to_string(50 + n));
  }
  // The transactions whose LENGTH value is not that of the sample of their id, and the ids
  // 1..n missing: empty when every sample is its own transaction, in order.
  std::string out_of_place(int n) {
    std::string wrong;
    int id = 0;
    for (const auto& r : rows("SELECT T.DIMN_TRAN, T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST M WHERE T.DIMN_ID = "
                              "M.DIMN_ID AND M.DIMN_NAME LIKE 'LENGTH%' ORDER BY T.DIMN_TRAN")) {
      if (r.size() < 2) continue;
      for (++id; id < std::atoi(r[0].c_str()) && id <= n; id++) wrong += " " + std::to_string(id) + ":none";
      if (num(r[1]) != 50.0 + id) wrong += " " + r[0] + ":" + r[1];
    }
    for (++id; id <= n; id++) wrong += " " + std::to_string(id) + ":none";
    return wrong;
  }
};

TEST_P(DbRestart, RowvaultKilledAndStartedAgainTheDataTaskStoresEverySampleAfterIt) {
  start_app();
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  Samples smp{feed};
  int& fed = smp.fed;
  auto sample = [&] { return smp.next(); };
  for (int k = 0; k < 3; k++) ASSERT_TRUE(sample()) << k;
  ASSERT_TRUE(kvkit::eventually([&] { return stored(3) == "1"; }, 30000, 20)) << p().trace("sd");
  ASSERT_EQ(p().read_int(TASK_STATUS), 1);

  // Killed and started again between two samples: the first request after the restart finds its
  // session gone; the task shows it, opens new sessions and makes the store again, and every
  // sample from then on is stored.
  db_->kill_rowvault();
  ASSERT_TRUE(db_->restart_rowvault());
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(RV_STATUS) == 1; }, 30000, 20));
  const int before = fed;
  for (int k = 0; k < 3; k++) ASSERT_TRUE(sample()) << k << "\n" << p().trace("sd");
  for (int n = before + 1; n <= fed; n++)
    EXPECT_TRUE(kvkit::eventually([&] { return stored(n) == "1"; }, 30000, 20))
        << "sample " << n << "\n" << p().trace("sd");
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(TASK_STATUS) == 1; }, 30000, 20)) << p().trace("sd");
  const std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "The historian lost the database sessions (it stopped or was restarted)")) << tr;
  EXPECT_TRUE(has(tr, "The database sessions are open again: the SPC stores")) << tr;

  // Killed while a sample is being stored: the task's request stays in the dead historian's
  // mailbox; the task sees that the historian's process is gone, keeps the sample, and stores it
  // once the new Rowvault answers, without waiting for another sample.
  db_->kill_rowvault();
  ++fed;
  ASSERT_EQ(feed.sample({{BORE, 10.0 + fed}, {LENGTH, 50.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
  std::string accepted;
  std::thread accept([&] { accepted = feed.pulse({KIT_ACCEPT}, 60000); });
  uint16_t waiting = 0;
  EXPECT_TRUE(kvkit::eventually(
      [&] { return kv_count_mbx(p().peer(), HIST_MBX, &waiting) == 0 && waiting > 0; }, 30000, 10));
  ASSERT_TRUE(db_->restart_rowvault());
  accept.join();
  EXPECT_EQ(accepted, "0");
  EXPECT_TRUE(kvkit::eventually([&] { return stored(fed) == "1"; }, 30000, 20)) << p().trace("sd");
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(TASK_STATUS) == 1; }, 30000, 20)) << p().trace("sd");
  const std::string last = one("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN");
  EXPECT_TRUE(kvkit::eventually([&] { return one("SELECT MAX(LAST_TRAN) FROM MEAS_TRAN") == last; }, 30000, 20))
      << last << "\n" << p().trace("sd");
  EXPECT_EQ(feed.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

// Rowvault killed and kept away while samples come. Each accept ends at once (the task sees that
// the historian's process is gone, instead of waiting for an answer that never comes while the
// plant writes the next samples over the tags); the samples are kept in order and the task shows
// status 2 with their number. Once Rowvault is started again they are stored ahead of the next
// sample under the ids of their samples, the calculations see every one, and the task runs
// again. Killed again, the samples kept when the task is asked to stop are reported lost, and the
// stop is prompt.
TEST_P(DbRestart, RowvaultKilledAndAwayTheSamplesAcceptedMeanwhileAreStoredInOrderWhenItIsBack) {
  start_app();
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  Samples smp{feed};
  for (int k = 0; k < 3; k++) ASSERT_TRUE(smp.next()) << k;
  ASSERT_TRUE(kvkit::eventually([&] { return stored(3) == "1"; }, 30000, 20)) << p().trace("sd");

  db_->kill_rowvault();
  const int away = 4;
  for (int k = 0; k < away; k++) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(smp.next()) << k << "\n" << p().trace("sd");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << "sample " << smp.fed << p().trace("sd");
    // One sample is said in the singular.
    if (k == 0) {
      EXPECT_TRUE(has(p().read_text(TASK_TEXT), "1 sample waits to be stored")) << p().read_text(TASK_TEXT);
    }
  }
  EXPECT_EQ(p().read_int(TASK_STATUS), 2);
  EXPECT_TRUE(has(p().read_text(TASK_TEXT), std::to_string(away) + " samples wait to be stored"))
      << p().read_text(TASK_TEXT);
  EXPECT_EQ(one("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN"), "3");

  ASSERT_TRUE(db_->restart_rowvault());
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(RV_STATUS) == 1; }, 30000, 20))
      << db_->rowvault_output() << p().trace("qz") << p().trace("sd");
  ASSERT_TRUE(smp.next()) << p().trace("sd");
  const int fed = smp.fed;
  EXPECT_TRUE(kvkit::eventually([&] { return stored(fed) == "1"; }, 30000, 20)) << p().trace("sd");
  EXPECT_EQ(out_of_place(fed), "") << p().trace("sd");
  EXPECT_EQ(one("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN"), std::to_string(fed));
  // The calculation took every sample, the kept ones too: one subgroup row per transaction.
  EXPECT_TRUE(kvkit::eventually([&] { return one("SELECT MAX(LAST_TRAN) FROM MEAS_TRAN") == std::to_string(fed); },
                                30000, 20))
      << p().trace("sd");
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(TASK_STATUS) == 1; }, 30000, 20)) << p().trace("sd");
  EXPECT_TRUE(has(p().trace("sd"), std::to_string(away) + " samples that waited for the historian are stored"))
      << p().trace("sd");

  // Away at the stop: the samples kept then are reported lost, and the task stops at once.
  db_->kill_rowvault();
  for (int k = 0; k < 2; k++) EXPECT_TRUE(smp.next()) << k;
  EXPECT_EQ(feed.quit(), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_task(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  const std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "2 samples that waited for the historian are lost at the stop")) << tr;
  EXPECT_EQ(one("SELECT MAX(DIMN_TRAN) FROM DIMN_TRAN"), std::to_string(fed));
}

// Rowvault not there when the data task starts (it is started later): the task's first logon
// fails after the open's wait limit. The task shows the failure, not that it runs, and the
// application stays to be enabled (its disable tag still reads NO); once Rowvault runs the task
// logs on by itself, enables the application, shows that it runs and stores the samples. The
// case does not depend on the database: it runs on SQLite only, as it waits out the open's limit.
using DbLogon = DbRestart;

TEST_P(DbLogon, RowvaultStartedAfterTheDataTaskTheTaskShowsTheFailureAndLogsOnOnceRowvaultRuns) {
  db_->stop_rowvault();
  p().write_spc(spcplan({restart_plan()}), "spcplan");
  p().write_spc(spcapp({restart_app()}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task();
  // Starting (3) until the logon has failed; then 2, never 1.
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(TASK_STATUS) == 1 || p().read_int(TASK_STATUS) == 2; },
                                120000, 50))
      << p().trace("sd");
  EXPECT_EQ(p().read_int(TASK_STATUS), 2) << p().read_text(TASK_TEXT) << "\n" << p().trace("sd");
  EXPECT_TRUE(has(p().read_text(TASK_TEXT), "The historian cannot be reached: application RST is enabled once it runs"))
      << p().read_text(TASK_TEXT);
  EXPECT_FALSE(has(p().trace("sd"), "SPC task running")) << p().trace("sd");
  EXPECT_NE(p().read_int(STATE), 1);
  EXPECT_EQ(p().read_text(DISABLE), "NO");

  ASSERT_TRUE(db_->restart_rowvault());
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(RV_STATUS) == 1; }, 30000, 20)) << db_->rowvault_output();
  EXPECT_TRUE(until_int(STATE, 1, 30000)) << p().trace("sd");
  EXPECT_TRUE(until_int(TASK_STATUS, 1, 30000)) << p().read_text(TASK_TEXT) << "\n" << p().trace("sd");
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  Samples smp{feed};
  ASSERT_TRUE(smp.next()) << p().trace("sd");
  EXPECT_TRUE(kvkit::eventually([&] { return stored(1) == "1"; }, 30000, 20)) << p().trace("sd");
  EXPECT_EQ(feed.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, DbLogon, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

INSTANTIATE_TEST_SUITE_P(Backends, DbRestart, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace db_restart_test
