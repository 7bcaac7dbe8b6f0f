// spc_dtp_apps.cpp: the set-up and shut-down of the data task's applications: every definition
// of spcapp loaded, those whose disable tag reads NO enabled; at shut-down every object's
// mailboxes drained and bindings removed, enabled applications disabled and all objects freed;
// the applications whose enable waits for the historian enabled once it runs.
#include <string>

#include "hsclient.h"
#include "spcapp.h"
#include "spcct.h"
#include "spcchart.h"
#include "spcdtp.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spctask.h"

namespace {

bool stopping(TASK_REC* t) { return kv_test_term(t->task) == 1; }

bool disabled(TASK_REC* t, SPC_REC* o) {
  int32_t off = 0;
  // A disable tag that cannot be read leaves the map's default: the application is enabled.
  kmap_read_tag(t, &o->disable_tag, &kmap_bool, 11045, &off);
  return off != 0;
}

// An enable. One that failed because the historian could not be reached waits for it; one that
// failed otherwise shows the application disabled.
void enable(TASK_REC* t, SPC_REC* o) {
  o->db_wait = 0;
  if (app_enable(o) == 0) return;
  if (spc_db_recover(t)) {
    o->db_wait = 1;
    spc_task_status(t, SPC_STATUS_ERROR, spc_msg_fmt(5435, {o->app_name}));
    return;
  }
  kmap_write_tag(t, &o->disable_tag, &kmap_bool, 1, RTDB_OWN, 11045);
}

void enable_all(TASK_REC* t) {
  for (SPC_REC* o = spc_obj_list; o && !stopping(t); o = o->next)
    if (!disabled(t, o)) enable(t, o);
}

// Whether the historian of the application's session takes requests: not known to be dead, and
// none waiting in its mailbox.
bool historian_takes(TASK_REC* t, SPC_REC* o) {
  if (hs_historian_away(t->task, o->db_mbx)) return false;
  uint16_t n = 0;
  return kv_count_mbx(t->task, o->db_mbx, &n) == 0 && n == 0;
}

}  // namespace

int dtp_load_apps(TASK_REC* t, int conversions) {
  if (!t) return -1;
  KVCM_FILE h{};
  int defs = cfg_open(CFG_SRC_CT, &h, "spcapp", t);
  if (defs < 0) {
    // A task that only converts needs no applications.
    if (defs == -2 && conversions > 0) return conversions;
    spc_report(t, nullptr, spcct_open_why(1004, "spcapp").c_str(), SPC_SEV_FATAL);
    return -1;
  }
  int loaded = 0;
  for (int i = 0; i < defs && !stopping(t); i++) {
    SPCCT_APPDEF hdr{};
    if (cfg_read_app_hdr(&hdr, &h, i) != 0) {
      spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_FATAL);
      continue;
    }
    char name[sizeof hdr.name + 1];
    spc_ct_text(name, sizeof name, hdr.name, sizeof hdr.name);
    if (app_find(spc_obj_list, name)) {
      spc_report(t, nullptr, spc_msg_fmt(3208, {name}), SPC_SEV_SYST);
      continue;
    }
    SPC_REC* o = nullptr;
    if (spc_rec_create(&spc_obj_list, &o) != 0) {
      spc_report(t, nullptr, spc_msg_fmt(15410, {"SPC Object"}), SPC_SEV_SYST);
      continue;
    }
    if (app_load(o, t, &hdr, &h) != 0) {
      kvdtp_remove_callbacks(t->dtp, nullptr, nullptr, reinterpret_cast<KVDTP_WORD>(o));
      spc_rec_free(&spc_obj_list, o);
      continue;
    }
    loaded++;
    spc_report(t, nullptr, spc_msg_fmt(3203, {name}), SPC_SEV_SYST);
  }
  if (cfg_close(CFG_SRC_CT, &h, t) != 0)
    spc_report(t, nullptr, spc_msg_fmt(7130, {std::string(spc_msg_text(13008))}), SPC_SEV_WARN);
  // Damaged tables end the task before any application is enabled.
  if (spcct_end_on_damage(t) != 0) return -1;
  enable_all(t);
  return loaded + conversions;
}

int dtp_enable_waiting(TASK_REC* t) {
  if (!t) return 0;
  for (SPC_REC* o = spc_obj_list; o && !stopping(t); o = o->next) {
    if (!o->db_wait) continue;
    // Disabled meanwhile by the operator, or enabled by the operator's enable: it no longer waits.
    if (o->state == SPC_ST_ENABLED || disabled(t, o)) o->db_wait = 0;
    else if (historian_takes(t, o)) enable(t, o);
  }
  return dtp_apps_waiting();
}

int dtp_apps_waiting() {
  int n = 0;
  for (SPC_REC* o = spc_obj_list; o; o = o->next) n += o->db_wait != 0;
  return n;
}

void dtp_free_objects(TASK_REC* t) {
  if (!t) return;
  for (SPC_REC* o = spc_obj_list; o; o = o->next) {
    if (t->procs & SPC_PROC_DISPLAY) rtdb_drain_mbx(t, &o->gmbx_reply);
    // The database mailbox is the historian's request mailbox, which every client of the
    // historian shares: draining it would lose the waiting requests of the other tasks. The
    // historian's replies to this task wait in its receive mailbox, drained by Dtp_Destroy.
    if (t->dtp) kvdtp_remove_callbacks(t->dtp, nullptr, nullptr, reinterpret_cast<KVDTP_WORD>(o));
  }
  while (SPC_REC* o = spc_obj_list) {
    if (o->kind == SPC_KIND_APP && o->state == SPC_ST_ENABLED && (t->procs & SPC_PROC_DATA)) app_disable(o);
    if (o->kind == SPC_KIND_CHART && (t->procs & SPC_PROC_DISPLAY)) chrt_release(o);
    spc_rec_free(&spc_obj_list, o);
  }
}
