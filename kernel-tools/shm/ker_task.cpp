// Task records and the kernel's task rules as a utility needs them: lookups, registration,
// the RTDB lock (a queue-based lock over the critical section), the sleep queue, message peek
// and exit.
//
// The lock: a release gives the lock to the first queued waiter and wakes it, but the waiter
// only takes it up once it runs again. Until then the lock is pending: a task that is running
// and asks for the lock takes it over (the waiter goes back to the head of its priority in the
// queue), so the lock is not left idle while a waiter wakes up; a single kernel operation
// treats a pending lock as free. Once the waiter has run, it is passed at most LOCK_PASS_LIMIT
// times in one wait, then the lock waits for it, so no waiter starves; woken at the first
// hand-over, it watches the lock for its turn meanwhile. The layout shows a pending lock
// as held by the waiter, so that the utilities read a live lock as always: the holder in
// lockid, every Lock waiter queued.
#include <sched.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstring>

#include "ker_state.h"

using namespace kvshm;

INSTREC* ker_instance(int inst) {
  UGD* u = ker_state().app;
  if (!u || inst < 0 || uint32_t(inst) >= u->kprocs) return nullptr;
  return kp<INSTREC>(u->inst_tab) + inst;
}

INSTREC* ker_find_instance(int16_t id) {
  UGD* u = ker_state().app;
  if (!u || u->active == 0 || id < 0) return nullptr;
  INSTREC* in = ker_instance(id >> 8);
  return in && (in->running & 1) ? in : nullptr;
}

INSTREC* ker_task_instance(const TASKREC* t) { return t ? ker_instance(t->taskid >> 8) : nullptr; }

TASKREC* ker_task_record(INSTREC* in, int16_t id) {
  if (!in || id < 0) return nullptr;
  int slot = id & 0xFF;
  if (slot >= NSLOTS || ker_instance(id >> 8) != in) return nullptr;
  TASKREC* t = &in->task[slot];
  return (t->stat & ST_REG) ? t : nullptr;
}

TASKREC* ker_caller_record(INSTREC* in, int16_t id) {
  TASKREC* t = ker_task_record(in, id);
  UGD* u = ker_state().app;
  if (t && u && (u->uflags & UF_PIDCHECK) && t->pid != ker_getpid()) return nullptr;
  return t;
}

int ker_find_task_name(INSTREC* in, const char* name) {
  if (!in || !name) return -1;
  for (int s = 0; s < NSLOTS; s++)
    if (in->task[s].name[0] && strncasecmp(in->task[s].name, name, 31) == 0) return s;
  return -1;
}

int ker_free_slot(INSTREC* in) {
  if (!in) return -1;
  for (int s = 0; s < NSLOTS; s++)
    if (!in->task[s].name[0]) return s;
  return -1;
}

bool ker_task_alive(const TASKREC* t) {
  if (!t || t->pid == 0) return false;
  if (t->pid == ker_getpid()) return true;
  return ker_proc_alive_fast(t->pid, t->reg_start);
}

bool ker_task_alive_recent(const TASKREC* t) {
  if (!t || t->pid == 0) return false;
  if (t->pid == ker_getpid()) return true;
  return ker_proc_alive_recent(t->pid, t->reg_start, LOCK_ALIVE_US);
}

TASKREC* ker_task_by_pid(uint32_t pid) {
  UGD* u = ker_state().app;
  if (!u || pid == 0) return nullptr;
  for (uint32_t i = 0; i < u->kprocs; i++) {
    INSTREC* in = ker_instance(int(i));
    for (int s = 0; s < NSLOTS; s++)
      if (in->task[s].pid == pid) return &in->task[s];
  }
  return nullptr;
}

// ---- the sleep queue ----

static uint32_t req_word(INSTREC* in, uint16_t req) {
  switch (req) {
    case RQ_LOCK: return in->Lock;
    case RQ_READ: return in->Read;
    case RQ_WRITE: return in->Write;
    case RQ_ACCESS: return in->Access;
  }
  return 0;
}
static void set_req_word(INSTREC* in, uint16_t req, uint32_t v) {
  switch (req) {
    case RQ_LOCK: in->Lock = v; break;
    case RQ_READ: in->Read = v; break;
    case RQ_WRITE: in->Write = v; break;
    case RQ_ACCESS: in->Access = v; break;
  }
}

