// spc_trig_words.cpp: the argument check that every trigger handler of the task starts with. The
// trigger library hands a handler the user words it was bound with; a handler bound with fewer
// than it needs names itself in the trace and does nothing.
#include "spcmsg.h"
#include "spcobj.h"
#include "spctrig.h"

KVDTP_WORD* trig_words(int16_t nwords, KVDTP_WORD* words, int need, const char* who) {
  bool ok = words && nwords >= need;
  for (int i = 0; ok && i < need; i++) ok = words[i] != 0;
  if (ok) return words;
  spc_report(nullptr, nullptr, spc_msg_fmt(5007, {who}), SPC_SEV_CODE);
  return nullptr;
}

bool trig_set_words(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, const char* who,
                    TRIG_SET_WORDS* out) {
  KVDTP_WORD* w = trig_words(nwords, words, 2, who);
  if (!w || !elem || !value || !out) return false;
  *out = TRIG_SET_WORDS{reinterpret_cast<SPC_REC*>(w[0]), reinterpret_cast<CALC_TAGS*>(w[1])};
  return out->obj->task != nullptr;
}
