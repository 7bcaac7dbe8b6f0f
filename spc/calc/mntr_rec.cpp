// mntr_rec.cpp: creation, release and find-or-add of the run-rule records of a calculation.
#include <cstdlib>

#include "calc_list.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcrule.h"

int mntr_new_rule(RULE_REC** list, RULE_REC** out) { return calc_list::create(list, out); }
int mntr_new_rulehist(RULE_HIST_REC** list, RULE_HIST_REC** out) { return calc_list::create(list, out); }
int mntr_new_mask(MASK_REC** list, MASK_REC** out) { return calc_list::create(list, out); }

// Initialises the tags before handing the record out: the name tag is tied to the record's own
// name_val, and the others start unbound. *out is written only on success.
int mntr_new_ruletags(RULE_TAGS** list, RULE_TAGS** out) {
  RULE_TAGS* ts = nullptr;
  if (calc_list::create(list, &ts) != 0) return -1;
  rtdb_init_ref(&ts->name_tag, ts->name_val, KV_MESSAGE, 16, 11098);
  for (uint32_t* tg : {&ts->scroll, &ts->seq, &ts->filter, &ts->enable, &ts->violation}) *tg = RTDB_UNBOUND;
  *out = ts;
  return 0;
}

// The record is freed only if unlink reports that it took it out of this list. The other release
// functions here follow the same rule.
void mntr_free_rule(RULE_REC** list, RULE_REC* r) {
  if (calc_list::unlink(list, r)) std::free(r);
}
void mntr_free_rulehist(RULE_HIST_REC** list, RULE_HIST_REC* h) {
  if (calc_list::unlink(list, h)) std::free(h);
}
void mntr_free_mask(MASK_REC** list, MASK_REC* m) {
  if (calc_list::unlink(list, m)) std::free(m);
}
void mntr_free_ruletags(RULE_TAGS** list, RULE_TAGS* ts) {
  if (calc_list::unlink(list, ts)) std::free(ts);
}

// Returns the entry of the rule, adding one when there is none. A new entry does not get its
// rule_id here: the caller must set it, or the next search will miss the entry and add another.
// Null means no list or a failed creation, which is reported.
RULE_HIST_REC* mntr_get_rulehist(RULE_HIST_REC** list, int16_t rule_id) {
  if (!list) return nullptr;
  for (RULE_HIST_REC* h = *list; h; h = h->next)
    if (h->rule_id == rule_id) return h;
  RULE_HIST_REC* h = nullptr;
  if (mntr_new_rulehist(list, &h) == 0) return h;
  spc_report(nullptr, nullptr, spc_msg_fmt(15410, {spc_msg_text(16607)}), SPC_SEV_CODE);
  return nullptr;
}

// Works as mntr_get_rulehist does, keyed by word; the caller has to set the word of a new mask.
MASK_REC* mntr_get_mask(MASK_REC** list, int16_t word) {
  if (!list) return nullptr;
  for (MASK_REC* m = *list; m; m = m->next)
    if (m->word == word) return m;
  MASK_REC* m = nullptr;
  if (mntr_new_mask(list, &m) == 0) return m;
  spc_report(nullptr, nullptr, spc_msg_fmt(15410, {spc_msg_text(16621)}), SPC_SEV_CODE);
  return nullptr;
}

namespace {

// The buffer is emptied first so that it never shows the key of the rule before. The result points
// into buf and lasts only until the next call with the same buffer.
const char* filter_key(int16_t f, char* buf) {
  buf[0] = '\0';
  kmap_get_key(&kmap_rule_filter, f, buf, KMAP_KEY_SIZE);
  return buf;
}

}  // namespace

void mntr_dump_rules(const RULE_REC* list) {
  // Leaves before any text is formatted, so the dump costs almost nothing at lower trace levels.
  if (spc_trace_level < SPC_SEV_TEST) return;
  // One byte longer than the size given to the lookup and zeroed, so a key that fills the whole
  // size still ends in a zero.
  char key[KMAP_KEY_SIZE + 1] = {};
  for (const RULE_REC* r = list; r; r = r->next) {
    spc_trace(spc_text_fmt("Rule %s: Seq=%d, Enable=%d, Filter=%s", {r->name, r->seq, r->enable, filter_key(r->filter, key)}),
              SPC_SEV_TEST);
    spc_trace(spc_text_fmt("       : Type=%d, Zone=%d, %ld of %ld", {r->type, r->zone, r->needed, r->window}), SPC_SEV_TEST);
  }
}

void mntr_dump_rulehist(const RULE_HIST_REC* list) {
  if (spc_trace_level < SPC_SEV_TEST) return;
  char key[KMAP_KEY_SIZE + 1] = {};
  spc_trace("Run Rule History:", SPC_SEV_TEST);
  for (const RULE_HIST_REC* h = list; h; h = h->next) {
    spc_trace(spc_text_fmt("  ID:   %ld", {h->hist_id}), SPC_SEV_TEST);
    spc_trace(spc_text_fmt("  Rule: %d", {h->rule_id}), SPC_SEV_TEST);
    spc_trace(spc_text_fmt("  Seq:  %d", {h->seq}), SPC_SEV_TEST);
    // The filter's number is printed beside its key, so a value without a key can still be read
    // from the trace.
    spc_trace(spc_text_fmt("  Filt: %s <%d>", {filter_key(h->filter, key), h->filter}), SPC_SEV_TEST);
  }
}
