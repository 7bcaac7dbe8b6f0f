// Plans whose sampling settings the sampling setters refuse, written into the plan tag of a
// disabled application of the data task: each one is refused with the setter's message and the
// plan's name, nothing of it is loaded (the application keeps its plan, sampling and state), and
// the task goes on running and loads a good plan after them.
#include <string>

#include "task_plant.h"

namespace plan_refused_test {

namespace {

using namespace taskplant;

const uint32_t PLAN = tag(T_MSG, 5), SMODE = tag(T_MSG, 4), TASK_STATUS = tag(T_STAT, 0);

PlanCfg samp_plan(const std::string& name, int16_t mode, int32_t size, int32_t lot, int32_t criteria) {
  PlanCfg p = plan_def(name);
  p.hdr.samp_mode = mode;
  p.hdr.samp_size = size;
  p.hdr.lot_size = lot;
  p.hdr.criteria = criteria;
  p.items = {item(DORC_DIMN, "BORE", 5)};
  p.calcs = {pcalc(CALC_XBARR, "BORE")};
  return p;
}

using PlanRefused = TaskDb;

TEST_P(PlanRefused, EachBadSamplingIsRefusedWithItsMessageAndNothingIsLoaded) {
  struct Bad {
    PlanCfg plan;
    std::string message;
  };
  const Bad bad[] = {
      {samp_plan("SIZE0", SAMP_FIXED, 0, 100, 4), "Sample size 0 refused: it must be at least 1"},
      {samp_plan("LOTNEG", SAMP_FIXED, 5, -3, 4), "Lot size -3 refused: it must be at least 1"},
      {samp_plan("CRITNEG", SAMP_VARIABLE, 5, 100, -1), "Sampling criteria -1 refused: it must not be below 0"},
      {samp_plan("MODE7", 7, 5, 100, 4), "Sampling mode 7 refused: there is no such mode"},
  };
  std::vector<PlanCfg> plans = {samp_plan("PV", SAMP_FIXED, 5, 100, 4), samp_plan("PW", SAMP_VARIABLE, 5, 50, 2)};
  for (const Bad& b : bad) plans.push_back(b.plan);
  p().write_spc(spcplan(plans), "spcplan");
  AppCfg a = app_def("SAMP", "LINE1", "S1", "PV");
  a.hdr.state_tag = STATE;
  a.hdr.disable_tag = DISABLE;
  a.hdr.plan_tag = PLAN;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE");
  bore.value_tag = BORE;
  a.coll = {bore};
  a.calc = {calc_rec(CALC_XBARR, "BORE")};
  SPCCT_ACCSAMP s = samp_rec();
  s.mode_tag = SMODE;
  a.samp = {s};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "YES"), 0);
  ASSERT_EQ(p().write_text(PLAN, "PV"), 0);
  start_task();
  ASSERT_TRUE(until_trace("Plan PV loaded", 60000)) << p().trace("sd");
  ASSERT_TRUE(until_int(TASK_STATUS, 1, 30000)) << p().trace("sd");
  ASSERT_EQ(p().read_text(SMODE), "FIXED");
  const int state = p().read_int(STATE);

  for (const Bad& b : bad) {
    const std::string name(b.plan.hdr.name);
    SCOPED_TRACE(name);
    ASSERT_EQ(p().write_text(PLAN, name), 0);
    EXPECT_TRUE(until_trace("Plan " + name + ": its sampling settings are refused, the plan is not loaded"))
        << p().trace("sd");
    const std::string tr = p().trace("sd");
    EXPECT_TRUE(has(tr, b.message)) << tr;
    EXPECT_FALSE(has(tr, "Plan " + name + " loaded")) << tr;
    EXPECT_TRUE(until_text(PLAN, "PV"));
    EXPECT_EQ(p().read_text(SMODE), "FIXED");
    EXPECT_EQ(p().read_int(STATE), state);
  }
  // Still running, and a good plan loads.
  EXPECT_EQ(p().read_int(TASK_STATUS), 1);
  ASSERT_EQ(p().write_text(PLAN, "PW"), 0);
  EXPECT_TRUE(until_trace("Plan PW loaded")) << p().trace("sd");
  EXPECT_TRUE(until_text(SMODE, "VARIABLE"));
}

INSTANTIATE_TEST_SUITE_P(Backends, PlanRefused, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace plan_refused_test
