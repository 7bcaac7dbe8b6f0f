// hsreq.cpp: the historian client's sessions and requests: opening and closing sessions with
// their request slots, the table of historian runs this task was given handles by, one function
// per request, the error line after a failure and the default completion of asynchronous requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsbody.h"
#include "hsclient_internal.h"
#include "hslog.h"
#include "hsnames.h"
#include "kvmsg.h"
#include "kvutil.h"

// ---- random numbers (session ids, the first slot) ----

void hs_seed_random(uint32_t seed) {
  g_hs.rnd = seed;
  g_hs.seeded = true;
}

uint32_t hs_random() {
  // splitmix64: the same seed always gives the same ids.
  uint64_t z = (g_hs.rnd += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return uint32_t(z >> 33);
}

// ---- settings ----

int hs_set_slot_count(int n) {
  int prev = g_hs.nslots;
  if (n < 1) n = 1;
  if (n > HS_SLOTS_MAX) n = HS_SLOTS_MAX;
  g_hs.nslots = n;
  return prev;
}

HS_COMPLETION hs_set_completion(HS_COMPLETION hook) {
  HS_COMPLETION prev = g_hs.hook;
  g_hs.hook = hook;
  return prev;
}

// ---- the table of historian runs ----

static bool handle_known(uint32_t handle) {
  uint16_t tag = uint16_t(handle & 0xFFFF);
  if (tag == 0) return false;
  for (int i = 0; i < g_hs.nhandles; i++)
    if (g_hs.handles[i] == tag) return true;
  return false;
}

// Once 50 runs have been seen, a new one takes the place of the oldest: sessions of that oldest
// run are refused from then on, as a historian that ran 50 restarts ago has forgotten them.
static void handle_add(uint32_t handle) {
  if (handle_known(handle)) return;
  uint16_t tag = uint16_t(handle & 0xFFFF);
  if (g_hs.nhandles < HS_HANDLE_TAGS) {
    g_hs.handles[g_hs.nhandles++] = tag;
    return;
  }
  g_hs.handles[g_hs.handle_next] = tag;
  g_hs.handle_next = (g_hs.handle_next + 1) % HS_HANDLE_TAGS;
}

// ---- error line and completion ----

void hs_error_line(int fnc) {
  int status = g_hs.status;
  if (status == 0) return;
  if (status == -1) {
    if (g_hs.stopping) {
      g_hs.status = 0;
      return;
    }
    g_hs.dbcode = g_hs.err_task >= 0 ? uint32_t(kv_get_errno(g_hs.err_task)) : 0;
  } else if (g_hs.errtext[0]) {
    return;  // the historian's own text
  }
  hs_error_text(g_hs.errtext, sizeof g_hs.errtext, fnc, status, long(int32_t(g_hs.dbcode)));
}

int hs_default_completion(int fnc, int result, void* object) {
  (void)object;
  if (result == HS_SUCCN || result == HS_SUCCY || result == HS_REGST || result == HSENDOFFETCH) return 0;
  g_hs.status = result;
  hs_error_line(fnc);
  if (g_hs.errtext[0]) hs_log_write(g_hs.errtext);
  return -1;
}

void hs_complete(int fnc, int result, void* object) {
  g_hs.status = result;
  hs_error_line(fnc);
  if (g_hs.hook == hs_default_completion) {
    if (g_hs.errtext[0]) hs_log_write(g_hs.errtext);
  } else if (g_hs.hook && fnc != FNC_HS_CLOS) {
    g_hs.hook(fnc, result, object);
  }
  g_hs.status = result;
}

// ---- the common request procedure ----

namespace {

// One request: its session, slot and header; after the wait its reply body (joined from parts
// when it came in parts).
struct CALL {
  HS_SESSION* s = nullptr;
  int fnc = 0;
  int slot = 0;
  uint32_t id = 0;
  MBXMSG h = {};
  HS_JOIN join = {};
  bool joined = false;
  const uint8_t* body = nullptr;  // the reply body
  uint32_t len = 0;
  uint16_t result = 0;
  int16_t sender = 0;
  bool replied = false;

  ~CALL() {
    if (joined) hs_join_reset(&join);
  }
};

// Steps before a body is built: replies already waiting are handled, the next slot is taken (a
// reply still pending there is waited for first).
void call_begin(CALL& c, HS_SESSION* s, int fnc) {
  c.s = s;
  c.fnc = fnc;
  hs_recv(s, 0);
  if (s->slots[s->next_slot].fnc != 0) hs_poll_slot(s);
  c.slot = s->next_slot;
  c.id = hs_msgid(s->id, c.slot);
}

// Sends the body (len bytes in the message buffer), in parts when it is longer than one message,
// and records the slot. Returns the status (0 when sent).
int call_send(CALL& c, uint32_t len, void* object, uintptr_t wait) {
  hs_header(&c.h, g_hs.buf, uint16_t(len > HS_PART_DATA ? 0 : len), c.s->reply_mbx, uint16_t(c.fnc), c.id);
  int r;
  if (len > HS_PART_DATA) {
    c.h.body = g_hs.buf;
    r = hs_send_request_parts(c.s, &c.h, len);
  } else {
    r = hs_send(c.s, &c.h);
  }
  if (r != 0) {
    g_hs.status = r;
    return r;
  }
  // The run of the session's historian that the request went to: a historian started again
  // before the request was sent answers it, and its wait must not take it for the one that died.
  uint32_t run = 0;
  if (c.s->hist_task == 0 || kv_task_alive(c.s->task, c.s->hist_task, &run) != 1) run = 0;
  c.s->slots[c.slot] = HS_SLOT{object, wait, uint16_t(c.fnc), run};
  c.s->next_slot = c.slot + 1 >= c.s->nslots ? 0 : c.slot + 1;
  return 0;
}

// Waits for the reply of a sent request and clears its slot. The status becomes the result (0 and
// 1 count as 0) and the reply's error prefix is kept. A reply in parts is joined; when a later
// part does not come, the status is that of the wait.
int call_wait(CALL& c, bool opening) {
  MBXMSG* m = opening ? hs_recv_open(c.s, c.id) : hs_recv(c.s, c.id);
  c.s->slots[c.slot] = HS_SLOT{nullptr, 0, 0, 0};
  if (!m) return g_hs.status;
  c.result = m->User1;
  c.sender = m->SrcTsk;
  c.body = static_cast<const uint8_t*>(m->body);
  c.len = m->len;
  if (m->len >= HS_PART_MSG) {
    hs_join_init(&c.join, 0);
    c.joined = true;
    int rc = hs_join_feed(&c.join, m->body, m->len);
    while (rc == HS_JOIN_MORE) {
      m = hs_recv(c.s, c.id);
      if (!m) return g_hs.status;
      rc = hs_join_feed(&c.join, m->body, m->len);
    }
    if (rc != HS_JOIN_DONE) {
      g_hs.status = HSINVTOUTMBX;  // a broken series of parts
      return g_hs.status;
    }
    c.body = c.join.body;
    c.len = c.join.total;
  }
  c.replied = true;
  g_hs.status = c.result == HS_SUCCY ? 0 : c.result;
  hs_take_errinfo(c.body, c.len);
  return g_hs.status;
}

// A reply whose body does not decode: the request fails.
int bad_reply(int code = HSUNKNOWN) {
  if (g_hs.status == 0) g_hs.status = code;
  return g_hs.status;
}

bool session_ok(HS_SESSION* s) { return s && hs_session_known(s) && handle_known(s->handle); }

bool stmt_ok(HS_STMT* st) { return st && hs_stmt_known(st) && handle_known(st->handle) && session_ok(st->session); }

uint32_t text_bytes(const char* t) { return t ? uint32_t(std::strlen(t)) + 1 : 1; }

// A session or statement request with the body of q: sent, and with HS_WAIT its reply waited for
// and decoded into rep (when given; its fnc and result are set here). Returns the status.
int request(HS_SESSION* s, HS_REQ& q, void* object, uintptr_t wait, HS_REPLY* rep, uint32_t extra = 0) {
  CALL c;
  call_begin(c, s, q.fnc);
  uint32_t size = 64 + extra;
  for (const char* t : q.text) size += text_bytes(t);
  uint8_t* b = hs_buffer(size);
  if (!b) return g_hs.status = HSMEMORY;
  HS_WR w;
  hs_wr_init(&w, b, size);
  if (hs_put_request(&w, &q) < 0) return g_hs.status = HSMEMORY;
  if (call_send(c, w.len, object, wait) != 0 || wait != HS_WAIT) return g_hs.status;
  call_wait(c, false);
  if (!c.replied || !rep) return g_hs.status;
  rep->fnc = q.fnc;
  rep->result = c.result;
  if (hs_get_reply(c.body, c.len, rep) != 0) return bad_reply();
  return g_hs.status;
}

// A request of a session, waited for, with the body of q (the session's handle is put in here):
// refused with HSCONNECT when the session is not a known one of a known historian run.
int session_request(HS_SESSION* s, HS_REQ& q, HS_REPLY* rep) {
  if (!session_ok(s)) return g_hs.status = HSCONNECT;
  q.handle = s->handle;
  return request(s, q, s, HS_WAIT, rep);
}

void stmt_free(HS_STMT* st) {
  for (HS_PUSHBUF* b = st->pushed; b;) {
    HS_PUSHBUF* n = b->next;
    std::free(b);
    b = n;
  }
  // Completions still to come for this statement get no dangling object.
  if (HS_SESSION* s = st->session)
    for (int i = 0; i < s->nslots; i++)
      if (s->slots[i].object == st) s->slots[i].object = nullptr;
  std::free(st);
}

void stmt_unlink(HS_STMT* st) {
  if (!st->session) return;
  for (HS_STMT** p = &st->session->stmts; *p; p = &(*p)->next)
    if (*p == st) {
      *p = st->next;
      break;
    }
}

void session_unlink(HS_SESSION* s) {
  for (HS_SESSION** p = &g_hs.sessions; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      break;
    }
}

void session_free(HS_SESSION* s) {
  while (HS_STMT* st = s->stmts) {
    s->stmts = st->next;
    st->session = nullptr;
    stmt_free(st);
  }
  std::free(s->name);
  std::free(s);
}

}  // namespace

// ---- sessions ----

// A session id for a new session and the session it goes after (null: the head of the list).
// -1 when no id is free.
static int new_session_id(HS_SESSION** after) {
  int r = int(hs_random() % 32766) + 1;
  HS_SESSION* prev = nullptr;
  HS_SESSION* cur = g_hs.sessions;
  while (cur && cur->id < r) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur || cur->id != r) {
    *after = prev;
    return r;
  }
  // Taken: the first gap in the list, else one above the highest id, else one below the lowest.
  HS_SESSION* p = g_hs.sessions;
  while (p->next && p->next->id == p->id + 1) p = p->next;
  if (p->next || p->id < 32767) {
    *after = p;
    return p->id + 1;
  }
  if (g_hs.sessions->id > 1) {
    *after = nullptr;
    return g_hs.sessions->id - 1;
  }
  return -1;
}

