// The aux data of transaction values in the history: a value's aux fields written as one row of
// the AUX_TRAN table of its kind, and the aux definitions looked up by name.
#include <strings.h>

#include "spcaux.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"

int aux_find_def(AUX_DEF* first, AUX_DEF** out, const char* name)
{
  if (!out)
    return -1;
  *out = nullptr;
  if (!name)
    return -100;
  for (AUX_DEF* d = first; d; d = d->next)
    if (strncasecmp(d->name, name, sizeof d->name) == 0) {
      *out = d;
      return 0;
    }
  return -100;
}

int aux_fill_row(SPC_REC* o, BTBL* b, AUX_VAL_REC* list, int16_t dorc_id, int16_t seq, int32_t tran)
{
  if (!o || !b || !b->hsdata) {
    spc_msg_fmt(16515, {"SPC_REC || AUTR"});
    return -1;
  }
  HS_DA* da = b->hsdata;
  dbs_null_row(da, 0);
  dbs_put_double(da, 0, 0, tran);
  dbs_put_double(da, 1, 0, o->loc_id_used);
  dbs_put_double(da, 2, 0, o->subg_id);
  dbs_put_double(da, 3, 0, dorc_id);
  dbs_put_double(da, 4, 0, seq);
  for (AUX_VAL_REC* v = list; v; v = v->next) {
    const AUX_DEF* d = v->def;
    if (!d)
      continue;
    // A definition the table has no column for is not stored.
    int col = dbs_find_col(da, d->col_name);
    if (col < 0)
      continue;
    switch (d->type) {
      case DBS_FT_SMALLINT: dbs_put_double(da, col, 0, v->value.i16); break;
      case DBS_FT_FLOAT: dbs_put_double(da, col, 0, v->value.f); break;
      case DBS_FT_CHAR: dbs_put_text(da, col, 0, v->value.text); break;
      case DBS_FT_INT: dbs_put_double(da, col, 0, v->value.i32); break;
      default: break;  // type 0 is shown, never stored
    }
  }
  return 0;
}

int aux_store_tran(SPC_REC* o, BTBL* b, AUX_VAL_REC* list, int16_t dorc_id, int16_t seq, int32_t tran)
{
  if (!o || !b) {
    spc_msg_fmt(16515, {"SPC_REC || AUTR"});
    return -1;
  }
  if (!list)
    return 0;
  if (aux_fill_row(o, b, list, dorc_id, seq, tran) != 0)
    return -1;
  return autr_insert(o->db, b);
}
