// coll_run.cpp: starting and stopping the collection of an application: its current
// transaction, the sample it resumes and the bindings of its collect, accept and close-sample
// triggers; emptying the transaction and the collect tags, and the collect status.
#include "spccalc.h"
#include "spccoll.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcsamp.h"
#include "spctrig.h"

int coll_start(SPC_REC* obj) {
  if (!obj) return -1;
  TASK_REC* t = obj->task;
  tran_free(obj->tran);
  obj->tran = tran_new();
  if (!obj->tran) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {"Transaction Data"}), SPC_SEV_ERROR);
    return -1;
  }
  coll_clear(obj);
  samp_reset(obj);
  if (!obj->samp || obj->samp->mode == SAMP_NONE)
    samp_clear_flag(obj);
  else if (samp_restore(obj) < 0)
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7251, {dbs_get_errtext()}), SPC_SEV_WARN);
  if (Dtp_Insert1(obj, &obj->accept_tag, trig_accept_data, 5, 1) == -1)
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7191, {"Accept"}), SPC_SEV_WARN);
  if (rtdb_bound(obj->ctrig_tag)) Dtp_Insert1(obj, &obj->ctrig_tag, trig_collect_data, 4, 1);
  if (obj->samp) Dtp_Insert1(obj, &obj->samp->close_tag, trig_close_sample, 8, 1);
  coll_take_waiting(obj);
  return 0;
}

int coll_stop(SPC_REC* obj) {
  if (!obj) return -1;
  Dtp_Remove(obj, &obj->ctrig_tag, trig_collect_data);
  Dtp_Remove(obj, &obj->accept_tag, trig_accept_data);
  if (obj->samp) Dtp_Remove(obj, &obj->samp->close_tag, trig_close_sample);
  // Samples kept for the historian are stored when it takes them now; the rest are reported lost.
  coll_store_kept(obj);
  coll_free_kept(obj);
  tran_free(obj->tran);
  obj->tran = nullptr;
  return 0;
}

void coll_clear(SPC_REC* obj) {
  if (!obj) return;
  tran_clear(obj->tran);
  if (rtdb_bound(obj->ctrig_tag)) coll_reset_tags(obj);
}

void coll_reset_tags(SPC_REC* obj) {
  if (!obj) return;
  for (COLL_TAGS* ct = obj->coll; ct; ct = ct->next)
    for (TAG_NAMEREF* n : {&ct->value, &ct->fails, &ct->defects})
      if (rtdb_bound(n->tag)) rtdb_write_named(obj->task, n, 0.0, RTDB_FORCED | RTDB_QUIET);
}

void coll_write_status(SPC_REC* obj, int id) {
  if (!obj) return;
  kmap_write_tag(obj->task, &obj->cstat_tag, &kmap_coll_status, id, RTDB_FORCED | RTDB_QUIET, 11002);
}
