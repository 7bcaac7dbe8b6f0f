// dg_alarm.cpp: the messages to the alarm logger (alarm requests, logon), the forwarded copy of
// a frame and the frame's packed times.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dgmsg.h"

// Turns diagnostic frames into the fixed-size messages the alarm logger takes, and unpacks the
// logger's acknowledgements; nothing here touches a mailbox. An alarm starts as a zeroed message,
// is refused unless its request code has a name, and then takes its time and texts from the frame.
// The caller's output is written only on success, so a refused request or a short acknowledgement
// leaves it as it was.
uint32_t dg_frame_time(uint32_t p) {
  struct tm t {};
  // As an example, 0x04420000 holds year 1, month 1 and day 1, which is midnight on 1 January
  // 1998; the result is 568080000, the seconds in the 6575 days since the start of 1980.
  t.tm_year = int(p >> 26 & 0x3F) + 1997 - 1900;
  t.tm_mon = int(p >> 22 & 0x0F) - 1;
  t.tm_mday = int(p >> 17 & 0x1F);
  t.tm_hour = int(p >> 12 & 0x1F);
  t.tm_min = int(p >> 6 & 0x3F);
  t.tm_sec = int(p & 0x3F);
  t.tm_isdst = -1;  // the system decides whether daylight saving is in force
  time_t s = mktime(&t);
  if (s == time_t(-1)) return 0;
  // Local wall-clock seconds: the offset of the moment itself (gmtoff holds DST and zone).
  long long local = (long long)s + t.tm_gmtoff - 315532800LL;
  return local < 0 ? 0 : uint32_t(local);
}

// The null result doubles as the validity test for dg_alarm and BuildAlMsg, so a request code
// without a case here is refused by both.
const char* dg_request_name(uint32_t req) {
  switch (req) {
    case DG_REQ_ADD: return "ADD";
    case DG_REQ_RETURN: return "RETURN";
    case DG_REQ_ACK: return "ACK";
    case DG_REQ_DELETE: return "DELETE";
    default: return nullptr;
  }
}

// No terminator is written; a shorter text ends properly because the message was zeroed
// beforehand, and a longer one is cut.
static void put_text(char* field, size_t most, const std::string& s) {
  std::memcpy(field, s.data(), std::min(most, s.size()));
}

bool dg_alarm(uint32_t req, const DG_FRAME& f, uint32_t record, int16_t task_id, diag_alarm_msg* out) {
  if (!dg_request_name(req)) return false;
  diag_alarm_msg a{};
  const bool del = req == DG_REQ_DELETE;
  a.Request = req;
  a.TaskId = uint32_t(int32_t(task_id));
  a.Record = del ? req : record;
  a.ErrID = f.m.ErrID;
  // A RETURN is stamped with the frame's end date, an ADD or ACK with its start date.
  a.Time = del ? 0 : dg_frame_time(req == DG_REQ_RETURN ? f.m.EDate : f.m.SDate);
  const bool texts = !del && f.m.Result != 0 && f.m.MMI != 0 && f.m.Elem != 0;
  if (texts) {
    put_text(a.Comment, 47, dg_frame_text(f, 0));
    put_text(a.Instance, sizeof a.Instance, dg_frame_text(f, 1));
  }
  a.Area = del ? 0 : f.m.Area;
  const uint32_t type = f.m.Type;
  std::snprintf(a.Type, sizeof a.Type, "%08X", unsigned(type));
  *out = a;
  return true;
}

diag_logon_msg dg_logon(int16_t task_id) {
  diag_logon_msg l{};
  l.Request = DG_REQ_LOGON;
  l.TaskId = uint32_t(int32_t(task_id));
  l.Mark = DG_LOGON_MARK;
  std::memcpy(l.Name, "None", 4);
  return l;
}

void dg_forward_body(const DG_FRAME& f, uint8_t out[DG_FORWARD_SIZE]) {
  std::memset(out, 0, DG_FORWARD_SIZE);
  std::memcpy(out, &f.m, std::min(f.len, DG_FORWARD_SIZE));
}

bool dg_read_ack(const void* body, size_t len, diag_ack_msg* out) {
  if (!body || len < DG_ACK_SIZE) return false;
  std::memcpy(out, body, DG_ACK_SIZE);
  return true;
}
