// mntr_hist.cpp: the rule configuration a calculation's history refers to (MEAS_RULE / INSP_RULE):
// storing the enabled rules under a new rule history id, fetching a stored one, comparing it with
// the rules in force, merging it into a point's entries; sorting by sequence; and storing the
// violation mask words of a point (MEAS_MNTR / INSP_MNTR).
#include <cstddef>
#include <cstring>

#include "spccalc.h"
#include "spcdisp.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spcstat.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

// Chooses between the INSP and MEAS tables and notifications. Storing and fetching both use it, so
// a calculation's history is read from the table it was written to.
bool is_char(const CALC_REC* c) { return calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR; }

// Null when the tables are not set up or there are too few of them to reach this index; callers
// have to test for it.
BTBL* hist_table(SPC_REC* obj, int which) {
  if (!obj || !obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist) return nullptr;
  if (obj->gtbl->common->nhist <= which) return nullptr;
  return obj->gtbl->common->hist[which];
}

DBS_DBMT* rule_master(SPC_REC* obj) {
  GTBL_COMMON* c = obj && obj->gtbl ? obj->gtbl->common : nullptr;
  return c && c->master && c->nmaster > MT_RULE ? c->master[MT_RULE] : nullptr;
}

// Repeatedly takes the record of the largest sequence (the first of equal ones) into a new list.
template <typename T>
int sort_by_seq(T** list, int mode) {
  // The list is rebuilt largest sequence first. Sequences 2, 5, 3 become 5, 3, 2 when attached at
  // the tail and 2, 3, 5 when attached at the head.
  if (!list) return -1;
  T* out = nullptr;
  while (*list) {
    T* top = *list;
    // The strict comparison keeps the first of equal sequences, so attaching at the tail preserves
    // their order while attaching at the head reverses it.
    for (T* r = *list; r; r = r->next)
      if (r->seq > top->seq) top = r;
    list_detach(list, top, offsetof(T, next), offsetof(T, prev));
    T* p = top;
    list_attach(&out, &p, offsetof(T, next), offsetof(T, prev), mode == LIST_HEAD ? LIST_HEAD : LIST_TAIL);
  }
  *list = out;
  return 0;
}

void report_no_owner(SPC_REC* obj) {
  spc_report(obj ? obj->task : nullptr, nullptr, spc_msg_fmt(16515, {spc_msg_text(15202)}), SPC_SEV_CODE);
}

}  // namespace

// A positive id already in the record is returned without touching the database. Otherwise the
// name is looked up in the rule master, or added when add is set, and the id is kept in the record
// for the next call.
int mntr_rule_id(SPC_REC* obj, RULE_REC* r, int add) {
  if (!obj || !r) return -1;
  if (r->rule_id > 0) return r->rule_id;
  DBS_DBMT* m = rule_master(obj);
  if (!m) return -1;
  char name[sizeof r->name];
  // Works on a copy whose last byte is forced to zero, since the name in the record may fill its
  // field without a terminator.
  std::memcpy(name, r->name, sizeof name);
  name[sizeof name - 1] = '\0';
  int id = add ? dbs_add_name_dbmt(obj->db, m, name) : dbs_fetch_id_dbmt(obj->db, m, name);
  // The record holds the id in 16 bits, so a larger one is refused rather than cut off.
  if (id < 0 || id > 32767) return -1;
  r->rule_id = int16_t(id);
  return id;
}

int mntr_sort_rules(RULE_REC** list, int mode) { return sort_by_seq(list, mode); }
int mntr_sort_rulehist(RULE_HIST_REC** list, int mode) { return sort_by_seq(list, mode); }

