// The mailbox pass of the request server and the dispatch of each request by function code: the
// code and handle checks (with their error replies), the automatic reconnection of the session's alias, the request trace and
// display, and the handler.
#include <cstdio>
#include <cstring>
#include <vector>

#include "hsc_field.h"
#include "hsnames.h"
#include "hsv_handlers.h"
#include "hsv_ora.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "kvmsg.h"
#include "rowvault.h"

namespace {

std::vector<uint8_t> g_body;   // the request being served

bool statement_code(int fnc)
{
  return fnc == FNC_HS_CLST || fnc == FNC_HS_EXEC || fnc == FNC_HS_FTCH || fnc == FNC_HS_FLTR;
}

int trace_level(int fnc)
{
  switch (fnc) {
  case FNC_HS_COMM:
  case FNC_HS_EXEC:
  case FNC_HS_FTCH:
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
  case FNC_HS_OPER:
    return 2;
  default:
    return 1;
  }
}

// A long text in the daily log: the first 45 characters on the line, the rest in lines of 78,
// ended by ";".
void log_long_text(int level, const char* text)
{
  size_t n = std::strlen(text);
  hsv_tlog(level, "%.45s", text);
  for (size_t at = 45; at < n; at += 78)
    hsv_tlog(level, "\n%.78s", text + at);
  hsv_tlog(level, ";\n");
}

void trace_request(int fnc, const HS_REQ* req, const HSOPEN* s)
{
  const char* name = hs_fnc_name(fnc) + 7;
  if (fnc == FNC_HS_OPEN) {
    const char* client = req->text[3] ? req->text[3] : "";
    const char* alias = req->text[2] ? req->text[2] : "";
    const char* mode = req->text[4] ? req->text[4] : "";
    int next = hsv_handle_next_slot();
    unsigned m = hsv_cur.mbx, r = hsv_cur.reply_mbx;
    hsv_tlog(1, "%s %s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", hsv_now(), name, -1, next, client,
             alias, mode, m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    hsv_tcon(1, "%s(ID=%d,%d) (%.10s) %s %s HISTMBX %u:%u CLIENTMBX %u:%u\n", name, -1, next, client, alias, mode,
             m & 0xFFFF, m >> 16, r & 0xFFFF, r >> 16);
    return;
  }
  int level = trace_level(fnc);
  int slot = fnc == FNC_HS_OPER ? -1 : hsv_handle_slot(req->handle);
  int next = fnc == FNC_HS_PREP ? hsv_handle_next_slot() : -1;
  const char* client = s ? s->client : "";
  const char* t0 = req->text[0] ? req->text[0] : "";
  const char* t1 = req->text[1] ? req->text[1] : "";
  switch (fnc) {
  case FNC_HS_PREP:
  case FNC_HS_DSQL:
    // The SQL text.
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) ", hsv_now(), name, slot, next, client);
    log_long_text(level, t0);
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) %.50s\n", name, slot, next, client, t0);
    return;
  case FNC_HS_DESC:
  case FNC_HS_UNIQ:
  case FNC_HS_NXID:
  case FNC_HS_RDID:
  case FNC_HS_SUID:
  case FNC_HS_SCHM:
  case FNC_HS_OPER: {
    // The names.
    bool two = fnc != FNC_HS_DESC && fnc != FNC_HS_UNIQ;
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) %s%s%s\n", hsv_now(), name, slot, next, client, t0, two ? " " : "",
             two ? t1 : "");
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) %s %s\n", name, slot, next, client, t0, two ? t1 : "");
    return;
  }
  case FNC_HS_EXEC:
  case FNC_HS_FTCH:
    hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s) ROWS %d\n", hsv_now(), name, slot, next, client, int(req->number));
    hsv_tcon(level, "%s(ID=%d,%d) (%.10s) ROWS %d\n", name, slot, next, client, int(req->number));
    return;
  default:
    break;
  }
  hsv_tlog(level, "%s %s(ID=%d,%d) (%.10s)\n", hsv_now(), name, slot, next, client);
  hsv_tcon(level, "%s(ID=%d,%d) (%.10s)\n", name, slot, next, client);
}

