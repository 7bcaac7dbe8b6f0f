// The data task on a damaged plan: a calculation's point count with one byte changed (far more
// subgroups than a chart shows) is refused as the plan loads and the calculation keeps its own
// count; the calc-limits trigger then ends at once, and the task stops when the kernel asks.
#include <chrono>
#include <string>

#include "task_plant.h"

namespace plan_damage_test {

namespace {

using namespace taskplant;

const uint32_t XLIMITS = tag(T_DIG, 2), XDONE = tag(T_MSG, 2);

using PlanDamage = TaskDb;

TEST_P(PlanDamage, APointCountBeyondWhatAChartShowsIsRefusedAndTheLimitsTriggerEnds) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 5), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 5)};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE");
  x.points = 0x40000006;  // 6 with its top byte damaged
  plan.calcs = {x};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("DMG", "LINE1", "SHIFT_A", "PR");
  SPCCT_CALCCTL c = calc_rec(CALC_XBARR, "BORE", "M1");
  c.limits_tag = XLIMITS;
  c.computed_tag = XDONE;
  a.calc = {c};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  EXPECT_TRUE(until_trace("Invalid number of points for a calculation of DMG")) << p().trace("sd");

  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  ASSERT_EQ(p().write_text(XDONE, "NO"), 0);
  EXPECT_EQ(feed.pulse({XLIMITS}, 20000), "0") << p().trace("sd");
  EXPECT_EQ(feed.quit(), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(stop_task(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(Backends, PlanDamage, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace plan_damage_test
