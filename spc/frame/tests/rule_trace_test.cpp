// The run rules as an engineer who turns tracing on sees them: the data task at trace level 7 on
// an individuals chart with the plan's limits; a point that breaks 2OF3 (two of the last three
// beyond two zone widths) leaves the lines of the rule's evaluation in the trace: the rule and its
// filter, each point looked at with its value, the side that was violated and the counts. The
// loader's count of the empty sampling panel is traced too.
#include <string>

#include "task_plant.h"

namespace rule_trace_test {

namespace {

using namespace taskplant;

using RuleTrace = TaskDb;

TEST_P(RuleTrace, APointThatBreaks2OF3NamesTheRuleAndThePointsInTheTrace) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  SPCCT_PLANCALC i = pcalc(CALC_INDIV, "LENGTH");
  set(i.lcl, "47");
  set(i.ucl, "53");
  set(i.centre, "50");
  plan.calcs = {i};
  plan.rules = {prule(CALC_INDIV, "LENGTH", "2OF3")};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("TRC", "LINE1", "SHIFT_A", "PR");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task("-L7");
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  // Zone widths of 1: the outer third lies above 52. The third point is the second of three there.
  for (double v : {50.5, 52.5, 52.75}) {
    ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, v}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
    ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0");
  }
  ASSERT_TRUE(until_trace("violates rule 2OF3")) << p().trace("sd");
  const std::string tr = p().trace("sd");
  const size_t at = tr.rfind("Evaluating rule 2OF3, filter EITHER");
  ASSERT_NE(at, std::string::npos) << tr;
  const std::string eval = tr.substr(at);
  size_t p3 = eval.find("Subgroup Calculations 3 = 52.750000"), p2 = eval.find("Subgroup Calculations 2 = 52.500000"),
         p1 = eval.find("Subgroup Calculations 1 = 50.500000"), viol = eval.find("Rule 2OF3 violated on the UPPER side"),
         counts = eval.find("Fail Counts: 2(Upper) and 0(Lower) in last 3 points");
  EXPECT_NE(p3, std::string::npos) << eval;
  EXPECT_NE(p1, std::string::npos) << eval;
  EXPECT_LT(p3, p2) << eval;  // the newest point first
  EXPECT_LT(p2, p1) << eval;
  EXPECT_NE(viol, std::string::npos) << eval;
  EXPECT_NE(counts, std::string::npos) << eval;
  EXPECT_LT(viol, counts) << eval;
  EXPECT_TRUE(has(eval, "Increasing Upper Count")) << eval;
  // Before the third point the rule had too few points only at the first.
  EXPECT_TRUE(has(tr, "Too few points for rule 2OF3")) << tr;
  // The application has no sampling records: the loader's count of the panel says so.
  EXPECT_TRUE(has(tr, "The configuration table has no records")) << tr;
  EXPECT_EQ(feed.quit(), 0);
}

// A calculation without limits: each point the rule looks at is said to count for nothing.
TEST_P(RuleTrace, APointWithoutLimitsIsSaidToCountForNothing) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  plan.calcs = {pcalc(CALC_INDIV, "LENGTH")};
  plan.rules = {prule(CALC_INDIV, "LENGTH", "2OF3")};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("TRC", "LINE1", "SHIFT_A", "PR");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task("-L7");
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  for (double v : {50.5, 52.5, 52.75}) {
    ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, v}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
    ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0");
  }
  EXPECT_TRUE(until_trace("Subgroup Calculations 3 counts for nothing: it has no limits")) << p().trace("sd");
  EXPECT_FALSE(has(p().trace("sd"), "violates rule 2OF3")) << p().trace("sd");
  EXPECT_EQ(feed.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, RuleTrace, ::testing::Values(SQLITE),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace rule_trace_test
