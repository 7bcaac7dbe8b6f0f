// hstrans.cpp: the historian client's transport: requests and their parts into the historian's
// request mailbox, the receive loop over the task's reply mailbox (matching the reply a request
// waits for, keeping pushed rows, running the completions of other requests' replies), the limited
// wait, the historian's part sender for long replies, and the request trace.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hsbody.h"
#include "hsclient_internal.h"
#include "hslog.h"
#include "hsnames.h"

HS_LIB g_hs;

// ---- shared state ----

int64_t hs_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

uint8_t* hs_buffer(uint32_t size) {
  if (size > g_hs.bufsize || !g_hs.buf) {
    uint32_t want = size < 1024 ? 1024 : size;
    uint8_t* b = static_cast<uint8_t*>(std::realloc(g_hs.buf, want));
    if (!b) return nullptr;
    g_hs.buf = b;
    g_hs.bufsize = want;
  }
  std::memset(g_hs.buf, 0, size);
  return g_hs.buf;
}

void hs_buffer_free() {
  std::free(g_hs.buf);
  g_hs.buf = nullptr;
  g_hs.bufsize = 0;
}

void hs_clear_error() {
  g_hs.status = 0;
  g_hs.dbcode = 0;
  g_hs.errtext[0] = '\0';
}

void hs_take_errinfo(const void* body, uint32_t len) {
  HS_RD r;
  HS_ERRINFO e;
  hs_rd_init(&r, body, len);
  if (hs_get_errinfo(&r, &e) < 0) return;
  g_hs.dbcode = e.dbcode;
  std::snprintf(g_hs.errtext, sizeof g_hs.errtext, "%s", e.text);
}

int hs_get_status() { return g_hs.status; }
uint32_t hs_get_dbcode() { return g_hs.dbcode; }
const char* hs_get_errtext() { return g_hs.errtext; }
HS_SESSION* hs_first_session() { return g_hs.sessions; }

int hs_session_lost(int result, long dbcode) { return hs_fault(result, dbcode) == HS_FAULT_LOST; }

bool hs_session_known(const HS_SESSION* s) {
  for (HS_SESSION* p = g_hs.sessions; p; p = p->next)
    if (p == s) return true;
  return false;
}

HS_SESSION* hs_session_by_id(int id) {
  for (HS_SESSION* p = g_hs.sessions; p; p = p->next)
    if (p->id == id) return p;
  return nullptr;
}

HS_STMT* hs_stmt_by_ref(uint32_t ref) {
  if (ref == 0) return nullptr;
  for (HS_SESSION* p = g_hs.sessions; p; p = p->next)
    for (HS_STMT* st = p->stmts; st; st = st->next)
      if (st->ref == ref) return st;
  return nullptr;
}

int hs_stmt_known(const HS_STMT* stmt) {
  if (!stmt) return 0;
  for (HS_SESSION* p = g_hs.sessions; p; p = p->next)
    for (HS_STMT* st = p->stmts; st; st = st->next)
      if (st == stmt) return 1;
  return 0;
}

// ---- settings ----

int hs_set_trace(int on) {
  int prev = g_hs.trace;
  g_hs.trace = on;
  return prev;
}

int hs_set_shutdown(int value) {
  int prev = g_hs.stopping;
  g_hs.stopping = value;
  return prev;
}
int hs_get_shutdown() { return g_hs.stopping; }

int hs_set_wait_mode(int value) {
  int prev = g_hs.wait_mode;
  g_hs.wait_mode = value;
  return prev;
}
int hs_get_wait_mode() { return g_hs.wait_mode; }

int hs_set_wait_limit(int n) {
  int prev = g_hs.wait_limit;
  if (n == 0) {
    g_hs.wait_limit = g_hs.open_limit = 0;
    return prev;
  }
  if (n < 5) n = 5;
  if (n > 36000) n = 36000;
  g_hs.wait_limit = n;
  g_hs.open_limit = n > HS_WAIT_LIMIT ? n : HS_WAIT_LIMIT;
  return prev;
}

int hs_get_wait_limit(int opening) { return opening ? g_hs.open_limit : g_hs.wait_limit; }

// ---- trace ----

