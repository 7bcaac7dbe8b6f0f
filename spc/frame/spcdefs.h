// spcdefs.h: the vocabulary that every module of Qualtrend (the SPC task) shares: results,
// severities, process flags, the record names of all SPC modules, and the flag and state values
// that more than one module reads or writes. One name per thing: a module that needs a record or
// a flag takes it from here and defines the record's fields in its own header.
//
// How the modules fit together is told in spc/README.md.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- results of SPC operations ----
// 0 success; -1 failure with the reason already reported. The statistics, limit and sampling
// operations also give 100 for a result computed with a warning, searches -100 for "not found".
enum { SPC_OK = 0, SPC_FAIL = -1, SPC_WARNED = 100, SPC_NOTFOUND = -100 };

// ---- severities of spc_report, and the trace levels that show them ----
enum {
  SPC_SEV_FATAL = 1,
  SPC_SEV_ERROR = 2,
  SPC_SEV_SYST = 3,   // 3 or less also reaches the task's message tag
  SPC_SEV_WARN = 4,
  SPC_SEV_INFO = 5,
  SPC_SEV_CODE = 6,
  SPC_SEV_TEST = 7,
  SPC_SEV_FUNC = 8,
};
// Trace levels with a meaning beyond the severities: the database request trace goes into the
// trace file, tag access reports more of its failures, the closing lines carry elapsed times.
enum { SPC_TRACE_DBS = 9, SPC_TRACE_RTDB = 10, SPC_TRACE_TIMES = 12 };

// ---- process flags of the task (TASK_REC::procs) ----
enum : uint32_t {
  SPC_PROC_COLLECT = 0x1,
  SPC_PROC_CALC = 0x2,
  SPC_PROC_MONITOR = 0x4,
  SPC_PROC_DISPLAY = 0x8,
  SPC_PROC_DATA = SPC_PROC_COLLECT | SPC_PROC_CALC | SPC_PROC_MONITOR,  // the data task
  SPC_PROC_GRAPH = SPC_PROC_DISPLAY,                                     // a graph task
};

// ---- tag access (spcrtdb.h) ----
// Write options (bits).
enum {
  RTDB_FORCED = 4,   // kv_forced_write: the other tasks see a change even when the value stays
  RTDB_LOCKED = 8,   // under the kernel lock, the task's own change flag cleared before unlocking
  RTDB_QUIET = 16,   // no report when the tag is missing or the kernel knows no kind for it
  RTDB_OWN = RTDB_LOCKED | RTDB_QUIET,  // the task's own status, message and reset writes
};
// Get and put modes of a TAG_REF: the tag, the local value, or both (get: the tag when bound).
enum { RTDB_TAG = 1, RTDB_LOCAL = 2, RTDB_BOTH = 3 };
// Message numbers that name a value in failure texts.
enum { SPC_NAME_MIN = 11001, SPC_NAME_MAX = 11499 };

// ---- the shared records ----
// The task frame (spc/frame) defines TASK_REC, TAG_REF and TAG_NAMEREF (spctask.h, spcrtdb.h).
// Every other record is named here and defined by the module that owns it.
struct TASK_REC;      // the task context, one per process
struct TAG_REF;       // a tag with its local value and the message number that names it
struct TAG_NAMEREF;   // a configured value whose message tag may name its tag at run time
struct SPC_REC;       // an application of the data task or a chart of a graph task
struct COLL_TAGS;     // one collect tag set of an application
struct DORC_REC;      // a dimension (kind 0) or characteristic (kind 1) of an SPC object
struct CALC_REC;      // a calculation
struct CALC_HIST_REC; // a calculation's history record
struct CALC_TAGS;     // the tags that show and change one calculation
struct GINFO_REC;     // display state of a chart
struct DATA_CTRL;     // the raw-data control of a chart (its cursor, note and raw-data rows)
struct DATA_ROW;      // one raw value shown
struct AUX_DEF;       // a user-defined aux field
struct PLAN_REC;      // a plan with its control lists
struct FACT_REC;      // a control-chart factor
struct SUBG_CALC;     // one point of a calculation
struct STAT_RESULT;   // the result of one statistic
struct SAMP_REC;      // the sampling state of an application
struct RULE_DEF;      // a run-rule definition
struct RULE_REC;      // a rule of a calculation
struct RULE_HIST_REC; // a rule history entry
struct RULE_TAGS;     // the tags that show one rule
struct MASK_REC;      // a monitor mask word
struct TRAN_MGR;      // the transaction manager
struct TRAN_INST;     // the transactions of one SPC object held in memory
struct TRAN_REC;      // a transaction
struct TRAN_VAL;      // a value of a transaction
struct CAUSE_REC;     // a subgroup's note
struct CAUSE_CFG;     // configured cause codes
struct CAUSE_MAP;     // cause codes of an SPC object
struct BTBL;          // a history table binding
struct HSDATA;        // the history tables of a session
struct QDEF;          // a query definition of the history tables
struct GTBL_MGR;      // the master-table manager
struct GTBL_COMMON;   // what the master-table handles of a session share
struct GTBL;          // the master-table handle of an SPC object
struct IPC_CLIENT;    // the registration client of a graph task

