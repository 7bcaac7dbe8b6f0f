// trig_chart.h: what the operator's triggers of a chart share: the chart and its graph info taken
// from the user words, the trigger's value as a whole number, and the end of an open edit session
// when the operator steps the chart elsewhere.
#pragma once

#include <cstdint>

#include "spcchart.h"
#include "spcedit.h"
#include "spcginfo.h"
#include "spcmsg.h"
#include "spctask.h"
#include "spctrig.h"

namespace trig_chart {

constexpr int OPTS = RTDB_OWN;

// The chart of the user words {chart, ...}: null after 5007 (fewer than `need` words or a null
// one) and, silently, without a task, tag or value.
inline SPC_REC* chart_of(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, int need,
                         const char* who) {
  KVDTP_WORD* w = trig_words(nwords, words, need, who);
  SPC_REC* c = w ? reinterpret_cast<SPC_REC*>(w[0]) : nullptr;
  return c && c->task && elem && value ? c : nullptr;
}

// The value as a number truncated toward zero; 0 when it cannot be read as one.
inline int32_t int_value(SPC_REC* c, KVDTP_TAG* elem, KVDTP_VALUE* value, int name) {
  double v = 0;
  if (rtdb_conv_dbl(c->task, uint16_t(elem->kind), value, name, &v) != 0) return 0;
  return rtdb_to_i32(v);
}

inline void report(SPC_REC* c, const char* text, int severity) { spc_report(c->task, &c->msg_tag, text, severity); }

// An open edit session ends without storing what it changed: the rows it edited belong to the
// calculation the chart showed.
inline void end_edit(SPC_REC* c) {
  GINFO_REC* g = c->ginfo;
  if (!g || !g->edit) return;
  edit_end(c, g, 0);
}

}  // namespace trig_chart
