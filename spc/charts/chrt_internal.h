// chrt_internal.h: what the files of the chart module share: the chart's state written through
// its state tag, the tests of its mode and of the chart class of a calculation, and a CT text
// field as a string.
#pragma once

#include <string>

#include "spccalc.h"
#include "spcchart.h"
#include "spcct.h"

namespace chrt {

// The state tag and its local value, the chart's state (forced, under the lock, quietly).
inline void set_state(SPC_REC* c, int16_t state) {
  rtdb_put_dbl(c->task, &c->state_tag, state, RTDB_BOTH, RTDB_FORCED | RTDB_OWN);
}
inline bool live(const SPC_REC* c) { return c->state == SPC_ST_ENABLED || c->state == SPC_ST_HELD; }
inline bool history_mode(const SPC_REC* c) { return c->adhoc == 0; }
inline bool line_chart(const CALC_REC* c) { return ginfo_chart_class(c->type) == GINFO_LINE; }
inline bool bar_chart(const CALC_REC* c) { return ginfo_chart_class(c->type) == GINFO_BAR; }

template <size_t N>
std::string text(const char (&field)[N]) {
  char buf[N + 1];
  return spc_ct_text(buf, sizeof buf, field, N);
}

}  // namespace chrt
