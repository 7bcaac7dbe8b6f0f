// A run of a calculation on a real Rowvault (SQLite and PostgreSQL): accepted transactions fed to
// an activated calculation whose rules fire, with its stored run, history, rule history and
// violation masks, and the violations read back into a chart's points.
#include <cstring>
#include <string>

#include "calc_plant.h"
#include "spccalc.h"
#include "spcrule.h"
#include "spctask.h"

namespace calc_run_db_test {

namespace {

using namespace calcplant;

using CalcRunDb = CalcDb;

template <typename Row, typename Fetch, typename Fmt>
std::string rows(DBS_SESSION* s, BTBL* b, int32_t inst, Fetch fetch, Fmt fmt) {
  QDEF q;
  qdef_set_inst_range(&q, inst, 1, 1000000);
  struct Ctx {
    std::string out;
    Fmt fmt;
  } ctx{"", fmt};
  fetch(s, b, &q, [](void* rec, void* u) {
    Row r;
    std::memcpy(&r, rec, sizeof r);
    auto* c = static_cast<Ctx*>(u);
    c->out += c->fmt(r) + " ";
    return 0;
  }, &ctx);
  return ctx.out;
}

int catr_fetch_all(DBS_SESSION* s, BTBL* b, QDEF* q, SPC_FH fh, void* u) {
  return catr_fetch(s, b, q, CATR_TRAN, CATR_TRAN, fh, u);
}

TEST_P(CalcRunDb, RulesFireAndEverythingIsStored)
{
  Result r = run("SPCR", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 1, 1);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    // A task context of the data task that reports nowhere.
    TASK_REC task{};
    task.procs = SPC_PROC_DATA;
    task.info.msg_tag = RTDB_UNBOUND;
    x.o->task = &task;
    TRAN_MGR* m = attach_app(x.o);
    CALC_REC* c = dimn_calc(x.o, CALC_XBARR, 2);
    c->points = 3;
    c->lcl = -3;
    c->ucl = 3;
    c->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
    const char* names[] = {"3SIGMA", "USER40"};
    for (int i = 0; i < 2; i++) {
      RULE_REC* rule = nullptr;
      mntr_new_rule(&c->rules, &rule);
      std::snprintf(rule->name, sizeof rule->name, "%s", names[i]);
      std::snprintf(rule->long_name, sizeof rule->long_name, "Long %s", names[i]);
      rule->enable = 1;
      rule->seq = int16_t(2 - i);
      rule->type = RULE_BEYOND;
      rule->zone = 3;
      rule->needed = rule->window = 1;
      if (i == 1) rule->rule_id = 40;
    }
    rep.set("activate", calc_activate(x.o));
    for (double v : {5.0, 5.0, 1.0}) {
      TRAN_REC* t = tran_new();
      t->qty = 1;
      tran_set_value(t, 2, TRAN_KIND_DIMN, dval(v), 1, 20000, 0);
      if (tran_store(x.o, t) != 0) rep.set("store", msg());
      calc_add_tran(x.o, t);
    }
    rep.set("queued", disp_queued());
    dbs_commit(s, 0, 0);
    disp_drop_queued();
    GTBL_COMMON* g = x.o->gtbl->common;
    const int32_t inst = c->inst_id;
    rep.set("tran", rows<CATR_REC>(s, g->hist[HT_MEAS_TRAN], inst, catr_fetch_all, [](const CATR_REC& r) {
      return std::to_string(r.first_tran) + "-" + std::to_string(r.last_tran) + "/" + std::to_string(r.hist);
    }));
    rep.set("hist", rows<MEHI_REC>(s, g->hist[HT_MEAS_HIST], inst, mehi_fetch, [](const MEHI_REC& r) {
      return std::to_string(r.hist) + "/r" + std::to_string(r.rule_hist);
    }));
    rep.set("rule", rows<RUHI_REC>(s, g->hist[HT_MEAS_RULE], inst, ruhi_fetch, [](const RUHI_REC& r) {
      return std::to_string(r.rule_hist) + ":" + std::to_string(r.rule_id) + "/" + std::to_string(r.prio);
    }));
    rep.set("mntr", rows<MOTR_REC>(s, g->hist[HT_MEAS_MNTR], inst, motr_fetch, [](const MOTR_REC& r) {
      return std::to_string(r.tran) + ":" + std::to_string(r.mask_num) + "/" + std::to_string(r.vio_mask);
    }));
    // The violations read back into a point of another calculation of the same instance.
    CALC_REC* chart = nullptr;
    calc_create(&x.o->calcs, &chart, x.o);
    chart->type = CALC_XBARR;
    chart->inst_id = inst;
    SUBG_CALC* p = nullptr;
    subg_new_calc(&chart->subgs, &p, LIST_HEAD, chart);
    p->first_tran = 1;
    p->last_tran = 2;
    p->qty = 2;
    rep.set("viol", mntr_fetch_viol(x.o, p, 0));
    std::string got;
    for (RULE_HIST_REC* h = p->rule_hist; h; h = h->next)
      got += std::to_string(h->rule_id) + "/" + std::to_string(h->violation) + " ";
    rep.set("viol_entries", got);
    p->first_tran = p->last_tran = 0;
    drop_calcs(x.o, m);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["store"], "");
  EXPECT_EQ(r["activate"], "0");
  // Queued for after the commit: three transactions, the instance, the history, two rule rows, two
  // mask words and the run.
  EXPECT_EQ(r["queued"], "10");
  EXPECT_EQ(r["tran"], "1-2/1 ");
  EXPECT_EQ(r["hist"], "1/r1 ");
  EXPECT_EQ(r["rule"], "1:1/2 1:40/1 ");
  EXPECT_EQ(r["mntr"], "2:0/1 2:1/128 ");
  EXPECT_EQ(r["viol"], "0");
  EXPECT_EQ(r["viol_entries"], "1/1 40/1 ");
}

INSTANTIATE_TEST_SUITE_P(Backends, CalcRunDb, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace calc_run_db_test
