// chrt_setup.cpp: a loaded chart bound to its trigger tags (its keys and mode read, its axes and
// margins settled from their tags), and the validation of a chart before it is registered, which
// corrects its number of subgroups.
#include <cstdlib>

#include "chrt_internal.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"
#include "spctrig_edit.h"

namespace {

// An axis of two tags-or-values is automatic while both read 0.
void axis_bit(TASK_REC* t, GINFO_REC* g, TAG_REF* a, TAG_REF* b, uint8_t bit) {
  rtdb_read_ref(t, a);
  rtdb_read_ref(t, b);
  double av = 0, bv = 0;
  rtdb_get_dbl(t, a, RTDB_LOCAL, &av);
  rtdb_get_dbl(t, b, RTDB_LOCAL, &bv);
  if (av == 0.0 && bv == 0.0) g->autoset |= bit;
  else g->autoset &= uint8_t(~bit);
}

// A margin of 0 is 100 percent, a negative one its absolute value; written back to its tag.
void margin(TASK_REC* t, TAG_REF* r, int16_t* v) {
  rtdb_read_ref(t, r);
  int32_t m = *v;
  if (m == 0) m = 100;
  if (m < 0) m = -m;
  rtdb_put_dbl(t, r, m, RTDB_BOTH, RTDB_OWN);
}

void bind_ginfo(SPC_REC* c, GINFO_REC* g) {
  TASK_REC* t = c->task;
  g->edit = 0;
  kmap_write_tag(t, &g->edit_tag, &kmap_bool, 0, RTDB_OWN, 11045);
  for (GINFO_TAG* it = g->infos; it; it = it->next) kmap_resolve_tv(t, &it->type_tag, &kmap_calc_type);
  rtdb_read_ref(t, &g->barsize_tag);
  if (g->barsize < 0) g->barsize = rtdb_to_i16(-double(g->barsize));
  axis_bit(t, g, &g->hlow_tag, &g->hhigh_tag, GINFO_AUTO_HIST);
  axis_bit(t, g, &g->flow_tag, &g->fhigh_tag, GINFO_AUTO_FREQ);
  kmap_resolve_tv(t, &g->dfreq_tag, &kmap_bool);
  axis_bit(t, g, &g->ylow_tag, &g->yhigh_tag, GINFO_AUTO_Y);
  margin(t, &g->ymargin_tag, &g->ymargin);
  margin(t, &g->cmargin_tag, &g->cmargin);
  // The operator's tags of the graph info are bound here by the modules that handle them.
  trig_bind_display(c, g);
}

void bind_calc_tags(SPC_REC* c) {
  for (CALC_TAGS* ts = c->calc_tags; ts; ts = ts->next) {
    Dtp_Insert2(c, ts, &ts->limits_trig, trig_calc_limits, 31);
    for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
      Dtp_Insert3(c, ts, rt, &rt->scroll, mntr_scroll, 32);
      Dtp_Insert3(c, ts, rt, &rt->name_tag.tag, mntr_select, 33);
    }
    trig_bind_calc_tags(c, ts);
  }
}

int invalid(SPC_REC* c, const char* why) {
  spc_report(c->task, &c->msg_tag, why ? spc_msg_fmt(5301, {c->chart, why}) : spc_msg_fmt(5301, {c->chart}),
             SPC_SEV_ERROR);
  return -1;
}

}  // namespace

int chrt_setup_proc(SPC_REC* c) {
  if (!c || !c->task) return -1;
  TASK_REC* t = c->task;
  kmap_resolve_tv(t, &c->adhoc_tag, &kmap_bool);
  rtdb_read_ref(t, &c->loc_tag);
  rtdb_read_ref(t, &c->subg_tag);
  // Looked up again from the names at the next reload.
  c->loc_id = -1;
  c->subg_id = -1;
  const KVDTP_WORD word[1] = {reinterpret_cast<KVDTP_WORD>(c)};
  Dtp_Insert(c, &c->plan_tag.tag, trig_change_plan, 1, word, 11, 1);
  // The operator's other chart tags are bound here by the modules that handle them.
  trig_bind_chart(c);
  if (c->ginfo) bind_ginfo(c, c->ginfo);
  bind_calc_tags(c);
  return 0;
}

int chrt_check_def(SPC_REC* c) {
  if (!c || !c->task) return -1;
  if (!c->chart[0]) return invalid(c, "No Chart Name Specified");
  if (!c->display[0]) return invalid(c, "No Display Name Specified");
  if (!c->session[0]) return invalid(c, nullptr);
  if (!rtdb_bound(c->db_mbx)) return invalid(c, "No Historian Mbx");
  return 0;
}

int chrt_validate(SPC_REC* c) {
  if (chrt_check_def(c) != 0) return -1;
  if (c->state != SPC_ST_NOPLAN) return invalid(c, "Invalid Chart Status");
  chrt_fix_settings(c);
  return 0;
}

void chrt_fix_settings(SPC_REC* c) {
  if (!c || !c->task) return;
  TASK_REC* t = c->task;
  if (c->numsubg_def < 2 || c->numsubg_def > CHRT_NUMSUBG_MAX) c->numsubg_def = 10;
  double v = 0;
  int32_t n = 0;
  if (rtdb_bound(c->numsubg_tag) && rtdb_read_dbl(t, &c->numsubg_tag, 11051, &v) == 0) n = rtdb_to_i32(v);
  if (n < 2 || n > CHRT_NUMSUBG_MAX) {
    n = c->numsubg_def;
    rtdb_write_dbl(t, &c->numsubg_tag, n, RTDB_OWN, 11051);
  }
  c->numsubg = n;
  if (GINFO_REC* g = c->ginfo) {
    if (g->yhigh < g->ylow) spc_report(t, &c->msg_tag, spc_msg_fmt(7145, {c->chart}), SPC_SEV_WARN);
    if (g->hhigh < g->hlow) spc_report(t, &c->msg_tag, spc_msg_fmt(7149, {c->chart}), SPC_SEV_WARN);
  }
}
