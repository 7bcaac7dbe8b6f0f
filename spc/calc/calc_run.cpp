// calc_run.cpp: running the calculations of an SPC object: an accepted transaction fed to every
// calculation's window, the calculations whose subgroup is complete (or moving ones, or a whole
// group) run: the window moves into the newest point, its statistics are computed and shown, the
// run rules applied, the violations and the subgroup history stored. Also running a calculation
// at once, and the window loaded again from the stored transactions.
#include "spccalc.h"
#include "spcginfo.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcpens.h"
#include "spcrule.h"
#include "spcstat.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spcutil.h"

namespace {

constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

void type_key(const CALC_REC* c, char (&key)[17]) {
  key[0] = '\0';
  kmap_get_key(&kmap_calc_type, c->type, key, 16);
  key[16] = '\0';
}

bool suspended(const CALC_REC* c) { return c->flags & CALC_NOTYPE; }
// The count is a quantity, not a number of transactions, so it can pass the size: size 5, count 4
// and a transaction of quantity 3 give 7, which is full. A size of 0 is never full, so the count
// alone never starts such a calculation.
bool full(const CALC_REC* c) { return c->size > 0 && c->count >= c->size; }

void show_count(SPC_REC* obj, CALC_REC* c) {
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next)
    if (ts->calc == c && rtdb_bound(ts->count)) rtdb_write_dbl(obj->task, &ts->count, c->count, TAG_OPTS, 11015);
}

// The order is fixed: calc_set_window puts the new point at the head of c->subgs, and calc_run
// works on that head.
void run_now(SPC_REC* obj, CALC_REC* c) {
  calc_set_window(c);
  calc_run(obj, c);
}

// Rules in a data task: reported, masks stored, violation tags written.
void monitor_app(SPC_REC* obj, CALC_REC* c, SUBG_CALC* s) {
  TASK_REC* t = obj->task;
  char key[17];
  type_key(c, key);
  // The sort decides which rule is named below: violated ends as the last rule in this order that
  // evaluates to 2.
  mntr_sort_rules(&c->rules, LIST_TAIL);
  MASK_REC* masks = nullptr;
  const RULE_REC* violated = nullptr;
  for (RULE_REC* r = c->rules; r; r = r->next) {
    if (r->enable != 1) continue;
    int state = 0;
    if (mntr_eval_rule(r, s) == 2) {
      violated = r;
      state = 1;
      spc_report(t, &obj->msg_tag, spc_msg_fmt(3380, {key, c->name, r->name}), SPC_SEV_INFO);
      // A rule without a positive id is still reported and shown, but leaves no mask to store.
      // Rules whose ids share a mask word are collected in one record, each setting its own bit.
      if (r->rule_id > 0) {
        MASK_REC* m = mntr_get_mask(&masks, mntr_mask_word(r->rule_id));
        if (m) {
          m->word = mntr_mask_word(r->rule_id);
          m->mask |= mntr_mask_bit(r->rule_id);
        }
      }
    }
    // The state is written for 0 as well as 1, so a tag set by an earlier point is cleared when
    // the rule holds again. Tags of disabled rules are not reached and keep their value.
    for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
      if (ts->calc != c) continue;
      for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next)
        if (rt->rule == r && rtdb_bound(rt->violation))
          kmap_write_tag(t, &rt->violation, &kmap_bool, state, TAG_OPTS | RTDB_FORCED, 11095);
    }
  }
  if (masks) mntr_store_masks(obj, s, masks);
  while (masks) mntr_free_mask(&masks, masks);
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next)
    if (ts->calc == c && rtdb_bound(ts->rule))
      rtdb_write_text(t, &ts->rule, violated ? violated->long_name : "", TAG_OPTS | RTDB_FORCED, 11027);
}

}  // namespace

