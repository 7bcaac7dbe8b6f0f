// dbs_session.cpp: database client sessions: the two sides and their historian sessions, users,
// commits, describes, immediate statements, the read-only reader transaction, the request trace,
// the stop state and session lists.
#include "dbs_session.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dbs_cursor.h"
#include "dbs_da.h"
#include "dbs_internal.h"
#include "hsnames.h"
#include "kvkernel.h"

namespace {

// Serves as the statement and as the text by which dbs_set_readonly() finds its cached cursor
// again.
const char* const READONLY_SQL = "SET TRANSACTION READ ONLY";

// Returns the address of the field so that connect and detach can set and clear it. Any side other
// than DBS_READER means the writer.
HS_SESSION** side_ptr(DBS_SESSION* s, int side) { return side == DBS_READER ? &s->reader : &s->writer; }

// The historian session whose server word the queries read: the reader, else the writer, else
// the reader once connected.
HS_SESSION* word_side(DBS_SESSION* s) {
  if (!s) {
    dbs_invarg("dbs_server_kind()");
    return nullptr;
  }
  if (s->reader) return s->reader;
  if (s->writer) return s->writer;
  // A mere question about the server can therefore open the reader side.
  if (dbs_connect(s, DBS_READER) != 0) return nullptr;
  return s->reader;
}

}  // namespace

// After a failed historian request: the historian's error with the text in front; a failure that
// left no status still gets a code.
int dbs_hist_fail(const char* text) {
  dbs_set_hist_error(text);
  // With status 0 the record was cleared, so code and text are set here; otherwise a failure would
  // look like success to a caller testing the code.
  if (dbs_get_errcode() == 0) dbs_set_error(-1, text);
  return -1;
}

// ---- sessions ----

DBS_SESSION* dbs_new_session(const char* name, const uint32_t* hist_mbx, const uint32_t* reply_mbx, int16_t task) {
  if (!name || !hist_mbx || !reply_mbx) {
    dbs_invarg("dbs_new_session()");
    return nullptr;
  }
  size_t n = std::strlen(name) + 1;
  // The name sits behind the record in the same block, so one free releases both. The mailbox
  // values are copied and the caller's pointers are not kept.
  DBS_SESSION* s = static_cast<DBS_SESSION*>(dbs_alloc(sizeof(DBS_SESSION) + n));
  if (!s) return nullptr;
  s->name = reinterpret_cast<char*>(s + 1);
  std::memcpy(s->name, name, n);
  s->task = task;
  s->hist_mbx = *hist_mbx;
  s->reply_mbx = *reply_mbx;
  return s;
}

// Releases every remaining user first; the last release closes both sides. The record is freed
// even when a release fails, so the session must not be used after any return value.
int dbs_free_session(DBS_SESSION* s) {
  if (!s) return dbs_invarg("dbs_free_session()");
  int rc = 0;
  while (s->users > 0) {
    if (dbs_release(s) != 0) {
      rc = -1;
      break;
    }
  }
  // A session freed without users (or after a failed release) may still hold cursors and open
  // sides: none of them may outlive the record.
  while (s->cursors) dbc_free_cursor(s->cursors);
  // Reached with an open side only when the releases did not close it. Failures here do not change
  // the result.
  if (s->reader) dbs_detach(s, DBS_READER, 1);
  if (s->writer) dbs_detach(s, DBS_WRITER, 1);
  dbs_free_cols(s->types, 1);
  std::free(s);
  return rc;
}

int dbs_connect(DBS_SESSION* s, int side) {
  if (!s) return dbs_invarg("dbs_connect()");
  // Brings the historian library's stop flags up to date with the task before a request is made.
  dbs_check_stop(s->task);
  int sd = side == DBS_READER ? DBS_READER : DBS_WRITER;
  HS_SESSION** p = side_ptr(s, sd);
  // Connecting an open side is a cheap success, which lets the functions below call dbs_connect()
  // before each request.
  if (*p) return 0;
  if (dbs_tracing(s)) dbs_trace(s, sd, FNC_HS_OPEN, nullptr);
  *p = hs_open(s->task, s->reply_mbx, s->hist_mbx, s->name, sd == DBS_READER ? "READER" : "WRITER");
  if (!*p) {
    std::string t = dbs_keytext("DBE_CONNECT", {s->name});
    dbs_set_hist_error(t.c_str());
    // The open failed without leaving a status, so a connect error is supplied.
    if (dbs_get_errcode() == 0) dbs_set_error(-HSCONNECT, t.c_str());
    return -1;
  }
  return 0;
}

