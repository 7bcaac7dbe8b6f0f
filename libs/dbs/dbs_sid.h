// dbs_sid.h: serial ids, named counters in the key table (a table reference and a key reference
// name one; it holds the current value and the increment). Creation, reading and reservation are
// requests to the historian; listing, resetting and dropping are SQL on the key table, with the
// references always passed as bound parameters.
//
// The key table is "serial" on servers of kind 6 and "serial_table" on the others; its fourth
// column is "incr_val" on kinds 1 and 6 and "increment" on the others.
#pragma once

#include <cstdint>

#include "dbs_session.h"

#pragma pack(push, 2)
// One serial id as the listing hands it on.
struct DBS_SID {
  char table_ref[33];
  char key_ref[65];
  uint32_t cur_val;
  uint16_t incr;
};
#pragma pack(pop)
static_assert(sizeof(DBS_SID) == 104, "a serial-id record is 104 bytes");

// A listing callback: (serial id, user) -> 0 go on, any other value stop.
typedef int (*DBS_SIDFN)(const DBS_SID* sid, void* user);

// Creates the serial id with that value and increment; an existing one keeps its value. 0 / -1.
int dbs_setup_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, int32_t value, int16_t incr);
// 0 with the current value, DBS_NOSID (-2) when there is no such serial id, -1; *value 0 on failure.
int dbs_read_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t* value);
// 0 with the next value (the counter advanced by its increment), -2, -1.
int dbs_reserve_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t* value);
// Hands the serial ids of the table reference and/or key reference (null: any) to fn in the order
// of table reference and key reference; the number handed (the one that stopped counts), or -1.
int dbs_list_sids(DBS_SESSION* s, const char* table_ref, const char* key_ref, DBS_SIDFN fn, void* user);
// Sets the current value of the selected serial ids: 0, -2 when none matched, -1.
int dbs_reset_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref, int32_t value);
// Deletes the selected serial ids (both references null: all): 0, -2 when none matched, -1.
int dbs_drop_sid(DBS_SESSION* s, const char* table_ref, const char* key_ref);

// The names the client's own SQL uses on a server kind.
const char* dbs_sid_table(int server_kind);
const char* dbs_sid_incr_col(int server_kind);
