// spc_trig_suspend.cpp: the suspension of an ad hoc chart's calculation. While it is suspended the
// chart is held, the operator's changes stay in the tags of the calc tag set (and in copies of
// the rules) and what they call for is noted; resuming takes them all and does the work at once,
// discarding writes the calculation's values back into the tags.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "spcchart.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"
#include "trig_values.h"

namespace {

constexpr int OPTS = RTDB_OWN;

void set_state(SPC_REC* chart, int16_t state) {
  rtdb_put_dbl(chart->task, &chart->state_tag, state, RTDB_BOTH, RTDB_FORCED | OPTS);
}

void report(SPC_REC* chart, int msg, const CALC_REC* c) {
  char key[17] = "";
  calc_type_dorc(c->type, key, sizeof key);
  spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(msg, {key, c->name}), SPC_SEV_INFO);
}

void put(TASK_REC* t, const uint32_t* tag, double v, int name) {
  if (rtdb_bound(*tag)) rtdb_write_dbl(t, tag, v, OPTS, name);
}

void free_saved(CALC_REC* c) {
  while (c->saved_rules) mntr_free_rule(&c->saved_rules, c->saved_rules);
}

// Copies of the rules as they are now: what the operator changes while the calculation is
// suspended goes into them.
void save_rules(SPC_REC* chart, CALC_REC* c) {
  for (const RULE_REC* r = c->rules; r; r = r->next) {
    RULE_REC* s = nullptr;
    if (mntr_new_rule(&c->saved_rules, &s) != 0) {
      spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(15410, {spc_msg_text(16604)}), SPC_SEV_WARN);
      return;
    }
    s->rule_id = r->rule_id;
    std::snprintf(s->name, sizeof s->name, "%s", r->name);
    s->enable = r->enable;
    s->seq = r->seq;
    s->filter = r->filter;
  }
}

// A pending limits computation is done or dropped: its trigger is free for the next request.
void release_limits_trigger(SPC_REC* chart, CALC_TAGS* ts, const CALC_REC* c) {
  if (c->pending & CALC_PEND_LIMITS) put(chart->task, &ts->limits_trig, 0, 11085);
}

// A value tag read as a finite number (as the value triggers take them).
bool read(TASK_REC* t, const uint32_t* tag, int name, double* v) {
  return rtdb_bound(*tag) && rtdb_read_dbl(t, tag, name, v) == 0 && std::isfinite(*v);
}

// The values the tags hold taken into the calculation (a tag that cannot be read keeps its field),
// the chart's type and name among them.
void take_tags(SPC_REC* chart, CALC_TAGS* ts, CALC_REC* c) {
  TASK_REC* t = chart->task;
  double v = 0;
  if (read(t, &ts->size, TRIG_SIZE_NAME, &v)) calc_set_size(chart, c, rtdb_to_i32(v));
  for (const TRIG_VALUE& d : TRIG_VALUES) {
    if (!read(t, &(ts->*d.tag), d.name, &v)) continue;
    if (d.kind == TrigValueKind::CNST) {
      calc_set_cnst(chart, c, v);
      continue;
    }
    // A limit the tag only shows again is not thereby given a value.
    if (v != c->*d.field) c->limit_flags |= d.lim;
    c->*d.field = v;
  }
  GINFO_REC* g = chart->ginfo;
  if (!g) return;
  int32_t type = 0;
  if (kmap_read_tv(t, &g->type_tag, &kmap_calc_type, RTDB_BOTH, &type) == 0 && type > 0) {
    c->type = int16_t(type);
    if (type == CALC_INDIV) calc_set_size(chart, c, 1);
  }
  char name[sizeof c->name] = "";
  if (rtdb_get_text(t, &g->name_tag, RTDB_BOTH, name, int(sizeof name)) == 0 && std::strcmp(name, c->name) != 0) {
    std::snprintf(c->name, sizeof c->name, "%s", name);
    c->dorc_id = -1;  // looked up again under the new name
    chrt_resolve_ids(chart);
  }
}

