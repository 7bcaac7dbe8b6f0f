// spc_app_enable.cpp: enabling and disabling an application. Enabling takes, in order, the key
// guards, the database session, the checks against the master tables, the transaction instance
// and the calculations' activation; a step that fails gives back everything taken before it, in
// reverse order, so that a refused application holds nothing and no trigger of it stays bound
// beyond those of a loaded one.
#include <cstring>

#include "spcapp.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spcmsg.h"
#include "spcplan.h"
#include "spctask.h"
#include "spctmgr.h"

namespace {

void write_state(SPC_REC* obj, double state) {
  rtdb_put_dbl(obj->task, &obj->state_tag, state, RTDB_BOTH, RTDB_FORCED | RTDB_OWN);
}

// How far an enable got, for the undo of a failure.
enum { GOT_KEYS = 1, GOT_DB, GOT_INST, GOT_CALCS };

void undo(SPC_REC* obj, int got) {
  TASK_REC* t = obj->task;
  if (got >= GOT_CALCS) calc_deactivate(obj);
  if (got >= GOT_INST && obj->tinst) {
    tmgr_deref_inst(t->tran_mgr, obj->tinst);
    obj->tinst = nullptr;
  }
  if (got >= GOT_DB) spc_db_release(obj);
  if (got >= GOT_KEYS) app_unlock_keys(obj);
}

// Another enabled application with the same location and subgroup texts.
SPC_REC* same_keys(SPC_REC* obj) {
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if (o != obj && o->kind == SPC_KIND_APP && o->state == SPC_ST_ENABLED && std::strcmp(o->loc, obj->loc) == 0 &&
        std::strcmp(o->subg, obj->subg) == 0)
      return o;
  return nullptr;
}

}  // namespace

void app_lock_keys(SPC_REC* obj) {
  if (!obj) return;
  Dtp_InsertReject(obj, &obj->loc_tag.tag, obj->loc, 11, 11088, KV_MESSAGE);
  Dtp_InsertReject(obj, &obj->subg_tag.tag, obj->subg, 11, 11108, KV_MESSAGE);
  obj->key_lock = 1;
}

void app_unlock_keys(SPC_REC* obj) {
  if (!obj) return;
  if (rtdb_bound(obj->loc_tag.tag)) Dtp_RemoveReject(obj, &obj->loc_tag.tag);
  if (rtdb_bound(obj->subg_tag.tag)) Dtp_RemoveReject(obj, &obj->subg_tag.tag);
  obj->key_lock = 0;
}

int app_enable(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  TASK_REC* t = obj->task;
  if (obj->state == SPC_ST_ENABLED) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7202, {obj->app_name}), SPC_SEV_WARN);
    return 0;
  }
  if (obj->state == SPC_ST_FAILED) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(5203, {obj->app_name}), SPC_SEV_ERROR);
    return -1;
  }
  rtdb_read_ref(t, &obj->loc_tag);
  rtdb_read_ref(t, &obj->subg_tag);
  if (same_keys(obj)) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(5205, {obj->app_name, obj->loc, obj->subg}), SPC_SEV_ERROR);
    return -1;
  }
  if (obj->state == SPC_ST_NOPLAN) {
    if (plan_load(obj, obj->plan, 2) != 0) return -1;
    write_state(obj, SPC_ST_DISABLED);
  }
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3202, {obj->app_name}), SPC_SEV_SYST);
  app_lock_keys(obj);
  if (spc_db_attach(obj) != 0) {
    undo(obj, GOT_KEYS);
    return -1;
  }
  if (app_check_db(obj) != 0) {
    undo(obj, GOT_DB);
    return -1;
  }
  obj->tinst = tmgr_attach_inst(t->tran_mgr, obj->gtbl, obj->subg_id, obj->loc_id_used);
  if (!obj->tinst) {
    undo(obj, GOT_DB);
    return -1;
  }
  if ((t->procs & SPC_PROC_CALC) && calc_activate(obj) != 0) {
    undo(obj, GOT_CALCS);
    return -1;
  }
  if ((t->procs & SPC_PROC_COLLECT) && coll_start(obj) != 0) {
    coll_stop(obj);
    undo(obj, GOT_CALCS);
    return -1;
  }
  write_state(obj, SPC_ST_ENABLED);
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3206, {obj->app_name}), SPC_SEV_INFO);
  return 0;
}

int app_stop(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  TASK_REC* t = obj->task;
  if (obj->state != SPC_ST_ENABLED) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7201, {obj->app_name}), SPC_SEV_WARN);
    return 0;
  }
  write_state(obj, SPC_ST_DISABLED);
  if (t->procs & SPC_PROC_COLLECT) coll_stop(obj);
  if ((t->procs & SPC_PROC_CALC) && calc_deactivate(obj) != 0) spc_trace("Calc Process not stopped", 6);
  if (obj->tinst) tmgr_deref_inst(t->tran_mgr, obj->tinst);
  obj->tinst = nullptr;
  app_unlock_keys(obj);
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3207, {obj->app_name}), SPC_SEV_INFO);
  return 0;
}

int app_disable(SPC_REC* obj) {
  if (!obj) return -1;
  int a = app_stop(obj);
  int b = obj->db ? spc_db_release(obj) : 0;
  return a == 0 && b == 0 ? 0 : -1;
}
