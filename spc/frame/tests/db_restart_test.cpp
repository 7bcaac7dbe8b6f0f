// The data task when its historian is restarted: Rowvault killed (SIGKILL) and started again,
// between two samples and while a sample is being stored. The task sees the restart at its next
// request (or when the new Rowvault answers the request that waited for it), shows a failure
// status, opens new sessions by itself, and the store that found its session gone is made again
// on a new one: no sample is lost, the later ones and their calculation rows are stored as before,
// and the task shows that it runs again.
#include <string>
#include <thread>

#include "task_plant.h"

namespace db_restart_test {

namespace {

using namespace taskplant;

const uint32_t TASK_STATUS = tag(T_STAT, 0), RV_STATUS = tag(T_STAT, 5);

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

using DbRestart = TaskDb;

TEST_P(DbRestart, RowvaultKilledAndStartedAgainTheDataTaskStoresEverySampleAfterIt) {
  p().write_spc(spcplan({restart_plan()}), "spcplan");
  p().write_spc(spcapp({restart_app()}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  int fed = 0;
  auto sample = [&] {
    ++fed;
    return feed.sample({{BORE, 10.0 + fed}, {LENGTH, 50.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG) == "0" &&
           feed.pulse({KIT_ACCEPT}) == "0";
  };
  auto stored = [&](int n) {
    return one("SELECT COUNT(*) FROM DIMN_TRAN T, DIMN_MST M WHERE T.DIMN_ID = M.DIMN_ID AND M.DIMN_NAME LIKE "
               "'LENGTH%' AND T.DIMN_VAL = " + std::to_string(50 + n));
  };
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

  // Killed while a sample is being stored: the task's request waits in the historian's mailbox
  // until the new Rowvault takes it and answers that the session is gone; the store is made again
  // on a new session and the sample is kept.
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

INSTANTIATE_TEST_SUITE_P(Backends, DbRestart, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace db_restart_test
