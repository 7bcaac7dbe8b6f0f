// cause_hist.cpp: the cause history of the subgroups a chart shows: the note rows of their
// transaction range into the first cause entry of each subgroup, and the names of their codes.
#include <cstring>

#include "spccalc.h"
#include "spccause.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"

namespace {

constexpr int CAUSE_TRACE = 7;

struct NOTE_CTX {
  SPC_REC* obj;
  SUBG_CALC* first;
  int32_t count;  // subgroups looked at from first on; 0 or less: all
};

// With count 3 the subgroups seen as 0, 1 and 2 pass; with count 0 the walk ends only with the
// list.
bool within(int32_t seen, int32_t count) { return count <= 0 || seen < count; }

// One note row into the subgroup whose last transaction it names.
int note_row(void* rec, void* udata) {
  const ANTR_REC* row = static_cast<const ANTR_REC*>(rec);
  NOTE_CTX* x = static_cast<NOTE_CTX*>(udata);
  int32_t seen = 0;
  for (SUBG_CALC* s = x->first; s && within(seen, x->count); s = s->next, seen++) {
    // A note belongs to a subgroup through its last transaction: for a subgroup of 21 to 25 only a
    // row for 25 matches. A row that matches none is skipped without an error.
    if (s->last_tran != row->tran) continue;
    // The first entry is reused when there is one, so fetching again overwrites it and adds no
    // duplicate.
    CAUSE_REC* c = s->causes;
    if (!c && cause_new(&s->causes, &c) != 0) {
      spc_report(x->obj->task, &x->obj->msg_tag, spc_msg_fmt(15410, {spc_msg_text(15218)}), SPC_SEV_CODE);
      return -1;
    }
    c->code_id = row->code_id;
    c->class_id = row->class_id;
    c->assignable = row->assignable;
    std::memcpy(c->note, row->note, sizeof c->note);
    // The copied note may fill its field to the last byte, so the end is set here.
    c->note[sizeof c->note - 1] = '\0';
    return 0;
  }
  return 0;
}

}  // namespace

int cause_fetch_hist(SPC_REC* obj, SUBG_CALC* newest, int32_t count) {
  if (!obj || !newest || !newest->owner) return -1;
  CALC_REC* calc = newest->owner;
  int32_t low = 0, high = 0, seen = 0;
  for (SUBG_CALC* s = newest; s && within(seen, count); s = s->next, seen++) {
    // Empty points carry no transactions and must not widen the range. Points of 21 to 25 and 16
    // to 20 give low 16 and high 25, read with one query.
    if (s->qty <= 0) continue;
    if (low == 0 || s->first_tran < low) low = s->first_tran;
    if (s->last_tran > high) high = s->last_tran;
  }
  // No point holds data, so there is nothing to fetch, which is not a failure.
  if (low == 0 || high == 0) return 0;
  if (spc_trace_level >= CAUSE_TRACE)
    spc_trace(spc_text_fmt("Fetch Cause Codes for tran %ld to %ld for %d Subgroups", {low, high, count}), CAUSE_TRACE);

  int rc = 0;
  const bool chars = calc_type_dorc(calc->type, nullptr, 0) == CALC_DORC_CHAR;
  GTBL* g = obj->gtbl;
  int at = chars ? HT_INSP_NOTE : HT_MEAS_NOTE;
  BTBL* b = g && g->common && g->common->hist && g->common->nhist > at ? g->common->hist[at] : nullptr;
  QDEF q{};
  qdef_set_inst_range(&q, calc->inst_id, low, high);
  qdef_set_flags(&q, QDEF_KEEP);
  NOTE_CTX ctx{obj, newest, count};
  if (!b || antr_fetch(g->session, b, &q, note_row, &ctx) < 0) {
    if (spc_trace_level >= CAUSE_TRACE) spc_trace("Failed to Fetch Cause Code History", CAUSE_TRACE);
    rc = -1;
  }
  // The names are looked up even after a failed fetch, since entries may already hold ids; rc
  // still tells of the failure. An id without a name is only warned about and leaves c->code null.
  seen = 0;
  for (SUBG_CALC* s = newest; s && within(seen, count); s = s->next, seen++)
    for (CAUSE_REC* c = s->causes; c; c = c->next) {
      if (c->code_id <= 0 || c->class_id <= 0) continue;
      c->code = cause_find(obj, CAUSE_KIND_CODE, c->code_id);
      if (!c->code) spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7311, {c->code_id}), SPC_SEV_WARN);
      if (!cause_find(obj, CAUSE_KIND_CLASS, c->class_id))
        spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7312, {c->class_id}), SPC_SEV_WARN);
    }
  return rc;
}