// Cursors of the side are closed before their historian session goes. Without free_cursors they
// stay in the list in closed state and can be prepared again after a new connect.
int dbs_detach(DBS_SESSION* s, int side, int free_cursors) {
  if (!s) return dbs_invarg("dbs_detach()");
  dbs_check_stop(s->task);
  int sd = side == DBS_READER ? DBS_READER : DBS_WRITER;
  HS_SESSION** p = side_ptr(s, sd);
  if (!*p) return 0;
  for (DBS_CURSOR* c = s->cursors; c;) {
    // Fetched first because the cursor may be freed in this pass.
    DBS_CURSOR* next = c->next;
    if (c->side == sd) {
      dbc_close_cursor(c, 0);
      if (free_cursors) dbc_free_cursor(c);
    }
    c = next;
  }
  if (dbs_tracing(s)) dbs_trace(s, sd, FNC_HS_CLOS, nullptr);
  int r = hs_close(*p);
  *p = nullptr;
  // The side already counts as closed even if the request failed, so it is not closed twice and a
  // later connect opens a new one.
  if (r == -1) {
    dbs_set_hist_error(dbs_keytext("DBE_DETACH", {s->name}).c_str());
    return -1;
  }
  return 0;
}

int dbs_attach(DBS_SESSION* s, int flags) {
  if (!s) return dbs_invarg("dbs_attach()");
  // Counted before connecting and kept when a connect fails, so each attach needs its
  // dbs_release() whatever it returned.
  s->users++;
  if ((flags & DBS_ATTACH_READER) && dbs_connect(s, DBS_READER) != 0) return -1;
  if ((flags & DBS_ATTACH_WRITER) && dbs_connect(s, DBS_WRITER) != 0) return -1;
  return 0;
}

int dbs_release(DBS_SESSION* s) {
  if (!s) return dbs_invarg("dbs_release()");
  int rc = 0;
  // The last user closes both sides, and a failure on the reader does not stop the writer from
  // being closed. The count goes down even then.
  if (s->users <= 1) {
    if (dbs_detach(s, DBS_READER, 1) != 0) rc = -1;
    if (dbs_detach(s, DBS_WRITER, 1) != 0) rc = -1;
  }
  if (s->users > 0) s->users--;
  return rc;
}

int dbs_server_kind(DBS_SESSION* s) {
  HS_SESSION* h = word_side(s);
  return h ? hs_server_kind(h->server) : -1;
}

int dbs_server_level(DBS_SESSION* s) {
  HS_SESSION* h = word_side(s);
  return h ? hs_server_level(h->server) : -1;
}

// The lowest 8 bits of the server word, or -1 when no side could be opened.
int dbs_server_flags(DBS_SESSION* s) {
  HS_SESSION* h = word_side(s);
  return h ? (h->server & 0xFF) : -1;
}

int dbs_hist_task(DBS_SESSION* s) {
  HS_SESSION* h = word_side(s);
  return h ? h->hist_task : -1;
}

// ---- work on a session ----

int dbs_commit(DBS_SESSION* s, int flags, int wait) {
  if (!s) return dbs_invarg("dbs_commit()");
  dbs_check_stop(s->task);
  int w = dbs_wait_mode(wait);
  // No side named means both: 0 becomes reader and writer, and FORCE alone becomes both with
  // force.
  if (flags == 0 || flags == DBS_COMMIT_FORCE) flags |= DBS_COMMIT_READER | DBS_COMMIT_WRITER;
  bool force = flags & DBS_COMMIT_FORCE;
  // Without force a side is committed only when changes are noted on it. The reader goes first,
  // and if its commit fails the writer is not committed.
  if (s->reader && (flags & DBS_COMMIT_READER) && (s->rd_changes || force)) {
    if (dbs_tracing(s)) dbs_trace(s, DBS_READER, FNC_HS_COMM, nullptr);
    if (hs_commit(s->reader, w) != 0) return dbs_hist_fail("dbs_commit()");
    // Cleared only after success, so a later call tries a failed commit again.
    s->rd_changes = 0;
    dbs_reset_cursors(s, DBS_READER);
  }
  if (s->writer && (flags & DBS_COMMIT_WRITER) && (s->wr_changes || force)) {
    if (dbs_tracing(s)) dbs_trace(s, DBS_WRITER, FNC_HS_COMM, nullptr);
    if (hs_commit(s->writer, w) != 0) return dbs_hist_fail("dbs_commit()");
    s->wr_changes = 0;
    dbs_reset_cursors(s, DBS_WRITER);
  }
  return 0;
}

