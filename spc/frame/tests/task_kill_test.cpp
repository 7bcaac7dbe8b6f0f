// The data task killed (SIGKILL) while samples come and started again: every sample the task took
// (its accept trigger back to 0) is stored, also the last ones before an orderly stop that comes
// at once after them.
#include <string>

#include "task_plant.h"

namespace task_kill_test {

namespace {

using namespace taskplant;

using TaskKill = TaskDb;

TEST_P(TaskKill, KilledAndStartedAgainEverySampleTakenIsStoredBeforeTheStop) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  plan.calcs = {pcalc(CALC_INDIV, "LENGTH"), pcalc(CALC_MOVRNG, "LENGTH", "2")};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("KIL", "LINE1", "SHIFT_A", "PR");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1"), calc_rec(CALC_MOVRNG, "LENGTH", "M2")};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);

  int fed = 0;
  auto feed_some = [&](Feeder& feed, int n) {
    for (int k = 0; k < n; k++) {
      ++fed;
      ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, 50.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
      ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0") << "sample " << fed << "\n" << p().trace("sd");
    }
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    start_task();
    // The state tag still shows the killed task's enable: the new run is waited for by its trace.
    ASSERT_TRUE(kvkit::eventually([&] { return count(p().trace("sd"), "SPC task running") == round + 1; }, 60000, 20))
        << p().trace("sd");
    ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
    Feeder feed(p());
    ASSERT_TRUE(feed.ok());
    feed_some(feed, 10);
    if (round < 2) {
      task_->kill_now();
      task_.reset();
    } else {
      // The orderly stop at once after the last sample was taken.
      EXPECT_EQ(stop_task(), 0);
    }
    EXPECT_EQ(feed.quit(), 0);
  }
  std::string missing;
  for (int n = 1; n <= fed; n++)
    if (one("SELECT COUNT(*) FROM DIMN_TRAN WHERE DIMN_VAL = " + std::to_string(50 + n)) != "1")
      missing += " " + std::to_string(n);
  EXPECT_EQ(missing, "") << p().trace("sd");
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskKill, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace task_kill_test
