// coll_keep.cpp: storing an accepted transaction before the sample and the calculations see it,
// and the transactions an application keeps, in order, while the historian cannot store them.
//
// In a calculating task a transaction's rows are committed with its calculation pass (one commit
// a sample): a commit lost with the sessions leaves the pass to be done again, and a copy of the
// transaction, whose rows went with that commit, to be stored again first, under its id. Elsewhere
// a transaction is stored and committed at once: only then does it go on. When the historian
// lost the sessions (killed, stopped, or started again), the store is made once more on new
// sessions; when that fails too, the transaction is kept in memory (at most COLL_KEEP_MAX per
// application) and stored ahead of the next sample once the historian is back, under the id its
// first store reserved, so that the ids and values stay those of their samples (rows a lost
// commit stored already are not written twice). While samples wait the task shows status 2 with
// their number.
#include "hsclient.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spcdtp.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spchist.h"
#include "spcsamp.h"
#include "spctask.h"

namespace {

// Negative: apart from the codes of lost sessions (SPC_DB_*), which attempt() also returns.
enum { STORED = -1, AWAY = -2, REFUSED = -3 };

void report(SPC_REC* obj, const char* text, int sev) { spc_report(obj->task, &obj->msg_tag, text, sev); }

// The id of a transaction whose store was cut off before its id came back: a historian killed
// after it reserved the id (its key service commits at once) but before it answered leaves the
// counter one above the last id this application was given, and that id is this transaction's.
// 0 otherwise (a new id is reserved).
int32_t lost_reply_id(SPC_REC* obj) {
  int32_t cur = spc_sid_read(obj->db, tran_sid_key(obj->loc_id, obj->subg_id));
  return cur > 0 && cur == obj->last_tran + 1 ? cur : 0;
}

// One store and commit: STORED, REFUSED, or how the sessions were lost (SPC_DB_CLOSED,
// SPC_DB_AWAY). A commit that failed for another reason was reported by the pass and counts as
// stored, as at the end of a pass. retry: an earlier store of the transaction failed with the
// sessions. A historian killed after it made the commit but before it answered leaves the rows
// stored: they are looked for before they are written again, and found, count as stored. deferred:
// the rows are left for the commit of the pass (STORED once they are written).
int attempt(SPC_REC* obj, TRAN_REC* t, bool retry, bool deferred) {
  if (retry && t->id == 0) t->id = lost_reply_id(obj);
  int found = retry && t->id != 0 ? tran_stored(obj, t->id) : 0;
  if (found == 1) return STORED;
  // A look that failed without the sessions going leaves the rows to be written.
  if (found < 0) {
    if (int lost = spc_db_recover(obj->task)) return lost;
  }
  if (tran_store_id(obj, t, t->id) == 0)
    return deferred ? int(STORED) : spc_commit_pass(obj->task) == SPC_COMMIT_LOST ? int(SPC_DB_CLOSED) : int(STORED);
  int lost = spc_db_recover(obj->task);
  return lost ? lost : int(REFUSED);
}

// STORED, AWAY (the historian cannot store it now), REFUSED. Sessions closed just now may open
// again at once (a historian started again answers them): then the store is made once more.
int store(SPC_REC* obj, TRAN_REC* t, bool again, bool deferred) {
  int r = attempt(obj, t, again, deferred);
  if (r == SPC_DB_CLOSED) r = attempt(obj, t, true, deferred);
  return r == STORED || r == REFUSED ? r : int(AWAY);
}

// Not stored, not accepted. A store that took an id failed in a row and left its text
// unreported; the others reported themselves.
void refused(SPC_REC* obj, TRAN_REC* t) {
  if (t->id != 0) report(obj, spc_msg_buffer, SPC_SEV_ERROR);
}

void show_waiting(SPC_REC* obj);

// The calculation rows of a pass are committed with it (and with them the transaction's own rows
// when rows holds their copy). A commit lost with the sessions leaves the pass to be done again
// (redo) before any later sample goes on, the copy's rows stored again before it.
void commit_calcs(SPC_REC* obj, int32_t id, TRAN_REC* rows) {
  if (spc_commit_pass(obj->task) != SPC_COMMIT_LOST) {
    tran_free(rows);
    return;
  }
  obj->redo_tran = id;
  if (rows) rows->id = id;
  tran_free(obj->redo_rows);
  obj->redo_rows = rows;
  obj->task->db_lost = 1;
  show_waiting(obj);
}

// Stored: into the sample and, in a calculating task, to the calculations, which keep or free
// the record. The current transaction is let go of first, so that the object never empties a
// record it gave away. rows: the copy of a transaction whose rows wait for the pass's commit
// (taken over).
int pass_on(SPC_REC* obj, TRAN_REC* t, TRAN_REC* rows) {
  if (obj->samp) samp_add_tran(obj, t, 0);
  const bool current = t == obj->tran;
  if (!obj->task || !(obj->task->procs & SPC_PROC_CALC)) {
    tran_free(rows);
    if (!current) tran_free(t);
    return 0;
  }
  tran_free_aux(t);
  const int32_t id = t->id;
  if (!current) {
    const int r = calc_add_tran(obj, t) < 0 ? -1 : 0;
    commit_calcs(obj, id, rows);
    return r;
  }
  obj->tran = nullptr;
  calc_add_tran(obj, t);
  commit_calcs(obj, id, rows);
  obj->tran = tran_new();
  if (!obj->tran) {
    report(obj, spc_msg_fmt(15410, {"Transaction Data"}), SPC_SEV_WARN);
    return -1;
  }
  return 0;
}

// The pass whose commit was lost, done again and committed: STORED (also when none waits), or
// AWAY while the historian cannot take it. Sessions closed just now may open again at once: then
// it is made once more. A pass that cannot be done again for another reason is reported and given
// up, so that the samples after it are not held for ever; so is one whose transaction's rows,
// lost with its commit, cannot be stored again.
int redo(SPC_REC* obj) {
  if (obj->redo_tran != 0 && obj->redo_rows) {
    const int r = store(obj, obj->redo_rows, true, false);
    if (r == AWAY) return AWAY;
    if (r == REFUSED) {
      refused(obj, obj->redo_rows);
      report(obj, spc_msg_fmt(5436, {obj->app_name, obj->redo_tran}), SPC_SEV_ERROR);
      obj->redo_tran = 0;
    }
    tran_free(obj->redo_rows);
    obj->redo_rows = nullptr;
    if (obj->redo_tran == 0) return STORED;
  }
  for (int attempt = 0; obj->redo_tran != 0 && attempt < 2; attempt++) {
    if (calc_redo_tran(obj, obj->redo_tran) == 0 && spc_commit_pass(obj->task) != SPC_COMMIT_LOST) {
      report(obj, spc_msg_fmt(5439, {obj->app_name, obj->redo_tran}), SPC_SEV_SYST);
      obj->redo_tran = 0;
      return STORED;
    }
    const int lost = spc_db_recover(obj->task);
    if (lost == SPC_DB_CLOSED) continue;
    if (lost) return AWAY;
    if (spc_commit_pass(obj->task) == SPC_COMMIT_LOST) return AWAY;
    report(obj, spc_msg_fmt(5436, {obj->app_name, obj->redo_tran}), SPC_SEV_ERROR);
    obj->redo_tran = 0;
    return STORED;
  }
  return obj->redo_tran ? AWAY : STORED;
}

// Whether a transaction's rows can wait for the commit of its pass: a copy of it is kept until
// then (null: it is committed at once).
TRAN_REC* rows_copy(SPC_REC* obj, TRAN_REC* t) {
  return obj->task && (obj->task->procs & SPC_PROC_CALC) ? tran_copy(t) : nullptr;
}

// The samples of an application that wait: kept ones and a pass to be done again.
int32_t waiting(const SPC_REC* obj) { return obj->nkept + (obj->redo_tran != 0); }

void show_waiting(SPC_REC* obj) {
  const int32_t n = coll_kept_all();
  spc_task_status(obj->task, SPC_STATUS_ERROR,
                  n == 1 ? spc_msg_fmt(5438, {obj->app_name}) : spc_msg_fmt(5431, {n, obj->app_name}));
}

// Kept behind the others; the current transaction is replaced by a new one. -1 when the limit is
// reached: the sample is lost (reported) and stays the current transaction, to be cleared.
int keep(SPC_REC* obj, TRAN_REC* t) {
  if (obj->nkept >= COLL_KEEP_MAX) {
    report(obj, spc_msg_fmt(5432, {obj->app_name, obj->nkept}), SPC_SEV_ERROR);
    return -1;
  }
  if (t == obj->tran) {
    obj->tran = tran_new();
    if (!obj->tran) report(obj, spc_msg_fmt(15410, {"Transaction Data"}), SPC_SEV_WARN);
  }
  t->next = t->prev = nullptr;
  if (obj->kept_last) obj->kept_last->next = t;
  else obj->kept = t;
  obj->kept_last = t;
  obj->nkept++;
  obj->task->db_lost = 1;
  show_waiting(obj);
  return COLL_KEPT;
}

TRAN_REC* take_first(SPC_REC* obj) {
  TRAN_REC* t = obj->kept;
  obj->kept = t->next;
  if (!obj->kept) obj->kept_last = nullptr;
  t->next = nullptr;
  obj->nkept--;
  return t;
}

}  // namespace