static uint8_t* queue_head() { return reinterpret_cast<uint8_t*>(ker_state().app) + offsetof(UGD, linkid); }
static uint32_t queue_limit() { return ker_state().app->kprocs * NSLOTS + 1; }

// Link t into the queue with its request: after every task of equal or higher priority, or, for
// a waiter put back (first), before the tasks of its own priority.
static void queue_at(TASKREC* t, uint16_t req, bool first, uint32_t now) {
  INSTREC* in = ker_task_instance(t);
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit();
  while (cur && n++ < lim) {
    TASKREC* c = kp<TASKREC>(cur);
    if (c->prty < t->prty || (first && c->prty == t->prty)) break;
    prev = reinterpret_cast<uint8_t*>(c) + offsetof(TASKREC, link);
    cur = c->link;
  }
  t->link = cur;
  st32(prev, ka(t));
  t->req = req;
  in->Sleep |= t->taskbit;
  set_req_word(in, req, req_word(in, req) | t->taskbit);
  t->wait_time = now;
}

void ker_queue_task(TASKREC* t, uint16_t req) {
  t->spare640 &= uint16_t(~LOCK_MARKS);  // a new wait: not passed yet
  queue_at(t, req, false, ker_ticks());
  if (req == RQ_LOCK) t->Locks++;
  else t->Waits++;
  t->Sleeps++;
}

// The instance's words that say a task sleeps, and for what, lose the task's bit.
static void clear_sleep_bits(INSTREC* in, uint32_t taskbit) {
  uint32_t nb = ~taskbit;
  in->Sleep &= nb;
  in->Lock &= nb;
  in->Read &= nb;
  in->Write &= nb;
  in->Access &= nb;
}

// Take t out of the queue through the link that points at it.
static void unlink_at(uint8_t* prev, TASKREC* t, bool account, uint32_t now) {
  st32(prev, t->link);
  INSTREC* in = ker_task_instance(t);
  if (in) clear_sleep_bits(in, t->taskbit);
  if (account) t->TSleep += now - t->wait_time;
  t->link = 0;
  t->req = 0;
}

// The first registered task queued with this request leaves the queue; now is the tick count.
static TASKREC* dequeue_at(uint16_t req, uint32_t now) {
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit();
  while (cur && n++ < lim) {
    TASKREC* c = kp<TASKREC>(cur);
    if (!(c->stat & ST_REG)) {  // a task that went away while queued
      st32(prev, c->link);
      c->link = 0;
      c->req = 0;
      cur = ld32(prev);
      continue;
    }
    if (!ker_task_alive_recent(c)) {
      // A task whose process died while queued would take the lock with it: it leaves the
      // queue (it stays registered, for the utilities to see and clean up).
      unlink_at(prev, c, true, now);
      cur = ld32(prev);
      continue;
    }
    if (c->req == req) {
      unlink_at(prev, c, true, now);
      return c;
    }
    prev = reinterpret_cast<uint8_t*>(c) + offsetof(TASKREC, link);
    cur = c->link;
  }
  return nullptr;
}

TASKREC* ker_dequeue_task(uint16_t req) { return dequeue_at(req, ker_ticks()); }

bool ker_unqueue(TASKREC* t) {
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit(), me = ka(t);
  while (cur && n++ < lim) {
    if (cur == me) {
      unlink_at(prev, t, true, ker_ticks());
      return true;
    }
    TASKREC* c = kp<TASKREC>(cur);
    prev = reinterpret_cast<uint8_t*>(c) + offsetof(TASKREC, link);
    cur = c->link;
  }
  t->link = 0;
  t->req = 0;
  return false;
}

void ker_take_free_lock(TASKREC* t) {
  ker_state().app->lockid = ka(t);
  t->spare640 &= uint16_t(~LOCK_MARKS);
  t->Locks++;
}

