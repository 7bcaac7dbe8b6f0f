// edit_aux.cpp: the aux columns of a raw-data row. A column whose name tag is unbound is fixed: it
// always shows the aux field its configured name names. The free columns show the other aux
// fields in the order of their definitions, a page of them at a time. Inside an edit session the
// operator's entries in the columns are stored as the value's row of DIMN_AUX or CHAR_AUX; what
// could not be written is taken back in memory too.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "edit_internal.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spctask.h"

namespace {

constexpr int ENTRY_SIZE = 256;  // an aux entry is read as at most 255 characters

AUX_VAL_REC* value_of(const DATA_ROW* row, const AUX_DEF* def) {
  for (AUX_VAL_REC* a = row->value ? row->value->aux : nullptr; a; a = a->next)
    if (a->def == def) return a;
  return nullptr;
}

// Numbers shown as the display shows them; an entry equal to that is no change.
std::string number_text(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

std::string value_text(const AUX_VAL_REC* a) {
  if (!a || !a->def) return "";
  switch (a->def->type) {
    case AUX_T_SHOWN:
    case AUX_T_SHORT: return std::to_string(a->value.i16);
    case AUX_T_LONG: return std::to_string(a->value.i32);
    case AUX_T_DOUBLE: return number_text(a->value.f);
    case AUX_T_TEXT: return a->value.text ? a->value.text : "";
    default: return "";
  }
}

bool fixed(const AUX_TAG_REC* col) { return !rtdb_bound(col->name.tag); }

void show_column(TASK_REC* t, AUX_TAG_REC* col, AUX_DEF* def, AUX_VAL_REC* a) {
  col->def = def;
  col->aux = a;
  col->shown = 1;
  if (!fixed(col)) rtdb_put_text(t, &col->name, def ? def->name : "", RTDB_BOTH, edit::OPTS);
  rtdb_put_text(t, &col->value, value_text(a).c_str(), RTDB_BOTH, edit::OPTS);
}

void clear_column(TASK_REC* t, AUX_TAG_REC* col) {
  if (!fixed(col)) rtdb_put_text(t, &col->name, "", RTDB_BOTH, edit::OPTS);
  rtdb_put_text(t, &col->value, "", RTDB_BOTH, edit::OPTS);
}

// An aux value as it was before the entry changed it; `made` when the entry created it.
struct Undo {
  AUX_VAL_REC* a;
  bool made;
  AUX_VAL_REC old;
  std::string text;
};

// The room of a text aux value with its terminator, as aux_add_value allocates it.
size_t text_room(const AUX_DEF* def) { return size_t(def->length > 0 ? def->length : 0) + 1; }

void undo_all(TRAN_VAL* v, std::vector<Undo>& undo) {
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (it->made) {
      aux_free_value(&v->aux, it->a);
    } else if (it->a->def->type == AUX_T_TEXT) {
      std::snprintf(it->a->value.text, text_room(it->a->def), "%s", it->text.c_str());
    } else {
      it->a->value = it->old.value;
    }
  }
}

// One column's entry into the value's aux value: 1 changed, 0 not, -1 no memory or refused.
int take_entry(SPC_REC* chart, DATA_ROW* row, AUX_TAG_REC* col, std::vector<Undo>& undo) {
  TASK_REC* t = chart->task;
  AUX_DEF* def = col->def;
  char text[ENTRY_SIZE] = "";
  double num = 0;
  // An entry that cannot be read counts as empty.
  const bool is_text = def->type == AUX_T_TEXT;
  if (is_text) {
    if (rtdb_get_text(t, &col->value, RTDB_BOTH, text, sizeof text) != 0) text[0] = '\0';
  } else if (rtdb_get_dbl(t, &col->value, RTDB_BOTH, &num) != 0) {
    num = 0;
  }
  AUX_VAL_REC* a = value_of(row, def);
  if (!a && (is_text ? text[0] == '\0' : num == 0.0)) return 0;
  if (def->type == AUX_T_DOUBLE && !std::isfinite(num)) {
    spc_report(t, &chart->msg_tag, spc_msg_fmt(7507, {number_text(num), def->name}), SPC_SEV_WARN);
    rtdb_put_text(t, &col->value, value_text(a).c_str(), RTDB_BOTH, edit::OPTS);
    return -1;
  }
  // The whole text the field holds is compared and kept, as collection keeps it.
  const std::string entry = is_text ? std::string(text).substr(0, text_room(def) - 1) : "";
  if (a) {
    bool same = false;
    switch (def->type) {
      case AUX_T_TEXT: same = entry == a->value.text; break;
      case AUX_T_SHORT: same = rtdb_to_i16(num) == a->value.i16; break;
      case AUX_T_LONG: same = rtdb_to_i32(num) == a->value.i32; break;
      case AUX_T_DOUBLE: same = number_text(num) == value_text(a); break;
      default: same = true; break;
    }
    if (same) return 0;
  }
  Undo u{a, a == nullptr, a ? *a : AUX_VAL_REC{}, a && is_text ? a->value.text : ""};
  if (!a && aux_add_value(&row->value->aux, &a, def) != 0) {
    spc_report(t, &chart->msg_tag, spc_msg_fmt(15410, {std::string(spc_msg_text(15103))}), SPC_SEV_CODE);
    return -1;
  }
  u.a = a;
  undo.push_back(u);
  switch (def->type) {
    case AUX_T_TEXT: std::snprintf(a->value.text, text_room(def), "%s", entry.c_str()); break;
    case AUX_T_SHORT: a->value.i16 = rtdb_to_i16(num); break;
    case AUX_T_LONG: a->value.i32 = rtdb_to_i32(num); break;
    case AUX_T_DOUBLE: a->value.f = num; break;
    default: break;
  }
  col->aux = a;
  return 1;
}

}  // namespace

