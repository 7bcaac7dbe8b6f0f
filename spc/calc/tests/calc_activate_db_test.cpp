// Activation of an application's calculations on a real Rowvault (SQLite and PostgreSQL), across
// restarts of the client task: instances created and made active, gap rows for the transactions a
// calculation missed, windows refilled, a subgroup completed before the restart run, instances of
// removed calculations made inactive, and disable / enable writing nothing.
#include <cstring>
#include <string>
#include <vector>

#include "calc_plant.h"
#include "spccalc.h"

namespace calc_activate_db_test {

namespace {

using namespace calcplant;

using CalcActivateDb = CalcDb;

// One start of the client: the calculations of the types given, the transactions stored before
// activation, then activation; the instance rows, the runs of instances 1 and 2 and each window.
void start(DBS_SESSION* s, Report& rep, const std::vector<int16_t>& types, int stored_before, int total_after,
           bool cycle = false) {
  Obj x(s, 1, 1);
  if (!x.ok()) {
    rep.set("open", msg());
    return;
  }
  TRAN_MGR* m = attach_app(x.o);
  auto store = [&](int n) { store_dimn(x.o, rep, 0, n - 1, 1); };
  store(stored_before);
  for (int16_t type : types) {
    CALC_REC* c = dimn_calc(x.o, type, 5);
    c->points = 3;
  }
  rep.set("activate", calc_activate(x.o));
  dbs_commit(s, 0, 0);
  GTBL_COMMON* g = x.o->gtbl->common;
  if (cycle) {
    std::string before = inst_rows(s, g->hist[HT_MEAS_INST]) + run_rows(s, g->hist[HT_MEAS_TRAN], 1);
    calc_deactivate(x.o);
    calc_activate(x.o);
    dbs_commit(s, 0, 0);
    std::string after = inst_rows(s, g->hist[HT_MEAS_INST]) + run_rows(s, g->hist[HT_MEAS_TRAN], 1);
    rep.set("cycle", before == after ? "same" : before + " | " + after);
  }
  std::string windows;
  for (CALC_REC* c = x.o->calcs; c; c = c->next)
    windows += std::to_string(c->inst_id) + ":" + std::to_string(c->first_tran) + "-" + std::to_string(c->last_tran) +
               "/" + std::to_string(c->subgs ? c->subgs->first_tran : -1) + "-" +
               std::to_string(c->subgs ? c->subgs->last_tran : -1) + " ";
  rep.set("windows", windows);
  rep.set("insts", inst_rows(s, g->hist[HT_MEAS_INST]));
  rep.set("runs1", run_rows(s, g->hist[HT_MEAS_TRAN], 1));
  rep.set("runs2", run_rows(s, g->hist[HT_MEAS_TRAN], 2));
  store(total_after - stored_before);
  dbs_commit(s, 0, 0);
  disp_drop_queued();
  calc_deactivate(x.o);
  drop_calcs(x.o, m);
}

TEST_P(CalcActivateDb, InstancesAndGapsAcrossRestarts)
{
  // A new application without transactions: an active instance, no gap, empty windows.
  Result a = run("SPCA", 1, [](DBS_SESSION* s, Report& rep) { start(s, rep, {CALC_XBARR}, 0, 3, true); });
  EXPECT_EQ(a["open"], "");
  EXPECT_EQ(a["activate"], "0");
  EXPECT_EQ(a["insts"], "1:1/1 ");
  EXPECT_EQ(a["runs1"], "");
  EXPECT_EQ(a["windows"], "1:0-0/0-0 ");
  EXPECT_EQ(a["cycle"], "same");
  // Two more before the restart complete a subgroup: it runs at activation.
  Result b = run("SPCB", 1, [](DBS_SESSION* s, Report& rep) { start(s, rep, {CALC_XBARR}, 2, 37); });
  EXPECT_EQ(b["windows"], "1:0-0/1-5 ");
  EXPECT_EQ(b["runs1"], "");
  // A new calculation of an application with 40 transactions: a gap 1..40, an empty window.
  Result c = run("SPCC", 1, [](DBS_SESSION* s, Report& rep) { start(s, rep, {CALC_RANGE}, 0, 0); });
  EXPECT_EQ(c["insts"], "1:1/0 2:5/1 ");
  EXPECT_EQ(c["runs2"], "1:1-40/-1 ");
  EXPECT_EQ(c["runs1"], "1:41--1/-1 ");  // the removed XBARR: inactive, a gap open from 41
  EXPECT_EQ(c["windows"], "2:0-0/0-0 ");
  // XBARR back at 50: its gap is closed at 50, its window stays empty.
  Result d = run("SPCD", 1, [](DBS_SESSION* s, Report& rep) { start(s, rep, {CALC_XBARR, CALC_RANGE}, 10, 10); });
  EXPECT_EQ(d["insts"], "1:1/1 2:5/1 ");
  EXPECT_EQ(d["runs1"], "1:41-50/-1 ");
  EXPECT_EQ(d["runs2"], "1:1-40/-1 ");
  EXPECT_EQ(d["windows"], "1:0-0/0-0 2:0-0/41-50 ");  // RANGE full again: run at activation
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcActivateDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace calc_activate_db_test
