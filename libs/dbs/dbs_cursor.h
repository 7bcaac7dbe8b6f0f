// dbs_cursor.h: database client cursors. A cursor is one SQL text bound to a session side, with a
// fetch area for result rows and a bind area for one row of parameters. Cursors are made once,
// kept in their session's cursor list under up to three keys, and prepared, executed, fetched,
// committed and closed as often as needed; the historian statement behind a cursor is prepared
// again after a close. SQL texts of cursors are shared through one process-wide pool.
//
// States: closed --prepare--> prepared --execute--> executed --fetch--> fetching; fetching
// --execute--> executed; any state --close--> closed. A commit on a server that resets statements
// puts executed and fetching cursors of that side back to prepared.
//
// On top: runs of a cursor that hand its rows to a callback, single runs, and cached queries that
// keep a described and prepared cursor per SQL text and caller's key.
#pragma once

#include <cstdint>

#include "dbs_session.h"
#include "hsda.h"

// A key compare function: (given key, cursor's key) -> 0 when equal. Without one, keys are equal
// when they are the same pointer. A free function frees a key owned by the cursor; without one the
// memory is freed plainly.
typedef int (*DBS_KEYCMP)(const void* given, const void* mine);
typedef void (*DBS_KEYFREE)(void* key);
// A row callback: (user, fetch area, row index) -> 0 go on, 1 stop.
typedef int (*DBS_ROWFN)(void* user, HS_DA* fetch, int row);
// A bind callback of a cached query: (bind area, row 0, user) fills the parameters.
typedef void (*DBS_BINDFN)(HS_DA* bind, int row, void* user);

// Ownership flags: what a cursor frees when it is freed.
enum {
  DBC_OWN_BIND = 0x02,
  DBC_OWN_FETCH = 0x04,
  DBC_OWN_BINDDATA = 0x08,
  DBC_OWN_FETCHDATA = 0x10,
  DBC_OWN_AREAS = 0x1E,  // both areas with their storage
  DBC_OWN_KEY2 = 0x20,
  DBC_OWN_NAMEKEY = 0x40,
  DBC_OWN_EXTRA = 0x80,
};

enum { DBC_CLOSED = 0, DBC_PREPARED = 1, DBC_EXECUTED = 2, DBC_FETCHING = 3 };

// Results of dbc_fetch_row.
enum { DBC_ROW = 0, DBC_NOROWS = 1, DBC_STOPPED = 2 };

// Flags of a run (dbc_fetch_all, dbc_run_once, dbs_query).
enum { DBC_RUN_COMMIT = 1, DBC_RUN_KEEP = 2 };

// One entry of the SQL text pool.
struct DBS_NAME {
  char* text;     // points to data
  int32_t refs;
  char data[1];
};

struct DBS_CURSOR {
  DBS_SESSION* session;   // null while not added
  DBS_CURSOR* next;
  DBS_NAME* sql;          // pooled SQL text
  HS_STMT* stmt;          // null while not prepared
  HS_DA* fetch;
  HS_DA* bind;
  int32_t own;            // DBC_OWN_*
  int32_t side;           // DBS_READER or DBS_WRITER
  int32_t state;          // DBC_CLOSED ... DBC_FETCHING
  int32_t last_rows;      // rows of the last fetch
  int32_t rows_left;      // rows of it not yet handed out
  void* key;              // compared by identity
  void* key2;
  DBS_KEYCMP key2_cmp;
  DBS_KEYFREE key2_free;
  void* namekey;
  DBS_KEYCMP name_cmp;
  DBS_KEYFREE name_free;
  void* extra;
  DBS_KEYFREE extra_free;
};

