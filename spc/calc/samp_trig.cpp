// samp_trig.cpp: the trigger handlers of an application's sampling values: mode, lot size,
// sample size and criteria. A refused change writes the value in force back to its tag.
#include <cmath>

#include "spckmap.h"
#include "spcmsg.h"
#include "spcsamp.h"
#include "spctrig.h"

namespace {

// The application of the user words {application, sampling record}; null after 5007.
SPC_REC* app_of(int16_t nwords, KVDTP_WORD* words, const char* who) {
  KVDTP_WORD* w = trig_words(nwords, words, 2, who);
  return w ? reinterpret_cast<SPC_REC*>(w[0]) : nullptr;
}

const uint32_t* tag_of(KVDTP_TAG* elem) { return reinterpret_cast<const uint32_t*>(elem); }

// A number of the value truncated to an integer given to the setter; the value in force written
// back when it is not taken.
void number(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, const char* who, int name,
            int (*set)(SPC_REC*, int32_t), int32_t SAMP_REC::*field) {
  SPC_REC* obj = app_of(nwords, words, who);
  if (!obj || !elem || !value) return;
  SAMP_REC* s = obj->samp;
  int taken = 0;
  if (!spc_change_refused(obj)) {
    double d = 0;
    if (rtdb_conv_dbl(obj->task, rtdb_tag_type(tag_of(elem)), value, name, &d) == 0)
      taken = set(obj, rtdb_to_i32(std::trunc(d)));
  }
  if (taken != 1) rtdb_write_dbl(obj->task, tag_of(elem), s->*field, RTDB_OWN, name);
}

}  // namespace

void trig_enable_sampling(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = app_of(nwords, words, "trig_enable_sampling");
  if (!obj || !elem || !value) return;
  SAMP_REC* s = obj->samp;
  int taken = 0;
  if (!spc_change_refused(obj)) {
    int32_t id = 0;
    if (kmap_read_val(obj->task, rtdb_tag_type(tag_of(elem)), &kmap_samp_mode, value, 11104, &id) == 0)
      taken = samp_set_mode(obj, int16_t(id));
    else
      samp_set_mode(obj, s->mode);  // an unknown keyword: the mode in force stays
  }
  if (taken != 1) kmap_write_tag(obj->task, tag_of(elem), &kmap_samp_mode, s->mode, RTDB_OWN, 11104);
}

void trig_change_lotsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  number(elem, value, nwords, words, "trig_change_lotsize", 11105, samp_set_lotsize, &SAMP_REC::lot_size);
}
void trig_change_sampsize(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  number(elem, value, nwords, words, "trig_change_sampsize", 11107, samp_set_sampsize, &SAMP_REC::samp_size);
}
void trig_change_criteria(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  number(elem, value, nwords, words, "trig_change_criteria", 11102, samp_set_criteria, &SAMP_REC::criteria);
}
