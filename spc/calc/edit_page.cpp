// edit_page.cpp: the raw values under a chart's data cursor, in pages of as many values as the
// chart has raw-data rows: the values of the cursor subgroup's transactions that the calculation
// shown reads (a bar chart: those of the cursor's cell), each row with its name, time, quantity,
// transaction and aux columns; and the run rule the cursor subgroup violated.
#include <string>
#include <vector>

#include "edit_internal.h"
#include "spccell.h"
#include "spccfg.h"
#include "spcdorc.h"
#include "spcrule.h"
#include "spctmgr.h"
#include "spcutil.h"

namespace {

struct Listed {
  TRAN_REC* tran;
  TRAN_VAL* value;
};

bool listed(const GINFO_REC* g, const CELL_REC* cell, int kind, const TRAN_VAL* v) {
  const CALC_REC* c = g->calc;
  if (kind == CALC_DORC_CHAR && edit::shown_count(v, c->type) == 0) return false;
  if (ginfo_chart_class(c->type) == GINFO_BAR) {
    if (!cell) return false;
    return kind == CALC_DORC_DIMN ? cell_match(cell, v->id, v->value.dimn, 0) == 1
                                  : cell_match(cell, v->id, edit::shown_count(v, c->type), 1) == 1;
  }
  return v->id == c->dorc_id || (kind == CALC_DORC_CHAR && c->name[0] == '*');
}

// The values of the cursor subgroup's transactions the page walks, in transaction order.
std::vector<Listed> values_of(SPC_REC* chart, GINFO_REC* g) {
  std::vector<Listed> out;
  const SUBG_CALC* s = edit::cursor_subg(g);
  if (!s || s->first_tran < 1 || !chart->tinst) return out;
  const CELL_REC* cell = ginfo_chart_class(g->calc->type) == GINFO_BAR ? edit::cursor_cell(g) : nullptr;
  const int kind = edit::data_kind(g->calc->type);
  for (TRAN_REC* t = tmgr_find_tran4id(chart->tinst, s->first_tran, 1); t && t->id <= s->last_tran; t = t->next)
    for (TRAN_VAL* v = kind == CALC_DORC_CHAR ? t->chars : t->dimn; v; v = v->next)
      if (listed(g, cell, kind, v)) out.push_back({t, v});
  return out;
}

void show_row(SPC_REC* chart, DATA_ROW* row, TRAN_REC* tran, TRAN_VAL* v, int kind, int16_t type) {
  TASK_REC* t = chart->task;
  row->tran = tran;
  row->kind = kind;
  row->value = v;
  row->tran_id = tran && v ? tran->id : 0;
  row->value_id = v ? v->id : 0;
  row->value_seq = v ? v->seq : 0;
  if (v) {
    const double x = kind == CALC_DORC_CHAR ? edit::shown_count(v, type) : v->value.dimn;
    edit::put_dbl(t, &row->value_tag, x, 11061);
    // What the tag made of the value (a text of it, a 16-bit number) is what an entry is compared to.
    row->shown = x;
    double back = 0;
    if (rtdb_bound(row->value_tag) && rtdb_read_dbl(t, &row->value_tag, 11061, &back) == 0) row->shown = back;
    const DORC_REC* d = dorc_find_id(chart->dorc, kind == CALC_DORC_CHAR ? DORC_CHAR : DORC_DIMN, v->id);
    edit::put_text(t, &row->name_tag, d ? d->name : "", 11062);
  } else {
    row->shown = 0;
    edit::put_text(t, &row->value_tag, "", 11061);
    edit::put_text(t, &row->name_tag, "", 11062);
  }
  if (v && v->time != 0) spc_write_time_tag(t, &row->time_tag, 11063, v->time);
  else edit::put_text(t, &row->time_tag, "", 11063);
  if (tran && v) {
    edit::put_dbl(t, &row->qty_tag, tran->qty, 11064);
    edit::put_dbl(t, &row->tran_tag, tran->id, 11065);
  } else {
    edit::put_text(t, &row->qty_tag, "", 11064);
    edit::put_text(t, &row->tran_tag, "", 11065);
  }
  edit_show_aux(chart, row, 0);
}

}  // namespace

int edit_show_page(SPC_REC* chart, GINFO_REC* g, int32_t page) {
  if (!chart || !chart->task || !g || !g->data) return -1;
  DATA_CTRL* d = g->data;
  const std::vector<Listed> values = g->calc ? values_of(chart, g) : std::vector<Listed>{};
  const int32_t rows = d->rows > 0 ? d->rows : 0;
  // A page beyond the last shows the last one; no values: page 0, every row cleared.
  const int32_t last = rows > 0 && !values.empty() ? int32_t((values.size() - 1) / size_t(rows)) : 0;
  if (page < 0) page = 0;
  if (page > last) page = last;
  const int kind = g->calc ? edit::data_kind(g->calc->type) : CALC_DORC_DIMN;
  const int16_t type = g->calc ? g->calc->type : 0;
  size_t at = size_t(page) * size_t(rows);
  for (DATA_ROW* row = d->data_rows; row; row = row->next, at++) {
    if (at < values.size()) show_row(chart, row, values[at].tran, values[at].value, kind, type);
    else show_row(chart, row, nullptr, nullptr, kind, type);
  }
  d->page = page;
  edit::put_dbl(chart->task, &d->page_tag, page, 11092);
  return page;
}

int edit_show_rules(SPC_REC* chart, GINFO_REC* g, int32_t position) {
  if (!chart || !chart->task || !g || !g->data) return -1;
  DATA_CTRL* d = g->data;
  const SUBG_CALC* s = edit::cursor_subg(g);
  const RULE_HIST_REC* h = s ? s->rule_hist : nullptr;
  int32_t n = 0;
  for (; h && n < position && h->next; n++) h = h->next;
  d->rule_pos = n;
  RULE_DEF* def = nullptr;
  if (h && h->violation == 1 && mntr_find_ruledef(chart->task, h, &def) == 0 && def) {
    char name[sizeof def->hdr.longname + 1];
    edit::put_text(chart->task, &d->rule_tag,
                   spc_ct_text(name, sizeof name, def->hdr.longname, sizeof def->hdr.longname), 11070);
    return 0;
  }
  edit::put_text(chart->task, &d->rule_tag, "", 11070);
  return 100;
}
