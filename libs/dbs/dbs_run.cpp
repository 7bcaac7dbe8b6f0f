// dbs_run.cpp: runs of a cursor (all rows to a callback, or one execute) and cached queries: a
// session keeps one described and prepared cursor per SQL text and caller's key.
#include <cstdint>

#include "dbs_cursor.h"
#include "dbs_da.h"
#include "dbs_internal.h"

namespace {

// The key that marks the cursors of cached queries.
char g_query_key;

constexpr int QUERY_ROWS = 30;  // fetch rows of a new cached query's cursor

}  // namespace

int dbc_fetch_all(DBS_CURSOR* c, DBS_ROWFN fn, void* user, int flags, int limit) {
  if (!c) return dbs_invarg("dbc_fetch_all()");
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0) return -1;
  bool failed = false;
  int count = 0;
  int16_t lim = int16_t(limit);
  if (dbc_execute_cursor(c, 0) != 0) {
    failed = true;
  } else {
    while (lim <= 0 || count < lim) {
      int r = dbc_fetch_row(c, fn, user);
      if (r == DBC_ROW) {
        count++;
      } else if (r == DBC_STOPPED) {
        count++;
        break;
      } else {
        failed = r != DBC_NOROWS;
        break;
      }
    }
    if (!failed && (flags & DBC_RUN_COMMIT) && dbc_commit_cursor(c, 0) != 0) failed = true;
  }
  if (!(flags & DBC_RUN_KEEP)) dbc_free_cursor(c);
  return failed ? -1 : count;
}

int dbc_run_once(DBS_CURSOR* c, int flags) {
  if (!c) return dbs_invarg("dbc_run_once()");
  if (c->state == DBC_CLOSED && dbs_prepare_cursor(c) != 0) return -1;
  int r = dbc_execute_cursor(c, 0);
  if (r == 0 && (flags & DBC_RUN_COMMIT)) r = dbc_commit_cursor(c, 0);
  if (!(flags & DBC_RUN_KEEP)) dbc_free_cursor(c);
  return r;
}

DBS_CURSOR* dbs_find_keyed_cursor(DBS_SESSION* s, const char* sql, const void* key) {
  if (!s || !sql) {
    dbs_invarg("dbs_find_keyed_cursor()");
    return nullptr;
  }
  DBS_NAME* e = dbs_name_find(sql);
  if (!e) return nullptr;
  return dbs_find_cursor(s, &g_query_key, e, key);
}

DBS_CURSOR* dbs_new_keyed_cursor(const char* sql, const void* key, HS_DA* fetch, HS_DA* bind, int own, int side) {
  DBS_CURSOR* c = dbc_new_cursor(sql, fetch, bind, own, side);
  if (!c) return nullptr;
  c->key = &g_query_key;
  c->key2 = c->sql;
  c->namekey = const_cast<void*>(key);
  return c;
}

int dbs_query(DBS_SESSION* s, const char* sql, const void* key, DBS_BINDFN bind, DBS_ROWFN fn, void* user, int flags,
              int rows, int limit) {
  if (!s || !sql || rows < 1 || rows >= 0x8000) return dbs_invarg("dbs_query()");
  DBS_CURSOR* c = dbs_find_keyed_cursor(s, sql, key);
  if (!c) {
    HS_DA* res = nullptr;
    HS_DA* par = nullptr;
    if (dbs_describe_sql(s, sql, &res, &par) != 0) return -1;
    c = dbs_new_keyed_cursor(sql, key, res, par, DBC_OWN_AREAS, DBS_READER);
    if (!c) {
      dbs_free_cols(res, 1);
      dbs_free_cols(par, 1);
      return -1;
    }
    if ((res && dbs_alloc_rows(res, QUERY_ROWS) != 0) || (par && dbs_alloc_rows(par, 1) != 0)) {
      dbc_free_cursor(c);
      return -1;
    }
    if (dbs_add_cursor(s, c) != 0) return -1;  // a duplicate was freed by the call
  }
  if (c->fetch && c->fetch->cap != rows) {
    dbc_close_cursor(c, 0);
    dbs_drop_rows(c->fetch);
    if (dbs_alloc_rows(c->fetch, rows) != 0) {
      c->fetch->cap = 0;  // no storage: the next query tries again
      return -1;
    }
  }
  if (bind) bind(c->bind, 0, user);
  return dbc_fetch_all(c, fn, user, flags, limit);
}