// ---- cursors ----
// A new closed cursor, not in a session; side 1 reader, any other value writer.
DBS_CURSOR* dbc_new_cursor(const char* sql, HS_DA* fetch, HS_DA* bind, int own, int side);
// Removes it from its session (closing it), frees what it owns, releases its pooled text.
void dbc_free_cursor(DBS_CURSOR* c);
int dbs_prepare_cursor(DBS_CURSOR* c);
int dbc_execute_cursor(DBS_CURSOR* c, int wait);
// A writer's statement run once for each of the first `rows` rows of its bind area, in one request
// (1 up to the area's capacity; a reader's statement takes 1): 0, or -1 when a row failed (the
// historian still runs the rows after it).
int dbc_execute_rows(DBS_CURSOR* c, int rows, int wait);
// Fetches up to rows rows into the fetch area; *count gets the rows now there (-1 after a failed
// request). End of data is no error.
int dbc_fetch_cursor(DBS_CURSOR* c, int rows, int* count);
// Hands the next row to the callback: DBC_ROW (0), DBC_NOROWS (1), DBC_STOPPED (2: the callback
// returned 1), or -1.
int dbc_fetch_row(DBS_CURSOR* c, DBS_ROWFN fn, void* user);
int dbc_commit_cursor(DBS_CURSOR* c, int wait);
// Closes the historian statement; the cursor stays in its session and is closed afterwards also
// when the close failed.
int dbc_close_cursor(DBS_CURSOR* c, int wait);
// 0 when the three keys match, else -1.
int dbc_match_cursor(const DBS_CURSOR* c, const void* key, const void* key2, const void* namekey);
// A request trace line of the cursor; for EXEC and FTCH every "?" shows the bind value of row 0.
void dbc_trace(DBS_CURSOR* c, int fnc);

// ---- the cursors of a session ----
// Describes the text: the result columns become the fetch area (storage for `rows` rows when
// rows > 0), the parameters the bind area (storage for one row); the cursor owns both and is added
// to the session.
DBS_CURSOR* dbs_open_cursor(DBS_SESSION* s, const char* sql, int side, int rows);
// 0; DBE_DBC2SESS for a cursor of another session; DBE_DUP_CSR when another cursor has the same
// keys, and then the new cursor is freed.
int dbs_add_cursor(DBS_SESSION* s, DBS_CURSOR* c);
DBS_CURSOR* dbs_find_cursor(DBS_SESSION* s, const void* key, const void* key2, const void* namekey);
DBS_CURSOR* dbs_find_sql_cursor(DBS_SESSION* s, const char* sql);
int dbs_remove_cursor(DBS_CURSOR* c);
// Closes (and with free_them frees) every cursor whose name-key compare function is cmp and whose
// name key matches namekey (through cmp, or by identity when cmp is null).
int dbs_close_cursors(DBS_SESSION* s, const void* namekey, DBS_KEYCMP cmp, int free_them);

// ---- the SQL text pool ----
DBS_NAME* dbs_name_ref(const char* text);
DBS_NAME* dbs_name_find(const char* text);
int dbs_name_unref(DBS_NAME* entry);
// Binary search; *index gets the entry's place or the place to insert it.
DBS_NAME* dbs_name_search(const char* text, int* index);
int dbs_name_count();  // entries in the pool

// ---- runs and cached queries ----
// Prepares when needed, executes, hands rows to fn until they end, fn stops (that row counts) or
// limit rows were handed (limit taken as a 16-bit number; 0 or less: no limit). DBC_RUN_COMMIT
// commits the cursor's side after; without DBC_RUN_KEEP the cursor is freed. Rows handed, or -1.
int dbc_fetch_all(DBS_CURSOR* c, DBS_ROWFN fn, void* user, int flags, int limit);
// Prepares when needed and executes once; flags as above. 0 or -1.
int dbc_run_once(DBS_CURSOR* c, int flags);
DBS_CURSOR* dbs_find_keyed_cursor(DBS_SESSION* s, const char* sql, const void* key);
DBS_CURSOR* dbs_new_keyed_cursor(const char* sql, const void* key, HS_DA* fetch, HS_DA* bind, int own, int side);
// Runs a text through the session's cached cursor for (text, key): described and prepared once,
// fetch area resized to `rows` rows, bind callback, then dbc_fetch_all. Rows handed, or -1.
int dbs_query(DBS_SESSION* s, const char* sql, const void* key, DBS_BINDFN bind, DBS_ROWFN fn, void* user, int flags,
              int rows, int limit);
