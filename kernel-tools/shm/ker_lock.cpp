// The sleep queue and the RTDB lock, a queue-based lock over the application's critical section.
//
// A release that finds tasks queued for the lock lets it go without handing it over: the task
// stays in lockid and the UGD's lock_open names it (the lock is open), so that the utilities
// read a holder for the queued tasks as always. The holder takes its open lock again for less
// than a free one costs; no other task takes it by surprise: a task that is not queued queues
// behind the waiters. Only the first waiter looks at the lock, outside the critical section,
// watching it a moment and then now and then from its sleep; it takes an open lock that no task
// has taken again from one look to the next (its holder has gone on to other work, or does not
// run). The others sleep until they are first, and so neither take the holder's memory or CPU
// nor enter the critical section while it works. LOCK_TURN_MS after the releases began to pass
// the first waiter, its turn has come: a release calls it (and wakes it), and once it has
// answered, running, the next release hands the lock over as the layout describes (the waiter
// leaves the queue, becomes lockid and finds it so without entering the critical section), so
// that the lock never waits for a wake-up; a called waiter also takes an open lock as it finds
// it. A dead waiter leaves the queue at a release, and never holds up the tasks behind it.
// Within its turn the holder neither takes nor lets go of the lock through the critical
// section: it closes and opens the lock's word (lock_open) by itself, and a waiter that takes
// an open lock closes the word first, so that of the two only one gets it. The waiter tells a
// lock left alone by the holder's count of locks, which the holder alone writes.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "ker_state.h"

using namespace kvshm;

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
static uint8_t* link_of(TASKREC* t) { return reinterpret_cast<uint8_t*>(t) + offsetof(TASKREC, link); }

void ker_queue_task(TASKREC* t, uint16_t req) {
  INSTREC* in = ker_task_instance(t);
  t->spare640 &= uint16_t(~LOCK_MARKS);  // a new wait
  if (KEVENT* e = ker_task_event(t->taskid)) e->turn_from = 0;
  // After every task of equal or higher priority.
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit();
  while (cur && n++ < lim) {
    TASKREC* c = kp<TASKREC>(cur);
    if (c->prty < t->prty) break;
    prev = link_of(c);
    cur = c->link;
  }
  t->link = cur;
  st32(prev, ka(t));
  t->req = req;
  in->Sleep |= t->taskbit;
  set_req_word(in, req, req_word(in, req) | t->taskbit);
  t->wait_time = ker_ticks();
  if (req == RQ_LOCK) t->Locks++;
  else t->Waits++;
  t->Sleeps++;
}

void ker_clear_sleep_bits(INSTREC* in, uint32_t taskbit) {
  uint32_t nb = ~taskbit;
  in->Sleep &= nb;
  in->Lock &= nb;
  in->Read &= nb;
  in->Write &= nb;
  in->Access &= nb;
}

// Take t out of the queue through the link that points at it.
static void unlink_at(uint8_t* prev, TASKREC* t, uint32_t now) {
  st32(prev, t->link);
  if (INSTREC* in = ker_task_instance(t)) ker_clear_sleep_bits(in, t->taskbit);
  t->TSleep += now - t->wait_time;
  t->link = 0;
  t->req = 0;
}

// The first registered task queued with this request, and the link that points at it; tasks
// that went away while queued leave the queue on the way (with alive, also those whose process
// has died). Null when there is none.
static TASKREC* find_queued(uint16_t req, uint32_t now, uint8_t** at, bool alive = true) {
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit();
  while (cur && n++ < lim) {
    TASKREC* c = kp<TASKREC>(cur);
    if (!(c->stat & ST_REG)) {  // deregistered while queued
      st32(prev, c->link);
      c->link = 0;
      c->req = 0;
      cur = ld32(prev);
      continue;
    }
    if (alive && !ker_task_alive_recent(c)) {
      // A task whose process died while queued would take the lock with it: it leaves the
      // queue (it stays registered, for the utilities to see and clean up).
      unlink_at(prev, c, now);
      cur = ld32(prev);
      continue;
    }
    if (c->req == req) {
      if (at) *at = prev;
      return c;
    }
    prev = link_of(c);
    cur = c->link;
  }
  return nullptr;
}

static TASKREC* dequeue_at(uint16_t req, uint32_t now) {
  uint8_t* prev = nullptr;
  TASKREC* c = find_queued(req, now, &prev);
  if (c) unlink_at(prev, c, now);
  return c;
}

