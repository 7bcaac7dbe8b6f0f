// chrt_reload.cpp: a chart's data rebuilt from the database: its subgroup calculations emptied and
// brought to the number it shows, then filled (stored subgroups of a line chart in history mode,
// subgroups formed from the transactions otherwise) with their histories, causes, violations and
// statistics; the refresh that shows the result in the chart's tags and redraws the chart; and
// fewer subgroups shown without a reload.
#include <cstdlib>

#include "chrt_internal.h"
#include "spccause.h"
#include "spcmsg.h"
#include "spcpens.h"
#include "spcrule.h"
#include "spcstat.h"
#include "spctask.h"
#include "spctran.h"
#include "spcutil.h"

namespace {

// Unlinks and frees a subgroup calculation whose neighbours are known, in constant time (the
// list helpers search the list first).
void drop(SPC_REC* chart, CALC_REC* c, SUBG_CALC* s) {
  subg_clear_calc(s);
  (s->prev ? s->prev->next : c->subgs) = s->next;
  if (s->next) s->next->prev = s->prev;
  if (chart->ginfo && chart->ginfo->cur_subg == s) chart->ginfo->cur_subg = nullptr;
  std::free(s);
}

int32_t filled(const SUBG_CALC* first) {
  int32_t n = 0;
  for (const SUBG_CALC* s = first; s && s->first_tran > 0; s = s->next) n++;
  return n;
}

}  // namespace

void chrt_build_subgs(SPC_REC* chart, CALC_REC* c) {
  if (!chart || !c) return;
  int32_t have = 0;
  for (SUBG_CALC* s = c->subgs; s; s = s->next) {
    subg_clear_calc(s);
    have++;
  }
  calc_reset(c);
  int32_t want = 1;
  // A bar chart draws one subgroup calculation. A line chart in history mode takes its points from
  // the data task's subgroups, never from its own runs (CALC_MANUAL); in ad hoc mode it runs.
  if (chrt::bar_chart(c)) {
    c->flags &= uint8_t(~CALC_MANUAL);
  } else {
    want = chart->numsubg > 0 ? chart->numsubg : 0;
    if (chrt::history_mode(chart)) c->flags |= CALC_MANUAL;
    else c->flags &= uint8_t(~CALC_MANUAL);
  }
  // Empty records are all alike: new ones go to the head, which takes no walk of the list.
  while (have < want) {
    SUBG_CALC* s = nullptr;
    if (subg_new_calc(&c->subgs, &s, LIST_HEAD, c) != 0) {
      spc_trace("Error Creating Subgroup Calc", SPC_SEV_CODE);
      break;
    }
    have++;
  }
  for (; have > want && c->subgs; have--) drop(chart, c, c->subgs);
  if (c->hist) c->hist->hist_id = -1;
}

int chrt_drop_subgs(SPC_REC* chart, int32_t count) {
  if (!chart) return 0;
  for (CALC_REC* c = chart->calcs; c; c = c->next) {
    if (!chrt::line_chart(c)) continue;
    SUBG_CALC* tail = c->subgs;
    while (tail && tail->next) tail = tail->next;
    for (int32_t i = 0; i < count && tail; i++) {
      SUBG_CALC* prev = tail->prev;
      drop(chart, c, tail);
      tail = prev;
    }
  }
  return 0;
}

int chrt_fetch_subgs(SPC_REC* chart, CALC_REC* c) {
  if (!chart || !c || !c->subgs) return -1;
  const int32_t low = chart->tstart_id > 0 ? chart->tstart_id : 1;
  const int32_t high = chart->tend_id > 0 ? chart->tend_id : chart->last_tran;
  if (high < 1 || high < low) return 0;
  if (chrt::bar_chart(c) || !chrt::history_mode(chart)) {
    int rc = subg_load_window(c->subgs, low, high, 1, chart->coffset);
    // A moving or whole-range type goes on from the transactions it ends with.
    if (rc == 0 && chart->tstart_id == 0 && chart->tend_id == 0 && chart->coffset == 0 &&
        calc_is_subgrouped(c->type) != 1)
      rc = calc_fetch_window(c, 0, high);
    return rc == 0 ? 0 : -1;
  }
  return subg_fetch_hist(c->subgs, low, high, 1, chart->coffset, 1) == 0 ? 0 : -1;
}

int chrt_fetch_calc(SPC_REC* chart, CALC_REC* c) {
  if (!chart || !c || !chart->task) return -1;
  TASK_REC* t = chart->task;
  char key[18] = "";
  calc_type_dorc(c->type, key, sizeof key);
  spc_report(t, &chart->msg_tag, spc_msg_fmt(3211, {key, c->name}), SPC_SEV_INFO);
  if (chrt_fetch_subgs(chart, c) != 0) {
    spc_report(t, &chart->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    spc_report(t, &chart->msg_tag, "Error Fetching Data for Chart", SPC_SEV_WARN);
    return -1;
  }
  if (chrt::bar_chart(c)) return 0;
  if (chrt::history_mode(chart)) {
    cause_fetch_hist(chart, c->subgs, 0);
    mntr_fetch_viol(chart, c->subgs, 0);
    for (SUBG_CALC* s = c->subgs; s; s = s->next) {
      calc_fetch_hist(chart, c, s->hist_id, 0);
      if (c->hist) mntr_merge_hist(s, c->hist->rule_hist);
      if (s->hist_id > 0) stat_calc_with_hist(s, c->hist, 1, 0);
    }
  } else if (int32_t n = filled(c->subgs)) {
    stat_calc_subgs(c->subgs, n, 0);
    mntr_apply_rules(c);
  }
  return 0;
}

int chrt_reload(SPC_REC* chart) {
  if (!chart || !chart->task) return -1;
  chrt_resolve_ids(chart);
  int32_t last = chrt_last_tran_id(chart);
  chart->last_tran = last > 0 ? last : 0;
  if (GINFO_REC* g = chart->ginfo) {
    g->cur_subg = nullptr;
    g->cur_cell = nullptr;
  }
  for (CALC_REC* c = chart->calcs; c; c = c->next) chrt_build_subgs(chart, c);
  tran_free(chart->tran);
  chart->tran = nullptr;
  int rc = 0;
  // A time range that holds no transactions leaves the chart empty.
  if (chart->tstart_id >= 0 && chart->tend_id >= 0)
    for (CALC_REC* c = chart->calcs; c; c = c->next)
      if (chrt_fetch_calc(chart, c) != 0) rc = -1;
  chrt_refresh(chart);
  return rc;
}

int chrt_refresh(SPC_REC* chart) {
  if (!chart || !chart->ginfo) return 0;
  ginfo_bind_calc(chart, chart->ginfo->calc, chart->ginfo);
  ginfo_update(chart, chart->ginfo);
  disp_refresh(chart);
  return 0;
}

void chrt_show_range(SPC_REC* chart) {
  if (!chart || !chart->task) return;
  TASK_REC* t = chart->task;
  if (rtdb_bound(chart->sstart_tag)) spc_write_time_tag(t, &chart->sstart_tag, 11050, chrt_last_time(chart));
  if (rtdb_bound(chart->send_tag)) spc_write_time_tag(t, &chart->send_tag, 11049, chrt_first_time(chart));
}