int coll_store_tran(SPC_REC* obj, TRAN_REC* t) {
  if (!obj || !obj->task || !t) return -1;
  // While samples kept before it wait, so does this one.
  if ((obj->kept || obj->redo_tran) && coll_store_kept(obj) > 0) return keep(obj, t);
  TRAN_REC* rows = rows_copy(obj, t);
  switch (store(obj, t, false, rows != nullptr)) {
    case STORED: return pass_on(obj, t, rows);
    case AWAY: tran_free(rows); return keep(obj, t);
    default: tran_free(rows); refused(obj, t); return -1;
  }
}

int coll_store_kept(SPC_REC* obj) {
  if (!obj || !obj->task) return 0;
  // A historian known to be dead is not asked: the samples go on waiting without a request.
  if (waiting(obj) > 0 && hs_historian_away(obj->task->task, obj->db_mbx)) return waiting(obj);
  int stored = 0;
  bool redone = obj->redo_tran != 0;
  while (obj->kept || obj->redo_tran) {
    if (redo(obj) == AWAY) break;
    if (!obj->kept) break;
    TRAN_REC* rows = rows_copy(obj, obj->kept);
    int r = store(obj, obj->kept, true, rows != nullptr);
    if (r == AWAY) {
      tran_free(rows);
      break;
    }
    TRAN_REC* t = take_first(obj);
    if (r == STORED) {
      pass_on(obj, t, rows);
      stored++;
    } else {
      tran_free(rows);
      refused(obj, t);
      tran_free(t);
    }
  }
  redone = redone && obj->redo_tran == 0;
  if (stored > 0) report(obj, spc_msg_fmt(5434, {obj->app_name, stored}), SPC_SEV_SYST);
  if (waiting(obj) > 0) show_waiting(obj);
  else if (stored > 0 || redone) spc_db_stored(obj->task);
  return waiting(obj);
}

int coll_free_kept(SPC_REC* obj) {
  if (!obj) return 0;
  int lost = obj->nkept;
  while (obj->kept) tran_free(take_first(obj));
  if (obj->redo_tran) report(obj, spc_msg_fmt(5437, {obj->app_name, obj->redo_tran}), SPC_SEV_ERROR);
  obj->redo_tran = 0;
  tran_free(obj->redo_rows);
  obj->redo_rows = nullptr;
  if (lost > 0) report(obj, spc_msg_fmt(5433, {obj->app_name, lost}), SPC_SEV_ERROR);
  return lost;
}

int32_t coll_kept_all() {
  int32_t n = 0;
  for (SPC_REC* o = spc_obj_list; o; o = o->next) n += waiting(o);
  return n;
}

void coll_retry_kept() {
  for (SPC_REC* o = spc_obj_list; o; o = o->next)
    if ((o->kept || o->redo_tran) && o->state == SPC_ST_ENABLED) coll_store_kept(o);
}
