// spc_trig_mode.cpp: the operator's triggers of how a chart shows its data: ad hoc or as monitored,
// the number of subgroups (directly or by zooming), freezing and clearing. Every number of
// subgroups goes through chrt_change_numsubg, which refuses one out of range and writes the number
// in force to the chart's tag.
#include <climits>

#include "spccalc.h"
#include "spckmap.h"
#include "trig_chart.h"

using namespace trig_chart;

void trig_change_adhoc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_change_adhoc");
  if (!c) return;
  // A value the map does not know counts as NO (the map's default).
  int32_t yes = 0;
  kmap_read_val(c->task, uint16_t(elem->kind), &kmap_bool, value, 11040, &yes);
  if (yes != 1) {
    report(c, spc_msg_fmt(3408, {std::string(spc_msg_text(13018))}), SPC_SEV_INFO);
    chrt_set_adhoc(c, 0);
    return;
  }
  // The chart computes the plan's calculations itself: without a plan there is nothing to compute.
  if (!c->plan[0]) {
    report(c, spc_msg_text(7563), SPC_SEV_INFO);
    kmap_write_tv(c->task, &c->adhoc_tag, &kmap_bool, 0, RTDB_BOTH, OPTS);
    return;
  }
  report(c, spc_msg_fmt(3408, {std::string(spc_msg_text(13017))}), SPC_SEV_INFO);
  chrt_set_adhoc(c, 1);
}

void trig_change_numsubg(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_change_numsubg");
  if (!c) return;
  // A value that is no number counts as 0, which is refused and the number in force written back.
  chrt_change_numsubg(c, int_value(c, elem, value, 11051));
}

void trig_zoom_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_zoom_chart");
  if (!c) return;
  // A value that cannot be read counts as 0: the reset.
  double v = 0;
  rtdb_conv_dbl(c->task, uint16_t(elem->kind), value, 11109, &v);
  int32_t n = c->numsubg;
  if (v > 0) {
    report(c, spc_msg_text(3414), SPC_SEV_INFO);
    n /= 2;
    if (spc_trace_level >= SPC_SEV_TEST) spc_trace(spc_text_fmt("ZOOM IN (%d)", {n}), SPC_SEV_TEST);
  } else if (v < 0) {
    report(c, spc_msg_text(3415), SPC_SEV_INFO);
    n = n > INT32_MAX / 2 ? INT32_MAX : 2 * n;
    if (spc_trace_level >= SPC_SEV_TEST) spc_trace(spc_text_fmt("ZOOM OUT (%d)", {n}), SPC_SEV_TEST);
  } else if (n == c->numsubg_def) {
    spc_trace("ZOOM message ignored", SPC_SEV_TEST);
  } else {
    n = c->numsubg_def;
    report(c, spc_msg_text(3416), SPC_SEV_INFO);
  }
  // Also when nothing changed: the chart's tag shows the number in force.
  chrt_change_numsubg(c, n);
}

void trig_freeze_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_freeze_chart");
  if (!c) return;
  const int32_t v = int_value(c, elem, value, 11047);
  if (v == 0 && c->state == SPC_ST_HELD) {
    // Every hold goes, and the chart catches up with what was stored meanwhile.
    chrt_unfreeze(c, 1, 1);
  } else if (v != 0 && c->state == SPC_ST_ENABLED) {
    c->zoom = 1;
    chrt_freeze(c, 0);
  } else {
    spc_trace("MODE message ignored", SPC_SEV_TEST);
  }
}

void trig_clear_chart(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_clear_chart");
  if (!c) return;
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) chrt_build_subgs(c, calc);
  chrt_refresh(c);
  report(c, spc_msg_text(3402), SPC_SEV_INFO);
}
