// Calculations whose history tables refuse rows, on a real Rowvault (SQLite and PostgreSQL): a
// table dropped under the running calculation makes its inserts fail with the database's own text,
// and the test reads back what was stored, what was announced and what was reported in the trace.
#include <algorithm>
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"
#include "spcrule.h"

namespace calc_fail_db_test {

namespace {

using namespace calcplant;

using CalcFailDb = CalcDb;

// A calculation of size 5 on instance `inst` with its history initialised (none stored).
CALC_REC* calc_on(SPC_REC* o, int32_t inst, int16_t type = CALC_XBARR) {
  CALC_REC* c = nullptr;
  calc_create(&o->calcs, &c, o);
  c->type = type;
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

// The database's own words for a table that is not there, as the error text carries them.
std::string missing(Backend b, const std::string& table) {
  return b == SQLITE ? "SQLite: no such table: " + table : "PostgreSQL: relation \"" + table + "\" does not exist";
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
    CALC_REC* c = calc_on(x.o, 5);
    CALC_REC* fresh = calc_on(x.o, 6);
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
  EXPECT_NE(e.find(missing(GetParam(), "MEAS_HIST")), std::string::npos) << e;
}

// A history insert the table refuses: -1, no id, reported as an error with the database's text,
// for the dimension and the characteristic history alike.
TEST_P(CalcFailDb, AFailedHistoryInsertIsReportedAsAnErrorWithTheDatabaseText)
{
  struct Case {
    int16_t type;
    int table;
    const char* name;
  };
  const Case cases[] = {{CALC_XBARR, HT_MEAS_HIST, "MEAS_HIST"}, {CALC_P, HT_INSP_HIST, "INSP_HIST"}};
  Result r = run("SPCF2", 1, [&](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    int32_t inst = 5;
    for (const Case& k : cases) {
      CALC_REC* c = calc_on(x.o, inst, k.type);
      SUBG_CALC* w = nullptr;
      subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
      Traced tr(x.o, SPC_SEV_CODE);
      dbs_drop_table(s, x.o->gtbl->common->hist[k.table]->name);
      int32_t id = -5;
      int rc = calc_write_hist(x.o, w, &id);
      rep.set(k.name, std::to_string(rc) + "/" + std::to_string(id) + "/" + std::to_string(c->hist->hist_id) + "/" +
                          std::to_string(disp_queued()));
      rep.set(std::string(k.name) + "_trace", tr.text());
      disp_drop_queued();
      ++inst;
    }
    while (x.o->calcs) calc_free(&x.o->calcs, x.o->calcs);
  });
  EXPECT_EQ(r["open"], "");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(r[k.name], "-1/0/0/0");
    const std::string& t = r[std::string(k.name) + "_trace"];
    EXPECT_NE(errors(t).find(missing(GetParam(), k.name)), std::string::npos) << t;
  }
}

// A gap row the table refuses: -1, nothing announced, the failure reported; the activation that
// needed it reports that the instance could not be made active, and leaves it inactive.
TEST_P(CalcFailDb, AGapRowNotWrittenGivesMinusOneAndIsNotAnnounced)
{
  Result r = run("SPCF3", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    TRAN_MGR* m = attach_app(x.o);
    // Transactions before the calculation: it needs a gap 1..3.
    store_dimn(x.o, rep, 0, 2, 1);
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    GTBL_COMMON* g = x.o->gtbl->common;
    dbs_drop_table(s, g->hist[HT_MEAS_TRAN]->name);
    {
      Traced tr(x.o, SPC_SEV_CODE);
      rep.set("gap", std::to_string(calc_inst_open_gap(x.o, 7, 0, 1)) + "/" + std::to_string(disp_queued()));
      rep.set("gap_trace", errors(tr.text()));
    }

    Traced act(x.o, SPC_SEV_CODE);
    dimn_calc(x.o, CALC_XBARR, 5);
    rep.set("activate", calc_activate(x.o));
    rep.set("queued", disp_queued());
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    rep.set("insts", inst_rows(s, g->hist[HT_MEAS_INST]));
    rep.set("act_trace", act.text());
    calc_deactivate(x.o);
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["gap"], "-1/0");
  EXPECT_NE(r["gap_trace"].find(missing(GetParam(), "MEAS_TRAN")), std::string::npos) << r["gap_trace"];
  EXPECT_EQ(r["activate"], "0");
  EXPECT_EQ(r["queued"], "0");      // neither the gap nor the instance announced
  EXPECT_EQ(r["insts"], "1:1/0 ");  // created, never made active
  const std::string& t = r["act_trace"];
  EXPECT_NE(errors(t).find(missing(GetParam(), "MEAS_TRAN")), std::string::npos) << t;
  EXPECT_NE(t.find("WARN:\t\tFailed to Change Status"), std::string::npos) << t;
}

// A calculation whose monitoring cannot be prepared (its stored subgroups' transactions cannot be
// read) still runs: its instance stays active, no gap is opened, and the failure is reported.
TEST_P(CalcFailDb, AnInstanceStaysActiveWhenItsMonitoringCannotBePrepared)
{
  Result r = run("SPCF4", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    TRAN_MGR* m = attach_app(x.o);
    GTBL_COMMON* g = x.o->gtbl->common;
    CALC_REC* c = dimn_calc(x.o, CALC_XBARR, 5);
    std::snprintf(c->name, sizeof c->name, "BORE");
    rep.set("first", calc_activate(x.o));
    // One stored subgroup of transactions 1..5.
    store_dimn(x.o, rep, 0, 4, 1);
    c->subgs->first_tran = 1;
    c->subgs->last_tran = 5;
    rep.set("subg", subg_store_hist(x.o, c->subgs));
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    calc_deactivate(x.o);
    tmgr_deref_inst(m, x.o->tinst);
    tmgr_free(m);

    // The restart: a rule looking back three subgroups, whose transactions are gone.
    m = tmgr_create();
    x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, 1, 1);
    RULE_REC* rule = nullptr;
    mntr_new_rule(&c->rules, &rule);
    std::snprintf(rule->name, sizeof rule->name, "2OF3");
    rule->enable = 1;
    rule->window = 3;
    rule->needed = 2;
    dbs_drop_table(s, g->hist[HT_DIMN_TRAN]->name);
    {
      Traced tr(x.o, SPC_SEV_CODE, SPC_PROC_DATA);
      rep.set("second", calc_activate(x.o));
      dbs_commit(s, 0, 0);
      disp_drop_queued();
      rep.set("trace", tr.text());
    }
    rep.set("insts", inst_rows(s, g->hist[HT_MEAS_INST]));
    rep.set("runs", run_rows(s, g->hist[HT_MEAS_TRAN], 1));
    calc_deactivate(x.o);
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["first"], "0");
  EXPECT_EQ(r["subg"], "0");
  EXPECT_EQ(r["second"], "0");
  EXPECT_EQ(r["insts"], "1:1/1 ");
  EXPECT_EQ(r["runs"], "1:1-5/1 ");
  const std::string& t = r["trace"];
  EXPECT_NE(t.find("WARN:\t\tMonitoring of calculation BORE could not be prepared"), std::string::npos) << t;
  EXPECT_NE(errors(t).find(missing(GetParam(), "DIMN_TRAN")), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcFailDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace calc_fail_db_test
