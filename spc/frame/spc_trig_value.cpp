// spc_trig_value.cpp: the value tags of a calc tag set (control limits, LSL and USL, nominal,
// offset, scale, constant, number of points, subgroup size). A value the object may not take is
// refused and written back, so the tag shows the value in force. An application takes it for its
// next calculation step and shows it in the other tag sets of the calculation; a chart applies it
// to the points it shows at once, or, while its calculation is suspended, leaves it in the tag
// and notes what is to be done when the operator resumes.
#include <cmath>

#include "spcchart.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spcstat.h"
#include "spctask.h"
#include "spctrig.h"
#include "trig_values.h"

namespace {

constexpr int OPTS = RTDB_OWN;

// A set without a calculation shows nothing in the tag (7306).
bool no_calculation(SPC_REC* obj, CALC_TAGS* ts, KVDTP_TAG* elem, int name) {
  if (ts->calc) return false;
  trig_clear_tag(obj->task, &elem->tag, name);
  spc_report(obj->task, &obj->msg_tag, spc_msg_text(7306), SPC_SEV_WARN);
  return true;
}

// The limits and the nominal value are guarded by the one flag that applies: a chart while it is
// as monitored, an application while its plan is in force. Offset, scale and the parameters are
// guarded by both (spc_change_refused), so an enabled application refuses them.
bool inline_refused(SPC_REC* obj) {
  return obj->kind == SPC_KIND_CHART ? spc_asmon_refused(obj) != 0 : spc_override_refused(obj) != 0;
}

bool is_chart(const SPC_REC* obj) { return obj->kind == SPC_KIND_CHART; }

void refresh_if_shown(SPC_REC* chart, CALC_REC* c) {
  if (chart->ginfo && chart->ginfo->calc == c) chrt_refresh(chart);
}

void type_key(const CALC_REC* c, char (&key)[17]) {
  key[0] = '\0';
  calc_type_dorc(c->type, key, sizeof key);
}

// The field set, the constant through calc_set_cnst: false when it was not taken.
bool set_field(SPC_REC* obj, CALC_REC* c, const TRIG_VALUE& d, double v) {
  if (d.kind == TrigValueKind::CNST) return calc_set_cnst(obj, c, v) == 1;
  c->*d.field = v;
  c->limit_flags |= d.lim;
  return true;
}

// A double value taken by a chart whose calculation is live.
bool chart_take(SPC_REC* chart, CALC_REC* c, const TRIG_VALUE& d, double v) {
  if (!set_field(chart, c, d, v)) return false;
  if (d.kind == TrigValueKind::LIMIT) {
    for (SUBG_CALC* s = c->subgs; s; s = s->next)
      if (s->first_tran > 0) s->*d.own = v;
  } else {
    trig_calc_stats(c);
  }
  mntr_apply_rules(c);
  refresh_if_shown(chart, c);
  return true;
}

// A double value noted for a suspended chart calculation; the constant is checked now.
bool chart_note(SPC_REC* chart, CALC_REC* c, const TRIG_VALUE& d, double v) {
  if (d.kind == TrigValueKind::CNST && !calc_check_cnst(c, v)) {
    spc_report(chart->task, &chart->msg_tag, spc_msg_fmt(7342, {chart->chart}), SPC_SEV_WARN);
    return false;
  }
  c->pending |= CALC_PEND_RULES | CALC_PEND_STATS;
  return true;
}

// A double value taken by an application: its next step uses it.
bool app_take(SPC_REC* obj, CALC_TAGS* ts, CALC_REC* c, const TRIG_VALUE& d, double v) {
  if (!set_field(obj, c, d, v)) return false;
  calc_write_peer_tags(obj, obj->calc_tags, ts, d.tag, v, int16_t(d.name));
  return true;
}

// The value of the tag as a finite number: a NaN or an infinity would go into every statistic,
// rule and stored history row of the calculation (7309).
bool read_finite(SPC_REC* obj, KVDTP_TAG* elem, KVDTP_VALUE* value, int name, double* v) {
  if (rtdb_conv_dbl(obj->task, uint16_t(elem->kind), value, name, v) != 0) return false;
  if (std::isfinite(*v)) return true;
  spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7309, {spc_msg_text(name)}), SPC_SEV_WARN);
  return false;
}

