// Plans loaded into an application of a data task (the IPC peer running the real set-up): the
// calculations a plan makes with their groups, sizes, limits and rules; calculation controls of
// no item ignored; the items given to the collect tag sets and the calculations to the calc tag
// sets in both passes; loading twice, a plan without calculations, a plan that cannot be read;
// the plan, state, override and exclude tags written.
#include "spckit_app.h"
#include "spckit_ipc.h"

namespace plan_app_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

SPCCT_RULEDEF zero_seq_rule() {
  SPCCT_RULEDEF r = rec<SPCCT_RULEDEF>();
  r.count = 1;
  r.window = 1;
  r.seq = 0;
  r.zone = 3;
  set(r.name, "ZERO");
  set(r.longname, "No sequence");
  return r;
}

PlanCfg plan_a() {
  PlanCfg p = plan_def("PA");
  p.hdr.asmon = 1;
  p.hdr.exclude = 1;
  p.items = {item(DORC_DIMN, "BORE", 5, "9.9", "10.1"), item(DORC_DIMN, "DEPTH", 3), item(DORC_CHAR, "SCRATCH", 10)};
  SPCCT_PLANCALC xbar = pcalc(CALC_XBARR, "BORE");
  set(xbar.lcl, "9.95");
  set(xbar.ucl, "10.05");
  p.calcs = {xbar, pcalc(CALC_RANGE, "BORE"), pcalc(CALC_XBARR, "GHOST", "4"), pcalc(CALC_P, "SCRATCH", "20")};
  p.rules = {prule(CALC_XBARR, "BORE", "3SIGMA"), prule(CALC_XBARR, "BORE", "ZERO"), prule(CALC_XBARR, "BORE", "2OF3", 9),
             prule(CALC_RANGE, "BORE", "3SIGMA"), prule(CALC_XBARR, "GHOST", "3SIGMA")};
  return p;
}

// No calculation controls at all.
PlanCfg plan_b() {
  PlanCfg p = plan_def("PB");
  p.items = {item(DORC_DIMN, "BORE", 4)};
  return p;
}

AppCfg plan_app() {
  AppCfg a = app_def("PLANAPP", "PLANT", "S1", "PA");
  a.hdr.disable_tag = tag(T_MSG, 0);
  a.hdr.state_tag = tag(T_ANA, 0);
  a.hdr.plan_tag = tag(T_MSG, 11);
  a.hdr.asmon_tag = tag(T_MSG, 15);
  a.hdr.exclude_tag = tag(T_ANA, 3);
  SPCCT_COLLCTL by_name = coll_rec(DORC_DIMN, "");
  by_name.name_tag = tag(T_MSG, 6);  // any name of its kind
  SPCCT_COLLCTL by_kind = coll_rec(DORC_DIMN, "SCRATCH");
  by_kind.kind_tag = tag(T_MSG, 7);  // any kind of its name
  SPCCT_COLLCTL open = coll_rec(DORC_DIMN, "");
  open.kind_tag = tag(T_MSG, 8);
  open.name_tag = tag(T_MSG, 9);
  a.coll = {coll_rec(DORC_DIMN, "BORE"), coll_rec(DORC_DIMN, "BORE"), by_name, by_kind, open};
  SPCCT_CALCCTL any_type = calc_rec(CALC_NP, "SCRATCH");
  any_type.type_tag = tag(T_MSG, 12);
  SPCCT_CALCCTL any_name = calc_rec(CALC_RANGE, "");
  any_name.dorc_tag = tag(T_MSG, 10);
  SPCCT_CALCCTL any = calc_rec(CALC_XBARR, "");
  any.type_tag = tag(T_MSG, 13);
  any.dorc_tag = tag(T_MSG, 14);
  a.calc = {calc_rec(CALC_XBARR, "BORE"), any_type, any_name, any};
  return a;
}

}  // namespace