void display_request(int fnc, const HS_REQ* req, const HSOPEN* s)
{
  if (!hsv.req_display)
    return;
  if (fnc == FNC_HS_OPEN)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_OPEN", {req->text[3] ? req->text[3] : ""});
  else if (fnc == FNC_HS_CLOS && s)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_CLOS", {s->client});
  else if (fnc == FNC_HS_PREP && s)
    hsv_report(HSV_M_SHOW, HSV_ST_RUNNING, "STA_HS_PREP", {s->client});
}

uint32_t first_word(const uint8_t* body, uint32_t len)
{
  if (len < 4)
    return 1;
  return hsc_le32(body);
}

// ---- header queue ----

// Headers copied from the mailboxes, each with the mailbox it came from, so that a header is only
// ever used for the next message of its own mailbox (it survives a pass that stops early).
struct QUEUED {
  uint32_t mbx;
  MBXMSG hdr;
};
constexpr int kQueueMax = 100;
QUEUED g_queue[kQueueMax];
int g_queued = 0;

int queued_for(uint32_t mbx)
{
  int n = 0;
  for (int i = 0; i < g_queued; i++)
    if (g_queue[i].mbx == mbx)
      n++;
  return n;
}

// Copies headers of the mailboxes k0 .. end of the list into the queue, behind those already
// queued for each; counts[k] gets each mailbox's message count. The total count of messages.
// Not under the kernel lock: each count and query is one kernel operation, and only the
// historian takes messages out of its mailboxes, so a count can only grow until it reads them.
// Holding the lock here made every client woken by its reply queue for the lock behind the
// historian, and sixteen clients slowed each other down tenfold.
long fill_queue(int k0, std::vector<uint16_t>& counts)
{
  int first_mbx = hsv_wait_alias_count() + 1;
  int nmbx = hsv_wait_mbx_count();
  long total = 0;
  for (int k = k0; k < nmbx; k++) {
    uint32_t mbx = hsv_wait_tag(first_mbx + k);
    uint16_t count = 0;
    if (kv_count_mbx(hsv.task, mbx, &count) != 0)
      count = 0;
    counts[size_t(k)] = count;
    total += count;
    int have = queued_for(mbx);
    int room = kQueueMax - g_queued;
    if (count <= have || room <= 0)
      continue;
    MBXMSG hdrs[kQueueMax];
    uint16_t got = 0;
    int want = count - have < room ? count - have : room;
    if (kv_query_mbx(hsv.task, mbx, hdrs, have, want, &got) != 0)
      continue;
    for (int i = 0; i < got && g_queued < kQueueMax; i++)
      g_queue[g_queued++] = QUEUED{mbx, hdrs[i]};
  }
  return total;
}

// Takes the oldest queued header of the mailbox out of the queue; false when none is queued.
bool take_queued(uint32_t mbx, MBXMSG* out)
{
  for (int i = 0; i < g_queued; i++) {
    if (g_queue[i].mbx != mbx)
      continue;
    *out = g_queue[i].hdr;
    for (int k = i + 1; k < g_queued; k++)
      g_queue[k - 1] = g_queue[k];
    g_queued--;
    return true;
  }
  return false;
}

void drop_queued(uint32_t mbx)
{
  int k = 0;
  for (int i = 0; i < g_queued; i++)
    if (g_queue[i].mbx != mbx)
      g_queue[k++] = g_queue[i];
  g_queued = k;
}

// ---- requests in several parts ----