void hs_trace(const char* text, int high, int low) {
  FILE* f = hs_log_file();
  if (!f) f = stdout;
  std::fprintf(f, "%s %s message id (%d,%d)\n", hs_log_time(), text, int(int16_t(high)), int(int16_t(low)));
  if (++g_hs.trace_lines % 11 == 0) std::fflush(f);
}

static void trace_id(const char* text, uint32_t id) {
  if (g_hs.trace) hs_trace(text, hs_msgid_session(id), hs_msgid_slot(id));
}

// ---- sending ----

// One write with signal 1 masked; the stopping rule; the trace line.
static int write_request(HS_SESSION* s, MBXMSG* m) {
  m->size = m->len;
  m->SrcTsk = s->task;
  int prev = kv_mask_signal(s->task, KV_SIG_TERM, 1);
  int r = kv_write_mbx(s->task, s->hist_mbx, m);
  int err = r != 0 ? kv_get_errno(s->task) : 0;
  if (prev == 0) kv_mask_signal(s->task, KV_SIG_TERM, 0);
  if (r == -1 && kv_test_term(s->task) == 1) {
    // The task is stopping: the request is lost. It ends quietly, but not silently.
    char line[200];
    std::snprintf(line, sizeof line, "Request lost while stopping: %s to %s (session %d, slot %d), %u bytes, kernel error %d",
                  hs_fnc_name(m->User1), s->name ? s->name : "", int(hs_msgid_session(m->User2)),
                  int(hs_msgid_slot(m->User2)), unsigned(m->len), err);
    hs_log_write(line);
    if (g_hs.stopping) {
      r = 0;
      g_hs.status = 0;
    } else {
      g_hs.stopping = 1;
    }
  }
  if (g_hs.trace) {
    char t[80];
    std::snprintf(t, sizeof t, "Send to histmbox = (%d:%d) %d,", int(s->hist_mbx & 0xFFFF), int(s->hist_mbx >> 16), r);
    hs_trace(t, hs_msgid_session(m->User2), hs_msgid_slot(m->User2));
  }
  return r;
}

int hs_send(HS_SESSION* s, MBXMSG* m) {
  if (!s || !m) return -1;
  return write_request(s, m);
}

int hs_send_request_parts(HS_SESSION* s, MBXMSG* m, uint32_t total) {
  if (!s || !m || !m->body) return -1;
  uint8_t* part = static_cast<uint8_t*>(std::malloc(HS_PART_MSG));
  if (!part) return -1;
  void* body = m->body;
  uint32_t parts = hs_part_count(total);
  int r = 0;
  for (uint32_t i = 0; i < parts; i++) {
    uint32_t n = hs_part_build(body, total, i, part);
    if (n == 0) {
      r = -1;
      break;
    }
    m->body = part;
    m->len = uint16_t(n);
    r = write_request(s, m);
    if (r != 0) break;
  }
  m->body = body;
  std::free(part);
  return r;
}

int hs_send_parts(int16_t task, MBXMSG* m, uint32_t total) {
  if (!m || !m->body) return -1;
  uint8_t* part = static_cast<uint8_t*>(std::malloc(HS_PART_MSG));
  if (!part) return -1;
  MBXMSG h = *m;
  h.SrcTag = HS_NOMBX;  // a reply names no mailbox of its own
  uint32_t parts = hs_part_count(total);
  int r = 0;
  kv_lock(task);
  for (uint32_t i = 0; i < parts; i++) {
    uint32_t n = hs_part_build(m->body, total, i, part);
    if (n == 0) {
      r = -1;
      break;
    }
    h.body = part;
    h.size = h.len = uint16_t(n);
    r = kv_write_app_mbx(task, m->SrcTsk, m->SrcTag, &h);
    if (r != 0) {
      kv_unlock(task);
      std::free(part);
      return kv_get_errno(task);
    }
  }
  kv_unlock(task);
  std::free(part);
  return r;
}

// ---- waiting ----

// The wait of hs_wait_mbx until the deadline (0: the wait limit from now). Only the task's own
// reply mailbox is watched: a client that also watched the historian's request mailbox would be
// woken by every request of every other client, and sixteen clients would spend their time
// waking each other. The limit is a time bound: a historian that stopped answering ends the
// wait with HSTIMEDOUT after the wait limit in seconds (the open limit while opening). When the
// historian's run is known (hist, run), the wait looks every HS_WATCH_MS whether it still runs:
// a historian killed while it held the request never answers it, and its death ends the wait at
// once with HSCONNECT.
constexpr uint32_t HS_WATCH_MS = 250;

