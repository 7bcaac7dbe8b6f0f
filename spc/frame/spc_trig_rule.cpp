// spc_trig_rule.cpp: the tags of a run-rule tag set through which the operator changes the rule it
// shows: its sequence, its filter and whether it is enabled. An application takes the change and
// shows it in the other rows that show the rule; a chart applies its rules again at once, or,
// while its calculation is suspended, changes the copy of the rule saved at the suspension, which
// the rule takes when the operator resumes. A value not taken is written back.
#include <cmath>
#include <cstring>

#include "spccalc.h"
#include "spcchart.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

constexpr int OPTS = RTDB_OWN;

struct RULE_FIELD {
  const char* who;
  uint32_t RULE_TAGS::*tag;
  int name;
  int16_t RULE_REC::*field;
  const KMAP* map;  // null: a number
};

const RULE_FIELD SEQ{"trig_change_seq", &RULE_TAGS::seq, 11099, &RULE_REC::seq, nullptr};
const RULE_FIELD FILTER{"trig_change_filter", &RULE_TAGS::filter, 11097, &RULE_REC::filter, &kmap_rule_filter};
const RULE_FIELD ENABLE{"trig_enable_rule", &RULE_TAGS::enable, 11096, &RULE_REC::enable, &kmap_bool};

void write_back(TASK_REC* t, KVDTP_TAG* elem, const RULE_FIELD& d, int16_t v) {
  if (d.map) kmap_write_tag(t, &elem->tag, d.map, v, OPTS, d.name);
  else rtdb_write_dbl(t, &elem->tag, v, OPTS, d.name);
}

// The new value: the sequence truncated, the filter only when the map knows it, the enable state
// as the boolean map gives it (anything it does not know disables the rule).
bool read_value(TASK_REC* t, KVDTP_TAG* elem, KVDTP_VALUE* value, const RULE_FIELD& d, int16_t* out) {
  if (!d.map) {
    double v = 0;
    if (rtdb_conv_dbl(t, uint16_t(elem->kind), value, d.name, &v) != 0) return false;
    *out = rtdb_to_i16(std::trunc(v));
    return true;
  }
  int32_t id = 0;
  const int rc = kmap_read_val(t, uint16_t(elem->kind), d.map, value, d.name, &id);
  *out = int16_t(id);
  return rc == 0 || d.map == &kmap_bool;
}

RULE_REC* saved_copy(CALC_REC* c, const RULE_REC* r) {
  for (RULE_REC* s = c->saved_rules; s; s = s->next)
    if (std::strcmp(s->name, r->name) == 0) return s;
  return nullptr;
}

// The field set on the rule; the filter through mntr_set_filter: false when it was not taken.
bool set_field(TASK_REC* t, RULE_REC* r, const RULE_FIELD& d, int16_t v) {
  if (&d == &FILTER) return mntr_set_filter(t, r, v) == 1;
  r->*d.field = v;
  return true;
}

void change_rule(const RULE_FIELD& d, KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  KVDTP_WORD* w = trig_words(nwords, words, 3, d.who);
  if (!w || !elem || !value) return;
  auto* obj = reinterpret_cast<SPC_REC*>(w[0]);
  auto* ts = reinterpret_cast<CALC_TAGS*>(w[1]);
  auto* rt = reinterpret_cast<RULE_TAGS*>(w[2]);
  TASK_REC* t = obj->task;
  if (!t) return;
  CALC_REC* c = ts->calc;
  RULE_REC* r = rt->rule;
  if (!c || !r) {
    trig_clear_tag(t, &elem->tag, d.name);
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7401, {c ? c->name : ""}), SPC_SEV_WARN);
    return;
  }
  int16_t v = 0;
  if (spc_change_refused(obj) || !read_value(t, elem, value, d, &v)) return write_back(t, elem, d, r->*d.field);
  if (obj->kind == SPC_KIND_CHART && c->suspend) {
    RULE_REC* s = saved_copy(c, r);
    if (&d == &FILTER && !mntr_check_filter(v)) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7406, {int(v), r->name}), SPC_SEV_WARN);
      return write_back(t, elem, d, (s ? s : r)->*d.field);
    }
    if (!s) return write_back(t, elem, d, r->*d.field);
    s->*d.field = v;
    c->pending |= CALC_PEND_RULES;
    return;
  }
  if (!set_field(t, r, d, v)) return write_back(t, elem, d, r->*d.field);
  if (obj->kind == SPC_KIND_CHART) {
    mntr_apply_rules(c);
    if (obj->ginfo && obj->ginfo->calc == c) chrt_refresh(obj);
  } else {
    mntr_write_peer_tags(obj, obj->calc_tags, ts, rt, d.tag, v, int16_t(d.name), d.map);
  }
}

}  // namespace

void trig_change_seq(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) { change_rule(SEQ, e, v, n, w); }
void trig_change_filter(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) { change_rule(FILTER, e, v, n, w); }
void trig_enable_rule(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) { change_rule(ENABLE, e, v, n, w); }
