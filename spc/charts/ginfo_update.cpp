// ginfo_update.cpp: the chart-info values of a chart: for each chart-info tag, the statistic of its
// calculation type over the subgroups the chart shows, computed on the calculation shown as if it
// were of that type, written to the tag's output tag (an empty text when there is no value).
#include "spccalc.h"
#include "spcdorc.h"
#include "spcginfo.h"
#include "spcobj.h"
#include "spcstat.h"
#include "spctask.h"

namespace {

constexpr int OPTS = RTDB_FORCED | RTDB_OWN;

double normalised(double v, double offset, double scale) { return scale != 0.0 ? (v - offset) / scale : v - offset; }

// The statistic of type `type` over n subgroup calculations from s on, with c as their owner for
// the time of the computation: true with the value, false when there is none. Everything the
// statistic may change in c (type, tolerance limits, a constant it repairs) is put back.
bool info_value(SPC_REC* chart, CALC_REC* c, SUBG_CALC* s, int32_t n, int16_t type, double* out) {
  const int16_t kind = calc_type_dorc(type, nullptr, 0);
  if (kind == CALC_DORC_NONE || !s || n < 1) return false;
  if (kind != calc_type_dorc(c->type, nullptr, 0) && kind != CALC_DORC_PBAR) return false;
  const int16_t saved_type = c->type;
  const double saved_lsl = c->lsl, saved_usl = c->usl, saved_cnst = c->constant;
  if (type == CALC_CP || type == CALC_CPK) {
    // The capability ratios take the tolerance limits of the item, kept normalised as the
    // calculation's own limits are.
    const DORC_REC* d = dorc_find_id(chart->dorc, kind, c->dorc_id);
    if (!d) return false;
    c->lsl = normalised(d->lsl, c->offset, c->scale);
    c->usl = normalised(d->usl, c->offset, c->scale);
  }
  CALC_REC* saved_owner = s->owner;
  s->owner = c;
  c->type = type;
  STAT_RESULT r;
  stat_clear_result(&r);
  int rc = stat_calc_subg(s, n, &r, 0);
  c->type = saved_type;
  c->lsl = saved_lsl;
  c->usl = saved_usl;
  c->constant = saved_cnst;
  s->owner = saved_owner;
  if (rc == -1) return false;
  *out = type == CALC_POINTSBAR ? r.norm : r.value;
  return true;
}

}  // namespace

int ginfo_update(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !g || !chart->task) return -1;
  TASK_REC* t = chart->task;
  CALC_REC* c = g->calc;
  SUBG_CALC* s = c ? c->subgs : nullptr;
  int32_t n = 0;
  for (const SUBG_CALC* x = s; x; x = x->next)
    if (x->first_tran > 0 && x->qty > 0) n++;
  for (GINFO_TAG* it = g->infos; it; it = it->next) {
    if (!rtdb_bound(it->out_tag)) continue;
    double v = 0;
    if (c && it->type >= 1 && info_value(chart, c, s, n, it->type, &v))
      rtdb_write_dbl(t, &it->out_tag, v, OPTS, 11081);
    else
      rtdb_write_text(t, &it->out_tag, "", OPTS, 11081);
  }
  return 0;
}
