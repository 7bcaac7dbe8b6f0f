// Calculation history and control limits on a real Rowvault (SQLite and PostgreSQL): history rows
// written only when a stored subgroup's limits, parameters or rules change, characteristic rows
// without LSL, USL and nominal, loading a stored history, and limits from the stored subgroups.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"
#include "spcfact.h"
#include "spcrule.h"

namespace calc_hist_db_test {

namespace {

using namespace calcplant;

using CalcHistDb = CalcDb;

std::string meas_rows(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  int n = mehi_fetch(s, b, &q, [](void* rec, void* u) {
    MEHI_REC r;
    std::memcpy(&r, rec, sizeof r);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%d:r%d/%g/%g/%g/s%g/f%d ", r.hist, r.rule_hist, r.lcl, r.ucl, r.center, r.scale,
                  r.flags);
    *static_cast<std::string*>(u) += buf;
    return 0;
  }, &out);
  return n < 0 ? "failed: " + msg() : out;
}

std::string insp_rows(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  int n = inhi_fetch(s, b, &q, [](void* rec, void* u) {
    INHI_REC r;
    std::memcpy(&r, rec, sizeof r);
    *static_cast<std::string*>(u) += std::to_string(r.hist) + "/f" + std::to_string(r.flags) + " ";
    return 0;
  }, &out);
  return n < 0 ? "failed: " + msg() : out;
}

std::string rule_rows(DBS_SESSION* s, BTBL* b, int32_t inst) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000);
  std::string out;
  ruhi_fetch(s, b, &q, [](void* rec, void* u) {
    RUHI_REC r;
    std::memcpy(&r, rec, sizeof r);
    *static_cast<std::string*>(u) += std::to_string(r.rule_hist) + ":" + std::to_string(r.rule_id) + "/" +
                                     std::to_string(r.prio) + "/" + std::to_string(r.filt) + " ";
    return 0;
  }, &out);
  return out;
}

