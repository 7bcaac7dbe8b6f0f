// The value and run-rule tags of an application's calc tag sets on Qualtrend's data task as a
// process, written by the feeder task, on Rowvault (SQLite and PostgreSQL): a lower limit (LSL)
// of an enabled application taken and shown by the other tag set of the calculation, its constant
// refused; a centre line refused while the plan is in force; a number of points written negative
// (and as -32768) to a disabled application, and a subgroup size shown by the tag sets of the
// calculation group; a rule filter the map does not know, a known one shown by the other row of
// the rule, and an enable text the map does not know.
#include "task_plant.h"

namespace trig_value_test {

namespace {

using namespace taskplant;

// VAL: two calc tag sets showing the X-bar calculation of BORE, each with a row of its rule, and
// one showing the range of BORE, which shares the X-bar's subgroup size (its calculation group).
const uint32_t OVERRIDE = tag(T_MSG, 8);
const uint32_t LSL1 = tag(T_FLT, 3), LSL2 = tag(T_FLT, 4), CNST1 = tag(T_FLT, 5), CNST2 = tag(T_FLT, 6),
               CENTRE1 = tag(T_FLT, 7), CENTRE2 = tag(T_FLT, 8), PNTS1 = tag(T_LNG, 3), PNTS2 = tag(T_LNG, 4),
               SCROLL2 = tag(T_ANA, 3), FILTER1 = tag(T_MSG, 2), FILTER2 = tag(T_MSG, 3), ENABLE1 = tag(T_MSG, 4),
               ENABLE2 = tag(T_MSG, 5), SIZE1 = tag(T_LNG, 5), SIZE3 = tag(T_LNG, 6);

SPCCT_CALCCTL shown(const std::string& panel, uint32_t lsl, uint32_t cnst, uint32_t centre, uint32_t pnts) {
  SPCCT_CALCCTL c = calc_rec(CALC_XBARR, "BORE", panel);
  c.lsl_tag = lsl;
  c.cnst_tag = cnst;
  c.centre_tag = centre;
  c.points_tag = pnts;
  return c;
}

SPCCT_MNTRCTL row(const std::string& panel, uint32_t filter, uint32_t enable) {
  SPCCT_MNTRCTL r = mntr_rec("3SIGMA", panel);
  r.filter_tag = filter;
  r.enable_tag = enable;
  return r;
}

AppCfg val_app() {
  AppCfg a = app_def("VAL", "LINE1", "S1", "PV");
  a.hdr.state_tag = STATE;
  a.hdr.disable_tag = DISABLE;
  a.hdr.asmon_tag = OVERRIDE;
  a.coll = {coll_rec(DORC_DIMN, "BORE")};
  SPCCT_CALCCTL second = shown("M2", LSL2, CNST2, CENTRE2, PNTS2);
  second.scroll_tag = SCROLL2;
  SPCCT_CALCCTL first = shown("M1", LSL1, CNST1, CENTRE1, PNTS1);
  first.size_tag = SIZE1;
  SPCCT_CALCCTL range = calc_rec(CALC_RANGE, "BORE", "M3");
  range.size_tag = SIZE3;
  a.calc = {first, second, range};
  a.mntr = {row("M1", FILTER1, ENABLE1), row("M2", FILTER2, ENABLE2)};
  return a;
}

PlanCfg plan() {
  PlanCfg p = plan_def("PV");
  p.items = {item(DORC_DIMN, "BORE", 5, "9.9", "10.1")};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE");
  set(x.centre, "10.0");
  p.calcs = {x, pcalc(CALC_RANGE, "BORE")};
  p.rules = {prule(CALC_XBARR, "BORE", "3SIGMA")};
  return p;
}

using TrigValue = TaskDb;

TEST_P(TrigValue, ValueAndRuleTagsOfAnApplication) {
  p().write_spc(spcplan({plan()}), "spcplan");
  p().write_spc(spcapp({val_app(), pass_app("PV")}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  ASSERT_EQ(p().write_text(OVERRIDE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  ASSERT_TRUE(until_int(PASS_STATE, 1, 60000)) << p().trace("sd");
  Feeder f(p());
  ASSERT_TRUE(f.ok());
  auto pass = [&] { return f.pulse({PASS_CALC}) == "0"; };
  auto since = [&](size_t from) { return p().trace("sd").substr(from); };
  EXPECT_EQ(p().read_dbl(CENTRE1), 10.0);

  // Enabled: a lower limit (LSL) is taken and the other tag set of the calculation shows it;
  // the constant is refused (the application is as monitored) and written back.
  size_t from = p().trace("sd").size();
  ASSERT_TRUE(f.num(LSL1, 9.8));
  ASSERT_TRUE(f.num(CNST1, 0.5));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_dbl(LSL1), 9.8);
  EXPECT_EQ(p().read_dbl(LSL2), 9.8);
  EXPECT_EQ(p().read_dbl(CNST1), 0.0);
  EXPECT_EQ(p().read_dbl(CNST2), 0.0);
  EXPECT_TRUE(has(since(from), "Change refused: the keys of an enabled application are locked")) << since(from);

  // Under the plan's values the centre line is refused with the plan's name and written back;
  // without them it is taken.
  ASSERT_TRUE(f.text(OVERRIDE, "YES"));
  ASSERT_TRUE(pass());
  from = p().trace("sd").size();
  ASSERT_TRUE(f.num(CENTRE1, 10.5));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_dbl(CENTRE1), 10.0);
  EXPECT_EQ(p().read_dbl(CENTRE2), 10.0);
  EXPECT_TRUE(has(since(from), "Change refused: plan PV is in force")) << since(from);
  ASSERT_TRUE(f.text(OVERRIDE, "NO"));
  ASSERT_TRUE(f.num(CENTRE1, 10.01));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_dbl(CENTRE2), 10.01);

  // Disabled: -5 points give the calculation 5, the other tag set shows -5 as written; scrolling
  // that set to its calculation again shows 5. -32768 has no 16-bit absolute value: 32767.
  ASSERT_TRUE(f.text(DISABLE, "YES"));
  ASSERT_TRUE(until_int(STATE, 0));
  ASSERT_TRUE(f.num(PNTS1, -5));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(PNTS1), -5);
  EXPECT_EQ(p().read_int(PNTS2), -5);
  ASSERT_TRUE(f.num(SCROLL2, 1));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(PNTS2), 5);
  EXPECT_EQ(p().read_int(SCROLL2), 0);
  ASSERT_TRUE(f.num(PNTS1, -32768));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(PNTS2), -32768);
  // The scroll tag is handled before the value tags of a pass (25, 30): a pass of its own.
  ASSERT_TRUE(f.num(SCROLL2, 1));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(PNTS1), -32768);
  EXPECT_EQ(p().read_int(PNTS2), 32767);

  // A subgroup size is the group's: the range's tag set shows it too.
  EXPECT_EQ(p().read_int(SIZE3), 5);
  ASSERT_TRUE(f.num(SIZE1, 4));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(SIZE3), 4);

  // A filter keyword the map does not know is refused and the filter in force written back; a
  // known one is taken and the other row of the rule shows its keyword; an enable text the map
  // does not know disables the rule, which the other row shows.
  EXPECT_EQ(p().read_text(FILTER1), "EITHER");
  EXPECT_EQ(p().read_text(ENABLE2), "YES");
  ASSERT_TRUE(f.text(FILTER1, "SIDEWAYS"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_text(FILTER1), "EITHER");
  EXPECT_EQ(p().read_text(FILTER2), "EITHER");
  ASSERT_TRUE(f.text(FILTER1, "UPPER"));
  ASSERT_TRUE(f.text(ENABLE1, "MAYBE"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_text(FILTER2), "UPPER");
  EXPECT_EQ(p().read_text(ENABLE2), "NO");
  EXPECT_EQ(f.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TrigValue, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace trig_value_test
