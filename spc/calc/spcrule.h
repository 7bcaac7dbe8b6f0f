// spcrule.h: run rules of a calculation: the rule records, their per-subgroup history entries, the
// violation mask words and the tag sets that show one rule, with their creation and release.
#pragma once

#include <cstdint>

#include "kvdtp.h"
#include "spcdefs.h"
#include "spcrtdb.h"

// A rule applied to one calculation.
struct RULE_REC {
  int16_t rule_id;          // id in RULE_MST; 0 or less until first stored
  char name[17];
  char long_name[33];
  int16_t enable;           // 1 enabled
  int16_t seq;              // order and priority within the calculation
  int16_t filter;           // RULE_EITHER..RULE_NONE
  int16_t type;             // RULE_BEYOND, RULE_WITHIN, RULE_TREND
  int16_t zone;             // 0..4
  int32_t window;           // points inspected
  int32_t needed;           // violations needed
  RULE_REC* next;
  RULE_REC* prev;
};
enum { RULE_EITHER = 0, RULE_UPPER = 1, RULE_LOWER = 2, RULE_BOTH = 3, RULE_NONE = 4 };
enum { RULE_BEYOND = 0, RULE_WITHIN = 1, RULE_TREND = 2 };

// One rule's state at one subgroup.
struct RULE_HIST_REC {
  uint32_t hist_id;         // RULE_HIST
  int16_t rule_id;
  int16_t seq;
  int16_t filter;
  int16_t violation;        // 1 violated
  int16_t spare;            // always written as 0
  RULE_HIST_REC* next;
  RULE_HIST_REC* prev;
};

// One 32-bit word of violation flags: rule r (from 1) is bit (r-1) % 32 of word (r-1) / 32.
struct MASK_REC {
  int16_t word;
  uint32_t mask;
  MASK_REC* next;
  MASK_REC* prev;
};

// The tags of one operator panel row showing one rule of a calculation.
struct RULE_TAGS {
  TAG_REF name_tag;         // 11098, local text name_val; writing a name selects that rule
  char name_val[17];
  uint32_t scroll;
  uint32_t seq, filter, enable, violation;  // 11099 11097 11096 11095
  RULE_REC* rule;           // null while the set shows no rule
  RULE_TAGS* next;
  RULE_TAGS* prev;
};

// Zero-filled record appended at the tail: 0, or -1.
int mntr_new_rule(RULE_REC** list, RULE_REC** out);
int mntr_new_rulehist(RULE_HIST_REC** list, RULE_HIST_REC** out);
int mntr_new_mask(MASK_REC** list, MASK_REC** out);
int mntr_new_ruletags(RULE_TAGS** list, RULE_TAGS** out);
// Detach and free; nothing for a null record, an empty list or a record not in the list.
void mntr_free_rule(RULE_REC** list, RULE_REC* r);
void mntr_free_rulehist(RULE_HIST_REC** list, RULE_HIST_REC* h);
void mntr_free_mask(MASK_REC** list, MASK_REC* m);
void mntr_free_ruletags(RULE_TAGS** list, RULE_TAGS* ts);
// The first entry with that rule id / word number, else a new one (the caller fills the key); null
// for a null list or no memory.
RULE_HIST_REC* mntr_get_rulehist(RULE_HIST_REC** list, int16_t rule_id);
MASK_REC* mntr_get_mask(MASK_REC** list, int16_t word);
// Trace dumps at level 7.
void mntr_dump_rules(const RULE_REC* list);
void mntr_dump_rulehist(const RULE_HIST_REC* list);

// ---- rule definitions (the task's list, RULE_DEF of spccfg.h) ----
struct RULE_DEF;
// Appends the five built-in definitions.
void mntr_load_builtin(RULE_DEF** list);
// Merges the definitions of spcudrr into the list (a name already there is redefined).
void mntr_load_ruledefs(RULE_DEF** list, TASK_REC* t);
// The task's definition of that name (ignoring case), else read from spcudrr into the task's list:
// 0, -1 (no definitions in spcudrr), -2 (no memory), -100 (not configured).
int mntr_read_ruledef(RULE_DEF** out, const char* name, TASK_REC* t, const char* obj_name);
// Exact search by short name: 0, -100 none, -1 missing argument.
int mntr_find_ruledef_name(RULE_DEF* list, const char* name, RULE_DEF** out);
// The definition of a stored rule id (through RULE_MST when no definition has it yet): 0, 100 none,
// -1 the name lookup failed.
int mntr_find_ruledef(TASK_REC* t, const RULE_HIST_REC* h, RULE_DEF** out);
// The definition of the entry with the highest sequence: as mntr_find_ruledef; 100 for an empty list.
int mntr_top_ruledef(TASK_REC* t, const RULE_HIST_REC* list, RULE_DEF** out);
void mntr_dump_ruledef(const RULE_DEF* list);
void mntr_free_ruledefs(RULE_DEF** list);

