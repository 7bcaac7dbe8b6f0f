// spc_obj_db.cpp: the database session and master-table handle of an SPC object.
#include "dbs_base.h"
#include "dbs_session.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"

int spc_db_attach(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  TASK_REC* t = obj->task;
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3151, {obj->session}), SPC_SEV_INFO);
  obj->db = dbs_attach_sesslist(t->sessions, obj->session, &obj->db_mbx, &t->rcv_mbx, t->task);
  if (!obj->db) {
    spc_report(t, &obj->msg_tag, dbs_get_errtext(), SPC_SEV_ERROR);
    return -1;
  }
  obj->gtbl = gtbl_mgr_open(t->gtbl_mgr, obj->db, t->aux_defs);
  if (!obj->gtbl) {
    spc_report(t, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    spc_db_release(obj);
    return -1;
  }
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3152, {obj->session}), SPC_SEV_INFO);
  return 0;
}

int spc_db_release(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  TASK_REC* t = obj->task;
  if (obj->gtbl) gtbl_close(t->gtbl_mgr, obj->gtbl);
  obj->gtbl = nullptr;
  int r = obj->db ? dbs_detach_sesslist(t->sessions, obj->db) : 0;
  obj->db = nullptr;
  if (r == 0) spc_report(t, &obj->msg_tag, spc_msg_fmt(3153, {obj->session}), SPC_SEV_INFO);
  else spc_report(t, &obj->msg_tag, spc_msg_fmt(7127, {obj->session, dbs_get_errtext()}), SPC_SEV_WARN);
  return r;
}
