// trig_display.h: what the handlers of a chart's display and edit triggers share: their user
// words and the changed value as a number.
#pragma once

#include <cmath>

#include "spcginfo.h"
#include "spcobj.h"
#include "spctrig.h"

namespace trig_display {

struct Words {
  SPC_REC* chart;
  GINFO_REC* g;        // null for the handlers bound with the chart alone
  KVDTP_WORD third;
};

// The first `need` user words (1 to 3): false after 5007, or without tag or task.
inline bool take(KVDTP_TAG* elem, int16_t nwords, KVDTP_WORD* words, int need, const char* who, Words* out) {
  KVDTP_WORD* w = trig_words(nwords, words, need, who);
  if (!w || !elem) return false;
  *out = Words{reinterpret_cast<SPC_REC*>(w[0]), need > 1 ? reinterpret_cast<GINFO_REC*>(w[1]) : nullptr,
               need > 2 ? w[2] : 0};
  return out->chart->task != nullptr;
}

// The changed value as a number: false (and 0) when it cannot be read as a finite one.
inline bool number(SPC_REC* chart, KVDTP_TAG* elem, KVDTP_VALUE* value, int name, double* v) {
  *v = 0;
  if (!value || rtdb_conv_dbl(chart->task, uint16_t(elem->kind), value, name, v) != 0 || !std::isfinite(*v)) {
    *v = 0;
    return false;
  }
  return true;
}

}  // namespace trig_display
