// A calc-limits trigger written while the data task is down (the plant's one-shot trigger during a
// restart of the task): the task takes it when it starts, computes the limits from the points
// stored before, and resets the trigger, as it does for one written while it runs.
#include <string>

#include "task_plant.h"

namespace limits_start_test {

namespace {

using namespace taskplant;

const uint32_t LIMITS = tag(T_DIG, 2), DONE = tag(T_MSG, 2);

using LimitsStart = TaskDb;

TEST_P(LimitsStart, ATriggerWrittenWhileTheTaskIsDownIsTakenWhenItStarts) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  SPCCT_PLANCALC i = pcalc(CALC_INDIV, "LENGTH");
  i.points = 10;
  plan.calcs = {i};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("LIM", "LINE1", "SHIFT_A", "PR");
  SPCCT_CALCCTL c = calc_rec(CALC_INDIV, "LENGTH", "M1");
  c.limits_tag = LIMITS;
  c.computed_tag = DONE;
  a.calc = {c};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  ASSERT_EQ(p().write_text(DONE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  {
    Feeder feed(p());
    ASSERT_TRUE(feed.ok());
    for (int n = 1; n <= 10; n++) {
      ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, 50.0 + (n % 4) * 0.5}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
      ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0");
    }
    ASSERT_TRUE(kvkit::eventually([&] { return one("SELECT MAX(LAST_TRAN) FROM MEAS_TRAN") == "10"; }, 30000, 20))
        << p().trace("sd");
    EXPECT_EQ(feed.quit(), 0);
  }
  ASSERT_EQ(stop_task(), 0);

  // Written while no data task runs; the limits are computed once it has started.
  ASSERT_EQ(p().write_int(LIMITS, 1), 0);
  start_task();
  EXPECT_TRUE(until_int(LIMITS, 0, 60000)) << p().trace("sd");
  EXPECT_TRUE(until_text(DONE, "YES", 30000)) << p().read_text(DONE) << "\n" << p().trace("sd");
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sqlite, LimitsStart, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace limits_start_test
