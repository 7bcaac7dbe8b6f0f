// spc_trig_edit.cpp: the operator's triggers of the edit session on a chart's raw data: opening
// and closing the session (an open session holds the chart), moving the data cursor, paging the
// raw values, paging a row's aux columns and scrolling the cursor subgroup's run-rule row; and the
// binding of these and the display settings' triggers to a chart's graph info.
#include "spccalc.h"
#include "spcchart.h"
#include "spcedit.h"
#include "spckmap.h"
#include "spctrig_edit.h"
#include "trig_display.h"

namespace {

using trig_display::Words;

int32_t position(const Words& w, KVDTP_TAG* elem, KVDTP_VALUE* value, int name, int32_t unreadable) {
  double v = 0;
  return trig_display::number(w.chart, elem, value, name, &v) ? rtdb_to_i32(v) : unreadable;
}

}  // namespace

void trig_edit_session(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_edit_session", &w)) return;
  // A value the map does not know is NO.
  int32_t yes = 0;
  if (!value || kmap_read_val(w.chart->task, uint16_t(elem->kind), &kmap_bool, value, 11045, &yes) != 0) yes = 0;
  if (yes == 1) {
    edit_begin(w.chart, w.g);
    chrt_freeze(w.chart, 0);
  } else {
    edit_end(w.chart, w.g, 1);
    chrt_unfreeze(w.chart, 0, 1);
  }
}

void trig_move_cursor(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_move_cursor", &w)) return;
  const bool open = w.g->edit == 1;
  if (open) edit_end(w.chart, w.g, 1);
  edit_move_cursor(w.chart, w.g, position(w, elem, value, 11042, 0));
  if (open) edit_begin(w.chart, w.g);
}

void trig_page_data(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_page_data", &w)) return;
  if (w.g->edit == 1) edit_store_page(w.chart, w.g);
  edit_show_page(w.chart, w.g, position(w, elem, value, 11092, 0));
}

void trig_scroll_auxdata(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 3, "trig_scroll_auxdata", &w)) return;
  DATA_ROW* row = reinterpret_cast<DATA_ROW*>(w.third);
  if (w.g->edit == 1) edit_store_aux(w.chart, row);
  edit_show_aux(w.chart, row, position(w, elem, value, 11066, 0));
}

void trig_scroll_rule(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  Words w{};
  if (!trig_display::take(elem, nwords, words, 2, "trig_scroll_rule", &w)) return;
  const CALC_REC* c = w.g->calc;
  // A bar chart's cursor is a cell: it has no rule history to scroll.
  int32_t pos = 0;
  if (c && w.g->cur_subg && ginfo_chart_class(c->type) != GINFO_BAR) pos = position(w, elem, value, 11100, 1);
  edit_show_rules(w.chart, w.g, pos);
}

void trig_bind_display(SPC_REC* c, GINFO_REC* g) {
  if (!c || !g) return;
  Dtp_Insert2(c, g, &g->cursor_tag, trig_move_cursor, 21);
  Dtp_Insert2(c, g, &g->edit_tag, trig_edit_session, 24);
  Dtp_Insert2(c, g, &g->ylow_tag.tag, trig_change_yaxis, 13);
  Dtp_Insert2(c, g, &g->yhigh_tag.tag, trig_change_yaxis, 13);
  Dtp_Insert2(c, g, &g->ymargin_tag.tag, trig_rescale_yaxis, 14);
  Dtp_Insert2(c, g, &g->cmargin_tag.tag, trig_rescale_cells, 17);
  Dtp_Insert2(c, g, &g->dfreq_tag.tag, trig_display_freq, 15);
  Dtp_Insert2(c, g, &g->flow_tag.tag, trig_change_freq, 15);
  Dtp_Insert2(c, g, &g->fhigh_tag.tag, trig_change_freq, 15);
  Dtp_Insert2(c, g, &g->hlow_tag.tag, trig_change_histrange, 16);
  Dtp_Insert2(c, g, &g->hhigh_tag.tag, trig_change_histrange, 16);
  Dtp_Insert1(c, &g->barsize_tag.tag, trig_change_barsize, 20, 1);
  DATA_CTRL* d = g->data;
  if (!d) return;
  Dtp_Insert2(c, g, &d->page_tag, trig_page_data, 22);
  Dtp_Insert2(c, g, &d->rscroll_tag, trig_scroll_rule, 23);
  for (DATA_ROW* row = d->data_rows; row; row = row->next) {
    const KVDTP_WORD w[3] = {reinterpret_cast<KVDTP_WORD>(c), reinterpret_cast<KVDTP_WORD>(g),
                             reinterpret_cast<KVDTP_WORD>(row)};
    Dtp_Insert(c, &row->auxpage_tag, trig_scroll_auxdata, 3, w, 23, 1);
  }
}