int edit_show_aux(SPC_REC* chart, DATA_ROW* row, int32_t page) {
  if (!chart || !chart->task || !row) return 0;
  TASK_REC* t = chart->task;
  edit::row_live(chart, row);
  int32_t free_cols = 0;
  std::vector<const AUX_DEF*> taken;
  for (AUX_TAG_REC* col = row->aux; col; col = col->next) {
    col->shown = 0;
    col->aux = nullptr;
    col->def = nullptr;
    if (!fixed(col)) {
      free_cols++;
      continue;
    }
    AUX_DEF* def = nullptr;
    for (AUX_DEF* d = t->aux_defs; d && !def; d = d->next)
      if (std::strncmp(d->name, col->name_text, sizeof d->name) == 0) def = d;
    show_column(t, col, def, def ? value_of(row, def) : nullptr);
    if (def) taken.push_back(def);
  }
  std::vector<AUX_DEF*> rest;
  for (AUX_DEF* d = t->aux_defs; d; d = d->next)
    if (std::find(taken.begin(), taken.end(), d) == taken.end()) rest.push_back(d);
  // Without a free column the fixed ones are all there is: page 0.
  const int32_t last = free_cols > 0 && !rest.empty() ? int32_t((rest.size() - 1) / size_t(free_cols)) : 0;
  if (page < 0) page = 0;
  if (page > last) page = last;
  size_t at = size_t(page) * size_t(free_cols);
  for (AUX_TAG_REC* col = row->aux; col; col = col->next) {
    if (fixed(col)) continue;
    if (at < rest.size()) {
      AUX_DEF* def = rest[at++];
      show_column(t, col, def, value_of(row, def));
    } else {
      clear_column(t, col);
    }
  }
  row->auxpage = page;
  edit::put_dbl(t, &row->auxpage_tag, page, 11066);
  return page;
}

int edit_store_aux(SPC_REC* chart, DATA_ROW* row) {
  if (!chart || !chart->task || !row || !edit::row_live(chart, row)) return 0;
  const bool chr = row->kind == CALC_DORC_CHAR;
  // The row is written whole: with aux values stored that are not in memory it would lose them.
  const uint16_t stored = chr ? TRAN_CHAR_AUX : TRAN_DIMN_AUX;
  if ((row->tran->flags & stored) && !(row->tran->flags & TRAN_AUX_LOADED)) {
    aux_fetch_hist(chart, row->tran_id, row->tran_id);
    if (!edit::row_live(chart, row) || !(row->tran->flags & TRAN_AUX_LOADED)) {
      spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(7510, {row->tran_id}), SPC_SEV_WARN);
      edit::store_failed(chart);
      return 0;
    }
  }
  std::vector<Undo> undo;
  for (AUX_TAG_REC* col = row->aux; col; col = col->next) {
    // A field of type 0 is shown, never stored.
    if (!col->def || col->def->type == AUX_T_SHOWN) continue;
    if (take_entry(chart, row, col, undo) < 0) edit::store_failed(chart);
  }
  if (undo.empty()) return 0;
  TRAN_VAL* v = row->value;
  BTBL* b = chart->gtbl ? (chr ? chart->gtbl->char_aux : chart->gtbl->dimn_aux) : nullptr;
  if (aux_fill_row(chart, b, v->aux, v->id, v->seq, row->tran_id) != 0 || autr_update(chart->db, b, QDEF_KEEP) != 0) {
    spc_report(chart->task, &chart->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    undo_all(v, undo);
    for (AUX_TAG_REC* col = row->aux; col; col = col->next) {
      col->aux = col->def ? value_of(row, col->def) : nullptr;
      if (col->shown) rtdb_put_text(chart->task, &col->value, value_text(col->aux).c_str(), RTDB_BOTH, edit::OPTS);
    }
    edit::store_failed(chart);
    return 0;
  }
  // Loaded stays as it was when the other kind has stored aux values still to be loaded.
  const uint16_t before = row->tran->flags;
  const bool loaded = (before & TRAN_AUX_LOADED) || !(before & (TRAN_DIMN_AUX | TRAN_CHAR_AUX));
  row->tran->flags = uint16_t(before | stored | (loaded ? TRAN_AUX_LOADED : 0));
  v->flags = int16_t(v->flags | TVAL_AUX | TVAL_EDITED);
  if (edit::update_row_field(chart, row, chr ? edit::CHAR_FLAGS_FID : edit::DIMN_FLAGS_FID, v->flags) != 0) edit::store_failed(chart);
  edit::store_done(chart);
  return 1;
}
