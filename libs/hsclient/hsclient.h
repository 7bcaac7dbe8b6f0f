// hsclient.h: the historian client library as a task calls it: historian sessions with their
// request slots, prepared statements, one function per request, and the transport under them
// (sending requests and their parts to the historian's request mailbox, receiving and matching
// replies in the task's reply mailbox, running the completions of replies that belong to other
// requests, and waiting with a limit).
//
// Every request runs in one of three modes, chosen by its wait argument: HS_WAIT (0) waits for the
// reply; HS_NOWAIT (1) leaves the reply to the library's default completion (errors go to the daily
// log, or to the task's completion hook); any other value is a completion function
// (hs_completion (f)), called with the function code, the result and the request's object when its
// reply comes. Replies are handled only inside library calls, in the task's one thread.
//
// Results: every request function sets the library status (a result code 0 to 28 of hsproto.h, or
// -1 for a kernel failure) and returns it unless said otherwise; after a failure the error text holds
// the historian's text or the error line "FNC(status,dbcode): text of HSIPC_<result name>".
#pragma once

#include <cstdint>

#include "hsda.h"
#include "hsfault.h"
#include "hsproto.h"
#include "kvkernel.h"

// A completion: (function code, result, object: the HS_SESSION or HS_STMT the request concerned,
// null when it is gone) -> 0 or -1.
typedef int (*HS_COMPLETION)(int fnc, int result, void* object);

constexpr uintptr_t HS_WAIT = 0;    // wait for the reply
constexpr uintptr_t HS_NOWAIT = 1;  // the default completion handles the reply
inline uintptr_t hs_completion(HS_COMPLETION f) { return reinterpret_cast<uintptr_t>(f); }

constexpr int HS_SLOTS_DEFAULT = 100;
constexpr int HS_SLOTS_MAX = 32768;    // slot numbers must fit the low half of HS_MSGID
constexpr int HS_HANDLE_TAGS = 50;     // historian runs one task remembers
constexpr int HS_WAIT_LIMIT = 30;      // default wait limit and open wait limit
constexpr uint32_t HS_HISTMBX_OBJECT = 10;  // global object of the historian's request mailbox

// One request slot of a session.
struct HS_SLOT {
  void* object;        // the session or statement the request concerns
  uintptr_t callback;  // HS_WAIT, HS_NOWAIT or a completion function
  uint16_t fnc;        // function code; 0: the slot is free
  uint32_t run;        // the historian's run (its process) when the request was sent; 0: unknown
};

// Rows pushed by the historian for a registered statement, one buffer per message, kept in order.
struct HS_PUSHBUF {
  HS_PUSHBUF* next;
  uint32_t len;        // bytes of rows
  uint32_t pos;        // rows before pos have been taken
  uint16_t nrows;      // rows still in the buffer
  uint8_t rows[1];     // len bytes, in the reply row form over the statement's result columns
};

struct HS_SESSION;

// A prepared statement (zero-filled).
struct HS_STMT {
  uint32_t handle;       // from the PREP reply; 0 once a close was sent
  HS_DA* par;            // parameters (the caller's)
  HS_DA* res;            // results (the caller's)
  HS_STMT* next;         // the session's statements, newest first
  HS_SESSION* session;
  HS_PUSHBUF* pushed;    // pushed rows not yet taken, oldest first
  int16_t kind;          // HS_KIND_* from the PREP reply
  int32_t npushed;       // pushed rows waiting
  uint32_t ref;          // client reference sent in PREP and returned with pushed rows (never 0)
};

// A historian session, allocated as one block with its slots.
struct HS_SESSION {
  uint32_t handle;       // from the OPEN reply; 0 until then
  HS_STMT* stmts;
  char* name;            // the database alias (own copy)
  uint32_t reply_mbx;    // this task's reply mailbox
  uint32_t hist_mbx;     // the historian's request mailbox
  int16_t task;          // the owning task
  int16_t hist_task;     // the historian's task id (sender of the OPEN reply)
  uint32_t hist_run;     // the process it ran in then (0: not known): waits end when it is gone
  int32_t next_slot;
  int16_t id;            // session id, 1 to 32767
  uint16_t server;       // server word of the OPEN reply
  HS_SESSION* next;      // the library's sessions, ascending id
  int32_t nslots;
  HS_SLOT* slots;
};

// ---- library state ----
int hs_get_status();             // the last status
uint32_t hs_get_dbcode();        // the database error code of the last reply
const char* hs_get_errtext();    // the error text (at most 255 characters)
HS_SESSION* hs_first_session();  // the open sessions, ascending id (next: s->next)
// 1 when a result, with the database error code of its reply, says the session's work is gone
// (hs_fault, hsfault.h: HS_FAULT_LOST): its historian stopped, was restarted or does not answer,
// or the historian lost its connection to the database. The work since the last commit is lost,
// and only a new session goes on. 0 for every other result.
int hs_session_lost(int result, long dbcode);
// 1 when the historian that answered the last open on this request mailbox is registered but its
// process is gone (killed, and not started again): an open there is refused at once (HSCONNECT)
// instead of waiting in its mailbox. 0 otherwise, also when no open was answered there yet.
int hs_historian_away(int16_t task, uint32_t hist_mbx);