// ---- SPC_REC ----
// State (SPC_REC::state).
enum { SPC_ST_FAILED = -2, SPC_ST_NOPLAN = -1, SPC_ST_DISABLED = 0, SPC_ST_ENABLED = 1, SPC_ST_HELD = 2 };
// Kind (SPC_REC::kind).
enum { SPC_KIND_CHART = 1, SPC_KIND_APP = 2 };
// Three i16 flags of SPC_REC, one name each wherever they are set or tested:
//   plan_override  1: the plan is in force (plan and override tag); an operator change of a
//                     calculation value is refused (message 7182 with the plan name)
//   key_lock       1: an enabled application, or a chart that is not ad hoc; a change of its keys
//                     is refused (message 7181, or the chart's text)
//   fixed_set      1: only the plan's items are collected and calculated

// ---- DORC_REC ----
enum { DORC_DIMN = 0, DORC_CHAR = 1 };
enum : uint8_t { DORC_FROM_PLAN = 0x01, DORC_HAS_LSL = 0x02, DORC_HAS_USL = 0x04, DORC_HAS_NOMINAL = 0x08 };

// ---- CALC_REC ----
// State flags (CALC_REC::flags, u8). CALC_NOTYPE (also called "suspended"): the calculation takes
// no transactions and is not run. It is not the operator's suspension of a chart calculation,
// which is the i16 CALC_REC::suspend with its own tag.
enum : uint8_t {
  CALC_NOTYPE = 0x01,
  CALC_MANUAL = 0x02,   // not run when its subgroup completes
  CALC_EXCLUDE = 0x04,  // subgroups with an assignable cause stay out of multi-subgroup results
  CALC_GROUPED = 0x08,  // runs together with its calculation group
};
// Pending changes of a suspended chart calculation (CALC_REC::pending).
enum : uint8_t { CALC_PEND_RULES = 0x1, CALC_PEND_STATS = 0x2, CALC_PEND_LIMITS = 0x4, CALC_PEND_SUBGS = 0x8 };
// Limit flags: one bit per limit given a value (CALC_REC::limit_flags, CALC_HIST_REC).
enum : uint8_t {
  LIM_CENTRE = 0x01,
  LIM_LCL = 0x02,
  LIM_UCL = 0x04,
  LIM_LSL = 0x08,
  LIM_USL = 0x10,
  LIM_NOMINAL = 0x20,
};
// The largest number of subgroups a chart shows (zooming out doubles the number; each subgroup is
// a record per calculation). Larger numbers are refused like numbers below 2; a calculation's
// points (the subgroups its limits are computed from) cannot be more either.
constexpr int32_t CHRT_NUMSUBG_MAX = 10000;
// Calculation types: the numbers of the calculation-type keyword map. 28 has no keyword.
enum {
  CALC_XBARR = 1,
  CALC_XBARS = 2,
  CALC_AVG = 3,
  CALC_STDDEV = 4,
  CALC_RANGE = 5,
  CALC_SPLIT = 6,
  CALC_MOVAVG = 7,
  CALC_MOVRNG = 8,
  CALC_EWMA = 9,
  CALC_INDIV = 10,
  CALC_C = 11,
  CALC_U = 12,
  CALC_NP = 13,
  CALC_P = 14,
  CALC_CP = 15,
  CALC_CPK = 16,
  CALC_HIST = 17,
  CALC_PARETO = 18,
  CALC_PARETO_DEFECTS = 19,
  CALC_GRANDX = 20,
  CALC_SBAR = 21,
  CALC_RBAR = 22,
  CALC_POINTSBAR = 23,
  CALC_MINIMUM = 24,
  CALC_MAXIMUM = 25,
  CALC_KURTOSIS = 26,
  CALC_SKEWNESS = 27,
  CALC_PBAR = 28,
  CALC_RMS = 29,
  CALC_MEAN = 30,
  CALC_MODE = 31,
  CALC_MEDIAN = 32,
  CALC_TYPE_MAX = 32,
};

// ---- SUBG_CALC ----
enum : uint8_t { SUBG_EXCLUDED = 2 };  // SUBG_CALC::status
enum : uint32_t { SUBG_EDIT_VALUES = 0x01, SUBG_EDIT_AUX = 0x02, SUBG_EDIT_NOTE = 0x04 };

// ---- TRAN_REC ----
enum : uint16_t { TRAN_DIMN_AUX = 0x04, TRAN_CHAR_AUX = 0x08, TRAN_AUX_LOADED = 0x10 };

// ---- SAMP_REC ----
enum { SAMP_NONE = 0, SAMP_FIXED = 1, SAMP_VARIABLE = 2 };

// ---- operations of the history library (spc/history) that the frame calls ----
struct DBS_SESSION;
// The master-table manager of the task (spc_task_create / spc_task_free): null when out of memory.
GTBL_MGR* gtbl_mgr_create();
void gtbl_mgr_free(GTBL_MGR* mgr);
// The session's master-table handle, created with its tables for the first user: null on failure
// with the reason in the message buffer.
GTBL* gtbl_mgr_open(GTBL_MGR* mgr, DBS_SESSION* session, AUX_DEF* aux);
// One user less; the last closes the handle's tables and frees it: 0 or -1.
int gtbl_close(GTBL_MGR* mgr, GTBL* handle);

// ---- operations of the calculation library (spc/calc) that the frame calls ----
// The transaction manager of the task (spc_task_create / spc_task_free): null when out of memory.
TRAN_MGR* tmgr_create();
void tmgr_free(TRAN_MGR* mgr);