// One assembly per requester (task, reply mailbox, request id): the parts of several clients'
// requests may come between each other, and a message of another client never breaks an assembly.
struct ASSEMBLY {
  bool used;
  int16_t task;
  uint32_t reply;
  uint32_t id;
  uint32_t mbx;
  uint32_t last_ms;
  MBXMSG first;     // the header of the first part: the request as it is dispatched
  HS_JOIN join;
};
constexpr int kAssemblies = 8;
constexpr uint32_t kPartTimeoutMs = 120000;
ASSEMBLY g_asm[kAssemblies];

uint32_t now_ms()
{
  uint32_t ms = 0;
  kv_get_time(&ms, nullptr);
  return ms;
}

ASSEMBLY* find_assembly(const MBXMSG& m)
{
  for (ASSEMBLY& a : g_asm)
    if (a.used && a.task == m.SrcTsk && a.reply == m.SrcTag && a.id == m.User2)
      return &a;
  return nullptr;
}

void free_assembly(ASSEMBLY* a)
{
  hs_join_reset(&a->join);
  a->used = false;
}

// Makes the header the current request (its requester, reply mailbox and mailbox).
void set_current(const MBXMSG& m, uint32_t mbx)
{
  hsv_cur.hdr = m;
  hsv_cur.requester = m.SrcTsk;
  hsv_cur.mbx = mbx;
  hsv_cur.reply_mbx = m.SrcTag;
  hsv_reply_reset();
}

// A request in parts that cannot be completed: its requester is told, the parts are dropped.
void lost_parts(const MBXMSG& m, uint32_t mbx, bool timed_out)
{
  set_current(m, mbx);
  if (kv_test_term(hsv.task) == 1)
    return;
  const char* t;
  if (timed_out) {
    hsv_report(HSV_M_LOG, 0, "ERR_IORTMOTMBX");
    t = hsv_msg_text("ERR_READMBX", {int(KV_E_MBXFULL)});
  } else {
    t = hsv_report(HSV_M_ERROR, 0, "ERR_INVTOUTMBX");
  }
  hsv_error_reply(&m, HSINVTOUTMBX, 0, t);
}

enum { TAKE_SERVED = 0, TAKE_EMPTY = 1, TAKE_STOP = -1 };

// A message of a request in parts (or its final part): joined into its requester's assembly, and
// dispatched once complete.
int take_part(uint32_t mbx, const MBXMSG& m, bool final_part)
{
  ASSEMBLY* a = find_assembly(m);
  if (!a && final_part) {
    lost_parts(m, mbx, false);
    return TAKE_STOP;
  }
  if (a && now_ms() - a->last_ms > kPartTimeoutMs) {
    MBXMSG first = a->first;
    free_assembly(a);
    lost_parts(first, mbx, true);
    return TAKE_STOP;
  }
  if (!a) {
    for (ASSEMBLY& x : g_asm)
      if (!x.used) {
        a = &x;
        break;
      }
    if (!a) {
      // More clients in the middle of long requests than there is room for: this one is told.
      set_current(m, mbx);
      hsv_error_reply(&m, HSMEMORY, 0, hsv_msg_text("ERR_HSMEMORY"));
      return TAKE_SERVED;
    }
    a->used = true;
    a->task = m.SrcTsk;
    a->reply = m.SrcTag;
    a->id = m.User2;
    a->mbx = mbx;
    a->first = m;
    hs_join_init(&a->join, 1);
  }
  a->last_ms = now_ms();
  int r = hs_join_feed_msg(&a->join, &m);
  if (r == HS_JOIN_MORE)
    return TAKE_SERVED;
  if (r == HS_JOIN_DONE) {
    MBXMSG first = a->first;
    set_current(first, mbx);
    first.len = 0;
    hsv_dispatch(mbx, &first, a->join.body, a->join.total);
    free_assembly(a);
    return TAKE_SERVED;
  }
  // A sequence that breaks a rule is dropped whole; its requester is told.
  MBXMSG first = a->first;
  free_assembly(a);
  set_current(first, mbx);
  if (r == HS_JOIN_ENOMEM)
    hsv_error_reply(&first, HSMEMORY, 0, hsv_report(HSV_M_ERROR, 0, "ERR_HSMEMORY"));
  else
    hsv_error_reply(&first, HSINVTOUTMBX, 0, hsv_report(HSV_M_ERROR, 0, "ERR_INVTOUTMBX"));
  return TAKE_SERVED;
}

// Takes the next message of the mailbox and serves it.
int take_one(uint32_t mbx, const MBXMSG& queued)
{
  // The body buffer holds the largest message the kernel carries, so that a read never fails for
  // its size (a message that stays in its mailbox would be met again and again).
  if (g_body.size() < KV_MAXBODY + 1)
    g_body.resize(KV_MAXBODY + 1);
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = g_body.data();
  m.size = uint16_t(KV_MAXBODY);
  if (kv_read_mbx(hsv.task, mbx, &m, 0) != 0) {
    int e = kv_get_errno(hsv.task);
    if (e == KV_E_MBXEMPTY)
      return TAKE_EMPTY;
    if (kv_test_term(hsv.task) == 1)
      return TAKE_STOP;
    set_current(queued, mbx);
    const char* t = hsv_report(HSV_M_ERROR, 0, "ERR_READMBX", {e});
    // A historian result for the client; the kernel's number goes with the text.
    hsv_error_reply(&queued, HSUNKNOWN, e, t);
    return TAKE_STOP;
  }
  uint32_t len = m.len < KV_MAXBODY ? m.len : KV_MAXBODY;
  m.len = uint16_t(len);
  g_body[len] = 0;
  if (m.User1 == FNC_HS_EXEC && len >= HS_PART_MSG)
    return take_part(mbx, m, false);
  if (len >= 4 && first_word(g_body.data(), len) == 0)
    return take_part(mbx, m, true);
  set_current(m, mbx);
  hsv_dispatch(mbx, &m, g_body.data(), len);
  return TAKE_SERVED;
}

}  // namespace

void hsv_clear_assembly()
{
  for (ASSEMBLY& a : g_asm)
    if (a.used)
      free_assembly(&a);
}

void hsv_assembly_sweep()
{
  uint32_t now = now_ms();
  for (ASSEMBLY& a : g_asm) {
    if (!a.used || now - a.last_ms <= kPartTimeoutMs)
      continue;
    MBXMSG first = a.first;
    uint32_t mbx = a.mbx;
    free_assembly(&a);
    HSV_REQUEST saved = hsv_cur;
    DBALIAS* alias = hsv_cur_alias;
    lost_parts(first, mbx, true);
    hsv_cur = saved;
    hsv_cur_alias = alias;
  }
}

int hsv_assemblies()
{
  int n = 0;
  for (const ASSEMBLY& a : g_asm)
    n += a.used ? 1 : 0;
  return n;
}

int hsv_read_mailboxes(KV_VALUE*, int index)
{
  int first_mbx = hsv_wait_alias_count() + 1;
  int nmbx = hsv_wait_mbx_count();
  int start = index - first_mbx;
  if (start < 0 || start >= nmbx)
    start = 0;
  std::vector<uint16_t> counts(size_t(nmbx > 0 ? nmbx : 1), 0);
  for (;;) {
    if (kv_test_term(hsv.task) == 1)
      return -1;
    if (fill_queue(start, counts) == 0)
      return 0;
    for (int k = start; k < nmbx; k++) {
      uint32_t mbx = hsv_wait_tag(first_mbx + k);
      while (counts[size_t(k)] > 0) {
        if (kv_test_term(hsv.task) == 1)
          return -1;
        MBXMSG q;
        if (!take_queued(mbx, &q)) {
          std::vector<uint16_t> again(counts.size(), 0);
          fill_queue(k, again);
          if (!take_queued(mbx, &q))
            break;
        }
        int r = take_one(mbx, q);
        if (r == TAKE_EMPTY) {
          // Someone else took the mailbox's messages: its queued headers are stale.
          drop_queued(mbx);
          break;
        }
        counts[size_t(k)]--;
        hsv_no_request();
        if (r == TAKE_STOP)
          return -1;
        // Control changes and minute ticks are served between two messages.
        hsv_wait(HSV_WAIT_POLL, hsv_wait_alias_count() + 1);
      }
    }
    start = 0;
  }
}

