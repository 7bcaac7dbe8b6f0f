// The mailbox pass of the request server: the header queue, the messages read from the mailboxes,
// the requests in parts joined per requester, and each complete request handed to the dispatch.
#include <cstdio>
#include <cstring>
#include <vector>

#include "hsc_field.h"
#include "hsv_reply.h"
#include "hsv_server.h"
#include "hsv_session.h"
#include "rowvault.h"

namespace {

std::vector<uint8_t> g_body;   // the request being served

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
