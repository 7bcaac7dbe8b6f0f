// bar_axis.cpp: the y axis of a chart and the display step that sets it: the margin that widens
// an axis range, the y-axis tags written from the graph info's range, and bar_display, which
// computes the range from the current calculation (the extents of a line chart, the cell counts
// of a histogram or Pareto chart) before it sends the axis labels.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "chrt_internal.h"
#include "spccell.h"
#include "spcutil.h"

namespace {

// The y axis of a bar chart is a count: kept in 32 bits, clamped rather than wrapped, so that a
// sum of counts beyond a 16-bit number still gives an axis above its low of 0.
double count_axis(double v) { return double(rtdb_to_i32(std::trunc(v))); }

// The y-axis range computed from the current calculation of a line or bar chart.
void auto_y_range(SPC_REC* chart, GINFO_REC* g, const CALC_REC* c) {
  if (ginfo_chart_class(c->type) == GINFO_LINE) {
    g->ylow = chrt_value_min(chart);
    g->yhigh = chrt_value_max(chart);
  } else if (c->type == CALC_HIST) {
    // One count above the largest, and a fifth of that again (at least one) above the bars.
    const double m = double(chrt_cells_max(c->cells)) + 1.0;
    const double e = std::max(0.2 * m, 1.0);
    g->ylow = 0;
    g->yhigh = count_axis(m + e);
  } else {
    // A Pareto chart: up to the sum of its counts.
    g->ylow = 0;
    g->yhigh = count_axis(chrt_value_max(chart));
  }
}

}  // namespace

int bar_scale_axis(int16_t percent, double* low, double* high) {
  if (!low || !high || percent == 0 || percent == 100) return 0;
  const double f = percent / 100.0;
  const double d = (f - 1.0) * std::fabs(*high - *low) / 2.0;
  *low -= d;
  *high += d;
  if (*low == *high) {
    // An empty range is opened by an eighth of its value's magnitude on both sides, whatever its
    // sign (a low above the high would turn the axis over); around 0, where an eighth is nothing,
    // by 1.
    const double v = *low;
    const double w = v == 0.0 ? 1.0 : std::fabs(v) * 0.125;
    *low = v - w;
    *high = v + w;
  }
  return 0;
}

int bar_scale_yaxis(SPC_REC* chart) {
  if (!chart || !chart->task || !chart->ginfo) return -1;
  GINFO_REC* g = chart->ginfo;
  // The graph info keeps the range unwidened: a margin changed later widens it anew.
  double low = g->ylow, high = g->yhigh;
  bar_scale_axis(g->ymargin, &low, &high);
  const int opts = RTDB_FORCED | RTDB_LOCKED | RTDB_QUIET;
  rtdb_put_dbl(chart->task, &g->ylow_tag, low, RTDB_TAG, opts);
  rtdb_put_dbl(chart->task, &g->yhigh_tag, high, RTDB_TAG, opts);
  return 0;
}

int bar_display(SPC_REC* chart) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  CALC_REC* c = g ? g->calc : nullptr;
  if (!c || !chart->task) return -1;
  chrt_show_range(chart);
  const int cls = ginfo_chart_class(c->type);
  if (cls != GINFO_LINE && cls != GINFO_BAR) return 0;
  if (g->autoset & GINFO_AUTO_Y) auto_y_range(chart, g, c);
  bar_scale_yaxis(chart);
  // A bar chart's axis has no times: its labels are its cells.
  if (cls == GINFO_LINE) return bar_send_labels(chart, chrt_last_time(chart), chrt_first_time(chart));
  return bar_send_labels(chart, 0, 0);
}
