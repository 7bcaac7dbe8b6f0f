// mntr_zone.cpp: the filter of a rule, the zone widths of a point's limits and the band test that
// decides on which side of a rule's zone one subgroup statistic lies.
#include <cmath>

#include "spccalc.h"
#include "spcmsg.h"
#include "spcrule.h"

namespace {

constexpr double FLT_MAX_D = 3.4028234663852886e+38;  // the largest single-precision float

}  // namespace

int mntr_check_filter(int16_t filter) { return filter >= RULE_EITHER && filter <= RULE_NONE; }

int mntr_set_filter(TASK_REC* t, RULE_REC* r, int16_t filter) {
  if (!r) return -1;
  if (mntr_check_filter(filter)) {
    r->filter = filter;
    return 1;
  }
  spc_report(t, nullptr, spc_msg_fmt(7406, {int(filter), r->name}), SPC_SEV_WARN);
  r->filter = RULE_NONE;  // the rule never fires
  return 0;
}

namespace {

double split_width(const SUBG_CALC* s) { return s->owner && s->owner->type == CALC_SPLIT ? s->constant : 0.0; }

}  // namespace

int mntr_zone_sigma(const SUBG_CALC* s, double* upper, double* lower) {
  if (!s) return -1;
  double w = split_width(s);
  if (upper) *upper = std::fabs(s->ucl - (s->centre + w / 2)) / 3;
  if (lower) *lower = std::fabs(s->centre - w / 2 - s->lcl) / 3;
  return 0;
}

int mntr_test_zone(const RULE_REC* r, const SUBG_CALC* s) {
  if (!r || !s) return -1;
  double su = 0, sl = 0;
  mntr_zone_sigma(s, &su, &sl);
  double w = split_width(s);
  bool has_usl = s->limit_flags & LIM_USL, has_lsl = s->limit_flags & LIM_LSL;
  double uo, ui, li, lo;
  switch (r->zone) {
    case 0: uo = s->ucl; ui = s->ucl - su; li = s->lcl + sl; lo = s->lcl; break;
    case 1: uo = s->ucl - su; ui = s->ucl - 2 * su; li = s->lcl + 2 * sl; lo = s->lcl + sl; break;
    case 2: uo = s->ucl - 2 * su; ui = s->centre + w / 2; li = s->centre - w / 2; lo = s->lcl + 2 * sl; break;
    case 3:
      uo = has_usl ? s->usl : FLT_MAX_D; ui = s->ucl; li = s->lcl; lo = has_lsl ? s->lsl : -FLT_MAX_D;
      break;
    case 4:
      uo = FLT_MAX_D; ui = has_usl ? s->usl : FLT_MAX_D; li = has_lsl ? s->lsl : -FLT_MAX_D; lo = -FLT_MAX_D;
      break;
    default:
      spc_report(nullptr, nullptr, spc_msg_fmt(7405, {r->name, "No Zone"}), SPC_SEV_CODE);
      return -1;
  }
  // A side's bounds are made of limits; a limit never given (its flag clear) holds 0, not a value,
  // so a side whose limits are missing has no band and no point lies beyond or within it.
  uint8_t up_needs = 0, low_needs = 0;
  switch (r->zone) {
    case 0:
    case 1: up_needs = LIM_UCL | LIM_CENTRE; low_needs = LIM_LCL | LIM_CENTRE; break;
    case 2:
      up_needs = r->type == RULE_WITHIN ? LIM_UCL | LIM_CENTRE : LIM_CENTRE;
      low_needs = r->type == RULE_WITHIN ? LIM_LCL | LIM_CENTRE : LIM_CENTRE;
      break;
    case 3: up_needs = LIM_UCL; low_needs = LIM_LCL; break;
    default: break;  // zone 4: a missing LSL or USL is already no bound
  }
  const bool up_ok = (s->limit_flags & up_needs) == up_needs, low_ok = (s->limit_flags & low_needs) == low_needs;
  const double v = s->value;
  const bool trace = spc_trace_level >= SPC_SEV_TEST;
  if (trace)
    spc_trace(spc_text_fmt("rule %s, zone %d, ucl %f, lcl %f", {r->name, r->zone, s->ucl, s->lcl}), SPC_SEV_TEST);
  int bits = 0;
  switch (r->type) {
    case RULE_BEYOND:
    case RULE_TREND:
      if (r->type == RULE_TREND && r->zone == 2 && r->filter == RULE_BOTH) bits = MNTR_UPPER;
      if (v > ui) bits |= MNTR_UPPER;
      if (v < li) bits |= MNTR_LOWER;
      if (trace) spc_trace(spc_text_fmt(" ? OUTSIDE OF: %f or %f", {ui, li}), SPC_SEV_TEST);
      break;
    case RULE_WITHIN:
      if (ui <= v && v <= uo) bits |= MNTR_UPPER;
      if (lo <= v && v <= li) bits |= MNTR_LOWER;
      if (trace) {
        spc_trace(spc_text_fmt(" ? INSIDE OF: %f or %f", {uo, ui}), SPC_SEV_TEST);
        spc_trace(spc_text_fmt("     or   : %f or %f", {li, lo}), SPC_SEV_TEST);
      }
      break;
    default:
      spc_report(nullptr, nullptr, spc_msg_fmt(7405, {r->name, "No Type"}), SPC_SEV_CODE);
      return -1;
  }
  if (!up_ok) bits &= ~MNTR_UPPER;
  if (!low_ok) bits &= ~MNTR_LOWER;
  return bits;
}
