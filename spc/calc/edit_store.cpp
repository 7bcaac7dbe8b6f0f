// edit_store.cpp: the raw values an operator changed on the page shown, stored into DIMN_TRAN
// (the value) or CHAR_TRAN (the defective or defect count the chart shows) with the value's
// edited flag, then the row's aux values; every subgroup calculation of the charts on the same
// transactions that holds a changed value is marked for its recomputation.
//
// An entry the columns cannot hold is refused (the value shown again): a dimension value that is
// not a finite number, a count below 0 or beyond its field (the 16-bit defective count, the
// defect count of an int column).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "edit_internal.h"
#include "spcmsg.h"
#include "spctmgr.h"

namespace {

using edit::CHAR_DEF_FID;
using edit::CHAR_FAIL_FID;
using edit::CHAR_FLAGS_FID;
using edit::DIMN_FLAGS_FID;
using edit::DIMN_VAL_FID;

std::string entry_text(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// The value in force back in the row's tag, after a refusal.
void refuse(SPC_REC* chart, DATA_ROW* row, const char* text) {
  spc_report(chart->task, &chart->msg_tag, text, SPC_SEV_WARN);
  edit::put_dbl(chart->task, &row->value_tag, row->shown, 11061);
  edit::store_failed(chart);
}

// The edited flag on the value and its row: 0, or -1 (reported).
int flag_edited(SPC_REC* chart, DATA_ROW* row, int16_t bits) {
  row->value->flags = int16_t(row->value->flags | bits);
  const int32_t fid = row->kind == CALC_DORC_CHAR ? CHAR_FLAGS_FID : DIMN_FLAGS_FID;
  return edit::update_row_field(chart, row, fid, row->value->flags);
}

// 1 stored, 0 unchanged or not stored.
int store_dimn(SPC_REC* chart, DATA_ROW* row, double entry) {
  if (!std::isfinite(entry)) {
    refuse(chart, row, spc_msg_fmt(7507, {entry_text(entry), edit::value_name(chart, row)}));
    return 0;
  }
  if (entry == row->shown) return 0;
  if (edit::update_row_field(chart, row, DIMN_VAL_FID, entry) != 0) {
    edit::store_failed(chart);
    return 0;
  }
  row->value->value.dimn = entry;
  row->shown = entry;
  if (flag_edited(chart, row, TVAL_EDITED) != 0) edit::store_failed(chart);
  return 1;
}

int store_char(SPC_REC* chart, DATA_ROW* row, double entry, int16_t type) {
  const bool defects = edit::shows_defects(type);
  // CHAR_FAIL is a smallint of a 16-bit field, CHAR_DEF an int column.
  const double max = defects ? double(INT32_MAX) : double(INT16_MAX);
  if (!std::isfinite(entry) || entry < 0 || std::trunc(entry) > max) {
    refuse(chart, row, spc_msg_fmt(7506, {entry_text(entry), edit::value_name(chart, row), int64_t(max)}));
    return 0;
  }
  const double n = std::trunc(entry);
  if (n == row->shown) return 0;
  if (edit::update_row_field(chart, row, defects ? CHAR_DEF_FID : CHAR_FAIL_FID, n) != 0) {
    edit::store_failed(chart);
    return 0;
  }
  if (defects) row->value->value.chr.def = uint32_t(n);
  else row->value->value.chr.fail = int16_t(n);
  row->shown = n;
  if (flag_edited(chart, row, TVAL_EDITED) != 0) edit::store_failed(chart);
  return 1;
}

}  // namespace

int edit_store_page(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !chart->task || !g || !g->data || !g->calc) return 0;
  TASK_REC* t = chart->task;
  int any = 0;
  for (DATA_ROW* row = g->data->data_rows; row; row = row->next) {
    if (!edit::row_live(chart, row)) continue;
    uint32_t bits = 0;
    double entry = 0;
    // An unreadable value tag skips the value; its aux columns are still looked at.
    if (rtdb_bound(row->value_tag) && rtdb_read_dbl(t, &row->value_tag, 11061, &entry) == 0) {
      const int stored = row->kind == CALC_DORC_CHAR ? store_char(chart, row, entry, g->calc->type)
                                                     : store_dimn(chart, row, entry);
      if (stored) bits |= SUBG_EDIT_VALUES;
    }
    if (edit_store_aux(chart, row) == 1) bits |= SUBG_EDIT_AUX;
    if (bits) {
      if (bits & SUBG_EDIT_VALUES) edit::store_done(chart);
      edit_mark_subgs(chart->tinst, row->tran_id, row->kind, row->value_id, bits);
      any = 1;
    }
  }
  return any;
}

void edit_mark_subgs(TRAN_INST* inst, int32_t tran, int kind, int16_t id, uint32_t marks) {
  if (!inst) return;
  for (SPC_REC* o = spc_obj_list; o; o = o->next) {
    if (o->tinst != inst) continue;
    for (CALC_REC* c = o->calcs; c; c = c->next) {
      if (edit::data_kind(c->type) != kind) continue;
      if (c->dorc_id != id && !(kind == CALC_DORC_CHAR && c->name[0] == '*')) continue;
      for (SUBG_CALC* s = c->subgs; s; s = s->next)
        if (s->qty > 0 && s->first_tran <= tran && tran <= s->last_tran) s->marks |= marks;
    }
  }
}
