// spc_obj_db.cpp: the database session and master-table handle of an SPC object, and the task's
// sessions opened again after the historian lost them.
#include "dbs_base.h"
#include "dbs_session.h"
#include "spccoll.h"
#include "spcdisp.h"
#include "spcdtp.h"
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

int spc_db_recover(TASK_REC* t) {
  if (!t || !t->sessions || !dbs_take_lost()) return 0;
  // The historian that held the sessions stopped or was restarted: what they did since their last
  // commit is gone. Their sides are closed (their cursors kept, prepared again on the next use), so
  // the next request opens new sessions, as the logger does.
  int closed = 0;
  for (DBS_SESSION* s = t->sessions->first; s; s = s->next) {
    closed += s->reader != nullptr || s->writer != nullptr;
    dbs_detach(s, DBS_WRITER, 0);
    dbs_detach(s, DBS_READER, 0);
  }
  dbs_take_lost();  // the closes on the lost sessions fail as well
  // Rows written on the lost sessions are not stored: the graph tasks must not hear of them.
  int dropped = disp_drop_queued();
  if (!t->db_lost || closed) spc_task_status(t, SPC_STATUS_ERROR, spc_msg_fmt(5429, {dropped}));
  t->db_lost = 1;
  return closed ? SPC_DB_CLOSED : SPC_DB_AWAY;
}

void spc_db_stored(TASK_REC* t) {
  if (!t || !t->db_lost || !t->sessions) return;
  // Samples and applications that wait for the historian keep the failure status until they are
  // stored and enabled.
  if (coll_kept_all() > 0 || dtp_apps_waiting() > 0) return;
  for (DBS_SESSION* s = t->sessions->first; s; s = s->next)
    if (s->writer || s->reader) {
      t->db_lost = 0;
      spc_task_status(t, SPC_STATUS_RUNNING, spc_msg_text(5430));
      return;
    }
}