TEST(PlanApp, APlanMakesTheCalculationsAndBindsTheTagSets) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_spc(spcplan({plan_a(), plan_b()}), "spcplan");
  p.write_spc(spcudrr({zero_seq_rule()}), "spcudrr");
  p.write_spc(spcapp({plan_app()}), "spcapp", "D1");
  const std::vector<std::pair<int, std::string>> texts = {{0, "YES"},      {6, "NOSUCH"}, {7, "DIMENSION"},
                                                          {8, "DIMENSION"}, {9, "X"},      {10, "ZZZ"},
                                                          {11, "PA"},       {12, "NP"},    {13, "XBARR"},
                                                          {14, "ZZZ"}};
  for (const auto& [k, text] : texts) ASSERT_EQ(p.write_text(tag(T_MSG, k), text), 0);
  ASSERT_EQ(p.write_int(tag(T_ANA, 0), 9), 0);

  Peer data(p, "DATA");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.cmd("setup"), "1");
  // XBARR and RANGE of BORE join BORE's group and take its size 5; GHOST is no item; the P chart
  // has its own size. A rule's sequence: the definition's (3SIGMA 1), 32767 for a definition
  // without one, the control's when above 0.
  const std::string calcs = "1:BORE:5:6:BORE:3SIGMA/1:ZERO/32767:2OF3/9 5:BORE:5:0:BORE:3SIGMA/1 14:SCRATCH:20:0:-";
  EXPECT_EQ(data.cmd("calcs PLANAPP"), calcs);
  // First pass: BORE to the first set of that kind and name only. Second pass, in the plan's
  // order of items: a bound name tag takes any name of its kind (DEPTH), a bound kind tag any kind
  // of its name (SCRATCH); an item is given once, so the open set finds none left.
  EXPECT_EQ(data.cmd("coll PLANAPP"), "0:BORE:0/BORE 0:BORE:- 0:DEPTH:0/DEPTH 1:SCRATCH:1/SCRATCH 0:X:-");
  EXPECT_EQ(p.read_text(tag(T_MSG, 6)), "DEPTH");
  EXPECT_EQ(p.read_text(tag(T_MSG, 7)), "CHARACTERISTIC");
  // Calc tag sets: XBARR BORE by type and name; a bound type tag takes the P chart of SCRATCH, a
  // bound name tag the RANGE of BORE; the last finds every calculation shown already.
  EXPECT_EQ(data.cmd("ctags PLANAPP"), "1:BORE 14:SCRATCH 5:BORE -");
  EXPECT_EQ(p.read_text(tag(T_MSG, 12)), "P");
  EXPECT_EQ(p.read_text(tag(T_MSG, 10)), "BORE");
  EXPECT_EQ(p.read_text(tag(T_MSG, 14)), "");
  EXPECT_EQ(p.read_text(tag(T_MSG, 11)), "PA");
  EXPECT_EQ(p.read_int(tag(T_ANA, 0)), 0);
  EXPECT_EQ(p.read_text(tag(T_MSG, 15)), "YES");
  EXPECT_EQ(p.read_int(tag(T_ANA, 3)), 1);

  // Loading it again leaves one set of calculations.
  EXPECT_EQ(data.cmd("plan PLANAPP PA"), "0");
  EXPECT_EQ(data.cmd("calcs PLANAPP"), calcs);
  // A plan without calculation controls: none, and the plan still loads.
  EXPECT_EQ(data.cmd("plan PLANAPP PB"), "0");
  EXPECT_EQ(data.cmd("calcs PLANAPP"), "");
  EXPECT_EQ(data.cmd("ctags PLANAPP"), "- - - -");
  EXPECT_EQ(p.read_text(tag(T_MSG, 11)), "PB");
  EXPECT_EQ(p.read_text(tag(T_MSG, 15)), "NO");
  const std::string coll_b = "0:BORE:0/BORE 0:BORE:- 0:DEPTH:- 1:SCRATCH:- 0:X:-";
  EXPECT_EQ(data.cmd("coll PLANAPP"), coll_b);
  // A plan that cannot be read leaves the application as it was.
  EXPECT_EQ(data.cmd("plan PLANAPP NOPE"), "-1");
  EXPECT_EQ(p.read_text(tag(T_MSG, 11)), "PB");
  EXPECT_EQ(data.cmd("coll PLANAPP"), coll_b);
  EXPECT_EQ(data.quit(), 0);

  std::string tr = p.trace("sd");
  EXPECT_TRUE(has(tr, "Plan PB loaded")) << tr;
  EXPECT_TRUE(has(tr, "Plan NOPE: No Cfg")) << tr;
}

}  // namespace plan_app_test