// The historian a wait watches: its task and run (0: none), its request mailbox, and the id of the
// request whose answer is awaited.
struct WATCH {
  int16_t hist = 0;
  uint32_t run = 0;
  uint32_t hist_mbx = 0;
  uint32_t id = 0;
};

// Whether the task lets the stop request end its waits. One that holds it off is finishing a
// piece of work that must not be cut (a pass and its commit): its waits go on to their answers.
static bool term_allowed(int16_t task) {
  int prev = kv_mask_signal(task, KV_SIG_TERM, 1);
  if (prev == 0) kv_mask_signal(task, KV_SIG_TERM, 0);
  return prev == 0;
}

static int wait_mbx(int16_t task, uint32_t mbx, MBXMSG* out, int64_t deadline, const WATCH& w = WATCH{}) {
  KV_VALUE v;
  int pos = 0;
  const bool watch = w.run != 0;
  if (g_hs.wait_limit == 0 && !watch) {
    std::memset(&v, 0, sizeof v);
    if (kv_change_wait(task, &mbx, 1, &pos, &v) != 0) return -1;
    *out = v.mbx;
    return 0;
  }
  // 1 with the first message's header, 0 when nothing came within ms, -1.
  auto take = [&](uint32_t ms) {
    std::memset(&v, 0, sizeof v);
    pos = 0;
    if (kv_change_wait_for(task, &mbx, 1, &pos, &v, ms) == 0) {
      *out = v.mbx;
      return 1;
    }
    return kv_get_errno(task) == KV_E_TIMEOUT ? 0 : -1;
  };
  int limit = g_hs.opening ? g_hs.open_limit : g_hs.wait_limit;
  if (g_hs.wait_limit == 0) deadline = INT64_MAX;
  else if (deadline == 0) deadline = hs_now_ms() + int64_t(limit) * 1000;
  for (;;) {
    int64_t left = deadline - hs_now_ms();
    if (left <= 0) break;
    uint32_t slice = uint32_t(left);
    if (watch) {
      // A reply that is there is taken at once; a historian known to be gone is not waited for
      // (every request after the first would wait a slice); a live one for a slice at most.
      if (int r = take(0)) return r > 0 ? 0 : -1;
      if (hs_run_gone(task, w.hist, w.run, w.hist_mbx, w.id)) {
        g_hs.status = HSCONNECT;
        hs_run_gone_text();
        return -1;
      }
      if (slice > HS_WATCH_MS) slice = HS_WATCH_MS;
    }
    if (int r = take(slice)) return r > 0 ? 0 : -1;
  }
  g_hs.status = HSTIMEDOUT;
  return -1;
}

int hs_wait_mbx(int16_t task, uint32_t mbx, MBXMSG* out) {
  if (!out) return -1;
  return wait_mbx(task, mbx, out, g_hs.deadline);
}

// ---- receiving ----

// Keeps the rows of a pushed-rows message for its statement; anything that does not fit a
// registered statement of an open session, or rows that do not decode over its result columns,
// is dropped.
static void keep_pushed(const MBXMSG* m) {
  HS_PUSHED p;
  if (hs_get_pushed(m->body, m->len, &p) < 0) return;
  HS_STMT* st = hs_stmt_by_ref(p.ref);
  if (!st || st->handle != p.handle || st->kind != HS_KIND_REGISTER || !st->res || p.nrows == 0) return;
  if (st->npushed > INT32_MAX - p.nrows) return;
  // Read past every row (offset = capacity: nothing stored) to know they are whole.
  HS_RD r = p.rows;
  if (hs_da_get_rows(st->res, &r, p.nrows, st->res->cap) < 0) return;
  uint32_t len = r.pos;
  HS_PUSHBUF* b = static_cast<HS_PUSHBUF*>(std::calloc(1, sizeof(HS_PUSHBUF) + len));
  if (!b) return;
  b->len = len;
  b->nrows = p.nrows;
  std::memcpy(b->rows, p.rows.buf, len);
  HS_PUSHBUF** tail = &st->pushed;
  while (*tail) tail = &(*tail)->next;
  *tail = b;
  st->npushed += p.nrows;
}