// ---- filters, zones, tag sets ----
int mntr_check_filter(int16_t filter);
// 1 valid, 0 invalid (reported, NONE taken), -1 missing rule.
int mntr_set_filter(TASK_REC* t, RULE_REC* r, int16_t filter);
// The zone widths of the point's limits (either output may be null): 0, -1.
int mntr_zone_sigma(const SUBG_CALC* s, double* upper, double* lower);
// Band test of one point: bit 1 upper side, bit 2 lower side; -1 for an unknown zone or type.
enum { MNTR_UPPER = 1, MNTR_LOWER = 2 };
int mntr_test_zone(const RULE_REC* r, const SUBG_CALC* s);
// Writes the rule (or none) into the tag set and binds the set to it.
void mntr_show_rule(TASK_REC* t, RULE_REC* r, RULE_TAGS* ts, CALC_REC* c);

// Rule id r (from 1) in the mask words: word (r - 1) / 32, bit (r - 1) % 32.
inline int16_t mntr_mask_word(int32_t rule_id) { return int16_t((rule_id - 1) / 32); }
inline uint32_t mntr_mask_bit(int32_t rule_id) { return 1u << ((rule_id - 1) % 32); }
inline int32_t mntr_mask_rule(int16_t word, int bit) { return 32 * word + bit + 1; }

// ---- rule history and violation masks ----
struct CALC_HIST_REC;
// The rule's id in RULE_MST (add 1: the name added when absent; 0: 0 when absent), kept in the
// rule: the id, or -1.
int mntr_rule_id(SPC_REC* obj, RULE_REC* r, int add);
// Sorted by sequence: LIST_TAIL largest first, LIST_HEAD smallest first.
int mntr_sort_rules(RULE_REC** list, int mode);
int mntr_sort_rulehist(RULE_HIST_REC** list, int mode);
// The enabled rules of the point's calculation stored under a new rule history id (*out_id, -1
// when none) into list and announced: the last row write's result, 0 without an enabled rule, -1.
int mntr_store_rulehist(SPC_REC* obj, SUBG_CALC* sc, int32_t* out_id, RULE_HIST_REC** list);
// The stored rules of that rule history id into list: 0 (also for an id below 1), -1.
int mntr_fetch_rulehist(SPC_REC* obj, CALC_REC* c, RULE_HIST_REC** list, int32_t id);
// 0 when the enabled rules are those of the record's rule history, else 100.
int mntr_rules_changed(SPC_REC* obj, CALC_REC* c, const CALC_HIST_REC* h);
// History ids, sequences and filters of the list copied into the point's entries of the same rule.
int mntr_merge_hist(SUBG_CALC* sc, const RULE_HIST_REC* list);
// The mask words stored for the point and announced: the last row write's result, -1.
int mntr_store_masks(SPC_REC* obj, SUBG_CALC* sc, MASK_REC* masks);

// ---- evaluation ----
// The rule at point s over the valid points from s towards older ones: 2 violated (its entry and
// the point's changed flag set), 0 not violated, -1 too few points or no entry.
int mntr_eval_rule(const RULE_REC* r, SUBG_CALC* s);
// Sorts the rules (largest sequence first) and evaluates every enabled one at every point: 0, -1.
int mntr_apply_rules(CALC_REC* c);
// Enough points for the largest window of the rules, filled from the stored subgroups and
// recomputed under their histories: 0, or the fetch's failure.
int mntr_prepare_subgs(CALC_REC* c);

// ---- run-rule tag sets ----
struct CALC_TAGS;
// The rule reached from the row's rule in the direction (stopping at a rule named as the row's
// local name text; back at the start: one step), null when the row shows none.
RULE_REC* mntr_step_rule(CALC_REC* c, RULE_TAGS* rt, int32_t dir);
// Trigger handlers of a row's scroll and name tags; words {SPC object, CALC_TAGS, RULE_TAGS}.
void mntr_scroll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
void mntr_select(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// The value into that tag of every other row showing the changed row's rule, through the keyword
// map when one is given (a message tag shows the keyword): 0, -1.
struct KMAP;
int mntr_write_peer_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, RULE_TAGS* changed,
                         uint32_t RULE_TAGS::*tag, double v, int16_t name, const KMAP* map = nullptr);
// Stored violations of the calculation instance over the count (below 1: all) points from first
// into their rule entries: 0 (also when the points hold no transactions), -1 none stored or failure.
int mntr_fetch_viol(SPC_REC* obj, SUBG_CALC* first, int32_t count);
// The owning calculation's mask words into the point's rule entries: 0, -1.
int mntr_unpack_mask(SUBG_CALC* s);
