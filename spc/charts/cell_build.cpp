// cell_build.cpp: the cells of a bar chart's current calculation, built anew at each redraw. A
// histogram divides its range (from the data, or the operator's, widened by the cell margin) into
// the chart's number of subgroups of equal cells and counts the dimension values in each; a
// Pareto chart counts per characteristic and shows the characteristics in falling order. Both set
// the frequency axis from the counts when it is automatic and write the flags that tell the
// operator that data or counts lie outside the range shown.
#include <cmath>

#include "spccalc.h"
#include "spccell.h"
#include "spcchart.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcstat.h"

namespace {

constexpr int FLAG_OPTS = RTDB_FORCED | RTDB_LOCKED | RTDB_QUIET;
constexpr int FREQ_OPTS = RTDB_LOCKED | RTDB_QUIET;

// The statistic of that type over all the calculation's subgroup calculations, the calculation's
// own type kept.
double extreme(CALC_REC* c, int16_t type) {
  const int16_t own = c->type;
  c->type = type;
  STAT_RESULT r;
  stat_clear_result(&r);
  if (c->subgs) stat_calc_subg(c->subgs, 0, &r, 0);
  c->type = own;
  return r.value;
}

void flag(TASK_REC* t, const uint32_t* tag, bool on, int name) {
  kmap_write_tag(t, tag, &kmap_bool, on ? 1 : 0, FLAG_OPTS, name);
}

// The frequency axis from the counts when it is automatic, and the flags of counts outside it.
void frequency_axis(TASK_REC* t, GINFO_REC* g, const CELL_REC* cells) {
  const int32_t lo = chrt_cells_min(cells), hi = chrt_cells_max(cells);
  if (g->autoset & GINFO_AUTO_FREQ) {
    rtdb_put_dbl(t, &g->flow_tag, lo, RTDB_BOTH, FREQ_OPTS);
    rtdb_put_dbl(t, &g->fhigh_tag, hi, RTDB_BOTH, FREQ_OPTS);
  }
  flag(t, &g->flow_text, lo < g->flow, 11031);
  flag(t, &g->fhigh_text, hi > g->fhigh, 11034);
}

// Brings the list to n cells: zero-filled ones appended, or the first ones freed.
int resize(CELL_REC** list, int32_t n) {
  int32_t have = 0;
  for (const CELL_REC* c = *list; c; c = c->next) have++;
  for (; have > n; have--) cell_free(list, *list);
  for (; have < n; have++) {
    CELL_REC* c = nullptr;
    if (cell_new(list, &c) != 0) return -1;
  }
  return 0;
}

// The calculation shown and the chart that owns it, or null.
CALC_REC* shown(GINFO_REC* g) {
  CALC_REC* c = g ? g->calc : nullptr;
  return c && c->owner && c->owner->task ? c : nullptr;
}

}  // namespace

int cell_build(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !g || !g->calc) return -1;
  switch (g->calc->type) {
    case CALC_HIST: return cell_build_hist(g);
    case CALC_PARETO:
    case CALC_PARETO_DEFECTS: return cell_build_pareto(g);
    default: return 0;
  }
}

int cell_build_hist(GINFO_REC* g) {
  CALC_REC* c = shown(g);
  if (!c) return -1;
  if (c->type != CALC_HIST) {
    spc_trace("Function Valid for Histogram Chart ONLY !", SPC_SEV_CODE);
    return -1;
  }
  SPC_REC* chart = c->owner;
  TASK_REC* t = chart->task;
  const int32_t n = chart->numsubg > 0 ? chart->numsubg : 0;
  if (resize(&c->cells, n) != 0) {
    spc_report(t, &chart->msg_tag, spc_msg_fmt(15410, {"Histogram Cells"}), SPC_SEV_CODE);
    return -1;
  }
  const double min = extreme(c, CALC_MINIMUM), max = extreme(c, CALC_MAXIMUM);
  if (g->autoset & GINFO_AUTO_HIST) {
    rtdb_set_local_dbl(&g->hlow_tag, min);
    rtdb_set_local_dbl(&g->hhigh_tag, max);
  }
  double low = g->hlow, high = g->hhigh;
  bar_scale_axis(g->cmargin, &low, &high);
  rtdb_put_dbl(t, &g->hlow_tag, low, RTDB_TAG, FLAG_OPTS);
  rtdb_put_dbl(t, &g->hhigh_tag, high, RTDB_TAG, FLAG_OPTS);
  flag(t, &g->hlow_text, min < g->hlow, 11036);
  flag(t, &g->hhigh_text, max > g->hhigh, 11033);

  const double width = n >= 1 ? std::fabs(high - low) / n : 0.0;
  int32_t k = 0;
  for (CELL_REC* e = c->cells; e; e = e->next, k++) {
    // Without a width there is nothing to divide: the last cell holds the one value of the range.
    if (width == 0.0 && e->next) {
      e->low = e->high = 0;
    } else {
      e->low = k * width + low;
      e->high = (k + 1) * width + low;
    }
    e->count = 0;
    e->id = c->dorc_id;
  }
  if (c->subgs) cell_count_subgs(c->subgs, &c->cells, c->type);
  frequency_axis(t, g, c->cells);
  if (spc_trace_level >= SPC_SEV_TEST) cell_dump(c->type, c->cells);
  return 0;
}

int cell_build_pareto(GINFO_REC* g) {
  CALC_REC* c = shown(g);
  if (!c) return -1;
  if (c->type != CALC_PARETO && c->type != CALC_PARETO_DEFECTS) {
    spc_trace("Function Valid for Pareto Charts ONLY !", SPC_SEV_CODE);
    return -1;
  }
  SPC_REC* chart = c->owner;
  TASK_REC* t = chart->task;
  cell_free_all(&c->cells);
  if (c->subgs) cell_count_subgs(c->subgs, &c->cells, c->type);
  frequency_axis(t, g, c->cells);
  cell_sort_cut(&c->cells, 1, g->flow, g->fhigh);
  // A Pareto chart has no histogram range.
  rtdb_put_dbl(t, &g->hlow_tag, 0, RTDB_TAG, FLAG_OPTS);
  rtdb_put_dbl(t, &g->hhigh_tag, 0, RTDB_TAG, FLAG_OPTS);
  flag(t, &g->hlow_text, false, 11036);
  flag(t, &g->hhigh_text, false, 11033);
  if (spc_trace_level >= SPC_SEV_TEST) cell_dump(c->type, c->cells);
  return 0;
}
