// The application's critical section (the CRIT mutex and the owner record of the UGD), the
// other two mutexes, and the task wake-up events, all kept in the SYNC object.
#include <fcntl.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "ker_state.h"

using namespace kvshm;

uint32_t ker_sync_size(uint32_t kprocs) {
  uint32_t n = uint32_t(sizeof(SYNCOBJ)) + kprocs * NSLOTS * uint32_t(sizeof(KEVENT));
  return (n + 65535u) & ~65535u;
}

uint32_t ker_sync_addr(uint32_t size) { return uint32_t(ker_map_base() + WINDOW_SIZE - size); }

int ker_open_mutexes() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  UGD* u = s.app;
  if (s.sync || !u) return 0;
  char name[64];
  ker_sync_name(name, u->name, int(u->slot));
  int fd = shm_open(name, O_RDWR, 0);
  if (fd < 0) {
    ker_set_error(errno, "cannot open %s: %s", name, std::strerror(errno));
    return 0;
  }
  uint32_t size = ker_sync_size(u->kprocs);
  struct stat st{};
  if (fstat(fd, &st) < 0 || uint64_t(st.st_size) != size) {
    ker_set_error(EINVAL, "%s does not match the application", name);
    close(fd);
    return 0;
  }
  void* v = ker_map_view(fd, ker_sync_addr(size), size);
  close(fd);
  if (!v) return 0;
  SYNCOBJ* so = static_cast<SYNCOBJ*>(v);
  if (so->magic != SYNC_MAGIC || so->kprocs != u->kprocs) {
    ker_set_error(EINVAL, "%s does not match the application", name);
    ker_unmap_view(v, size);
    return 0;
  }
  s.sync = so;
  s.sync_size = size;
  return 0;
}

int ker_close_mutexes() {
  LayerState& s = ker_state();
  std::lock_guard<std::recursive_mutex> g(s.mu);
  if (s.sync) ker_unmap_view(s.sync, s.sync_size);
  s.sync = nullptr;
  s.sync_size = 0;
  return 0;
}
int ker_release_mutexes() { return ker_close_mutexes(); }
bool ker_mutexes_open() { return ker_state().sync != nullptr; }

static long futex(uint32_t* w, int op, uint32_t val, const timespec* rel = nullptr) {
  return syscall(SYS_futex, w, op, val, rel, nullptr, 0);
}

// Wake-ups posted inside the critical section are delivered when the thread leaves it, so
// that the woken task does not run straight into the section its waker still holds.
static thread_local uint32_t* t_deferred[64];
static thread_local int t_ndeferred;

static void flush_deferred() {
  for (int i = 0; i < t_ndeferred; i++) futex(t_deferred[i], FUTEX_WAKE, 1);
  t_ndeferred = 0;
}

bool ker_in_critical() {
  SYNCOBJ* so = ker_state().sync;
  return so && __atomic_load_n(&so->crit_tid, __ATOMIC_RELAXED) == ker_gettid() &&
         __atomic_load_n(&so->crit_pid, __ATOMIC_RELAXED) == ker_getpid();
}

// Record the first failure of the application's own critical section.
static void crit_error(UGD* u, int code, int16_t id) {
  if (u->crit_err_code == 0) {
    u->crit_err_code = uint32_t(code);
    u->crit_err_id = id;
    u->crit_err_pid = ker_getpid();
    u->crit_err_time = ker_ticks();
  }
}

