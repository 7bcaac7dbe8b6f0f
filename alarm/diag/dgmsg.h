// dgmsg.h: what the diagnostic interface makes of one diagnostic frame of the Pelk driver, and
// the messages it exchanges with the alarm logger. Everything here works on bytes only (no
// kernel calls), so the task's handlers stay short and every rule can be shown by a table.
//
// A frame arrives as the bytes the driver wrote (a message value or a mailbox body) and is read
// only within its length: missing fixed fields read as 0, a counted text cut by the end of the
// frame is empty (and so is every text after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pelkdiag.h"

// Alarm requests to the logger.
constexpr uint32_t DG_REQ_ADD = 16, DG_REQ_RETURN = 32, DG_REQ_ACK = 48, DG_REQ_DELETE = 0xDE1E7F;
// The logon message's request and marker.
constexpr uint32_t DG_REQ_LOGON = 64, DG_LOGON_MARK = 0xDE1E7E;

// Sizes of the bodies exchanged.
constexpr size_t DG_ALARM_SIZE = 132, DG_LOGON_SIZE = 100, DG_ACK_SIZE = 16, DG_FORWARD_SIZE = 135;

#pragma pack(push, 1)
// An alarm request to the logger.
struct diag_alarm_msg {
  uint32_t Request;
  uint32_t TaskId;
  uint32_t Record;     // DELETE: the request code again
  uint32_t ErrID;
  uint32_t Time;       // local wall-clock seconds since 1980-01-01; 0 for DELETE
  char Comment[80];    // first 47 characters, zero-filled
  uint32_t Area;       // 0 for DELETE
  char Instance[12];   // first 12 characters
  char Type[16];       // "%08X" and a terminator
};
// The logon message to the logger.
struct diag_logon_msg {
  uint32_t Request;    // DG_REQ_LOGON
  uint32_t TaskId;
  uint32_t Mark;       // DG_LOGON_MARK
  uint32_t Zero1;
  uint32_t Zero2;
  char Name[80];       // "None", zero-filled
};
// An acknowledgement from the logger.
struct diag_ack_msg {
  uint32_t Command;
  uint32_t Spare;
  uint32_t AID;
  uint32_t SEQ;
};
#pragma pack(pop)
static_assert(sizeof(diag_alarm_msg) == DG_ALARM_SIZE && offsetof(diag_alarm_msg, Comment) == 20 &&
              offsetof(diag_alarm_msg, Area) == 100 && offsetof(diag_alarm_msg, Instance) == 104 &&
              offsetof(diag_alarm_msg, Type) == 116);
static_assert(sizeof(diag_logon_msg) == DG_LOGON_SIZE && offsetof(diag_logon_msg, Name) == 20);
static_assert(sizeof(diag_ack_msg) == DG_ACK_SIZE && offsetof(diag_ack_msg, AID) == 8 &&
              offsetof(diag_ack_msg, SEQ) == 12);

// A frame as received: its bytes zero-filled into the layout, and its length.
struct DG_FRAME {
  diag_reply_msg m{};
  size_t len = 0;
};
// Copies at most DIAG_BODY_SIZE bytes of a received frame.
DG_FRAME dg_frame(const void* bytes, size_t len);
// True when the frame holds its whole fixed part (the rest may still lack texts).
inline bool dg_frame_complete(const DG_FRAME& f) { return f.len >= DIAG_FIXED_SIZE; }
// Counted text i (0 comment, 1 instance, 2 file name, 3 program address); empty when cut.
std::string dg_frame_text(const DG_FRAME& f, int i);

// What one frame asks for, in the order it is to be done.
enum DG_STEP {
  DG_ADD,          // alarm request ADD
  DG_ACK,          // alarm request ACK
  DG_RETURN,       // alarm request RETURN
  DG_BAD_SBITS,    // the status bits name no case: logged
  DG_READ,         // "Triggering read for next message": the read trigger
  DG_PURGE,        // "purging & logging on": a DELETE request...
  DG_LOGON,        // ...and the PLC logon
  DG_LOGON_OK,     // "Got logon-OK reply": the read trigger
  DG_NOTHING,      // "(Nothing to do.)"
};
std::vector<DG_STEP> dg_decide(const DG_FRAME& f);

// Packed local time of a frame into local wall-clock seconds since 1980-01-01 00:00.
uint32_t dg_frame_time(uint32_t packed);

// The alarm request `req` for record `record` of task `task_id` built from the frame; false
// (nothing built) for an unknown request. Texts come from the frame only for a request other
// than DELETE of a frame whose Result, MMI# and #Elem are all set.
bool dg_alarm(uint32_t req, const DG_FRAME& f, uint32_t record, int16_t task_id, diag_alarm_msg* out);
// The request's name ("ADD", "RETURN", "ACK", "DELETE"), nullptr for any other code.
const char* dg_request_name(uint32_t req);
// The logon message of task `task_id`.
diag_logon_msg dg_logon(int16_t task_id);
// The first 135 bytes of the frame, zero-filled after its end.
void dg_forward_body(const DG_FRAME& f, uint8_t out[DG_FORWARD_SIZE]);

// The zone mask of a zone list text: zones 0 to 15 as numbers and ranges a-b; 0xFFFF (all zones)
// when no zone is named.
uint16_t dg_zone_mask(const char* text, size_t len);
// The acknowledge tag's value for a zone mask: the driver's marker in the high half.
inline uint32_t dg_zone_value(uint16_t mask) { return diag_zone_value(mask); }

// Reads an acknowledgement body of `len` bytes; false when it is shorter than the record.
bool dg_read_ack(const void* body, size_t len, diag_ack_msg* out);
// The message number an acknowledgement names: the low 16 bits of its SEQ.
inline uint16_t dg_ack_number(const diag_ack_msg& a) { return uint16_t(a.SEQ & 0xFFFF); }

// Multi-line dump of a frame at dump level `level` (nothing below 3), as the console shows it.
std::string dg_dump(const DG_FRAME& f, int level);
