// calc_limits.cpp: computing a calculation's control limits on request: from its last stored
// subgroups in an application, from the chart's own points in an ad hoc chart; the limits are
// shown in the tag sets of the calculation and, when the task monitors, stored as a new history.
#include "spccalc.h"
#include "spccause.h"
#include "spckmap.h"
#include "spclimit.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcstat.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

void type_key(const CALC_REC* c, char (&key)[17]) {
  key[0] = '\0';
  kmap_get_key(&kmap_calc_type, c->type, key, 16);
  key[16] = '\0';
}

}  // namespace

int calc_compute_limits(SPC_REC* obj, CALC_REC* c) {
  if (!obj || !c) return -1;
  TASK_REC* t = obj->task;
  char key[17];
  type_key(c, key);
  SUBG_CALC* temp = nullptr;
  SUBG_CALC* first = nullptr;
  int32_t wanted = 0;
  if (obj->kind == SPC_KIND_CHART) {
    if (obj->adhoc != 1) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7543, {c->name}), SPC_SEV_WARN);
      return -1;
    }
    first = c->subgs;
  } else {
    // A step a record, and the kernel's stop ends the work between steps.
    if (subg_append_calcs(&temp, c->points, c, t ? t->task : int16_t(-1)) != 0) {
      while (temp) subg_free_calc(&temp, temp);
      return -1;
    }
    first = temp;
    subg_fetch_hist(temp, 0, 0, 1, 0, 0);
    cause_fetch_hist(obj, temp, 0);
    int32_t counted = 0;
    for (SUBG_CALC* s = temp; s; s = s->next) {
      if (s->first_tran == 0) continue;
      ++wanted;  // every subgroup fetched, so that each valid one enters the limits
      calc_fetch_hist(obj, c, s->hist_id, 0);
      if (s->hist_id > 0) stat_calc_with_hist(s, c->hist, 1, 0);
      if (s->qty > 0) ++counted;
    }
    if (counted != c->points)
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7322, {key, counted, c->points}), SPC_SEV_WARN);
  }
  int rc = first ? lim_compute(obj, first, c, wanted) : -1;
  while (temp) subg_free_calc(&temp, temp);
  if (rc < 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7308, {key, c->name}), SPC_SEV_WARN);
    return -1;
  }
  c->limit_flags |= LIM_LCL | LIM_UCL | LIM_CENTRE;
  if (t && (t->procs & SPC_PROC_MONITOR) && c->subgs) {
    SUBG_CALC* n = c->subgs;
    n->lcl = c->lcl;
    n->ucl = c->ucl;
    n->centre = c->centre;
    n->lsl = c->lsl;
    n->usl = c->usl;
    n->nominal = c->nominal;
    int32_t id = 0;
    calc_write_hist(obj, n, &id);
  }
  if (obj->kind == SPC_KIND_CHART)
    for (SUBG_CALC* s = c->subgs; s; s = s->next)
      if (s->qty > 0) {
        s->lcl = c->lcl;
        s->ucl = c->ucl;
        s->centre = c->centre;
      }
  if (t)
    for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
      if (ts->calc != c) continue;
      if (rtdb_bound(ts->lcl)) rtdb_write_dbl(t, &ts->lcl, c->lcl, TAG_OPTS, 11017);
      if (rtdb_bound(ts->ucl)) rtdb_write_dbl(t, &ts->ucl, c->ucl, TAG_OPTS, 11026);
      if (rtdb_bound(ts->centre)) rtdb_write_dbl(t, &ts->centre, c->centre, TAG_OPTS, 11013);
      if (rtdb_bound(ts->limits_done))
        kmap_write_tag(t, &ts->limits_done, &kmap_bool, 1, TAG_OPTS | RTDB_FORCED, 11084);
    }
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3352, {key, c->name}), SPC_SEV_INFO);
  return 0;
}