// Whether the poll is over: the slot it waits for has been handled.
static bool poll_done() {
  HS_SESSION* s = hs_session_by_id(hs_msgid_session(g_hs.poll_id));
  int slot = hs_msgid_slot(g_hs.poll_id);
  return !s || slot < 0 || slot >= s->nslots || s->slots[slot].fnc == 0;
}

MBXMSG* hs_recv(HS_SESSION* S, uint32_t W) {
  if (!S) return nullptr;
  int16_t task = S->task;
  uint32_t mbx = S->reply_mbx;
  int self_id = S->id;
  // The historian whose death ends the wait: the session's, or while opening the one last seen
  // on its request mailbox.
  WATCH watch{S->hist_task, S->hist_run, S->hist_mbx, W};
  if (g_hs.opening) {
    hs_run_of_mbx(S->hist_mbx, &watch.hist, &watch.run);
  } else if (W != 0 && hs_msgid_session(W) == S->id && watch.run != 0) {
    // The run the awaited request was sent to, when the historian was started again since the
    // open: that run answers it (that the session is gone).
    int slot = hs_msgid_slot(W);
    if (slot >= 0 && slot < S->nslots && S->slots[slot].fnc != 0 && S->slots[slot].run != 0)
      watch.run = S->slots[slot].run;
  }
  uint16_t n = 0;
  if (W == 0) {
    if (kv_count_mbx(task, mbx, &n) != 0) {
      g_hs.status = -1;
      return nullptr;
    }
  } else {
    if (g_hs.opening) trace_id("Waiting for hs_open", W);
    else trace_id("Waiting for", W);
  }
  // The time bound of this wait for W: the wait limit read as seconds.
  int64_t saved_deadline = g_hs.deadline;
  int limit = g_hs.opening ? g_hs.open_limit : g_hs.wait_limit;
  g_hs.deadline = W != 0 && g_hs.wait_limit != 0 ? hs_now_ms() + int64_t(limit) * 1000 : 0;
  MBXMSG* result = nullptr;

  for (;;) {
    g_hs.status = 0;
    if (W == 0 && n == 0) goto done;
    if (g_hs.polling && poll_done()) goto done;
    if (kv_test_term(task) == 1 && !g_hs.stopping && term_allowed(task)) {
      g_hs.status = -1;
      g_hs.stopping = 1;
      break;
    }
    hs_clear_error();
    {
      // Look at the next message without taking it; wait while there is none.
      uint16_t got = 0;
      int r = kv_query_mbx(task, mbx, &g_hs.reply, 0, 1, &got);
      bool left_loop = false;
      while (r != 0 || got == 0) {
        if (r != 0 && kv_get_errno(task) != KV_E_MBXEMPTY) {
          g_hs.status = -1;
          left_loop = true;
          break;
        }
        if (W == 0) goto done;
        int prev = -1;
        if (g_hs.stopping && g_hs.wait_mode) prev = kv_mask_signal(task, KV_SIG_TERM, 1);
        MBXMSG h;
        int w = wait_mbx(task, mbx, &h, g_hs.deadline, watch);
        if (prev == 0) kv_mask_signal(task, KV_SIG_TERM, 0);
        if (w != 0) {
          if (g_hs.status == 0) g_hs.status = -1;
          left_loop = true;
          break;
        }
        // A change of the reply mailbox: look again (the flag may be older than the message
        // that was taken last).
        got = 0;
        r = kv_query_mbx(task, mbx, &g_hs.reply, 0, 1, &got);
      }
      if (left_loop) break;
    }
    // Take the message into the buffer.
    {
      uint16_t len = g_hs.reply.len;
      uint8_t* b = hs_buffer(len);
      if (!b) {
        if (W != 0) g_hs.status = HSMEMORY;
        goto done;
      }
      g_hs.reply.body = b;
      g_hs.reply.size = len;
      if (kv_read_mbx(task, mbx, &g_hs.reply, 0) != 0) {
        g_hs.status = -1;
        break;
      }
    }
    const MBXMSG& m = g_hs.reply;
    // Pushed rows: result 2 with no request id (a reply to a request always has one).
    if (m.User1 == HS_REGST && m.User2 == 0) {
      keep_pushed(&m);
      if (W == 0) n--;
      continue;
    }
    int sid = hs_msgid_session(m.User2);
    int slot = hs_msgid_slot(m.User2);
    if (W != 0 && m.User2 == W) {
      trace_id("Found", m.User2);
      if (!g_hs.polling) {
        result = &g_hs.reply;
        goto done;
      }
    }
    if (g_hs.opening && sid == self_id) {
      trace_id("Received old", m.User2);
      continue;
    }
    trace_id("Received", m.User2);
    HS_SESSION* owner = hs_session_by_id(sid);
    if (W == 0) n--;
    if (!owner) continue;
    g_hs.status = m.User1;
    // A first part of a long reply carries the error prefix after its part prefix.
    if (m.len >= HS_PART_MSG)
      hs_take_errinfo(static_cast<uint8_t*>(m.body) + HS_PART_PREFIX, m.len - HS_PART_PREFIX);
    else
      hs_take_errinfo(m.body, m.len);
    if (slot < 0 || slot >= owner->nslots) continue;
    HS_SLOT sl = owner->slots[slot];
    owner->slots[slot] = HS_SLOT{nullptr, 0, 0, 0};
    int st = g_hs.status;
    if (sl.fnc != 0) {
      if (st == HS_SUCCN || st == HS_SUCCY) st = g_hs.status = 0;
      bool def = sl.callback == HS_NOWAIT;
      if (def ? (m.User1 > HS_REGST && m.User1 != HSENDOFFETCH) : sl.callback != HS_WAIT) {
        // The completion may make requests of its own: they run as requests of their own, not
        // as part of this wait.
        int polling = g_hs.polling, opening = g_hs.opening;
        uint32_t poll_id = g_hs.poll_id;
        int64_t deadline = g_hs.deadline;
        g_hs.polling = g_hs.opening = 0;
        if (def) hs_complete(sl.fnc, st, sl.object);
        else reinterpret_cast<HS_COMPLETION>(sl.callback)(sl.fnc, st, sl.object);
        g_hs.polling = polling;
        g_hs.opening = opening;
        g_hs.poll_id = poll_id;
        g_hs.deadline = deadline;
        g_hs.status = st;
      }
    }
    if (st == HSDBLINKFAIL) break;
  }
  // Left the loop.
  if (g_hs.status == -1 && kv_test_term(task) == 1) g_hs.stopping = 1;
  if (W == 0 && g_hs.status != HSDBLINKFAIL) g_hs.status = 0;

done:
  g_hs.deadline = saved_deadline;
  return result;
}

