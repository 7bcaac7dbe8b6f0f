// dbs_session.h: database client sessions. A session stands for one database alias of one
// historian: a reader side and a writer side, each a historian session of its own, opened on first
// use. Sessions keep their cursors, know whether each side has changes to commit, and live in
// session lists that count their users.
//
// Sides: DBS_READER (1) opens the historian session in mode "READER"; any other value is the
// writer ("WRITER").
//
// While the task is to stop (the kernel's termination test), requests are sent without waiting for
// their replies unless the wait mode was set; every request runs that check first.
#pragma once

#include <cstdint>

#include "dbs_base.h"
#include "hsclient.h"

struct DBS_CURSOR;

enum { DBS_READER = 1, DBS_WRITER = 2 };

// Flags of dbs_commit: 0 both sides where they have changes; DBS_COMMIT_FORCE both sides
// unconditionally; DBS_COMMIT_READER, DBS_COMMIT_WRITER one side where it has changes (with
// DBS_COMMIT_FORCE: unconditionally).
enum {
  DBS_COMMIT_FORCE = 1,
  DBS_COMMIT_READER = 2,
  DBS_COMMIT_WRITER = 4,
};

// Flags of dbs_attach.
enum { DBS_ATTACH_READER = 1, DBS_ATTACH_WRITER = 2 };

struct DBS_SESSION {
  int16_t task;           // the owning task
  char* name;             // the database alias, stored behind the record
  HS_SESSION* reader;     // null until connected
  HS_SESSION* writer;
  uint32_t hist_mbx;      // the historian's request mailbox
  uint32_t reply_mbx;     // this task's reply mailbox
  DBS_CURSOR* cursors;    // the session's cursors, newest first
  int16_t wr_changes;     // something ran on the writer side since its last commit
  int16_t rd_changes;     // a reader cursor ran (or a describe or prepare on a server of kind 2)
  int16_t users;
  int16_t trace;          // bit 0: trace this session's requests
  HS_DA* types;           // the probe description of the table-definition module
  DBS_SESSION* next;      // the session list
};

struct DBS_SESSLIST {
  DBS_SESSION* first;
  int16_t count;
  DBS_SESSION* pos;       // the next session dbs_next_session hands out
};

// ---- sessions ----
// The two tag references are passed by address and copied. No connection yet.
DBS_SESSION* dbs_new_session(const char* name, const uint32_t* hist_mbx, const uint32_t* reply_mbx, int16_t task);
// Releases the users, closes a side still open, frees the session's cursors, its type description
// and the record. 0, or -1 when a release failed (the session is freed all the same).
int dbs_free_session(DBS_SESSION* s);
int dbs_connect(DBS_SESSION* s, int side);
// Closes the side's cursors (and with free_cursors removes and frees them) and its historian
// session; the side is null afterwards whatever the outcome. -1 only when the close failed with a
// kernel failure.
int dbs_detach(DBS_SESSION* s, int side, int free_cursors);
// One more user; flags connect the reader and/or the writer. -1 when a connect fails (the user
// stays counted).
int dbs_attach(DBS_SESSION* s, int flags);
// One user less; the last one detaches both sides and frees their cursors.
int dbs_release(DBS_SESSION* s);
// Server word parts of the reader side, else the writer side; with neither open the reader is
// connected first. -1 when that fails.
int dbs_server_kind(DBS_SESSION* s);
int dbs_server_level(DBS_SESSION* s);
int dbs_server_flags(DBS_SESSION* s);
int dbs_hist_task(DBS_SESSION* s);

// ---- work on a session ----
int dbs_commit(DBS_SESSION* s, int flags, int wait);
// Describes an SQL text on the reader side: its result columns and its parameters (new areas
// without storage, or null when the text has none).
int dbs_describe_sql(DBS_SESSION* s, const char* sql, HS_DA** res, HS_DA** par);
// Describes a table on the reader side: 0, DBS_NOTABLE (-22, error DBE_NOTBL), or -1. Column names
// are upper-cased unless the server kind is 4.
int dbs_describe_table(DBS_SESSION* s, const char* table, HS_DA** out);
// Prepares, executes and closes one statement on the writer side; commit 1 commits the writer
// after it.
int dbs_exec_now(DBS_SESSION* s, const char* sql, int commit, int wait);
// On a server that can make a reader transaction read-only: commits the reader side and runs
// "SET TRANSACTION READ ONLY" on it. 0, or -1 when the commit or the statement failed.
int dbs_set_readonly(DBS_SESSION* s);
// On a server whose commits reset open statements: executed and fetching cursors of the side go
// back to prepared.
void dbs_reset_cursors(DBS_SESSION* s, int side);
// One request trace line: "task(RD|WR:alias) FNC_HS_...:  " and the SQL text.
void dbs_trace(DBS_SESSION* s, int side, int fnc, const char* sql);

// ---- stop state ----
// The wait argument actually used: 0 or 1.
int dbs_wait_mode(int wait);
void dbs_check_stop(int16_t task);
void dbs_set_stop(int mode);
void dbs_clear_stop();

// ---- session lists ----
DBS_SESSLIST* dbs_new_sesslist();
void dbs_free_sesslist(DBS_SESSLIST* list);
// Finds the session of this task, alias and mailboxes, or makes one; one more user (no connection).
DBS_SESSION* dbs_attach_sesslist(DBS_SESSLIST* list, const char* name, const uint32_t* hist_mbx,
                                 const uint32_t* reply_mbx, int16_t task);
// One user less: 0 (the session is freed when it was the last), DBS_NOSID (-2) when the session is
// not in the list, -1 when its release failed.
int dbs_detach_sesslist(DBS_SESSLIST* list, DBS_SESSION* s);
DBS_SESSION* dbs_first_session(DBS_SESSLIST* list);
DBS_SESSION* dbs_next_session(DBS_SESSLIST* list);
// dbs_commit (session, force ? 1 : 0, wait) for every session; -1 when any failed.
int dbs_commit_all(DBS_SESSLIST* list, int force);
int dbs_commit_all_wait(DBS_SESSLIST* list, int force, int wait);
int dbs_match_session(const DBS_SESSION* s, const char* name, const uint32_t* hist_mbx, const uint32_t* reply_mbx,
                      int16_t task);
