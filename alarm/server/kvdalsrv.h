// The alarm server's side of the block protocol with the alarm logger WARDEN: message ids, the
// records that travel in the blocks, the block body layout, and the process-wide alarm task id
// that every mailbox call of the alarm server runs under.
#pragma once

#include <cstddef>
#include <cstdint>

// Message ids (the mailbox header's Type).
enum {
  REQ_GROUP_LIST = 3,
  REQ_ACTIVE_LIST = 4,
  REQ_ACKNOWLEDGE_ALARM = 7,
  REQ_INSERT_LOGBK_ENTRY = 8,
  REQ_LOGBOOK_LIST = 9,
  RSP_REQUEST_PROCESSED = 50,
  RSP_GROUP_LIST = 51,
  RSP_ACTIVE_LIST = 52,
  RSP_ALARM_CHANGE = 53,
  RSP_ACKNOWLEDGE_ALARM = 54,
  RSP_INSERT_LOGBK_ENTRY = 55,
  RSP_LOGBOOK_LIST = 56,
};

// Block body: u32 format (2), u32 reserved, u32 record size, u32 record count, the records, and
// four bytes of padding. All little-endian.
constexpr uint32_t SRR_BLOCK_FORMAT = 2;
constexpr size_t SRR_BLOCK_HEAD = 16;
constexpr size_t SRR_BLOCK_EXTRA = 20;       // head and padding
constexpr size_t SRR_BLOCK_RECORDS = 63446;  // record bytes of one block at most
constexpr int SRR_MAX_BLOCKS = 255;          // the block count is one byte

#pragma pack(push, 1)
struct srr_ack_rec {
  uint32_t lan_id;
  uint32_t seq;
  uint32_t aid;
  char op[9];  // up to 8 characters and a terminator; all zero without operator
  uint8_t spare[19];
};

struct srr_logbook_rec {
  uint32_t one;  // always 1
  uint32_t seq;
  uint32_t aid;
  char op[8];  // zero-padded, no terminator when 8 long
  uint8_t zero[2];
  uint16_t one16;  // always 1
  char text[160];  // zero-padded, no terminator when 160 long
  uint8_t spare[20];
};

struct srr_group_rec {
  char name[18];  // NUL-terminated, at most 17 characters
  char text[42];  // NUL-terminated
  uint32_t flags;
};

struct srr_alarm_rec {
  uint32_t lan_id;
  uint32_t seq;
  uint32_t aid;
  uint16_t priority;
  uint16_t state;  // 0 Idle, 1 Normal (Unack), 2 Acknowledged, 3 Active (Unack), 4 Child, 5 Orphan
  uint16_t logbook;
  uint32_t t_initial;  // seconds since 1970 UTC; 1980-01-01 00:00 local time means none
  uint32_t t_ack;
  uint32_t t_normal;
  uint16_t ms_initial;
  uint16_t ms_normal;
  uint8_t unread1[4];
  char tag[50];
  char group[18];
  char area[18];
  char text[164];
  char var[4][46];
  char op[9];
  uint8_t unread2[19];
};
#pragma pack(pop)

static_assert(sizeof(srr_ack_rec) == 40 && offsetof(srr_ack_rec, op) == 12);
static_assert(sizeof(srr_logbook_rec) == 204 && offsetof(srr_logbook_rec, op) == 12 &&
              offsetof(srr_logbook_rec, one16) == 22 && offsetof(srr_logbook_rec, text) == 24);
static_assert(sizeof(srr_group_rec) == 64 && offsetof(srr_group_rec, text) == 18 && offsetof(srr_group_rec, flags) == 60);
static_assert(sizeof(srr_alarm_rec) == 500 && offsetof(srr_alarm_rec, priority) == 12 && offsetof(srr_alarm_rec, t_initial) == 18 &&
              offsetof(srr_alarm_rec, ms_initial) == 30 && offsetof(srr_alarm_rec, tag) == 38 &&
              offsetof(srr_alarm_rec, group) == 88 && offsetof(srr_alarm_rec, area) == 106 &&
              offsetof(srr_alarm_rec, text) == 124 && offsetof(srr_alarm_rec, var) == 288 &&
              offsetof(srr_alarm_rec, op) == 472);
// The records are read and written as they lie in the block: the build is for little-endian hosts.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

// The record size a response of this id carries; 0 for the ids whose records are not read.
int32_t srr_record_size(int32_t id);

// The alarm task's id, process-wide: every TAG call uses it. Set by the alarm server's start-up
// (and by the tests); -1 before.
void kvdalsrv_set_task_id(int16_t id);
int16_t kvdalsrv_task_id();

// Where the protocol's complaints go (a refused block, an incomplete response): the alarm task's
// log once it runs, standard error before.
typedef void (*KVDALSRV_LOG)(const char* line);
void kvdalsrv_set_log(KVDALSRV_LOG log);
void kvdalsrv_log(const char* line);
