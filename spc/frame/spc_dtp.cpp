// spc_dtp.cpp: the task's set-up, run loop and shut-down around the trigger library.
#include "dbs_base.h"
#include "dbs_session.h"
#include "kvdtp.h"
#include "spcdtp.h"
#include "spcmsg.h"
#include "spcrtdb.h"

int Dtp_Create(TASK_REC* t) {
  if (!t) return -1;
  t->dtp = kvdtp_create(80);
  if (!t->dtp) {
    spc_report(t, nullptr, spc_msg_fmt(15410, {"Dtp Create"}), SPC_SEV_FATAL);
    return -1;
  }
  kvdtp_set_priority_mode(t->dtp, 1);
  // The global objects, the task's triggers and what it loads are set up here by the modules that
  // own them; a task with none of them has nothing configured.
  return 0;
}

int Dtp_Run(TASK_REC* t) {
  if (!t || !t->dtp) return -1;
  while (kv_test_term(t->task) == 0) {
    kvdtp_wait(t->dtp, t->task);
    if (dbs_commit_all(t->sessions, 0) != 0) spc_report(t, nullptr, dbs_get_errtext(), SPC_SEV_ERROR);
  }
  return 0;
}

int Dtp_Destroy(TASK_REC* t) {
  if (!t) return -1;
  // The task's own mailboxes: a graph task's graphics mailbox, the data task's data mailbox.
  rtdb_drain_mbx(t, &t->rcv_mbx);
  rtdb_drain_mbx(t, (t->procs & SPC_PROC_DISPLAY) ? &t->gmbx : &t->data_mbx);
  if (t->dtp) kvdtp_destroy(t->dtp);
  t->dtp = nullptr;
  return 0;
}
