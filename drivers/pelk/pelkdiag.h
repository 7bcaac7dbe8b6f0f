// pelkdiag.h: the diagnostic frames of the Pelk stations as the driver hands them on. One
// definition for everything that writes or reads them: the driver (which passes a station's
// reply on whole), the diagnostic interface (which turns it into alarms) and the simulators.
//
// A diagnostic reply is the station's frame as received: a fixed part of 33 bytes followed by
// four counted texts (comment, instance, file name, program address), each a length byte and its
// characters. All numbers little-endian. The driver forwards at most 255 bytes of it, in a body
// of 256 bytes (a message value or a mailbox message of type DIAG_REPLY_TYPE).
//
// The record is packed: copy a frame into it with memcpy, and copy its wider fields into locals
// before binding references to them (a reference to a misaligned member is undefined).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Response codes of the frames.
constexpr uint8_t DIAG_RESP_MSG = 0xB2;    // diagnostic message reply
constexpr uint8_t DIAG_RESP_LOGON = 0xB3;  // logon (session) reply

// Mailbox message type of a diagnostic reply sent to the diagnostic interface.
constexpr uint16_t DIAG_REPLY_TYPE = 0x0D01;

// A 32-bit value written to the acknowledge tag whose high half is this marker carries a zone
// mask in its low half (a logon with that mask); any other value is a message number.
constexpr uint16_t DIAG_ZONE_MARKER = 0xABEA;
constexpr uint32_t diag_zone_value(uint16_t zone_mask) { return (uint32_t(DIAG_ZONE_MARKER) << 16) | zone_mask; }
constexpr bool diag_is_zone_value(uint32_t v) { return (v >> 16) == DIAG_ZONE_MARKER; }

// Sizes: the body that carries a reply, the longest reply forwarded, the fixed part.
constexpr size_t DIAG_BODY_SIZE = 256;
constexpr size_t DIAG_REPLY_MAX = 255;
constexpr size_t DIAG_FIXED_SIZE = 33;
constexpr int DIAG_TEXT_COUNT = 4;

// Status values: below 10 no error; 7 to 13 make the diagnostic interface purge and log on again.
constexpr uint8_t DIAG_STATUS_OK = 0;
// Result of a message reply: nothing read, a changed record, a new record.
constexpr uint8_t DIAG_RESULT_NONE = 0, DIAG_RESULT_CHANGED = 1, DIAG_RESULT_NEW = 2;

#pragma pack(push, 1)
struct diag_reply_msg {
  uint8_t Resp;       // DIAG_RESP_MSG or DIAG_RESP_LOGON
  uint16_t ObjTyp;
  uint16_t MMI;       // session number; its low byte is the station's MMI session (0: none)
  uint16_t Elem;      // #Elem
  uint8_t Status;     // below 10: no error
  uint8_t Result;     // DIAG_RESULT_*
  uint16_t Msg;       // Msg#
  uint16_t ErrID;     // ErrID#: the alarm's sequence number
  uint8_t StsLen;
  uint8_t Class;
  uint32_t Type;
  uint8_t Spare[4];   // not read
  uint32_t SDate;     // packed local time (diag_pack_time)
  uint32_t EDate;
  uint8_t SBits;      // bits 0-2 choose the alarm requests
  uint8_t Area;       // Area#
  uint8_t Texts[DIAG_BODY_SIZE - DIAG_FIXED_SIZE];  // four counted texts, then unused
};
#pragma pack(pop)

static_assert(sizeof(diag_reply_msg) == DIAG_BODY_SIZE);
static_assert(offsetof(diag_reply_msg, ObjTyp) == 1);
static_assert(offsetof(diag_reply_msg, MMI) == 3);
static_assert(offsetof(diag_reply_msg, Elem) == 5);
static_assert(offsetof(diag_reply_msg, Status) == 7);
static_assert(offsetof(diag_reply_msg, Result) == 8);
static_assert(offsetof(diag_reply_msg, Msg) == 9);
static_assert(offsetof(diag_reply_msg, ErrID) == 11);
static_assert(offsetof(diag_reply_msg, StsLen) == 13);
static_assert(offsetof(diag_reply_msg, Class) == 14);
static_assert(offsetof(diag_reply_msg, Type) == 15);
static_assert(offsetof(diag_reply_msg, SDate) == 23);
static_assert(offsetof(diag_reply_msg, EDate) == 27);
static_assert(offsetof(diag_reply_msg, SBits) == 31);
static_assert(offsetof(diag_reply_msg, Area) == 32);
static_assert(offsetof(diag_reply_msg, Texts) == DIAG_FIXED_SIZE);

// Packed local time: bits 26-31 year - 1997, 22-25 month (1-12), 17-21 day, 12-16 hour,
// 6-11 minute, 0-5 second.
constexpr uint32_t diag_pack_time(int year, int month, int day, int hour, int minute, int second) {
  return (uint32_t(year - 1997) & 0x3F) << 26 | (uint32_t(month) & 0x0F) << 22 | (uint32_t(day) & 0x1F) << 17 |
         (uint32_t(hour) & 0x1F) << 12 | (uint32_t(minute) & 0x3F) << 6 | (uint32_t(second) & 0x3F);
}

// The counted texts of a frame of `len` bytes, read without passing its end: text i (0 to 3)
// gives its characters and length; a text cut by the end of the frame is empty, and so is every
// text after it. Returns false for such a frame (or one shorter than the fixed part).
inline bool diag_reply_text(const uint8_t* frame, size_t len, int i, const uint8_t** chars, size_t* n) {
  *chars = nullptr;
  *n = 0;
  if (i < 0 || i >= DIAG_TEXT_COUNT || len < DIAG_FIXED_SIZE) return false;
  size_t at = DIAG_FIXED_SIZE;
  for (int k = 0;; k++) {
    if (at >= len) return false;
    size_t l = frame[at];
    if (l > len - at - 1) return false;
    if (k == i) {
      *chars = frame + at + 1;
      *n = l;
      return true;
    }
    at += 1 + l;
  }
}

// Appends text i after the fixed part or the texts before it; the frame's length so far in *len,
// its room in size. False (nothing written) when it does not fit or the text is over 255 bytes.
inline bool diag_reply_add_text(uint8_t* frame, size_t size, size_t* len, const char* text, size_t n) {
  if (n > 255 || *len < DIAG_FIXED_SIZE || *len + 1 + n > size) return false;
  frame[*len] = uint8_t(n);
  if (n) std::memcpy(frame + *len + 1, text, n);
  *len += 1 + n;
  return true;
}