// Writes one row per enabled rule, all under one new history id, and builds the same entries in
// list. With no enabled rule it returns 0 with *out_id at -1 and an empty list, so a caller must
// look at the id and not only at the result.
int mntr_store_rulehist(SPC_REC* obj, SUBG_CALC* sc, int32_t* out_id, RULE_HIST_REC** list) {
  CALC_REC* c = sc ? sc->owner : nullptr;
  if (!obj || !c || !out_id || !list) {
    report_no_owner(obj);
    return -1;
  }
  *out_id = -1;
  while (*list) mntr_free_rulehist(list, *list);
  bool any = false;
  for (RULE_REC* r = c->rules; r; r = r->next) any = any || r->enable == 1;
  if (!any) return 0;
  const bool ch = is_char(c);
  BTBL* b = hist_table(obj, ch ? HT_INSP_RULE : HT_MEAS_RULE);
  // A missing table gives id 0, which takes the same failure path as an id that could not be
  // drawn.
  int32_t id = b ? btbl_next_sid(obj->db, b, c->inst_id) : 0;
  if (id <= 0) return -1;
  *out_id = id;
  int rc = 0;
  for (RULE_REC* r = c->rules; r; r = r->next) {
    if (r->enable != 1) continue;
    // The rule needs its master id before the row is built, because the row refers to the rule by
    // id and not by name.
    if (mntr_rule_id(obj, r, 1) < 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      rc = -1;
      continue;
    }
    RUHI_REC row{c->inst_id, id, r->rule_id, r->seq, r->filter};
    rc = btbl_write(obj->db, b, 1, &row, ruhi_rec2da);
    if (rc != 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      continue;
    }
    RULE_HIST_REC* h = mntr_get_rulehist(list, r->rule_id);
    if (h) {
      h->hist_id = uint32_t(id);
      h->rule_id = r->rule_id;
      h->seq = r->seq;
      h->filter = r->filter;
    }
    // Sent only after the row is written, so displays are not told of a row that failed.
    disp_notify(obj, ch ? DISP_INSP_RULE : DISP_MEAS_RULE, &row, sizeof row);
  }
  return rc;
}

namespace {

// Carries the target list through the fetch callback, with the rows taken and whether an entry
// could not be created.
struct RuhiFetch {
  RULE_HIST_REC** list;
  int rows;
  int failed;
};

int ruhi_row(void* rec, void* udata) {
  RUHI_REC row;
  std::memcpy(&row, rec, sizeof row);
  auto* f = static_cast<RuhiFetch*>(udata);
  // Finds or adds by rule id, so fetching into a list that already holds the rule overwrites its
  // entry instead of adding a second one.
  RULE_HIST_REC* h = mntr_get_rulehist(f->list, row.rule_id);
  if (!h) {
    f->failed = 1;
    return -1;
  }
  h->hist_id = uint32_t(row.rule_hist);
  h->rule_id = row.rule_id;
  h->seq = row.prio;
  h->filter = row.filt;
  h->violation = 0;
  ++f->rows;
  return 0;
}

}  // namespace

// An id below 1 means that no rule configuration was stored; that is a success and leaves the list
// as it was.
int mntr_fetch_rulehist(SPC_REC* obj, CALC_REC* c, RULE_HIST_REC** list, int32_t id) {
  if (!obj || !c || !list) return -1;
  if (id < 1) return 0;
  BTBL* b = hist_table(obj, is_char(c) ? HT_INSP_RULE : HT_MEAS_RULE);
  if (!b) return -1;
  QDEF q;
  qdef_set_inst_range(&q, c->inst_id, id, id);
  qdef_set_flags(&q, QDEF_KEEP);
  RuhiFetch f{list, 0, 0};
  // No rows is an error too: an id is drawn only when a rule is enabled, so a stored id is
  // expected to have at least one row.
  if (ruhi_fetch(obj->db, b, &q, ruhi_row, &f) < 0 || f.failed || f.rows < 1) {
    spc_trace(spc_msg_fmt(16606, {id}), SPC_SEV_CODE);
    return -1;
  }
  return 0;
}

