// dg_work.cpp: what the diagnostic interface does with each frame of the driver: the dump, the
// forwarded copy, the alarm requests and logon of the logger, the driver's triggers and their
// pacing, and the logger's acknowledgements passed back to the PLC.
#include <chrono>
#include <cstdio>
#include <thread>

#include "diagpost.h"

namespace {
// Carries each driver frame from its trigger to the logger and carries acknowledgements back. A
// reply is taken from the tag's value or its mailbox, dumped, forwarded, and then turned into
// steps that send alarm requests or write the driver's trigger tags. In the other direction an
// acknowledgement is read from its mailbox and its message number is written to the record's ACK
// tag. Both paths share the record index, the logger's logon and activity marks, and the stored
// driver status that decides whether a write waits for the driver. Waits happen inside the trigger
// callbacks, so a slow driver holds up the whole task.
int tag_kind(uint32_t tag) {
  uint16_t kind = 0, off = 0;
  return kv_get_tag_info(&tag, 1, &kind, &off) == 0 ? kind : -1;
}
}  // namespace

// One message off a mailbox into *body (its Len bytes); *none when it had no body.
bool diag_task::TakeMessage(uint32_t mbx, std::vector<uint8_t>* body, MBXMSG* hdr, bool* none, const char* readerr) {
  *none = false;
  uint16_t count = 0;
  if (kv_count_mbx(TaskId(), mbx, &count) != 0) {
    LogMessage(1, readerr, {kv_get_errno(TaskId())});
    return false;
  }
  // An empty mailbox is not an error: the change mark is cleared, and the caller gets false
  // without a log entry.
  if (count == 0) {
    kv_clear_chng(TaskId(), &mbx, 1);
    return false;
  }
  // The message is queried first to learn its length, so that the buffer can be sized before the
  // read.
  MBXMSG q{};
  uint16_t got = 0;
  if (kv_query_mbx(TaskId(), mbx, &q, 0, 1, &got) != 0 || got == 0) {
    LogMessage(1, "DIAGPOST: KV_ERROR - kv_query_mbx() failed!");
    return false;
  }
  // At least one byte is allocated so that an empty message still has a real buffer to be read
  // into; *none then reports that it was empty.
  body->assign(q.len ? q.len : 1, 0);
  *hdr = MBXMSG{};
  hdr->body = body->data();
  hdr->size = uint16_t(body->size());
  if (kv_read_app_mbx(TaskId(), TaskId(), mbx, hdr, 0) != 0) {
    LogMessage(1, "DIAGPOST: KV_ERROR - kv_read_app_mbx() failed!");
    LogMessage(1, readerr, {kv_get_errno(TaskId())});
    return false;
  }
  // Callers use the size of the vector as the message length, so it is cut to what was actually
  // read.
  body->resize(hdr->len);
  *none = hdr->len == 0;
  return true;
}

void diag_task::OnReply(int r, KVDTP_VALUE* v) {
  if (r < 0 || uint32_t(r) >= Count()) return;
  // With a message tag the frame is in the value itself. With a mailbox tag the value only signals
  // an arrival, and one message is fetched per call.
  if (reply_kind_ == KV_MESSAGE) {
    if (!v || !v->msg.text) return;
    ProcessFrame(dg_frame(v->msg.text, v->msg.len), r);
    return;
  }
  if (!v) {
    LogMessage(1, "DIAGPOST: Got mailbox entry with a NULL pointer. CT index = %d", {r});
    return;
  }
  std::vector<uint8_t> body;
  MBXMSG hdr{};
  bool none = false;
  if (!TakeMessage(recs_[r].reply, &body, &hdr, &none, "DIAGPOST: Error %d reading driver mailbox.")) return;
  if (none) {
    LogMessage(1, "DIAGPOST: NULL mailbox msg from driver.  CT index = %d", {r});
    return;
  }
  ProcessFrame(dg_frame(body.data(), body.size()), r);
}