TASKREC* ker_dequeue_task(uint16_t req) { return dequeue_at(req, ker_ticks()); }

bool ker_unqueue(TASKREC* t) {
  uint8_t* prev = queue_head();
  uint32_t cur = ld32(prev), n = 0, lim = queue_limit(), me = ka(t);
  while (cur && n++ < lim) {
    if (cur == me) {
      unlink_at(prev, t, ker_ticks());
      return true;
    }
    TASKREC* c = kp<TASKREC>(cur);
    prev = link_of(c);
    cur = c->link;
  }
  t->link = 0;
  t->req = 0;
  return false;
}

// ---- the lock ----

static UGD* app() { return ker_state().app; }

// Watching the lock pays only where its holder can run meanwhile: on a machine with one CPU a
// watcher only delays the holder.
static bool may_watch_lock() {
  static const bool multi = sysconf(_SC_NPROCESSORS_ONLN) > 1;
  return multi;
}

static uint32_t passes(uint16_t marks) { return uint32_t(marks) >> LOCK_PASS_SHIFT; }

// The first waiter w has been passed long enough: the lock is its next.
static bool turn_due(const TASKREC* w, uint32_t now) {
  if (w->spare640 & LOCK_CALLED) return true;
  KEVENT* e = ker_task_event(w->taskid);
  return e && e->turn_from != 0 && now - (e->turn_from - 1) >= LOCK_TURN_MS;
}

bool ker_lock_open(const UGD* u) { return u->lockid != 0 && u->lock_open == u->lockid; }

static void set_holder(UGD* u, uint32_t rec) {
  // A task that loses the lock loses its turn with it: its next release asks the section.
  if (u->lockid != 0 && u->lockid != rec)
    if (KEVENT* e = ker_task_event(kp<TASKREC>(u->lockid)->taskid)) e->open_until = 0;
  u->lockid = rec;
  u->lock_open = 0;
}

static void start_hold_at(TASKREC* t, uint32_t now) {
  t->wait_time = now;
  app()->lock_time = now;
}

void ker_start_hold(TASKREC* t) { start_hold_at(t, ker_ticks()); }

// t holds the lock now, and the marks of any wait of it go.
static void take_up(TASKREC* t) {
  set_holder(app(), ka(t));
  t->spare640 &= uint16_t(~LOCK_MARKS);
}

void ker_take_free_lock(TASKREC* t) {
  take_up(t);
  t->Locks++;
}

bool ker_lock_busy(const TASKREC* t) {
  UGD* u = app();
  return u->lockid != 0 && u->lockid != ka(t) && !ker_lock_open(u);
}

void ker_took_lock(TASKREC* t) { t->spare640 &= uint16_t(~LOCK_MARKS); }

// Set a task's event: a task asleep on it wakes (a set event, or one nobody sleeps on, costs no
// system call).
static int signal_task(const TASKREC* t) { return ker_signal_event(t->taskid >> 8, t->taskid & 0xFF); }

// The first Lock waiter is woken to look at the lock, unless it looks at it already.
static void wake_first(uint32_t now) {
  TASKREC* w = find_queued(RQ_LOCK, now, nullptr, false);
  if (w && ker_event_look(w->taskid) == LOOK_NONE) signal_task(w);
}

// The layout's hand-over: next, out of the queue already, holds the lock from now on and is
// woken (the result of that).
static int give_lock(TASKREC* next, uint32_t now) {
  set_holder(app(), ka(next));
  next->spare640 &= uint16_t(~LOCK_MARKS);
  start_hold_at(next, now);
  return signal_task(next);
}

bool ker_try_lock(TASKREC* t) {
  UGD* u = app();
  uint32_t me = ka(t), now = ker_ticks();
  if (u->lockid == me) {
    if (u->lock_open == me) {  // its own lock, let go and not taken since
      u->lock_open = 0;
      t->Locks++;
    }
  } else if (u->lockid == 0 && t->req == 0) {
    ker_take_free_lock(t);
  } else {
    // Another task's lock, held or open: an open lock has waiters, who come first.
    return false;
  }
  start_hold_at(t, now);
  return true;
}

void ker_claim_lock(TASKREC* t) {
  if (t->req != 0) return;
  if (!ker_try_lock(t)) ker_queue_task(t, RQ_LOCK);
}