bool ker_lock_pending(const UGD* u) {
  uint32_t h = u->lockid;
  return h != 0 && (kp<TASKREC>(h)->spare640 & LOCK_PENDING) != 0;
}

bool ker_lock_busy(const TASKREC* t) {
  UGD* u = ker_state().app;
  return u->lockid != 0 && u->lockid != ka(t) && !ker_lock_pending(u);
}

void ker_took_lock(TASKREC* t) { t->spare640 &= uint16_t(~LOCK_MARKS); }

static void start_hold_at(TASKREC* t, uint32_t now) {
  t->wait_time = now;
  ker_state().app->lock_time = now;
}

// The lock is handed to the waiter next: it holds it from now on, pending until it runs.
// It is woken unless it watches the lock already and may still be passed: a wake-up for every
// hand-over that a running task takes over again would cost the holder more than the write.
static int give_lock(TASKREC* next, uint32_t now) {
  ker_state().app->lockid = ka(next);
  next->spare640 |= LOCK_PENDING;
  start_hold_at(next, now);
  if ((next->spare640 & LOCK_WATCHING) && ker_lock_passable(next->spare640)) return 0;
  return ker_signal_event(next->taskid >> 8, next->taskid & 0xFF);
}

bool ker_steal_lock(TASKREC* t) {
  UGD* u = ker_state().app;
  if (t->req != 0 || !ker_lock_pending(u)) return false;
  TASKREC* w = kp<TASKREC>(u->lockid);
  // A waiter passed often enough keeps the lock, unless it is dead.
  bool dead = !ker_lock_passable(w->spare640) && !ker_task_alive(w);
  if (!ker_lock_passable(w->spare640) && !dead) return false;
  uint32_t passes = w->spare640 >> LOCK_PASS_SHIFT;
  if (passes < (LOCK_PASS_MASK >> LOCK_PASS_SHIFT)) passes++;
  w->spare640 = uint16_t((w->spare640 & ~(LOCK_PENDING | LOCK_PASS_MASK)) | passes << LOCK_PASS_SHIFT);
  // It never used the lock: back to the head of the queue, without counting another wait.
  uint32_t now = ker_ticks();
  if (!dead && (w->stat & ST_REG)) queue_at(w, RQ_LOCK, true, now);
  ker_take_free_lock(t);
  start_hold_at(t, now);
  return true;
}

bool ker_try_lock(TASKREC* t) {
  UGD* u = ker_state().app;
  if (u->lockid == 0) ker_take_free_lock(t);
  else if (u->lockid != ka(t)) return ker_steal_lock(t);
  ker_start_hold(t);
  return true;
}

void ker_start_hold(TASKREC* t) { start_hold_at(t, ker_ticks()); }

void ker_claim_lock(TASKREC* t) {
  if (t->req != 0) return;
  if (!ker_try_lock(t)) ker_queue_task(t, RQ_LOCK);
}

static int hand_lock_at(TASKREC* from, uint32_t now) {
  UGD* u = ker_state().app;
  if (u->lockid != ka(from)) return 0;
  from->spare640 &= uint16_t(~LOCK_PENDING);
  TASKREC* next = dequeue_at(RQ_LOCK, now);
  u->lockid = 0;
  return next ? give_lock(next, now) : 0;
}

int ker_hand_lock(TASKREC* from) { return hand_lock_at(from, ker_ticks()); }

int ker_unlink_task(TASKREC* t) {
  if (ker_enter_critical(t->taskid) < 0) {
    t->err = E_CRIT;
    return -1;
  }
  ker_unqueue(t);
  ker_hand_lock(t);
  ker_leave_critical(t->taskid);
  return 0;
}

// ---- the RTDB lock ----

// Watching a held lock pays only where the holder can run meanwhile: on a machine with one
// CPU it only delays the holder. (A holder on this task's own CPU gets it through the yields.)
static bool may_watch_lock() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

