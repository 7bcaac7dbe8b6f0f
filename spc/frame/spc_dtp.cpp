// spc_dtp.cpp: the task's set-up, run loop and shut-down around the trigger library: the global
// objects of the SPC task, the bindings of the task-level triggers, the IPC client of a graph
// task, and the commit that closes every pass of the run loop.
#include <string>

#include "dbs_base.h"
#include "dbs_session.h"
#include "kvdom.h"
#include "kvdtp.h"
#include "spcaux.h"
#include "spccause.h"
#include "spcct.h"
#include "spccoll.h"
#include "spcchart.h"
#include "spcdisp.h"
#include "spcdtp.h"
#include "spcfact.h"
#include "spcipc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrtdb.h"
#include "spcrule.h"
#include "spctrig.h"

namespace {

// Global objects of the SPC task.
enum : uint32_t {
  GO_GMBX = 43,      // graphics mailbox (display bit)
  GO_GRCVMBX = 44,   // a graph task's receive mailbox
  GO_DRCVMBX = 45,   // the data task's receive mailbox
  GO_DATAMBX = 60,   // the data task's IPC mailbox
  GO_DATATRIG = 61,  // the server trigger
  GO_GRPHMBX = 62,   // a graph task's IPC mailbox
};

// One global object of the task's domain into *out: 0, or -1 after 1006 with its label.
int resolve(TASK_REC* t, uint32_t obj, const char* label, uint32_t* out) {
  uint32_t tag = DOM_UNRESOLVED;
  int found = dom_get_globals(&tag, 1, &obj);
  if (found != 1 || dom_unresolved(tag)) {
    // When the table itself cannot be read, that is what is named.
    std::string why = spc_msg_fmt(1006, {label});
    if (found < 0) why += std::string(": ") + dom_error();
    spc_report(t, nullptr, why.c_str(), SPC_SEV_FATAL);
    return -1;
  }
  *out = tag;
  return 0;
}

// A task-level binding; a refused one is reported with its label and set-up goes on.
void bind(TASK_REC* t, uint32_t tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words, int32_t priority,
          const char* label) {
  KVDTP_CB* cb = nullptr;
  if (kvdtp_insert(t->dtp, &tag, func, nwords, words, priority, &cb) != KVDTP_OK)
    spc_report(t, nullptr, spc_msg_fmt(7191, {label}), SPC_SEV_ERROR);
}

// The chart definitions of spcgraph: their number, or -1 (1005) when it cannot be opened.
int count_charts(TASK_REC* t) {
  KVCM_FILE h{};
  int defs = cfg_open(CFG_SRC_CT, &h, "spcgraph", t);
  if (defs < 0) {
    spc_report(t, nullptr, spcct_open_why(1005, "spcgraph").c_str(), SPC_SEV_FATAL);
    return -1;
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0)
    spc_report(t, nullptr, spc_msg_fmt(7130, {std::string(spc_msg_text(13009))}), SPC_SEV_WARN);
  return defs;
}

bool graph_task(const TASK_REC* t) { return (t->procs & SPC_PROC_DISPLAY) && !(t->procs & SPC_PROC_DATA); }

}  // namespace

