// The operator's triggers of applications and calc tag sets on Qualtrend's data task as a
// process, written by the feeder task, on Rowvault (SQLite and PostgreSQL): the disable tag, a
// plan name to an enabled and to a disabled application, the location of an enabled one, the
// override tag, the type and name of a calc tag set changed together in an enabled and a
// disabled application, a rename shown by every tag set of the calculation, and the calculate
// trigger of a tag set without a calculation.
#include "task_plant.h"

namespace trig_app_test {

namespace {

using namespace taskplant;

// SEL: the application under test, with two calc tag sets whose type and name are tags.
const uint32_t PLAN = tag(T_MSG, 5), LOC = tag(T_MSG, 6),
               SUBG = tag(T_MSG, 7), OVERRIDE = tag(T_MSG, 8), LOT = tag(T_LNG, 7);
const uint32_t T1TYPE = tag(T_MSG, 12), T1NAME = tag(T_MSG, 13), T1SIZE = tag(T_LNG, 8);
const uint32_t T2TYPE = tag(T_MSG, 14), T2NAME = tag(T_MSG, 15), T2SIZE = tag(T_LNG, 9);

SPCCT_CALCCTL shown(uint32_t type, uint32_t name, uint32_t size) {
  SPCCT_CALCCTL c = calc_rec(CALC_XBARR, "BORE");
  c.type_tag = type;
  c.dorc_tag = name;
  c.size_tag = size;
  return c;
}

AppCfg sel_app() {
  AppCfg a = app_def("SEL", "LINE1", "S1", "PS");
  a.hdr.state_tag = STATE;
  a.hdr.disable_tag = DISABLE;
  a.hdr.plan_tag = PLAN;
  a.hdr.loc_tag = LOC;
  a.hdr.subg_tag = SUBG;
  a.hdr.asmon_tag = OVERRIDE;
  a.coll = {coll_rec(DORC_DIMN, "BORE")};
  a.calc = {shown(T1TYPE, T1NAME, T1SIZE), shown(T2TYPE, T2NAME, T2SIZE)};
  SPCCT_ACCSAMP s = samp_rec();
  s.lot_tag = LOT;
  a.samp = {s};
  return a;
}

PlanCfg plan(const std::string& name) {
  PlanCfg p = plan_def(name);
  p.items = {item(DORC_DIMN, "BORE", 5), item(DORC_DIMN, "LENGTH", 1)};
  p.calcs = {pcalc(CALC_XBARR, "BORE"), pcalc(CALC_RANGE, "BORE"), pcalc(CALC_INDIV, "LENGTH")};
  return p;
}

using TrigApp = TaskDb;

TEST_P(TrigApp, ApplicationAndCalcTagSetTriggers) {
  p().write_spc(spcplan({plan("PS"), plan("PS2")}), "spcplan");
  p().write_spc(spcapp({sel_app(), pass_app("PS")}), "spcapp", "D1");
  for (auto [t, v] : std::vector<std::pair<uint32_t, std::string>>{
           {DISABLE, "NO"}, {PLAN, "PS"}, {LOC, "LINE1"}, {SUBG, "S1"}, {T1TYPE, "XBARR"}, {T1NAME, "BORE"},
           {T2TYPE, "XBARR"}, {T2NAME, "BORE"}})
    ASSERT_EQ(p().write_text(t, v), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  ASSERT_TRUE(until_int(PASS_STATE, 1, 60000)) << p().trace("sd");
  Feeder f(p());
  ASSERT_TRUE(f.ok());
  // Every change written before it has been handled.
  auto pass = [&] { return f.pulse({PASS_CALC}) == "0"; };
  auto both = [&](uint32_t type_tag, const std::string& type, uint32_t name_tag, const std::string& name) {
    return f.together([&] { return f.text(type_tag, type) && f.text(name_tag, name); });
  };
  auto since = [&](size_t from) { return p().trace("sd").substr(from); };
  EXPECT_EQ(p().read_int(T1SIZE), 5);

  // The calculate trigger of a tag set without a calculation: 7306, and the trigger reads 0.
  ASSERT_TRUE(pass());
  EXPECT_TRUE(has(p().trace("sd"), "The calc tag set shows no calculation"));

  // Enabled: OFF (a NO) does nothing; another plan name is written back, nothing loaded; another
  // location is written back with 7181.
  size_t from = p().trace("sd").size();
  ASSERT_TRUE(f.text(DISABLE, "OFF"));
  ASSERT_TRUE(f.text(PLAN, "OTHER"));
  ASSERT_TRUE(f.text(LOC, "ELSEWHERE"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(STATE), 1);
  EXPECT_EQ(p().read_text(PLAN), "PS");
  EXPECT_EQ(p().read_text(LOC), "LINE1");
  EXPECT_TRUE(has(since(from), "Change refused: the keys of an enabled application are locked")) << since(from);
  EXPECT_FALSE(has(since(from), "Loading plan OTHER")) << since(from);
  EXPECT_FALSE(has(since(from), "Application SEL disabled")) << since(from);

  // Enabled: a type and a name written together choose that calculation, once both handlers
  // have worked; and back.
  ASSERT_TRUE(both(T1TYPE, "INDIV", T1NAME, "LENGTH"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(T1SIZE), 1);
  EXPECT_EQ(p().read_text(T1TYPE) + ":" + p().read_text(T1NAME), "INDIV:LENGTH");
  ASSERT_TRUE(both(T1TYPE, "XBARR", T1NAME, "BORE"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(T1SIZE), 5);

  // YES disables.
  ASSERT_TRUE(f.text(DISABLE, "YES"));
  ASSERT_TRUE(until_int(STATE, 0));

  // Disabled: the type and name of another calculation written together are refused (7307) and
  // written back; the calculation keeps its name, as the other tag set shows.
  from = p().trace("sd").size();
  ASSERT_TRUE(both(T1TYPE, "INDIV", T1NAME, "LENGTH"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_text(T1TYPE) + ":" + p().read_text(T1NAME), "XBARR:BORE");
  EXPECT_EQ(p().read_text(T2TYPE) + ":" + p().read_text(T2NAME), "XBARR:BORE");
  EXPECT_TRUE(has(since(from), "A calculation of that type named LENGTH exists already: not renamed")) << since(from);

  // Disabled: a new name renames the calculation, and every tag set that shows it shows the
  // name; a new type through the other set then keeps that name.
  ASSERT_TRUE(f.text(T1NAME, "BORE2"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_text(T2NAME), "BORE2");
  ASSERT_TRUE(f.text(T2TYPE, "STDDEV"));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_text(T1TYPE) + ":" + p().read_text(T1NAME), "STDDEV:BORE2");
  EXPECT_EQ(p().read_text(T2TYPE) + ":" + p().read_text(T2NAME), "STDDEV:BORE2");

  // The override tag puts the plan in force: a lot size is refused with 7182 and written back;
  // a value the boolean map does not know brings back the flag in force; NO lets the lot size in.
  from = p().trace("sd").size();
  ASSERT_TRUE(f.text(OVERRIDE, "YES"));
  ASSERT_TRUE(pass());
  ASSERT_TRUE(f.num(LOT, 7));
  EXPECT_TRUE(until_int(LOT, 100)) << p().read_int(LOT);
  EXPECT_TRUE(has(since(from), "Change refused: plan PS is in force")) << since(from);
  ASSERT_TRUE(f.text(OVERRIDE, "MAYBE"));
  EXPECT_TRUE(until_text(OVERRIDE, "YES")) << p().read_text(OVERRIDE);
  ASSERT_TRUE(f.text(OVERRIDE, "NO"));
  ASSERT_TRUE(pass());
  from = p().trace("sd").size();
  ASSERT_TRUE(f.num(LOT, 7));
  ASSERT_TRUE(pass());
  EXPECT_EQ(p().read_int(LOT), 7);
  EXPECT_FALSE(has(since(from), "Change refused")) << since(from);

  // Disabled: a plan name loads that plan; a text the boolean map does not know enables.
  ASSERT_TRUE(f.text(PLAN, "ps2"));
  ASSERT_TRUE(until_trace("Plan PS2 loaded"));
  EXPECT_EQ(p().read_text(PLAN), "PS2");
  ASSERT_TRUE(f.text(DISABLE, "PLEASE"));
  EXPECT_TRUE(until_int(STATE, 1)) << p().trace("sd");
  EXPECT_EQ(f.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TrigApp, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace trig_app_test
