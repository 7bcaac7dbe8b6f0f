// edit_util.cpp: the helpers of the raw-data display and the edit session (edit_internal.h).
#include "edit_internal.h"
#include "spccell.h"
#include "spcdorc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spctmgr.h"

namespace edit {

// An unbound tag is skipped without an error, so callers can pass the tags of optional display
// fields untested.
void put_dbl(TASK_REC* t, const uint32_t* tag, double v, int name) {
  if (rtdb_bound(*tag)) rtdb_write_dbl(t, tag, v, OPTS, name);
}

// Follows put_dbl for unbound tags; a null text is written as an empty one, which blanks the
// field.
void put_text(TASK_REC* t, const uint32_t* tag, const char* text, int name) {
  if (rtdb_bound(*tag)) rtdb_write_text(t, tag, text ? text : "", OPTS, name);
}

// A type that is not a characteristic one counts as a dimension, so the result can be compared
// directly with a row's kind, as edit_mark_subgs does.
int data_kind(int16_t type) { return calc_type_dorc(type, nullptr, 0) == CALC_DORC_CHAR ? CALC_DORC_CHAR : CALC_DORC_DIMN; }

// Decides which of the two counts of a characteristic value is meant. shown_count and store_char
// both ask here, so the count shown and the column stored stay the same one.
bool shows_defects(int16_t type) { return type == CALC_C || type == CALC_U || type == CALC_PARETO_DEFECTS; }

double shown_count(const TRAN_VAL* v, int16_t type) {
  return shows_defects(type) ? double(v->value.chr.def) : double(v->value.chr.fail);
}

// The remembered pointer may outlive its subgroup, so it is only compared with the addresses in
// the current list and not followed. When it is no longer there the cursor is cleared.
SUBG_CALC* cursor_subg(GINFO_REC* g) {
  if (!g->cur_subg) return nullptr;
  for (SUBG_CALC* s = g->calc ? g->calc->subgs : nullptr; s; s = s->next)
    if (s == g->cur_subg) return s;
  g->cur_subg = nullptr;
  return nullptr;
}

CELL_REC* cursor_cell(GINFO_REC* g) {
  CELL_REC* first = g->calc ? g->calc->cells : nullptr;
  for (CELL_REC* c = first; c; c = c->next)
    if (c == g->cur_cell) return c;
  // The cells are built again at every refresh: the cursor stays at its position.
  CELL_REC* c = first;
  // The position counts from 0: cursor 2 steps twice and lands on the third cell. A position past
  // the end gives null, which is remembered as well.
  for (int32_t n = 0; c && n < g->cursor; n++) c = c->next;
  g->cur_cell = c;
  return c;
}

// Looks the transaction and value up again by id and sequence instead of relying on the stored
// pointers. On success both pointers are fresh; otherwise both are null. The store functions use
// row->value untested, so this must have returned true first.
bool row_live(SPC_REC* chart, DATA_ROW* row) {
  TRAN_REC* t = chart && chart->tinst && row->tran_id > 0 ? tmgr_find_tran4id(chart->tinst, row->tran_id, 0) : nullptr;
  for (TRAN_VAL* v = t ? (row->kind == CALC_DORC_CHAR ? t->chars : t->dimn) : nullptr; v; v = v->next)
    if (v->id == row->value_id && v->seq == row->value_seq) {
      row->tran = t;
      row->value = v;
      return true;
    }
  row->tran = nullptr;
  row->value = nullptr;
  return false;
}

// Changes one column of the stored row only. The caller updates its copy in memory after a 0, so a
// failed write leaves the old value in force there.
int update_row_field(SPC_REC* chart, const DATA_ROW* row, int32_t fid, double v) {
  GTBL* g = chart->gtbl;
  const bool chr = row->kind == CALC_DORC_CHAR;
  BTBL* b = g && g->common && g->common->nhist > HT_CHAR_TRAN ? g->common->hist[chr ? HT_CHAR_TRAN : HT_DIMN_TRAN]
                                                              : nullptr;
  QDEF q{};
  // The transaction id is given as both ends of the range, which limits the update to this one
  // transaction.
  qdef_set(&q, chart->loc_id_used, chart->subg_id, row->value_id, row->value_seq, TRF_TRAN, row->tran_id, row->tran_id);
  qdef_set_flags(&q, QDEF_KEEP);
  int rc = chr ? chtr_update(chart->db, b, &q, fid, v) : ditr_update(chart->db, b, &q, fid, v);
  if (rc != 0) spc_report(chart->task, &chart->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
  return rc == 0 ? 0 : -1;
}

DATA_CTRL* ctrl_of(SPC_REC* chart) { return chart && chart->ginfo ? chart->ginfo->data : nullptr; }

// Gives an empty string for an unknown id, so the result can go straight into a message.
const char* value_name(SPC_REC* chart, const DATA_ROW* row) {
  const DORC_REC* d = dorc_find_id(chart->dorc, row->kind == CALC_DORC_CHAR ? DORC_CHAR : DORC_DIMN, row->value_id);
  return d ? d->name : "";
}

}  // namespace edit