HS_SESSION* hs_open(int16_t task, uint32_t reply_mbx, uint32_t hist_mbx, const char* name, const char* mode) {
  hs_clear_error();
  bool first = !g_hs.opened_before;
  if (first) {
    g_hs.opened_before = true;
    const char* key = "HSIPC_HSCONNECT";
    if (msg_get(key) == key) msg_load("hslib");
    g_hs.err_task = task;
    util_sleep(1500);
    if (!g_hs.seeded) {
      uint32_t ms = 0;
      kv_get_time(&ms, nullptr);
      hs_seed_random(ms);
    }
  }
  HS_SESSION* after = nullptr;
  int id = new_session_id(&after);
  if (id < 0) {
    g_hs.status = HSMAXOPENS;
    hs_error_line(FNC_HS_OPEN);
    return nullptr;
  }
  int nslots = g_hs.nslots;
  HS_SESSION* s = static_cast<HS_SESSION*>(std::calloc(1, sizeof(HS_SESSION) + size_t(nslots) * sizeof(HS_SLOT)));
  char* copy = name ? strdup(name) : strdup("");
  if (!s || !copy) {
    std::free(s);
    std::free(copy);
    g_hs.status = HSMEMORY;
    hs_error_line(FNC_HS_OPEN);
    return nullptr;
  }
  s->slots = reinterpret_cast<HS_SLOT*>(s + 1);
  s->nslots = nslots;
  s->name = copy;
  s->reply_mbx = reply_mbx;
  s->hist_mbx = hist_mbx;
  s->task = task;
  s->id = int16_t(id);
  if (first) {
    s->next_slot = int32_t(hs_random() % uint32_t(nslots));
    hs_recv(s, 0);  // replies left for sessions of an earlier run of the task
  }
  bool ok = false;
  if (hs_historian_away(task, hist_mbx)) {
    // The historian that served this mailbox was killed and has not come back: the open would
    // only wait in its mailbox (and a later run would open a session nobody uses).
    g_hs.status = HSCONNECT;
    hs_run_gone_text();
  } else if (!(first && g_hs.stopping)) {
    char tname[33] = {};
    kv_get_task_name(task, tname);
    HS_REQ q{};
    q.fnc = FNC_HS_OPEN;
    q.text[0] = "KVHOME";
    q.text[1] = "KVHOME";
    q.text[2] = s->name;
    q.text[3] = tname;
    q.text[4] = mode;
    uint32_t size = 64;
    for (const char* t : q.text) size += text_bytes(t);
    // Linked at its ascending place before the request goes, so that its replies find it.
    if (after) {
      s->next = after->next;
      after->next = s;
    } else {
      s->next = g_hs.sessions;
      g_hs.sessions = s;
    }
    uint8_t* b = hs_buffer(size);
    HS_WR w;
    hs_wr_init(&w, b, b ? size : 0);
    if (!b || hs_put_request(&w, &q) < 0) {
      g_hs.status = HSMEMORY;
    } else {
      CALL c;
      c.s = s;
      c.fnc = FNC_HS_OPEN;
      c.slot = s->next_slot;
      c.id = hs_msgid(s->id, c.slot);
      if (call_send(c, w.len, s, HS_WAIT) == 0) {
        call_wait(c, true);
        if (c.replied) {
          HS_REPLY rep{};
          rep.fnc = FNC_HS_OPEN;
          rep.result = c.result;
          if (c.result == HS_SUCCY) {
            if (hs_get_reply(c.body, c.len, &rep) != 0 || (rep.handle & 0xFFFF) == 0) {
              g_hs.status = HSCONNECT;
            } else {
              s->handle = rep.handle;
              s->server = rep.word;
              s->hist_task = c.sender;
              s->hist_run = hs_run_seen(task, hist_mbx, c.sender);
              handle_add(rep.handle);
              ok = true;
            }
          } else if (c.result == HS_SUCCN || c.result == HS_REGST) {
            g_hs.status = HSCONNECT;
          }
        }
      }
    }
  } else {
    g_hs.status = -1;
  }
  if (ok) {
    g_hs.status = 0;
    return s;
  }
  if (g_hs.status == 0) g_hs.status = HSCONNECT;
  session_unlink(s);
  session_free(s);
  hs_buffer_free();
  hs_error_line(FNC_HS_OPEN);
  return nullptr;
}

int hs_close(HS_SESSION* s) {
  hs_clear_error();
  if (!s || !hs_session_known(s)) {
    g_hs.status = HSCONNECT;
    hs_error_line(FNC_HS_CLOS);
    return g_hs.status;
  }
  hs_recv(s, 0);
  while (HS_STMT* st = s->stmts) {
    hs_close_stmt(st, HS_NOWAIT);
    if (s->stmts == st) {  // its close could not be sent: it goes with the session
      s->stmts = st->next;
      stmt_free(st);
    }
  }
  hs_clear_error();
  if (handle_known(s->handle)) {
    HS_REQ q{};
    q.fnc = FNC_HS_CLOS;
    q.handle = s->handle;
    q.text[0] = s->name;
    uintptr_t wait = g_hs.hook ? hs_completion(g_hs.hook) : HS_WAIT;
    request(s, q, s, wait, nullptr);
  } else {
    g_hs.status = HSCONNECT;
  }
  session_unlink(s);
  session_free(s);
  if (!g_hs.sessions) hs_buffer_free();
  hs_error_line(FNC_HS_CLOS);
  return g_hs.status;
}

// A commit or a rollback: a request of the session alone, not sent where the server commits
// on its own.
static int session_request(HS_SESSION* s, uintptr_t wait, int16_t fnc) {
  hs_clear_error();
  if (!session_ok(s)) {
    g_hs.status = HSCONNECT;
  } else if (!(s->server & HS_SRV_NOCOMMIT)) {
    HS_REQ q{};
    q.fnc = fnc;
    q.handle = s->handle;
    request(s, q, s, wait, nullptr);
  }
  hs_error_line(fnc);
  return g_hs.status;
}