static int hand_lock_at(TASKREC* from, uint32_t now) {
  UGD* u = app();
  if (u->lockid != ka(from)) return 0;
  TASKREC* next = dequeue_at(RQ_LOCK, now);
  set_holder(u, 0);
  if (!next) return 0;
  int r = give_lock(next, now);
  wake_first(now);  // the waiter after it watches for its own turn
  return r;
}

int ker_hand_lock(TASKREC* from) { return hand_lock_at(from, ker_ticks()); }

// t, the holder, lets the lock go: free when no task waits for it; handed to the first waiter
// once its turn has come and it has answered the call for it (or cannot watch); else open. The
// first waiter is passed once more when it looks at the lock (it runs), called when its turn
// comes, and woken when it does not look. A dead waiter leaves the queue here.
static void let_go(TASKREC* t, uint32_t now) {
  UGD* u = app();
  uint8_t* prev = nullptr;
  TASKREC* w = find_queued(RQ_LOCK, now, &prev);
  if (!w) {
    set_holder(u, 0);
    return;
  }
  uint16_t m = w->spare640;
  uint32_t look = ker_event_look(w->taskid);
  bool due = turn_due(w, now);
  if (due && (look == LOOK_READY || !may_watch_lock())) {
    unlink_at(prev, w, now);
    give_lock(w, now);
    return;
  }
  u->lock_open = ka(t);
  if (look == LOOK_NONE && !due) {
    signal_task(w);
    return;
  }
  // Every release that leaves the lock open while the waiter looks counts: the waiter tells by
  // the count whether the lock has been left alone.
  bool call = due && !(m & LOCK_CALLED);
  w->spare640 = uint16_t((m + (1u << LOCK_PASS_SHIFT)) | (due ? LOCK_CALLED : 0));
  if (call) {
    signal_task(w);
  } else if (!due) {
    KEVENT* e = ker_task_event(w->taskid);
    if (e && e->turn_from == 0) e->turn_from = now + 1 ? now + 1 : 1;
    // Until the waiter's turn, the holder's releases leave the lock open by themselves.
    KEVENT* mine = ker_task_event(t->taskid);
    uint32_t end = e ? e->turn_from - 1 + LOCK_TURN_MS : 0;
    if (e && mine) mine->open_until = end + 1 ? end + 1 : 1;
  }
}

int ker_unlink_task(TASKREC* t) {
  if (ker_enter_critical(t->taskid) < 0) {
    t->err = E_CRIT;
    return -1;
  }
  ker_leave_lock(t);
  ker_leave_critical(t->taskid);
  return 0;
}

void ker_leave_lock(TASKREC* t) {
  uint32_t now = ker_ticks();
  ker_unqueue(t);
  hand_lock_at(t, now);
  wake_first(now);  // it may have been the first waiter
}

bool ker_recover_lock() {
  UGD* u = app();
  if (!u || u->lockid == 0) return false;
  TASKREC* h = kp<TASKREC>(u->lockid);
  // The full test here, whatever the cached one says: this is what frees a lock for good.
  if (h->pid == ker_getpid() || (h->pid != 0 && ker_proc_alive(h->pid, h->reg_start))) return false;
  // As a repair takes the lock away: the holder learns it (errno 25) should it ever run again.
  h->err = E_LOCKLOST;
  h->lkct = 0;
  uint32_t now = ker_ticks();
  h->TLock += now - h->wait_time;
  hand_lock_at(h, now);
  return true;
}