MBXMSG* hs_recv_open(HS_SESSION* s, uint32_t wanted) {
  int prev = g_hs.opening;
  g_hs.opening = 1;
  MBXMSG* m = hs_recv(s, wanted);
  g_hs.opening = prev;
  return m;
}

void hs_poll_slot(HS_SESSION* s) {
  if (!s || s->nslots <= 0) return;
  int prev = g_hs.polling;
  uint32_t prev_id = g_hs.poll_id;
  g_hs.polling = 1;
  g_hs.poll_id = hs_msgid(s->id, s->next_slot);
  hs_recv(s, g_hs.poll_id);
  g_hs.polling = prev;
  g_hs.poll_id = prev_id;
}

int hs_drain_mbx(int16_t task, uint32_t mbx) {
  uint16_t n = 0;
  if (kv_count_mbx(task, mbx, &n) != 0) return -1;
  int dropped = 0;
  while (n != 0 && kv_test_term(task) != 1) {
    MBXMSG h{};
    if (kv_read_mbx(task, mbx, &h, 0) != 0) break;
    dropped++;
    if (kv_count_mbx(task, mbx, &n) != 0) break;
  }
  return dropped;
}

int hs_dispatch_mbx(int16_t task, uint32_t mbx) {
  if (!g_hs.sessions) {
    hs_drain_mbx(task, mbx);
    return 0;
  }
  // A completion may close sessions: go by id, and look each one up again.
  std::vector<int> ids;
  for (HS_SESSION* s = g_hs.sessions; s; s = s->next)
    if (s->reply_mbx == mbx && s->task == task) ids.push_back(s->id);
  int status = 0;
  for (int id : ids) {
    HS_SESSION* s = hs_session_by_id(id);
    if (!s || s->reply_mbx != mbx || s->task != task) continue;
    hs_recv(s, 0);
    if (g_hs.status != 0) status = g_hs.status;
  }
  return status;
}
