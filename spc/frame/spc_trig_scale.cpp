// spc_trig_scale.cpp: the display settings of a chart taken from its tags: the limits of the y
// axis, of the frequency axis and of the histogram range (an axis whose two limits are 0 is
// computed from the data), the rescale percentages, the frequency display and the bar size.
// Each change redraws the chart when it shows what the setting is for.
#include <cmath>

#include "spccalc.h"
#include "spcchart.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcpens.h"
#include "spctrig_edit.h"
#include "trig_display.h"

namespace {

using trig_display::Words;

constexpr int OPTS = RTDB_OWN;

bool shows_bars(const GINFO_REC* g) { return g->calc && ginfo_chart_class(g->calc->type) == GINFO_BAR; }
bool shows_hist(const GINFO_REC* g) { return g->calc && g->calc->type == CALC_HIST; }

// The changed limit of a pair into its local value; the axis is automatic while both are 0.
void take_limit(const Words& w, KVDTP_TAG* elem, KVDTP_VALUE* value, TAG_REF* lo, TAG_REF* hi, uint8_t bit) {
  TAG_REF* r = elem->tag == lo->tag ? lo : elem->tag == hi->tag ? hi : nullptr;
  if (!r) return;
  double v = 0;
  trig_display::number(w.chart, elem, value, r->name, &v);
  rtdb_set_local_dbl(r, v);
  double a = 0, b = 0;
  rtdb_get_dbl(w.chart->task, lo, RTDB_LOCAL, &a);
  rtdb_get_dbl(w.chart->task, hi, RTDB_LOCAL, &b);
  if (a == 0.0 && b == 0.0) w.g->autoset |= bit;
  else w.g->autoset &= uint8_t(~bit);
}

// A percentage or size of 16 bits from any number: its absolute value, as far as 16 bits go.
int16_t magnitude(double v) { return rtdb_to_i16(std::fabs(std::trunc(v))); }

// The value in force back into its tag when the tag shows another one.
void show_in_force(SPC_REC* chart, TAG_REF* r, double entered, int16_t v) {
  if (entered != double(v)) rtdb_put_dbl(chart->task, r, v, RTDB_TAG, OPTS);
}

void rescale(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, const char* who, bool cells) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, who, &w)) return;
  TAG_REF* r = cells ? &w.g->cmargin_tag : &w.g->ymargin_tag;
  double v = 0;
  trig_display::number(w.chart, elem, value, r->name, &v);
  const int16_t p = magnitude(v);
  rtdb_set_local_dbl(r, p);
  show_in_force(w.chart, r, v, p);
  if (!cells || shows_hist(w.g)) disp_refresh(w.chart);
}

}  // namespace

void trig_change_yaxis(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_change_yaxis", &w)) return;
  take_limit(w, elem, value, &w.g->ylow_tag, &w.g->yhigh_tag, GINFO_AUTO_Y);
  rtdb_put_dbl(w.chart->task, &w.g->ymargin_tag, 100, RTDB_BOTH, OPTS);
  disp_refresh(w.chart);
}

void trig_change_histrange(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_change_histrange", &w)) return;
  take_limit(w, elem, value, &w.g->hlow_tag, &w.g->hhigh_tag, GINFO_AUTO_HIST);
  rtdb_put_dbl(w.chart->task, &w.g->cmargin_tag, 100, RTDB_BOTH, OPTS);
  if (shows_hist(w.g)) disp_refresh(w.chart);
}

void trig_change_freq(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_change_freq", &w)) return;
  // The local values are 32-bit: the limits are whole numbers.
  take_limit(w, elem, value, &w.g->flow_tag, &w.g->fhigh_tag, GINFO_AUTO_FREQ);
  if (shows_bars(w.g)) disp_refresh(w.chart);
}

void trig_rescale_yaxis(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  rescale(elem, value, nwords, words, "trig_rescale_yaxis", false);
}

void trig_rescale_cells(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  rescale(elem, value, nwords, words, "trig_rescale_cells", true);
}

void trig_display_freq(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_display_freq", &w)) return;
  // A value the map does not know is NO (the map's default).
  int32_t id = 0;
  if (!value || kmap_read_val(w.chart->task, uint16_t(elem->kind), &kmap_bool, value, 11028, &id) != 0) id = 0;
  rtdb_set_local_dbl(&w.g->dfreq_tag, id);
  if (shows_bars(w.g)) disp_refresh(w.chart);
}

void trig_change_barsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 1, "trig_change_barsize", &w)) return;
  SPC_REC* c = w.chart;
  GINFO_REC* g = c->ginfo;
  if (!g) return;
  double v = 0;
  trig_display::number(c, elem, value, 11012, &v);
  if (v == double(g->barsize)) return;
  const int16_t n = magnitude(v);
  // A bar size is the values a bar chart counts: as many as a chart may show subgroups.
  if (n < 1 || n > CHRT_NUMSUBG_MAX) {
    spc_report(c->task, &c->msg_tag, spc_msg_fmt(7509, {n, CHRT_NUMSUBG_MAX}), SPC_SEV_WARN);
    rtdb_put_dbl(c->task, &g->barsize_tag, g->barsize, RTDB_TAG, OPTS);
    return;
  }
  rtdb_set_local_dbl(&g->barsize_tag, n);
  show_in_force(c, &g->barsize_tag, v, n);
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) {
    if (ginfo_chart_class(calc->type) != GINFO_BAR) continue;
    calc_reset(calc);
    for (SUBG_CALC* s = calc->subgs; s; s = s->next) subg_clear_calc(s);
    calc_set_size(c, calc, n);
    chrt_fetch_calc(c, calc);
  }
  chrt_refresh(c);
}
