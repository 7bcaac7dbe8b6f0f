// spc_trig_calc.cpp: the two triggers of a calc tag set that act on its calculation at once:
// calculate now, and compute new control limits. Both reset their trigger, so the next write of
// the operator is a change again.
#include "spccalc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctask.h"
#include "spctrig.h"

int (*trig_chart_limits)(SPC_REC* chart, CALC_TAGS* ts) = nullptr;

namespace {

struct SetWords {
  SPC_REC* obj;
  CALC_TAGS* ts;
};

// The user words {object, calc tag set}; false after 5007 or without a tag.
bool set_words(KVDTP_TAG* elem, int16_t nwords, KVDTP_WORD* words, const char* who, SetWords* out) {
  KVDTP_WORD* w = trig_words(nwords, words, 2, who);
  if (!w || !elem) return false;
  *out = SetWords{reinterpret_cast<SPC_REC*>(w[0]), reinterpret_cast<CALC_TAGS*>(w[1])};
  return out->obj->task != nullptr;
}

void reset(SPC_REC* obj, KVDTP_TAG* elem, int name) { rtdb_write_dbl(obj->task, &elem->tag, 0, RTDB_OWN, name); }

void no_calculation(SPC_REC* obj) { spc_report(obj->task, &obj->msg_tag, spc_msg_text(7306), SPC_SEV_WARN); }

}  // namespace

void trig_calculate(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SetWords s{};
  if (!set_words(elem, nwords, words, "trig_calculate", &s)) return;
  if (!s.ts->calc) no_calculation(s.obj);
  else calc_now(s.obj, s.ts->calc);
  reset(s.obj, elem, 11025);
}

void trig_calc_limits(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SetWords s{};
  if (!set_words(elem, nwords, words, "trig_calc_limits", &s)) return;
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
  if (obj->kind == SPC_KIND_CHART) {
    if (trig_chart_limits) keep = trig_chart_limits(obj, s.ts);
  } else {
    calc_compute_limits(obj, s.ts->calc);
  }
  if (!keep) reset(obj, elem, 11085);
}
