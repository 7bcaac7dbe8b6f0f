// Tablelog, the database logger: its records and the functions its modules share. The program
// writes tag values as rows into database tables through the historian whenever configured
// trigger tags change. One thread; all state is process-wide.
//
// Modules: tlog_task.cpp (start-up, options, status and messages, run loop, shut-down),
// tlog_config.cpp (tablelog.ct, dbschema.ct, the trigger table), tlog_poll.cpp (change poll,
// dispatch, the reply mailbox), tlog_tags.cpp (tag access), tlog_row.cpp (session and statement
// slots, rows, completions, SQL error report), tlog_count.cpp (batch and sequence counters),
// tlog_queue.cpp (rows waiting, in flight and confirmed), histdict.cpp (the history dictionary).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "hsclient.h"
#include "kvdbs.h"
#include "kvkernel.h"

// ---- configuration records ----

// Column kinds of a column record.
enum { TLOG_COL_VALUE = 0, TLOG_COL_TIME = 1, TLOG_COL_SEQ = 2, TLOG_COL_BATCH = 3 };

// Trigger actions.
enum {
  TLOG_ACT_LOG = 1,      // log trigger: one row
  TLOG_ACT_CHANGE = 2,   // a column with log on change: one row
  TLOG_ACT_BNAME = 3,    // the batch-name column's own tag changed
  TLOG_ACT_DELETE = 4,   // delete trigger
  TLOG_ACT_BATCH = 5,    // batch trigger: a new batch
  TLOG_ACT_SEQ = 6,      // sequence trigger: a sequence step
  TLOG_ACT_REPLY = 7,    // the reply mailbox (-E)
};

constexpr uint32_t TLOG_HDR_SIZE = 152;
constexpr uint32_t TLOG_REC_SIZE = 94;
constexpr uint32_t TLOG_SCHEMA_HDR = 24;
constexpr uint32_t TLOG_REPLY_OBJECT = 46;  // global object of the reply mailbox TABLELOGHISTMBX
constexpr uint32_t TLOG_TIME_OBJECT = 24;   // global object of the time tag
constexpr int TLOG_SESSION_SLOTS = 10;
constexpr int TLOG_STMT_SLOTS = 30;
constexpr int TLOG_BATCH_KEY = 65;          // batch key text with its NUL
constexpr uint32_t TLOG_NONE = 0x0000FFFFu; // a tag field that holds no tag

// A tag field holds a tag unless its data-type half is 0xFFFF.
inline bool tlog_has(uint32_t tag) { return (tag & 0xFFFFu) != 0xFFFFu; }

struct TLOG_COLUMN {
  uint32_t tag;
  char name[32];
  uint16_t textlen;      // message tags: buffer length (0 -> 80, n -> n + 1)
  uint16_t entered;      // entered in the history dictionary
  char tagname[50];
  uint16_t kind;         // TLOG_COL_*
  uint16_t log_change;   // a change of the tag logs a row
  uint16_t own;          // the tag is the column's own (not the substituted time tag)
};

struct TLOG_TABLE {
  TLOG_COLUMN* cols;
  TLOG_COLUMN* seq_col;    // the last sequence column, or null
  TLOG_COLUMN* bname_col;  // the last batch-name column, or null
  uint16_t ncols;
  uint16_t bname_own;      // the batch-name column has a tag of its own
  uint16_t seq_own;        // the sequence column has a tag of its own
  uint32_t log_trig;
  uint16_t log_prio;
  uint32_t reply_mbx;
  uint32_t hist_mbx;
  uint32_t batch_trig;
  uint32_t seq_trig;
  uint32_t del_trig;
  uint32_t del_name;       // none when the table has no batch-name column
  uint32_t batch_limit;
  uint32_t cur_batch;
  uint32_t cur_seq;
  uint32_t done;
  char dbname[32];
  char table[32];
  char schema[21];
  char job[21];
  uint32_t stmt_id;        // the statement slot of the table while the ids agree
  uint32_t sess_id;        // the session slot last used for it
  uint32_t maxrec;
  uint16_t maxrec_sent;
  uint16_t dict_opened;
  TLOG_TABLE* next;
};

struct TLOG_TRIGGER {
  uint16_t next;           // next entry of the same tag; 0xFFFF ends the chain
  uint16_t fired;
  uint16_t prio;           // 1..15
  uint16_t action;         // TLOG_ACT_*
  uint16_t kind;           // kernel kind of the last value
  TLOG_TABLE* table;
  KV_VALUE value;          // the last value as the change read delivered it
};

struct TLOG_TRIGTAB {
  std::vector<uint32_t> tags;    // distinct tags watched
  std::vector<uint16_t> kinds;   // their kernel kinds
  std::vector<uint16_t> first;   // first entry of each tag
  std::vector<TLOG_TRIGGER> ent;
  std::vector<uint16_t> dispatch;
};

struct TLOG_SCHEMA {
  char name[21];
  uint32_t maxrec;
};