// Takes over t once both pointers are set: t is freed on failure, on a quantity below 1 and when
// no calculation refers to it, so the caller must not use it afterwards.
int calc_add_tran(SPC_REC* obj, TRAN_REC* t) {
  if (!obj || !t) return -1;
  if (!obj->calcs || t->qty < 1) {
    tran_free(t);
    return 0;
  }
  if (!obj->tinst || tmgr_attach_tran(obj->tinst, t) != 0) {
    tran_free(t);
    return -1;
  }
  const int32_t first_time = tran_first_time(t);
  const int32_t last_time = tran_last_time(t);
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    if (suspended(c)) continue;
    // One reference for each window that takes t. It is given back when the window is reset or
    // moves past t, or passes to the point in calc_set_window.
    ++t->refs;
    if (c->first_tran == 0) {
      c->first_tran = t->id;
      c->first_time = first_time;
    }
    c->last_tran = t->id;
    c->last_time = last_time;
    c->count += t->qty;
    show_count(obj, c);
  }
  // Runs the calculations outside a group. A moving type that needs no full window, such as
  // CALC_EWMA, runs at each transaction; CALC_MOVAVG with size 5 waits until its count reaches 5,
  // as the subgrouped types do.
  for (CALC_REC* c = obj->calcs; c; c = c->next)
    if (!(c->flags & (CALC_NOTYPE | CALC_MANUAL | CALC_GROUPED)) &&
        ((calc_is_subgrouped(c->type) == 0 && !calc_full_windows(c->type)) || full(c)))
      run_now(obj, c);
  // Only the head passes this test, so a group is handled once however many members it has. One
  // full member makes the whole group run: with counts 5 and 3 at size 5, the second member closes
  // a subgroup of 3, which keeps the members' subgroups in step.
  for (CALC_REC* h = obj->calcs; h; h = h->next) {
    if (h->group_head != h) continue;
    bool due = false;
    for (CALC_REC* m = h; m && !due; m = m->group_next)
      due = !(m->flags & (CALC_NOTYPE | CALC_MANUAL)) && (m->flags & CALC_GROUPED) && full(m);
    if (!due) continue;
    for (CALC_REC* m = h; m; m = m->group_next)
      if (!(m->flags & (CALC_NOTYPE | CALC_MANUAL)) && (m->flags & CALC_GROUPED)) run_now(obj, m);
  }
  // No window holds t, as when all calculations are suspended. It leaves the instance's list
  // before it is freed, or the list would keep a pointer to freed memory.
  if (t->refs < 1) {
    tmgr_detach_tran(obj->tinst, t);
    tran_free(t);
  }
  return 0;
}

void calc_set_window(CALC_REC* c) {
  if (!c) return;
  TRAN_INST* inst = c->owner ? c->owner->tinst : nullptr;
  const int32_t kind = calc_is_subgrouped(c->type);
  if (kind == 0 && inst && c->first_tran > 0) {
    if (c->size < c->count) {
      // Trims a moving window from its old end. With size 5, transactions 11 to 16 of quantity 1
      // and keep at 16 - 4 = 12, transaction 11 is released, the count drops from 6 to 5 and the
      // window starts at 12. The release needs the old first_tran, so that is overwritten only
      // afterwards.
      TRAN_REC* keep = tmgr_find_qty_limit(inst, c->first_tran, c->last_tran, c->size, 1, 1);
      if (keep && keep->id > c->first_tran) {
        c->count -= tmgr_deref_trans(inst, c->first_tran, keep->id - 1, 0);
        c->first_tran = keep->id;
        c->first_time = tran_first_time(keep);
      }
    }
    // A moving window stays with the calculation while the new point covers the same transactions,
    // so the range is referenced once more for the point. The count is taken anew from the sum
    // over the range.
    c->count = tmgr_ref_trans_sum(inst, c->first_tran, c->last_tran);
  }
  // The oldest point is cleared and becomes the head, so the number of points stays the same and
  // the oldest result is lost.
  calc_recycle_subg(c, 0);
  SUBG_CALC* s = c->subgs;
  if (s) {
    s->first_tran = c->first_tran;
    s->last_tran = c->last_tran;
    s->first_time = c->first_time;
    s->last_time = c->last_time;
    s->qty = c->count;
  }
  // Every type but the moving ones hands its references to the point: a window kept by a
  // whole-range type would cover the point's transactions without references of its own.
  if (kind != 0 && s) {
    c->first_tran = c->last_tran = 0;
    c->first_time = c->last_time = 0;
    c->count = 0;
  }
}

