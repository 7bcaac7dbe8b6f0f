// Tags: reads and writes by kind, tag and type queries, the per-task change flags, and the
// waits on them (kv_change_wait, kv_wait), which give up the RTDB lock while they sleep.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "kvk_internal.h"

namespace kvk {
std::set<uint32_t> local_armed(int16_t id);
void local_arm(int16_t id, uint32_t tag, bool on);

static int value_inst(const DTYPE* d, int inst) { return d->perinst ? inst : 0; }

// The value of one element into a caller's value record.
static void read_value(int inst, uint32_t tag, void* dst) {
  DTYPE* d = dtype(tag_type(tag));
  uint8_t* e = elem_val(value_inst(d, inst), tag);
  switch (d->ktype) {
    case KV_DIGITAL:
    case KV_ANALOG: {
      int16_t v = int16_t(ld32(e) & 0xFFFF);
      std::memcpy(dst, &v, 2);
      break;
    }
    case KV_FLOAT: std::memcpy(dst, e + 4, 8); break;
    case KV_LONG: std::memcpy(dst, e + 4, 4); break;
    case KV_MESSAGE: {
      KV_MSGVAL m;
      std::memcpy(&m, dst, sizeof m);
      uint32_t len = ld32(e);
      const uint8_t* text = kp<uint8_t>(ld32(e + 4));
      if (m.text && m.size) {
        uint32_t n = len < m.size ? len : m.size;
        std::memcpy(m.text, text, n);
        if (n < m.size) m.text[n] = 0;
        m.len = uint16_t(n);
      } else {
        m.len = uint16_t(len);
      }
      std::memcpy(dst, &m, sizeof m);
      break;
    }
    case KV_MAILBOX: {
      MBXMSG h;
      std::memcpy(&h, dst, sizeof h);
      MBXELEM* mb = reinterpret_cast<MBXELEM*>(e);
      MBXSTORED* s = mb->count ? ker_resolve_message(mb->first, nullptr) : nullptr;
      h.len = 0;
      h.SrcTag = 0;
      h.Type = h.User1 = 0;
      h.User2 = 0;
      h.SrcTsk = 0;
      if (s) {
        h.len = s->hdr.len;
        h.SrcTag = s->hdr.SrcTag;
        h.Type = s->hdr.Type;
        h.User1 = s->hdr.User1;
        h.User2 = s->hdr.User2;
        h.SrcTsk = s->hdr.SrcTsk;
        // The body only where the caller's buffer holds all of it.
        if (h.body && h.size >= h.len) std::memcpy(h.body, reinterpret_cast<uint8_t*>(s + 1), h.len);
      }
      std::memcpy(dst, &h, sizeof h);
      break;
    }
  }
}

// Check a value before anything is written; errno or 0.
static int check_value(uint32_t tag, const void* src) {
  DTYPE* d = dtype(tag_type(tag));
  if (d->ktype == KV_MAILBOX) return KV_E_KIND;
  if (d->ktype == KV_MESSAGE) {
    KV_MSGVAL m;
    std::memcpy(&m, src, sizeof m);
    if (m.len && !m.text) return KV_E_BADARG;
  }
  return 0;
}

// Store one value; true when it differs from the old one. A message longer than the tag's
// capacity is cut to the capacity.
static bool write_value(int inst, uint32_t tag, const void* src) {
  DTYPE* d = dtype(tag_type(tag));
  uint8_t* e = elem_val(value_inst(d, inst), tag);
  switch (d->ktype) {
    case KV_DIGITAL:
    case KV_ANALOG: {
      int16_t v;
      std::memcpy(&v, src, 2);
      if (d->ktype == KV_DIGITAL) v = v ? 1 : 0;
      uint32_t w = uint16_t(v);
      bool ch = ld32(e) != w;
      st32(e, w);
      return ch;
    }
    case KV_FLOAT:
    case KV_LONG: {
      size_t n = d->ktype == KV_FLOAT ? 8 : 4;
      bool ch = std::memcmp(e + 4, src, n) != 0;
      std::memcpy(e + 4, src, n);
      return ch;
    }
    case KV_MESSAGE: {
      KV_MSGVAL m;
      std::memcpy(&m, src, sizeof m);
      uint8_t* text = kp<uint8_t>(ld32(e + 4));
      uint32_t cap = ld32(text - 4);
      uint32_t len = m.len < cap ? m.len : cap;
      if (len > d->dsize) len = d->dsize;
      bool ch = ld32(e) != len || std::memcmp(text, m.text, len) != 0;
      if (len) std::memmove(text, m.text, len);
      st32(e, len);
      return ch;
    }
  }
  return false;
}

void flag_change(int vinst, const DTYPE* dt, uint32_t tag, const TASKREC* writer) {
  UGD* u = app();
  int winst = writer ? writer->taskid >> 8 : -1;
  for (uint32_t k = 0; k < u->kprocs; k++) {
    if (dt->perinst && int(k) != vinst) continue;
    INSTREC* in = ker_instance(int(k));
    uint32_t bits = in->Active & ~(int(k) == winst ? writer->taskbit : 0u);
    if (!bits) continue;
    CHGFLAGS* f = elem_chg(int(k), tag);
    f->changed |= bits;
    for (uint32_t w = f->armed & bits; w; w &= w - 1) wake_waiter(&in->task[__builtin_ctz(w)]);
  }
}

static bool tags_ok(const uint32_t* tags, int count) {
  if (!tags || count <= 0) return false;
  for (int i = 0; i < count; i++)
    if (!valid_tag(tags[i])) return false;
  return true;
}

// Offsets of several values in one buffer, each aligned to its own size.
static void layout(const uint32_t* tags, int count, std::vector<uint32_t>& off) {
  off.resize(size_t(count));
  uint32_t o = 0;
  for (int i = 0; i < count; i++) {
    uint16_t k = dtype(tag_type(tags[i]))->ktype;
    uint32_t a = value_align(k);
    o = (o + a - 1) / a * a;
    off[size_t(i)] = o;
    o += value_size(k);
  }
}

static int do_read(int16_t task, const uint32_t* tags, int count, void* values, bool forced) {
  Op op;
  if (op_begin(op, task, !forced) < 0) return -1;
  if (!values) return op_fail(op, KV_E_BADARG);
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  std::vector<uint32_t> off;
  layout(tags, count, off);
  for (int i = 0; i < count; i++) read_value(op.inst, tags[i], static_cast<uint8_t*>(values) + off[size_t(i)]);
  op.t->Reads++;
  op.t->NRead += uint32_t(count);
  op_end(op);
  return 0;
}

static int do_write(int16_t task, const uint32_t* tags, int count, const void* values, bool forced) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  if (!values) return op_fail(op, KV_E_BADARG);
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  std::vector<uint32_t> off;
  layout(tags, count, off);
  const uint8_t* src = static_cast<const uint8_t*>(values);
  for (int i = 0; i < count; i++)
    if (int e = check_value(tags[i], src + off[size_t(i)])) return op_fail(op, e);
  for (int i = 0; i < count; i++) {
    DTYPE* d = dtype(tag_type(tags[i]));
    if (write_value(op.inst, tags[i], src + off[size_t(i)]) || forced)
      flag_change(value_inst(d, op.inst), d, tags[i], op.t);
  }
  op.t->Writes++;
  op.t->NWrite += uint32_t(count);
  op_end(op);
  return 0;
}

