// edit_take.cpp: a chart's raw-data control taken from its definition: the cursor control record
// of the chart's display (else the first) gives the cursor, note, page and rule tags, each raw data
// record of the display a raw-data row, and each aux data record of a row and the display an aux
// column of that row.
#include <strings.h>

#include "spccfg.h"
#include "spcedit.h"
#include "spcginfo.h"
#include "spcmsg.h"
#include "spcobj.h"

namespace {

int tags_error(SPC_REC* c, const char* label) {
  spc_report(c->task, &c->msg_tag, spc_msg_fmt(7129, {label}), SPC_SEV_WARN);
  return -1;
}

template <size_t N>
bool same_text(const char (&field)[N], const char* s) {
  char buf[N + 1];
  return strcasecmp(spc_ct_text(buf, sizeof buf, field, N), s) == 0;
}

const SPCCT_CURSCTL* cursor_record(const SPC_REC* c, const SPCCT_CURS_NODE* list) {
  for (const SPCCT_CURS_NODE* n = list; n; n = n->next)
    if (same_text(n->rec.display, c->display)) return &n->rec;
  return list ? &list->rec : nullptr;
}

void take_cursor(SPC_REC* c, DATA_CTRL* d, const SPCCT_CURSCTL& r) {
  d->value_tag = r.value_tag;
  d->count_tag = r.count_tag;
  d->lsl_tag = r.lsl_tag;
  d->usl_tag = r.usl_tag;
  d->nominal_tag = r.nominal_tag;
  d->lcl_tag = r.lcl_tag;
  d->ucl_tag = r.ucl_tag;
  d->centre_tag = r.centre_tag;
  d->time_tag = r.time_tag;
  d->page_tag = r.page_tag;
  d->rule_tag = r.rule_tag;
  d->rscroll_tag = r.rscroll_tag;
  d->cause_tag = r.cause_tag;
  d->comment_tag = r.comment_tag;
  char def[sizeof r.def_class + 1];
  const uint32_t cls = r.class_tag;
  rtdb_bind_text(c->task, &d->class_tag, &cls, spc_ct_text(def, sizeof def, r.def_class, sizeof r.def_class));
}

// The aux columns of one row: the aux records that name the row on the chart's display. A column
// whose name tag is unbound shows the aux field its configured name names.
int take_columns(SPC_REC* c, DATA_CTRL* d, DATA_ROW* row, const char* row_name, const SPCCT_CAUX_NODE* list) {
  for (const SPCCT_CAUX_NODE* n = list; n; n = n->next) {
    if (!same_text(n->rec.row, row_name) || !same_text(n->rec.display, c->display)) continue;
    AUX_TAG_REC* a = nullptr;
    if (aux_new_tags(&row->aux, &a) != 0) return tags_error(c, "Aux Cursor Tags");
    char def[sizeof n->rec.def_name + 1];
    const uint32_t name = n->rec.name_tag;
    rtdb_bind_text(c->task, &a->name, &name, spc_ct_text(def, sizeof def, n->rec.def_name, sizeof n->rec.def_name));
    a->value.tag = n->rec.value_tag;
    d->aux++;
  }
  return 0;
}

}  // namespace

int edit_take_def(SPC_REC* c, GINFO_REC* g, const CHART_DEF* def) {
  if (!c || !c->task || !g || !def) return -1;
  const SPCCT_CURSCTL* r = cursor_record(c, def->curs);
  if (!r) return 0;
  DATA_CTRL* d = nullptr;
  if (edit_new_datactrl(&g->data, &d) != 0) return tags_error(c, "Graph Data Control Tags");
  take_cursor(c, d, *r);
  for (const SPCCT_DATA_NODE* n = def->data; n; n = n->next) {
    if (!same_text(n->rec.display, c->display)) continue;
    DATA_ROW* row = nullptr;
    if (edit_new_datarow(&d->data_rows, &row) != 0) return tags_error(c, "Graph Data Control Tags");
    row->value_tag = n->rec.value_tag;
    row->name_tag = n->rec.name_tag;
    row->time_tag = n->rec.time_tag;
    row->qty_tag = n->rec.qty_tag;
    row->tran_tag = n->rec.tran_tag;
    row->auxpage_tag = n->rec.auxpage_tag;
    d->rows++;
    char row_name[sizeof n->rec.row + 1];
    spc_ct_text(row_name, sizeof row_name, n->rec.row, sizeof n->rec.row);
    if (take_columns(c, d, row, row_name, def->caux) != 0) return -1;
  }
  return 0;
}
