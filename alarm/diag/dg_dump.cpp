// dg_dump.cpp: a diagnostic frame as the console and the log file show it when debugging.
#include <cstdio>
#include <ctime>

#include "dgmsg.h"

namespace {
// Renders a frame as readable text and returns it as one string, leaving the output to the caller.
// The level sets the depth: below 3 the result is empty, at 3 it has the header fields and the
// result, and above 3 also the message's own fields, dates and texts. Small helpers each append
// one finished line, so the caller can split the string at line feeds.
void line(std::string& out, const char* fmt, long v) {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  out += b;
  out += '\n';
}
void text_line(std::string& out, const char* label, const std::string& s) {
  out += label;
  for (char c : s) out += (c >= 0x20 && c < 0x7F) ? c : '.';  // frame bytes never reach the terminal raw
  out += '\n';
}
// The packed value and its local time in the usual 24-character form and a line feed.
void date_line(std::string& out, const char* label, uint32_t packed) {
  struct tm t {};
  t.tm_year = int(packed >> 26 & 0x3F) + 1997 - 1900;
  t.tm_mon = int(packed >> 22 & 0x0F) - 1;
  t.tm_mday = int(packed >> 17 & 0x1F);
  t.tm_hour = int(packed >> 12 & 0x1F);
  t.tm_min = int(packed >> 6 & 0x3F);
  t.tm_sec = int(packed & 0x3F);
  t.tm_isdst = -1;
  time_t s = mktime(&t);
  // The question mark stays when the date cannot be converted. The line feed belongs to this text,
  // so the function adds none of its own.
  char when[32] = "?\n";
  struct tm lt {};
  if (s != time_t(-1) && localtime_r(&s, &lt)) strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y\n", &lt);
  char b[96];
  // The raw value is shown beside the date: 0x04420000 prints as "04420000x = Thu Jan 01 00:00:00
  // 1998".
  std::snprintf(b, sizeof b, "%s%08Xx = %s", label, unsigned(packed), when);
  out += b;
}
}  // namespace

std::string dg_dump(const DG_FRAME& f, int level) {
  std::string out;
  if (level < 3) return out;
  const diag_reply_msg& m = f.m;
  line(out, " Resp   = %02lXx", m.Resp);
  line(out, " ObjTyp = %ld", m.ObjTyp);
  line(out, " MMI#   = %ld", m.MMI);
  line(out, " #Elem  = %ld", m.Elem);
  line(out, " Status = %ld", m.Status);
  if (m.Resp == DIAG_RESP_MSG) {
    static const char* const names[] = {"READ NOTHING", "CHANGED RECORD", "NEW RECORD"};
    // The range test guards the index into the three names; a larger result is printed as a bare
    // number.
    if (m.Result > 2) {
      line(out, "  Result  = %ld", m.Result);
    } else {
      char b[64];
      std::snprintf(b, sizeof b, "  Result  = %d (%s)\n", m.Result, names[m.Result]);
      out += b;
    }
    // The same three fields must be non-zero before dg_alarm copies texts; without them there is
    // no message to show.
    if (m.Result && m.MMI && m.Elem && level > 3) {
      out += "  -------------------\n";
      line(out, "  Msg#    = %ld", m.Msg);
      line(out, "  ErrID#  = %ld", m.ErrID);
      line(out, "  StsLen  = %ld", m.StsLen);
      line(out, "  Class   = %02lXx", m.Class);
      line(out, "  Type    = %ld", long(uint32_t(m.Type)));
      date_line(out, "  SDate   = ", m.SDate);
      date_line(out, "  EDate   = ", m.EDate);
      line(out, "  SBits   = %02lXx", m.SBits);
      line(out, "  Area#   = %ld", m.Area);
      text_line(out, "  Comment = ", dg_frame_text(f, 0));
      text_line(out, "  Instance= ", dg_frame_text(f, 1));
      text_line(out, "  FileName= ", dg_frame_text(f, 2));
      text_line(out, "  PgmAddrs= ", dg_frame_text(f, 3));
    }
  }
  // The empty line separates one frame from the next.
  out += '\n';
  return out;
}