// Sleep in the sleep queue until a writer, a signal or a stop wakes the task, or, with a time
// limit (ms above 0), until the time is up (then 1). The lock is given up for the sleep (its
// nesting count stays) and held again on return; -2 when the application is deleted (or
// stopped) while the task waits to get it back.
int wait_blocked(Op& op, uint32_t ms) {
  UGD* u = app();
  TASKREC* t = op.t;
  bool implicit = t->lkct == 0;
  if (implicit) {
    t->lkct = 1;  // a sleeping waiter counts as holding the lock
    t->spare640 |= WAIT_UNLOCKED;
  }
  if (u->lockid == ka(t)) {
    t->TLock += ker_ticks() - t->wait_time;
    ker_hand_lock(t);
  }
  ker_queue_task(t, RQ_READ);
  ker_leave_critical(op.id);
  auto start = std::chrono::steady_clock::now();
  int r = 0;
  bool timed_out = false;
  // Until the task is taken out of the change wait (or the time is up); a wake-up while still
  // queued is a stray one.
  for (;;) {
    int w;
    if (ms == 0) {
      w = ker_wait_own_event(t->taskid);
    } else {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      uint32_t left = spent.count() >= int64_t(ms) ? 0 : ms - uint32_t(spent.count());
      w = ker_wait_own_event_for(t->taskid, left);
    }
    if (ker_enter_critical(t->taskid) < 0) return -1;
    if (t->req != RQ_READ) break;  // woken
    if (w == ETIMEDOUT) {
      ker_unqueue(t);
      timed_out = true;
      break;
    }
    if (w != 0) {
      r = -1;
      break;
    }
    ker_leave_critical(t->taskid);
  }
  if (implicit) {
    // It waited without holding the lock: it goes on without it, its lock count back to 0.
    t->spare640 &= uint16_t(~WAIT_UNLOCKED);
    t->lkct = 0;
    op.took = false;
  } else if (r == 0 && u->lockid != ka(t)) {
    // It held the lock: it is its again before the call returns.
    ker_claim_lock(t);
    if (u->lockid != ka(t)) r = ker_wait_for_lock(t);
    op.took = false;
  } else {
    op.took = false;
  }
  if (u->lockid == ka(t)) ker_took_lock(t);  // handed to it while it slept: in use now
  t->wait_time = ker_ticks();
  if (INSTREC* in = ker_task_instance(t)) in->Wake &= ~t->taskbit;
  if (r == 0 && timed_out) return 1;
  return r;
}

