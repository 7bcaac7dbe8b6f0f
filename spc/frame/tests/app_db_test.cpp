// Applications of a data task on a real Rowvault (SQLite and PostgreSQL), through the IPC peer
// running the real set-up: enabling and disabling with their refusals, the keys of a new location
// in the master tables and SUBG_STAT, definitions that load partly or not at all, a plan that
// cannot be loaded until it exists; and an enable that the database refuses half-way, which
// leaves nothing of the application bound or held.
#include "spckit_app.h"
#include "spckit_ipc.h"

namespace app_db_test {

using namespace spckit;

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

PlanCfg bore_plan(const std::string& name) {
  PlanCfg p = plan_def(name);
  p.items = {item(DORC_DIMN, "BORE", 5, "9.9", "10.1")};
  p.calcs = {pcalc(CALC_XBARR, "BORE")};
  return p;
}

// An application with one collect tag set of BORE and one calc tag set; its disable tag is the
// message tag MSG:k, which the test writes.
AppCfg app(const std::string& name, const std::string& loc, const std::string& subg, const std::string& plan, int k) {
  return bore_app(name, loc, subg, plan, tag(T_MSG, k), tag(T_ANA, k));
}

using AppDb = DbPlantTest;

}  // namespace

// Enabling twice, disabling twice, a second application on the same keys, a new location and
// app_find without case.
TEST_P(AppDb, EnableAndDisableWithTheirRefusals) {
  p().write_spc(spcplan({bore_plan("P1")}), "spcplan");
  p().write_spc(spcapp({app("LINE_A", "PLANT", "S1", "P1", 0), app("LINE_B", "PLANT", "S1", "P1", 1),
                        app("LINE_C", "NEWLOC", "S2", "P1", 2)}),
                "spcapp", "D1");
  for (int k = 0; k < 3; k++) ASSERT_EQ(p().write_text(tag(T_MSG, k), "YES"), 0);  // none enabled at set-up
  Peer data(p(), "DATA");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.cmd("setup"), "3");
  EXPECT_EQ(data.cmd("apps"), "LINE_A/0/0/1/1/- LINE_B/0/0/1/1/- LINE_C/0/0/1/1/- refs=0");
  EXPECT_EQ(data.cmd("find line_b"), "LINE_B");
  EXPECT_EQ(data.cmd("find LINE_D"), "-");

  EXPECT_EQ(data.cmd("enable LINE_A", 60000), "0");
  EXPECT_EQ(p().read_int(tag(T_ANA, 0)), 1);
  EXPECT_EQ(data.cmd("enable LINE_A"), "0");
  EXPECT_EQ(data.cmd("enable LINE_B"), "-1");
  EXPECT_EQ(data.cmd("apps"), "LINE_A/1/1/2/1/db LINE_B/0/0/1/1/- LINE_C/0/0/1/1/- refs=1");
  EXPECT_EQ(data.cmd("disable LINE_A"), "0");
  EXPECT_EQ(p().read_int(tag(T_ANA, 0)), 0);
  EXPECT_EQ(data.cmd("disable LINE_A"), "0");
  EXPECT_EQ(data.cmd("enable LINE_B", 60000), "0");
  EXPECT_EQ(data.cmd("keys LINE_B"), "1 1 1/1/-1/1/0");
  // A location not yet in LOC_MST gets the next id, and its SUBG_STAT row no transaction.
  EXPECT_EQ(data.cmd("enable LINE_C", 60000), "0");
  EXPECT_EQ(data.cmd("keys LINE_C"), "2 2 2/2/-1/1/0");
  EXPECT_EQ(data.cmd("apps"), "LINE_A/0/0/1/1/- LINE_B/1/1/2/1/db LINE_C/1/1/2/1/db refs=2");
  EXPECT_EQ(data.quit(), 0);

  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "Application LINE_A is enabled already")) << tr;
  EXPECT_TRUE(has(tr, "Application LINE_B: location PLANT and subgroup S1 belong to an enabled application")) << tr;
  EXPECT_TRUE(has(tr, "Application LINE_A is not enabled")) << tr;
  EXPECT_TRUE(has(tr, "Application LINE_C disabled")) << tr;  // by the shut-down
}