int hs_commit(HS_SESSION* s, uintptr_t wait) { return session_request(s, wait, FNC_HS_COMM); }

int hs_rollback(HS_SESSION* s, uintptr_t wait) { return session_request(s, wait, FNC_HS_ROLL); }

HS_DA* hs_describe_table(HS_SESSION* s, const char* table) {
  hs_clear_error();
  HS_DA* da = nullptr;
  HS_REQ q{};
  q.fnc = FNC_HS_DESC;
  q.text[0] = table;
  HS_REPLY rep{};
  if (session_request(s, q, &rep) == 0 && rep.result == HS_SUCCY) {
    da = rep.cols;
    rep.cols = nullptr;
  }
  hs_reply_free(&rep);
  hs_error_line(FNC_HS_DESC);
  return da;
}

int hs_describe_sql(HS_SESSION* s, const char* sql, HS_DA** par, HS_DA** res) {
  hs_clear_error();
  if (par) *par = nullptr;
  if (res) *res = nullptr;
  HS_REQ q{};
  q.fnc = FNC_HS_DSQL;
  q.text[0] = sql;
  HS_REPLY rep{};
  if (session_request(s, q, &rep) == 0 && rep.result == HS_SUCCY) {
    if (par) *par = rep.cols, rep.cols = nullptr;
    if (res) *res = rep.cols2, rep.cols2 = nullptr;
  }
  hs_reply_free(&rep);
  hs_error_line(FNC_HS_DSQL);
  return g_hs.status;
}

HS_STMT* hs_prepare(HS_SESSION* s, const char* sql, HS_DA* par, HS_DA* res) {
  hs_clear_error();
  if (!session_ok(s)) {
    g_hs.status = HSCONNECT;
    hs_error_line(FNC_HS_PREP);
    return nullptr;
  }
  HS_STMT* st = static_cast<HS_STMT*>(std::calloc(1, sizeof(HS_STMT)));
  if (!st) {
    g_hs.status = HSMEMORY;
    hs_error_line(FNC_HS_PREP);
    return nullptr;
  }
  do g_hs.next_ref++;
  while (g_hs.next_ref == 0 || hs_stmt_by_ref(g_hs.next_ref));
  st->ref = g_hs.next_ref;
  st->par = par;
  st->res = res;
  st->session = s;
  if (res) res->used = 0;
  int bytes_res = 0, bytes_par = 0;
  hs_da_count_bound(res, &bytes_res);
  hs_da_count_bound(par, &bytes_par);
  HS_REQ q{};
  q.fnc = FNC_HS_PREP;
  q.handle = s->handle;
  q.value = st->ref;
  q.text[0] = sql;
  q.text[1] = s->name;
  q.res = res;
  q.par = par;
  q.res_cap = uint16_t(res ? res->cap : 0);
  q.par_cap = uint16_t(par ? par->cap : 0);
  HS_REPLY rep{};
  int status = request(s, q, st, HS_WAIT, &rep, uint32_t(bytes_res + bytes_par + 8));
  if (status == 0) {
    if (rep.result != HS_SUCCY || (rep.handle & 0xFFFF) == 0) {
      g_hs.status = HSPREPARE;
    } else {
      st->handle = rep.handle;
      st->kind = int16_t(rep.word);
      st->next = s->stmts;
      s->stmts = st;
      return st;
    }
  } else if (status == HS_REGST) {
    g_hs.status = HSPREPARE;
  }
  st->session = nullptr;
  stmt_free(st);
  // The slot of the prepare still names the record: no completion may see it.
  for (int i = 0; i < s->nslots; i++)
    if (s->slots[i].object == st) s->slots[i].object = nullptr;
  hs_error_line(FNC_HS_PREP);
  return nullptr;
}