int dbs_describe_sql(DBS_SESSION* s, const char* sql, HS_DA** res, HS_DA** par) {
  if (res) *res = nullptr;
  if (par) *par = nullptr;
  if (!s || !sql) return dbs_invarg("dbs_describe_sql()");
  if (dbs_connect(s, DBS_READER) != 0) return -1;
  if (dbs_tracing(s)) dbs_trace(s, DBS_READER, FNC_HS_DSQL, sql);
  // The historian call takes the parameters before the results, the reverse of this function's own
  // order.
  int r = hs_describe_sql(s->reader, sql, par, res);
  // On this server kind a describe counts as a change even when it failed, so that the next
  // dbs_commit() also commits the reader.
  if (hs_server_kind(s->reader->server) == 2) s->rd_changes = 1;
  if (r != 0) return dbs_hist_fail(dbs_keytext("DBE_DESC_SQL", {sql}).c_str());
  return 0;
}

int dbs_describe_table(DBS_SESSION* s, const char* table, HS_DA** out) {
  if (out) *out = nullptr;
  if (!s || !table || !out) return dbs_invarg("dbs_describe_table()");
  if (dbs_connect(s, DBS_READER) != 0) return -1;
  if (dbs_tracing(s)) dbs_trace(s, DBS_READER, FNC_HS_DESC, table);
  HS_DA* da = hs_describe_table(s->reader, table);
  int kind = hs_server_kind(s->reader->server);
  if (kind == 2) s->rd_changes = 1;
  int st = hs_get_status();
  if (st == HSNOTABLE || (st == 0 && !da)) {
    // No description at all means no such table as well.
    if (st == HSNOTABLE) dbs_set_hist_error(dbs_keytext("DBE_NOTBL", {table}).c_str());
    else dbs_fail(DBE_NOTBL, "DBE_NOTBL", {table});
    return DBS_NOTABLE;
  }
  if (st != 0 || !da) {
    // A description that came along with an error status is released here, as the caller gets
    // null.
    if (da) dbs_free_cols(da, 1);
    return dbs_hist_fail(dbs_keytext("DBE_DESC_TBL", {table}).c_str());
  }
  // Column names are put in upper case for all server kinds but 4, where they keep the case they
  // came in.
  if (kind != 4)
    for (int i = 0; i < da->ncols; i++) dbs_upper(da->col[i].name);
  *out = da;
  return 0;
}

// Prepares, executes, optionally commits and closes one statement on the writer side. After a
// failed execute the commit and close still run. The first error keeps its code and later ones are
// only appended to its text, so callers such as dbs_delete_dbmt() can test the code of the
// execute.
int dbs_exec_now(DBS_SESSION* s, const char* sql, int commit, int wait) {
  if (!s || !sql) return dbs_invarg("dbs_exec_now()");
  if (dbs_connect(s, DBS_WRITER) != 0) return -1;
  int w = dbs_wait_mode(wait);
  if (dbs_tracing(s)) dbs_trace(s, DBS_WRITER, FNC_HS_PREP, sql);
  HS_STMT* st = hs_prepare(s->writer, sql, nullptr, nullptr);
  if (!st) return dbs_hist_fail("dbs_exec_now()");
  int result = 0;
  if (dbs_tracing(s)) dbs_trace(s, DBS_WRITER, FNC_HS_EXEC, sql);
  if (hs_execute(st, w) != 0) {
    dbs_hist_fail("dbs_exec_now()");
    result = -1;
  }
  // Set even after a failed execute, so the commit below is not skipped for lack of changes.
  s->wr_changes = 1;
  if (commit == 1 && dbs_commit(s, DBS_COMMIT_WRITER, w) != 0) {
    if (result != 0) dbs_append_error(hs_get_errtext());
    else dbs_hist_fail("dbs_exec_now()");
    result = -1;
  }
  if (dbs_tracing(s)) dbs_trace(s, DBS_WRITER, FNC_HS_CLST, sql);
  if (hs_close_stmt(st, w) == 0) return result;
  if (result != 0) dbs_append_error(hs_get_errtext());
  else dbs_hist_fail("dbs_exec_now()");
  return -1;
}

