// spc_plan_chart.cpp: applying a plan to a chart of a graph task: the plan's calculations with
// their rules (every one of them, whether or not the plan defines its item), bar-chart
// calculations of the plan's items when the chart shows bars, and the chart infos bound to the
// calculations they show.
#include <cstdio>
#include <string>

#include "plan_bind.h"
#include "spcginfo.h"
#include "spcmsg.h"
#include "spcplan.h"

namespace {

void add_barcalc(SPC_REC* obj, int16_t type, const SPCCT_PLANITEM& item) {
  CALC_REC* c = nullptr;
  if (calc_create(&obj->calcs, &c, obj) != 0) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7129, {std::string(spc_msg_text(15202))}), SPC_SEV_WARN);
    return;
  }
  plan_init_barcalc(c, type, &item);
}

void trace_calcs(const SPC_REC* obj) {
  if (spc_trace_level < SPC_SEV_TEST) return;
  for (const CALC_REC* c = obj->calcs; c; c = c->next) {
    char key[18] = "";
    calc_type_dorc(c->type, key, sizeof key);
    spc_trace(spc_msg_fmt(15319, {key, c->name}), SPC_SEV_TEST);
  }
}

}  // namespace

int plan_init_barcalc(CALC_REC* c, int16_t type, const SPCCT_PLANITEM* item) {
  if (!c || !c->owner || !item) return -1;
  SPC_REC* obj = c->owner;
  c->type = type;
  if (type == CALC_HIST) {
    spc_ct_text(c->name, sizeof c->name, item->name, sizeof item->name);
    if (plan_limit(item->lsl, sizeof item->lsl, &c->lsl)) c->limit_flags |= LIM_LSL;
    if (plan_limit(item->usl, sizeof item->usl, &c->usl)) c->limit_flags |= LIM_USL;
    if (plan_limit(item->nominal, sizeof item->nominal, &c->nominal)) c->limit_flags |= LIM_NOMINAL;
  } else {
    // Every characteristic of the transactions.
    std::snprintf(c->name, sizeof c->name, "%s", "*");
  }
  calc_set_size(obj, c, obj->ginfo ? obj->ginfo->barsize : 0);
  return 0;
}

int plan_bind_chart_infos(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  const PLAN_VIEWER<GINFO_REC> f{&GINFO_REC::type_tag, &GINFO_REC::type, &GINFO_REC::name_tag,
                                 &GINFO_REC::name,     &GINFO_REC::calc, ginfo_bind_calc};
  plan_bind_viewers(obj, obj->ginfo, f);
  return 0;
}

int plan_apply_chart(SPC_REC* obj, PLAN_REC* p) {
  if (!obj || !obj->task || !p) return -1;
  TASK_REC* t = obj->task;
  if (obj->state < SPC_ST_FAILED) {
    spc_report(t, &obj->msg_tag, "Cannot Load Plan into UnCfg Chart", SPC_SEV_CODE);
    return -1;
  }
  // Nothing shows the old calculations while they are freed.
  for (GINFO_REC* g = obj->ginfo; g; g = g->next) {
    g->calc = nullptr;
    g->cur_subg = nullptr;
    g->cur_cell = nullptr;
  }
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) ts->calc = nullptr;
  while (obj->calcs) calc_free(&obj->calcs, obj->calcs);
  obj->plan_override = p->hdr.asmon;
  obj->fixed_set = p->hdr.fixed_set;
  plan_load_dorc(obj, p);
  for (const SPCCT_PCALC_NODE* n = p->calcs; n; n = n->next) {
    CALC_REC* c = nullptr;
    if (calc_create(&obj->calcs, &c, obj) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7129, {std::string(spc_msg_text(15202))}), SPC_SEV_WARN);
      continue;
    }
    plan_init_calc(obj, c, &n->rec, p->items);
    plan_load_rules(obj, c, p->rules);
  }
  if (GINFO_REC* g = obj->ginfo) {
    // A chart that shows bars and sets no bar size gets ten.
    if (g->barsize == 0 && !rtdb_bound(g->type_tag.tag) && ginfo_chart_class(g->type) == GINFO_BAR) g->barsize = 10;
    if (g->barsize > 0) {
      for (const SPCCT_ITEM_NODE* n = p->items; n; n = n->next)
        if (n->rec.kind == DORC_DIMN) add_barcalc(obj, CALC_HIST, n->rec);
      for (const SPCCT_ITEM_NODE* n = p->items; n; n = n->next)
        if (n->rec.kind == DORC_CHAR) {
          add_barcalc(obj, CALC_PARETO, n->rec);
          add_barcalc(obj, CALC_PARETO_DEFECTS, n->rec);
          break;
        }
    }
  }
  trace_calcs(obj);
  plan_bind_chart_infos(obj);
  return 0;
}
