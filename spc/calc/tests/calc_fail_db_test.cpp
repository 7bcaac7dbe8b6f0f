// Calculations whose history tables refuse rows, on a real Rowvault (SQLite and PostgreSQL): a
// table dropped under the running calculation makes its inserts fail with the database's own text,
// and the test reads back what was stored, what was announced and what was reported in the trace.
#include <algorithm>
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"
#include "spcrule.h"

namespace {

using namespace calcplant;

using CalcFailDb = CalcDb;

// An XBARR calculation of size 5 on instance `inst` with its history initialised (none stored).
CALC_REC* xbarr(SPC_REC* o, int32_t inst) {
  CALC_REC* c = nullptr;
  calc_create(&o->calcs, &c, o);
  c->type = CALC_XBARR;
  c->inst_id = inst;
  c->size = 5;
  c->scale = 1;
  c->limit_flags = LIM_LCL | LIM_UCL;
  calc_fetch_hist(o, c, 0, 0);
  return c;
}

// The error lines of a trace ("ERROR:" at the start), each ended by "|".
std::string errors(const std::string& trace) {
  std::string out;
  size_t at = 0;
  while ((at = trace.find("ERROR:", at)) != std::string::npos) {
    size_t end = trace.find('\n', at);
    out += trace.substr(at, end == std::string::npos ? std::string::npos : end - at) + "|";
    at = end == std::string::npos ? trace.size() : end;
  }
  return out;
}

// A subgroup whose new history row cannot be stored keeps the history the calculation has, not
// the gap mark: with history 1 in force the run is stored under 1, with none under 0.
TEST_P(CalcFailDb, ASubgroupWhoseHistoryIsNotStoredKeepsTheCurrentOne)
{
  Result r = run("SPCF1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    GTBL_COMMON* g = x.o->gtbl->common;
    CALC_REC* c = xbarr(x.o, 5);
    CALC_REC* fresh = xbarr(x.o, 6);
    SUBG_CALC* w = nullptr;
    subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
    w->lcl = 1;
    w->ucl = 3;
    w->first_tran = 1;
    w->last_tran = 5;
    rep.set("first", subg_store_hist(x.o, w));
    dbs_commit(s, 0, 0);
    disp_drop_queued();

    Traced tr(x.o, SPC_SEV_CODE);
    rep.set("drop", dbs_drop_table(s, g->hist[HT_MEAS_HIST]->name));
    c->scale = 2;  // a change: the subgroup needs a new history row, which is refused
    w->first_tran = 6;
    w->last_tran = 10;
    rep.set("second", subg_store_hist(x.o, w));
    rep.set("current", c->hist->hist_id);
    SUBG_CALC* f = nullptr;
    subg_new_calc(&fresh->subgs, &f, LIST_HEAD, fresh);
    f->first_tran = 1;
    f->last_tran = 5;
    rep.set("fresh", subg_store_hist(x.o, f));
    rep.set("queued", disp_queued());
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    rep.set("runs5", run_rows(s, g->hist[HT_MEAS_TRAN], 5));
    rep.set("runs6", run_rows(s, g->hist[HT_MEAS_TRAN], 6));
    rep.set("errors", errors(tr.text()));
    while (x.o->calcs) calc_free(&x.o->calcs, x.o->calcs);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["first"], "0");
  EXPECT_EQ(r["drop"], "0");
  EXPECT_EQ(r["second"], "0");
  EXPECT_EQ(r["current"], "1");
  EXPECT_EQ(r["fresh"], "0");
  EXPECT_EQ(r["queued"], "2");  // the two runs; no history row was announced
  // The refused history starts a new run, stored under the history in force.
  EXPECT_EQ(r["runs5"], "1:1-5/1 2:6-10/1 ");
  EXPECT_EQ(r["runs6"], "1:1-5/0 ");
  // Each refused insert reported as an error, with the database's text naming the table.
  const std::string& e = r["errors"];
  EXPECT_EQ(std::count(e.begin(), e.end(), '|'), 2) << e;
  EXPECT_NE(e.find("MEAS_HIST"), std::string::npos) << e;
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcFailDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace
