// Client sessions, database sessions and the statement cache: creation, sharing, closing by the
// client, by a disabled alias and by the idle limits, and the reconnection and re-preparing that
// make a session or statement usable again before the next request. What only the layer above can
// do (an OPEN of its own, the row links of a statement) goes through what it installed.
#include "hsv_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "hsproto.h"
#include "rowvault.h"

HSOPEN* hsv_sessions = nullptr;
SVSESS* hsv_dbsessions = nullptr;
PREPSQL* hsv_nodes = nullptr;

const char HSV_K_OPEN[8] = "HSOPEN";
const char HSV_K_PREP[8] = "HSPREP";
const char HSV_K_SVSESS[8] = "SVSESS";
const char HSV_K_PREPSQL[8] = "PREPSQL";

namespace {

// Until the layer above is installed, a session cannot reconnect and a statement has nothing of it.
int no_reopen(HSOPEN*) { return HSDBERROR; }
void no_freeing(HSPREP*) {}
const HSV_SESSION_UPPER kNoUpper = {no_reopen, no_freeing};
const HSV_SESSION_UPPER* g_upper = &kNoUpper;

const ORA_UPPER kOraUpper = {hsv_request_lost, hsv_request_serving};

template <class T>
T* new_obj(const char* kind)
{
  T* p = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (p)
    std::strncpy(p->tag, kind, sizeof p->tag);
  return p;
}

// A freed object no longer passes a kind check through a stale pointer.
template <class T>
void free_obj(T* p)
{
  if (!p)
    return;
  std::memset(p->tag, 0, sizeof p->tag);
  std::free(p);
}

template <class T>
void unlink_from(T** head, T* item)
{
  for (T** p = head; *p; p = &(*p)->next)
    if (*p == item) {
      *p = item->next;
      return;
    }
}

// A new link at the head of a chain; null when out of memory.
template <class L>
L* push_link(L** head, const char* kind)
{
  L* l = new_obj<L>(kind);
  if (l) {
    l->next = *head;
    *head = l;
  }
  return l;
}

// Takes the first link for which `is` holds out of its chain and frees it.
template <class L, class P>
void drop_link(L** head, P is)
{
  for (L** p = head; *p; p = &(*p)->next)
    if (is(*p)) {
      L* l = *p;
      *p = l->next;
      free_obj(l);
      return;
    }
}

// Frees every link of a chain.
template <class L>
void free_links(L** head)
{
  while (*head) {
    L* l = *head;
    *head = l->next;
    free_obj(l);
  }
}

void db_close(SVSESS* db)
{
  // The nodes on this session lose their server statements with it.
  for (PREPSQL* n = hsv_nodes; n; n = n->next) {
    if (n->db != db)
      continue;
    n->sv = nullptr;
    n->db = nullptr;
  }
  while (db->stmts)
    ora_close(db->stmts);
  db->key_read = db->key_update = nullptr;
  ora_logoff(db->logon);
  db->logon = nullptr;
  unlink_from(&hsv_dbsessions, db);
  free_obj(db);
}

// Removes the session's link; a database session without links is closed.
void db_unlink(SVSESS* db, HSOPEN* s)
{
  drop_link(&db->links, [s](const HSOPENS* l) { return l->session == s; });
  if (!db->links) {
    db_close(db);
    return;
  }
  // The session's name is that of a client still on it, not of one that has gone.
  for (HSOPENS* l = db->links; l; l = l->next)
    if (l->session) {
      std::snprintf(db->client, sizeof db->client, "%s", l->session->client);
      break;
    }
}

// The client session lets go of its database session.
void detach_db(HSOPEN* s)
{
  if (s->db) {
    SVSESS* db = s->db;
    s->db = nullptr;
    db_unlink(db, s);
  }
}

// Frees a client session that holds no statement and no database session any more. The alias goes
// inactive with its last session; with `disconnect` it passes through DBDISCONNECTING first, so
// that it goes from any state.
void session_free(HSOPEN* s, bool disconnect)
{
  DBALIAS* a = s->alias;
  unlink_from(&hsv_sessions, s);
  hsv_handle_free(s->handle, s);
  free_obj(s);
  if (a->sessions > 0)
    a->sessions--;
  if (a->sessions == 0) {
    kv_lock(hsv.task);
    if (disconnect)
      a->state = DBDISCONNECTING;
    hsv_alias_set_state(a, DBINACTIVE);
    kv_unlock(hsv.task);
  }
}

void node_unlink(PREPSQL* n, HSPREP* st)
{
  drop_link(&n->links, [st](const HSPREPS* l) { return l->stmt == st; });
}

// The node lets go of its server statement, which is closed, and forgets its database session.
void node_release(PREPSQL* n)
{
  if (n->sv) {
    SVSTMT* sv = n->sv;
    n->sv = nullptr;
    sv->par = sv->res = nullptr;
    ora_close(sv);
  }
  n->db = nullptr;
}

void node_free(PREPSQL* n)
{
  node_release(n);
  if (hsv_log_is_open())
    hsv_tlog(0, "%s CLOSED PREPSTMT %p %40.40s\n", hsv_now(), static_cast<void*>(n), n->sql ? n->sql : "");
  unlink_from(&hsv_nodes, n);
  free_links(&n->links);
  hsv_da_free(n->par);
  hsv_da_free(n->res);
  std::free(n->sql);
  free_obj(n);
}

bool any_ready(const PREPSQL* n)
{
  for (const HSPREPS* l = n->links; l; l = l->next)
    if (l->stmt->state == HSV_S_OPEN)
      return true;
  return false;
}

SVSTMT* prepare_for(SVSESS* db, const char* sql, int kind, SVDA* par, SVDA* res)
{
  if (kind == 2)
    return ora_holder(db, sql, kind, par, res);
  return ora_prepare(db, sql, kind, par, res);
}

}  // namespace

// ---- client sessions ----

HSOPEN* hsv_session_new(DBALIAS* alias, const char* mode, const char* client, int16_t requester, uint32_t reply_mbx,
                        uint32_t req_mbx)
{
  HSOPEN* s = new_obj<HSOPEN>(HSV_K_OPEN);
  if (!s)
    return nullptr;
  std::snprintf(s->mode, sizeof s->mode, "%s", mode ? mode : "");
  std::snprintf(s->client, sizeof s->client, "%s", client ? client : "");
  s->requester = requester;
  s->reply_mbx = reply_mbx;
  s->req_mbx = req_mbx;
  s->alias = alias;
  s->status = HSV_S_OPEN;
  s->handle = hsv_handle_new(s);
  if (!s->handle) {
    free_obj(s);
    return nullptr;
  }
  s->next = hsv_sessions;
  hsv_sessions = s;
  alias->sessions++;
  return s;
}

HSOPEN* hsv_session_find_client(const DBALIAS* alias, const char* mode, int16_t requester, uint32_t reply_mbx,
                                uint32_t req_mbx)
{
  for (HSOPEN* o = hsv_sessions; o; o = o->next)
    if (o->status != HSV_S_CLOSED && o->alias == alias && std::strcmp(o->mode, mode ? mode : "") == 0 &&
        o->requester == requester && o->reply_mbx == reply_mbx && o->req_mbx == req_mbx)
      return o;
  return nullptr;
}

SVSESS* hsv_session_shared_db(const HSOPEN* s)
{
  for (HSOPEN* o = hsv_sessions; o; o = o->next)
    if (o != s && o->status == HSV_S_OPEN && o->db && strcasecmp(o->mode, "WRITER") == 0 &&
        hsv_alias_same_logon(o->alias, s->alias))
      return o->db;
  return nullptr;
}

SVSESS* hsv_dbsession_new(HSV_LOGON* logon, int16_t mode)
{
  SVSESS* db = new_obj<SVSESS>(HSV_K_SVSESS);
  if (!db)
    return nullptr;
  db->server_word = HS_SERVER_WORD;
  db->mode = mode;
  db->logon = logon;
  db->next = hsv_dbsessions;
  hsv_dbsessions = db;
  return db;
}

void hsv_dbsession_release(SVSESS* db)
{
  if (db && !db->links)
    db_close(db);
}

void hsv_session_drop(HSOPEN* s)
{
  while (s->stmts)
    hsv_statement_close(HSV_S_CLOSING, s->stmts);
  detach_db(s);
  session_free(s, false);
}

int hsv_session_attach(HSOPEN* s, SVSESS* db)
{
  HSOPENS* l = push_link(&db->links, "HSOPENS");
  if (!l)
    return -1;
  l->session = s;
  s->db = db;
  std::snprintf(db->client, sizeof db->client, "%s", s->client);
  return 0;
}

void hsv_session_close(int type, HSOPEN* s)
{
  if (type == HSV_S_CLOSED)
    while (s->stmts)
      hsv_statement_close(HSV_S_CLOSING, s->stmts);
  detach_db(s);
  if (type == HSV_S_CLOSED)
    session_free(s, true);
  else
    s->status = int16_t(type);
}

