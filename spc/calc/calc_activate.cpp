// calc_activate.cpp: activation of an application's calculations when it is enabled: each one's
// instance (MEAS_INST / INSP_INST) found or created and marked active, the transactions it missed
// recorded as a gap row, its window refilled and its history loaded, a subgroup completed
// meanwhile run; instances of calculations no longer there marked inactive; the calculate and
// calc-limits triggers of the calc tag sets bound. And, when the application is disabled, those
// bindings removed and the points and histories released.
#include <cstdlib>
#include <cstring>

#include "spccalc.h"
#include "spcdisp.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctran.h"
#include "spctrig.h"
#include "spcutil.h"

namespace {

// Brings calculations from their stored rows into a running state and back. calc_activate lists
// the instances stored as active, then takes the typed calculations through calc_inst_activate and
// strikes the instances they claim off the list; what remains goes to calc_inst_deactivate. Gap
// rows link the two: deactivation opens one and the next activation closes it. Histories are
// loaded after that, full subgroups run next, and triggers are bound last, once windows and
// histories are in place. calc_deactivate undoes bindings and memory only and leaves the instance
// rows alone.
constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

// Null when the object has no history tables or which lies past their end: with nhist 4, index 3
// is accepted and index 4 refused.
BTBL* table(SPC_REC* obj, int which) {
  if (!obj || !obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist) return nullptr;
  if (obj->gtbl->common->nhist <= which) return nullptr;
  return obj->gtbl->common->hist[which];
}
// Whatever is not characteristic data counts as 0, dimension data. The same 0 or 1 picks the
// tables here and is kept as the kind in CALC_INST_NODE.
int kind_of(const CALC_REC* c) { return calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR ? 1 : 0; }
BTBL* inst_table(SPC_REC* obj, int kind) { return table(obj, kind ? HT_INSP_INST : HT_MEAS_INST); }
BTBL* tran_table(SPC_REC* obj, int kind) { return table(obj, kind ? HT_INSP_TRAN : HT_MEAS_TRAN); }

// With redo_upto at 25 the result is 25, at -1 it is 0, and at 0 the stored counter decides. A
// counter that cannot be read (negative) also counts as 0, no transaction yet.
int32_t latest_tran(SPC_REC* obj) {
  // A pass done again loads the windows as they stood before its transaction.
  if (obj->redo_upto != 0) return obj->redo_upto < 0 ? 0 : obj->redo_upto;
  int32_t a = spc_sid_read(obj->db, tran_sid_key(obj->loc_id, obj->subg_id));
  return a < 0 ? 0 : a;
}

int take_first(void* rec, void* udata) {
  std::memcpy(udata, rec, sizeof(CATR_REC));
  return 1;
}

// Carries the target list and kind into collect and a failed allocation back out; the caller tests
// failed as well as the result of the fetch.
struct Collect {
  CALC_INST_NODE** list;
  int kind;
  int failed;
};
int collect(void* rec, void* udata) {
  auto* c = static_cast<Collect*>(udata);
  CAIN_REC r;
  std::memcpy(&r, rec, sizeof r);
  if (r.stat != 1) return 0;
  auto* n = static_cast<CALC_INST_NODE*>(spc_zalloc(sizeof(CALC_INST_NODE)));
  if (!n) {
    spc_report(nullptr, nullptr, spc_msg_fmt(15410, {spc_msg_text(15210)}), SPC_SEV_CODE);
    c->failed = 1;
    return -1;
  }
  n->kind = c->kind;
  n->row = r;
  list_attach(c->list, &n, offsetof(CALC_INST_NODE, next), offsetof(CALC_INST_NODE, prev), LIST_TAIL);
  return 0;
}

void free_list(CALC_INST_NODE** list) {
  while (*list) {
    CALC_INST_NODE* n = *list;
    list_detach(list, n, offsetof(CALC_INST_NODE, next), offsetof(CALC_INST_NODE, prev));
    std::free(n);
  }
}

// A trigger that reads set when it is bound was written while no handler watched it (while the
// task was down, or before the application was enabled): its binding cleared its change flag, so
// the flag is set again and the next dispatch takes it.
void take_if_set(SPC_REC* obj, const uint32_t* trig) {
  if (!rtdb_bound(*trig) || !obj->task) return;
  double v = 0;
  if (rtdb_read_dbl(obj->task, trig, SPC_NAME_MIN, &v) == 0 && v != 0) kv_set_chng(obj->task->task, trig, 1);
}

void show_count(SPC_REC* obj, CALC_REC* c) {
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next)
    if (ts->calc == c && rtdb_bound(ts->count)) rtdb_write_dbl(obj->task, &ts->count, c->count, TAG_OPTS, 11015);
}

}  // namespace