void diag_task::Dump(const DG_FRAME& f) {
  // The console and the log have separate levels, so the dump is built for each one; the limit
  // matches dg_dump, which is empty below level 3.
  if (DebugLevel() > 2) {
    std::fputs(dg_dump(f, DebugLevel()).c_str(), stdout);
    std::fflush(stdout);
  }
  if (LogLevel() > 2) {
    // The dump goes into the log line by line (each a line of its own).
    const std::string d = dg_dump(f, LogLevel());
    size_t at = 0, nl;
    // The dump ends with a line feed, so nothing is left over after the last one found.
    while ((nl = d.find('\n', at)) != std::string::npos) {
      LogMessage(LogLevel(), "%s", {d.substr(at, nl - at)});
      at = nl + 1;
    }
  }
}

void diag_task::ProcessFrame(const DG_FRAME& f, int r) {
  LogMessage(2, "DIAGPOST: Got a diagnostic message, CT index = %d", {r});
  Dump(f);
  // Forwarding comes before the decision, so short frames and frames that ask for nothing are
  // copied too.
  ForwardMessage(f, r);
  if (!dg_frame_complete(f)) {
    // Fields past the end of a short frame read as zeros; say so, the decision stands.
    LogMessage(1, "DIAGPOST: Short diagnostic message (%d bytes), CT index = %d", {f.len, r});
  }
  const uint16_t mmi = f.m.MMI;
  // The order matters: an ADD must reach the logger before the ACK or RETURN for the same message,
  // and the read for the next message comes last.
  for (DG_STEP s : dg_decide(f)) {
    switch (s) {
      case DG_ADD: BuildAlMsg(DG_REQ_ADD, f, r); break;
      case DG_ACK: BuildAlMsg(DG_REQ_ACK, f, r); break;
      case DG_RETURN: BuildAlMsg(DG_REQ_RETURN, f, r); break;
      case DG_BAD_SBITS: LogMessage(2, "DIAGPOST: Invalid status-bit case %d", {f.m.SBits & 7}); break;
      case DG_READ:
        LogMessage(2, "DIAGPOST: Triggering read for next message...");
        ReadTrigger(r);
        break;
      case DG_PURGE:
        LogMessage(2, "DIAGPOST: Got reply with MMI# = %d, status = %d - purging & logging on...", {mmi, f.m.Status});
        BuildAlMsg(DG_REQ_DELETE, f, r);
        break;
      case DG_LOGON: PlcLogon(r); break;
      case DG_LOGON_OK:
        LogMessage(2, "DIAGPOST: Got logon-OK reply - triggering read...");
        ReadTrigger(r);
        break;
      case DG_NOTHING: LogMessage(2, "DIAGPOST: (Nothing to do.)"); break;
    }
  }
}

void diag_task::BuildAlMsg(uint32_t req, const DG_FRAME& f, int r) {
  // The logon goes first so that the logger knows this task before a request arrives; once one has
  // been sent, the call returns at once.
  SendLogon(r);
  const char* name = dg_request_name(req);
  if (!name) {
    LogMessage(2, "DIAGPOST: BuildAlMsg - Invalid request %d", {req});
    return;
  }
  // The record is checked before anything of it is read.
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: Can't send alarm for CT # %d - Only %d CTs", {r, Count()});
    return;
  }
  const uint16_t err_id = f.m.ErrID, number = f.m.Msg;
  if (req != DG_REQ_DELETE) {
    LogMessage(5, "DIAGPOST: Generating seq# 0x%06X - usErrorId=0x%06X, usNumber=0x%06X", {err_id, err_id, number});
  }
  diag_alarm_msg a{};
  // The result needs no check, because the only refusal is an unknown request code, which was
  // ruled out by the name above.
  dg_alarm(req, f, uint32_t(r), TaskId(), &a);
  // The request is dropped, not queued. When the logger starts again, OnLoggerStatus triggers a
  // PLC logon for every record.
  if (!logger_active_) {
    LogMessage(2, "DIAGPOST: Not Sent %s to logger, seq#=0x%06X (task down)", {name, err_id});
    return;
  }
  MBXMSG m{};
  m.body = &a;
  m.size = m.len = uint16_t(sizeof a);
  // ADD, ACK and RETURN name the record's ACK mailbox as their source, the one OnAck reads; a
  // DELETE names the logger's own mailbox.
  m.SrcTag = req == DG_REQ_DELETE ? recs_[r].logger_mbx : recs_[r].ack_mbx;
  m.User1 = 1;
  m.SrcTsk = int16_t(TaskId() % 7);  // kept as the logger knows it; the kernel stamps the sender
  kv_write_app_mbx(TaskId(), TaskId(), recs_[r].logger_mbx, &m);
  if (req == DG_REQ_DELETE) LogMessage(2, "DIAGPOST: Sent %s to logger, record=%d", {name, r});
  else LogMessage(2, "DIAGPOST: Sent %s to logger, seq#=0x%06X, record=%d", {name, err_id, r});
}

