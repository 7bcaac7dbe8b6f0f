// calc_hist.cpp: a calculation's current history record in step with MEAS_HIST (dimension data)
// and INSP_HIST (characteristic data): initialising it from the calculation, loading a stored
// one, deciding whether a stored subgroup needs a new row, and storing that row.
#include <cstring>

#include "spccalc.h"
#include "spcdisp.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"

namespace {

// Keeps c->hist, the copy in memory of one stored history row, in line with the limits a subgroup
// carries. calc_fetch_hist fills it from the calculation's settings or from a row. calc_write_hist
// compares a subgroup with it through calc_hist_unchanged, then either hands back the present id
// or stores the rules, inserts a row and copies that row into c->hist for the next comparison. A
// hist_id of 0 means no row stands behind the record. c->hist must exist before calc_write_hist is
// called, so a load comes first.
constexpr int32_t HIST_EXCLUDE = 0x2000;  // FLAGS bit of the exclude state
// These masks separate the limit bits from the exclude bit, which shares the FLAGS word of the row
// but lies above the 8 bits of limit_flags.
constexpr uint8_t CHAR_LIMITS = CALC_HAS_CENTER | CALC_HAS_LCL | CALC_HAS_UCL;
constexpr uint8_t DIMN_LIMITS = CHAR_LIMITS | CALC_HAS_LSL | CALC_HAS_USL | CALC_HAS_NOMINAL;

BTBL* table(SPC_REC* obj, int which) {
  if (!obj || !obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist) return nullptr;
  if (obj->gtbl->common->nhist <= which) return nullptr;
  return obj->gtbl->common->hist[which];
}

// Returns the type's own code rather than 0 or 1, so that callers can refuse a calculation that is
// neither dimension nor characteristic.
int16_t kind_of(const CALC_REC* c) { return calc_type_dorc(c->type, nullptr, 0); }

// Replaces the values but not the rule_hist entries: those belong to rule_hist_id and are loaded
// or kept by the caller. Of the state only the exclude bit changes.
void from_meas(CALC_HIST_REC* h, const MEHI_REC& r) {
  h->hist_id = r.hist;
  h->plan_id = r.plan_id;
  h->rule_hist_id = r.rule_hist;
  h->lsl = r.lsl;
  h->usl = r.usl;
  h->nominal = r.nominal;
  h->lcl = r.lcl;
  h->ucl = r.ucl;
  h->centre = r.center;
  h->offset = r.offset;
  h->scale = r.scale;
  h->constant = r.constant;
  h->limit_flags = uint8_t(r.flags & DIMN_LIMITS);
  h->state = uint8_t((r.flags & HIST_EXCLUDE) ? (h->state | CALC_EXCLUDE) : (h->state & ~CALC_EXCLUDE));
}

// The characteristic form has no LSL, USL and nominal: they stay as they were.
void from_insp(CALC_HIST_REC* h, const INHI_REC& r) {
  h->hist_id = r.hist;
  h->plan_id = r.plan_id;
  h->rule_hist_id = r.rule_hist;
  h->lcl = r.lcl;
  h->ucl = r.ucl;
  h->centre = r.center;
  h->offset = r.offset;
  h->scale = r.scale;
  h->constant = r.constant;
  h->limit_flags = uint8_t(r.flags & CHAR_LIMITS);
  h->state = uint8_t((r.flags & HIST_EXCLUDE) ? (h->state | CALC_EXCLUDE) : (h->state & ~CALC_EXCLUDE));
}

// The row count is how calc_fetch_hist_row learns whether the callback ran.
struct RowRead {
  CALC_HIST_REC* h;
  int rows;
};
int row_meas(void* rec, void* udata) {
  MEHI_REC r;
  std::memcpy(&r, rec, sizeof r);
  auto* f = static_cast<RowRead*>(udata);
  from_meas(f->h, r);
  ++f->rows;
  return 1;
}
int row_insp(void* rec, void* udata) {
  INHI_REC r;
  std::memcpy(&r, rec, sizeof r);
  auto* f = static_cast<RowRead*>(udata);
  from_insp(f->h, r);
  ++f->rows;
  return 1;
}

}  // namespace