// Enter with an optional deadline (CLOCK_REALTIME): 0 entered, 1 timed out, -1 failure.
static int enter_critical(int16_t id, const timespec* deadline) {
  LayerState& s = ker_state();
  UGD* u = s.app;
  SYNCOBJ* so = s.sync;
  if (!u || !so) {
    // Our own failure to reach the mutex is not the application's malfunction.
    ker_set_error(ENOENT, "critical section entered without an attached application and its mutexes");
    return -1;
  }
  int32_t oid = -1;
  uint32_t opid = ker_getpid();
  TASKREC* t = nullptr;
  if (id >= 0) {
    int inst = id >> 8, slot = id & 0xFF;
    if (uint32_t(inst) >= u->kprocs || slot >= NSLOTS) return -1;  // unchecked ids never index the table
    t = &ker_instance(inst)->task[slot];
    oid = id;
    opid = t->pid;
  } else if (id < -3) {
    return -1;
  }
  int tid = ker_gettid();
  if (ker_in_critical()) {  // re-entry by the thread that holds the section
    u->crit_nest++;
    return 0;
  }
  // Sections are short: spin a little before sleeping, so that a task just woken by the
  // holder does not go back to sleep on the section its waker is about to leave (a sleeper
  // woken on a busy machine waits for a CPU, and the section with it: the RTDB lock's holder
  // among the tasks behind it).
  // The holder's thread id is read while the section is held: a try only when it looks free,
  // so that the waiting threads do not take the mutex's memory from the holder at every turn.
  constexpr int CRIT_SPINS = 1000;
  int r = EBUSY;
  for (int i = 0; i < CRIT_SPINS && r == EBUSY; i++) {
    if (i == 0 || __atomic_load_n(&so->crit_tid, __ATOMIC_RELAXED) == 0) r = pthread_mutex_trylock(&so->crit);
#if defined(__x86_64__) || defined(__i386__)
    if (r == EBUSY) __builtin_ia32_pause();
#endif
  }
  if (r == EBUSY) r = deadline ? pthread_mutex_timedlock(&so->crit, deadline) : pthread_mutex_lock(&so->crit);
  if (r == ETIMEDOUT && deadline) return 1;
  if (r == EOWNERDEAD) {
    // The holder died inside: the section is ours and its nesting starts afresh.
    pthread_mutex_consistent(&so->crit);
    u->crit_nest = 0;
  } else if (r != 0) {
    crit_error(u, r, int16_t(oid));
    if (t) t->err = E_CRIT;
    return -1;
  }
  // Made known before anything of the application is read in the section: the RTDB lock's
  // holder takes its own open lock back outside the section when no thread is inside (a fence
  // in both orders, so that one of the two sees the other).
  __atomic_exchange_n(&so->crit_tid, tid, __ATOMIC_SEQ_CST);
  __atomic_store_n(&so->crit_pid, ker_getpid(), __ATOMIC_RELAXED);
  u->crit_owner_id = oid;
  u->crit_owner_pid = opid;
  u->crit_total++;
  uint32_t lim = u->crit_buff_limit ? u->crit_buff_limit : CRIT_BUFF_LIMIT;
  uint32_t ix = u->crit_buff_index % lim;
  st16(kp<uint8_t>(u->crit_buff_id) + 2 * ix, uint16_t(int16_t(oid)));
  st32(kp<uint8_t>(u->crit_buff_pid) + 4 * ix, opid);
  u->crit_buff_index = (ix + 1) % lim;
  u->crit_buff_count++;
  u->crit_nest++;
  return 0;
}

bool ker_section_idle() {
  SYNCOBJ* so = ker_state().sync;
  return so && __atomic_load_n(&so->crit_tid, __ATOMIC_SEQ_CST) == 0;
}

