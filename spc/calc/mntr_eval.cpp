// mntr_eval.cpp: applying the run rules of a calculation to its points: one rule evaluated at one
// point over the valid points before it (band test or trend), decided by the rule's filter, and
// every enabled rule applied at every point of a calculation, which decides the point's mark again.
#include "spccalc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcrule.h"
#include "spcutil.h"

namespace {

// The state of one rule evaluation.
struct RULE_EVAL {
  int16_t state;  // 0 running, 1 upper trend complete, 2 lower trend complete, 4 trend broken
  const RULE_REC* rule;
  RULE_HIST_REC* entry;
  int32_t upper, lower;
  int16_t dir;    // 0 none yet, 1 falling towards the newer points, -1 rising
};

bool holds_point(const SUBG_CALC* s) { return s->qty > 0 && !(s->status & SUBG_INVALID); }

bool tracing(int level) { return spc_trace_level >= level; }

// The word of a side: UPPER, LOWER, EITHER or BOTH.
const char* side_word(int16_t side) {
  switch (side) {
    case RULE_UPPER: return spc_msg_text(13013);
    case RULE_LOWER: return spc_msg_text(13014);
    case RULE_BOTH: return spc_msg_text(13016);
    default: return spc_msg_text(13015);
  }
}

// One side's count of a rule, which never passes its window.
void count_side(int32_t& n, const RULE_REC* r, int16_t side) {
  if (n < r->window) {
    ++n;
    if (tracing(SPC_SEV_CODE))
      spc_trace(side == RULE_UPPER ? "Increasing Upper Count" : "Increasing Lower Count", SPC_SEV_CODE);
  } else if (tracing(SPC_SEV_CODE)) {
    spc_trace(spc_text_fmt("%s %s %s", {side_word(side), spc_msg_text(16110), r->name}), SPC_SEV_CODE);
  }
}

void count_point(RULE_EVAL& e, int r) {
  if (r < 0) r = 0;
  if ((r & MNTR_UPPER) && (r & MNTR_LOWER)) r = e.rule->filter == RULE_LOWER ? MNTR_LOWER : MNTR_UPPER;
  if (r & MNTR_UPPER) count_side(e.upper, e.rule, RULE_UPPER);
  else if (r & MNTR_LOWER) count_side(e.lower, e.rule, RULE_LOWER);
}

void check_trend_done(RULE_EVAL& e) {
  const RULE_REC* r = e.rule;
  if (r->filter != RULE_LOWER && e.upper >= r->needed) e.state = 1;
  else if ((r->filter == RULE_LOWER || r->filter == RULE_EITHER) && e.lower >= r->needed) e.state = 2;
  if (e.state != 0 && tracing(SPC_SEV_TEST))
    spc_trace(spc_msg_fmt(16911, {side_word(e.state == 1 ? RULE_UPPER : RULE_LOWER), e.state == 1 ? e.upper : e.lower}),
              SPC_SEV_TEST);
}

// P against the nearest newer point that holds a value: a stale or empty neighbour neither
// breaks nor makes a trend.
void trend_step(RULE_EVAL& e, const SUBG_CALC* p) {
  const SUBG_CALC* n = p->prev;
  while (n && !holds_point(n)) n = n->prev;
  if (!n) {
    count_point(e, mntr_test_zone(e.rule, p));
    check_trend_done(e);
    return;
  }
  if (p->value == n->value) {
    e.state = 4;
    return;
  }
  const int16_t dir = p->value > n->value ? 1 : -1;
  if (e.dir == -dir) {
    e.state = 4;
    return;
  }
  int r = mntr_test_zone(e.rule, p);
  if (r != 0) {  // -1 counts as set
    e.dir = dir;
    count_point(e, r);
  } else {
    e.state = 4;
    return;
  }
  check_trend_done(e);
}

int decide(const RULE_EVAL& e) {
  const RULE_REC* r = e.rule;
  if (r->window == 0 && r->needed == 0) return -1;
  const int32_t n = r->needed;
  bool v = false;
  switch (r->filter) {
    case RULE_EITHER: v = e.upper >= n || e.lower >= n; break;
    case RULE_UPPER: v = e.upper >= n; break;
    case RULE_LOWER: v = e.lower >= n; break;
    case RULE_BOTH: v = e.upper + e.lower >= n; break;
    default: v = false; break;
  }
  if (v && tracing(SPC_SEV_TEST)) {
    // The side that made it: the filter's, or for EITHER the side whose count reached n.
    int16_t side = r->filter;
    if (side == RULE_EITHER) side = e.upper >= n ? int16_t(RULE_UPPER) : int16_t(RULE_LOWER);
    spc_trace(spc_msg_fmt(17009, {r->name, side_word(side)}), SPC_SEV_TEST);
  }
  if (tracing(SPC_SEV_TEST))
    spc_trace(spc_text_fmt("Fail Counts: %ld(Upper) and %ld(Lower) in last %ld points", {e.upper, e.lower, r->window}),
              SPC_SEV_TEST);
  return v ? 2 : 0;
}

}  // namespace

