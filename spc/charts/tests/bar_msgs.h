// bar_msgs.h: the axis records, labels and titles a chart sent to the graphics run-time
// (GMSG_BAR_LABELS), read from a mailbox of the test's peer task and written as one line a test
// compares: "axis A B BARS MODE", "label INDEX TEXT", "title TEXT", "notitle", and "copy" for a
// sub-command-15 message whose body equals the message before it ("copy!" when it differs).
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "spcgwire.h"
#include "spckit.h"

namespace barmsgs {

struct Bars {
  std::string line;                       // the messages, " | " between them
  std::string display, object, qualifier; // the names of the first message
  uint32_t src_tag = 0;                   // of the first message
  int16_t src_task = -1;
  int count = 0;
  bool well_formed = true;  // every GMSG_BAR_LABELS of 88 bytes
};

inline std::string name16(const char* p) { return std::string(p, strnlen(p, 16)); }

inline std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

inline std::string describe(const GMSG_BAR_LABEL& m, const GMSG_BAR_LABEL* before) {
  switch (m.sub) {
    case GMSG_BAR_AXISREC: {
      GMSG_BAR_AXIS a;
      std::memcpy(&a, m.payload, sizeof a);
      return "axis " + num(a.end_a) + " " + num(a.end_b) + " " + num(a.bars) + " " + std::to_string(a.mode);
    }
    case GMSG_BAR_LABELTEXT: {
      GMSG_BAR_TEXT t;
      std::memcpy(&t, m.payload, sizeof t);
      return "label " + std::to_string(t.index) + " " + std::string(t.text, strnlen(t.text, sizeof t.text));
    }
    case GMSG_BAR_TITLETEXT: {
      GMSG_BAR_TITLE t;
      std::memcpy(&t, m.payload, sizeof t);
      return "title " + std::string(t.text, strnlen(t.text, sizeof t.text));
    }
    case GMSG_BAR_NOTITLE: {
      GMSG_BAR_TITLE t;
      std::memcpy(&t, m.payload, sizeof t);
      return t.text[0] ? "notitle!" : "notitle";
    }
    case GMSG_BAR_COPY:
      return before && std::memcmp(before->payload, m.payload, sizeof m.payload) == 0 ? "copy" : "copy!";
    default: return "sub " + std::to_string(m.sub);
  }
}

// Every GMSG_BAR_LABELS waiting in the mailbox of the peer task's instance (the chart sends them
// before the command that made it do so answers, so none is still on its way).
inline Bars take_all(const spckit::Plant& p, uint32_t mbx) {
  Bars out;
  GMSG_BAR_LABEL before{};
  bool have_before = false;
  for (;;) {
    uint8_t b[256];
    MBXMSG h{};
    h.body = b;
    h.size = sizeof b;
    if (kv_read_mbx(p.peer(), mbx, &h, 0) != 0) break;
    // The chart's other messages (its pens) are not looked at here.
    if (h.Type != GMSG_BAR_LABELS) continue;
    if (h.len != sizeof(GMSG_BAR_LABEL)) {
      out.well_formed = false;
      continue;
    }
    GMSG_BAR_LABEL m;
    std::memcpy(&m, b, sizeof m);
    if (out.count == 0) {
      out.display = name16(m.display);
      out.object = name16(m.object);
      out.qualifier = name16(m.qualifier);
      out.src_tag = h.SrcTag;
      out.src_task = h.SrcTsk;
    }
    out.line += (out.count ? " | " : "") + describe(m, have_before ? &before : nullptr);
    out.count++;
    before = m;
    have_before = true;
  }
  return out;
}

}  // namespace barmsgs
