// spc_trig_select.cpp: the type and name tags of a calc tag set, through which the operator
// chooses the calculation the set shows or renames it. In a disabled application they rename the
// calculation the set shows (refusing a type and name that another calculation has); in an
// enabled or plan-overridden one they only choose among the calculations there are.
//
// Each handler is bound twice to its tag: the first call marks the set, the second does the work.
// When both tags change in one pass the calls run type mark, name mark, name work, type work, so
// the type handler works with the new name already in the set.
#include <cstdio>
#include <string>

#include "spccalc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

constexpr int OPTS = RTDB_OWN;

// The first of the two calls marks the set and answers false; the second clears the mark.
bool second_call(CALC_TAGS* ts, uint8_t bit) {
  if (!(ts->phase & bit)) {
    ts->phase |= bit;
    return false;
  }
  ts->phase &= uint8_t(~bit);
  return true;
}

// Under the plan's values or as monitored: the tags choose, they do not rename.
bool guarded(const SPC_REC* obj) { return obj->key_lock == 1 || obj->plan_override == 1; }
bool renames_refused(const SPC_REC* obj) { return obj->state != SPC_ST_DISABLED || obj->plan_override == 1; }

int16_t shown_type(const CALC_TAGS* ts) { return ts->calc ? ts->calc->type : int16_t(-1); }
const char* shown_name(const CALC_TAGS* ts) { return ts->calc ? ts->calc->name : ""; }

void show_type(SPC_REC* obj, CALC_TAGS* ts, int16_t type) {
  kmap_write_tv(obj->task, &ts->type_tag, &kmap_calc_type, type, RTDB_BOTH, OPTS);
}
void show_name(SPC_REC* obj, CALC_TAGS* ts, const char* name) {
  rtdb_put_text(obj->task, &ts->name_tag, name, RTDB_BOTH, OPTS);
}

void report(SPC_REC* obj, int msg, const std::string& text) {
  spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(msg, {text}), SPC_SEV_WARN);
}

// No calculation to rename: the set shows none (7306).
void show_none(SPC_REC* obj, CALC_TAGS* ts) {
  calc_bind_tags(obj, nullptr, ts);
  spc_report(obj->task, &obj->msg_tag, spc_msg_text(7306), SPC_SEV_WARN);
}

void put(SPC_REC* obj, const uint32_t* tag, double v, int name) {
  if (rtdb_bound(*tag)) rtdb_write_dbl(obj->task, tag, v, OPTS, name);
}

void type_work(SPC_REC* obj, CALC_TAGS* ts, KVDTP_TAG* elem, KVDTP_VALUE* value) {
  TASK_REC* t = obj->task;
  int32_t id = -1;
  if (kmap_read_val(t, uint16_t(elem->kind), &kmap_calc_type, value, 11054, &id) != 0) {
    char text[17] = "";
    rtdb_conv_text(t, uint16_t(elem->kind), value, 11018, text, int(sizeof text));
    if (!text[0] && !guarded(obj)) {
      // No type: the calculation keeps the name the set holds (a name changed with the type
      // is in the set already).
      trig_rename_calc(obj, ts, -1, ts->name_val);
      return;
    }
    report(obj, 7302, text);
    show_type(obj, ts, shown_type(ts));
    if (rtdb_bound(ts->name_tag.tag)) show_name(obj, ts, shown_name(ts));
    return;
  }
  const int16_t type = int16_t(id);
  if (CALC_REC* found = calc_find(obj->calcs, type, ts->name_val)) {
    if (renames_refused(obj)) {
      calc_bind_tags(obj, found, ts);
      return;
    }
    const std::string wanted = ts->name_val;
    show_type(obj, ts, shown_type(ts));
    show_name(obj, ts, shown_name(ts));
    if (found != ts->calc) report(obj, 7307, wanted);
    return;
  }
  if (guarded(obj)) {
    CALC_REC* first = rtdb_bound(ts->name_tag.tag) ? calc_find(obj->calcs, type, nullptr) : nullptr;
    if (first) {
      calc_bind_tags(obj, first, ts);
      return;
    }
    char text[17] = "";
    rtdb_conv_text(t, uint16_t(elem->kind), value, 11018, text, int(sizeof text));
    show_type(obj, ts, shown_type(ts));
    report(obj, 7303, text);
    return;
  }
  if (!ts->calc) return show_none(obj, ts);
  trig_rename_calc(obj, ts, type, ts->name_val);
}

void name_work(SPC_REC* obj, CALC_TAGS* ts) {
  if (CALC_REC* found = calc_find(obj->calcs, ts->type_val, ts->name_val)) {
    if (renames_refused(obj)) {
      calc_bind_tags(obj, found, ts);
      return;
    }
    const std::string wanted = ts->name_val;
    show_name(obj, ts, shown_name(ts));
    if (found != ts->calc) report(obj, 7307, wanted);
    return;
  }
  if (guarded(obj)) {
    CALC_REC* first = rtdb_bound(ts->type_tag.tag) ? calc_find(obj->calcs, CALC_ANY_TYPE, ts->name_val) : nullptr;
    if (first) {
      calc_bind_tags(obj, first, ts);
      return;
    }
    report(obj, 7303, ts->name_val);
    show_name(obj, ts, shown_name(ts));
    return;
  }
  if (!ts->calc) return show_none(obj, ts);
  trig_rename_calc(obj, ts, ts->type_val, ts->name_val);
}

}  // namespace

void trig_change_calcname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_change_calcname", &s)) return;
  if (second_call(s.ts, CALC_PHASE_TYPE)) type_work(s.obj, s.ts, elem, value);
}

void trig_change_calcdorc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_change_calcdorc", &s)) return;
  CALC_TAGS* ts = s.ts;
  rtdb_conv_text(s.obj->task, uint16_t(elem->kind), value, 11016, ts->name_val, int(sizeof ts->name_val));
  if (!second_call(ts, CALC_PHASE_NAME)) return;
  // The type changed in the same pass: its handler, which runs next, works with both new values,
  // so that a pair it refuses leaves the calculation as it was.
  if (ts->phase & CALC_PHASE_TYPE) return;
  name_work(s.obj, ts);
}

int trig_rename_calc(SPC_REC* obj, CALC_TAGS* ts, int16_t type, const char* name) {
  if (!obj || !ts || !ts->calc || !obj->task) return -1;
  CALC_REC* c = ts->calc;
  c->type = type;
  if (name && name != c->name) std::snprintf(c->name, sizeof c->name, "%s", name);
  if (type > 0) {
    show_type(obj, ts, type);
    c->flags &= uint8_t(~CALC_NOTYPE);
    // The parameters in force are checked again for the new type; a fallback is shown.
    if (calc_set_cnst(obj, c, c->constant) == 0) {
      put(obj, &ts->constant, c->constant, 11014);
      calc_write_peer_tags(obj, obj->calc_tags, ts, &CALC_TAGS::constant, c->constant, 11014);
    }
    if (calc_set_size(obj, c, c->size) == 0) {
      put(obj, &ts->size, c->size, 11024);
      calc_write_group_tags(obj, obj->calc_tags, ts, &CALC_TAGS::size, c->size, 11024);
    }
  } else {
    c->flags |= CALC_NOTYPE;
  }
  // Every other set that shows the calculation follows, its local name too: a later change of
  // its type searches with that name.
  for (CALC_TAGS* o = obj->calc_tags; o; o = o->next) {
    if (o == ts || o->calc != c) continue;
    show_type(obj, o, c->type);
    show_name(obj, o, c->name);
  }
  return 0;
}