void diag_task::SendLogon(int r) {
  // One mark serves the whole task, so a logon sent through one record's mailbox also covers the
  // others until the logger's status clears it.
  if (logon_sent_) return;
  LogMessage(2, "DIAGPOST: Building logon message to alarm logger...");
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: Can't send logon for CT # %d - Only %d CTs", {r, Count()});
    return;
  }
  diag_logon_msg l = dg_logon(TaskId());
  MBXMSG m{};
  m.body = &l;
  m.size = m.len = uint16_t(sizeof l);
  m.SrcTag = recs_[r].ack_mbx;
  m.SrcTsk = TaskId();
  // Only a logon that went out counts: a failed one is sent again before the next request.
  if (kv_write_app_mbx(TaskId(), TaskId(), recs_[r].logger_mbx, &m) == 0) logon_sent_ = 1;
}

void diag_task::ForcedWriteInt(uint32_t tag, int32_t v, int* err) {
  KV_VALUE val{};
  // Declared outside the switch because the value only points at this text, which must live until
  // the write below. Sixteen bytes hold the longest number, -2147483648, and its terminator.
  char text[16];
  switch (tag_kind(tag)) {
    case KV_DIGITAL:
    // Only the low 16 bits are kept, so a mask of 0xFFFF is stored as -1 with the same bits.
    case KV_ANALOG: val.i = int16_t(v); break;
    case KV_FLOAT: val.f = v; break;
    case KV_MESSAGE:
      std::snprintf(text, sizeof text, "%d", int(v));
      val.msg = {text, uint16_t(sizeof text), uint16_t(std::strlen(text))};
      break;
    default: val.l = v; break;
  }
  *err = kv_forced_write(TaskId(), &tag, 1, &val) == 0 ? 0 : kv_get_errno(TaskId());
}

void diag_task::PlcLogon(int r) {
  LogMessage(2, "DIAGPOST: Triggering a logon for CT # %d", {r});
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: Can't trigger logon for CT # %d - Only %d CTs", {r, Count()});
    return;
  }
  int err = 0;
  // The ACK tag serves two purposes: here it carries the zone mask, and in OnAck the number of an
  // acknowledged message.
  ForcedWriteInt(recs_[r].ack_tag, int32_t(dg_zone_value(GetZoneMask(r))), &err);
  if (err) LogMessage(1, "DIAGPOST: Error %d doing forced-write to set zone-mask for CT # %d", {err, r});
  // The logon trigger must not overtake the mask, so the driver is given up to five seconds to
  // read the tag first. Neither a timeout nor a failed write stops the trigger; they are only
  // logged.
  Pace(recs_[r].ack_tag, r, 5000, "Ack(Set-Zone)");
  ForcedWriteInt(recs_[r].logon_trig, 1, &err);
  if (err) LogMessage(1, "DIAGPOST: Error %d doing forced-write to trigger logon for CT # %d", {err, r});
}