int hs_execute(HS_STMT* st, uintptr_t wait) {
  hs_clear_error();
  if (!stmt_ok(st)) {
    g_hs.status = HSSTMTID;
    hs_error_line(FNC_HS_EXEC);
    return g_hs.status;
  }
  if (st->kind == HS_KIND_REGISTER) {
    g_hs.status = HS_REGST;
    return g_hs.status;
  }
  HS_SESSION* s = st->session;
  HS_DA* par = st->par;
  int n = 0;
  int32_t row_size = 0;
  if (par) {
    n = par->used < par->cap ? par->used : par->cap;
    if (n < 0) n = 0;
    hs_da_row_size(par, &row_size, nullptr);
  }
  bool call = st->kind == HS_KIND_CALL;
  int first = 0;
  int res_rows = 0;
  do {
    CALL c;
    call_begin(c, s, FNC_HS_EXEC);
    // The handle, the count and the rows that fit one batch (at most one row past 614400 bytes).
    uint32_t size = 6 + HS_ROWS_MAX + uint32_t(row_size) + 8;
    uint8_t* b = hs_buffer(size);
    if (!b) {
      g_hs.status = HSMEMORY;
      break;
    }
    HS_WR w;
    hs_wr_init(&w, b, size);
    HS_REQ q{};
    q.fnc = FNC_HS_EXEC;
    q.handle = st->handle;
    q.par = n > 0 ? par : nullptr;
    q.first_row = first;
    if (hs_put_request(&w, &q) < 0) {
      g_hs.status = HSMEMORY;
      break;
    }
    int batch = q.number;
    if (call_send(c, w.len, st, wait) != 0) break;
    if (wait == HS_WAIT) {
      call_wait(c, false);
      if (c.replied) {
        HS_REPLY rep{};
        rep.fnc = FNC_HS_EXEC;
        rep.result = c.result;
        rep.kind = st->kind;
        rep.batch = uint16_t(batch);
        rep.list = hs_da_count_bound(par, nullptr) > 0;
        rep.area = par;
        rep.offset = first;
        rep.area2 = st->res;
        rep.offset2 = res_rows;
        int rc = hs_get_reply(c.body, c.len, &rep);
        if (rc != 0 && (call || g_hs.status == 0)) bad_reply();
        if (rc == 0 && call && st->res) {
          res_rows += rep.stored2;
          st->res->used = int16_t(res_rows);
        }
        hs_reply_free(&rep);
      }
      // A failed batch ends the request with its own status.
      if (g_hs.status != 0) break;
    }
    first += batch;
  } while (first < n);
  hs_error_line(FNC_HS_EXEC);
  return g_hs.status;
}