// The time ms milliseconds from now on the clock.
static timespec after_ms(clockid_t clock, uint32_t ms) {
  timespec t{};
  clock_gettime(clock, &t);
  t.tv_sec += time_t(ms / 1000);
  t.tv_nsec += long(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

int ker_enter_critical(int16_t id) { return enter_critical(id, nullptr); }

int ker_enter_critical_timed(int16_t id, uint32_t ms) {
  timespec dl = after_ms(CLOCK_REALTIME, ms);
  return enter_critical(id, &dl);
}

int ker_leave_critical(int16_t id) {
  LayerState& s = ker_state();
  UGD* u = s.app;
  SYNCOBJ* so = s.sync;
  // Only the holding thread may leave, and never below zero.
  if (!u || !so || !ker_in_critical() || u->crit_nest == 0) return -1;
  if (--u->crit_nest > 0) return 0;
  u->crit_owner_id = -1;
  u->crit_owner_pid = 0;
  __atomic_store_n(&so->crit_pid, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&so->crit_tid, 0, __ATOMIC_RELEASE);
  int r = pthread_mutex_unlock(&so->crit);
  if (r != 0) crit_error(u, r, id);
  flush_deferred();
  return 0;
}

// ---- task events ----

static KEVENT* event_of(int inst, int slot) {
  LayerState& s = ker_state();
  if (!s.app || !s.sync || uint32_t(inst) >= s.app->kprocs || uint32_t(slot) >= uint32_t(NSLOTS)) return nullptr;
  return &s.sync->events()[inst * NSLOTS + slot];
}

KEVENT* ker_task_event(int16_t id) { return id < 0 ? nullptr : event_of(id >> 8, id & 0xFF); }

uint32_t ker_event_look(int16_t id) {
  KEVENT* e = id < 0 ? nullptr : event_of(id >> 8, id & 0xFF);
  return e ? __atomic_load_n(&e->look, __ATOMIC_ACQUIRE) : LOOK_NONE;
}

void ker_set_event_look(int16_t id, uint32_t look) {
  KEVENT* e = id < 0 ? nullptr : event_of(id >> 8, id & 0xFF);
  if (e && __atomic_load_n(&e->look, __ATOMIC_RELAXED) != look) __atomic_store_n(&e->look, look, __ATOMIC_SEQ_CST);
}

int ker_signal_event(int inst, int slot) {
  KEVENT* e = event_of(inst, slot);
  if (!e || !__atomic_load_n(&e->exists, __ATOMIC_ACQUIRE)) return ENOENT;
  // Set, then look for a sleeper: a waiter counts itself before it sleeps and sleeps only while
  // the word is clear, so one of the two sees the other.
  // A word that was set already has its wake-up on the way. (Looked at first: a task watching
  // its event reads the word, and only a change should take the word from it.)
  if (__atomic_load_n(&e->word, __ATOMIC_ACQUIRE) != 0 || __atomic_exchange_n(&e->word, 1u, __ATOMIC_SEQ_CST) != 0)
    return 0;
  if (__atomic_load_n(&e->sleepers, __ATOMIC_SEQ_CST) == 0) return 0;  // awake: it sees the word
  if (ker_in_critical() && t_ndeferred < 64) t_deferred[t_ndeferred++] = &e->word;
  else futex(&e->word, FUTEX_WAKE, 1);
  return 0;
}

uint8_t* ker_event_row(int16_t id) {
  UGD* u = ker_state().app;
  if (!u || id < 0) return nullptr;
  uint32_t inst = uint32_t(id) >> 8, slot = uint32_t(id) & 0xFF;
  if (inst >= u->kprocs || slot >= uint32_t(NSLOTS)) return nullptr;
  uint32_t rowlen = u->kprocs * NSLOTS * 4;
  return kp<uint8_t>(u->event_tab) + (inst * NSLOTS + slot) * rowlen;
}

int ker_open_task_events(TASKREC* t) {
  if (!t) return 0;
  UGD* u = ker_state().app;
  uint8_t* row = ker_event_row(t->taskid);
  if (!u || !row) return -1;
  for (uint32_t i = 0; i < u->kprocs; i++)
    for (int sl = 0; sl < NSLOTS; sl++) {
      KEVENT* e = event_of(int(i), sl);
      uint32_t h = e && __atomic_load_n(&e->exists, __ATOMIC_ACQUIRE) ? i * NSLOTS + uint32_t(sl) + 1 : 0;
      st32(row + 4 * (i * NSLOTS + uint32_t(sl)), h);
    }
  return 0;
}

int ker_close_task_events(TASKREC* t) {
  if (!t) return -1;
  UGD* u = ker_state().app;
  uint8_t* row = ker_event_row(t->taskid);
  if (!u || !row) return -1;
  for (uint32_t i = 0; i < u->kprocs * NSLOTS; i++) st32(row + 4 * i, 0);
  return 0;
}

// Sleep while the event's word is clear, counted as a sleeper; the futex call's result. A waker
// that died between setting the word and its wake-up would leave the word set, and later signals
// take a set word for a wake-up on its way: no sleep lasts longer than EVENT_RECHECK_MS, so that
// the word is looked at again.
constexpr long EVENT_RECHECK_MS = 200;
static long sleep_on(KEVENT* e, const timespec* rel) {
  const timespec cap{0, EVENT_RECHECK_MS * 1000000L};
  if (!rel || rel->tv_sec > 0 || rel->tv_nsec > cap.tv_nsec) rel = &cap;
  __atomic_fetch_add(&e->sleepers, 1u, __ATOMIC_SEQ_CST);
  long r = futex(&e->word, FUTEX_WAIT, 0, rel);
  int err = errno;
  __atomic_fetch_sub(&e->sleepers, 1u, __ATOMIC_SEQ_CST);
  errno = err;
  return r;
}

int ker_set_own_event(int16_t id, int set) {
  KEVENT* e = event_of(id >> 8, id & 0xFF);
  if (id < 0 || !e) return -1;
  if (set) return ker_signal_event(id >> 8, id & 0xFF);
  __atomic_store_n(&e->word, 0u, __ATOMIC_RELEASE);
  return 0;
}

int ker_wait_own_event(int16_t id) {
  if (id < 0 || !ker_event_row(id)) return -1;
  KEVENT* e = event_of(id >> 8, id & 0xFF);
  if (!e) return -1;
  for (;;) {
    if (__atomic_exchange_n(&e->word, 0u, __ATOMIC_ACQ_REL) != 0) return 0;  // auto-reset
    long r = sleep_on(e, nullptr);
    if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return errno;
  }
}

bool ker_watch_own_event(int16_t id, uint32_t us, bool (*done)(const void*), const void* arg) {
  KEVENT* e = id < 0 ? nullptr : event_of(id >> 8, id & 0xFF);
  if (!e || !ker_event_row(id)) return false;
  timespec t0{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (uint32_t i = 1;; i++) {
    if (__atomic_load_n(&e->word, __ATOMIC_ACQUIRE) != 0 && __atomic_exchange_n(&e->word, 0u, __ATOMIC_ACQ_REL) != 0)
      return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0) {
      if (done && done(arg)) return true;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (int64_t(now.tv_sec - t0.tv_sec) * 1000000000 + (now.tv_nsec - t0.tv_nsec) >= int64_t(us) * 1000) return false;
      if (i % 256 == 0) sched_yield();  // a waker sharing this CPU gets to run
    }
  }
}

int ker_wait_own_event_for(int16_t id, uint32_t ms) { return ker_wait_own_event_us(id, uint64_t(ms) * 1000u); }

int ker_wait_own_event_us(int16_t id, uint64_t us) {
  if (id < 0 || !ker_event_row(id)) return -1;
  KEVENT* e = event_of(id >> 8, id & 0xFF);
  if (!e) return -1;
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += time_t(us / 1000000u);
  end.tv_nsec += long(us % 1000000u) * 1000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (__atomic_exchange_n(&e->word, 0u, __ATOMIC_ACQ_REL) != 0) return 0;  // auto-reset
    timespec now, left;
    clock_gettime(CLOCK_MONOTONIC, &now);
    left.tv_sec = end.tv_sec - now.tv_sec;
    left.tv_nsec = end.tv_nsec - now.tv_nsec;
    if (left.tv_nsec < 0) {
      left.tv_sec--;
      left.tv_nsec += 1000000000L;
    }
    if (left.tv_sec < 0) return ETIMEDOUT;
    long r = sleep_on(e, &left);
    if (r < 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return errno;
  }
}

int ker_wake_task(int16_t caller, int16_t target) {
  if (target < 0) return -1;
  int ti = target >> 8, ts = target & 0xFF;
  if (caller == -3) return ker_signal_event(ti, ts);  // opened by name, signalled, closed
  if (caller == -1 || caller == -2) {
    TASKREC* me = ker_task_by_pid(ker_getpid());
    if (!me) return -1;
    caller = me->taskid;
  }
  UGD* u = ker_state().app;
  uint8_t* row = ker_event_row(caller);
  if (!u || !row || uint32_t(ti) >= u->kprocs || ts >= NSLOTS) return -1;
  if (ld32(row + 4 * (uint32_t(ti) * NSLOTS + uint32_t(ts))) == 0) return ENOENT;
  return ker_signal_event(ti, ts);
}