void change_value(const TRIG_VALUE& d, KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, d.who, &s)) return;
  SPC_REC* obj = s.obj;
  if (no_calculation(obj, s.ts, elem, d.name)) return;
  CALC_REC* c = s.ts->calc;
  const bool guarded = d.kind == TrigValueKind::PARAM || d.kind == TrigValueKind::CNST;
  bool taken = false;
  double v = 0;
  if (!(guarded && spc_change_refused(obj)) && read_finite(obj, elem, value, d.name, &v) &&
      !(!guarded && inline_refused(obj))) {
    if (!is_chart(obj)) taken = app_take(obj, s.ts, c, d, v);
    else if (c->suspend) taken = chart_note(obj, c, d, v);
    else taken = chart_take(obj, c, d, v);
  }
  if (!taken) rtdb_write_dbl(obj->task, &elem->tag, c->*d.field, OPTS, d.name);
}

}  // namespace

void trig_clear_tag(TASK_REC* t, const uint32_t* tag, int name) {
  if (!t || !tag || !rtdb_bound(*tag)) return;
  if (rtdb_tag_type(tag) == KV_MESSAGE) rtdb_write_text(t, tag, "", OPTS, name);
  else rtdb_write_dbl(t, tag, 0.0, OPTS, name);
}

void trig_calc_stats(CALC_REC* c) {
  if (!c) return;
  // The points with data lead the list (newest first); the empty ones behind them stay empty.
  int32_t n = 0;
  for (const SUBG_CALC* s = c->subgs; s && s->first_tran > 0; s = s->next) n++;
  if (n > 0) stat_calc_subgs(c->subgs, n, 0);
}

void trig_change_lcl(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_LCL], e, v, n, w);
}
void trig_change_ucl(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_UCL], e, v, n, w);
}
void trig_change_center(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_CENTRE], e, v, n, w);
}
void trig_change_lsl(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_LSL], e, v, n, w);
}
void trig_change_usl(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_USL], e, v, n, w);
}
void trig_change_nominal(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_NOMINAL], e, v, n, w);
}
void trig_change_offset(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_OFFSET], e, v, n, w);
}
void trig_change_scale(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_SCALE], e, v, n, w);
}
void trig_change_cnst(KVDTP_TAG* e, KVDTP_VALUE* v, int16_t n, KVDTP_WORD* w) {
  change_value(TRIG_VALUES[TRIG_CNST], e, v, n, w);
}

void trig_change_pnts(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_change_pnts", &s)) return;
  SPC_REC* obj = s.obj;
  if (no_calculation(obj, s.ts, elem, TRIG_PNTS_NAME)) return;
  CALC_REC* c = s.ts->calc;
  double v = 0;
  if (!spc_change_refused(obj) && rtdb_conv_dbl(obj->task, uint16_t(elem->kind), value, TRIG_PNTS_NAME, &v) == 0 &&
      calc_set_pnts(obj, c, rtdb_to_i16(std::fabs(v))) == 1) {
    // The changed tag keeps what the operator wrote; the others show it as a 16-bit number.
    calc_write_peer_tags(obj, obj->calc_tags, s.ts, &CALC_TAGS::points, rtdb_to_i16(v), TRIG_PNTS_PEER_NAME);
    return;
  }
  rtdb_write_dbl(obj->task, &elem->tag, c->points, OPTS, TRIG_PNTS_NAME);
}

void trig_change_calcsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_change_calcsize", &s)) return;
  SPC_REC* obj = s.obj;
  if (no_calculation(obj, s.ts, elem, TRIG_SIZE_NAME)) return;
  CALC_REC* c = s.ts->calc;
  TASK_REC* t = obj->task;
  double v = 0;
  bool taken = false;
  if (!spc_change_refused(obj) && rtdb_conv_dbl(t, uint16_t(elem->kind), value, TRIG_SIZE_NAME, &v) == 0) {
    // A chart keeps sizes of 32 bits, an application's calc tag sets those of 16.
    const int32_t size = is_chart(obj) ? rtdb_to_i32(v) : rtdb_to_i16(v);
    if (!is_chart(obj)) {
      taken = calc_set_size(obj, c, size) == 1;
      // The members of its group took the size as well: their tag sets show it too.
      if (taken) calc_write_group_tags(obj, obj->calc_tags, s.ts, &CALC_TAGS::size, size, TRIG_SIZE_NAME);
    } else if (c->suspend) {
      taken = calc_check_size(c, size) == 1;
      if (taken) {
        c->pending |= CALC_PEND_SUBGS;
      } else {
        char key[17];
        type_key(c, key);
        spc_report(t, &obj->msg_tag, spc_msg_fmt(7341, {key}), SPC_SEV_WARN);
      }
    } else if (calc_set_size(obj, c, size) == 1) {
      taken = true;
      chrt_build_subgs(obj, c);
      chrt_fetch_calc(obj, c);
      mntr_apply_rules(c);
      refresh_if_shown(obj, c);
    }
  }
  if (!taken) rtdb_write_dbl(t, &elem->tag, c->size, OPTS, TRIG_SIZE_NAME);
}
