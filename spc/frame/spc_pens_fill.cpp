// spc_pens_fill.cpp: one set of pens filled for a point: from a subgroup calculation of a line
// chart (the statistic, the control limits and the LSL and USL, the zone lines), or from a cell of
// a bar chart; the drawing attributes of each pen, their defaults overridden by the chart's pen
// settings, and the colour of a violating point.
#include <cstring>

#include "spccalc.h"
#include "spccause.h"
#include "spccell.h"
#include "spcchart.h"
#include "spcpens.h"
#include "spcrule.h"

namespace {

// The pen of a subgroup calculation's chart settings, through its calculation.
CHRT_PEN* settings_of(const SUBG_CALC* s) {
  return s->owner && s->owner->owner ? s->owner->owner->pens : nullptr;
}

bool valid_pen(const GMSG_PEN* pens, int pen, int n) { return pens && pen >= 0 && pen < GMSG_NPENS && pen < n; }

struct LINE_DEFAULT {
  uint16_t style;    // for the line-chart types
  uint16_t other;    // style for any other type
  uint16_t extra;
  uint16_t colour;   // for the line-chart types
  uint16_t other_colour;
  uint8_t needs;     // LIM_* that must all be set for the pen to be drawn
};

// Pen by pen: the defaults and the limits a pen draws.
constexpr LINE_DEFAULT LINE_PENS[GMSG_NPENS] = {
    {0, 0, 0, 0, 0, 0},                            // 0: the value count (SPLIT: the lower split line)
    {1, 1, 0x100, 8, 8, 0},                        // 1: the statistic
    {1, 1, 0, 16, 16, LIM_LSL},                    // 2
    {1, 1, 0, 16, 16, LIM_USL},                    // 3
    {1, 1, 0, 16, 16, LIM_NOMINAL},                // 4
    {2, 0, 0, 4, 12, LIM_CENTRE},                  // 5: centre (SPLIT: the upper split line)
    {3, 0, 0, 4, 4, LIM_UCL},                      // 6
    {4, 0, 0, 4, 4, LIM_UCL | LIM_CENTRE},         // 7: zone lines below the upper limit
    {4, 0, 0, 4, 4, LIM_UCL | LIM_CENTRE},         // 8
    {3, 0, 0, 4, 4, LIM_LCL},                      // 9
    {4, 0, 0, 4, 4, LIM_LCL | LIM_CENTRE},         // 10: zone lines above the lower limit
    {4, 0, 0, 4, 4, LIM_LCL | LIM_CENTRE},         // 11
};

int64_t sum_before(const CELL_REC* cell) {
  int64_t n = 0;
  for (const CELL_REC* e = cell->prev; e; e = e->prev) n += e->count;
  return n;
}

}  // namespace

int pens_attr_line(GMSG_PEN* pens, int pen, CHRT_PEN* settings, int16_t type, uint8_t limit_flags, int n) {
  if (!valid_pen(pens, pen, n)) return -1;
  const bool line = ginfo_chart_class(type) == GINFO_LINE;
  const bool split = type == CALC_SPLIT;
  // Pen 0 of a SPLIT chart is the second split line: drawn and set like the centre line.
  const int like = pen == 0 && split ? 5 : pen;
  const LINE_DEFAULT& d = LINE_PENS[like];
  uint16_t style = line ? d.style : d.other, extra = d.extra, colour = line ? d.colour : d.other_colour;
  uint8_t needs = d.needs;
  if (pen == 0 && !split) style = extra = colour = 0;
  CHRT_PEN* set = nullptr;
  if ((pen > 0 || split) && chrt_find_pen(settings, &set, like) == 0 && set) {
    colour = set->attr[0];
    style = set->attr[1];
    extra = set->attr[2];
  }
  if ((limit_flags & needs) != needs) style = 0;
  pens[pen].attr = uint16_t((pen == 1 ? 0x80 : 0) | style | extra);
  pens[pen].colour = colour;
  return 0;
}

