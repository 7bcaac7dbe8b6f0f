// spcobj.h: the SPC object SPC_REC, one record for an application of the data task (kind 2) and
// for a chart of a graph task (kind 1), kept on the task's one object list; its creation and
// release, its database session, the guard that refuses an operator's change to a protected
// object, and the binding of its trigger tags to handlers in the task's trigger context. Every
// binding made for an object carries the object as its user value, so that all bindings of one
// object can be removed at once (kvdtp_remove_callbacks with the object).
#pragma once

#include <cstdint>

#include "kvdtp.h"
#include "spcdefs.h"
#include "spcrtdb.h"

struct DBS_SESSION;
struct CHRT_PEN;  // a chart-style pen (the graph task's charts)
struct IPC_CALLBACK;  // a registration of the IPC client (spc/charts/spcipc.h)

struct SPC_REC {
  int16_t state;           // SPC_ST_*: the local value of the state tag
  TAG_REF state_tag;       // analog, 11008
  int32_t kind;            // SPC_KIND_APP, SPC_KIND_CHART
  uint32_t msg_tag;        // the object's own report tag
  uint32_t db_mbx;         // mailbox of the historian serving the object's database session
  uint32_t gmbx_reply;     // charts: the graphics reply mailbox
  uint16_t gtask;          // charts: the graphics run-time task whose instance receives them
  char session[17];        // the name the database session is attached under
  char display[17];        // charts: display name, display qualifier, chart name
  char qualifier[17];
  char chart[17];
  char app_name[17];       // applications: found by it
  TAG_REF loc_tag;         // message tag of 16 characters, 11088
  char loc[17];
  int16_t loc_id, loc_id_used;
  TAG_REF subg_tag;        // message tag of 42 characters, 11108
  char subg[43];
  int16_t subg_id;
  TAG_REF plan_tag;        // message tag of 16 characters, 11089
  char plan[17];
  int16_t plan_id;         // 0 at creation
  int16_t plan_override;   // 1: the plan's values are in force (spcdefs.h)
  uint32_t override_tag;   // bound to trig_change_override
  int16_t key_lock;        // 1: the keys of an enabled application are guarded
  int16_t fixed_set;       // 1: only the items of the object's DORC set are collected
  int16_t exclude;
  TAG_REF exclude_tag;     // analog, 11078
  uint32_t disable_tag, accept_tag;
  TAG_REF qty_tag;         // long analog, 11004
  int32_t qty;
  uint32_t cstat_tag, ctrig_tag;  // collect status, collect trigger
  COLL_TAGS* coll;
  SAMP_REC* samp;          // null without an acceptance sampling panel
  // Charts.
  uint32_t scroll_tag, clear_tag, freeze_tag;
  TAG_REF adhoc_tag;       // analog, 11040
  int16_t adhoc;
  uint32_t zoom_tag, coffset_tag, numsubg_tag, tstart_tag, tend_tag, sstart_tag, send_tag;
  uint32_t enda_tag, endb_tag;  // time axis ends
  int32_t numsubg, numsubg_def;
  int32_t tstart_id, tend_id;
  int32_t zoom, coffset;   // zoom: the chart is held frozen (its freeze flag)
  char label[53];          // bar-chart label object name
  GINFO_REC* ginfo;
  int32_t last_tran;       // last transaction id stored (applications) or received (charts)
  DORC_REC* dorc;
  CAUSE_MAP* causes;       // names of cause code and class ids, cached (freed with the object)
  CHRT_PEN* pens;
  IPC_CALLBACK* reg;       // charts: the registration with the data task (disp_reg), null while none
  TRAN_INST* tinst;
  TRAN_REC* tran;          // the transaction being collected
  TRAN_REC* kept;          // accepted while the historian could not store them, oldest first
  TRAN_REC* kept_last;     // (chained by their next links: they belong to no instance yet)
  int32_t nkept;
  int16_t db_wait;         // applications: to be enabled once the historian runs (its logon failed)
  int32_t redo_tran;       // applications: the stored transaction whose calculation pass was lost
                           // with its commit, to be done again once the historian is back (0 none)
  TRAN_REC* redo_rows;     // a copy of that transaction: its rows went with the pass's commit and
                           // are stored again (under its id) before the pass is done again
  int32_t redo_upto;       // while that pass is done again: the last transaction its windows load
  CALC_REC* calcs;
  CALC_TAGS* calc_tags;
  TASK_REC* task;
  DBS_SESSION* db;
  GTBL* gtbl;
  SPC_REC* next;
  SPC_REC* prev;
};

// The task's SPC objects: the applications of the data task, the charts of a graph task. The
// set-up fills it, the shut-down empties it.
extern SPC_REC* spc_obj_list;

// A new object with every tag unbound, appended to the list: 0, or -1 (null argument, no memory).
int spc_rec_create(SPC_REC** list, SPC_REC** out);
// Detaches the object and, when it was on the list, releases what it holds and the object.
void spc_rec_free(SPC_REC** list, SPC_REC* obj);
// Attaches the object's database session and master-table handle: 0, or -1 after reporting why.
int spc_db_attach(SPC_REC* obj);
int spc_db_release(SPC_REC* obj);
// After a historian failure that lost a session: every session of the task is closed so that the
// next request opens it again, the rows queued for the graph tasks are dropped, and the task shows
// status 2 (5429). 0 when nothing was lost; SPC_DB_CLOSED when open sessions were closed (the
// failed work may be done again at once: a historian started again answers the new sessions);
// SPC_DB_AWAY when none was open (the historian cannot be reached).
int spc_db_recover(TASK_REC* t);
enum { SPC_DB_CLOSED = 1, SPC_DB_AWAY = 2 };
// After a pass whose commit succeeded: a task that lost its sessions and has one open again shows
// that it runs (status 1, 5430), once no sample waits for the historian any more.
void spc_db_stored(TASK_REC* t);
// 1 when an operator's change must be refused (reported to the object), 0 when allowed: under
// the plan's values (7182), or while the object is as monitored (7181, or the chart's text).
int spc_change_refused(SPC_REC* obj);
// The two tests on their own, for the changes that only one of them guards.
int spc_override_refused(SPC_REC* obj);
int spc_asmon_refused(SPC_REC* obj);

// Binds a trigger tag of the object: 0, or -1 (an unbound or null tag silently; a refused binding
// reported with 7191). clear 1 drops a change of the tag made before the binding.
int Dtp_Insert(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
               int32_t priority, int clear);
// Removes the object's bindings of that tag with that handler.
int Dtp_Remove(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func);
// Guards a tag: trig_reject_change writes the value buffer back whenever the tag changes.
int Dtp_InsertReject(SPC_REC* obj, const uint32_t* tag, void* value, int32_t priority, int name, int kind);
int Dtp_RemoveReject(SPC_REC* obj, const uint32_t* tag);
// User word {object}, with the clear flag given.
int Dtp_Insert1(SPC_REC* obj, const uint32_t* tag, KVDTP_FUNC func, int32_t priority, int clear);
// User words {object, companion} and {object, calc tag set, rule tag set}; clear flag 1.
int Dtp_Insert2(SPC_REC* obj, void* companion, const uint32_t* tag, KVDTP_FUNC func, int32_t priority);
int Dtp_Insert3(SPC_REC* obj, CALC_TAGS* ctags, RULE_TAGS* rtags, const uint32_t* tag, KVDTP_FUNC func,
                int32_t priority);

// The handler of a guarded tag: user words {object, value kind, value buffer, message number}.
void trig_reject_change(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