void resume(SPC_REC* chart, CALC_TAGS* ts, CALC_REC* c) {
  report(chart, 3354, c);
  set_state(chart, SPC_ST_ENABLED);
  take_tags(chart, ts, c);
  // The rules take their saved copies, pair by pair as long as both lists go on.
  for (RULE_REC *r = c->rules, *s = c->saved_rules; r && s; r = r->next, s = s->next)
    if (r->rule_id == s->rule_id) {
      r->enable = s->enable;
      r->seq = s->seq;
      r->filter = s->filter;
    }
  const uint8_t p = c->pending;
  constexpr uint8_t STATS = CALC_PEND_RULES | CALC_PEND_STATS, LIMITS = CALC_PEND_RULES | CALC_PEND_LIMITS;
  if (p & CALC_PEND_SUBGS) {
    chrt_build_subgs(chart, c);
    chrt_fetch_calc(chart, c);
  }
  if ((p & STATS) == STATS) trig_calc_stats(c);
  if ((p & LIMITS) == LIMITS) calc_compute_limits(chart, c);
  if (p & CALC_PEND_RULES) mntr_apply_rules(c);
  release_limits_trigger(chart, ts, c);
  c->pending = 0;
  free_saved(c);
  if (chart->ginfo && chart->ginfo->calc == c) chrt_refresh(chart);
}

}  // namespace

void trig_suspend_calc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_suspend_calc", &s)) return;
  SPC_REC* chart = s.obj;
  CALC_TAGS* ts = s.ts;
  TASK_REC* t = chart->task;
  if (!(t->procs & SPC_PROC_DISPLAY) || !ts->calc) return;
  CALC_REC* c = ts->calc;
  if (!chart->adhoc) {
    spc_report(t, &chart->msg_tag, spc_msg_fmt(7543, {c->name}), SPC_SEV_INFO);
    return;
  }
  double v = 0;
  if (rtdb_conv_dbl(t, uint16_t(elem->kind), value, 11020, &v) != 0) return;
  if (v == 1 && c->suspend) {
    report(chart, 3355, c);
    set_state(chart, SPC_ST_ENABLED);
    c->suspend = 0;
    trig_restore_calc_tags(chart, ts);
    return;
  }
  if (v == 0) {
    c->suspend = 0;
    resume(chart, ts, c);
    return;
  }
  // Suspended already: the changes noted so far and the saved rules stay as they are.
  if (c->suspend) return;
  c->suspend = 1;
  report(chart, 3353, c);
  set_state(chart, SPC_ST_HELD);
  c->pending = 0;
  save_rules(chart, c);
}

int trig_restore_calc_tags(SPC_REC* chart, CALC_TAGS* ts) {
  if (!chart || !ts || !chart->task) return -1;
  TASK_REC* t = chart->task;
  if (CALC_REC* c = ts->calc) {
    put(t, &ts->size, c->size, TRIG_SIZE_NAME);
    for (const TRIG_VALUE& d : TRIG_VALUES) put(t, &(ts->*d.tag), c->*d.field, d.name);
    RULE_TAGS* rt = ts->rule_tags;
    for (const RULE_REC* r = c->rules; rt && rt->rule && r; r = r->next) {
      if (std::strcmp(r->name, rt->rule->name) != 0) continue;
      if (rtdb_bound(rt->enable)) kmap_write_tag(t, &rt->enable, &kmap_bool, r->enable, OPTS, 11096);
      put(t, &rt->seq, r->seq, 11099);
      if (rtdb_bound(rt->filter)) kmap_write_tag(t, &rt->filter, &kmap_rule_filter, r->filter, OPTS, 11097);
      break;
    }
    release_limits_trigger(chart, ts, c);
    c->pending = 0;
    free_saved(c);
  }
  if (GINFO_REC* g = chart->ginfo) {
    if (rtdb_bound(g->type_tag.tag)) kmap_write_tag(t, &g->type_tag.tag, &kmap_calc_type, g->type, OPTS, 11054);
    if (g->calc && rtdb_bound(g->name_tag.tag)) rtdb_write_text(t, &g->name_tag.tag, g->calc->name, OPTS, 11043);
  }
  return 0;
}
