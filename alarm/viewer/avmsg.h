// The messages between the alarm viewer and the alarm logger: their types, the records they
// carry (little-endian, packed, laid out byte for byte as the logger sends and takes them) and
// the names the viewer logs for them. Shared by the viewer and the logger stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  VIEWMSG_REGISTER = 1,         // to the logger: bind me
  VIEWMSG_UNREGISTER = 2,       // to the logger: I am gone
  VIEWMSG_LOGGER_STOPPED = 2,   // from the logger: it stopped (register again)
  VIEWMSG_ACTIVE = 4,           // from the logger: the whole active list
  VIEWMSG_LOGBOOK = 5,          // both ways: logbook entries
  VIEWMSG_ACK = 6,              // to the logger: acknowledgements
  VIEWMSG_GROUP_BIND = 8,       // from the logger: group records (User2: total)
  VIEWMSG_ALARM_BIND = 9,       // from the logger: alarm definitions (User2: total)
  VIEWMSG_START_BIND = 10,      // from the logger: a binding begins
};

// Counts travel in bits 0-23 of User2; the active and logbook counts in bits 0-15.
constexpr uint32_t VIEWMSG_COUNT_MASK = 0xFFFFFF;
constexpr uint32_t VIEWMSG_LIST_MASK = 0xFFFF;
constexpr uint32_t VIEWMSG_NO_REPLY = 0xFFFFFFFFu;  // SrcTag of an acknowledgement

#pragma pack(push, 1)
struct view_group_rec {
  uint8_t res0[10];
  int16_t fg[3];      // foreground colour by alarm state 1, 2, 3
  int16_t bg[3];      // background colour
  int16_t third[3];   // third colour word
  char name[17];
  char text[40];      // group message text
  uint8_t ack_required;  // 0: the group's alarms need no acknowledgement
  uint8_t res86[8];
};

struct view_alarm_rec {
  uint32_t aid;
  uint8_t res4[2];
  uint16_t priority;
  uint16_t group;     // index into the group list
  uint8_t res10;
  uint8_t flags;      // bit 0: append the first variable text to the line
  uint32_t args[4];   // argument tags of the message text
  char tag[48];
  char text[162];
  char area[16];
  uint8_t res254;
  char group_name[17];
};

struct view_active_rec {
  uint32_t seq;       // bits 0-23 sequence number, bits 24-31 node number
  uint32_t aid;
  uint32_t t_ack;     // seconds since 1980-01-01 00:00, 0 none
  uint32_t t_normal;
  uint32_t t_alarm;
  uint32_t bind;      // index into the definition list
  uint16_t ms_alarm;
  uint8_t state;      // bits 0-3 state (1 normal, 2 acknowledged, 3 active); 4-7: has a logbook
  char vars[49];      // up to four NUL-terminated texts within the first 48 bytes
  char op[8];         // who acknowledged
  uint8_t res84;
  uint16_t ms_normal;
  uint8_t res87;
};

// Head of one logbook entry; line-count NUL-terminated lines of `bytes` bytes follow.
struct view_logbook_head {
  uint32_t seq;
  uint32_t aid;
  uint16_t lines;
  uint16_t bytes;
  char op[8];
};

struct view_ack_rec {
  uint32_t aid;
  uint32_t seq;
  uint32_t bind;
  char op[8];
};
#pragma pack(pop)

static_assert(sizeof(view_group_rec) == 94 && offsetof(view_group_rec, fg) == 10 &&
              offsetof(view_group_rec, bg) == 16 && offsetof(view_group_rec, third) == 22 &&
              offsetof(view_group_rec, name) == 28 && offsetof(view_group_rec, text) == 45 &&
              offsetof(view_group_rec, ack_required) == 85);
static_assert(sizeof(view_alarm_rec) == 272 && offsetof(view_alarm_rec, priority) == 6 &&
              offsetof(view_alarm_rec, group) == 8 && offsetof(view_alarm_rec, flags) == 11 &&
              offsetof(view_alarm_rec, args) == 12 && offsetof(view_alarm_rec, tag) == 28 &&
              offsetof(view_alarm_rec, text) == 76 && offsetof(view_alarm_rec, area) == 238 &&
              offsetof(view_alarm_rec, group_name) == 255);
static_assert(sizeof(view_active_rec) == 88 && offsetof(view_active_rec, bind) == 20 &&
              offsetof(view_active_rec, ms_alarm) == 24 && offsetof(view_active_rec, state) == 26 &&
              offsetof(view_active_rec, vars) == 27 && offsetof(view_active_rec, op) == 76 &&
              offsetof(view_active_rec, ms_normal) == 85);
static_assert(sizeof(view_logbook_head) == 20 && offsetof(view_logbook_head, op) == 12);
static_assert(sizeof(view_ack_rec) == 20 && offsetof(view_ack_rec, op) == 12);

constexpr size_t VIEW_LOGLINE_MAX = 255;  // characters of a logbook line the viewer keeps

// The name the viewer logs for a message type of the binding: "GROUP Bind", "ALARM Bind",
// "ACTIVE", "LOGBOOK" or "UNKNOWN".
const char* viewmsg_bind_name(int type);