void inst_list_dump(const CALC_INST_NODE* list) {
  if (spc_trace_level < SPC_SEV_TEST) return;
  if (!list) spc_trace("None", SPC_SEV_TEST);
  for (; list; list = list->next)
    spc_trace(spc_text_fmt(list->kind ? "Active Status for Inspection %ld" : "Active Status for Measurement %ld",
                           {list->row.inst}),
              SPC_SEV_TEST);
}

// Returns the number of the new row, or -1. The row starts at transaction first, and its last
// stays -1 until calc_inst_close_gap fills it in.
int32_t calc_inst_open_gap(SPC_REC* obj, int32_t inst, int kind, int32_t first) {
  if (!obj) return -1;
  BTBL* b = tran_table(obj, kind);
  int32_t id = b ? btbl_next_sid(obj->db, b, inst) : -1;
  if (id < 1) return -1;
  CATR_REC row{inst, id, first, -1, -1, -1};
  // A gap row that was not written is not announced.
  if (btbl_write(obj->db, b, 1, &row, catr_rec2da) != 0) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    return -1;
  }
  disp_notify(obj, kind ? DISP_INSP_TRAN : DISP_MEAS_TRAN, &row, sizeof row);
  return id;
}

// Changes only the last transaction of row run. The start is not read here, so the announced row
// carries -1 in its place; when the update fails nothing is announced.
int calc_inst_close_gap(SPC_REC* obj, int32_t inst, int kind, int32_t run, int32_t last) {
  if (!obj) return -1;
  BTBL* b = tran_table(obj, kind);
  QDEF q;
  qdef_set_inst_range(&q, inst, run, run);
  qdef_set_flags(&q, QDEF_KEEP);
  int rc = b ? catr_update(obj->db, b, &q, CATR_LAST, last) : -1;
  if (rc != 0) return rc;
  CATR_REC row{inst, run, -1, last, -1, -1};
  disp_notify(obj, kind ? DISP_INSP_TRAN : DISP_MEAS_TRAN, &row, sizeof row);
  return 0;
}

// Starts from an empty window, then refills it from where the last stored row ended. With that row
// ending at 40 and latest 45, calc_fetch_window gets 40 and 45. With no transactions at all the
// window stays empty and the result is 0.
int calc_load_window(SPC_REC* obj, CALC_REC* c, int32_t run, int32_t latest) {
  if (!obj || !c) return -1;
  calc_reset(c);
  if (latest < 1) return 0;
  CATR_REC row{};
  if (run > 0) {
    QDEF q;
    qdef_set_inst_range(&q, c->inst_id, run, run);
    qdef_set_flags(&q, QDEF_KEEP);
    if (catr_fetch(obj->db, tran_table(obj, kind_of(c)), &q, CATR_TRAN, CATR_TRAN, take_first, &row) < 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      return -1;
    }
    // A fetch that finds no row is not an error by itself: row.tran is then still 0. The zeroed
    // row makes the window start from 0, as if nothing had been stored.
    if (row.tran != run) {
      spc_trace("Failed to Fetch Data for Subgroup", SPC_SEV_CODE);
      row = CATR_REC{};
    }
  }
  c->stored_size = row.size;
  // An open gap row (last -1) covers no stored subgroup.
  return calc_fetch_window(c, row.last_tran > 0 ? row.last_tran : 0, latest);
}