int hsv_handle_check(uint32_t handle, const char* kind, int fnc, void** object)
{
  const char* err = nullptr;
  void* o = hsv_handle_find(handle, &err);
  if (o && std::memcmp(o, kind, 8) != 0) {
    err = "ERR_HANDLE_TYPE";
    o = nullptr;
  }
  if (object)
    *object = o;
  if (!o) {
    int result = statement_code(fnc) ? HSINVSTMT : HSINVOPEN;
    const char* text = msg_get(err);
    // An error reply also for EXEC, whose handler is not called.
    hsv_error_reply(&hsv_cur.hdr, result, 0, text);
    hsv_log_error(fnc, result, 0, text);
    return -1;
  }
  if (fnc == FNC_HS_CLOS || fnc == FNC_HS_CLST)
    hsv_handle_free(handle, o);
  return int(handle >> 16);
}

int hsv_dispatch(uint32_t mbx, const MBXMSG* hdr, const uint8_t* body, uint32_t len)
{
  (void)mbx;
  int fnc = hdr->User1;
  uint32_t id = hdr->User2;
  ora_clear();
  if (hsv.msgid_trace)
    hsv_tlog(0, "%s Received message id (%d, %d)\n", hsv_now(), int(id >> 16), int(id & 0xFFFF));

  if (fnc < 1 || fnc > FNC_HS_LAST || fnc == FNC_HS_IMMD || fnc == FNC_HS_SHUT || fnc == FNC_HS_ESMP ||
      fnc == FNC_HS_FSMP) {
    const char* t = hsv_report(HSV_M_ERROR, 0, "ERR_INVCODE", {fnc});
    hsv_error_reply(hdr, HSUNKNOWN, 0, t);
    return HSUNKNOWN;
  }
  if (fnc == FNC_HS_MAXR)
    return HSNOTSUPPORTED;

  HS_REQ req;
  int r = hs_get_request(body, len, uint16_t(fnc), &req);
  if (r != 0) {
    const char* t = hsv_msg_text(r == HSMEMORY ? "ERR_HSMEMORY" : "ERR_BADREQ");
    return hsv_report_error(r == HSMEMORY ? HSMEMORY : HSUNKNOWN, 0, t);
  }

  void* object = nullptr;
  HSOPEN* s = nullptr;
  hsv_cur_alias = nullptr;
  if (fnc != FNC_HS_OPEN && fnc != FNC_HS_OPER) {
    bool stmt = statement_code(fnc);
    if (hsv_handle_check(req.handle, stmt ? HSV_K_PREP : HSV_K_OPEN, fnc, &object) < 0) {
      hs_request_free(&req);
      return stmt ? HSINVSTMT : HSINVOPEN;
    }
    s = stmt ? static_cast<HSPREP*>(object)->session : static_cast<HSOPEN*>(object);
    hsv_alias_reconnect(s->alias);
    hsv_cur_alias = s->alias;
  }
  trace_request(fnc, &req, s);
  display_request(fnc, &req, s);

  HSV_HANDLER h = hsv_handler(fnc);
  int result;
  if (h) {
    result = h(id, &req, object);
  } else {
    const char* t = hsv_msg_text("ERR_NOTSERVED", {hs_fnc_name(fnc) + 7});
    result = hsv_report_error(HSNOTSUPPORTED, 0, t);
    hsv_reply(id);
  }
  hs_request_free(&req);
  return result;
}