TEST_P(CalcHistDb, HistoryRowsOnlyForChangesAndLimitsFromTheStoredSubgroups)
{
  Result r = run("SPCD1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    GTBL_COMMON* g = x.o->gtbl->common;
    CALC_REC* c = nullptr;
    calc_create(&x.o->calcs, &c, x.o);
    c->type = CALC_XBARR;
    c->inst_id = 5;
    c->size = 5;
    c->scale = 1;
    c->lcl = 1;
    c->ucl = 3;
    c->limit_flags = LIM_LCL | LIM_UCL;
    RULE_REC* rule = nullptr;
    mntr_new_rule(&c->rules, &rule);
    std::snprintf(rule->name, sizeof rule->name, "2OF3");
    rule->enable = 1;
    rule->seq = 2;
    rule->filter = RULE_UPPER;
    rep.set("init", calc_fetch_hist(x.o, c, 0, 0));
    rep.set("init_rule", std::to_string(c->hist->rule_hist ? c->hist->rule_hist->rule_id : -1) + "/" +
                             std::to_string(rule->rule_id));
    SUBG_CALC* w = nullptr;
    subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
    w->lcl = 1;
    w->ucl = 3;
    std::string ids;
    auto store = [&](int32_t lo, int32_t hi) {
      w->first_tran = lo;
      w->last_tran = hi;
      int rc = subg_store_hist(x.o, w);
      ids += std::to_string(rc) + "/" + std::to_string(c->hist->hist_id) + "/" + std::to_string(w->run) + " ";
    };
    store(1, 5);
    store(6, 10);  // unchanged: the same history, the run grows
    c->scale = 2;
    store(11, 15);  // a new scale: a new history and a new run
    rep.set("ids", ids);
    rep.set("meas", meas_rows(s, g->hist[HT_MEAS_HIST], 5));
    rep.set("rules", rule_rows(s, g->hist[HT_MEAS_RULE], 5));

    // Loading history 1 into the calculation; history id 0 keeps the current one.
    c->lcl = c->ucl = 0;
    rep.set("load1", calc_fetch_hist(x.o, c, 1, 1));
    rep.set("loaded", std::to_string(c->hist->hist_id) + "/" + std::to_string(c->lcl) + "/" +
                          std::to_string(c->ucl) + "/" + std::to_string(c->scale) + "/" +
                          std::to_string(c->hist->rule_hist ? c->hist->rule_hist->seq : -1));
    c->hist->hist_id = 12;
    rep.set("keep", std::to_string(calc_fetch_hist(x.o, c, 0, 0)) + "/" + std::to_string(c->hist->hist_id));
    rep.set("missing", std::to_string(calc_fetch_hist(x.o, c, 99, 0)) + "/" + std::to_string(c->hist->hist_id));

    // A characteristic calculation neither stores nor compares LSL, USL and nominal.
    CALC_REC* p = nullptr;
    calc_create(&x.o->calcs, &p, x.o);
    p->type = CALC_C;
    p->inst_id = 6;
    p->scale = 1;
    p->limit_flags = LIM_LCL | LIM_UCL | LIM_LSL;
    calc_fetch_hist(x.o, p, 0, 0);
    SUBG_CALC* pw = nullptr;
    subg_new_calc(&p->subgs, &pw, LIST_HEAD, p);
    pw->lsl = 4;
    int32_t id = -5;
    int rc = calc_write_hist(x.o, pw, &id);
    rep.set("char1", std::to_string(rc) + "/" + std::to_string(id));
    pw->lsl = 9;
    pw->usl = 9;
    rc = calc_write_hist(x.o, pw, &id);
    rep.set("char2", std::to_string(rc) + "/" + std::to_string(id));
    rep.set("insp", insp_rows(s, g->hist[HT_INSP_HIST], 6));
    rep.set("null", calc_write_hist(x.o, nullptr, &id));
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    while (x.o->calcs) calc_free(&x.o->calcs, x.o->calcs);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["init"], "0");
  EXPECT_EQ(r["init_rule"], "1/1");  // the rule's name added to RULE_MST
  EXPECT_EQ(r["ids"], "0/1/1 0/1/1 0/2/2 ");
  EXPECT_EQ(r["meas"], "1:r1/1/3/0/s1/f6 2:r2/1/3/0/s2/f6 ");
  EXPECT_EQ(r["rules"], "1:1/2/1 2:1/2/1 ");
  EXPECT_EQ(r["load1"], "0");
  EXPECT_EQ(r["loaded"], "1/1.000000/3.000000/1.000000/2");
  EXPECT_EQ(r["keep"], "0/12");
  EXPECT_EQ(r["missing"], "-1/12");
  EXPECT_EQ(r["char1"], "0/1");
  EXPECT_EQ(r["char2"], "0/1");
  EXPECT_EQ(r["insp"], "1/f6 ");
  EXPECT_EQ(r["null"], "-1");
}

