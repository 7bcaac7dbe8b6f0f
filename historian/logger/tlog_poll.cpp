// Tablelog's change poll and dispatch: the watched tags are scanned under the kernel lock, the
// entries whose firing rule holds are marked, and the dispatch runs their actions in ascending
// priority. Also the reply mailbox: replies to the open historian sessions go to the client
// library, anything else in it is reported as unsolicited.
#include <cstring>
#include <unistd.h>

#include "tablelog.h"

namespace {

constexpr uint32_t kWakeMs = 500;

// Whether a waiting message is the client library's: a reply to one of its open sessions on this
// mailbox, or rows pushed for a registered statement.
bool library_message(const MBXMSG& h)
{
  int sid = hs_msgid_session(h.User2);
  // A late reply to a session that was closed or given up (the library drops it quietly).
  if (h.SrcTag == HS_NOMBX && tlog_own_session(sid))
    return true;
  HS_SESSION* s = hs_first_session();
  if (!s)
    return false;
  if (h.User1 == HS_REGST && h.User2 == 0)
    return true;
  for (; s; s = s->next)
    if (s->id == sid && s->reply_mbx == tl.reply_mbx && s->task == tl.task)
      return true;
  return false;
}

// Every message waiting in the reply mailbox that is not the library's is taken and reported;
// then the library handles the replies.
void reply_mailbox()
{
  static uint8_t body[KV_MAXBODY];
  bool replies = false;
  int pos = 0;
  for (int guard = 0; guard < 65536; guard++) {
    MBXMSG h;
    std::memset(&h, 0, sizeof h);
    uint16_t got = 0;
    if (kv_query_mbx(tl.task, tl.reply_mbx, &h, pos, 1, &got) != 0 || got == 0)
      break;
    if (library_message(h)) {
      replies = true;
      pos++;
      continue;
    }
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = uint16_t(sizeof body);
    if (kv_read_mbx(tl.task, tl.reply_mbx, &m, pos) != 0)
      break;
    tlog_msg(TLOG_S_ERROR, "E_UNSOL_MSG_RCVD", int(m.SrcTag & 0xFFFF), int(m.SrcTag >> 16));
  }
  if (replies)
    hs_dispatch_mbx(tl.task, tl.reply_mbx);
}

}  // namespace

int tlog_fires(uint16_t kind, int16_t value16, uint16_t action)
{
  if (kind >= KV_ANALOG && kind <= KV_LONG)
    return 1;
  if (kind == KV_DIGITAL)
    return value16 != 0 || action == TLOG_ACT_CHANGE;
  return 0;
}

void tlog_reply_signal()
{
  kv_lock(tl.task);
  reply_mailbox();
  kv_unlock(tl.task);
}

int tlog_await_replies(uint32_t ms)
{
  uint16_t waiting = 0;
  if (kv_count_mbx(tl.task, tl.reply_mbx, &waiting) != 0)
    return -1;
  if (waiting == 0) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    int pos = 0;
    uint32_t mbx = tl.reply_mbx;
    if (kv_change_wait_for(tl.task, &mbx, 1, &pos, &v, ms) != 0)
      return kv_get_errno(tl.task) == KV_E_TIMEOUT ? 0 : -1;
  }
  tlog_reply_signal();
  return 0;
}

int tlog_poll()
{
  TLOG_TRIGTAB& tt = tl.trig;
  int n = int(tt.tags.size());
  if (n == 0) {
    // Nothing to watch: wait for the reply mailbox (and signals) only.
    KV_VALUE v;
    int pos = 0;
    uint32_t mbx = tl.reply_mbx;
    if (kv_change_wait(tl.task, &mbx, 1, &pos, &v) != 0 && kv_get_errno(tl.task) != KV_E_SIGNAL &&
        kv_get_errno(tl.task) != KV_E_TERM)
      usleep(20000);
    return -1;
  }
  int fired = 0;
  int pos = 0;
  int err = 0;
  kv_lock(tl.task);
  while (pos < n) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    int at = pos;
    // While rows wait for the historian or for their confirmation, the wait ends now and then so
    // that they are sent again or noticed as lost.
    int r = fired != 0 ? kv_change_read(tl.task, tt.tags.data(), n, &at, &v)
            : tlog_rows_waiting() ? kv_change_wait_for(tl.task, tt.tags.data(), n, &at, &v, kWakeMs)
                                  : kv_change_wait(tl.task, tt.tags.data(), n, &at, &v);
    if (r != 0) {
      err = kv_get_errno(tl.task);
      break;
    }
    if (at < 0 || at >= n)
      break;
    uint16_t kind = tt.kinds[size_t(at)];
    if (kind == KV_MAILBOX) {
      // The reply mailbox (-E): its replies as they arrive. The wait must not be ended by the
      // signal these arrivals raise while the library works.
      int prev = kv_mask_signal(tl.task, KV_SIG_MBX, 1);
      reply_mailbox();
      if (prev == 0)
        kv_mask_signal(tl.task, KV_SIG_MBX, 0);
    } else if (kind <= KV_LONG) {
      bool any = false;
      for (uint16_t e = tt.first[size_t(at)]; e != 0xFFFF; e = tt.ent[e].next) {
        TLOG_TRIGGER& t = tt.ent[e];
        if (tlog_fires(kind, v.i, t.action)) {
          t.fired = 1;
          t.value = v;
          t.kind = kind;
          any = true;
        }
      }
      if (any)
        fired++;
    }
    pos = at + 1;
  }
  kv_unlock(tl.task);
  if (fired == 0) {
    // A wait that failed for any reason but a signal or a stop would fail again at once.
    if (err != 0 && err != KV_E_SIGNAL && err != KV_E_TERM && err != KV_E_NOCHANGE && err != KV_E_TIMEOUT)
      usleep(20000);
    return -1;
  }
  tt.dispatch.clear();
  for (uint16_t prio = 1; prio <= 15; prio++)
    for (size_t e = 0; e < tt.ent.size(); e++)
      if (tt.ent[e].fired && tt.ent[e].prio == prio) {
        tt.dispatch.push_back(uint16_t(e));
        tt.ent[e].fired = 0;
      }
  return 0;
}

void tlog_dispatch()
{
  TLOG_TRIGTAB& tt = tl.trig;
  for (uint16_t e : tt.dispatch) {
    TLOG_TRIGGER& en = tt.ent[e];
    TLOG_TABLE* t = en.table;
    if (!t)
      continue;
    int r = -1;
    switch (en.action) {
    case TLOG_ACT_LOG:
    case TLOG_ACT_CHANGE:
      // The row's done tag is written once the commit that covers it has succeeded.
      tlog_log_row(t);
      continue;
    case TLOG_ACT_BNAME:
      r = tlog_batch_name_change(t);
      break;
    case TLOG_ACT_DELETE:
      r = tlog_delete(t);
      break;
    case TLOG_ACT_BATCH:
      r = tlog_new_batch(t, tlog_trigger_value(&en));
      break;
    case TLOG_ACT_SEQ:
      r = tlog_seq_step(t, tlog_trigger_value(&en));
      break;
    default:
      continue;
    }
    // The done tag tells that the action was carried out; a failed one leaves it alone.
    if (r == 0)
      tlog_write_done(t);
  }
  tt.dispatch.clear();
}