int calc_inst_activate(SPC_REC* obj, CALC_REC* c) {
  if (!obj || !c) return -1;
  c->inst_id = 0;
  const int kind = kind_of(c);
  BTBL* ib = inst_table(obj, kind);
  CAIN_REC r{};
  int32_t id = cain_find(obj->db, ib, obj->loc_id, obj->subg_id, c->type, c->dorc_id, &r);
  // 0 means not found and leads to a new instance with status 0, which then takes the inactive
  // path below; a negative id is a failure and is reported.
  if (id == 0) {
    id = cain_add(obj->db, ib, obj->loc_id, obj->subg_id, c->type, c->dorc_id);
    r = CAIN_REC{id, obj->loc_id, obj->subg_id, c->type, c->dorc_id, 0, 0};
  }
  if (id < 1) {
    spc_report(obj->task, &obj->msg_tag, "Could Not Obtain Calc Instance ID", SPC_SEV_CODE);
    return -1;
  }
  c->inst_id = id;
  const int32_t latest = latest_tran(obj);
  int32_t run = btbl_read_sid(obj->db, tran_table(obj, kind), id);
  if (run < 0) run = 0;
  // Only an inactive instance has a gap to settle. A new one with latest at 50 gets a row for 1 to
  // 50. One deactivated at 30 already has an open row from 31, so at latest 45 that row is closed
  // as 31 to 45. The status is set to 1 only after the gap is stored, so a failure here leaves the
  // instance inactive.
  if (r.stat != 1) {
    if (run < 1 && latest > 0) {
      run = calc_inst_open_gap(obj, id, kind, 1);
      if (run < 1) return -1;
      if (calc_inst_close_gap(obj, id, kind, run, latest) != 0) return -1;
    } else if (run > 0) {
      if (calc_inst_close_gap(obj, id, kind, run, latest) != 0) return -1;
    }
    if (cain_update(obj->db, ib, id, CAIN_STAT, 1) != 0) return -1;
    r.stat = 1;
    disp_notify(obj, kind ? DISP_INSP_INST : DISP_MEAS_INST, &r, sizeof r);
  }
  // After a gap was closed, its row ends at latest, so both bounds passed on are equal and the
  // missed transactions lie outside the range.
  int rc = calc_load_window(obj, c, run, latest);
  show_count(obj, c);
  return rc;
}

// Appends dimension instances, then characteristic ones. On failure the nodes gathered so far stay
// on *out, and the caller must free them in either case.
int calc_inst_list_active(SPC_REC* obj, CALC_INST_NODE** out) {
  if (!obj || !out) return -1;
  for (int kind = 0; kind < 2; kind++) {
    BTBL* b = inst_table(obj, kind);
    if (!b) return -1;
    QDEF q;
    qdef_set_ids(&q, obj->loc_id, obj->subg_id, -1, -1);
    qdef_set_flags(&q, QDEF_KEEP);
    Collect col{out, kind, 0};
    if (cain_fetch(obj->db, b, &q, collect, &col) < 0 || col.failed) return -1;
  }
  return 0;
}

// Opens the gap at the transaction after the latest, so with latest at 30 it starts at 31. The
// node itself stays on its list for the caller to free.
int calc_inst_deactivate(SPC_REC* obj, CALC_INST_NODE* n) {
  if (!obj || !n) return -1;
  calc_inst_open_gap(obj, n->row.inst, n->kind, latest_tran(obj) + 1);
  int rc = cain_update(obj->db, inst_table(obj, n->kind), n->row.inst, CAIN_STAT, 0);
  n->row.stat = 0;
  disp_notify(obj, n->kind ? DISP_INSP_INST : DISP_MEAS_INST, &n->row, sizeof n->row);
  return rc;
}

