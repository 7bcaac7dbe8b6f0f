// spcdisp.h: chart registration and record notification. A chart of a graph task registers a key
// (IPC_REGKEY) with the data task; the data task sends every history row it stores, as an
// IPC_REGDATA_REC, to the graph tasks whose registered key matches the row's SPC object.
//
// Rows are announced only once they are stored: disp_notify queues the record, and the run loop
// sends the queue after the commit of its pass succeeded (disp_send_queued) or drops it when the
// commit failed (disp_drop_queued), so that a graph task never reads or shows a row that is not in
// the database.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spcipc.h"
#include "spcobj.h"
#include "spctask.h"

#pragma pack(push, 1)
// The registration key: the same for an application and the charts that show it, since both are
// configured with the same session name.
struct IPC_REGKEY {
  uint16_t hist_task;  // task id of the historian serving the object's session; 0xFFFF: none
  char session[18];    // the session name, at most 17 characters, zero-terminated
  char loc[17];        // location text, at most 16; empty in a registered key: any location
  char subg[43];       // subgroup-name text, at most 42; empty in a registered key: any
};
// The data record: a history row as written to the database, behind its record kind.
struct IPC_REGDATA_REC {
  int16_t kind;        // DISP_* below: the position of the row's history table
  uint8_t row[90];     // the row, the rest zero
};
#pragma pack(pop)
static_assert(sizeof(IPC_REGKEY) == 80 && offsetof(IPC_REGKEY, session) == 2 && offsetof(IPC_REGKEY, loc) == 20 &&
              offsetof(IPC_REGKEY, subg) == 37);
static_assert(sizeof(IPC_REGDATA_REC) == 92 && offsetof(IPC_REGDATA_REC, row) == 2);

constexpr uint16_t DISP_REG_KIND = 1;  // the registration kind of every key in this system
constexpr uint16_t DISP_ROW_MAX = 90;

// Record kinds: of each pair the first serves dimension data, the second characteristic data.
enum {
  DISP_DIMN_TRAN = 0,   // 28 bytes
  DISP_CHAR_TRAN = 1,   // 26
  DISP_MEAS_TRAN = 2,   // 22 (subgroup runs)
  DISP_INSP_TRAN = 3,
  DISP_MEAS_INST = 4,   // 18 (calculation instances)
  DISP_INSP_INST = 5,
  DISP_MEAS_MNTR = 6,   // 14 (monitor masks)
  DISP_INSP_MNTR = 7,
  DISP_MEAS_HIST = 10,  // 90 (calculation history)
  DISP_INSP_HIST = 11,  // 66
  DISP_MEAS_RULE = 12,  // 14 (rule history)
  DISP_INSP_RULE = 13,
};
// The row length of a record kind, -1 for a kind that is never sent (8, 9 and unknown ones): what
// a receiver checks before it reads a row.
int disp_row_len(int kind);

// The record handler disp_reg registers for a chart: called as (message type, registration kind,
// body, length, chart). The chart module sets it; while it is null disp_reg registers nothing (-1).
extern IPC_CBFUNC disp_record_handler;

// The object's key: its session's historian task id (the session is connected for it), session
// name, location and subgroup-name texts.
void disp_build_key(SPC_REC* obj, IPC_REGKEY* key);
// Registers the chart's key with the task's IPC client: 0 (also when registered already with the
// same key, which sends nothing), -1 when refused. A changed key is withdrawn first.
int disp_reg(SPC_REC* chart);
// Withdraws the chart's registration when it has one.
void disp_dereg(SPC_REC* chart);
// Queues the row of the object for the graph tasks (rows longer than 90 bytes are refused).
void disp_notify(SPC_REC* obj, int16_t kind, const void* row, uint16_t len);
// The match function of ipc_send_regdata: 1 when a record of the notification key reaches the
// registered key, else 0.
int disp_match_key(const void* reg_key, uint16_t reg_len, const void* data, uint16_t len, const void* notify_key);

// Sends the queued records to the matching registrations and empties the queue: 0, or -1 when a
// send failed.
int disp_send_queued(TASK_REC* t);
// Empties the queue unsent: the number of records dropped.
int disp_drop_queued();
// The number of records queued.
int disp_queued();