int dbs_set_readonly(DBS_SESSION* s) {
  if (!s) return dbs_invarg("dbs_set_readonly()");
  // Without an open reader, or on a server lacking this flag, there is nothing to do and that
  // counts as success.
  if (!s->reader || !(s->reader->server & HS_SRV_READONLY)) return 0;
  // A failed commit leaves the transaction as it was: reading on would not be read-only.
  if (dbs_commit(s, DBS_COMMIT_READER, 0) != 0) {
    dbs_prefix_error("dbs_set_readonly()");
    return -1;
  }
  DBS_CURSOR* c = dbs_find_sql_cursor(s, READONLY_SQL);
  if (!c) c = dbs_open_cursor(s, READONLY_SQL, DBS_READER, 0);
  if (!c) {
    dbs_prefix_error("dbs_set_readonly()");
    return -1;
  }
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0) {
    dbs_prefix_error("dbs_set_readonly()");
    return -1;
  }
  if (dbs_tracing(s)) dbc_trace(c, FNC_HS_EXEC);
  int r = hs_execute(c->stmt, 0);
  // Set whether or not the execute worked, so that dbs_reset_cursors() can bring the cursor back
  // to prepared after a commit.
  c->state = DBC_EXECUTED;
  if (r != 0) return dbs_hist_fail("dbs_set_readonly()");
  return 0;
}

void dbs_reset_cursors(DBS_SESSION* s, int side) {
  if (!s) return;
  int sd = side == DBS_READER ? DBS_READER : DBS_WRITER;
  HS_SESSION* h = *side_ptr(s, sd);
  // Only servers with this flag need their statements put back after a commit; elsewhere the
  // cursors keep their state.
  if (!h || !(h->server & HS_SRV_RESETSTMT)) return;
  for (DBS_CURSOR* c = s->cursors; c; c = c->next)
    if (c->side == sd && (c->state == DBC_EXECUTED || c->state == DBC_FETCHING)) c->state = DBC_PREPARED;
}

void dbs_trace(DBS_SESSION* s, int side, int fnc, const char* sql) {
  if (!s) return;
  char task[40] = "";
  if (kv_get_task_name(s->task, task) != 0) task[0] = '\0';
  task[sizeof task - 1] = '\0';
  std::string line = std::string(task) + "(" + (side == DBS_READER ? "RD" : "WR") + ":" + s->name + ") " +
                     hs_fnc_name(fnc) + ":  ";
  // Reads at most 1023 characters of the SQL, and the whole line is then cut to the same length.
  if (sql) line += std::string(sql, strnlen(sql, 1023));
  if (line.size() > 1023) line.resize(1023);
  dbs_print_trace(line.c_str());
}

// ---- stop state ----

int dbs_wait_mode(int wait) {
  // Outside a shutdown, or with a wait mode set, the caller's wish counts, reduced to 0 or 1.
  // During a shutdown with wait mode 0 the answer is 1 even if the caller passed 0.
  if (!hs_get_shutdown() || hs_get_wait_mode()) return wait ? 1 : 0;
  return 1;
}

void dbs_check_stop(int16_t task) {
  // Passes the present wait mode back in, so only the shutdown flag changes. When the task is not
  // ending, both are reset.
  if (kv_test_term(task) != 0) dbs_set_stop(hs_get_wait_mode());
  else dbs_clear_stop();
}

void dbs_set_stop(int mode) {
  hs_set_shutdown(1);
  hs_set_wait_mode(mode);
}

