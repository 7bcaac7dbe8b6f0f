// subg_rec.cpp: the life of a subgroup calculation: creation, clearing (which releases what it
// holds on the transactions and its rule history) and release.
#include <cstdlib>
#include <cstring>

#include "calc_list.h"
#include "spccalc.h"
#include "spccause.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctmgr.h"

namespace {

// Yields null when the calculation or its object is not set, and the callers then leave out the
// work on transactions.
TRAN_INST* inst_of(const SUBG_CALC* s) {
  return s->owner && s->owner->owner ? s->owner->owner->tinst : nullptr;
}

}  // namespace

// A record that cannot be linked is freed here and the code of list_attach is returned; *out is
// written only on success.
int subg_new_calc(SUBG_CALC** list, SUBG_CALC** out, int mode, CALC_REC* c) {
  if (!list || !out) return -1;
  SUBG_CALC* s = static_cast<SUBG_CALC*>(spc_zalloc(sizeof(SUBG_CALC)));
  if (!s) return -1;
  s->owner = c;
  int rc = list_attach(list, &s, offsetof(SUBG_CALC, next), offsetof(SUBG_CALC, prev), mode);
  if (rc != 0) {
    std::free(s);
    return rc;
  }
  *out = s;
  return rc;
}

// The tail is searched for once and each record is linked straight behind it, so n records cost n
// steps. On -1 the records appended so far stay in the list, and the caller still has to free
// them.
int subg_append_calcs(SUBG_CALC** list, int32_t n, CALC_REC* c, int16_t task) {
  if (!list) return -1;
  SUBG_CALC* last = *list;
  while (last && last->next) last = last->next;
  for (int32_t i = 0; i < n; ++i) {
    // Polled at i = 1023, 2047 and so on, so a short list never asks; task -1 turns the poll off.
    if (task != -1 && i % 1024 == 1023 && kv_test_term(task) != 0) return -1;
    SUBG_CALC* s = static_cast<SUBG_CALC*>(spc_zalloc(sizeof(SUBG_CALC)));
    if (!s) return -1;
    s->owner = c;
    s->prev = last;
    if (last) last->next = s;
    else *list = s;
    last = s;
  }
  return 0;
}

void subg_clear_calc(SUBG_CALC* s) {
  if (!s) {
    if (spc_trace_level >= SPC_SEV_TEST) spc_trace("subg_clear_calc: subgcalc_ptr == NULL ", SPC_SEV_TEST);
    return;
  }
  // The releases need first_tran and last_tran, so they must come before the memset below zeroes
  // the range.
  if (TRAN_INST* inst = inst_of(s)) {
    if (s->aux == 1) {
      tmgr_deref_aux(inst, s->first_tran, s->last_tran, 1);
      s->aux = 0;
    }
    // An empty subgroup (first id 0) holds no references.
    if (s->first_tran > 0) tmgr_deref_trans(inst, s->first_tran, s->last_tran, 0);
  }
  while (s->rule_hist) mntr_free_rulehist(&s->rule_hist, s->rule_hist);
  cause_free_all(&s->causes);
  // Owner and links survive the wipe, so a cleared record keeps its place in the list and can be
  // filled again.
  CALC_REC* owner = s->owner;
  SUBG_CALC* next = s->next;
  SUBG_CALC* prev = s->prev;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->owner = owner;
  s->next = next;
  s->prev = prev;
}

void subg_free_calc(SUBG_CALC** list, SUBG_CALC* s) {
  if (!list || !*list || !s) return;
  bool listed = false;
  // Callers free from the head of long lists: the search stops at the record, or freeing a
  // whole list would take n*n/2 steps.
  for (SUBG_CALC* p = *list; p && !listed; p = p->next)
    if (p == s) listed = true;
  if (!listed) return;
  // Clearing keeps the links, which list_detach still needs.
  subg_clear_calc(s);
  if (list_detach(list, s, offsetof(SUBG_CALC, next), offsetof(SUBG_CALC, prev)) == 0) std::free(s);
}

int32_t subg_count(const SUBG_CALC* first) {
  int32_t n = 0;
  for (const SUBG_CALC* s = first; s; s = s->next) ++n;
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("%s Count = %d", {spc_msg_text(13010), n}), SPC_SEV_TEST);
  return n;
}

// Adds one reference to each loaded transaction of the range, which subg_clear_calc later gives
// back. Nothing here releases earlier references, so a second call without a clear in between
// would count them twice.
void subg_ref_trans(SUBG_CALC* s) {
  TRAN_INST* inst = s ? inst_of(s) : nullptr;
  if (!inst) return;
  s->qty = 0;
  s->first_time = s->last_time = 0;
  TRAN_REC* t = tmgr_find_tran4id(inst, s->first_tran, 1);
  if (!t) return;
  s->first_time = tran_first_time(t);
  for (; t && t->id <= s->last_tran; t = t->next) {
    t->refs++;
    s->qty += t->qty;
    s->last_time = tran_last_time(t);
  }
}

// Only the filled records at the front are turned round: A B C followed by two empty ones becomes
// C B A, with the empty ones still at the end.
void subg_reverse(SUBG_CALC* first) {
  if (!first) return;
  SUBG_CALC* last = first;
  while (last->next && last->next->first_tran >= 1) last = last->next;
  // Swap everything but the links, from both ends inward.
  const size_t body = offsetof(SUBG_CALC, next);
  static_assert(offsetof(SUBG_CALC, prev) == offsetof(SUBG_CALC, next) + sizeof(SUBG_CALC*));
  // An odd count ends with a and b on the same record. With four, the swaps are 1-4 and 2-3, then
  // a is 3 and b is 2, which the a->prev test catches.
  for (SUBG_CALC *a = first, *b = last; a != b && a->prev != b; a = a->next, b = b->prev) {
    unsigned char tmp[offsetof(SUBG_CALC, next)];
    std::memcpy(tmp, static_cast<void*>(a), body);
    std::memcpy(static_cast<void*>(a), static_cast<void*>(b), body);
    std::memcpy(static_cast<void*>(b), tmp, body);
  }
}

void subg_to_hist(const SUBG_CALC* s, CALC_HIST_REC* h) {
  if (!s || !h) return;
  *h = CALC_HIST_REC{};
  h->hist_id = s->hist_id;
  h->rule_hist_id = -1;
  h->lcl = s->lcl;
  h->ucl = s->ucl;
  h->centre = s->centre;
  h->lsl = s->lsl;
  h->usl = s->usl;
  h->nominal = s->nominal;
  h->constant = s->constant;
  h->offset = s->offset;
  h->scale = s->scale;
  h->limit_flags = s->limit_flags;
  // Only the excluded bit is carried over; an invalid subgroup gets state 0 like a normal one.
  h->state = (s->status & SUBG_EXCLUDED) ? CALC_EXCLUDE : 0;
}