bool ker_recover_lock() {
  UGD* u = ker_state().app;
  if (!u || u->lockid == 0) return false;
  TASKREC* h = kp<TASKREC>(u->lockid);
  // The full test here, whatever the cached one says: this is what frees a lock for good.
  if (h->pid == ker_getpid() || (h->pid != 0 && ker_proc_alive(h->pid, h->reg_start))) return false;
  // As a repair takes the lock away: the holder learns it (errno 25) should it ever run again.
  h->err = E_LOCKLOST;
  h->lkct = 0;
  uint32_t now = ker_ticks();
  h->TLock += now - h->wait_time;
  h->spare640 &= uint16_t(~LOCK_PENDING);
  TASKREC* next = dequeue_at(RQ_LOCK, now);
  u->lockid = 0;
  if (next) give_lock(next, now);
  return true;
}

// The lock is t's (read outside the critical section: a hint).
static bool lock_is(const void* t) {
  const UGD* u = ker_state().app;
  return ld32(reinterpret_cast<const uint8_t*>(u) + offsetof(UGD, lockid)) == ka(static_cast<const TASKREC*>(t));
}

int ker_wait_for_lock(TASKREC* t) {
  UGD* u = ker_state().app;
  // A stop that comes while the task waits ends the wait; one that came before ends it only
  // after STOP_LOCK_WAIT_MS, so that a stopping task can still write its last state.
  bool stopping = (t->stat & ST_TERM) != 0;
  uint32_t since = ker_ticks();
  int watches = 0;
  for (;;) {
    // The hand-over comes soon when the holder is busy on another CPU: watched for a
    // moment, it needs no sleep and no wake-up. A waiter that has been passed is next: it
    // watches the lock itself for its turn, and is woken only once it sleeps again.
    int r;
    if (t->spare640 & LOCK_WATCHING)
      r = ker_watch_own_event(t->taskid, LOCK_WATCH_MAX_US, lock_is, t) ? 0 : EAGAIN;
    else
      r = may_watch_lock() && ker_watch_own_event(t->taskid, LOCK_WATCH_US) ? 0
                                                                          : ker_wait_own_event_for(t->taskid, LOCK_CHECK_MS);
    if (r != 0 && r != ETIMEDOUT && r != EAGAIN) {
      ker_enter_critical(t->taskid);
      return -1;
    }
    if (ker_enter_critical(t->taskid) < 0) return -1;
    t->spare640 &= uint16_t(~LOCK_WATCHING);
    // A wake-up proves nothing: only the queue and lockid say who holds the lock.
    if (u->lockid == ka(t)) {
      ker_took_lock(t);
      return 0;
    }
    // A task deactivated while it slept (a repair) must not take the lock it can never give back.
    if (!(t->stat & ST_REG)) return -1;
    if (t->req == RQ_LOCK) t->spare640 |= LOCK_AWAKE;
    // A task that is to stop waits a bounded time only: a live holder that never lets go must
    // not keep it from ending.
    bool gave_up = stopping && ker_ticks() - since >= STOP_LOCK_WAIT_MS;
    if (u->active == 0 || (!stopping && (t->stat & ST_TERM)) || gave_up) {
      ker_unqueue(t);
      t->err = E_TERM;
      return -2;
    }
    // A watch that ended without the lock looks at the holder too: it may have died.
    if ((r == ETIMEDOUT || r == EAGAIN) && ker_recover_lock() && u->lockid == ka(t)) {
      ker_took_lock(t);
      return 0;
    }
    ker_claim_lock(t);
    if (u->lockid == ka(t)) {
      ker_took_lock(t);
      return 0;
    }
    // Watched for LOCK_TURN_WATCHES times at most: a holder that keeps the lock a long time is
    // waited for asleep.
    if (t->req == RQ_LOCK && (t->spare640 & LOCK_PASS_MASK) && may_watch_lock() && watches++ < LOCK_TURN_WATCHES)
      t->spare640 |= LOCK_WATCHING;
    ker_leave_critical(t->taskid);
  }
}