void diag_task::ReadTrigger(int r) {
  LogMessage(2, "DIAGPOST: Triggering a read for CT # %d", {r});
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: Can't trigger read for CT # %d - Only %d CTs", {r, Count()});
    return;
  }
  int err = 0;
  ForcedWriteInt(recs_[r].read_trig, 1, &err);
  if (err) LogMessage(1, "DIAGPOST: Error %d doing forced-write for CT # %d", {err, r});
}

// Waits until the driver has read the tag, testing every 100 ms: a limit of 5000 gives 50 rounds.
// Nothing is returned, so callers go on with their write either way. Without a known driver there
// is nobody to wait for, and it returns at once.
void diag_task::Pace(uint32_t tag, int r, int limit_ms, const char* label) {
  if (ndrivers_ == 0 || r < 0 || uint32_t(r) >= Count() || rstate_[r].driver < 0) return;
  const int s = rstate_[r].driver;
  if (drv_status_[s] == 0) {
    LogMessage(1, "DIAGPOST: Driver task %d is not running - Cannot pace the %s Tag", {drv_task_[s], label});
    return;
  }
  for (int round = 0; round < limit_ms / 100; round++) {
    // A stop request ends the wait early, so the task does not sit out the full limit while
    // shutting down.
    if (kv_test_term(TaskId()) != 0) break;
    uint16_t unread = 1;
    // A failed query counts as not yet read, and the wait goes on.
    if (kv_test_chng(TaskId(), drv_task_[s], &tag, 1, &unread) == 0 && !unread) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  LogMessage(1, "DIAGPOST: %s Tag is not being read by driver - insure driver is running.", {label});
}

void diag_task::ForwardMessage(const DG_FRAME& f, int r) {
  if (r < 0 || uint32_t(r) >= Count()) {
    LogMessage(1, "DIAGPOST: ForwardMessage - invalid record index %d", {r});
    return;
  }
  const uint32_t mbx = recs_[r].fwd_mbx;
  // The forwarding mailbox is optional, so its absence is logged only at level 9.
  if (tag_kind(mbx) != KV_MAILBOX) {
    LogMessage(9, "DIAGPOST: No valid forwarding mailbox tag for record %d", {r});
    return;
  }
  uint16_t count = 0;
  if (kv_count_mbx(TaskId(), mbx, &count) != 0) {
    LogMessage(1, "DIAGPOST: ForwardMessage - Error %d checking quota for record index %d", {kv_get_errno(TaskId()), r});
    return;
  }
  // Keeps an unread mailbox from growing without bound. With a quota of 10 a frame is sent while 9
  // are waiting and dropped when 10 are; a quota of 0 turns forwarding off.
  if (int32_t(count) >= quota_) {
    LogMessage(2, "DIAGPOST: Forward mbx for index %d exceeds quota (%d >= %d)", {r, count, quota_});
    return;
  }
  uint8_t body[DG_FORWARD_SIZE];
  dg_forward_body(f, body);
  MBXMSG m{};
  m.body = body;
  // The length is the same for every frame; dg_forward_body fills the part a short frame lacks
  // with zeros.
  m.size = m.len = uint16_t(sizeof body);
  m.User1 = 1;
  // Tells the receiver which record the frame came from.
  m.User2 = uint32_t(r);
  m.SrcTsk = TaskId();
  if (kv_write_app_mbx(TaskId(), TaskId(), mbx, &m) != 0) {
    LogMessage(2, "DIAGPOST: Error %d forwarding message for record # %d", {kv_get_errno(TaskId()), r});
  }
}

uint16_t diag_task::GetZoneMask(int r) {
  LogMessage(4, "DIAGPOST: GetZoneMask() for index %d", {r});
  // A bad index or an unreadable tag gives a mask with all 16 bits set, so a failure does not shut
  // out any zone bit.
  if (r < 0 || uint32_t(r) >= Count()) return 0xFFFF;
  std::string text;
  uint32_t tag = recs_[r].zone_tag;
  // A zone tag of message kind takes precedence over the zone text in the configuration row, even
  // when its text is empty.
  if (tag_kind(tag) == KV_MESSAGE) {
    char buf[200] = {};
    KV_VALUE v{};
    // The offered size is one byte less than the zeroed buffer, which leaves a terminator in
    // place.
    v.msg = {buf, uint16_t(sizeof buf - 1), 0};
    if (kv_read(TaskId(), &tag, 1, &v) != 0) return 0xFFFF;
    text.assign(buf, std::min<size_t>(v.msg.len, sizeof buf - 1));
  } else {
    text.assign(recs_[r].zones, strnlen(recs_[r].zones, sizeof recs_[r].zones));
  }
  const uint16_t mask = dg_zone_mask(text.data(), text.size());
  LogMessage(4, "DIAGPOST: GetZoneMask(%d): String=\"%s\", result=0x%04X", {r, text, mask});
  return mask;
}

void diag_task::OnAck(int r) {
  LogMessage(2, "DIAGPOST: Got an ACK mailbox entry from WARDEN, CT index = %d", {r});
  if (r < 0 || uint32_t(r) >= Count()) return;
  std::vector<uint8_t> body;
  MBXMSG hdr{};
  bool none = false;
  // The message is taken off the mailbox before its content is judged, so an unusable
  // acknowledgement does not stay there and block later ones.
  if (!TakeMessage(recs_[r].ack_mbx, &body, &hdr, &none, "DIAGPOST: Error %d reading ACK mailbox.")) return;
  diag_ack_msg a{};
  const bool whole = dg_read_ack(body.data(), body.size(), &a);
  if (DebugLevel() > 2 || LogLevel() > 2) {
    char b[160];
    std::string lines;
    std::snprintf(b, sizeof b, "  Max size = %d\n  Cur.size = %d\n", int(hdr.size), int(hdr.len));
    lines += b;
    if (whole) std::snprintf(b, sizeof b, "  Command  = %d\n  AID      = %d\n  SEQ      = %08Xx\n", int(a.Command), int(a.AID), unsigned(a.SEQ));
    else std::snprintf(b, sizeof b, "  (alarm is NULL)\n");
    lines += b;
    if (DebugLevel() > 2) {
      std::fputs(lines.c_str(), stdout);
      std::fflush(stdout);
    }
    if (LogLevel() > 2) LogMessage(LogLevel(), "%s", {lines});
  }
  const uint32_t ack_tag = recs_[r].ack_tag;
  // A low half of 0x8000 or above is negative as a 16-bit value and means that the record has no
  // ACK tag.
  if (int16_t(ack_tag & 0xFFFF) < 0) {
    LogMessage(2, "DIAGPOST: (No ACK tag was specified)");
    return;
  }
  // An empty entry is told apart from one that is merely too short, which is handled and logged
  // separately below.
  if (none) {
    LogMessage(2, "DIAGPOST: (alarm was NULL - No ACK will be performed)");
    return;
  }
  if (!whole) {
    // An acknowledgement shorter than its record names no message: nothing is acted on.
    LogMessage(1, "DIAGPOST: ACK mailbox entry of %d bytes is too short - ignored, CT index = %d", {body.size(), r});
    return;
  }
  const uint16_t number = dg_ack_number(a);
  LogMessage(2, "DIAGPOST: Triggering ACK for message # %d", {number});
  KV_VALUE v{};
  switch (tag_kind(ack_tag)) {
    case KV_ANALOG: v.i = int16_t(number); break;
    case KV_FLOAT: v.f = number; break;
    case KV_LONG: v.l = number; break;
    default: LogMessage(2, "DIAGPOST: Invalid tag type for ACK trigger"); return;
  }
  // The tag may still hold an earlier number or a zone mask that the driver has not read; writing
  // at once would overwrite it. After a timeout the new number is written anyway.
  Pace(ack_tag, r, 5000, "ACK");
  if (kv_forced_write(TaskId(), &ack_tag, 1, &v) != 0) {
    LogMessage(1, "DIAGPOST: Error %d writing ACK trigger.", {kv_get_errno(TaskId())});
  }
}