// 27, 34 or 0: why a wait must end before it looks for changes.
static int wait_verdict(TASKREC* t) {
  bool hard;
  if (to_stop(t, &hard) && (hard || (t->sigmask & (1u << KV_SIG_TERM)))) return KV_E_TERM;
  if (t->sigpend & t->sigmask) return KV_E_SIGNAL;
  return 0;
}

static int find_changed(Op& op, const uint32_t* tags, int from, int to) {
  for (int i = from; i < to; i++)
    if (elem_chg(op.inst, tags[i])->changed & op.t->taskbit) return i;
  return -1;
}

static void report(Op& op, uint32_t tag, void* value) {
  elem_chg(op.inst, tag)->changed &= ~op.t->taskbit;
  if (value) read_value(op.inst, tag, value);
  op.t->Reads++;
  op.t->NRead++;
}

}  // namespace kvk

using namespace kvk;

int kv_read(int16_t task, const uint32_t* tags, int count, void* values) { return do_read(task, tags, count, values, false); }
int kv_forced_read(int16_t task, const uint32_t* tags, int count, void* values) { return do_read(task, tags, count, values, true); }
int kv_write(int16_t task, const uint32_t* tags, int count, const void* values) { return do_write(task, tags, count, values, false); }
int kv_forced_write(int16_t task, const uint32_t* tags, int count, const void* values) { return do_write(task, tags, count, values, true); }

static bool ensure_app() {
  if (app()) return true;
  char name[32];
  if (ker_reserve_window() < 0 || !kv_get_env("KVNAME", name, sizeof name)) return false;
  return ker_find_app(name) != nullptr;
}

int kv_get_tag_info(const uint32_t* tags, int count, uint16_t* kinds, uint16_t* offsets) {
  if (!tags || count <= 0 || !ensure_app()) return -1;
  int bad = 0;
  uint32_t o = 0;
  for (int i = 0; i < count; i++) {
    if (!valid_tag(tags[i])) {
      bad = -1;
      if (kinds) kinds[i] = 0xFFFF;
      if (offsets) offsets[i] = 0;
      continue;
    }
    uint16_t k = dtype(tag_type(tags[i]))->ktype;
    uint32_t a = value_align(k);
    o = (o + a - 1) / a * a;
    if (kinds) kinds[i] = k;
    if (offsets) offsets[i] = uint16_t(o);
    o += value_size(k);
  }
  return bad;
}

int kv_get_type_info(uint16_t type, KV_TYPE_INFO* info) {
  if (!info || !ensure_app()) return -1;
  DTYPE* d = dtype(type);
  if (!d) return -1;
  info->size = d->dsize;
  info->kind = d->ktype;
  info->count = d->count;
  info->perinst = d->perinst;
  std::memcpy(info->name, d->name, 16);
  info->name[16] = 0;
  return 0;
}

int kv_change_read(int16_t task, const uint32_t* tags, int count, int* pos, void* value) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  if (!pos) return op_fail(op, KV_E_BADARG);
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  int from = *pos < 0 ? 0 : *pos;
  int i = from < count ? find_changed(op, tags, from, count) : -1;
  if (i < 0) return op_fail(op, KV_E_NOCHANGE);
  *pos = i;
  report(op, tags[i], value);
  op_end(op);
  return 0;
}

