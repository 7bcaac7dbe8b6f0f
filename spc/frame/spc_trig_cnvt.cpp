// spc_trig_cnvt.cpp: the data task's triggers that work on a database as a whole: the conversion
// of an external SPC database into the history database (spcdbmgr) and the synchronisation of the
// aux tables with the task's aux definitions (spcudaux). Both refuse to run while an application
// is enabled, and every session they attach is detached again on every path.
#include "spccnvt.h"
#include "spcct.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

// The first enabled application of the task, or null.
const SPC_REC* first_enabled()
{
  for (const SPC_REC* o = spc_obj_list; o; o = o->next)
    if (o->kind == SPC_KIND_APP && o->state == SPC_ST_ENABLED) return o;
  return nullptr;
}

// A trigger of the task with the words {task context, configuration record}: refused with the
// message `refused` (the first enabled application's name) while an application is enabled,
// else the body runs; `done` (when not 0) is shown when it succeeded. Missing words: 5007.
template <class R>
void run_unless_enabled(int16_t nwords, KVDTP_WORD* words, const char* handler, int refused,
                        int (*body)(TASK_REC*, const R*), int done)
{
  TASK_REC* t = nwords >= 1 && words ? reinterpret_cast<TASK_REC*>(words[0]) : nullptr;
  const R* rec = nwords >= 2 && words ? reinterpret_cast<const R*>(words[1]) : nullptr;
  if (!t || !rec) {
    spc_report(t, nullptr, spc_msg_fmt(5007, {handler}), SPC_SEV_CODE);
    return;
  }
  if (const SPC_REC* o = first_enabled()) {
    spc_task_status(t, 1, spc_msg_fmt(refused, {o->app_name}));
    return;
  }
  if (body(t, rec) == 0 && done) spc_task_status(t, 1, spc_msg_text(done));
}

// One session of the task's list, reported when it cannot be attached.
DBS_SESSION* attach(TASK_REC* t, const char* name, uint32_t mbx)
{
  DBS_SESSION* s = dbs_attach_sesslist(t->sessions, name, &mbx, &t->rcv_mbx, t->task);
  if (!s) spc_report(t, nullptr, dbs_get_errtext(), SPC_SEV_ERROR);
  return s;
}

void detach(TASK_REC* t, DBS_SESSION* s)
{
  if (s) dbs_detach_sesslist(t->sessions, s);
}

}  // namespace

int cnvt_spcvdb_run(TASK_REC* t, const SPCCT_DBMGR* rec)
{
  if (!t || !rec) return -1;
  // The record is configuration: its texts need not be terminated.
  char src_name[sizeof rec->src_session + 1], hist_name[sizeof rec->hist_session + 1], map[sizeof rec->map + 1];
  spc_ct_text(src_name, sizeof src_name, rec->src_session, sizeof rec->src_session);
  spc_ct_text(hist_name, sizeof hist_name, rec->hist_session, sizeof rec->hist_session);
  spc_ct_text(map, sizeof map, rec->map, sizeof rec->map);
  spc_task_status(t, 1, spc_msg_fmt(3151, {src_name}));
  DBS_SESSION* src = attach(t, src_name, rec->src_mbx);
  if (!src) return -1;
  spc_task_status(t, 1, spc_msg_fmt(3151, {hist_name}));
  DBS_SESSION* hist = attach(t, hist_name, rec->hist_mbx);
  if (!hist) {
    detach(t, src);
    return -1;
  }
  int r = -1;
  if (GTBL* g = gtbl_mgr_open(t->gtbl_mgr, hist, t->aux_defs)) {
    r = cnvt_spcvdb(t, g, src, map, rec->option) == -1 ? -1 : 0;
    gtbl_close(t->gtbl_mgr, g);
  } else {
    spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_ERROR);
  }
  detach(t, hist);
  detach(t, src);
  return r;
}

int auxsync_spcvdb_run(TASK_REC* t, const SPCCT_AUXSYNC* rec)
{
  if (!t || !rec) return -1;
  char name[sizeof rec->session + 1];
  spc_ct_text(name, sizeof name, rec->session, sizeof rec->session);
  DBS_SESSION* s = attach(t, name, rec->db_mbx);
  if (!s) return -1;
  GTBL* g = gtbl_mgr_open(t->gtbl_mgr, s, t->aux_defs);
  if (!g) {
    spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_ERROR);
    detach(t, s);
    return -1;
  }
  int r = 0;
  for (const char* table : {"DIMN_AUX", "CHAR_AUX"}) {
    DBS_TBLDEF* def = aux_def_tables(table, t->aux_defs);
    if (!def) {
      spc_report(t, nullptr, spc_msg_buffer, SPC_SEV_ERROR);
      r = -1;
      break;
    }
    r = dbs_adapt_table(s, def, table);
    if (r == 0) dbs_commit(s, 0, 0);
    else spc_report(t, nullptr, dbs_get_errtext(), SPC_SEV_ERROR);
    dbs_free_tbldef(def);
    // A dimension table that cannot be brought in line leaves the characteristic table as it is.
    if (r != 0) break;
  }
  gtbl_close(t->gtbl_mgr, g);
  detach(t, s);
  return r;
}

void trig_cnvt_spcvdb(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words)
{
  run_unless_enabled(nwords, words, "trig_cnvt_spcvdb", 5333, cnvt_spcvdb_run, 0);
}

void trig_auxsync_spcvdb(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words)
{
  run_unless_enabled(nwords, words, "trig_auxsync_spcvdb", 5322, auxsync_spcvdb_run, 3154);
}