void hsv_session_disable(HSOPEN* s)
{
  // What the session wrote so far is kept; a commit that fails (the database is gone) does not
  // stop the disable.
  if (s->db)
    ora_commit(s->db);
  for (HSPREP* st = s->stmts; st; st = st->next)
    hsv_statement_close(HSV_S_DISABLED, st);
  hsv_session_close(HSV_S_DISABLED, s);
}

int hsv_session_enable(HSOPEN* s, int connect)
{
  for (HSPREP* st = s->stmts; st; st = st->next)
    st->state = HSV_S_WAITING;
  s->status = HSV_S_WAITING;
  return connect ? hsv_session_ready(s, FNC_HS_OPEN) : 0;
}

int hsv_session_ready(HSOPEN* s, int fnc)
{
  if (!s->db && fnc != FNC_HS_CLOS) {
    int r = g_upper->reopen(s);
    s->idle = 0;
    if (r)
      return r;
    if (s->db)
      std::snprintf(s->db->client, sizeof s->db->client, "%s", s->client);
  }
  s->idle = 0;
  return 0;
}

// ---- statements ----

HSPREP* hsv_statement_new(HSOPEN* s)
{
  HSPREP* st = new_obj<HSPREP>(HSV_K_PREP);
  if (!st)
    return nullptr;
  st->session = s;
  st->state = HSV_S_OPEN;
  st->handle = hsv_handle_new(st);
  if (!st->handle) {
    free_obj(st);
    return nullptr;
  }
  return st;
}

void hsv_statement_join(HSPREP* st)
{
  st->next = st->session->stmts;
  st->session->stmts = st;
}

void hsv_statement_discard(HSPREP* st)
{
  if (!st)
    return;
  if (st->node) {
    node_unlink(st->node, st);
    if (!st->node->links)
      node_free(st->node);
  }
  g_upper->freeing(st);
  hsv_handle_free(st->handle, st);
  free_obj(st);
}

void hsv_statement_close(int type, HSPREP* st)
{
  st->state = int16_t(type);
  PREPSQL* n = st->node;
  if (n) {
    if (type == HSV_S_CLOSING) {
      node_unlink(n, st);
      st->node = nullptr;
    }
    if (!any_ready(n))
      node_release(n);
    if (type == HSV_S_CLOSING && !n->links)
      node_free(n);
  }
  if (type == HSV_S_CLOSING) {
    HSPREP** head = &st->session->stmts;
    unlink_from(head, st);
    // The slot goes with the object: a freed statement never stays behind a handle.
    g_upper->freeing(st);
    hsv_handle_free(st->handle, st);
    free_obj(st);
  }
}

int hsv_statement_restore(HSPREP* st, int fnc)
{
  HSOPEN* s = st->session;
  s->idle = 0;
  if (st->state == HSV_S_DISABLED)
    return HSDISABLED;
  if (fnc == FNC_HS_CLST)
    return 0;
  // A session closed by the session idle limit or waiting after an enable connects first.
  if (!s->db && hsv_session_ready(s, fnc) != 0)
    return HSV_RESTORE_ANSWERED;
  PREPSQL* n = st->node;
  if (!n || !s->db)
    return HSV_RESTORE_ANSWERED;
  if (!n->sv) {
    // Closed by the statement idle limit or with its session: prepared again from its text.
    SVSTMT* sv = prepare_for(s->db, n->sql, n->kind, n->par, n->res);
    if (!sv)
      return HSV_RESTORE_DBFAIL;
    n->sv = sv;
    n->db = s->db;
    n->idle = 0;
  } else if (n->db != s->db) {
    // The session was reconnected onto another database session: a node of its own there.
    SVDA* par = hsv_da_copy(n->par);
    SVDA* res = hsv_da_copy(n->res);
    bool ok = (!n->par || par) && (!n->res || res) && (!par || hsv_da_alloc(par, n->par->cap) == 0) &&
              (!res || hsv_da_alloc(res, n->res->cap) == 0);
    SVSTMT* sv = ok ? prepare_for(s->db, n->sql, n->kind, par, res) : nullptr;
    PREPSQL* nn = sv ? hsv_node_new(s->db, sv, n->sql, n->kind, par, res) : nullptr;
    if (!nn) {
      if (sv)
        ora_close(sv);
      hsv_da_free(par);
      hsv_da_free(res);
      if (!ok)
        hsv_ora_code = -1;
      return HSV_RESTORE_DBFAIL;
    }
    node_unlink(n, st);
    if (!n->links)
      node_free(n);
    st->node = nullptr;
    hsv_node_link(nn, st);
  }
  st->state = HSV_S_OPEN;
  return 0;
}

