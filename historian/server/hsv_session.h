// hsv_session.h: handles, client sessions, database sessions and the statement cache.
//
// A client works through handles: OPEN gives a session handle, PREP a statement handle. Behind a
// session handle stands a client session (HSOPEN); client sessions are mapped onto database
// sessions (SVSESS), and those onto logon connections, so that several clients share one logon.
// Behind a statement handle stands a client statement (HSPREP) that shares its server statement
// through a shared SQL node (PREPSQL) with every statement of the same text and parameters on the
// same database session. Two idle limits, in minute ticks, close sessions and statements nobody
// uses; the next request reconnects and prepares them again without the client noticing.
//
// Every object begins with an 8-character kind text, which the handle check compares and which is
// cleared when the object is freed.
//
// The sessions use the aliases and the database layer below them; they answer no request and reach
// the handlers above only through what those install (HSV_SESSION_UPPER).
#pragma once

#include <cstdint>

#include "hsv_alias.h"
#include "hsv_da.h"
#include "hsv_ora.h"

struct HSPREP;
struct PREPSQL;

// Client session and statement states.
enum {
  HSV_S_OPEN = 0,
  HSV_S_CLOSED = 1,     // CLOS (sessions)
  HSV_S_CLOSING = 2,    // CLST (statements)
  HSV_S_DISABLED = 3,
  HSV_S_IDLE = 4,       // closed by the idle limit
  HSV_S_WAITING = 5,    // waiting for reconnection after an enable
};

struct HSOPENS {        // session link
  char tag[8];          // "HSOPENS"
  struct HSOPEN* session;
  HSOPENS* next;
};

struct HSPREPS {        // statement link
  char tag[8];          // "HSPREPS"
  HSPREP* stmt;
  HSPREPS* next;
};

struct HSOPEN {         // client session
  char tag[8];          // "HSOPEN"
  char mode[8];         // "READER" or "WRITER"
  uint32_t handle;
  int16_t status;
  uint16_t idle;
  uint32_t reply_mbx;
  uint32_t req_mbx;
  char client[32];
  int16_t requester;
  HSOPEN* next;
  DBALIAS* alias;
  HSPREP* stmts;
  struct SVSESS* db;    // null while disconnected
};

struct HSPREP {         // client statement
  char tag[8];          // "HSPREP"
  uint32_t handle;
  HSOPEN* session;
  PREPSQL* node;
  void* table_node;     // row links: the table node and the next statement on it
  HSPREP* next_on_table;
  int16_t state;
  int16_t last_fnc;     // FNC_HS_EXEC or FNC_HS_FTCH
  int16_t kind;
  void* row_links;
  uint32_t client_ref;  // the client's reference of the PREP
  HSPREP* next;         // next statement of the session
};

struct PREPSQL {        // shared SQL node
  char tag[8];          // "PREPSQL"
  int16_t kind;
  uint16_t idle;
  SVSESS* db;
  SVSTMT* sv;           // null while closed
  SVDA* par;            // owned
  SVDA* res;            // owned
  HSPREPS* links;
  PREPSQL* next;
  char* sql;
};

extern HSOPEN* hsv_sessions;
extern SVSESS* hsv_dbsessions;
extern PREPSQL* hsv_nodes;

// ---- handle table (hsv_handle.cpp) ----

constexpr int HSV_HANDLE_GROW = 500;

// A new handle for the object, 0 when the table cannot take it.
uint32_t hsv_handle_new(void* object);
// The object of a handle, or null with the message key of the error in *err.
void* hsv_handle_find(uint32_t handle, const char** err);
// Empties the slot when it still holds the object (null: whatever it holds).
void hsv_handle_free(uint32_t handle, const void* object = nullptr);
// The slot the next new object will take (for traces), the run tag, the high-water count.
int hsv_handle_next_slot();
uint16_t hsv_handle_run_tag();
int hsv_handle_count();
int hsv_handle_slot(uint32_t handle);
// Frees the table (at exit) and forgets the run tag.
void hsv_handle_free_table();

// ---- sessions and statements (hsv_session.cpp) ----

// Object kind texts.
extern const char HSV_K_OPEN[8], HSV_K_PREP[8], HSV_K_SVSESS[8], HSV_K_PREPSQL[8];

// A new client session (status 0) on the alias, with a handle, at the front of the list; the
// alias counts it. Null when out of memory.
HSOPEN* hsv_session_new(DBALIAS* alias, const char* mode, const char* client, int16_t requester,
                        uint32_t reply_mbx, uint32_t req_mbx);
// The open session of the same client (mode text, alias, requester, both mailboxes), or null.
HSOPEN* hsv_session_find_client(const DBALIAS* alias, const char* mode, int16_t requester, uint32_t reply_mbx,
                                uint32_t req_mbx);