int mntr_eval_rule(const RULE_REC* r, SUBG_CALC* s) {
  if (!r || !s) return -1;
  if (tracing(SPC_SEV_TEST)) {
    char filter[17] = "";
    kmap_get_key(&kmap_rule_filter, r->filter, filter, 16);
    filter[16] = '\0';
    spc_trace(spc_msg_fmt(16108, {r->name, filter}), SPC_SEV_TEST);
  }
  RULE_HIST_REC* h = mntr_get_rulehist(&s->rule_hist, r->rule_id);
  if (!h) {
    if (tracing(SPC_SEV_CODE)) spc_trace(spc_msg_fmt(16415, {r->name}), SPC_SEV_CODE);
    return -1;
  }
  h->rule_id = r->rule_id;
  h->seq = r->seq;
  h->filter = r->filter;
  h->violation = 0;
  h->spare = 0;
  RULE_EVAL e{0, r, h, 0, 0, 0};
  int32_t visited = 0;
  for (SUBG_CALC* p = s; p && visited < r->window; p = p->next) {
    if (!holds_point(p)) continue;
    if (tracing(SPC_SEV_TEST)) {
      spc_trace(spc_text_fmt("%s %ld = %f", {spc_msg_text(13010), p->last_tran, p->value}), SPC_SEV_TEST);
      // Its zones are made of the limits it was computed with: a point from before the limits
      // lies in no band.
      if (!(p->limit_flags & (LIM_UCL | LIM_LCL | LIM_CENTRE)))
        spc_trace(spc_text_fmt("%s %ld counts for nothing: it has no limits (it was computed before the "
                               "calculation had them)",
                               {spc_msg_text(13010), p->last_tran}),
                  SPC_SEV_TEST);
    }
    if (r->type == RULE_TREND) trend_step(e, p);
    else count_point(e, mntr_test_zone(r, p));
    ++visited;
    if (e.state != 0) break;
  }
  if (visited < r->needed) {
    if (tracing(SPC_SEV_CODE)) spc_trace(spc_msg_fmt(16109, {r->name}), SPC_SEV_CODE);
    return -1;
  }
  int d = decide(e);
  if (d == 2) {
    h->violation = 1;
    s->changed = 1;
  }
  return d;
}

int mntr_apply_rules(CALC_REC* c) {
  if (!c) return -1;
  if (!c->rules) return 0;
  mntr_sort_rules(&c->rules, LIST_TAIL);
  for (SUBG_CALC* s = c->subgs; s; s = s->next) {
    int fired = 0;
    for (const RULE_REC* r = c->rules; r; r = r->next)
      if (r->enable == 1 && mntr_eval_rule(r, s) == 2) fired = 1;
    // The point's mark (the pens draw it as violating) is decided again with the rules: a point
    // that violated under the limits or rules in force before and does not now keeps no mark.
    s->changed = fired;
  }
  return 0;
}