int calc_run(SPC_REC* obj, CALC_REC* c) {
  if (!obj || !c) return -1;
  SUBG_CALC* s = c->subgs;
  if (!s) return -1;
  TASK_REC* t = obj->task;
  if (s->qty < 1) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7381, {obj->app_name}), SPC_SEV_WARN);
    return -1;
  }
  // The statistics come first, because the tags, the rules and the stored history below all use
  // the results in s.
  stat_calc_subgs(s, 1, 0);
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
    if (ts->calc != c) continue;
    if (rtdb_bound(ts->value)) rtdb_write_dbl(t, &ts->value, s->value, TAG_OPTS, 11021);
    // The point's own quantity is shown, since calc_set_window has already zeroed c->count for a
    // type that is not moving.
    if (rtdb_bound(ts->count)) rtdb_write_dbl(t, &ts->count, s->qty, TAG_OPTS, 11015);
  }
  // A chart with adhoc 0 takes over the rule history found in c->hist, and an ad hoc chart
  // evaluates its own rules without reports or tags. Only the other kinds go through monitor_app,
  // which reports and stores violations.
  if (obj->kind == SPC_KIND_CHART) {
    if (obj->adhoc == 0) {
      if (c->hist) mntr_merge_hist(s, c->hist->rule_hist);
    } else if (c->rules) {
      mntr_sort_rules(&c->rules, LIST_TAIL);
      for (RULE_REC* r = c->rules; r; r = r->next)
        if (r->enable == 1) mntr_eval_rule(r, s);
    }
  } else if (c->rules) {
    monitor_app(obj, c, s);
  }
  if (t && (t->procs & SPC_PROC_CALC)) {
    subg_store_hist(obj, s);
    char key[17];
    type_key(c, key);
    spc_report(t, &obj->msg_tag, spc_msg_fmt(3351, {key, c->name}), SPC_SEV_INFO);
  }
  // A chart shows the new point of the calculation it shows: its chart-info values and its
  // display follow.
  if (t && (t->procs & SPC_PROC_DISPLAY) && obj->ginfo && obj->ginfo->calc == c) {
    ginfo_update(obj, obj->ginfo);
    disp_update(obj);
  }
  return 0;
}

// Closes the subgroup early with what the window holds: size 5 and count 3 give a point of 3. A
// grouped calculation takes its whole group along. Moving types are refused, and an empty member
// is only warned about, so the others still run and the result is 0.
int calc_now(SPC_REC* obj, CALC_REC* c) {
  if (!obj || !c || calc_is_subgrouped(c->type) == 0) return -1;
  const bool grouped = c->group_head != nullptr;
  for (CALC_REC* m = grouped ? c->group_head : c; m; m = grouped ? m->group_next : nullptr) {
    if (suspended(m) || (grouped && !(m->flags & CALC_GROUPED))) continue;
    if (m->count < 1) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7381, {obj->app_name}), SPC_SEV_WARN);
      continue;
    }
    run_now(obj, m);
  }
  return 0;
}

namespace {

int mark_ids(TRAN_REC* t, void* obj) {
  tran_mark_ids(t, static_cast<SPC_REC*>(obj));
  return 0;
}

}  // namespace

// Rebuilds the window from stored transactions up to upto. The after argument counts only for
// types that are not moving, whose window starts behind the last transaction already used.
int calc_fetch_window(CALC_REC* c, int32_t after, int32_t upto) {
  if (!c) return -1;
  calc_reset(c);
  if (upto < 1) return 0;
  SPC_REC* obj = c->owner;
  TRAN_INST* inst = obj ? obj->tinst : nullptr;
  if (!inst) return -1;
  int32_t begin;
  int rc;
  if (calc_is_subgrouped(c->type) != 0) {
    // The sum is made in 64 bits because after + 1 would overflow at the largest int32_t. With
    // nothing behind after, the window stays empty and that is a success.
    if (int64_t(after) + 1 > upto) return 0;
    begin = after + 1;
    rc = tmgr_fetch_trans(inst, begin, upto, 1, nullptr, nullptr);
  } else {
    // For upto 100 and size 5 the search starts at 96, and never below 1. The fetch gets begin by
    // address and may move it, so the loops below use the value it leaves.
    begin = upto - c->size + 1 < 1 ? 1 : upto - c->size + 1;
    int32_t last = upto;
    int16_t want = int16_t(c->size - 1 < 0 ? 0 : c->size - 1 > 32767 ? 32767 : c->size - 1);
    rc = tmgr_fetch_subgs(inst, begin, upto, 1, 0, 1, want, &begin, &last);
  }
  if (rc < 0) return rc;
  tmgr_proc_trans(inst, mark_ids, obj, begin, upto);
  // Repeats the bookkeeping of calc_add_tran, one reference for each transaction, so that a later
  // calc_reset or calc_set_window releases exactly what was taken.
  for (TRAN_REC* t = tmgr_find_tran4id(inst, begin, 1); t && t->id <= upto; t = t->next) {
    if (c->first_tran == 0) {
      c->first_tran = t->id;
      c->first_time = tran_first_time(t);
    }
    ++t->refs;
    c->count += t->qty;
    c->last_tran = t->id;
    c->last_time = tran_last_time(t);
  }
  return rc;
}
