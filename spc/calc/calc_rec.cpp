// calc_rec.cpp: creation and release of calculations, their history records and calc tag sets;
// calculation groups, stepping through an object's calculations, the stored-run table of a
// calculation and the trace dump of a history record.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "calc_list.h"
#include "spccell.h"
#include "spccalc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"

// Creates and releases the library's records and finds a way among them. Calculations sit on a
// doubly linked list through prev and next, and some are also chained into groups through
// group_head and group_next, so calc_free must undo both links before the memory goes. Creation
// passes through calc_list::create, and release through calc_list::unlink, which makes freeing a
// record that is not on the given list do nothing. The owner set at creation is required.
int calc_create(CALC_REC** list, CALC_REC** out, SPC_REC* owner) {
  if (!owner) return -1;
  CALC_REC* c = nullptr;
  if (calc_list::create(list, &c) != 0) return -1;
  c->owner = owner;
  *out = c;
  return 0;
}

int calc_hist_create(CALC_HIST_REC** list, CALC_HIST_REC** out) { return calc_list::create(list, out); }

int calc_tags_create(CALC_TAGS** list, CALC_TAGS** out) {
  CALC_TAGS* ts = nullptr;
  if (calc_list::create(list, &ts) != 0) return -1;
  rtdb_init_ref(&ts->type_tag, &ts->type_val, KV_ANALOG, 0, 11018);
  rtdb_init_ref(&ts->name_tag, ts->name_val, KV_MESSAGE, 16, 11016);
  // Unresolved tags must read as unbound, because code that writes results tests rtdb_bound on a
  // tag before using it.
  for (uint32_t* tg : {&ts->calc_trig, &ts->limits_trig, &ts->limits_done, &ts->scroll, &ts->count, &ts->value,
                       &ts->lcl, &ts->ucl, &ts->centre, &ts->rule, &ts->extra, &ts->lsl, &ts->usl, &ts->nominal,
                       &ts->size, &ts->points, &ts->constant, &ts->offset, &ts->scale, &ts->suspend})
    *tg = RTDB_UNBOUND;
  *out = ts;
  return 0;
}

namespace {

// Takes c out of its group: a head hands the group to its next member.
void leave_group(CALC_REC* c) {
  // In a group A, B, C, when A leaves, B and C both get B as head; when B leaves, A is linked to
  // C. A lone head simply clears its own links.
  CALC_REC* head = c->group_head;
  if (!head) return;
  if (head == c) {
    CALC_REC* nh = c->group_next;
    for (CALC_REC* m = nh; m; m = m->group_next) m->group_head = nh;
  } else {
    for (CALC_REC* m = head; m; m = m->group_next)
      if (m->group_next == c) {
        m->group_next = c->group_next;
        break;
      }
  }
  c->group_head = nullptr;
  c->group_next = nullptr;
}

}  // namespace

void calc_free(CALC_REC** list, CALC_REC* c) {
  if (!calc_list::unlink(list, c)) return;
  // Other members may still point at c, so the group is repaired before the memory is freed. The
  // lists c owns are emptied for the same reason: nothing else releases them after the free.
  leave_group(c);
  calc_reset(c);
  cell_free_all(&c->cells);
  while (c->subgs) subg_free_calc(&c->subgs, c->subgs);
  while (c->rules) mntr_free_rule(&c->rules, c->rules);
  while (c->saved_rules) mntr_free_rule(&c->saved_rules, c->saved_rules);
  while (c->hist) calc_hist_free(&c->hist, c->hist);
  std::free(c);
}

void calc_hist_free(CALC_HIST_REC** list, CALC_HIST_REC* h) {
  if (!calc_list::unlink(list, h)) return;
  while (h->rule_hist) mntr_free_rulehist(&h->rule_hist, h->rule_hist);
  std::free(h);
}

void calc_tags_free(CALC_TAGS** list, CALC_TAGS* ts) {
  if (!calc_list::unlink(list, ts)) return;
  while (ts->rule_tags) mntr_free_ruletags(&ts->rule_tags, ts->rule_tags);
  std::free(ts);
}

// A null name matches any name and CALC_ANY_TYPE any type; the first match from first onwards
// wins. Case counts here, unlike in calc_find_group.
CALC_REC* calc_find(CALC_REC* first, int16_t type, const char* name) {
  for (CALC_REC* c = first; c; c = c->next)
    if ((type == CALC_ANY_TYPE || c->type == type) && (!name || std::strcmp(c->name, name) == 0)) return c;
  return nullptr;
}

// Searches the whole list from its start, wherever c stands, for a grouped calculation of the same
// data kind whose name matches without regard to case: "Width" finds the group of "WIDTH". Returns
// -100 when there is none and -1 for a null c.
int calc_find_group(CALC_REC* c, CALC_REC** head) {
  if (!c) return -1;
  CALC_REC* p = c;
  while (p->prev) p = p->prev;
  int16_t kind = calc_type_dorc(c->type, nullptr, 0);
  for (; p; p = p->next)
    if (p->group_head && strcasecmp(p->name, c->name) == 0 && calc_type_dorc(p->type, nullptr, 0) == kind) {
      if (head) *head = p->group_head;
      return 0;
    }
  return -100;
}

// Moves one place and wraps at the ends: in A, B, C a step forward from C gives A, and a step back
// from A gives C. Only the sign of dir counts, so 3 moves as far as 1.
CALC_REC* calc_step(SPC_REC* obj, CALC_REC* c, int32_t dir) {
  if (!obj || !c || dir == 0) return c;
  if (dir > 0) return c->next ? c->next : obj->calcs;
  if (c->prev) return c->prev;
  CALC_REC* last = obj->calcs;
  while (last && last->next) last = last->next;
  return last;
}

BTBL* calc_tran_table(SPC_REC* obj, CALC_REC* c) {
  if (!obj || !c || !obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist) return nullptr;
  int which = calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR ? HT_INSP_TRAN : HT_MEAS_TRAN;
  if (obj->gtbl->common->nhist <= which) return nullptr;
  return obj->gtbl->common->hist[which];
}

void calc_hist_dump(const CALC_HIST_REC* h, int32_t with_rules) {
  if (!h || spc_trace_level < SPC_SEV_TEST) return;
  auto line = [](const char* fmt, MSG_ARG a) { spc_trace(spc_text_fmt(fmt, {a}), SPC_SEV_TEST); };
  spc_trace("Calculation History:", SPC_SEV_TEST);
  line("History ID: %ld", h->hist_id);
  line("   Plan ID: %d", h->plan_id);
  line(" Rule Hist: %ld", h->rule_hist_id);
  line("       LCL: %f", h->lcl);
  line("       UCL: %f", h->ucl);
  line("    Center: %f", h->centre);
  line("       LSL: %f", h->lsl);
  line("       USL: %f", h->usl);
  line("   Nominal: %f", h->nominal);
  line("  Constant: %f", h->constant);
  line("    Offset: %f", h->offset);
  line("     Scale: %f", h->scale);
  if (with_rules == 1) mntr_dump_rulehist(h->rule_hist);
}
