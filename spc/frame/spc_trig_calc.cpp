// spc_trig_calc.cpp: the two triggers of a calc tag set that act on its calculation at once:
// calculate now, and compute new control limits. Both reset their trigger, so the next write of
// the operator is a change again.
#include "spccalc.h"
#include "spcchart.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"

namespace {

void reset(SPC_REC* obj, KVDTP_TAG* elem, int name) { rtdb_write_dbl(obj->task, &elem->tag, 0, RTDB_OWN, name); }

void no_calculation(SPC_REC* obj) { spc_report(obj->task, &obj->msg_tag, spc_msg_text(7306), SPC_SEV_WARN); }

}  // namespace

void trig_calculate(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_calculate", &s)) return;
  if (!s.ts->calc) no_calculation(s.obj);
  else calc_now(s.obj, s.ts->calc);
  reset(s.obj, elem, 11025);
}

void trig_calc_limits(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  TRIG_SET_WORDS s{};
  if (!trig_set_words(elem, value, nwords, words, "trig_calc_limits", &s)) return;
  SPC_REC* obj = s.obj;
  if (!s.ts->calc) {
    no_calculation(obj);
    reset(obj, elem, 11085);
    return;
  }
  // YES again only when new limits were computed (calc_compute_limits writes it).
  if (rtdb_bound(s.ts->limits_done))
    kmap_write_tag(obj->task, &s.ts->limits_done, &kmap_bool, 0, RTDB_OWN | RTDB_FORCED, 11084);
  int keep = 0;
  CALC_REC* c = s.ts->calc;
  if (obj->kind == SPC_KIND_CHART && c->suspend) {
    // Computed when the calculation is resumed; the trigger keeps its value until then.
    c->pending |= CALC_PEND_RULES | CALC_PEND_LIMITS;
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7546, {c->name}), SPC_SEV_WARN);
    keep = 1;
  } else if (obj->kind == SPC_KIND_CHART) {
    calc_compute_limits(obj, c);
    mntr_apply_rules(c);
    if (obj->ginfo && obj->ginfo->calc == c) chrt_refresh(obj);
  } else {
    calc_compute_limits(obj, s.ts->calc);
  }
  if (!keep) reset(obj, elem, 11085);
}