// Without c this gives a neutral record: zeros, scale 1.0 and no rules. With c it takes over the
// calculation's values, but hist_id stays 0, so the first calc_write_hist stores a row.
void calc_hist_init(SPC_REC* obj, CALC_HIST_REC* h, CALC_REC* c) {
  if (!h) return;
  h->hist_id = 0;
  h->rule_hist_id = -1;
  h->plan_id = 0;
  h->lcl = h->ucl = h->centre = h->lsl = h->usl = h->nominal = h->constant = h->offset = 0.0;
  h->scale = 1.0;
  h->limit_flags = 0;
  h->state = 0;
  while (h->rule_hist) mntr_free_rulehist(&h->rule_hist, h->rule_hist);
  if (!c) return;
  h->lcl = c->lcl;
  h->ucl = c->ucl;
  h->centre = c->centre;
  h->lsl = c->lsl;
  h->usl = c->usl;
  h->nominal = c->nominal;
  h->constant = c->constant;
  h->offset = c->offset;
  h->scale = c->scale;
  if (obj && obj->exclude == 1) h->state |= CALC_EXCLUDE;
  for (RULE_REC* r = c->rules; r; r = r->next) {
    if (r->enable != 1) continue;
    // The entry below copies rule_id, so a rule without one must get it first.
    if (r->rule_id < 1 && obj) mntr_rule_id(obj, r, 1);
    RULE_HIST_REC* e = nullptr;
    if (mntr_new_rulehist(&h->rule_hist, &e) != 0) break;
    e->rule_id = r->rule_id;
    e->seq = r->seq;
    e->filter = r->filter;
  }
}

// Returns the number of rows read; at 0 the record h is untouched. Rule entries are not loaded
// here.
int calc_fetch_hist_row(SPC_REC* obj, CALC_REC* c, int32_t id, CALC_HIST_REC* h) {
  if (!obj || !c || !h || id < 1) return 0;
  const bool ch = kind_of(c) == CALC_DORC_CHAR;
  BTBL* b = table(obj, ch ? HT_INSP_HIST : HT_MEAS_HIST);
  if (!b) return 0;
  QDEF q;
  qdef_set_inst_range(&q, c->inst_id, id, id);
  qdef_set_flags(&q, QDEF_KEEP);
  RowRead f{h, 0};
  if (ch) inhi_fetch(obj->db, b, &q, row_insp, &f);
  else mehi_fetch(obj->db, b, &q, row_meas, &f);
  return f.rows;
}

// Creates c->hist when it is missing, then overwrites its values. The rule entries stay, which
// calc_write_hist relies on after storing them.
int calc_hist_from_row(CALC_REC* c, const void* row) {
  if (!c || !row) return -1;
  if (!c->hist) {
    CALC_HIST_REC* h = nullptr;
    if (calc_hist_create(&c->hist, &h) != 0) return -1;
  }
  switch (kind_of(c)) {
    case CALC_DORC_DIMN: {
      MEHI_REC r;
      std::memcpy(&r, row, sizeof r);
      from_meas(c->hist, r);
      return 0;
    }
    case CALC_DORC_CHAR: {
      INHI_REC r;
      std::memcpy(&r, row, sizeof r);
      from_insp(c->hist, r);
      return 0;
    }
    default: return -1;
  }
}

// Reads the table only when id is positive and differs from the loaded row. With row 12 loaded, id
// 15 is read, id 12 costs nothing and id 0 keeps row 12. With nothing loaded, id 0 takes the
// calculation's settings.
int calc_fetch_hist(SPC_REC* obj, CALC_REC* c, int32_t id, int32_t copy) {
  if (!obj || !c) return -1;
  if (!c->hist) {
    CALC_HIST_REC* n = nullptr;
    if (calc_hist_create(&c->hist, &n) != 0) return -1;
    calc_hist_init(obj, n, nullptr);
    n->hist_id = 0;
  }
  CALC_HIST_REC* h = c->hist;
  const int32_t cur = h->hist_id;
  int rc = 0;
  if (id < 1 && cur < 1) {
    calc_hist_init(obj, h, c);
  } else if (id != cur && (id > 0 || cur < 1)) {
    if (calc_fetch_hist_row(obj, c, id, h) < 1) {
      if (spc_trace_level > SPC_SEV_CODE) spc_trace("Failed to Fetch Calculation History", SPC_SEV_TEST);
      // A failed read keeps a row loaded earlier; only a record with no row behind it falls back
      // to the calculation's settings. Either way the result is -1, and the copy step below still
      // runs.
      if (cur < 1) calc_hist_init(obj, h, c);
      rc = -1;
    } else {
      while (h->rule_hist) mntr_free_rulehist(&h->rule_hist, h->rule_hist);
      rc = mntr_fetch_rulehist(obj, c, &h->rule_hist, h->rule_hist_id);
      if (spc_trace_level > SPC_SEV_CODE) calc_hist_dump(h, 1);
    }
  }
  // Copy 1 makes the stored values the calculation's own, the exclude flag included. Otherwise the
  // calculation keeps its values, and only rules without an id are looked up; a failed lookup
  // leaves 0.
  if (copy == 1) {
    c->lcl = h->lcl;
    c->ucl = h->ucl;
    c->centre = h->centre;
    c->lsl = h->lsl;
    c->usl = h->usl;
    c->nominal = h->nominal;
    c->constant = h->constant;
    c->offset = h->offset;
    c->scale = h->scale;
    c->limit_flags = h->limit_flags;
    c->flags = uint8_t((h->state & CALC_EXCLUDE) ? (c->flags | CALC_EXCLUDE) : (c->flags & ~CALC_EXCLUDE));
  } else {
    for (RULE_REC* r = c->rules; r; r = r->next)
      if (r->rule_id < 1 && mntr_rule_id(obj, r, 0) < 0) r->rule_id = 0;
  }
  return rc;
}

