// The aux definitions checked against the AUX_TRAN tables of an SPC object's database: each
// definition gets its column and status from the table, and every one that does not fit is traced.
#include "dbs_session.h"
#include "spcaux.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"

int aux_check_defs(AUX_DEF* defs, SPC_REC* o)
{
  if (!o)
    return -1;
  if (!defs)
    return 0;
  int kind = dbs_server_kind(o->db);
  int r = 0;
  // Both tables are checked, whatever the first gives.
  for (BTBL* b : {o->gtbl ? o->gtbl->dimn_aux : nullptr, o->gtbl ? o->gtbl->char_aux : nullptr})
    if (!b || aux_check_table(b, defs, kind) != 0)
      r = -1;
  return r;
}

int aux_check_table(BTBL* b, AUX_DEF* defs, int server_kind)
{
  if (!b || !b->def || !defs) {
    spc_msg_fmt(16515, {"AUTR || AUX_DEF"});
    return -1;
  }
  // A definition whose type the database has no field type for cannot be checked (type 0 too).
  for (AUX_DEF* d = defs; d; d = d->next)
    if (!dbs_field_type(d->type, server_kind)) {
      spc_msg_fmt(7107, {d->name, int(AUX_BADTYPE)});
      return -1;
    }
  if (aux_open_tran(b->def, defs, server_kind) != 0)
    return -1;
  int r = 0;
  for (AUX_DEF* d = defs; d; d = d->next) {
    switch (d->status) {
      case AUX_OK: continue;
      case AUX_MISSING: spc_trace(spc_msg_fmt(7108, {d->name}), SPC_SEV_WARN); break;
      case AUX_TYPE:
      case AUX_LENGTH: spc_trace(spc_msg_fmt(7109, {d->name, int(d->status)}), SPC_SEV_WARN); break;
      default: spc_trace(spc_msg_fmt(7107, {d->name, int(d->status)}), SPC_SEV_WARN); break;
    }
    r = 100;
  }
  return r;
}