// ---- the task ----
struct TLOG_TASK {
  int16_t task;            // -1 until registered
  uint32_t status_tag;
  uint32_t msg_tag;
  char app_dir[128];
  char args[128];
  char domain[17];
  int opt_E;               // own completion callback, reply mailbox watched
  int opt_L;               // message lines also to the daily log
  int log_open;
  int stmt_slots;
  uint32_t reply_mbx;
  uint32_t time_tag;       // global object 24
  TLOG_TABLE* tables;      // newest first
  int ntables;
  TLOG_TRIGTAB trig;
  std::vector<TLOG_SCHEMA> schemas;
  DBS_SESSLIST* sesslist;
  int seq_in_use;          // some table has a current-batch or current-sequence tag
  int shutting;            // the engine is shutting down
  int loading;             // the configuration is being read: an error now skipped a table
  std::string skipped;     // the first such error, kept beside every later "running" text
  int error_shown;         // the message tag shows an error that came while running
  const TLOG_TABLE* error_table;  // the table whose row failed, when the error names one
};

extern TLOG_TASK tl;

// Status codes.
enum { TLOG_S_STOPPED = 0, TLOG_S_RUNNING = 1, TLOG_S_ERROR = 2, TLOG_S_STARTING = 3 };

// ---- tlog_task.cpp ----
int tlog_main(int argc, char** argv);
// A row of table t is stored: an error shown since (of this table, or of none in particular)
// gives way to "running" again.
void tlog_row_stored(const TLOG_TABLE* t);
void tlog_set_defaults();
// Reads the options of the argument module's current item list.
void tlog_read_options();
// A message key's text formatted with the arguments into the message tag with a status code
// (-1: the message tag only), and with -L into the daily log.
void tlog_msg(int code, const char* key, ...);
void tlog_vmsg(int code, const char* key, va_list ap);
// A text as it stands: message tag (with status code, or -1) and daily log.
void tlog_text(int code, const char* text);
// Only into the daily log (with -L).
void tlog_log(const char* key, ...);
// Releases everything, writes the text of key with status 0, deregisters, exits with 1.
[[noreturn]] void tlog_fatal(const char* key, ...);
// Whether the task is to stop.
int tlog_stopping();

// ---- tlog_config.cpp ----
int tlog_load_config();    // tablelog.ct; fatal errors end the task
int tlog_load_schemas();   // dbschema.ct
const TLOG_SCHEMA* tlog_find_schema(const char* name);
void tlog_free_config();
int tlog_log_priority(int value);   // the log trigger's dispatch priority

// ---- tlog_poll.cpp ----
int tlog_poll();           // 0 something fired (dispatch list built), -1 nothing
void tlog_dispatch();
// Signal 3: replies to the open sessions go to the client library, the rest is unsolicited.
void tlog_reply_signal();
// Waits at most ms for a message in the reply mailbox, then handles what waits there as
// tlog_reply_signal does; -1 when the kernel can no longer wait (the application is gone).
int tlog_await_replies(uint32_t ms);
// The firing rule: whether an entry of action `action` fires on a value of kernel kind `kind`.
int tlog_fires(uint16_t kind, int16_t value16, uint16_t action);

// ---- tlog_tags.cpp ----
int tlog_read_text(uint32_t tag, char* buf, int len);
int tlog_read_int(uint32_t tag, long* value);
int tlog_write_int(uint32_t tag, long value, int forced);
long tlog_trigger_value(const TLOG_TRIGGER* e);
void tlog_write_done(const TLOG_TABLE* t);

// ---- tlog_row.cpp ----
int tlog_engine_init(int stmt_slots);
// Releases the sessions and statements; the rows that were not confirmed stored.
long tlog_engine_shutdown();
// At an orderly stop: sends and commits what waits and takes the historian's replies until every
// row is confirmed or bound_ms has passed.
void tlog_flush_rows(int bound_ms);
int tlog_log_row(TLOG_TABLE* t);
void tlog_commit_current();
// Sends what waits in the row queue as far as the historian takes it, after taking care of
// sessions that were lost (their rows go to the queue again, and a new session is opened).
void tlog_send_rows();
// Whether rows wait for a historian that is away (the loop then wakes now and then to retry).
int tlog_rows_waiting();
// The session slot and session of a table (0 / -1).
int tlog_table_session(TLOG_TABLE* t, HS_SESSION** out, int* slot_index);
int tlog_completion_hook(int fnc, int result, void* object);
// Whether a session id is one of the historian sessions this logger opened (also closed ones).
int tlog_own_session(int id);
void tlog_report_completion(int fnc, int result, void* object);
// The SQL error report after a failed historian call: operation key and job name (or null).
void tlog_sql_error(const char* op_key, const char* job);
// The same for a call that failed on a named job or table: the message tag names both.
void tlog_op_error(const char* op_key, const char* name);
// Key-table statements of a session slot.
int tlog_update_counter(int slot, TLOG_TABLE* t, const char* key, uint32_t value);
int tlog_delete_counter(int slot, TLOG_TABLE* t, const char* key);
const char* tlog_key_table(HS_SESSION* s);

