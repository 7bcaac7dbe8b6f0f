// spc_disp_refresh.cpp: a chart drawn by the graphics run-time: the whole chart redrawn (its axes
// and labels, the begin, points and set-up messages, every point or cell as a history set, the
// end of the history) and the newest point added after a calculation step, with the data cursor
// kept on its subgroup.
#include "spccalc.h"
#include "spccell.h"
#include "spcchart.h"
#include "spcedit.h"
#include "spcmsg.h"
#include "spcpens.h"

namespace {

// The graph info and the current calculation of a chart to draw: -1 without graph info (reported),
// 0 without calculation, 1 with both.
int what_to_draw(SPC_REC* chart, GINFO_REC** g, CALC_REC** c) {
  *g = chart ? chart->ginfo : nullptr;
  *c = *g ? (*g)->calc : nullptr;
  if (*g) return *c ? 1 : 0;
  if (chart && chart->task)
    spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(16515, {spc_msg_text(16120)}), SPC_SEV_CODE);
  return -1;
}

bool bar_chart(const CALC_REC* c) { return ginfo_chart_class(c->type) == GINFO_BAR; }

}  // namespace

void disp_fill_subg(SPC_REC* chart, CALC_REC*, SUBG_CALC* s) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  if (!g || !g->pens) return;
  // An empty point still takes its place on the x axis: its set is sent and draws nothing.
  if (!s || s->qty < 1) {
    pens_clear(g->pens, g->npens);
    return;
  }
  pens_fill_subg(g->pens, s, g->npens);
  if (g->npens > 1) pens_mark_violation(chart, g->pens, s);
}

void disp_fill_cell(SPC_REC* chart, CALC_REC* c, CELL_REC* cell) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  if (!g || !g->pens) return;
  if (!cell || pens_fill_cell(g->pens, c, cell, g->npens) != 0) pens_clear(g->pens, g->npens);
}

int disp_send_history(SPC_REC* chart) {
  GINFO_REC* g = nullptr;
  CALC_REC* c = nullptr;
  if (const int rc = what_to_draw(chart, &g, &c); rc < 1) return rc;
  if (bar_chart(c)) {
    if (CELL_REC* last = c->cells) {
      while (last->next) last = last->next;
      // The empty cell first: for a Pareto chart the bar that stands on all the others.
      CELL_REC empty{};
      empty.prev = last;
      disp_fill_cell(chart, c, &empty);
      pens_send(chart, g, GMSG_CODE_HISTORY);
      for (CELL_REC* e = last; e; e = e->prev) {
        disp_fill_cell(chart, c, e);
        pens_send(chart, g, GMSG_CODE_HISTORY);
      }
    }
  } else {
    SUBG_CALC* oldest = c->subgs;
    while (oldest && oldest->next) oldest = oldest->next;
    for (SUBG_CALC* s = oldest; s; s = s->prev) {
      disp_fill_subg(chart, c, s);
      pens_send(chart, g, GMSG_CODE_HISTORY);
    }
  }
  pens_send(chart, g, GMSG_CODE_DONE);
  edit_move_cursor(chart, g, g->cursor);
  return 0;
}

int disp_refresh(SPC_REC* chart) {
  GINFO_REC* g = nullptr;
  CALC_REC* c = nullptr;
  if (const int rc = what_to_draw(chart, &g, &c); rc < 1) return rc;
  double points = 0;
  if (bar_chart(c)) {
    cell_build(chart, g);
    points = cell_count(c->cells);
  } else {
    points = chart->numsubg - 1;
  }
  bar_display(chart);
  pens_send(chart, g, GMSG_CODE_BEGIN);
  pens_send_points(chart, points, GMSG_CODE_POINTS);
  pens_setup(chart);
  disp_send_history(chart);
  char key[17] = "";
  const int rc = ginfo_type_name(c->type, key, sizeof key);
  spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(3401, {key, c->name}), SPC_SEV_INFO);
  return rc;
}

int disp_update(SPC_REC* chart) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  CALC_REC* c = g ? g->calc : nullptr;
  if (!c) return 0;
  if (bar_chart(c)) return disp_refresh(chart) < 0 ? -1 : 0;
  int rc = 0;
  // An automatic y axis that no longer fits the data is drawn again with the whole chart.
  if ((g->autoset & GINFO_AUTO_Y) && (chrt_value_min(chart) != g->ylow || chrt_value_max(chart) != g->yhigh)) {
    rc = disp_refresh(chart) < 0 ? -1 : 0;
  } else {
    disp_fill_subg(chart, c, c->subgs);
    pens_send(chart, g, GMSG_CODE_POINT);
    bar_send_labels(chart, chrt_last_time(chart), chrt_first_time(chart));
  }
  // The cursor stays on its subgroup, which the new point moved one further back.
  if (rtdb_bound(g->cursor_tag)) edit_move_cursor(chart, g, g->cursor > 0 ? g->cursor + 1 : g->cursor);
  return rc;
}