void dbs_clear_stop() {
  hs_set_shutdown(0);
  hs_set_wait_mode(0);
}

// ---- session lists ----

DBS_SESSLIST* dbs_new_sesslist() {
  if (dbs_work_init() != 0) return nullptr;
  DBS_SESSLIST* l = static_cast<DBS_SESSLIST*>(dbs_alloc(sizeof(DBS_SESSLIST)));
  // Gives back the work area reference taken above, since no list exists that would do it later.
  if (!l) dbs_work_term();
  return l;
}

void dbs_free_sesslist(DBS_SESSLIST* list) {
  if (!list) return;
  while (DBS_SESSION* s = list->first) {
    // Unlinked before it is freed, because the link to the next session lies in the record.
    list->first = s->next;
    dbs_free_session(s);
  }
  std::free(list);
  dbs_work_term();
}

int dbs_match_session(const DBS_SESSION* s, const char* name, const uint32_t* hist_mbx, const uint32_t* reply_mbx,
                      int16_t task) {
  if (!s || !name || !hist_mbx || !reply_mbx) return 0;
  // Mailboxes are compared by value, so callers may pass different pointers to equal numbers.
  return s->task == task && std::strcmp(s->name, name) == 0 && s->hist_mbx == *hist_mbx &&
         s->reply_mbx == *reply_mbx;
}

DBS_SESSION* dbs_attach_sesslist(DBS_SESSLIST* list, const char* name, const uint32_t* hist_mbx,
                                 const uint32_t* reply_mbx, int16_t task) {
  if (!list || !name || !hist_mbx || !reply_mbx) {
    dbs_invarg("dbs_attach_sesslist()");
    return nullptr;
  }
  DBS_SESSION* s = list->first;
  while (s && !dbs_match_session(s, name, hist_mbx, reply_mbx, task)) s = s->next;
  if (!s) {
    s = dbs_new_session(name, hist_mbx, reply_mbx, task);
    if (!s) return nullptr;
    s->next = list->first;
    list->first = s;
    list->count++;
  }
  // Flags 0 only count the user. The sides open later, when the first request needs them.
  dbs_attach(s, 0);
  return s;
}

int dbs_detach_sesslist(DBS_SESSLIST* list, DBS_SESSION* s) {
  if (!list || !s) return dbs_invarg("dbs_detach_sesslist()");
  // Walks the links rather than the records, so removing the first session needs no special case.
  // The given pointer is only compared until it is found in the list.
  DBS_SESSION** link = &list->first;
  while (*link && *link != s) link = &(*link)->next;
  if (!*link) return DBS_NOSID;
  int r = dbs_release(s);
  // The session stays in the list while it has other users, or when closing it failed.
  if (r != 0 || s->users > 0) return r;
  *link = s->next;
  // Moves a running walk past the session about to be freed, so dbs_next_session() does not read a
  // freed record.
  if (list->pos == s) list->pos = s->next;
  dbs_free_session(s);
  list->count--;
  return 0;
}

DBS_SESSION* dbs_first_session(DBS_SESSLIST* list) {
  if (!list) return nullptr;
  // pos is always one step ahead of the session handed out, so the caller may detach that session
  // during the walk. The list has one position, so two walks cannot run at once.
  list->pos = list->first ? list->first->next : nullptr;
  return list->first;
}

DBS_SESSION* dbs_next_session(DBS_SESSLIST* list) {
  if (!list || !list->pos) return nullptr;
  DBS_SESSION* s = list->pos;
  list->pos = s->next;
  return s;
}

int dbs_commit_all(DBS_SESSLIST* list, int force) { return dbs_commit_all_wait(list, force, 0); }

// A failed session does not stop the others from being committed; the result is -1 if at least one
// failed.
int dbs_commit_all_wait(DBS_SESSLIST* list, int force, int wait) {
  if (!list) return dbs_invarg("dbs_commit_all()");
  int rc = 0;
  for (DBS_SESSION* s = list->first; s; s = s->next)
    if (dbs_commit(s, force ? DBS_COMMIT_FORCE : 0, wait) != 0) rc = -1;
  return rc;
}
