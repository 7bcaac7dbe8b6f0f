// spc_trig_task.cpp: the trigger handlers that serve the task as a whole: the IPC mailbox and
// the server trigger.
#include "spcipc.h"
#include "spctask.h"
#include "spctrig.h"

void trig_ipc_mbx(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  TASK_REC* t = nwords >= 1 && words ? reinterpret_cast<TASK_REC*>(words[0]) : nullptr;
  if (!t || !elem) return;
  ipc_proc_msgs(uint16_t(t->task), &elem->tag);
}

void trig_server_trigger(KVDTP_TAG*, KVDTP_VALUE*, int16_t, KVDTP_WORD*) { ipc_startup_clients(); }
