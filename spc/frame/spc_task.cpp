// spc_task.cpp: the task context and the task frame: registration with the kernel, the task's
// state in its status and message tags, deregistration.
#include <cstdlib>
#include <cstring>

#include "dbs_session.h"
#include "kvbdefs.h"
#include "kvdtp.h"
#include "spcaux.h"
#include "spccause.h"
#include "spcfact.h"
#include "spcmsg.h"
#include "spcrtdb.h"
#include "spcrule.h"
#include "kvstart.h"
#include "spctask.h"

int spc_keep_cursors = 1;
int spc_sample_sigma = 0;
char spc_offset_column[8] = "OFFSET";

namespace {

// The target must hold 17 bytes, 16 characters and the terminator.
void env16(const char* name, char* out) {
  char b[17] = "";
  kv_get_env(name, b, sizeof b);
  kvb_copy(out, 17, b);
}

}  // namespace

int spc_task_create(TASK_REC** out, const char* name, const char* desc) {
  if (!out) return -1;
  *out = nullptr;
  TASK_REC* t = static_cast<TASK_REC*>(std::calloc(1, sizeof(TASK_REC)));
  if (!t) return -1;
  // -1 means not registered. It must be set before the first possible spc_task_free, which would
  // otherwise take the zero from calloc for a registered task and try to stop it.
  t->task = -1;
  t->info.word = t->info.status_tag = t->info.msg_tag = RTDB_UNBOUND;
  t->rcv_mbx = t->gmbx = t->data_mbx = RTDB_UNBOUND;
  t->sessions = dbs_new_sesslist();
  t->gtbl_mgr = gtbl_mgr_create();
  t->tran_mgr = tmgr_create();
  if (!t->sessions || !t->gtbl_mgr || !t->tran_mgr) {
    // spc_task_free tests these three pointers for null, so it can take a half-built context. The
    // caller's pointer stays null.
    spc_task_free(t);
    return -1;
  }
  kvb_copy_n(t->name, sizeof t->name, name ? name : "", 32);
  kvb_copy_n(t->desc, sizeof t->desc, desc ? desc : "", 80);
  env16("KVDOMAIN", t->domain);
  env16("KVNAME", t->app);
  env16("KVUSER", t->user);
  *out = t;
  return 0;
}

int spc_task_start(TASK_REC* t) {
  if (!t) return -1;
  // A second start of a registered task does nothing and succeeds.
  if (t->task != -1) return 0;
  int id = kv_register_task_in(t->name, t->desc, t->app, t->domain, t->user);
  if (id < 0) {
    t->task = -1;
    kv_start_register_failed(t->name, id);
    // Reported without a task, since the registration that would give it a kernel identity has
    // just failed.
    spc_report(nullptr, nullptr, spc_msg_fmt(1001, {t->name}), SPC_SEV_FATAL);
    return -1;
  }
  t->task = int16_t(id);
  KV_TASK_INFO info;
  if (kv_get_task_info(t->task, &info) != 0) {
    spc_report(t, nullptr, spc_msg_fmt(1002, {t->name}), SPC_SEV_FATAL);
    // The task id stays set here, so spc_task_stop or spc_task_free still deregisters the task.
    return -1;
  }
  // Must come before the status call, which writes to the status tag held in this information.
  t->info = info;
  spc_task_status(t, SPC_STATUS_STARTING, spc_msg_text(3001));
  return 0;
}

void spc_task_status(TASK_REC* t, int16_t status, const char* text) {
  if (!t) return;
  if (t->task == -1) {
    spc_report(t, nullptr, spc_msg_text(16805), SPC_SEV_CODE);
    return;
  }
  if (rtdb_write_dbl(t, &t->info.status_tag, status, RTDB_OWN, SPC_NAME_MIN) != 0) {
    spc_report(t, nullptr, spc_msg_text(7002), SPC_SEV_WARN);
    return;
  }
  // The text is reported only after the status has been written; a failed write gives its own
  // warning instead.
  if (text) spc_report(t, nullptr, text, SPC_SEV_SYST);
}

int spc_task_stop(TASK_REC* t) { return spc_task_stop_with(t, spc_msg_text(3004)); }

int spc_task_stop_with(TASK_REC* t, const char* text) {
  if (!t) return -1;
  if (t->task == -1) return 0;
  // Both tags are written before kv_exit_task because the writes need the task's registration.
  spc_task_status(t, SPC_STATUS_STOPPED, text);
  rtdb_write_dbl(t, &t->info.word, 0, RTDB_OWN, SPC_NAME_MIN);
  if (kv_exit_task(t->task) != 0) {
    spc_report(t, nullptr, spc_msg_text(7001), SPC_SEV_WARN);
    // The id is kept when the exit fails, so a later stop tries again.
    return -1;
  }
  t->task = -1;
  return 0;
}

int spc_task_free(TASK_REC* t) {
  if (!t) return -1;
  // Stopping comes first, while the context is complete. Its result is returned at the end, but a
  // failure does not prevent the release: t is gone in both cases.
  int r = spc_task_stop(t);
  // A set-up that found nothing to do is not destroyed: its trigger context goes with the task.
  if (t->dtp) kvdtp_destroy(t->dtp);
  if (t->tran_mgr) tmgr_free(t->tran_mgr);
  // After the transactions, whose aux values name them.
  aux_free_defs(&t->aux_defs);
  mntr_free_ruledefs(&t->rule_defs);
  // This list is global and not a member of the task, so facts in it are freed no matter which
  // task is being released.
  fact_free_all(&spc_fact_list);
  cause_free_cfgs(&t->causes);
  if (t->gtbl_mgr) gtbl_mgr_free(t->gtbl_mgr);
  if (t->sessions) dbs_free_sesslist(t->sessions);
  std::free(t);
  return r;
}
