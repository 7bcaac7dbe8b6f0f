// chrt_state.cpp: the display state of a chart: frozen while something holds it (a pan position,
// an edit session, the freeze flag, a time range) and live again when nothing does, panning, the
// number of subgroups shown, ad hoc or history mode, and the plan (or, without one, the one
// calculation the chart's own tags choose).
#include <cstdio>

#include "chrt_internal.h"
#include "spcedit.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcplan.h"
#include "spctask.h"

namespace {

constexpr int OPTS = RTDB_OWN;

bool held(const SPC_REC* c) {
  return c->coffset > 0 || (c->ginfo && c->ginfo->edit) || c->zoom || c->tstart_id != 0 || c->tend_id != 0;
}

// The chart's calculations go: nothing may show them any more.
void forget_calcs(SPC_REC* c) {
  if (c->ginfo) {
    c->ginfo->calc = nullptr;
    c->ginfo->cur_subg = nullptr;
    c->ginfo->cur_cell = nullptr;
  }
  for (CALC_TAGS* ts = c->calc_tags; ts; ts = ts->next) ts->calc = nullptr;
  while (c->calcs) calc_free(&c->calcs, c->calcs);
}

}  // namespace

void chrt_freeze(SPC_REC* c, int force) {
  if (!c || !c->task || !c->ginfo || !chrt::live(c)) return;
  if (!force && !held(c)) {
    chrt_unfreeze(c, 1, 0);
    return;
  }
  chrt::set_state(c, SPC_ST_HELD);
  kmap_write_tag(c->task, &c->freeze_tag, &kmap_bool, 1, OPTS, 11047);
}

void chrt_unfreeze(SPC_REC* c, int force, int reload) {
  if (!c || !c->task) return;
  if (!force && held(c)) {
    chrt_freeze(c, 1);
    return;
  }
  TASK_REC* t = c->task;
  if (c->ginfo && c->ginfo->edit) edit_end(c, c->ginfo, 0);
  const bool unmoved = c->coffset == 0 && c->tstart_id == 0 && c->tend_id == 0;
  c->zoom = 0;
  c->tstart_id = c->tend_id = 0;
  c->coffset = 0;
  if (rtdb_bound(c->coffset_tag)) rtdb_write_dbl(t, &c->coffset_tag, 0, OPTS, 11052);
  if (rtdb_bound(c->tstart_tag)) rtdb_write_text(t, &c->tstart_tag, "", OPTS, 11050);
  if (rtdb_bound(c->tend_tag)) rtdb_write_text(t, &c->tend_tag, "", OPTS, 11049);
  if (!chrt::live(c)) return;
  chrt::set_state(c, SPC_ST_ENABLED);
  // What the chart showed while frozen is current unless the database went on meanwhile.
  if (reload && !(unmoved && chrt_up_to_date(c) == 0)) chrt_reload(c);
  kmap_write_tag(t, &c->freeze_tag, &kmap_bool, 0, OPTS, 11047);
}

void chrt_pan(SPC_REC* c, int32_t offset) {
  if (!c || !c->task || !c->ginfo || !c->ginfo->calc || !c->ginfo->calc->subgs) return;
  if (offset < 1) {
    spc_report(c->task, &c->msg_tag, spc_msg_text(3413), SPC_SEV_INFO);
    offset = 0;
  } else {
    spc_report(c->task, &c->msg_tag, spc_msg_fmt(3412, {offset}), SPC_SEV_INFO);
  }
  c->coffset = offset;
  chrt_unfreeze(c, 0, 0);
  if (offset > 0) chrt_freeze(c, 0);
  chrt_reload(c);
}

void chrt_change_numsubg(SPC_REC* c, int32_t n) {
  if (!c || !c->task) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5007, {"chrt_change_numsubg"}), SPC_SEV_CODE);
    return;
  }
  TASK_REC* t = c->task;
  if (n < 2 || n > CHRT_NUMSUBG_MAX) {
    spc_report(t, &c->msg_tag, spc_msg_fmt(3404, {n, CHRT_NUMSUBG_MAX}), SPC_SEV_WARN);
    n = c->numsubg;
  }
  const int32_t old = c->numsubg;
  c->numsubg = n;
  if (rtdb_bound(c->numsubg_tag)) rtdb_write_dbl(t, &c->numsubg_tag, n, OPTS, 11051);
  if (n < old) {
    chrt_drop_subgs(c, old - n);
    chrt_refresh(c);
  } else if (n > old) {
    chrt_reload(c);
  }
  spc_report(t, &c->msg_tag, spc_msg_fmt(3403, {n}), SPC_SEV_INFO);
}

int chrt_set_adhoc(SPC_REC* c, int16_t flag) {
  if (!c || !c->task) return -1;
  // Ad hoc mode computes the plan's calculations: without a plan there are none to compute.
  if (!c->plan[0]) flag = 0;
  c->adhoc = flag != 0 ? 1 : 0;
  c->key_lock = c->adhoc ? 0 : 1;
  if (!c->adhoc) c->plan_override = 0;
  chrt_unfreeze(c, 1, 0);
  int rc = chrt_reload(c);
  kmap_write_tv(c->task, &c->adhoc_tag, &kmap_bool, c->adhoc, RTDB_BOTH, OPTS);
  return rc;
}

int chrt_load_plan(SPC_REC* c, const char* plan) {
  if (!c || !c->task) return -1;
  TASK_REC* t = c->task;
  int rc = 0;
  if (plan && plan[0]) {
    if (plan_load(c, plan, 1) == 0) return 0;
    if (c->plan[0]) return -1;
    rc = -1;
  }
  if (!chrt::history_mode(c)) {
    spc_report(t, &c->msg_tag, spc_msg_text(7563), c->plan[0] ? SPC_SEV_INFO : SPC_SEV_ERROR);
    return -1;
  }
  // Without a plan the chart shows one calculation, the one its type and name tags choose.
  c->plan[0] = '\0';
  forget_calcs(c);
  CALC_REC* calc = nullptr;
  if (calc_create(&c->calcs, &calc, c) != 0) {
    spc_report(t, &c->msg_tag, spc_msg_fmt(7129, {std::string(spc_msg_text(15202))}), SPC_SEV_WARN);
    return -1;
  }
  GINFO_REC* g = c->ginfo;
  if (!g) return rc;
  g->calc = calc;
  rtdb_read_ref(t, &g->name_tag);
  kmap_resolve_tv(t, &g->type_tag, &kmap_calc_type);
  calc->type = g->type;
  if (calc->type == CALC_PARETO || calc->type == CALC_PARETO_DEFECTS) std::snprintf(calc->name, sizeof calc->name, "%s", "*");
  else std::snprintf(calc->name, sizeof calc->name, "%s", g->name);
  if (chrt::bar_chart(calc)) calc_set_size(c, calc, g->barsize);
  return rc;
}
