// mntr_tags.cpp: the run-rule tag sets of an operator panel: paging through the rules of the
// shown calculation, selecting one by name, and copying a changed setting to the other rows that
// show the same rule.
#include <strings.h>

#include <cstring>

#include "spccalc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"

namespace {

constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

// The handlers cast these three words to pointers and use them unchecked, so a null one is refused
// here; words past the third are ignored.
bool words_ok(int16_t nwords, KVDTP_WORD* words) {
  if (nwords < 3 || !words) return false;
  for (int i = 0; i < 3; i++)
    if (!words[i]) return false;
  return true;
}

// Treats the linear list as a ring: with rules A, B, C, forward from C gives A and backward from A
// gives C. Direction 0 stays on r.
RULE_REC* next_rule(CALC_REC* c, RULE_REC* r, int32_t dir) {
  if (dir == 0 || !r) return r;
  if (dir > 0) return r->next ? r->next : c->rules;
  if (r->prev) return r->prev;
  RULE_REC* last = c->rules;
  while (last && last->next) last = last->next;
  return last;
}

void type_key(const CALC_REC* c, char (&key)[17]) {
  key[0] = '\0';
  if (c) kmap_get_key(&kmap_calc_type, c->type, key, 16);
  key[16] = '\0';
}

}  // namespace

// Looks for the next rule whose name equals the row's name_val, ignoring case. If the ring comes
// back to the start without a match, the plain neighbour is taken instead; direction 0, or a list
// of one rule, gives the same rule again. rt->rule must be in c's list, since coming back to it is
// what ends an unmatched search.
RULE_REC* mntr_step_rule(CALC_REC* c, RULE_TAGS* rt, int32_t dir) {
  if (!c || !rt || !rt->rule) return nullptr;
  RULE_REC* start = rt->rule;
  RULE_REC* r = next_rule(c, start, dir);
  while (r && r != start && strcasecmp(r->name, rt->name_val) != 0) r = next_rule(c, r, dir);
  if (r == start) r = next_rule(c, start, dir);
  return r;
}

void mntr_scroll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  if (!words_ok(nwords, words) || !elem || !value) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5007, {"mntr_scroll"}), SPC_SEV_CODE);
    return;
  }
  auto* obj = reinterpret_cast<SPC_REC*>(words[0]);
  auto* ct = reinterpret_cast<CALC_TAGS*>(words[1]);
  auto* rt = reinterpret_cast<RULE_TAGS*>(words[2]);
  TASK_REC* t = obj->task;
  double v = 0;
  // A value that cannot be converted counts as 0, which shows the current rule again.
  if (rtdb_conv_dbl(t, uint16_t(elem->kind), value, 11100, &v) != 0) v = 0;
  const int32_t dir = v > 0 ? 1 : v < 0 ? -1 : 0;
  if (!rtdb_bound(rt->name_tag.tag)) return;
  CALC_REC* c = ct->calc;
  // A row that shows no rule yet starts at the head of the list, whatever the direction.
  if (!rt->rule) {
    if (!c) spc_report(t, &obj->msg_tag, spc_msg_fmt(7301, {obj->app_name}), SPC_SEV_WARN);
    else if (!c->rules) spc_report(t, &obj->msg_tag, spc_msg_fmt(7401, {c->name}), SPC_SEV_WARN);
    else mntr_show_rule(t, c->rules, rt, c);
    return;
  }
  // Without a calculation the step gives null, and mntr_show_rule then clears the row and unbinds
  // its rule.
  mntr_show_rule(t, mntr_step_rule(c, rt, dir), rt, c);
  if (rtdb_bound(rt->scroll)) rtdb_write_dbl(t, &rt->scroll, 0.0, TAG_OPTS, 11100);
}

void mntr_select(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  if (!words_ok(nwords, words) || !elem || !value) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5007, {"mntr_select"}), SPC_SEV_CODE);
    return;
  }
  auto* obj = reinterpret_cast<SPC_REC*>(words[0]);
  auto* ct = reinterpret_cast<CALC_TAGS*>(words[1]);
  auto* rt = reinterpret_cast<RULE_TAGS*>(words[2]);
  TASK_REC* t = obj->task;
  CALC_REC* c = ct->calc;
  char text[RTDB_TEXT_SIZE + 1] = "";
  if (elem->kind == KV_MESSAGE) {
    rtdb_conv_text(t, KV_MESSAGE, value, 11098, text, sizeof text);
    // The match is case-sensitive here, unlike the stepping in mntr_step_rule; a null calculation
    // simply finds nothing.
    for (RULE_REC* r = c ? c->rules : nullptr; r; r = r->next)
      if (std::strcmp(r->name, text) == 0) {
        mntr_show_rule(t, r, rt, c);
        return;
      }
  } else {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7124, {spc_msg_text(11098)}), SPC_SEV_WARN);
  }
  char key[17];
  type_key(c, key);
  spc_report(t, &obj->msg_tag, spc_msg_fmt(7402, {text, key, c ? c->name : ""}), SPC_SEV_WARN);
  // rt->rule has not been touched on this path, so the refused text is replaced by the name of the
  // rule still bound, or by an empty text.
  rtdb_put_text(t, &rt->name_tag, rt->rule ? rt->rule->name : "", RTDB_BOTH, TAG_OPTS);
}

// Rows are matched by calculation and rule pointer, not by name. The member pointer selects which
// setting is written, and with a map v is cut to an integer and written through it. The result is
// 0 even when no other row matched.
int mntr_write_peer_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, RULE_TAGS* changed,
                         uint32_t RULE_TAGS::*tag, double v, int16_t name, const KMAP* map) {
  if (!obj || !src || !changed || !tag) return -1;
  for (CALC_TAGS* ts = list; ts; ts = ts->next) {
    if (ts->calc != src->calc) continue;
    for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
      // The source's own set is searched too, as another of its rows may show the same rule; only
      // the changed row is skipped.
      if (rt == changed || !rt->rule || rt->rule != changed->rule || !rtdb_bound(rt->*tag)) continue;
      if (map) kmap_write_tag(obj->task, &(rt->*tag), map, int32_t(v), TAG_OPTS, name);
      else rtdb_write_dbl(obj->task, &(rt->*tag), v, TAG_OPTS, name);
    }
  }
  return 0;
}