int16_t hs_fetch(HS_STMT* st, int wanted) {
  hs_clear_error();
  if (!stmt_ok(st)) {
    g_hs.status = HSSTMTID;
    hs_error_line(FNC_HS_FTCH);
    return -1;
  }
  if (st->kind == HS_KIND_REGISTER) {
    hs_recv(st->session, 0);  // rows pushed since the last call
    if (!hs_stmt_known(st)) return -1;
    return int16_t(hs_take_pushed(st, wanted));
  }
  HS_DA* res = st->res;
  if (!res) {
    g_hs.status = HSSTMTID;
    hs_error_line(FNC_HS_FTCH);
    return -1;
  }
  int32_t per_request = 0;
  hs_da_row_size(res, nullptr, &per_request);
  res->used = 0;
  // Rows beyond the area's capacity would be fetched from the historian and thrown away.
  int w = wanted < res->cap ? wanted : res->cap;
  int offset = 0;
  bool failed = false;
  while (w > 0) {
    int ask = per_request < w ? per_request : w;
    CALL c;
    call_begin(c, st->session, FNC_HS_FTCH);
    if (!hs_stmt_known(st)) {  // a completion closed it
      g_hs.status = HSSTMTID;
      failed = true;
      break;
    }
    uint8_t* b = hs_buffer(16);
    if (!b) {
      g_hs.status = HSMEMORY;
      failed = true;
      break;
    }
    HS_WR wr;
    hs_wr_init(&wr, b, 16);
    HS_REQ q{};
    q.fnc = FNC_HS_FTCH;
    q.handle = st->handle;
    q.number = uint16_t(ask);
    hs_put_request(&wr, &q);
    if (call_send(c, wr.len, st, HS_WAIT) != 0) {
      failed = true;
      break;
    }
    call_wait(c, false);
    if (!c.replied || (c.result != HS_SUCCN && c.result != HS_SUCCY && c.result != HSENDOFFETCH)) {
      failed = true;
      break;
    }
    int got = 0;
    if (c.result != HS_SUCCN) {
      HS_REPLY rep{};
      rep.fnc = FNC_HS_FTCH;
      rep.result = c.result;
      rep.area = res;
      rep.offset = offset;
      if (hs_get_reply(c.body, c.len, &rep) != 0) {
        bad_reply();
        failed = true;
        break;
      }
      got = rep.stored;
      if (rep.nrows > ask) got = ask < rep.stored ? ask : rep.stored;
      hs_reply_free(&rep);
    }
    offset += got;
    res->used = int16_t(offset);
    if (got != ask || c.result != HS_SUCCY) break;  // fewer rows, or the last ones
    w -= got;
  }
  if (failed) {
    if (g_hs.status == 0) g_hs.status = -1;
    res->used = -1;
  }
  if (g_hs.status != HSENDOFFETCH) hs_error_line(FNC_HS_FTCH);
  return failed ? int16_t(-1) : res->used;
}

int hs_close_stmt(HS_STMT* st, uintptr_t wait) {
  hs_clear_error();
  if (!st || !hs_stmt_known(st)) {
    g_hs.status = HSSTMTID;
    hs_error_line(FNC_HS_CLST);
    return g_hs.status;
  }
  HS_SESSION* s = st->session;
  if (st->handle) {
    if (!stmt_ok(st)) {
      g_hs.status = HSSTMTID;
      hs_error_line(FNC_HS_CLST);
      return g_hs.status;
    }
    CALL c;
    call_begin(c, s, FNC_HS_CLST);
    if (!hs_stmt_known(st)) return g_hs.status = 0;  // a completion closed it meanwhile
    uint32_t size = 16 + text_bytes(s->name);
    uint8_t* b = hs_buffer(size);
    if (!b) {
      g_hs.status = HSMEMORY;
      hs_error_line(FNC_HS_CLST);
      return g_hs.status;
    }
    HS_WR w;
    hs_wr_init(&w, b, size);
    HS_REQ q{};
    q.fnc = FNC_HS_CLST;
    q.handle = st->handle;
    q.text[0] = s->name;
    hs_put_request(&w, &q);
    if (call_send(c, w.len, st, wait) != 0) {
      hs_error_line(FNC_HS_CLST);
      return g_hs.status;
    }
    st->handle = 0;
    st->par = st->res = nullptr;
    if (wait == HS_WAIT) {
      call_wait(c, false);
      if (c.replied && g_hs.status < HSDBERROR) g_hs.status = 0;
    }
  }
  stmt_unlink(st);
  stmt_free(st);
  hs_error_line(FNC_HS_CLST);
  return g_hs.status;
}