int Dtp_Create(TASK_REC* t) {
  if (!t) return -1;
  // The task's global lists (SPC objects, run-rule definitions, cause codes, factors) are emptied
  // first; the later ones by the steps that fill them below.
  while (spc_obj_list) spc_rec_free(&spc_obj_list, spc_obj_list);
  spcct_clear_damage();
  t->dtp = kvdtp_create(80);
  if (!t->dtp) {
    spc_report(t, nullptr, spc_msg_fmt(15410, {"Dtp Create"}), SPC_SEV_FATAL);
    return -1;
  }
  kvdtp_set_priority_mode(t->dtp, 1);

  uint32_t server_trig = RTDB_UNBOUND;
  if (resolve(t, GO_DATAMBX, "SPCDATAMBX", &t->data_mbx) != 0) return -1;
  if (resolve(t, GO_DATATRIG, "SPCDATATRIG", &server_trig) != 0) return -1;
  const KVDTP_WORD task_word[1] = {reinterpret_cast<KVDTP_WORD>(t)};

  if (graph_task(t)) {
    // A change of the trigger from before this set-up must not reopen a connection not opened yet.
    kv_clear_chng(t->task, &server_trig, 1);
    bind(t, server_trig, trig_server_trigger, 0, nullptr, 1, "Server Trigger");
    uint32_t own_mbx = RTDB_UNBOUND;
    if (resolve(t, GO_GRCVMBX, "SPVRCVMBX", &t->rcv_mbx) != 0) return -1;
    if (resolve(t, GO_GRPHMBX, "SPCGRPHMBX", &own_mbx) != 0) return -1;
    bind(t, own_mbx, trig_ipc_mbx, 1, task_word, 2, "Global SPCGRPHMBX");
    t->ipc = ipc_open_client(uint16_t(t->task), &t->data_mbx, &own_mbx, nullptr, 0);
    if (!t->ipc) {
      spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_FATAL);
      return -1;
    }
  } else {
    if (resolve(t, GO_DRCVMBX, "SPCRCVMBX", &t->rcv_mbx) != 0) return -1;
    bind(t, t->data_mbx, trig_ipc_mbx, 1, task_word, 2, "Global SPCDATAMBX");
    // Graph tasks that run already see their server trigger change and connect again.
    rtdb_write_dbl(t, &server_trig, 1.0, RTDB_FORCED, SPC_NAME_MIN);
  }

  if (t->procs & SPC_PROC_DISPLAY) {
    if (resolve(t, GO_GMBX, "SPCGMBX", &t->gmbx) != 0) return -1;
    bind(t, t->gmbx, chrt_grph_mbx, 1, task_word, 3, "Graphics Mbx");
    // The charts' registrations hand their records to the chart module.
    disp_record_handler = chrt_reg_callback;
  }
  // The cause codes found in spcudcc by an earlier set-up are forgotten.
  cause_free_cfgs(&t->causes);
  // The control-chart factors: the built-in ones, then those of spcfact, dumped at trace level 10.
  fact_free_all(&spc_fact_list);
  fact_load_builtin(&spc_fact_list);
  fact_load_ct(&spc_fact_list, t);
  if (spc_trace_level >= 10) fact_dump(spc_fact_list);
  // The run-rule definitions: the built-in ones, then those of spcudrr (a missing file leaves the
  // built-in ones), dumped at trace level 10.
  mntr_free_ruledefs(&t->rule_defs);
  mntr_load_builtin(&t->rule_defs);
  mntr_load_ruledefs(&t->rule_defs, t);
  mntr_dump_ruledef(t->rule_defs);
  // The aux definitions: a failure is reported by the load and the set-up goes on with what it read.
  aux_defs_load(&t->aux_defs, t);
  // Data task: the conversion and aux synchronisation triggers, then the applications loaded and
  // enabled; a task with conversion triggers has work without applications. Display bit: the
  // chart definitions count.
  int work = 0;
  if (t->procs & SPC_PROC_DATA) {
    int conversions = dbm_bind_triggers(t);
    if (conversions < 0) conversions = 0;
    udaux_bind_triggers(t);
    work = dtp_load_apps(t, conversions);
    if (work < 0) return -1;
  }
  if (t->procs & SPC_PROC_DISPLAY) {
    int charts = count_charts(t);
    if (charts < 0) return -1;
    work += charts;
    // The charts come into being as the graphics run-time answers with their OPEN messages.
    chrt_request_open(t, &t->gmbx);
  }
  // A table the set-up could not use would leave the task running without what it defines (an
  // application, a plan, rules): the task ends and names the file and what is wrong with it.
  if (spcct_end_on_damage(t) != 0) return -1;
  return work;
}

int spc_commit_pass(TASK_REC* t) {
  if (!t) return -1;
  if (dbs_commit_all(t->sessions, 0) != 0) {
    spc_report(t, nullptr, dbs_get_errtext(), SPC_SEV_ERROR);
    if (int n = disp_drop_queued()) spc_report(t, nullptr, spc_msg_fmt(5427, {n}), SPC_SEV_ERROR);
    return spc_db_recover(t) ? SPC_COMMIT_LOST : -1;
  }
  // A request of the pass that lost its session may have left nothing to commit.
  if (spc_db_recover(t)) return SPC_COMMIT_LOST;
  spc_db_stored(t);
  return disp_send_queued(t);
}

int Dtp_Run(TASK_REC* t) {
  if (!t || !t->dtp) return -1;
  // A pass is done whole: a sample taken is stored and its calculations committed before the
  // stop request is looked at, which is let through only while the task waits for a change. A
  // stop that came meanwhile, or with changes not handled yet (the plant's last sample, written
  // just before its own stop), ends the loop after one more pass that takes them. The shut-down
  // that follows runs with the stop held off too, so that the samples kept for the historian are
  // still stored when it answers.
  kv_mask_signal(t->task, KV_SIG_TERM, 1);
  // What the set-up stored is committed and announced before the first wait.
  spc_commit_pass(t);
  bool waiting = false;
  for (;;) {
    kvdtp_dispatch(t->dtp, t->task);
    // Samples or applications that wait for the historian are stored and enabled once it is
    // back, also when no new sample comes.
    if (waiting) {
      coll_retry_kept();
      dtp_enable_waiting(t);
    }
    spc_commit_pass(t);
    if (kv_test_term(t->task) != 0) break;
    waiting = coll_kept_all() > 0 || dtp_apps_waiting() > 0;
    kv_mask_signal(t->task, KV_SIG_TERM, 0);
    if (waiting) kvdtp_wait_change_for(t->dtp, t->task, COLL_RETRY_MS);
    else kvdtp_wait_change(t->dtp, t->task);
    kv_mask_signal(t->task, KV_SIG_TERM, 1);
  }
  return 0;
}

int Dtp_Destroy(TASK_REC* t) {
  if (!t) return -1;
  // The SPC objects first (their mailboxes drained, their bindings removed, enabled applications
  // disabled), then the global lists.
  dtp_free_objects(t);
  rtdb_drain_mbx(t, &t->rcv_mbx);
  rtdb_drain_mbx(t, (t->procs & SPC_PROC_DISPLAY) ? &t->gmbx : &t->data_mbx);
  if (t->dtp) kvdtp_destroy(t->dtp);
  t->dtp = nullptr;
  aux_free_defs(&t->aux_defs);
  mntr_free_ruledefs(&t->rule_defs);
  fact_free_all(&spc_fact_list);
  cause_free_cfgs(&t->causes);
  // The rows the shut-down stored still reach the graph tasks before the connections close.
  spc_commit_pass(t);
  ipc_shutdown();
  t->ipc = nullptr;
  return 0;
}