// A database session of an open WRITER session on an equivalent alias, for a WRITER session.
SVSESS* hsv_session_shared_db(const HSOPEN* s);
// A new database session on the logon connection, linked to nothing yet.
SVSESS* hsv_dbsession_new(HSV_LOGON* logon, int16_t mode);
// Closes a database session that has no session link (one made for an OPEN that failed).
void hsv_dbsession_release(SVSESS* db);
// Frees a new session whose OPEN failed: the alias counts it no more and, left without sessions,
// is asked for DBINACTIVE (a fatal alias stays fatal, with its error shown).
void hsv_session_drop(HSOPEN* s);
// Links the client session to the database session.
int hsv_session_attach(HSOPEN* s, SVSESS* db);
// Closes a client session: type 1 (CLOS) frees it with its statements, 3 (disable) and 4 (idle
// limit) keep it without database session. Nothing is answered: the CLOS handler replies.
void hsv_session_close(int type, HSOPEN* s);
// Closes a client statement: type 2 (CLST) frees it, 3 and 4 keep it without server statement.
void hsv_statement_close(int type, HSPREP* st);
// Disabling and enabling a session for its alias (hsv_alias_control).
void hsv_session_disable(HSOPEN* s);
int hsv_session_enable(HSOPEN* s, int connect);
// Reconnects a disconnected session before a request (through the layer above's reopen): 0 or the
// OPEN failure (answered already).
int hsv_session_ready(HSOPEN* s, int fnc);
// What hsv_statement_restore could not do.
enum { HSV_RESTORE_ANSWERED = -1, HSV_RESTORE_DBFAIL = -2 };
// Makes a statement usable again before a request (hsv_statement_ready of the handlers answers its
// failures): 0; HSDISABLED (14) for a statement of a disabled alias; HSV_RESTORE_ANSWERED when its
// session could not reconnect (the reconnection answered); HSV_RESTORE_DBFAIL when it could not be
// prepared again (its code is left for the answer).
int hsv_statement_restore(HSPREP* st, int fnc);
// A shared SQL node for a statement with parameters and without results: same database session,
// same SQL text and the same parameter columns in every descriptor field.
PREPSQL* hsv_find_shared_sql(const HSOPEN* s, const char* sql, const SVDA* par, const SVDA* res);
// A new node (owning the areas) on the database session with its server statement.
PREPSQL* hsv_node_new(SVSESS* db, SVSTMT* sv, const char* sql, int kind, SVDA* par, SVDA* res);
// Links the statement to the node (idle ticks 0, database session and server statement set).
int hsv_node_link(PREPSQL* node, HSPREP* st);
// A new client statement of the session with a handle (state 0), not yet in the session's list.
HSPREP* hsv_statement_new(HSOPEN* s);
// Puts the statement into its session's list.
void hsv_statement_join(HSPREP* st);
// Frees a statement that never joined (a failed PREP).
void hsv_statement_discard(HSPREP* st);
// The idle passes of the minute callback.
void hsv_statement_idle_pass();
void hsv_session_idle_pass();
// Clients of an alias (for its control and reconnection).
int hsv_alias_session_count(const DBALIAS* alias);
// Closes everything without replies or tag writes (at exit).
void hsv_session_free_all();

// ---- the layer above ----

// What the layer above (the handlers) does for the sessions.
struct HSV_SESSION_UPPER {
  // Connects a session without database session again: an OPEN of its own, which answers its
  // failure. 0 or the OPEN's result.
  int (*reopen)(HSOPEN* s);
  // A statement is being freed: what the layer above keeps of it (its row links) goes first.
  void (*freeing)(HSPREP* st);
};
// Installs the layer above and joins the sessions to the database layer: a call that finds its
// connection lost marks the alias of the request being served fatal, and error lines name that
// request and its client.
void hsv_session_start(const HSV_SESSION_UPPER* upper);

// ---- the request being served (hsv_request.cpp) ----

struct HSV_REQUEST {
  MBXMSG hdr;            // copy of the request header
  int16_t requester;     // sender task id
  uint32_t mbx;          // the request mailbox it came through
  uint32_t reply_mbx;    // HS_NOMBX: no reply is sent
};
// Set by the request server; the sessions of an OPEN are the requester's.
extern HSV_REQUEST hsv_cur;
// The alias that a lost connection marks fatal (the alias of the request being served).
extern DBALIAS* hsv_cur_alias;

// Forgets the request: while a callback other than the mailbox callback runs, nothing is answered.
void hsv_no_request();
// What the sessions tell the database layer (ORA_UPPER): a lost connection marks the alias of the
// request fatal; the request's function code (0 while none is served) and, in *client, its client
// on the database session.
void hsv_request_lost(int code, const char* text);
int hsv_request_serving(const SVSESS* db, const char** client);