// What a watcher sees of the lock without the critical section: the holder and how many
// times it has taken the lock (a change says the lock is moving between tasks), and whether
// the lock may be taken now: free, or pending with a waiter that may still be passed.
struct LOCK_HINT {
  uint64_t moves;
  bool open;
};
static LOCK_HINT lock_hint(const UGD* u) {
  uint32_t h = ld32(reinterpret_cast<const uint8_t*>(u) + offsetof(UGD, lockid));
  uint32_t first = u->inst_tab, end = first + u->kprocs * uint32_t(sizeof(INSTREC));
  if (h < first || h >= end) return {h, h == 0};  // free, or not a task record: nothing more is read
  const uint8_t* r = kp<uint8_t>(h);
  uint32_t locks = ld32(r + offsetof(TASKREC, Locks));
  return {uint64_t(h) << 32 | locks, ker_lock_passable(ld16(r + offsetof(TASKREC, spare640)))};
}

static int64_t ns_since(const timespec& t0) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec - t0.tv_sec) * 1000000000 + (now.tv_nsec - t0.tv_nsec);
}

int ker_watch_lock(TASKREC* t) {
  UGD* u = ker_state().app;
  // Only a section that leaving really frees can be left for the watch.
  if (!may_watch_lock() || u->crit_nest != 1) return 0;
  timespec start{}, moved{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  moved = start;
  ker_leave_critical(t->taskid);
  uint64_t seen = lock_hint(u).moves;
  for (uint32_t i = 1;; i++) {
    // A hint read outside the section; the lock is taken only inside it.
    asm volatile("" ::: "memory");
    LOCK_HINT hint = lock_hint(u);
    uint64_t now = hint.moves;
    if (hint.open) {
      if (ker_enter_critical(t->taskid) < 0) return -1;
      if (ker_try_lock(t)) return 1;
      ker_leave_critical(t->taskid);
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0) {
      if (now != seen) {
        seen = now;
        clock_gettime(CLOCK_MONOTONIC, &moved);
      }
      // A lock that stays with one task a while, or a watch that goes on too long, ends in the
      // queue.
      if (ns_since(moved) >= int64_t(LOCK_WATCH_US) * 1000 || ns_since(start) >= int64_t(LOCK_WATCH_MAX_US) * 1000)
        break;
      // A holder sharing this CPU gets to run and let go.
      if (i % 256 == 0) sched_yield();
    }
  }
  return ker_enter_critical(t->taskid) < 0 ? -1 : 0;
}

// One watcher at a time, claimed inside the critical section: several tasks watching the lock
// take the CPUs its holder needs, and each free lock becomes a race that moves it between CPUs.
// A claim older than LOCK_WATCH_LEASE_MS is taken over (its watcher died or stalled).
static bool claim_watch() {
  SYNCOBJ* so = ker_state().sync;
  uint32_t now = ker_ticks();
  if (!so || (so->watch_pid != 0 && now - so->watch_tick < LOCK_WATCH_LEASE_MS)) return false;
  so->watch_pid = ker_getpid();
  so->watch_tick = now;
  return true;
}

static void end_watch() {
  SYNCOBJ* so = ker_state().sync;
  if (so && so->watch_pid == ker_getpid()) so->watch_pid = 0;
}

int ker_lock_acquire(TASKREC* t) {
  if (ker_enter_critical(t->taskid) < 0) return -1;
  if (!ker_try_lock(t)) {
    // With tasks queued already, or another one watching, the task queues too.
    int watched = 0;
    if (ker_state().app->linkid == 0 && claim_watch()) {
      watched = ker_watch_lock(t);
      if (watched >= 0) end_watch();
      else __atomic_store_n(&ker_state().sync->watch_pid, 0u, __ATOMIC_RELAXED);
    }
    if (watched < 0) return -1;  // the section could not be entered again
    // Not taken while it watched: the task queues.
    if (watched == 0 && !ker_try_lock(t)) {
      ker_queue_task(t, RQ_LOCK);
      ker_leave_critical(t->taskid);
      if (ker_wait_for_lock(t) < 0) {
        ker_leave_critical(t->taskid);
        return -1;
      }
      ker_start_hold(t);
    }
  }
  ker_took_lock(t);
  ker_map_segments(t);
  ker_leave_critical(t->taskid);
  return 0;
}

int ker_lock_release(TASKREC* t) {
  UGD* u = ker_state().app;
  if (ker_enter_critical(t->taskid) < 0) {
    t->err = E_CRIT;
    return -1;
  }
  if (u->lockid == ka(t)) {  // never hand on a lock someone else holds
    uint32_t now = ker_ticks();
    t->TLock += now - t->wait_time;
    hand_lock_at(t, now);
  }
  ker_leave_critical(t->taskid);
  return 0;
}

int ker_lock(int16_t id) {
  TASKREC* t = ker_caller_record(ker_find_instance(id), id);
  if (!t) return -1;
  if (t->req != 0) {
    t->err = E_WAITING;
    return -1;
  }
  if (t->lkct == 0 && ker_lock_acquire(t) < 0) return -1;
  t->lkct++;
  return 0;
}

int ker_unlock(int16_t id) {
  TASKREC* t = ker_caller_record(ker_find_instance(id), id);
  if (!t) return -1;
  if (t->lkct == 0) {
    t->err = E_NOLOCK;
    return -1;
  }
  if (--t->lkct > 0) return 0;
  if (ker_lock_release(t) < 0) return -1;
  if (t->stat & ST_LOCKLOST) {
    t->stat &= uint16_t(~ST_LOCKLOST);
    t->err = E_LOCKLOST;
    return -1;
  }
  return 0;
}

int ker_get_errno(int16_t id) {
  TASKREC* t = ker_task_record(ker_find_instance(id), id);
  return t ? t->err : -1;
}

// ---- registration and exit ----

static bool has_blank(const char* s) {
  for (; *s; s++)
    if (std::isspace(static_cast<unsigned char>(*s))) return true;
  return false;
}

int ker_register_task(const char* name, const char* desc, const char* app, const char* domain, const char* user) {
  if (!name || !desc || !app || !domain || !user || has_blank(app) || has_blank(domain) || has_blank(user)) return -10;
  if (!*name) return -13;
  if (!*user) return -14;
  UGD* u = ker_find_app(app);
  if (!u || u->active == 0) return -4;
  ker_open_mutexes();
  if (ker_enter_critical(-1) < 0) return -45;
  int result;
  INSTREC* in = nullptr;
  for (uint32_t i = 0; i < u->kprocs && !in; i++) {
    INSTREC* c = ker_instance(int(i));
    if (!(c->running & 1) || strncasecmp(c->user, user, 16) != 0 || c->domain >= u->kusers) continue;
    const DOMENT* d = kp<DOMENT>(u->domain_tab) + c->domain;
    if (strncasecmp(d->name, domain, 16) == 0) in = c;
  }
  int slot = in ? ker_find_task_name(in, name) : -1;
  if (!in) {
    result = -5;
  } else if (slot >= 0 && (in->task[slot].stat & ST_REG) && ker_task_alive(&in->task[slot])) {
    result = -22;
  } else if (slot < 0 && (slot = ker_free_slot(in)) < 0) {
    result = -12;
  } else {
    int inst = int(in - ker_instance(0));
    TASKREC* t = &in->task[slot];
    // The name's last task died without exiting: its record is taken over, and what it left
    // (the lock, its place in the queue, its bits) goes first, so that it can start again.
    if (t->stat & ST_REG) ker_deregister(t);
    t->taskid = int16_t(inst * 256 + slot);
    t->taskbit = 1u << slot;
    if (t->req != 0 || u->lockid == ka(t)) {  // a stale queue entry or lock of the slot's last task
      t->stat = ST_REG;
      if (ker_unlink_task(t) < 0) {
        ker_leave_critical(-1);
        return -t->err;
      }
    }
    t->stat = ST_RUN | ST_REG;
    t->err = 0;
    t->nsegmapped = 1;
    t->pid = ker_getpid();
    t->reg_start = ker_proc_start(t->pid);
    // A new serial for each registration (0 stays "none" when the count wraps).
    if (++u->reg_count == 0) u->reg_count = 1;
    t->reg_serial = u->reg_count;
    t->lkct = 0;
    t->link = 0;
    t->req = 0;
    t->wait_time = 0;
    t->sigpend = 0;
    t->sigmask = 3;
    std::memset(t->clr706, 0, sizeof t->clr706);
    ker_copy(t->name, sizeof t->name, name);
    ker_copy(t->desc, sizeof t->desc, desc);
    t->TTFs = t->Reads = t->NRead = t->Writes = t->NWrite = 0;
    t->Locks = t->TLock = t->Waits = t->Sleeps = t->TSleep = 0;
    char buf[4096];
    ker_module_name(buf, sizeof buf);
    ker_copy(t->path, sizeof t->path, buf);
    ker_get_cmdline(buf, sizeof buf);
    const char* sp = std::strchr(buf, ' ');
    ker_copy(t->args, sizeof t->args, sp ? sp + 1 : "");
    ker_open_task_events(t);
    ker_set_own_event(t->taskid, 0);
    in->Active |= t->taskbit;
    clear_sleep_bits(in, t->taskbit);
    in->Wake &= ~t->taskbit;
    ker_hold_app(1);
    result = t->taskid;
  }
  ker_leave_critical(-1);
  return result;
}

int ker_deregister(TASKREC* t) {
  INSTREC* in = ker_task_instance(t);
  t->stat &= uint16_t(~ST_REG);
  t->pid = 0;
  t->reg_start = 0;
  ker_unqueue(t);
  t->link = 0;
  t->req = 0;
  if (in) {
    in->Active &= ~t->taskbit;
    clear_sleep_bits(in, t->taskbit);
  }
  ker_hand_lock(t);
  t->lkct = 0;
  ker_close_task_events(t);
  return 0;
}

int ker_exit_task(int16_t id) {
  TASKREC* t = ker_caller_record(ker_find_instance(id), id);
  if (!t) return -1;
  if ((id & 0xFF) == 0) return 0;  // the run manager's slot stays as it is
  if (ker_enter_critical(id) < 0) return -1;
  ker_deregister(t);
  ker_leave_critical(id);
  ker_hold_app(-1);
  return 0;
}

// ---- messages ----

MBXSTORED* ker_resolve_message(uint32_t ref, uint32_t* size) {
  UGD* u = ker_state().app;
  if (!u) return nullptr;
  uint32_t memblk = ref & 0xFFFF;
  uint16_t mb = uint16_t(ref >> 16), ndx = mb & 0x3FF;
  if (memblk >= u->nmbx || memblk >= u->maxmbx) return nullptr;
  MBXHEAP* h = kp<MBXHEAP>(u->mbx_tab) + memblk;
  if (ndx >= h->nmap || ndx >= MBX_NMAP || mb == MB_FREE) return nullptr;
  // The heap's segment must be mapped in this process before it is read.
  if (!ker_addr_mapped(h->map, MBX_SEGSIZE)) {
    ker_map_segments(nullptr);
    if (!ker_addr_mapped(h->map, MBX_SEGSIZE)) return nullptr;
  }
  uint8_t* seg = kp<uint8_t>(h->map);
  uint16_t unit = ld16(seg + 2 * ndx);
  if (unit == 0xFFFF || uint32_t(unit) >= MBX_UNITS) return nullptr;
  MBXBLK* b = reinterpret_cast<MBXBLK*>(seg + MBX_MAPBYTES + uint32_t(unit) * MBX_USIZ);
  // The block must at least hold the stored message header that callers read.
  if (b->mb_map != mb || b->units < mbx_units(0) || uint32_t(unit) + b->units > MBX_UNITS) return nullptr;
  if (size) *size = (uint32_t(b->units) - 1) * MBX_USIZ;
  return reinterpret_cast<MBXSTORED*>(b + 1);
}

int ker_peek_message(int16_t id, uint32_t ref, MBXSTORED** msg, uint32_t* size) {
  TASKREC* t = ker_task_record(ker_find_instance(id), id);
  if (!t) return -1;
  if (ker_lock(id) < 0) return -1;
  MBXSTORED* m = ker_resolve_message(ref, size);
  if (msg) *msg = m;
  int rel = ker_unlock(id);
  if (!m) {
    t->err = E_BADARG;
    return -1;
  }
  return rel < 0 ? -1 : 0;
}