// Close the lock that holder has let go, unless it has taken it back: true when closed.
// The word lies unaligned in the packed UGD, within one cache line of the page-aligned
// section: a locked exchange on it is atomic and cheap.
static bool swap_lock_open(uint32_t from, uint32_t to) {
  static_assert(offsetof(UGD, lock_open) / 64 == (offsetof(UGD, lock_open) + 3) / 64);
  auto* word = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(app()) + offsetof(UGD, lock_open));
  return __atomic_compare_exchange_n(word, &from, to, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
static bool close_lock_of(uint32_t holder) { return holder != 0 && swap_lock_open(holder, 0); }

// ---- waiting for the lock ----

static uint64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Outside the critical section the waiter reads the shared memory as hints only; whatever it
// acts on it looks at again inside the section.
static uint32_t hint32(const void* p) {
  asm volatile("" ::: "memory");
  return ld32(static_cast<const uint8_t*>(p));
}
static uint16_t hint16(const void* p) {
  asm volatile("" ::: "memory");
  return ld16(static_cast<const uint8_t*>(p));
}

// What a waiter sees of the lock: the holder, whether the lock is open (or free), and the first
// waiter's count of passes, which every release that leaves the lock open raises. The lock has
// been left alone when it is open with the same holder and the same count at two looks (its
// holder has gone on to other work: quiet); it has been handed over when the waiter is lockid.
struct LOCK_LOOK {
  const TASKREC* t;      // the waiter
  const TASKREC* first;  // the first waiter, t itself when t is first
  bool answered = false; // t has answered its call: the call ends no watch
  uint64_t next_ns = 0;  // the next look of a watch
  uint32_t holder = 0, takes = 0;
  uint16_t marks = 0;
  bool takeable = false, quiet = false;
};

static bool look_now(LOCK_LOOK* w) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(app());
  uint32_t h = hint32(b + offsetof(UGD, lockid)), open = hint32(b + offsetof(UGD, lock_open));
  uint16_t marks = hint16(reinterpret_cast<const uint8_t*>(w->first) + offsetof(TASKREC, spare640));
  if (h == ka(w->t)) return true;
  // The holder counts every lock it takes, those it takes back outside the section too.
  uint32_t takes = h ? hint32(reinterpret_cast<const uint8_t*>(kp<TASKREC>(h)) + offsetof(TASKREC, Locks)) : 0;
  bool takeable = h == 0 || open == h;
  if (takeable && w->takeable && h == w->holder && passes(marks) == passes(w->marks) && takes == w->takes)
    return w->quiet = true;
  w->takeable = takeable;
  w->holder = h;
  w->marks = marks;
  w->takes = takes;
  return w->first == w->t && !w->answered && (marks & LOCK_CALLED) != 0;  // its turn has come
}

// The watch's look, every LOCK_PEEK_US.
static bool look_at_lock(const void* arg) {
  LOCK_LOOK* w = static_cast<LOCK_LOOK*>(const_cast<void*>(arg));
  uint64_t now = mono_ns();
  if (now < w->next_ns) return false;
  w->next_ns = now + uint64_t(LOCK_PEEK_US) * 1000u;
  return look_now(w);
}

// The first registered Lock waiter, read outside the critical section; null when none.
static const TASKREC* first_hint() {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(app());
  uint32_t cur = hint32(b + offsetof(UGD, linkid)), lim = queue_limit(), first = app()->inst_tab,
           end = first + app()->kprocs * uint32_t(sizeof(INSTREC));
  for (uint32_t n = 0; cur >= first && cur < end && n < lim; n++) {
    const TASKREC* c = kp<TASKREC>(cur);
    if ((c->stat & ST_REG) && c->req == RQ_LOCK) return c;
    cur = hint32(reinterpret_cast<const uint8_t*>(c) + offsetof(TASKREC, link));
  }
  return nullptr;
}

// Whether the holder's process is dead, looked at outside the critical section.
static bool holder_dead_hint() {
  uint32_t h = hint32(reinterpret_cast<const uint8_t*>(app()) + offsetof(UGD, lockid));
  if (h == 0) return false;
  const TASKREC* r = kp<TASKREC>(h);
  uint32_t pid = r->pid;
  if (pid == ker_getpid()) return false;
  return pid == 0 || !ker_proc_alive(pid, r->reg_start);
}

static int wait_for_lock(TASKREC* t, bool outside_ok);
int ker_wait_for_lock(TASKREC* t) { return wait_for_lock(t, false); }

// With outside_ok, a lock handed over while the task waits outside the critical section is
// taken up there (1): the releasing task has done all the hand-over asks inside the section.
static int wait_for_lock(TASKREC* t, bool outside_ok) {
  UGD* u = app();
  int16_t id = t->taskid;
  uint32_t me = ka(t);
  // A stop that comes while the task waits ends the wait; one that came before ends it only
  // after STOP_LOCK_WAIT_MS, so that a stopping task can still write its last state.
  bool stopping = (t->stat & ST_TERM) != 0;
  uint32_t since = ker_ticks(), checked = since;
  bool quiet = false, dead = false, woken = false;
  for (;;) {
    // Inside the critical section. A wake-up proves nothing: only lockid says who holds the lock.
    ker_set_event_look(id, LOOK_NONE);
    if (u->lockid == me) {
      ker_took_lock(t);
      return 0;
    }
    // A task deactivated while it slept (a repair) must not take the lock it can never give back.
    if (!(t->stat & ST_REG)) return -1;
    uint32_t now = ker_ticks();
    // A task that is to stop waits a bounded time only: a live holder that never lets go must
    // not keep it from ending.
    bool gave_up = stopping && now - since >= STOP_LOCK_WAIT_MS;
    if (u->active == 0 || (!stopping && (t->stat & ST_TERM)) || gave_up) {
      ker_unqueue(t);
      wake_first(now);  // the next waiter looks at the lock in its place
      t->err = E_TERM;
      return -2;
    }
    if (dead && ker_recover_lock() && u->lockid == me) {
      ker_took_lock(t);
      return 0;
    }
    if (t->req != RQ_LOCK) {
      // Taken out of the queue meanwhile (as a task thought dead would be): it asks again.
      ker_claim_lock(t);
      if (u->lockid == me) return 0;
    }
    // (Whether the tasks before it live is asked when the lock has been left alone: a dead
    // first waiter would never take it.)
    bool first = find_queued(RQ_LOCK, now, nullptr, quiet) == t;
    // The first waiter takes a free lock, and an open one when its turn has come or the lock
    // has been left alone (or at once where it cannot watch: it runs, the holder does not).
    // (An open lock is closed first: its holder may take it back outside the section.)
    if (first && (u->lockid == 0 || (ker_lock_open(u) && ((t->spare640 & LOCK_CALLED) || quiet || !may_watch_lock()) &&
                                     close_lock_of(u->lockid)))) {
      ker_unqueue(t);
      take_up(t);  // its lock was counted when it queued
      wake_first(now);
      return 0;
    }
    // A task that queues behind another wakes the first waiter when that does not look at the
    // lock (after a turn has been handed over): the wake-up comes when this task leaves the
    // section, from a task that has nothing to hold up.
    if (!first) wake_first(now);
    // Outside the critical section until the lock or the task's state needs it. The first
    // waiter looks at the lock: it watches it a moment when it has just queued or been woken,
    // then looks every LOCK_POLL_US asleep, and watches for the hand-over once its turn has
    // called it. The others sleep until they are first. Nothing of it takes the holder's
    // memory or the CPU time of the holder's processes.
    uint32_t look = LOOK_NONE;
    if (first && may_watch_lock()) look = (t->spare640 & LOCK_CALLED) ? LOOK_READY : woken || quiet ? LOOK_POLLING : LOOK_WATCHING;
    ker_set_event_look(id, look);
    ker_leave_critical(id);
    LOCK_LOOK lk;
    lk.t = lk.first = t;
    for (;;) {
      bool timed_out;
      quiet = dead = woken = false;
      if (look == LOOK_WATCHING || look == LOOK_READY) {
        lk.next_ns = 0;
        lk.answered = look == LOOK_READY;
        timed_out = !ker_watch_own_event(id, LOCK_WATCH_US, look_at_lock, &lk);
      } else {
        int r = ker_wait_own_event_us(id, look == LOOK_POLLING ? LOCK_POLL_US : uint64_t(LOCK_CHECK_MS) * 1000u);
        if (r != 0 && r != ETIMEDOUT) {
          ker_set_event_look(id, LOOK_NONE);
          ker_enter_critical(id);
          return -1;
        }
        timed_out = r != 0;
        woken = !timed_out;
        if (timed_out) {
          // The first waiter looks at every poll; the others now and then see whether the
          // lock has been left alone, with a first waiter that does not take it.
          if (look == LOOK_NONE) lk.first = first_hint();
          if (lk.first) look_now(&lk);
        }
      }
      quiet = lk.quiet;
      uint32_t now = ker_ticks();
      uint32_t holder = hint32(reinterpret_cast<const uint8_t*>(u) + offsetof(UGD, lockid));
      if (holder == me && outside_ok) {
        // Only its holder changes a lock handed over: it is this task's until it lets go.
        ker_set_event_look(id, LOOK_NONE);
        return 1;
      }
      if (quiet || holder == me || u->active == 0 ||
          !(t->stat & ST_REG) || t->req != RQ_LOCK || (!stopping && (t->stat & ST_TERM)) ||
          (stopping && now - since >= STOP_LOCK_WAIT_MS))
        break;
      // Every LOCK_CHECK_MS the waiter looks at the holder: it may have died. (Not more often:
      // a repair that kills the holder takes the lock away itself.)
      if (now - checked >= LOCK_CHECK_MS) {
        checked = now;
        if ((dead = holder_dead_hint())) break;
      }
      // Its place in the queue may have changed: first now (a task that queued behind it woke
      // it), or no longer.
      uint16_t marks = hint16(reinterpret_cast<const uint8_t*>(t) + offsetof(TASKREC, spare640));
      uint32_t next = look;
      if (!may_watch_lock() || first_hint() != t) next = LOOK_NONE;
      else if (marks & LOCK_CALLED) next = timed_out && look == LOOK_READY ? LOOK_POLLING : LOOK_READY;
      else if (look == LOOK_NONE && woken) next = LOOK_WATCHING;
      else if (look == LOOK_WATCHING && timed_out) next = LOOK_POLLING;
      if (next != look) {
        look = next;
        lk = LOCK_LOOK{};
        lk.t = lk.first = t;
        ker_set_event_look(id, look);
      }
    }
    if (ker_enter_critical(id) < 0) {
      ker_set_event_look(id, LOOK_NONE);
      return -1;
    }
  }
}

// The holder takes back the lock it has let go (open, and not taken since) without the
// critical section: its turn costs it no more than its own memory and the lock's word. It
// closes the lock first; when a thread is inside the section, that one may have read the lock
// open a moment before (a waiter taking it, a write that goes ahead of an open lock), and the
// holder enters the section behind it, which then tells whether the lock is still its own.
// Every other change of lockid and lock_open is made inside the section. True when closed.
static bool close_own_lock(TASKREC* t) {
  UGD* u = app();
  uint32_t me = ka(t);
  if (t->req != 0 || t->nsegmapped < u->nsegs || hint32(reinterpret_cast<const uint8_t*>(u) + offsetof(UGD, lockid)) != me)
    return false;
  return close_lock_of(me);
}

int ker_lock_acquire(TASKREC* t) {
  bool closed = close_own_lock(t);
  if (closed && ker_section_idle() && app()->lockid == ka(t)) {
    t->Locks++;
    ker_start_hold(t);
    return 0;
  }
  if (KEVENT* e = ker_task_event(t->taskid)) e->open_until = 0;  // a release asks the section again
  if (ker_enter_critical(t->taskid) < 0) return -1;
  if (closed && app()->lockid == ka(t)) {
    t->Locks++;
    ker_start_hold(t);
  } else if (!ker_try_lock(t)) {
    ker_queue_task(t, RQ_LOCK);
    int w = wait_for_lock(t, true);
    if (w < 0) {
      ker_leave_critical(t->taskid);
      return -1;
    }
    // Handed over outside the section: held since the hand-over, with nothing more to do
    // unless a segment is new to this process.
    if (w == 1 && t->nsegmapped >= app()->nsegs) return 0;
    if (w == 1 && ker_enter_critical(t->taskid) < 0) return -1;
    if (w == 0) ker_start_hold(t);
  }
  ker_took_lock(t);
  ker_map_segments(t);
  ker_leave_critical(t->taskid);
  return 0;
}

// The holder lets the lock go without the critical section while its turn lasts (a task in
// the section that reads it held a moment longer only waits). Whoever takes the open lock
// does it inside the section; the turn's end and a first waiter that does not look are seen
// by the next release that enters it. True when left open.
static bool reopen_own_lock(TASKREC* t) {
  KEVENT* e = ker_task_event(t->taskid);
  uint32_t until = e ? e->open_until : 0;
  if (until == 0) return false;
  uint32_t now = ker_ticks();
  UGD* u = app();
  if (int32_t(now - (until - 1)) >= 0 || hint32(reinterpret_cast<const uint8_t*>(u) + offsetof(UGD, lockid)) != ka(t)) {
    e->open_until = 0;
    return false;
  }
  if (!swap_lock_open(0, ka(t))) {
    e->open_until = 0;
    return false;
  }
  t->TLock += now - t->wait_time;
  return true;
}

int ker_lock_release(TASKREC* t) {
  UGD* u = app();
  if (reopen_own_lock(t)) return 0;
  if (ker_enter_critical(t->taskid) < 0) {
    t->err = E_CRIT;
    return -1;
  }
  if (u->lockid == ka(t)) {  // never let go of a lock someone else holds
    uint32_t now = ker_ticks();
    t->TLock += now - t->wait_time;
    let_go(t, now);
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