int calc_activate(SPC_REC* obj) {
  if (!obj) return -1;
  CALC_INST_NODE* prev = nullptr;
  // Has to run before the loop below, which sets instances active itself and would mix them with
  // those left from earlier.
  calc_inst_list_active(obj, &prev);
  if (spc_trace_level >= SPC_SEV_TEST) {
    spc_trace("Previous Active Calculations:", SPC_SEV_TEST);
    inst_list_dump(prev);
  }
  TASK_REC* t = obj->task;
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    while (c->subgs) subg_free_calc(&c->subgs, c->subgs);
    if (c->flags & CALC_NOTYPE) continue;
    SUBG_CALC* s = nullptr;
    if (subg_new_calc(&c->subgs, &s, LIST_HEAD, c) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {spc_msg_text(16726)}), SPC_SEV_WARN);
      continue;
    }
    if (calc_inst_activate(obj, c) < 0) {
      spc_report(t, &obj->msg_tag, "Failed to Change Status", SPC_SEV_WARN);
      continue;
    }
    if (obj->exclude == 1) c->flags |= CALC_EXCLUDE;
    else c->flags &= uint8_t(~CALC_EXCLUDE);
    // The instance of a calculation that runs stays active, even when its monitoring could not
    // be prepared: it goes on storing under it.
    if (t && (t->procs & SPC_PROC_MONITOR) && mntr_prepare_subgs(c) < 0)
      spc_report(t, &obj->msg_tag, spc_text_fmt("Monitoring of calculation %s could not be prepared", {c->name}),
                 SPC_SEV_WARN);
    // The kind is compared too, because the two instance tables are separate and a number alone
    // does not say which one is meant. The search must stop after the free, since n->next is gone
    // with the node.
    for (CALC_INST_NODE* n = prev; n; n = n->next)
      if (n->row.inst == c->inst_id && n->kind == kind_of(c)) {
        list_detach(&prev, n, offsetof(CALC_INST_NODE, next), offsetof(CALC_INST_NODE, prev));
        std::free(n);
        break;
      }
  }
  if (spc_trace_level >= SPC_SEV_TEST) {
    spc_trace("Calculations Now Not Active:", SPC_SEV_TEST);
    inst_list_dump(prev);
  }
  for (CALC_INST_NODE* n = prev; n; n = n->next) calc_inst_deactivate(obj, n);
  free_list(&prev);
  // The newest stored row is loaded, or the calculation's own settings when there is none (id 0).
  // Copy 0 leaves the calculation's configured limits as they are.
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    if ((c->flags & CALC_NOTYPE) || c->inst_id < 1) continue;
    BTBL* hb = table(obj, kind_of(c) ? HT_INSP_HIST : HT_MEAS_HIST);
    int32_t h = hb ? btbl_read_sid(obj->db, hb, c->inst_id) : 0;
    calc_fetch_hist(obj, c, h < 0 ? 0 : h, 0);
  }
  // With size 5, a refilled count of 5 or more runs at once, while a count of 4 waits for further
  // data. This pass follows the history pass because calc_write_hist fails without c->hist.
  for (CALC_REC* c = obj->calcs; c; c = c->next)
    if (!(c->flags & CALC_NOTYPE) && c->inst_id > 0 && calc_is_subgrouped(c->type) != 0 && c->size > 0 &&
        c->count >= c->size)
      calc_now(obj, c);
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
    Dtp_Insert2(obj, ts, &ts->calc_trig, trig_calculate, 36);
    Dtp_Insert2(obj, ts, &ts->limits_trig, trig_calc_limits, 37);
    take_if_set(obj, &ts->calc_trig);
    take_if_set(obj, &ts->limits_trig);
  }
  return 0;
}

// Handlers go first, so that no trigger reaches points or histories already released. The
// instances keep status 1, so the next calc_activate opens no gap for them and refills from the
// last stored row.
int calc_deactivate(SPC_REC* obj) {
  if (!obj) return -1;
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
    Dtp_Remove(obj, &ts->calc_trig, trig_calculate);
    Dtp_Remove(obj, &ts->limits_trig, trig_calc_limits);
  }
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    while (c->subgs) subg_free_calc(&c->subgs, c->subgs);
    while (c->hist) calc_hist_free(&c->hist, c->hist);
  }
  return 0;
}