// Returns 0 when the stored configuration equals the enabled rules and 100 when it differs or
// there is no stored history to compare with. Disabled rules do not count, and neither does the
// order of the lists.
int mntr_rules_changed(SPC_REC* obj, CALC_REC* c, const CALC_HIST_REC* h) {
  if (!obj || !c || !h || h->hist_id <= 0) return 100;
  int32_t enabled = 0;
  for (const RULE_REC* r = c->rules; r; r = r->next) enabled += r->enable == 1;
  if (h->rule_hist_id <= 0 && enabled == 0) return 0;
  int32_t entries = 0;
  for (const RULE_HIST_REC* e = h->rule_hist; e; e = e->next) {
    ++entries;
    bool match = false;
    for (const RULE_REC* r = c->rules; r && !match; r = r->next)
      match = r->enable == 1 && r->rule_id == e->rule_id && r->seq == e->seq && r->filter == e->filter;
    if (!match) return 100;
  }
  // The loop only proves that each stored entry has an enabled rule. With rule 1 stored and rules
  // 1 and 2 enabled every entry matches, and only the counts, 1 against 2, show the change.
  return entries == enabled ? 0 : 100;
}

// Updates only entries the point already has; rules found only in list are not added, and
// violation flags are kept. The sequences may change here, so the entries are sorted again,
// smallest first.
int mntr_merge_hist(SUBG_CALC* sc, const RULE_HIST_REC* list) {
  if (!sc) return -1;
  for (RULE_HIST_REC* e = sc->rule_hist; e; e = e->next)
    for (const RULE_HIST_REC* g = list; g; g = g->next)
      if (g->rule_id == e->rule_id) {
        e->hist_id = g->hist_id;
        e->seq = g->seq;
        e->filter = g->filter;
      }
  return mntr_sort_rulehist(&sc->rule_hist, LIST_HEAD);
}

// Each mask word becomes a row under the point's last transaction. A failed write is reported and
// the remaining words are still tried.
int mntr_store_masks(SPC_REC* obj, SUBG_CALC* sc, MASK_REC* masks) {
  CALC_REC* c = sc ? sc->owner : nullptr;
  if (!obj || !c) {
    report_no_owner(obj);
    return -1;
  }
  const bool ch = is_char(c);
  BTBL* b = hist_table(obj, ch ? HT_INSP_MNTR : HT_MEAS_MNTR);
  if (!b) return -1;
  int rc = 0;
  for (MASK_REC* m = masks; m; m = m->next) {
    MOTR_REC row{c->inst_id, sc->last_tran, m->word, m->mask};
    rc = btbl_write(obj->db, b, 1, &row, motr_rec2da);
    if (rc != 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      continue;
    }
    disp_notify(obj, ch ? DISP_INSP_MNTR : DISP_MEAS_MNTR, &row, sizeof row);
  }
  return rc;
}

// Makes the list long enough for the widest rule window. With windows 1, 9 and 5 and four
// subgroups held, five are appended before the history is fetched. Without a rule window there is
// nothing to prepare.
int mntr_prepare_subgs(CALC_REC* c) {
  if (!c) return -1;
  int32_t m = 0;
  for (const RULE_REC* r = c->rules; r; r = r->next)
    if (r->window > m) m = r->window;
  if (m == 0) return 0;
  const int32_t held = subg_count(c->subgs);
  const int16_t task = c->owner && c->owner->task ? c->owner->task->task : int16_t(-1);
  if (held < m && subg_append_calcs(&c->subgs, m - held, c, task) != 0) return -1;
  int rc = subg_fetch_hist(c->subgs, 0, 0, 1, 0, 0);
  // Each point is recalculated with the history record of its own hist_id, so that record has to
  // be fetched first. A point without one, or whose fetch fails, is left as it is and does not
  // change the result.
  if (rc == 0)
    for (SUBG_CALC* s = c->subgs; s; s = s->next)
      if (s->hist_id > 0 && calc_fetch_hist(c->owner, c, s->hist_id, 0) == 0) stat_calc_with_hist(s, c->hist, 1, 0);
  return rc;
}