// NXID and RDID: the value of a result-1 reply, else 0.
static uint32_t id_request(int fnc, HS_SESSION* s, const char* table_ref, const char* key_ref) {
  hs_clear_error();
  uint32_t value = 0;
  HS_REQ q{};
  q.fnc = uint16_t(fnc);
  q.text[0] = table_ref;
  q.text[1] = key_ref;
  HS_REPLY rep{};
  if (session_request(s, q, &rep) == 0 && rep.result == HS_SUCCY) value = rep.value;
  hs_reply_free(&rep);
  hs_error_line(fnc);
  return value;
}

uint32_t hs_next_id(HS_SESSION* s, const char* table_ref, const char* key_ref) {
  return id_request(FNC_HS_NXID, s, table_ref, key_ref);
}

uint32_t hs_read_id(HS_SESSION* s, const char* table_ref, const char* key_ref) {
  return id_request(FNC_HS_RDID, s, table_ref, key_ref);
}

int hs_set_id(HS_SESSION* s, const char* table_ref, const char* key_ref, uint32_t value, uint16_t incr) {
  hs_clear_error();
  HS_REQ q{};
  q.fnc = FNC_HS_SUID;
  q.text[0] = table_ref;
  q.text[1] = key_ref;
  q.value = value;
  q.number = incr;
  session_request(s, q, nullptr);
  hs_error_line(FNC_HS_SUID);
  return g_hs.status;
}

int hs_set_maxrec(HS_SESSION* s, const char* table, uint32_t count) {
  hs_clear_error();
  if (!session_ok(s)) {
    g_hs.status = HSCONNECT;
  } else if (hs_server_kind(s->server) == 3) {
    HS_REQ q{};
    q.fnc = FNC_HS_MAXR;
    q.text[0] = table;
    q.value = count;
    session_request(s, q, nullptr);
  }
  hs_error_line(FNC_HS_MAXR);
  return g_hs.status;
}

int hs_create_schema(HS_SESSION* s, const char* schema, const char* table) {
  hs_clear_error();
  HS_REQ q{};
  q.fnc = FNC_HS_SCHM;
  q.text[0] = schema;
  q.text[1] = table;
  session_request(s, q, nullptr);
  hs_error_line(FNC_HS_SCHM);
  return g_hs.status;
}

int hs_take_pushed(HS_STMT* st, int n) {
  if (!st || !hs_stmt_known(st) || st->kind != HS_KIND_REGISTER || !st->res) {
    g_hs.status = HSSTMTID;
    return -1;
  }
  HS_DA* res = st->res;
  res->used = 0;
  int room = n < res->cap ? n : res->cap;
  while (room > 0 && st->pushed) {
    HS_PUSHBUF* b = st->pushed;
    int k = b->nrows < room ? b->nrows : room;
    HS_RD r;
    hs_rd_init(&r, b->rows + b->pos, b->len - b->pos);
    if (hs_da_get_rows(res, &r, k, res->used) == k) {
      res->used = int16_t(res->used + k);
      room -= k;
      b->pos += r.pos;
      b->nrows = uint16_t(b->nrows - k);
      st->npushed -= k;
    } else {
      // The rows no longer fit the result columns (the area was changed since they came).
      st->npushed -= b->nrows;
      b->nrows = 0;
    }
    if (b->nrows == 0) {
      st->pushed = b->next;
      std::free(b);
    }
  }
  return res->used;
}
