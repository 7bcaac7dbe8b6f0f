// chrt_extent.cpp: the extents of what a chart shows of its current calculation: the lowest and
// highest value (statistics and the limits drawn, or the cells of a bar chart), the count range of
// a cell list, and the times of the newest and oldest subgroup shown.
#include <algorithm>

#include "chrt_internal.h"
#include "spccell.h"

namespace {

CALC_REC* current(SPC_REC* chart) { return chart && chart->ginfo ? chart->ginfo->calc : nullptr; }

// Every value a line chart draws: the statistic and the limits whose display flag is set, of the
// subgroup calculations that hold data and are valid.
template <class Pick>
double line_extent(const CALC_REC* c, Pick pick) {
  bool any = false;
  double v = 0;
  auto take = [&](double x) {
    v = any ? pick(v, x) : x;
    any = true;
  };
  for (const SUBG_CALC* s = c->subgs; s; s = s->next) {
    if (s->first_tran == 0 || (s->status & SUBG_INVALID)) continue;
    take(s->value);
    const struct {
      uint8_t flag;
      double value;
    } limits[] = {{LIM_CENTRE, s->centre}, {LIM_LCL, s->lcl}, {LIM_UCL, s->ucl},
                  {LIM_LSL, s->lsl},       {LIM_USL, s->usl}, {LIM_NOMINAL, s->nominal}};
    for (const auto& l : limits)
      if (s->limit_flags & l.flag) take(l.value);
  }
  return v;
}

int64_t cell_sum(const CELL_REC* first) {
  int64_t n = 0;
  for (const CELL_REC* e = first; e; e = e->next) n += e->count;
  return n;
}

}  // namespace

double chrt_value_max(SPC_REC* chart) {
  const CALC_REC* c = current(chart);
  if (!c) return 0;
  switch (c->type) {
    case CALC_HIST: {
      double v = 0;
      for (const CELL_REC* e = c->cells; e; e = e->next) v = e == c->cells ? e->high : std::max(v, e->high);
      return v;
    }
    case CALC_PARETO:
    case CALC_PARETO_DEFECTS: return double(cell_sum(c->cells));
    default: return line_extent(c, [](double a, double b) { return std::max(a, b); });
  }
}

double chrt_value_min(SPC_REC* chart) {
  const CALC_REC* c = current(chart);
  if (!c) return 0;
  switch (c->type) {
    case CALC_HIST: return c->cells ? c->cells->low : 0;
    case CALC_PARETO:
    case CALC_PARETO_DEFECTS: return 0;
    default: return line_extent(c, [](double a, double b) { return std::min(a, b); });
  }
}

int32_t chrt_cells_max(const CELL_REC* first) {
  if (!first) return 5;
  int32_t v = first->count;
  for (const CELL_REC* e = first; e; e = e->next) v = std::max(v, e->count);
  return v;
}

int32_t chrt_cells_min(const CELL_REC* first) {
  if (!first) return 0;
  int32_t v = first->count;
  for (const CELL_REC* e = first; e; e = e->next) v = std::min(v, e->count);
  return std::max(v, 0);
}

int32_t chrt_first_time(SPC_REC* chart) {
  const CALC_REC* c = current(chart);
  for (const SUBG_CALC* s = c ? c->subgs : nullptr; s; s = s->next)
    if (s->last_time) return s->last_time;
  return 0;
}

int32_t chrt_last_time(SPC_REC* chart) {
  const CALC_REC* c = current(chart);
  if (!c) return 0;
  const bool bar = chrt::bar_chart(c);
  int32_t v = 0;
  for (const SUBG_CALC* s = c->subgs; s; s = s->next) {
    const int32_t t = bar ? s->first_time : s->last_time;
    if (t) v = t;
  }
  return v;
}