// A definition without its collect control panel is not loaded; one whose sampling panel holds
// two records loads without sampling; one whose plan is missing stays at -1 and enabling fails
// until the plan exists.
TEST_P(AppDb, DefinitionsThatLoadPartlyOrNotAtAll) {
  AppCfg nocoll = app("NOCOLL", "PLANT", "S1", "P1", 0);
  AppCfg twosamp = app("TWOSAMP", "PLANT", "S2", "P1", 1);
  twosamp.samp = {samp_rec(), samp_rec()};
  AppCfg noplan = app("NOPLAN", "PLANT", "S3", "LATER", 2);
  // NOCOLL: its definition and every panel but the collect control panel.
  SPCCT_NAMEHDR h = rec<SPCCT_NAMEHDR>();
  set(h.name, "NOCOLL");
  ctgen::CtFile g(0x300);
  cfgw::table(g, 100, "NOCOLL", nocoll.hdr, nocoll.samp);
  for (const AppCfg* a : {&twosamp, &noplan}) cfgw::table(g, 100, get(a->hdr.name), a->hdr, a->samp);
  cfgw::table(g, 104, "NOCOLL", h, nocoll.calc);
  for (const AppCfg* a : {&twosamp, &noplan}) {
    SPCCT_NAMEHDR n = rec<SPCCT_NAMEHDR>();
    set(n.name, get(a->hdr.name));
    cfgw::table(g, 102, get(a->hdr.name), n, a->coll);
    cfgw::table(g, 104, get(a->hdr.name), n, a->calc);
  }
  p().write_spc(g, "spcapp", "D1");
  p().write_spc(spcplan({bore_plan("P1")}), "spcplan");
  for (int k = 0; k < 3; k++) ASSERT_EQ(p().write_text(tag(T_MSG, k), "YES"), 0);

  Peer data(p(), "DATA");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.cmd("setup"), "2");
  EXPECT_EQ(data.cmd("apps"), "TWOSAMP/0/0/1/1/- NOPLAN/-1/0/1/0/- refs=0");
  EXPECT_EQ(p().read_int(tag(T_ANA, 2)), -1);
  EXPECT_EQ(data.cmd("enable NOPLAN"), "-1");
  EXPECT_EQ(data.cmd("apps"), "TWOSAMP/0/0/1/1/- NOPLAN/-1/0/1/0/- refs=0");
  p().write_spc(spcplan({bore_plan("P1"), bore_plan("LATER")}), "spcplan");
  EXPECT_EQ(data.cmd("enable NOPLAN", 60000), "0");
  EXPECT_EQ(data.cmd("apps"), "TWOSAMP/0/0/1/1/- NOPLAN/1/1/2/1/db refs=1");
  EXPECT_EQ(p().read_int(tag(T_ANA, 2)), 1);
  EXPECT_EQ(data.quit(), 0);

  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "Application NOCOLL has no collect control panel")) << tr;
  EXPECT_TRUE(has(tr, "The acceptance sampling panel has 2 records: no sampling")) << tr;
  EXPECT_TRUE(has(tr, "Plan P1: the application has no acceptance sampling")) << tr;
  EXPECT_TRUE(has(tr, "Plan LATER: No Cfg")) << tr;
}

// The database refuses the application's SUBG_STAT row (a check of the table that the row
// breaks) while the set-up enables it: the enable gives back its key guards and its session, holds
// no transaction instance, and the disable tag shows the application disabled; what loading bound
// stays bound.
TEST_P(AppDb, AnEnableTheDatabaseRefusesLeavesNothingBoundOrHeld) {
  ASSERT_EQ(db_->sql("CREATE TABLE SUBG_STAT (LOC_ID SMALLINT, SUB_ID SMALLINT, LAST_TRAN INTEGER CHECK (LAST_TRAN >= 0), "
                     "STATUS SMALLINT, SAMPLE_FLG SMALLINT)"),
            0);
  p().write_spc(spcplan({bore_plan("P1")}), "spcplan");
  AppCfg a = app("FAILS", "", "", "P1", 0);
  a.hdr.loc_tag = tag(T_MSG, 4);
  a.hdr.subg_tag = tag(T_MSG, 5);
  a.calc[0].scroll_tag = tag(T_ANA, 6);
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(tag(T_MSG, 0), "NO"), 0);
  ASSERT_EQ(p().write_text(tag(T_MSG, 4), "PLANT"), 0);
  ASSERT_EQ(p().write_text(tag(T_MSG, 5), "S1"), 0);

  Peer data(p(), "DATA");
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data.cmd("setup", 60000), "1");
  // The two bindings of loading (the disable tag and the calc tag set's scroll tag); no key guard,
  // no session, no instance.
  EXPECT_EQ(data.cmd("apps"), "FAILS/0/0/2/1/- refs=0");
  EXPECT_EQ(p().read_text(tag(T_MSG, 0)), "YES");
  EXPECT_EQ(p().read_int(tag(T_ANA, 0)), 0);
  // A change of a key tag is not refused: nothing guards it.
  ASSERT_EQ(p().write_text(tag(T_MSG, 4), "OTHER"), 0);
  EXPECT_EQ(data.cmd("pass"), "0");
  EXPECT_EQ(p().read_text(tag(T_MSG, 4)), "OTHER");
  EXPECT_EQ(data.quit(), 0);
  std::string tr = p().trace("sd");
  EXPECT_TRUE(has(tr, "ERROR:\t\tCannot insert into the table SUBG_STAT")) << tr;
  EXPECT_TRUE(has(tr, "Database session SPCDB released")) << tr;
  EXPECT_FALSE(has(tr, "Application FAILS enabled")) << tr;
}

INSTANTIATE_TEST_SUITE_P(Backends, AppDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace app_db_test
