// The aux data of the transactions in memory fetched back from the AUX_TRAN tables: one fetch per
// kind over the range of the transactions that carry aux data and have not had it loaded, each row
// set onto the value of its transaction, DORC id and sequence; and the trace dump of a value's aux
// values.
#include <cstring>

#include "spcaux.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctmgr.h"

namespace {

// Columns of the five fixed fields in the row area.
enum { C_TRAN = 0, C_DORC = 3, C_SEQ = 4 };

TRAN_VAL* find_value(TRAN_REC* t, int kind, int16_t id, int16_t seq)
{
  for (TRAN_VAL* v = kind == 0 ? t->dimn : t->chars; v; v = v->next)
    if (v->id == id && v->seq == seq)
      return v;
  return nullptr;
}

// A NULL column: the value had no aux value of that field when it was stored.
bool is_null(const HS_DA* da, int col, int row)
{
  if (col < 0 || col >= da->ncols || row < 0 || row >= da->cap)
    return true;
  const HS_COL& c = da->col[col];
  return !c.ind || c.ind[row] < 0;
}

AUX_VAL_REC* find_aux(AUX_VAL_REC* list, const AUX_DEF* d)
{
  for (AUX_VAL_REC* a = list; a; a = a->next)
    if (a->def == d)
      return a;
  return nullptr;
}

int fetch_kind(SPC_REC* o, BTBL* b, QDEF* q, int kind)
{
  AUX_FETCH ctx{kind, o->tinst, o->task ? o->task->aux_defs : nullptr, b};
  int r = autr_fetch(o->db, b, q, aux_fetch_row, &ctx);
  return r < 0 ? -1 : 0;
}

}  // namespace

int aux_fetch_hist(SPC_REC* o, int32_t first, int32_t last)
{
  if (!o)
    return -1;
  TRAN_REC* t = tmgr_find_tran4id_back(o->tinst, last, 1);
  if (!t || t->id < first)
    return 0;
  uint16_t seen = 0;
  int32_t upper = 0;
  for (; t && t->id >= first; t = t->prev) {
    if (t->flags & TRAN_AUX_LOADED)
      continue;
    uint16_t f = t->flags & (TRAN_DIMN_AUX | TRAN_CHAR_AUX);
    if (f && !upper)
      upper = t->id;
    seen |= f;
    if (seen == (TRAN_DIMN_AUX | TRAN_CHAR_AUX))
      break;
  }
  if (!seen)
    return 0;
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("Fetch Aux %ld to %ld", {first, upper}), SPC_SEV_TEST);
  QDEF q;
  std::memset(&q, 0, sizeof q);
  qdef_set_ids_range(&q, o->loc_id_used, o->subg_id, 0, 0, first, upper);
  qdef_set_flags(&q, QDEF_KEEP);
  GTBL* g = o->gtbl;
  int r = 0;
  if (seen & TRAN_DIMN_AUX)
    r = fetch_kind(o, g ? g->dimn_aux : nullptr, &q, 0);
  if (r == 0 && (seen & TRAN_CHAR_AUX))
    r = fetch_kind(o, g ? g->char_aux : nullptr, &q, 1);
  // A failed fetch leaves the transactions without the loaded flag: the next one tries again.
  if (r != 0)
    spc_report(o->task, &o->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
  return r;
}

int aux_fetch_row(void* ctx, HS_DA* da, int row)
{
  AUX_FETCH* x = static_cast<AUX_FETCH*>(ctx);
  if (!x || !da)
    return 1;
  // Row values are outside input: out-of-range numbers are clamped to the field.
  double id = dbs_get_double(da, C_TRAN, row);
  int16_t dorc = rtdb_to_i16(dbs_get_double(da, C_DORC, row));
  int16_t seq = rtdb_to_i16(dbs_get_double(da, C_SEQ, row));
  // Rows come in ascending transaction id: the manager's search cursor follows them.
  TRAN_REC* t = tmgr_find_tran4id(x->inst, rtdb_to_i32(id), 0);
  if (!t || double(t->id) != id)
    return 0;
  TRAN_VAL* v = find_value(t, x->kind, dorc, seq);
  if (!v)
    return 0;
  for (AUX_DEF* d = x->defs; d; d = d->next) {
    // Type 0 is never fetched, nor is any type the tables do not know.
    if (d->type < AUX_T_SHORT || d->type > AUX_T_LONG)
      continue;
    // A NULL column adds nothing: the values fetched are the values stored, and 0 or an empty
    // text never stands for a missing one.
    int col = dbs_find_col(da, d->col_name);
    if (col < 0 || is_null(da, col, row))
      continue;
    AUX_VAL_REC* a = find_aux(v->aux, d);
    if (!a && aux_add_value(&v->aux, &a, d) != 0)
      return 1;
    double num = dbs_get_double(da, col, row);
    switch (d->type) {
      case AUX_T_SHORT: a->value.i16 = rtdb_to_i16(num); break;
      case AUX_T_DOUBLE: a->value.f = num; break;
      case AUX_T_LONG: a->value.i32 = rtdb_to_i32(num); break;
      default:
        // The buffer behind the record holds the definition's text length.
        if (a->value.text)
          dbs_get_text(da, col, row, a->value.text, (d->length > 0 ? d->length : 0) + 1);
        break;
    }
  }
  t->flags |= TRAN_AUX_LOADED;
  if (spc_trace_level >= SPC_SEV_TEST)
    aux_dump(v->aux);
  return 0;
}

void aux_dump(AUX_VAL_REC* first)
{
  spc_trace("Aux Transaction:", SPC_SEV_TEST);
  for (AUX_VAL_REC* a = first; a; a = a->next) {
    const AUX_DEF* d = a->def;
    if (!d)
      continue;
    switch (d->type) {
      case AUX_T_SHOWN:
      case AUX_T_SHORT: spc_trace(spc_text_fmt("  %s: %d", {d->col_name, a->value.i16}), SPC_SEV_TEST); break;
      case AUX_T_DOUBLE: spc_trace(spc_text_fmt("  %s: %f", {d->col_name, a->value.f}), SPC_SEV_TEST); break;
      case AUX_T_TEXT: spc_trace(spc_text_fmt("  %s: %s", {d->col_name, a->value.text}), SPC_SEV_TEST); break;
      case AUX_T_LONG: spc_trace(spc_text_fmt("  %s: %ld", {d->col_name, a->value.i32}), SPC_SEV_TEST); break;
      default: break;
    }
  }
}