int hs_set_trace(int on);        // -> previous; each send and receive writes a trace line
int hs_set_shutdown(int value);  // the stopping flag -> previous
int hs_get_shutdown();
int hs_set_wait_mode(int value); // with the stopping flag: waits run with signal 1 masked
int hs_get_wait_mode();
// The wait limit: 0 switches it off (waits block until a reply); otherwise clamped to 5..36000,
// and the open wait limit becomes the larger of it and 30. A wait for a reply ends with HSTIMEDOUT
// after that many seconds. Only the task's own reply mailbox wakes it, never other clients'
// requests to the historian.
// Returns the previous wait limit.
int hs_set_wait_limit(int n);
int hs_get_wait_limit(int opening);
// Request slots of sessions opened from now on (1 to 32768; default 100) -> previous.
int hs_set_slot_count(int n);
HS_COMPLETION hs_set_completion(HS_COMPLETION hook);  // -> previous hook (null: none)
// The library's own completion hook: the error line of a failed asynchronous request to the
// daily log.
int hs_default_completion(int fnc, int result, void* object);

// The generator of session ids and first slots. hs_open seeds it from the kernel's millisecond
// clock on its first call unless it was seeded here before.
void hs_seed_random(uint32_t seed);
uint32_t hs_random();  // 0 to 0x7FFFFFFF

// ---- transport ----
// One request into the session's historian mailbox, signal 1 masked around the write. A failed
// write while the task is to stop sets the stopping flag; one that fails when the library is
// stopping already counts as success. Either way the lost request is written to the daily log.
int hs_send(HS_SESSION* s, MBXMSG* m);
// A request body of total bytes (above 60000) in parts; m carries the header and the whole body.
int hs_send_request_parts(HS_SESSION* s, MBXMSG* m, uint32_t total);
// The historian's sender of a long reply: every part with kv_write_app_mbx into the mailbox m->SrcTag
// in the instance of task m->SrcTsk, under the kernel lock. 0, or kv_get_errno after a failure.
int hs_send_parts(int16_t task, MBXMSG* m, uint32_t total);
// The receive loop. With wanted id W the reply header of W once it arrives (its body in the
// library's buffer, valid until the next library call), else null with the status saying why; with
// W 0 every message waiting when it started is handled and null returned.
MBXMSG* hs_recv(HS_SESSION* s, uint32_t wanted);
MBXMSG* hs_recv_open(HS_SESSION* s, uint32_t wanted);
// Waits until the asynchronous request pending in the session's next slot has been handled.
void hs_poll_slot(HS_SESSION* s);
// Waits for a message in the reply mailbox; its header goes to out. 0, or -1 (status -1 or
// HSTIMEDOUT).
int hs_wait_mbx(int16_t task, uint32_t mbx, MBXMSG* out);
// Drops every message waiting in a mailbox; the number dropped, or -1 when it cannot be counted.
int hs_drain_mbx(int16_t task, uint32_t mbx);
// For a task told of a change of its reply mailbox: handles the replies waiting there for its open
// sessions (without an open session it drops them). Returns the status.
int hs_dispatch_mbx(int16_t task, uint32_t mbx);
int hs_stmt_known(const HS_STMT* stmt);
// A trace line "hh:mm:ss text message id (high,low)" to the daily log, or the standard output.
void hs_trace(const char* text, int high, int low);

// ---- sessions and requests ----
// mode: "READER" or "WRITER".
HS_SESSION* hs_open(int16_t task, uint32_t reply_mbx, uint32_t hist_mbx, const char* name, const char* mode);
int hs_close(HS_SESSION* s);
int hs_commit(HS_SESSION* s, uintptr_t wait);
// FNC_HS_ROLL: the session's work since its last commit is undone; not sent to a server without
// commits (as hs_commit).
int hs_rollback(HS_SESSION* s, uintptr_t wait);
HS_DA* hs_describe_table(HS_SESSION* s, const char* table);
int hs_describe_sql(HS_SESSION* s, const char* sql, HS_DA** par, HS_DA** res);
HS_STMT* hs_prepare(HS_SESSION* s, const char* sql, HS_DA* par, HS_DA* res);
int hs_execute(HS_STMT* st, uintptr_t wait);
// Rows now in the result area, or -1; end of fetch (status 8) is no error.
int16_t hs_fetch(HS_STMT* st, int rows);
int hs_close_stmt(HS_STMT* st, uintptr_t wait);
uint32_t hs_next_id(HS_SESSION* s, const char* table_ref, const char* key_ref);
uint32_t hs_read_id(HS_SESSION* s, const char* table_ref, const char* key_ref);
int hs_set_id(HS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t value, uint16_t incr);
int hs_set_maxrec(HS_SESSION* s, const char* table, uint32_t count);
int hs_create_schema(HS_SESSION* s, const char* schema, const char* table);
// Moves up to n pushed rows of a registered statement into its result area from row 0, oldest
// first (a buffer only partly taken keeps the rest); the area's rows in use, or -1.
int hs_take_pushed(HS_STMT* st, int n);
