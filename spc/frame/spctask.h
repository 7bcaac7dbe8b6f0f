// spctask.h: the task context TASK_REC that every SPC operation takes first, the process-wide
// options set from the command line, and the task frame: create, register, report the state,
// stop and free. The entry point (spcmain.h) drives them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvkernel.h"
#include "spcdefs.h"

struct KVDTP_CTX;
struct DBS_SESSLIST;

// The task context: one per process, zero-filled when created, owned by the entry point from
// spc_task_create to spc_task_free.
struct TASK_REC {
  int16_t task;        // kernel task id; -1 (65535) while not registered
  char name[33];       // "spcdata" or "spcgraph"
  char desc[81];       // "SPC Data Task" or "SPC Graph Task"
  char app[17];        // KVNAME
  char domain[17];     // KVDOMAIN
  char user[17];       // KVUSER
  char code[3];        // "sd" or "sg": prefix of the trace file's name
  // First tag, status tag, message tag, Kvapp directory, start arguments. The record is packed:
  // aligned here so that its three tag references can be passed by address.
  alignas(8) KV_TASK_INFO info;
  KVDTP_CTX* dtp;      // trigger context (Dtp_Create / Dtp_Destroy)
  GTBL_MGR* gtbl_mgr;  // master-table manager (the history library)
  TRAN_MGR* tran_mgr;  // transaction manager (the calculation library)
  DBS_SESSLIST* sessions;  // database sessions
  IPC_CLIENT* ipc;     // graph task: the registration client towards the data task
  uint32_t rcv_mbx;    // receive mailbox: graph task object 44, data task object 45
  uint32_t gmbx;       // graph task: graphics mailbox, object 43
  uint32_t data_mbx;   // the data task's mailbox, object 60
  uint16_t gtask;      // task id of the graphics run-time instance served (graph task)
  uint32_t procs;      // SPC_PROC_* flags
  AUX_DEF* aux_defs;   // the aux field definitions of spcudaux, in file order (Dtp_Create)
  RULE_DEF* rule_defs; // the run-rule definitions: built in, then spcudrr (Dtp_Create)
  CAUSE_CFG* causes;   // the cause codes found in spcudcc so far (Dtp_Destroy frees them)
  int16_t db_lost;     // the historian lost the sessions: status 2 until a pass stores again
};

// The task's Kvapp directory (the first field of the directory part of the task information).
inline const char* spc_app_dir(const TASK_REC* t) { return t ? t->info.app_dir : ""; }

// ---- process-wide options (set by the command line, read by the modules) ----
extern int spc_keep_cursors;       // 1 keep prepared history statements open (-C: 0)
extern int spc_sample_sigma;       // 1 CP and CPK divide by n - 1 (-D, -F1)
extern char spc_offset_column[8];  // the OFFSET column of the calculation-history tables (-F2: "OFFSEV")

// ---- the task frame ----
// A zeroed context with its session list, name and description, and the application, domain and
// user of the environment: 0, or -1 with nothing left allocated and *out null.
int spc_task_create(TASK_REC** out, const char* name, const char* desc);
// Registers the task and reads its task information (status 3, message 3001): 0 (also when it was
// registered already), -1 (1001: refused; 1002: no task information, the task stays registered).
int spc_task_start(TASK_REC* t);
// Writes the status value to the status tag and, when given, the text to the message tag.
void spc_task_status(TASK_REC* t, int16_t status, const char* text);
// Status 0 with message 3004, 0 into the first tag of the task information, deregistration:
// 0 (also when not registered), -1 when deregistration failed (7001, the task id kept).
int spc_task_stop(TASK_REC* t);
// The same with another text in the message tag than message 3004: the reason a set-up that
// failed ended the task, which would otherwise be overwritten by "stopped".
int spc_task_stop_with(TASK_REC* t, const char* text);
// Stops the task when registered and frees the context: the stop result, -1 for null.
int spc_task_free(TASK_REC* t);

// Status values of the status tag.
enum { SPC_STATUS_STOPPED = 0, SPC_STATUS_RUNNING = 1, SPC_STATUS_ERROR = 2, SPC_STATUS_STARTING = 3,
       SPC_STATUS_ENDED = 4 };

static_assert(offsetof(TASK_REC, info) % 4 == 0, "the task information's tag references are aligned");