PREPSQL* hsv_find_shared_sql(const HSOPEN* s, const char* sql, const SVDA* par, const SVDA* res)
{
  if (!s->db || !sql || hsv_da_cols(par) == 0 || hsv_da_cols(res) != 0)
    return nullptr;
  for (PREPSQL* n = hsv_nodes; n; n = n->next) {
    if (n->db == s->db && n->sv && std::strcmp(n->sql, sql) == 0 && hsv_da_same_desc(n->par, par)) {
      n->idle = 0;
      return n;
    }
  }
  return nullptr;
}

PREPSQL* hsv_node_new(SVSESS* db, SVSTMT* sv, const char* sql, int kind, SVDA* par, SVDA* res)
{
  PREPSQL* n = new_obj<PREPSQL>(HSV_K_PREPSQL);
  if (!n)
    return nullptr;
  n->sql = strdup(sql ? sql : "");
  if (!n->sql) {
    free_obj(n);
    return nullptr;
  }
  n->kind = int16_t(kind);
  n->db = db;
  n->sv = sv;
  n->par = par;
  n->res = res;
  n->next = hsv_nodes;
  hsv_nodes = n;
  if (hsv_log_is_open())
    hsv_tlog(0, "%s OPENED PREPSTMT %p %40.40s\n", hsv_now(), static_cast<void*>(n), n->sql);
  return n;
}

int hsv_node_link(PREPSQL* n, HSPREP* st)
{
  HSPREPS* l = push_link(&n->links, "HSPREPS");
  if (!l)
    return -1;
  l->stmt = st;
  st->node = n;
  if (!n->db)
    n->db = st->session->db;
  n->idle = 0;
  n->kind = st->kind;
  return 0;
}

// ---- idle passes ----

void hsv_statement_idle_pass()
{
  if (hsv.stmt_idle <= 0)
    return;
  for (PREPSQL* n = hsv_nodes; n; n = n->next) {
    if (!n->sv || n->kind == 2)
      continue;
    if (++n->idle < hsv.stmt_idle)
      continue;
    for (HSPREPS* l = n->links; l; l = l->next)
      l->stmt->state = HSV_S_IDLE;
    if (hsv.log_level)
      hsv_tlog(0, "%s LRUCL PREPSTMT (%d) %p %40.40s\n", hsv_now(), int(n->idle), static_cast<void*>(n), n->sql);
    if (n->links)
      hsv_statement_close(HSV_S_IDLE, n->links->stmt);
    else
      node_release(n);
    n->idle = 0;
  }
}

void hsv_session_idle_pass()
{
  if (hsv.sess_idle <= 0)
    return;
  for (HSOPEN* s = hsv_sessions; s; s = s->next) {
    if (!s->db)
      continue;
    if (++s->idle < hsv.sess_idle)
      continue;
    if (hsv.log_level)
      hsv_tlog(0, "%s LRUCL OPEN (%d) %s %s\n", hsv_now(), int(s->idle), s->client, s->mode);
    for (HSPREP* st = s->stmts; st; st = st->next)
      hsv_statement_close(HSV_S_IDLE, st);
    hsv_session_close(HSV_S_IDLE, s);
    s->idle = 0;
  }
}

int hsv_alias_session_count(const DBALIAS* alias)
{
  int n = 0;
  for (HSOPEN* s = hsv_sessions; s; s = s->next)
    if (s->alias == alias)
      n++;
  return n;
}

void hsv_session_free_all()
{
  while (hsv_sessions) {
    HSOPEN* s = hsv_sessions;
    hsv_sessions = s->next;
    while (s->stmts) {
      HSPREP* st = s->stmts;
      s->stmts = st->next;
      if (st->node)
        node_unlink(st->node, st);
      g_upper->freeing(st);
      free_obj(st);
    }
    detach_db(s);
    free_obj(s);
  }
  while (hsv_nodes)
    node_free(hsv_nodes);
  while (hsv_dbsessions) {
    SVSESS* db = hsv_dbsessions;
    free_links(&db->links);
    db_close(db);
  }
}

void hsv_session_start(const HSV_SESSION_UPPER* upper)
{
  g_upper = upper ? upper : &kNoUpper;
  ora_set_upper(&kOraUpper);
}
