// edit_cursor.cpp: the data cursor of a chart: the subgroup calculation or cell at its position,
// with the aux data of its transactions held while it is there, and what the cursor shows: the
// value, limits, count, time and note of its subgroup or cell, its first rule and its first page.
#include <string>

#include "edit_internal.h"
#include "spccause.h"
#include "spccell.h"
#include "spcmsg.h"
#include "spcutil.h"

namespace {

// The cursor's value: a histogram's cell bound, a Pareto cell's count, else the point.
double cursor_value(GINFO_REC* g, const SUBG_CALC* s) {
  const int16_t type = g->calc->type;
  if (type == CALC_HIST) {
    if (const CELL_REC* cell = edit::cursor_cell(g)) return cell->low;
    const CELL_REC* last = g->calc->cells;
    while (last && last->next) last = last->next;
    return last ? last->high : 0.0;
  }
  if (type == CALC_PARETO || type == CALC_PARETO_DEFECTS) {
    const CELL_REC* cell = edit::cursor_cell(g);
    return cell ? cell->count : 0.0;
  }
  return s ? s->value : 0.0;
}

std::string cause_text(SPC_REC* chart, int kind, int16_t id) {
  const CAUSE_MAP* m = cause_find(chart, kind, id);
  return m ? m->name : "";
}

void show_note(SPC_REC* chart, DATA_CTRL* d, const SUBG_CALC* s) {
  TASK_REC* t = chart->task;
  const CAUSE_REC* cr = s ? s->causes : nullptr;
  const std::string comment = cr ? cr->note : "", cause = cr ? cause_text(chart, CAUSE_KIND_CODE, cr->code_id) : "",
                    cls = cr ? cause_text(chart, CAUSE_KIND_CLASS, cr->class_id) : "";
  edit::put_text(t, &d->comment_tag, comment.c_str(), 11060);
  edit::put_text(t, &d->cause_tag, cause.c_str(), 11039);
  // Without a class tag the configured class stays the one a note gets.
  if (rtdb_bound(d->class_tag.tag)) rtdb_put_text(t, &d->class_tag, cls.c_str(), RTDB_BOTH, edit::OPTS);
}

}  // namespace

int edit_move_cursor(SPC_REC* chart, GINFO_REC* g, int32_t position) {
  if (!chart || !chart->task || !g) return -1;
  SUBG_CALC* prev = edit::cursor_subg(g);
  SUBG_CALC* s = nullptr;
  CELL_REC* cell = nullptr;
  int32_t n = 0;
  if (CALC_REC* c = g->calc) {
    s = c->subgs;
    if (ginfo_chart_class(c->type) == GINFO_BAR) {
      // Beyond the last cell the cursor has none.
      cell = c->cells;
      for (; n < position && cell; n++) cell = cell->next;
    } else {
      for (; n < position && s && s->next; n++) s = s->next;
    }
  }
  if (g->data && g->data->aux > 0) {
    if (s) subg_ref_aux(s, 1);
    if (prev && prev != s) subg_deref_aux(prev, 1);
  }
  g->cursor = n;
  g->cur_subg = s;
  g->cur_cell = cell;
  // A chart without raw-data control keeps its cursor too; it only shows nothing of it.
  int rc = g->data ? edit_show_cursor(chart, g) : -1;
  edit::put_dbl(chart->task, &g->cursor_tag, n, 11042);
  return rc;
}

int edit_show_cursor(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !chart->task || !g || !g->data) return -1;
  TASK_REC* t = chart->task;
  DATA_CTRL* d = g->data;
  if (!g->calc || g->calc->type == 0) {
    spc_report(t, &chart->msg_tag, spc_msg_text(7581), SPC_SEV_WARN);
    return -1;
  }
  const SUBG_CALC* s = edit::cursor_subg(g);
  const SUBG_CALC zero{};
  const SUBG_CALC& l = s ? *s : zero;
  edit::put_dbl(t, &d->value_tag, cursor_value(g, s), 11067);
  const struct {
    uint32_t* tag;
    double v;
    int name;
  } limits[] = {{&d->lsl_tag, l.lsl, 11073},     {&d->usl_tag, l.usl, 11075}, {&d->nominal_tag, l.nominal, 11074},
                {&d->lcl_tag, l.lcl, 11017},     {&d->ucl_tag, l.ucl, 11026}, {&d->centre_tag, l.centre, 11013}};
  for (const auto& x : limits) edit::put_dbl(t, x.tag, x.v, x.name);
  if (ginfo_chart_class(g->calc->type) == GINFO_LINE && l.qty != 0) {
    spc_write_time_tag(t, &d->time_tag, 11069, l.last_time);
    edit::put_dbl(t, &d->count_tag, l.qty, 11068);
  } else {
    edit::put_text(t, &d->time_tag, "", 11069);
    edit::put_text(t, &d->count_tag, "", 11068);
  }
  show_note(chart, d, s);
  edit_show_rules(chart, g, 0);
  edit_show_page(chart, g, 0);
  return 0;
}