// ---- tlog_queue.cpp ----

// A row read from its tags, on its way into the database.
// A row is dead when its work on the session is gone (its execute failed, or the connection it was
// executed on was lost before a commit): no later commit on that session confirms it.
enum { TLOG_ROW_WAITING = 0, TLOG_ROW_SENT = 1, TLOG_ROW_EXECUTED = 2, TLOG_ROW_DEAD = 3 };
constexpr size_t TLOG_QUEUE_MAX = 1000;  // rows kept for sending (again) while the historian is away
struct TLOG_ROW {
  TLOG_TABLE* table = nullptr;
  std::vector<uint8_t> vbuf;    // the column values as one kernel read laid them out
  std::vector<char> text;       // the texts of message columns
  uint32_t seq = 0;             // the row's sequence value
  char bkey[TLOG_BATCH_KEY] = {};
  int state = TLOG_ROW_WAITING;
  HS_SESSION* hs = nullptr;     // where it was sent (compared only: it may be gone)
  HS_STMT* stmt = nullptr;
  uint32_t commit = 0;          // the commit that covers it, 0 before one is sent
  int64_t sent_ms = 0;
  uint32_t doubt = 0;           // back in the queue after its session was lost, and it may be stored
                                // (looked for before it is sent again): an id of its own
  bool refused = false;         // its own execute was answered with an error: it is not stored
};
void tlog_q_push(TLOG_ROW&& r);          // a new row at the end (dropped and counted when full)
bool tlog_q_empty();
size_t tlog_q_waiting();
TLOG_ROW& tlog_q_front();
void tlog_q_pop();
void tlog_q_sent(TLOG_ROW&& r, HS_SESSION* hs, HS_STMT* st);
size_t tlog_q_in_flight(const HS_SESSION* hs);
int tlog_q_exec_reply(int result, void* stmt);       // 0, or -1 for a failed row
void tlog_q_commit_sent(HS_SESSION* hs);
void tlog_q_commit_unsent(HS_SESSION* hs);
int tlog_q_commit_reply(int result, void* session);  // 0, or -1 for a failed commit
void tlog_q_session_broken(HS_SESSION* hs);
bool tlog_q_lost_with_session(int result);           // a result that says the session is gone
// A result (with the database code of the last reply) that says the database cannot take the
// work now (full, out of memory, busy): the rows wait and go again, nothing is dropped.
bool tlog_q_database_fault(int result);
// Whether a lost session's work must be rolled back before it is given up (the database, not the
// connection, failed: the session still holds what it executed), and the database's text of it.
bool tlog_q_wants_rollback(const HS_SESSION* hs);
const std::string& tlog_q_db_reason();
// Whether it was a commit that the database refused (else a row's execute).
bool tlog_q_commit_refused(const HS_SESSION* hs);
// The database's text of why a session was lost ("" when the historian itself went away).
std::string tlog_q_broken_why(const HS_SESSION* hs);
bool tlog_q_busy();                                  // rows wait, fly, or a session was lost
std::vector<HS_SESSION*> tlog_q_take_broken();       // sessions lost since the last call
void tlog_q_requeue(HS_SESSION* hs);                 // its unconfirmed rows go to the front again
void tlog_q_drop(const TLOG_TABLE* t, const char* why, bool reported);  // counted; reported: the reason is shown
long tlog_q_dropped();
// Empties the queue at shut-down; the rows not confirmed stored (said in the daily log).
long tlog_q_clear();
// The rows waiting in doubt `doubt`, in queue order.
std::vector<TLOG_ROW*> tlog_q_in_doubt(uint32_t doubt);
// What the table showed of that commit: stored, its rows are confirmed and leave the queue;
// not stored, they are sent again as new rows.
void tlog_q_settle(uint32_t doubt, bool stored);
// Rows with this key (tlog_row_key) of the table confirmed stored lately (the last
// TLOG_QUEUE_MAX of the table).
long tlog_q_confirmed_like(const TLOG_TABLE* t, const std::string& key);
// (tlog_row.cpp) Whether a table's rows can be told apart by their values (it has a time or
// sequence column): only then is a row whose commit went unanswered looked for in the table.
bool tlog_row_checkable(const TLOG_TABLE* t);
// (tlog_row.cpp) The values of a row as one text (equal rows, equal texts).
std::string tlog_row_key(const TLOG_ROW& r);

// ---- tlog_count.cpp ----
int tlog_row_counters(TLOG_TABLE* t, HS_SESSION* s, uint32_t* seq, char* batch_key);
int tlog_new_batch(TLOG_TABLE* t, long a);
int tlog_seq_step(TLOG_TABLE* t, long a);
int tlog_batch_name_change(TLOG_TABLE* t);
int tlog_delete(TLOG_TABLE* t);
int tlog_counter_startup();
