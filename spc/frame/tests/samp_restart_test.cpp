// Acceptance sampling across restarts of Qualtrend's data task, fed by the feeder task, on
// Rowvault (SQLite and PostgreSQL): the open sample of a VARIABLE application is rebuilt from
// the transactions the calculation's window holds in memory and, for the first ones, from the
// transaction tables; a restart under a FIXED plan whose sample is complete already closes it at
// once with its verdict; the close-sample trigger closes one short of its size.
#include "task_plant.h"

namespace samp_restart_test {

namespace {

using namespace taskplant;

const uint32_t QTY = tag(T_LNG, 0), XCOUNT = tag(T_ANA, 3);
// The sampling panel: counters, close trigger, verdict, mode.
const uint32_t SCOUNT = tag(T_LNG, 3), SFAILS = tag(T_LNG, 4), SCLOSE = tag(T_DIG, 3), SRESULT = tag(T_MSG, 3),
               SMODE = tag(T_MSG, 4);

AppCfg samp_app() {
  AppCfg a = app_def("SAMP", "LINE1", "S1", "PV");
  a.hdr.state_tag = STATE;
  a.hdr.disable_tag = DISABLE;
  a.hdr.qty_tag = QTY;
  SPCCT_COLLCTL bore = coll_rec(DORC_DIMN, "BORE");
  bore.value_tag = BORE;
  a.coll = {bore};
  SPCCT_CALCCTL x = calc_rec(CALC_XBARR, "BORE");
  x.count_tag = XCOUNT;
  a.calc = {x};
  SPCCT_ACCSAMP s = samp_rec();
  s.qty_tag = SCOUNT;
  s.fails_tag = SFAILS;
  s.close_tag = SCLOSE;
  s.result_tag = SRESULT;
  s.mode_tag = SMODE;
  a.samp = {s};
  return a;
}

// BORE within 9.5 .. 10.5; the sample closes by trigger (VARIABLE) or at five units (FIXED).
PlanCfg samp_plan(int16_t mode) {
  PlanCfg p = plan_def("PV");
  p.hdr.samp_mode = mode;
  p.hdr.samp_size = 5;
  p.hdr.criteria = 4;
  p.items = {item(DORC_DIMN, "BORE", 5, "9.5", "10.5")};
  p.calcs = {pcalc(CALC_XBARR, "BORE")};
  return p;
}

using SampRestart = TaskDb;

TEST_P(SampRestart, OpenSampleRebuiltFromMemoryAndTablesAndClosedWhenComplete) {
  p().write_spc(spcplan({samp_plan(SAMP_VARIABLE)}), "spcplan");
  p().write_spc(spcapp({samp_app()}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  ASSERT_EQ(p().write_int(QTY, 1), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  {
    Feeder f(p());
    ASSERT_TRUE(f.ok());
    // Eight units, two values outside the limits (11 and 9). The X-bar subgroup completes with
    // the fourth transaction: the window keeps transactions 5 to 7 in memory.
    const double bores[] = {10.0, 11.0, 10.0, 10.0, 10.1, 9.9, 9.0};
    const int qty[] = {1, 2, 1, 1, 1, 1, 1};
    for (int k = 0; k < 7; k++) {
      ASSERT_TRUE(f.num(QTY, qty[k]));
      ASSERT_EQ(f.sample({{BORE, bores[k]}}, KIT_ACCEPT), "0") << k;
    }
    EXPECT_EQ(p().read_int(SCOUNT), 8);
    EXPECT_EQ(p().read_int(SFAILS), 2);
    EXPECT_EQ(p().read_int(XCOUNT), 3);
    EXPECT_EQ(f.quit(), 0);
  }
  ASSERT_EQ(stop_task(), 0);
  EXPECT_EQ(one("SELECT SAMPLE_FLG FROM SUBG_STAT"), "1");

  // A restart counts the open sample again (the counters are spoilt while the task is away).
  for (uint32_t t : {SCOUNT, SFAILS}) ASSERT_EQ(p().write_int(t, -1), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  EXPECT_EQ(p().read_int(XCOUNT), 3);  // transactions 5 to 7 are in memory again
  EXPECT_TRUE(until_int(SCOUNT, 8)) << p().read_int(SCOUNT);
  EXPECT_EQ(p().read_int(SFAILS), 2);
  ASSERT_EQ(stop_task(), 0);

  // Under a FIXED plan of five units the rebuilt sample is complete: it closes at once, passes
  // (8 - 2 good units reach the criteria of 4), the next one starts after transaction 7.
  p().write_spc(spcplan({samp_plan(SAMP_FIXED)}), "spcplan");
  for (uint32_t t : {SCOUNT, SFAILS}) ASSERT_EQ(p().write_int(t, -1), 0);
  const size_t from = p().trace("sd").size();
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  EXPECT_TRUE(until_text(SRESULT, "Sample Passed")) << p().read_text(SRESULT);
  EXPECT_EQ(p().read_int(SCOUNT), 0);
  EXPECT_EQ(p().read_int(SFAILS), 0);
  EXPECT_EQ(p().read_text(SMODE), "FIXED");
  EXPECT_TRUE(has(p().trace("sd").substr(from), "The sample closed with 8 units, its size is 5")) << p().trace("sd");
  // Committed at the end of the pass that made it.
  EXPECT_TRUE(kvkit::eventually([&] { return one("SELECT LAST_TRAN FROM SUBG_STAT") == "7"; }, 30000, 20));

  // The close-sample trigger closes a sample short of its size: two units do not reach the
  // criteria, the trigger reads 0 again, the next sample starts after transaction 9.
  {
    Feeder f(p());
    ASSERT_TRUE(f.ok());
    for (double b : {10.0, 10.1}) ASSERT_EQ(f.sample({{BORE, b}}, KIT_ACCEPT), "0");
    EXPECT_EQ(p().read_int(SCOUNT), 2);
    const size_t at = p().trace("sd").size();
    ASSERT_EQ(f.pulse({SCLOSE}), "0");
    EXPECT_EQ(p().read_text(SRESULT), "Sample Failed");
    EXPECT_EQ(p().read_int(SCOUNT), 0);
    EXPECT_TRUE(has(p().trace("sd").substr(at), "The sample closed with 2 units, its size is 5")) << p().trace("sd");
    EXPECT_EQ(f.quit(), 0);
  }
  ASSERT_EQ(stop_task(), 0);
  EXPECT_EQ(rows("SELECT LAST_TRAN, SAMPLE_FLG FROM SUBG_STAT"), (std::vector<std::vector<std::string>>{{"9", "1"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SampRestart, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace samp_restart_test