// The change wait, with or without a time limit (ms 0: none).
static int change_wait(int16_t task, const uint32_t* tags, int count, int* pos, void* value, bool timed, uint32_t ms) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!pos) return op_fail(op, KV_E_BADARG);
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  int from = *pos < 0 || *pos >= count ? 0 : *pos;
  auto start = std::chrono::steady_clock::now();
  std::vector<uint32_t> mine;
  for (;;) {
    if (int v = wait_verdict(op.t)) return op_fail(op, v);
    int i = find_changed(op, tags, from, count);
    if (i < 0) i = find_changed(op, tags, 0, from);
    if (i >= 0 && ker_lock_busy(op.t)) {
      // Another task holds the lock: the value is read only once the lock is ours.
      ker_queue_task(op.t, RQ_LOCK);
      if (int w = ker_wait_for_lock(op.t); w < 0) return op_fail(op, w == -2 ? KV_E_TERM : KV_E_CRIT);
      op.took = op.t->lkct == 0;
      continue;
    }
    if (i >= 0) {
      *pos = i;
      report(op, tags[i], value);
      op_end(op);
      return 0;
    }
    uint32_t left = 0;
    if (timed) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= int64_t(ms)) return op_fail(op, KV_E_TIMEOUT);
      left = ms - uint32_t(spent.count());
    }
    // Arm the tags that are not armed yet, sleep, and take back only what was armed here.
    mine.clear();
    for (int k = 0; k < count; k++) {
      CHGFLAGS* f = elem_chg(op.inst, tags[k]);
      if (!(f->armed & op.t->taskbit)) {
        f->armed |= op.t->taskbit;
        mine.push_back(tags[k]);
      }
    }
    int r = wait_blocked(op, left);
    for (uint32_t tg : mine) elem_chg(op.inst, tg)->armed &= ~op.t->taskbit;
    if (r < 0) return op_fail(op, r == -2 ? KV_E_TERM : KV_E_CRIT);
    // After a time-out the flags are looked at once more: a change that came with the time
    // limit is still reported.
  }
}

int kv_change_wait(int16_t task, const uint32_t* tags, int count, int* pos, void* value) {
  return change_wait(task, tags, count, pos, value, false, 0);
}

int kv_change_wait_for(int16_t task, const uint32_t* tags, int count, int* pos, void* value, uint32_t ms) {
  return change_wait(task, tags, count, pos, value, true, ms);
}

// The wait for a change of an armed tag, with or without a time limit (timed with ms 0: none
// to wait).
static int armed_wait(int16_t task, int mode, bool timed, uint32_t ms) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (mode != 1) return op_fail(op, KV_E_BADARG);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (int v = wait_verdict(op.t)) return op_fail(op, v);
    for (uint32_t tg : local_armed(task))
      if (valid_tag(tg) && (elem_chg(op.inst, tg)->changed & op.t->taskbit)) {
        op_end(op);
        return 0;
      }
    uint32_t left = 0;
    if (timed) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (spent.count() >= int64_t(ms)) return op_fail(op, KV_E_TIMEOUT);
      left = ms - uint32_t(spent.count());
    }
    if (int r = wait_blocked(op, left); r < 0) return op_fail(op, r == -2 ? KV_E_TERM : KV_E_CRIT);
  }
}

int kv_wait(int16_t task, int mode) { return armed_wait(task, mode, false, 0); }

int kv_wait_for(int16_t task, int mode, uint32_t ms) { return armed_wait(task, mode, true, ms); }

static int flag_op(int16_t task, const uint32_t* tags, int count, int what) {
  Op op;
  if (op_begin(op, task) < 0) return -1;
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  uint32_t bit = op.t->taskbit;
  for (int i = 0; i < count; i++) {
    CHGFLAGS* f = elem_chg(op.inst, tags[i]);
    switch (what) {
      case 0: f->changed |= bit; break;
      case 1: f->changed &= ~bit; break;
      case 2: f->armed |= bit; local_arm(task, tags[i], true); break;
      case 3: f->armed &= ~bit; local_arm(task, tags[i], false); break;
    }
  }
  op_end(op);
  return 0;
}
int kv_set_chng(int16_t task, const uint32_t* tags, int count) { return flag_op(task, tags, count, 0); }
int kv_clear_chng(int16_t task, const uint32_t* tags, int count) { return flag_op(task, tags, count, 1); }
int kv_set_wait(int16_t task, const uint32_t* tags, int count) { return flag_op(task, tags, count, 2); }
int kv_clear_wait(int16_t task, const uint32_t* tags, int count) { return flag_op(task, tags, count, 3); }

int kv_test_chng(int16_t task, int16_t other, const uint32_t* tags, int count, uint16_t* out) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!out) return op_fail(op, KV_E_BADARG);
  if (!tags_ok(tags, count)) return op_fail(op, KV_E_NOTAG);
  TASKREC* o = ker_task_record(ker_instance(other >> 8), other);
  if (!o) return op_fail(op, KV_E_NOTASK);
  for (int i = 0; i < count; i++) out[i] = (elem_chg(other >> 8, tags[i])->changed & o->taskbit) ? 1 : 0;
  op_end(op);
  return 0;
}