// Returns 100 for a difference and -1 for a missing argument; when the values agree, the rule
// comparison decides. Limits come from the subgroup, but constant, offset and scale from the
// calculation. Doubles are compared exactly, so an LCL of 9.5 against 9.5001 is a change.
int calc_hist_unchanged(SPC_REC* obj, CALC_REC* c, const SUBG_CALC* s, const CALC_HIST_REC* h) {
  if (!obj || !c || !s || !h) return -1;
  if (h->hist_id < 1) return 100;
  const bool excl = obj->exclude == 1;
  bool same = h->plan_id == obj->plan_id && excl == ((h->state & CALC_EXCLUDE) != 0) && s->lcl == h->lcl &&
              s->ucl == h->ucl && s->centre == h->centre && c->constant == h->constant &&
              c->offset == h->offset && c->scale == h->scale;
  if (same && kind_of(c) != CALC_DORC_CHAR)
    same = s->lsl == h->lsl && s->usl == h->usl && s->nominal == h->nominal;
  return same ? mntr_rules_changed(obj, c, h) : 100;
}

int calc_write_hist(SPC_REC* obj, SUBG_CALC* s, int32_t* out) {
  CALC_REC* c = s ? s->owner : nullptr;
  if (!obj || !c || !out) return -1;
  *out = 0;
  CALC_HIST_REC* h = c->hist;
  if (!h) return -1;
  if (calc_hist_unchanged(obj, c, s, h) == 0) {
    *out = h->hist_id;
    return 0;
  }
  const int16_t kind = kind_of(c);
  if (kind != CALC_DORC_DIMN && kind != CALC_DORC_CHAR) return -1;
  // Drops the size that calc_load_window took from the last stored row, even when the insert below
  // fails.
  c->stored_size = -1;
  int32_t rule_hist = -1;
  // Comes before the insert because the history row carries the id of its rule set.
  mntr_store_rulehist(obj, s, &rule_hist, &h->rule_hist);
  const int32_t flags = (obj->exclude != 0 ? HIST_EXCLUDE : 0);
  MEHI_REC m{};
  INHI_REC i{};
  int32_t id;
  if (kind == CALC_DORC_DIMN) {
    m = MEHI_REC{c->inst_id, 0, obj->plan_id, rule_hist, s->lsl, s->usl, s->nominal, s->lcl, s->ucl, s->centre,
                 c->offset, c->scale, c->constant, int32_t(c->limit_flags & DIMN_LIMITS) | flags};
    id = mehi_insert(obj->db, table(obj, HT_MEAS_HIST), &m);
  } else {
    i = INHI_REC{c->inst_id, 0, obj->plan_id, rule_hist, s->lcl, s->ucl, s->centre, c->offset, c->scale,
                 c->constant, int32_t(c->limit_flags & CHAR_LIMITS) | flags};
    id = inhi_insert(obj->db, table(obj, HT_INSP_HIST), &i);
  }
  if (id < 1) {
    // A failed insert is the operator's business, not only the trace's.
    spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    return -1;
  }
  // The copy keeps the rule history entries just stored with the row.
  int rc;
  if (kind == CALC_DORC_DIMN) {
    // The row was built with hist 0. The real id must be in it before it is copied to c->hist, or
    // the next comparison would see hist_id 0 and store another row.
    m.hist = id;
    rc = calc_hist_from_row(c, &m);
    disp_notify(obj, DISP_MEAS_HIST, &m, sizeof m);
  } else {
    i.hist = id;
    rc = calc_hist_from_row(c, &i);
    disp_notify(obj, DISP_INSP_HIST, &i, sizeof i);
  }
  *out = id;
  return rc;
}