int pens_fill_subg(GMSG_PEN* pens, const SUBG_CALC* s, int n) {
  if (!pens || !s) return -1;
  const int16_t type = s->owner ? s->owner->type : 0;
  CHRT_PEN* settings = settings_of(s);
  double zu = 0, zl = 0;
  if (mntr_zone_sigma(s, &zu, &zl) != 0) zu = zl = 0;
  const bool split = type == CALC_SPLIT;
  const double values[GMSG_NPENS] = {split ? s->centre - s->constant / 2 : double(s->nvalues),
                                     s->value,
                                     s->lsl,
                                     s->usl,
                                     s->nominal,
                                     split ? s->centre + s->constant / 2 : s->centre,
                                     s->ucl,
                                     s->ucl - zu,
                                     s->ucl - 2 * zu,
                                     s->lcl,
                                     s->lcl + zl,
                                     s->lcl + 2 * zl};
  for (int i = 0; i < n && i < GMSG_NPENS; i++) {
    pens_attr_line(pens, i, settings, type, s->limit_flags, n);
    pens[i].value = values[i];
    if (i != 1) continue;
    GMSG_PEN& p = pens[1];
    std::memset(p.label, 0, sizeof p.label);
    const CAUSE_MAP* code = s->causes ? s->causes->code : nullptr;
    const size_t len = code ? strnlen(code->name, sizeof p.label) : 0;
    std::memcpy(p.label, code ? code->name : "", len);
    // A label ends at the first byte of the word behind it, also when it fills its 16 characters.
    p.end = len > 0 ? uint16_t(0xFF00) : GMSG_PEN_END;
  }
  return 0;
}

void pens_mark_violation(SPC_REC* chart, GMSG_PEN* pens, const SUBG_CALC* s) {
  if (!pens || !s || s->changed != 1) return;
  pens[1].colour = 0;
  CHRT_PEN* set = nullptr;
  if (chart && chrt_find_pen(chart->pens, &set, -1) == 0 && set) {
    pens[1].colour = set->attr[0];
    pens[1].attr = uint16_t(set->attr[1] | set->attr[2]);
  }
}

int pens_attr_bar(GMSG_PEN* pens, int pen, CHRT_PEN* settings, int16_t dfreq, int n) {
  if (!valid_pen(pens, pen, n)) return -1;
  GMSG_PEN& p = pens[pen];
  CHRT_PEN* set = nullptr;
  switch (pen) {
    case 0:
      p.attr = 0x101;
      p.colour = 0;
      if (chrt_find_pen(settings, &set, 0) == 0 && set) {
        p.attr = uint16_t(set->attr[1] | set->attr[2]);
        p.colour = set->attr[0];
      }
      break;
    case 1:
      p.attr = dfreq == 1 ? 0x60 : 0x20;
      p.colour = chrt_find_pen(settings, &set, 1) == 0 && set ? set->attr[0] : 12;
      break;
    default:
      p.attr = 0;
      p.colour = 0;
      break;
  }
  return 0;
}

int pens_fill_cell(GMSG_PEN* pens, CALC_REC* c, const CELL_REC* cell, int n) {
  if (!pens || !c || !cell) return -1;
  SPC_REC* chart = c->owner;
  const int16_t dfreq = chart && chart->ginfo ? chart->ginfo->dfreq : 0;
  for (int i = 0; i < n && i < GMSG_NPENS; i++) pens_attr_bar(pens, i, chart ? chart->pens : nullptr, dfreq, n);
  // Cells go out from the last to the first: a Pareto bar stands on the cells drawn after it.
  const bool pareto = c->type == CALC_PARETO || c->type == CALC_PARETO_DEFECTS;
  if (n > 0) pens[0].value = pareto ? double(sum_before(cell)) : double(cell->count);
  if (n > 1) pens[1].value = double(cell->count);
  return 0;
}
