// dbs_cursor.cpp: cursors (their states, the historian statement behind them, fetching row by
// row), the cursor list of a session, and the process-wide pool of SQL texts.
#include "dbs_cursor.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_da.h"
#include "dbs_internal.h"
#include "hsnames.h"

namespace {

// The pool: entries sorted by text (byte order); the array has exactly as many slots as entries.
DBS_NAME** g_pool = nullptr;
int g_npool = 0;

HS_SESSION* side_session(DBS_SESSION* s, int side) { return side == DBS_WRITER ? s->writer : s->reader; }

void free_key(void* key, DBS_KEYFREE fn) {
  if (!key) return;
  if (fn) fn(key);
  else std::free(key);
}

// Without a compare function two null keys are equal, so a cursor lacking a key matches a null
// given key. With one, null keys are passed on to it as well.
bool key_equal(const void* given, const void* mine, DBS_KEYCMP cmp) {
  return cmp ? cmp(given, mine) == 0 : given == mine;
}

}  // namespace

// ---- the pool ----

DBS_NAME* dbs_name_search(const char* text, int* index) {
  // The wanted place stays within [lo, hi]. With "a", "c", "e" in the pool, looking for "d" tests
  // "c" (lo becomes 2), then "e" (hi becomes 2), and ends with index 2, where "d" has to go to
  // keep the order.
  int lo = 0, hi = g_npool;
  if (index) *index = 0;
  if (!text) return nullptr;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    int c = std::strcmp(g_pool[mid]->text, text);
    if (c == 0) {
      if (index) *index = mid;
      return g_pool[mid];
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  if (index) *index = lo;
  return nullptr;
}

DBS_NAME* dbs_name_find(const char* text) { return dbs_name_search(text, nullptr); }

// Adds a reference to the entry of an equal text, or makes one with a count of 1; each successful
// call needs its own dbs_name_unref. The array holds pointers, so entries stay at their address
// when others come and go, and cursors can compare texts by entry pointer.
DBS_NAME* dbs_name_ref(const char* text) {
  if (!text) {
    dbs_invarg("dbs_name_ref()");
    return nullptr;
  }
  int at = 0;
  DBS_NAME* e = dbs_name_search(text, &at);
  if (e) {
    e->refs++;
    return e;
  }
  size_t n = std::strlen(text);
  // The one byte of data in DBS_NAME already covers the terminator: "abc" gives n = 3 and room for
  // the 4 bytes copied below.
  e = static_cast<DBS_NAME*>(dbs_alloc(sizeof(DBS_NAME) + n));
  if (!e) return nullptr;
  std::memcpy(e->data, text, n + 1);
  e->text = e->data;
  e->refs = 1;
  // The array grows before anything in it moves, so a failed realloc leaves the pool as it was and
  // only the new entry has to be freed.
  DBS_NAME** grown = static_cast<DBS_NAME**>(std::realloc(g_pool, sizeof(DBS_NAME*) * size_t(g_npool + 1)));
  if (!grown) {
    std::free(e);
    dbs_nomem();
    return nullptr;
  }
  g_pool = grown;
  // Opens a gap at the insert place: with 5 entries and at = 2, entries 2 to 4 (three pointers)
  // move up by one.
  std::memmove(g_pool + at + 1, g_pool + at, sizeof(DBS_NAME*) * size_t(g_npool - at));
  g_pool[at] = e;
  g_npool++;
  return e;
}

int dbs_name_unref(DBS_NAME* entry) {
  if (!entry) return dbs_invarg("dbs_name_unref()");
  int at = 0;
  // The search by text must lead back to this very entry; a copy with equal text that is not the
  // pooled one is refused.
  if (dbs_name_search(entry->text, &at) != entry) return dbs_invarg("dbs_name_unref()");
  if (--entry->refs > 0) return 0;
  std::memmove(g_pool + at, g_pool + at + 1, sizeof(DBS_NAME*) * size_t(g_npool - at - 1));
  g_npool--;
  std::free(entry);
  // The last entry takes the array with it, because a realloc to size 0 has no portable result. If
  // the shrinking realloc fails, the old, larger block is still valid and stays in use.
  if (g_npool == 0) {
    std::free(g_pool);
    g_pool = nullptr;
  } else if (DBS_NAME** shrunk = static_cast<DBS_NAME**>(std::realloc(g_pool, sizeof(DBS_NAME*) * size_t(g_npool)))) {
    g_pool = shrunk;
  }
  return 0;
}

int dbs_name_count() { return g_npool; }

// ---- cursors ----

DBS_CURSOR* dbc_new_cursor(const char* sql, HS_DA* fetch, HS_DA* bind, int own, int side) {
  if (!sql) {
    dbs_invarg("dbc_new_cursor()");
    return nullptr;
  }
  DBS_CURSOR* c = static_cast<DBS_CURSOR*>(dbs_alloc(sizeof(DBS_CURSOR)));
  if (!c) return nullptr;
  c->sql = dbs_name_ref(sql);
  if (!c->sql) {
    std::free(c);
    return nullptr;
  }
  c->fetch = fetch;
  c->bind = bind;
  c->own = own;
  c->side = side == DBS_READER ? DBS_READER : DBS_WRITER;
  c->state = DBC_CLOSED;
  return c;
}

// The order matters: the statement is closed first, while the areas it refers to and the SQL text
// that a trace prints still exist. Row storage goes before the area that describes it, and the
// pooled text is released last.
void dbc_free_cursor(DBS_CURSOR* c) {
  if (!c) return;
  if (c->session) dbs_remove_cursor(c);
  else if (c->stmt) dbc_close_cursor(c, 0);
  if (c->own & DBC_OWN_BINDDATA) dbs_drop_rows(c->bind);
  if (c->own & DBC_OWN_BIND) hs_da_free(c->bind);
  if (c->own & DBC_OWN_FETCHDATA) dbs_drop_rows(c->fetch);
  if (c->own & DBC_OWN_FETCH) hs_da_free(c->fetch);
  if (c->own & DBC_OWN_KEY2) free_key(c->key2, c->key2_free);
  if (c->own & DBC_OWN_NAMEKEY) free_key(c->namekey, c->name_free);
  if (c->own & DBC_OWN_EXTRA) free_key(c->extra, c->extra_free);
  dbs_name_unref(c->sql);
  std::free(c);
}

int dbs_prepare_cursor(DBS_CURSOR* c) {
  if (!c) return dbs_invarg("dbs_prepare_cursor()");
  DBS_SESSION* s = c->session;
  if (!s) return dbs_fail(DBE_DBCNOSESS, "DBE_DBCNOSESS");
  int side = c->side == DBS_WRITER ? DBS_WRITER : DBS_READER;
  if (side == DBS_WRITER && c->bind) c->bind->used = 1;
  // The connection comes first, as the historian session is read only after it. When connecting
  // fails, the call returns before the old statement is closed here.
  if (dbs_connect(s, side) != 0) return -1;
  // Preparing again replaces the earlier statement. The close also sets the state to closed, so a
  // failed hs_prepare leaves a closed cursor.
  if (c->state != DBC_CLOSED) dbc_close_cursor(c, 0);
  if (dbs_tracing(s)) dbc_trace(c, FNC_HS_PREP);
  HS_SESSION* h = side_session(s, side);
  c->stmt = hs_prepare(h, c->sql->text, c->bind, c->fetch);
  if (hs_server_kind(h->server) == 2) s->rd_changes = 1;
  if (!c->stmt) return dbs_hist_fail("dbs_prepare_cursor()");
  c->state = DBC_PREPARED;
  return 0;
}

int dbc_execute_cursor(DBS_CURSOR* c, int wait) { return dbc_execute_rows(c, 1, wait); }

int dbc_execute_rows(DBS_CURSOR* c, int rows, int wait) {
  if (!c) return dbs_invarg("dbc_execute_cursor()");
  // Only a writer's statement runs once per parameter row; the rows must be in its bind area.
  if (rows < 1 || (rows > 1 && (c->side != DBS_WRITER || !c->bind || rows > c->bind->cap)))
    return dbs_invarg("dbc_execute_rows()");
  DBS_SESSION* s = c->session;
  if (!s) return dbs_fail(DBE_DBCNOSESS, "DBE_DBCNOSESS");
  if (c->state == DBC_CLOSED || !c->stmt) return dbs_fail(DBE_NOPREP, "DBE_NOPREP");
  // A register statement sends no execute request; it only moves to the executed state, which lets
  // fetching begin.
  if (c->stmt->kind != HS_KIND_REGISTER) {
    dbs_check_stop(s->task);
    int w = dbs_wait_mode(wait);
    if (c->side == DBS_WRITER) {
      if (c->bind) c->bind->used = int16_t(rows);
    } else if (dbs_set_readonly(s) != 0) {
      return -1;
    }
    // The statement was tested above, but the calls since then work on the session, so the pointer
    // is tested again just before use.
    if (!c->stmt) return dbs_fail(DBE_NOPREP, "DBE_NOPREP");
    if (dbs_tracing(s)) dbc_trace(c, FNC_HS_EXEC);
    if (hs_execute(c->stmt, w) != 0) return dbs_hist_fail("dbc_execute_cursor()");
    if (c->side == DBS_WRITER) s->wr_changes = 1;
    else s->rd_changes = 1;
  }
  c->state = DBC_EXECUTED;
  // Pretends that the last fetch filled the area, which makes dbc_fetch_row ask for a first block.
  // Rows of an earlier result not yet handed out are dropped.
  c->last_rows = c->fetch ? c->fetch->cap : 0;
  c->rows_left = 0;
  return 0;
}

int dbc_fetch_cursor(DBS_CURSOR* c, int rows, int* count) {
  if (count) *count = 0;
  if (!c) return dbs_invarg("dbc_fetch_cursor()");
  DBS_SESSION* s = c->session;
  if (!s) return dbs_fail(DBE_DBCNOSESS, "DBE_DBCNOSESS");
  if ((c->state != DBC_EXECUTED && c->state != DBC_FETCHING) || !c->stmt) return dbs_fail(DBE_NOEXEC, "DBE_NOEXEC");
  dbs_check_stop(s->task);
  if (dbs_tracing(s)) dbc_trace(c, FNC_HS_FTCH);
  int n = hs_fetch(c->stmt, rows);
  if (count) *count = n;
  // The state changes before the outcome is examined, so a failed fetch also leaves the cursor
  // fetching. The end-of-fetch status counts as success, and *count then tells how many rows
  // arrived.
  c->state = DBC_FETCHING;
  int st = hs_get_status();
  if (n < 0 || (st != 0 && st != HSENDOFFETCH)) return dbs_hist_fail("dbc_fetch_cursor()");
  return 0;
}

int dbc_fetch_row(DBS_CURSOR* c, DBS_ROWFN fn, void* user) {
  if (!c) return dbs_invarg("dbc_fetch_row()");
  if (!c->session) return dbs_fail(DBE_DBCNOSESS, "DBE_DBCNOSESS");
  // Rows come only from an executed statement; anything else is a call out of order, not the end
  // of the data.
  if (c->state != DBC_EXECUTED && c->state != DBC_FETCHING) return dbs_fail(DBE_NOEXEC, "DBE_NOEXEC");
  if (c->rows_left <= 0) {
    int count = 0;
    bool registered = c->stmt && c->stmt->kind == HS_KIND_REGISTER;
    // A block shorter than the area means the data has ended, which saves a request. With room for
    // 10 rows and 23 in the result, the fetches bring 10, 10 and 3, and the next call returns
    // DBC_NOROWS without asking. A register statement is asked again even after a short block.
    if (c->fetch && (c->last_rows >= c->fetch->cap || registered)) {
      if (dbc_fetch_cursor(c, c->fetch->cap, &count) != 0) return -1;
      if (count < 0) count = 0;
    }
    c->last_rows = c->rows_left = count;
  }
  if (c->rows_left <= 0) return DBC_NOROWS;
  int result = DBC_ROW;
  if (fn) {
    // The row index counts up as rows_left counts down: with 10 rows fetched and 7 left, the
    // callback gets row 3.
    int r = fn(user, c->fetch, c->last_rows - c->rows_left);
    if (r == 1) result = DBC_STOPPED;
    else if (r != 0) result = dbs_fail(DBE_FH_RETVAL, "DBE_FH_RETVAL", {r});
  }
  // The row is used up whatever the callback returned, so a call after a stop or a bad return
  // value goes on with the following row.
  c->rows_left--;
  return result;
}

int dbc_commit_cursor(DBS_CURSOR* c, int wait) {
  if (!c) return dbs_invarg("dbc_commit_cursor()");
  if (!c->session) return dbs_fail(DBE_DBCNOSESS, "DBE_DBCNOSESS");
  // The commit covers the whole session side the cursor works on, not this cursor's statement
  // alone.
  if (dbs_commit(c->session, c->side == DBS_WRITER ? DBS_COMMIT_WRITER : DBS_COMMIT_READER, wait) != 0)
    return dbs_hist_fail("dbc_commit_cursor()");
  return 0;
}

int dbc_close_cursor(DBS_CURSOR* c, int wait) {
  if (!c) return dbs_invarg("dbc_close_cursor()");
  if (c->state == DBC_CLOSED && !c->stmt) return 0;
  DBS_SESSION* s = c->session;
  int r = 0;
  if (c->stmt) {
    // Without a session there is no task to check and no trace, and the wait flag is passed on as
    // plain 0 or 1.
    int w = wait ? 1 : 0;
    if (s) {
      dbs_check_stop(s->task);
      w = dbs_wait_mode(wait);
      if (dbs_tracing(s)) dbc_trace(c, FNC_HS_CLST);
    }
    // A statement whose close cannot be sent stays with its historian session until that closes:
    // it must not reach this cursor's areas any more.
    for (HS_STMT* st = c->stmt; st; st = st->next) {
      if (st->par && (st->par == c->bind || st->par == c->fetch)) st->par = nullptr;
      if (st->res && (st->res == c->bind || st->res == c->fetch)) st->res = nullptr;
    }
    r = hs_close_stmt(c->stmt, w);
  }
  // These fields are reset before r is examined, so a second close after a failed one returns 0 at
  // the top and does not touch the old statement.
  c->stmt = nullptr;
  c->state = DBC_CLOSED;
  c->rows_left = 0;
  if (r != 0) return dbs_hist_fail("dbc_close_cursor()");
  return 0;
}

int dbc_match_cursor(const DBS_CURSOR* c, const void* key, const void* key2, const void* namekey) {
  if (!c) return -1;
  // The first key must be the same pointer; the other two go through this cursor's own compare
  // functions, with the given key as first argument.
  if (c->key != key) return -1;
  if (!key_equal(key2, c->key2, c->key2_cmp)) return -1;
  if (!key_equal(namekey, c->namekey, c->name_cmp)) return -1;
  return 0;
}

void dbc_trace(DBS_CURSOR* c, int fnc) {
  if (!c || !c->session) return;
  DBS_SESSION* s = c->session;
  char task[40] = "";
  if (kv_get_task_name(s->task, task) != 0) task[0] = '\0';
  task[sizeof task - 1] = '\0';
  std::string line = std::string(task) + "(" + (c->side == DBS_READER ? "RD" : "WR") + ":" + s->name + ") " +
                     hs_fnc_name(fnc) + ":  ";
  const char* sql = c->sql->text;
  bool values = fnc == FNC_HS_EXEC || fnc == FNC_HS_FTCH;
  int col = 0;
  // Copies the SQL text character by character and puts a value in place of each "?" while bind
  // columns remain; further marks stay as they are. A value can carry the line past 1023
  // characters, hence the cut after the loop.
  for (const char* p = sql; *p && line.size() < 1023; p++) {
    if (*p != '?' || !values || !c->bind || col >= c->bind->ncols) {
      line += *p;
      continue;
    }
    const HS_COL& k = c->bind->col[col];
    if (!k.data || !k.ind || k.ind[0] < 0) {
      line += "(null)";
    } else {
      // The extra 64 bytes are for numbers, whose text is longer than their storage: -32768 takes
      // 2 bytes in the column but 6 characters and a terminator here.
      std::string v(size_t(k.length) + 64, '\0');
      dbs_get_text(c->bind, col, 0, v.data(), int(v.size()));
      line += "'" + std::string(v.c_str()) + "'";
    }
    col++;
  }
  if (line.size() > 1023) line.resize(1023);
  dbs_print_trace(line.c_str());
}

// ---- the cursors of a session ----

DBS_CURSOR* dbs_open_cursor(DBS_SESSION* s, const char* sql, int side, int rows) {
  HS_DA* res = nullptr;
  HS_DA* par = nullptr;
  if (!s || !sql) {
    dbs_invarg("dbs_open_cursor()");
    return nullptr;
  }
  if (dbs_describe_sql(s, sql, &res, &par) != 0) return nullptr;
  // From here on the cursor owns both areas, so later failures free them through dbc_free_cursor;
  // only when no cursor was made are they freed directly.
  DBS_CURSOR* c = dbc_new_cursor(sql, res, par, DBC_OWN_AREAS, side == DBS_READER ? DBS_READER : DBS_WRITER);
  if (!c) {
    dbs_free_cols(res, 1);
    dbs_free_cols(par, 1);
    return nullptr;
  }
  if ((rows > 0 && res && dbs_alloc_rows(res, rows) != 0) || (par && dbs_alloc_rows(par, 1) != 0)) {
    dbc_free_cursor(c);
    return nullptr;
  }
  if (dbs_add_cursor(s, c) != 0) {
    if (dbs_get_errcode() != DBE_DUP_CSR) dbc_free_cursor(c);  // a duplicate is freed already
    return nullptr;
  }
  return c;
}

int dbs_add_cursor(DBS_SESSION* s, DBS_CURSOR* c) {
  if (!s || !c) return dbs_invarg("dbs_add_cursor()");
  if (c->session == s) return 0;
  if (c->session) return dbs_fail(DBE_DBC2SESS, "DBE_DBC2SESS");
  // A cursor without keys skips the duplicate test, so a session can hold several of them, even
  // with the same SQL text.
  if (c->key || c->key2 || c->namekey) {
    DBS_CURSOR* other = dbs_find_cursor(s, c->key, c->key2, c->namekey);
    if (other && other != c) {
      dbc_free_cursor(c);
      return dbs_fail(DBE_DUP_CSR, "DBE_DUP_CSR");
    }
  }
  // New cursors go to the head of the list, so the searches below meet the most recently added one
  // first.
  c->next = s->cursors;
  s->cursors = c;
  c->session = s;
  return 0;
}

DBS_CURSOR* dbs_find_cursor(DBS_SESSION* s, const void* key, const void* key2, const void* namekey) {
  if (!s) return nullptr;
  for (DBS_CURSOR* c = s->cursors; c; c = c->next)
    if (dbc_match_cursor(c, key, key2, namekey) == 0) return c;
  return nullptr;
}

DBS_CURSOR* dbs_find_sql_cursor(DBS_SESSION* s, const char* sql) {
  if (!s || !sql) return nullptr;
  // A text is in the pool only once, so one search there replaces a string compare per cursor: the
  // list is then compared by entry pointer. A text not in the pool belongs to no cursor.
  DBS_NAME* e = dbs_name_find(sql);
  if (!e) return nullptr;
  for (DBS_CURSOR* c = s->cursors; c; c = c->next)
    if (c->sql == e) return c;
  return nullptr;
}

int dbs_remove_cursor(DBS_CURSOR* c) {
  if (!c) return dbs_invarg("dbs_remove_cursor()");
  int rc = 0;
  // Closed while the session is still set, because the close takes its stop check, wait mode and
  // trace from it. The cursor leaves the list even when the close fails, and it is not freed here.
  if (c->state != DBC_CLOSED || c->stmt) rc = dbc_close_cursor(c, 0);
  if (DBS_SESSION* s = c->session) {
    // link points at the pointer that leads to the cursor, so the head of the list needs no
    // special case.
    DBS_CURSOR** link = &s->cursors;
    while (*link && *link != c) link = &(*link)->next;
    if (*link) *link = c->next;
  }
  c->session = nullptr;
  c->next = nullptr;
  return rc;
}

int dbs_close_cursors(DBS_SESSION* s, const void* namekey, DBS_KEYCMP cmp, int free_them) {
  if (!s) return dbs_invarg("dbs_close_cursors()");
  int rc = 0;
  for (DBS_CURSOR* c = s->cursors; c;) {
    // Read before the body runs, since the cursor may be freed there.
    DBS_CURSOR* next = c->next;
    // Comparing the function pointers first keeps cmp from being called on name keys of another
    // kind. With cmp and namekey both null, this selects the cursors that have neither a name key
    // nor a compare function for it.
    if (c->name_cmp == cmp && key_equal(namekey, c->namekey, cmp)) {
      if (free_them) {
        // Removed separately because dbc_free_cursor returns nothing and a failed close would go
        // unnoticed. The loop goes on after a failure and reports -1 at the end.
        if (dbs_remove_cursor(c) != 0) rc = -1;
        dbc_free_cursor(c);
      } else if (dbc_close_cursor(c, 0) != 0) {
        rc = -1;
      }
    }
    c = next;
  }
  return rc;
}
