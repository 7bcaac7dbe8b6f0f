// edit_cursor.cpp: the data cursor of a chart: the subgroup calculation or cell at its position.
#include "spccalc.h"
#include "spccell.h"
#include "spcedit.h"
#include "spcginfo.h"
#include "spcobj.h"

int edit_move_cursor(SPC_REC* chart, GINFO_REC* g, int32_t position) {
  if (!chart || !g) return -1;
  SUBG_CALC* s = nullptr;
  CELL_REC* cell = nullptr;
  int32_t n = 0;
  if (CALC_REC* c = g->calc) {
    s = c->subgs;
    if (ginfo_chart_class(c->type) == GINFO_BAR) {
      cell = c->cells;
      for (; n < position && cell; n++) cell = cell->next;
    } else {
      for (; n < position && s && s->next; n++) s = s->next;
    }
  }
  g->cursor = n;
  g->cur_subg = s;
  g->cur_cell = cell;
  rtdb_write_dbl(chart->task, &g->cursor_tag, n, RTDB_OWN, 11042);
  return g->data ? 0 : -1;
}
