// coll_trig.cpp: the trigger handlers on the road of a sample: collect, accept, close sample.
#include "spccoll.h"
#include "spcmsg.h"
#include "spcsamp.h"
#include "spctrig.h"

namespace {

// The application of the user words while it is enabled; null otherwise (5007 for missing words).
SPC_REC* enabled_app(int16_t nwords, KVDTP_WORD* words, const char* who) {
  KVDTP_WORD* w = trig_words(nwords, words, 1, who);
  SPC_REC* obj = w ? reinterpret_cast<SPC_REC*>(w[0]) : nullptr;
  return obj && obj->state == SPC_ST_ENABLED ? obj : nullptr;
}

void reset(SPC_REC* obj, KVDTP_TAG* elem, int name) {
  if (elem) rtdb_write_dbl(obj->task, reinterpret_cast<const uint32_t*>(elem), 0, RTDB_OWN, name);
}

}  // namespace

void trig_collect_data(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = enabled_app(nwords, words, "trig_collect_data");
  if (!obj) return;
  coll_read_tags(obj);
  reset(obj, elem, 11059);
}

void trig_accept_data(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = enabled_app(nwords, words, "trig_accept_data");
  if (!obj) return;
  // Without a collect trigger the tags are read at acceptance.
  if (!rtdb_bound(obj->ctrig_tag) && coll_read_tags(obj) != 0) return;
  coll_accept(obj);  // resets the accept tag itself
}

void trig_close_sample(KVDTP_TAG* elem, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = enabled_app(nwords, words, "trig_close_sample");
  if (!obj) return;
  samp_add_tran(obj, nullptr, 1);
  reset(obj, elem, 11101);
}