// Twenty subgroups of five transactions, subgroup k of value k (k = 1..20), stored for a
// calculation of 25 points, with one more stored run after the tenth that holds no point: over
// transactions that do not exist (empty), or over five whose values are of another dimension, so
// that the statistic fails and the subgroup is marked invalid. Then the limits, in the application
// and in a chart that is not ad hoc; the warnings on the trace.
enum Bad { EMPTY, INVALID };
void twenty_of_twenty_five(DBS_SESSION* s, Report& rep, Bad bad) {
  Obj x(s, 5, 1);
  if (!x.ok()) {
    rep.set("open", msg());
    return;
  }
  fact_load_builtin(&spc_fact_list);
  auto store = [&](int32_t n, int16_t dimn, auto value) {
    for (int i = 1; i <= n; i++) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      tran_set_value(t, dimn, TRAN_KIND_DIMN, dval(value(i)), 1, 10000 + i * 10, 0);
      if (tran_store(x.o, t) != 0) rep.set("store", msg());
      tran_free(t);
    }
  };
  store(100, 2, [](int i) { return (i + 4) / 5; });
  if (bad == INVALID) store(5, 3, [](int) { return 99; });  // transactions 101..105
  TRAN_MGR* m = tmgr_create();
  x.o->tinst = tmgr_attach_inst(m, x.o->gtbl, 1, 5);
  x.o->kind = SPC_KIND_APP;
  CALC_REC* c = nullptr;
  calc_create(&x.o->calcs, &c, x.o);
  c->type = CALC_XBARR;
  c->dorc_id = 2;
  c->inst_id = 5;
  c->size = 5;
  c->points = 25;
  c->scale = 1;
  std::snprintf(c->name, sizeof c->name, "BORE");
  calc_fetch_hist(x.o, c, 0, 0);
  SUBG_CALC* w = nullptr;
  subg_new_calc(&c->subgs, &w, LIST_HEAD, c);
  BTBL* b = calc_tran_table(x.o, c);
  for (int k = 1; k <= 20; k++) {
    w->first_tran = 5 * k - 4;
    w->last_tran = 5 * k;
    subg_store_hist(x.o, w);
    if (k == 10) {
      const int32_t first = bad == EMPTY ? 501 : 101;
      CATR_REC odd{5, btbl_next_sid(s, b, 5), first, first + 4, 1, 5};
      btbl_write(s, b, 1, &odd, catr_rec2da);
    }
  }
  subg_clear_calc(w);
  dbs_commit(s, 0, 0);
  disp_drop_queued();
  Traced tr(x.o, SPC_SEV_INFO);
  rep.set("rc", calc_compute_limits(x.o, c));
  rep.set("limits", std::to_string(c->centre) + "/" + std::to_string(c->lcl) + "/" + std::to_string(c->ucl) + "/" +
                        std::to_string(c->limit_flags));
  x.o->kind = SPC_KIND_CHART;
  c->centre = 0;
  int rc = calc_compute_limits(x.o, c);
  rep.set("chart", std::to_string(rc) + "/" + std::to_string(c->centre));
  rep.set("trace", tr.text());
  drop_calcs(x.o, m);
  fact_free_all(&spc_fact_list);
}

// The limits from the twenty, each once (a mean of 10.5; without the oldest 11), though the list
// visited holds 21; the shortfall and the chart's refusal as warnings.
void expect_twenty(Result& r) {
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["rc"], "0");
  EXPECT_EQ(r["limits"], "10.500000/10.500000/10.500000/7");
  EXPECT_EQ(r["chart"], "-1/0.000000");
  const std::string& t = r["trace"];
  EXPECT_NE(t.find("WARN:\t\tCalculation XBARR of BORE: No values to compute the statistic from"), std::string::npos)
      << t;  // the subgroup that holds no point
  EXPECT_NE(t.find("WARN:\t\tCalculation of type XBARR: 20 stored subgroups for 25 points"), std::string::npos) << t;
  EXPECT_NE(t.find("WARN:\t\tCalculation BORE: only an ad hoc chart computes its limits or suspends it"), std::string::npos) << t;
  EXPECT_NE(t.find("INFO:\t\tNew control limits for the XBARR calculation of BORE"), std::string::npos) << t;
}

TEST_P(CalcHistDb, LimitsFromTwentyOfTwentyFivePointsWithAnEmptySubgroupAmongThem)
{
  Result r = run("SPCD2", 1, [](DBS_SESSION* s, Report& rep) { twenty_of_twenty_five(s, rep, EMPTY); });
  expect_twenty(r);
}

TEST_P(CalcHistDb, LimitsFromEveryValidSubgroupWithAnInvalidOneAmongThem)
{
  Result r = run("SPCD3", 1, [](DBS_SESSION* s, Report& rep) { twenty_of_twenty_five(s, rep, INVALID); });
  expect_twenty(r);
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcHistDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace calc_hist_db_test
