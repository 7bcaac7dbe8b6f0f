// The task calls of the kernel: registration and exit, the task's identity and info record,
// the termination test, errors, environment and time, the RTDB lock and signals; and the
// operation frame every other call runs in.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "kvk_internal.h"

namespace kvk {

int op_begin(Op& op, int16_t task, bool wait_lock) {
  op.id = task;
  op.in = ker_find_instance(task);
  op.t = ker_caller_record(op.in, task);
  if (!op.t) return -1;
  op.inst = task >> 8;
  if (ker_enter_critical(task) < 0) {
    op.t->err = KV_E_CRIT;
    return -1;
  }
  UGD* u = app();
  if (wait_lock && ker_lock_busy(op.t)) {
    ker_queue_task(op.t, RQ_LOCK);
    if (int w = ker_wait_for_lock(op.t); w < 0) {
      ker_leave_critical(task);
      op.t->err = w == -2 ? KV_E_TERM : KV_E_CRIT;
      return -1;
    }
    op.took = true;
    op.t->wait_time = ker_ticks();
  }
  if (op.t->nsegmapped < u->nsegs && ker_map_segments(op.t) < 0) {
    op_fail(op, KV_E_MAP);
    return -1;
  }
  return 0;
}

void op_end(Op& op) {
  UGD* u = app();
  if (op.took && op.t->lkct == 0 && u->lockid == ka(op.t)) {
    op.t->TLock += ker_ticks() - op.t->wait_time;
    ker_hand_lock(op.t);
  }
  op.took = false;
  ker_leave_critical(op.id);
}

int op_fail(Op& op, int err) {
  op.t->err = int16_t(err);
  op_end(op);
  return -1;
}

// A task asleep in a change wait or kv_wait leaves the queue; it wakes holding the lock, or
// queued for it when another task holds it (then the holder's release wakes it).
void wake_waiter(TASKREC* t) {
  if (t->req != RQ_READ) return;
  INSTREC* in = ker_task_instance(t);
  ker_unqueue(t);
  if (!ker_task_alive(t)) {
    // Its process died in the wait: it leaves the queue and never gets the lock, which it
    // could not give back.
    t->spare640 &= uint16_t(~WAIT_UNLOCKED);
    t->lkct = 0;
    return;
  }
  if (in) in->Wake |= t->taskbit;
  if (t->spare640 & WAIT_UNLOCKED) {
    // It waited without holding the lock: it wakes without it, its lock count back to 0.
    t->spare640 &= uint16_t(~WAIT_UNLOCKED);
    t->lkct = 0;
    ker_signal_event(t->taskid >> 8, t->taskid & 0xFF);
  } else if (ker_try_lock(t)) {
    // Free or let go: it is its at once.
    ker_signal_event(t->taskid >> 8, t->taskid & 0xFF);
  } else {
    ker_queue_task(t, RQ_LOCK);
  }
}

void post_signal(TASKREC* t, int sig) {
  uint32_t bit = 1u << sig;
  t->sigpend |= bit;
  if (sig == KV_SIG_TERM) {
    t->stat |= ST_TERM;
    // The stop request also ends a wait for the RTDB lock (errno 27): a holder that never
    // lets go must not keep the task from stopping.
    if (t->req == RQ_LOCK) ker_signal_event(t->taskid >> 8, t->taskid & 0xFF);
  }
  if (t->sigmask & bit) wake_waiter(t);
}

bool to_stop(const TASKREC* t, bool* hard) {
  UGD* u = app();
  INSTREC* in = ker_task_instance(t);
  bool gone = !u || u->active == 0 || !in || !(in->running & 1) || !(t->stat & ST_REG);
  if (hard) *hard = gone;
  return gone || u->active != 1 || (t->stat & ST_TERM);
}

// ---- process-local task registry ----

struct Local {
  std::set<uint32_t> armed;  // tags armed by kv_set_wait
};
static std::mutex g_local_mu;
static std::map<int16_t, Local>& locals() {
  static auto* m = new std::map<int16_t, Local>;
  return *m;
}
void local_forget(int16_t id) {
  std::lock_guard<std::mutex> g(g_local_mu);
  locals().erase(id);
}
std::set<uint32_t> local_armed(int16_t id) {
  std::lock_guard<std::mutex> g(g_local_mu);
  auto it = locals().find(id);
  return it == locals().end() ? std::set<uint32_t>{} : it->second.armed;
}
void local_arm(int16_t id, uint32_t tag, bool on) {
  std::lock_guard<std::mutex> g(g_local_mu);
  if (on) locals()[id].armed.insert(tag);
  else if (auto it = locals().find(id); it != locals().end()) it->second.armed.erase(tag);
}

// Clear everything a task left in the data: its change flags, armed waits and watches.
static void clear_task_marks(int inst, uint32_t bit) {
  UGD* u = app();
  for (uint32_t ti = 1; ti < u->ntypes; ti++) {
    DTYPE* d = kp<DTYPE>(u->type_tab) + ti;
    if (!d->count) continue;
    CHGFLAGS* f = kp<CHGFLAGS>((kp<PIDT>(ker_instance(inst)->pidt) + ti)->chg);
    for (uint32_t e = 0; e < d->count; e++) {
      f[e].changed &= ~bit;
      f[e].armed &= ~bit;
    }
  }
  uint8_t* ext = kp<uint8_t>(u->ext_tab) + uint32_t(inst) * INST_EXT_SIZE;
  for (uint32_t k = 0; k < INST_EXT_SIZE / 8; k++) st32(ext + 8 * k + 4, ld32(ext + 8 * k + 4) & ~bit);
}

}  // namespace kvk

using namespace kvk;

// ---- tasks ----

int kv_register_task_in(const char* name, const char* desc, const char* app_name, const char* domain, const char* user) {
  // Not a missing application: this process has no room for the window (an address-space limit).
  if (ker_reserve_window() < 0) return -KV_E_WINDOW;
  int id = ker_register_task(name, desc, app_name, domain, user);
  if (id < 0) return id;
  int16_t tid = int16_t(id);
  TASKREC* t = ker_caller_record(ker_find_instance(tid), tid);
  if (!t || ker_enter_critical(tid) < 0) return -45;
  if (ker_map_segments(t) < 0) {
    // A task that cannot reach every segment of its application is not registered.
    ker_deregister(t);
    ker_leave_critical(tid);
    ker_hold_app(-1);
    return -KV_E_MAP;
  }
  clear_task_marks(id >> 8, t->taskbit);
  t->spare640 = 0;  // no mark of a task that had the slot before
  ker_leave_critical(tid);
  local_forget(tid);
  return id;
}

const char* kv_window_error() {
  static thread_local std::string text;
  if (ker_reserve_window() == 0) return "";
  text = ker_process_error_text();
  // The usual cause, said where it is: the window alone takes 1 GiB of address space.
  if (text.find(std::strerror(ENOMEM)) != std::string::npos)
    text += " (the address space of the process is limited, ulimit -v: the kernel needs 1 GiB of it)";
  return text.c_str();
}

int kv_register_task(const char* name, const char* desc) {
  char a[32], d[32], us[32];
  return kv_register_task_in(name, desc, kv_get_env("KVNAME", a, sizeof a), kv_get_env("KVDOMAIN", d, sizeof d),
                             kv_get_env("KVUSER", us, sizeof us));
}

int kv_exit_task(int16_t task) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  clear_task_marks(op.inst, op.t->taskbit);
  op_end(op);
  local_forget(task);
  return ker_exit_task(task);
}

int kv_get_task_info(int16_t task, KV_TASK_INFO* info) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!info) return op_fail(op, KV_E_BADARG);
  std::memset(info, 0, sizeof *info);
  info->word = op.t->info_word;
  info->status_tag = op.t->status_tag;
  info->msg_tag = op.t->msg_tag;
  std::memcpy(info->app_dir, app()->app_dir, sizeof info->app_dir);
  std::memcpy(info->prog_dir, app()->prog_dir, sizeof info->prog_dir);
  std::memcpy(info->args, op.t->start_text, sizeof info->args);
  info->app_dir[63] = info->prog_dir[63] = info->args[127] = 0;
  op_end(op);
  return 0;
}

static int get_field(int16_t task, char* buf, int size, const char* (*field)(TASKREC*)) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!buf) return op_fail(op, KV_E_BADARG);
  ker_copy(buf, size_t(size), field(op.t));
  op_end(op);
  return 0;
}

// The task record is packed: its fields are read by name, never through a member pointer.
static int get_tag(int16_t task, uint32_t* tag, uint32_t (*field)(const TASKREC*)) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!tag) return op_fail(op, KV_E_BADARG);
  *tag = field(op.t);
  op_end(op);
  return 0;
}

int kv_get_status_tag(int16_t task, uint32_t* tag) {
  return get_tag(task, tag, [](const TASKREC* t) -> uint32_t { return t->status_tag; });
}

int kv_get_msg_tag(int16_t task, uint32_t* tag) {
  return get_tag(task, tag, [](const TASKREC* t) -> uint32_t { return t->msg_tag; });
}

int kv_get_app_dir(int16_t task, char* buf) {
  return get_field(task, buf, 128, [](TASKREC*) -> const char* {
    static thread_local char d[65];
    std::memcpy(d, app()->app_dir, 64);
    d[64] = 0;
    return d;
  });
}

int kv_get_task_args(int16_t task, char* buf) {
  return get_field(task, buf, 128, [](TASKREC* t) -> const char* {
    static thread_local char a[129];
    std::memcpy(a, t->start_text, 128);
    a[128] = 0;
    return a;
  });
}

int kv_get_task_name(int16_t task, char* buf) {
  return get_field(task, buf, 32, [](TASKREC* t) -> const char* { return t->name; });
}

int kv_find_task(int16_t task, const char* name) { return kv_find_task_serial(task, name, nullptr); }

int kv_find_task_serial(int16_t task, const char* name, uint32_t* serial) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!name || !*name) return op_fail(op, KV_E_BADARG);
  UGD* u = app();
  const TASKREC* found = nullptr;
  for (uint32_t k = 0; k < u->kprocs && !found; k++) {
    int i = int((uint32_t(op.inst) + k) % u->kprocs);  // the caller's instance first
    INSTREC* in = ker_instance(i);
    if (!(in->running & 1)) continue;
    int s = ker_find_task_name(in, name);
    if (s >= 0 && (in->task[s].stat & ST_REG)) found = &in->task[s];
  }
  if (!found) return op_fail(op, KV_E_NOTASK);
  int id = found->taskid;
  if (serial) *serial = found->reg_serial;
  op_end(op);
  return id;
}

int kv_task_alive(int16_t task, int16_t other, uint32_t* run) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  TASKREC* t = ker_task_record(ker_find_instance(other), other);
  if (!t) return op_fail(op, KV_E_NOTASK);
  // A process killed without deregistering leaves its record registered: only its process
  // tells whether the task still runs, and which run of it this is.
  bool live = ker_task_alive(t);
  if (run) *run = live ? t->pid : 0;
  op_end(op);
  return live ? 1 : 0;
}

int kv_test_term(int16_t task) {
  UGD* u = app();
  if (task == 0) return !u || u->active == 0 || std::memcmp(u->sig, "KVK", 4) != 0;
  TASKREC* t = ker_caller_record(ker_instance(task >> 8), task);
  if (!u || !t) return 1;
  if (ker_enter_critical(task) < 0) return 1;
  int r = to_stop(t, nullptr) ? 1 : 0;
  ker_leave_critical(task);
  return r;
}

int kv_get_errno(int16_t task) { return ker_get_errno(task); }

// ---- process ----

char* kv_get_env(const char* name, char* buf, int size) { return ker_getenv(name, buf, size); }

int kv_get_time(uint32_t* ms, KV_TIME* t) {
  KER_TIME k{};
  ker_get_time(ms, t ? &k : nullptr);
  if (t) {
    *t = KV_TIME{k.hour, k.minute, k.second, k.hundredths, k.day, k.month, k.year, k.wday, 0};
    static const uint16_t before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (k.year % 4 == 0 && k.year % 100 != 0) || k.year % 400 == 0;
    t->yday = uint16_t(before[(k.month - 1) % 12] + k.day - 1 + (leap && k.month > 2 ? 1 : 0));
  }
  return 0;
}

int kv_get_version() { return KVER_MAJOR << 8 | KVER_MINOR; }

// ---- lock and signals ----

int kv_lock(int16_t task) { return ker_lock(task); }
int kv_unlock(int16_t task) { return ker_unlock(task); }

int kv_mask_signal(int16_t task, int sig, int block) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (sig < 0 || sig > 31) return op_fail(op, KV_E_BADARG);
  uint32_t bit = 1u << sig;
  int prev = (op.t->sigmask & bit) ? 0 : 1;
  if (block) op.t->sigmask &= ~bit;
  else op.t->sigmask |= bit;
  op_end(op);
  return prev;
}

int kv_get_signal(int16_t task) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  uint32_t ready = op.t->sigpend & op.t->sigmask;
  if (!ready) return op_fail(op, KV_E_NOSIGNAL);
  int sig = __builtin_ctz(ready);
  op.t->sigpend &= ~(1u << sig);
  op_end(op);
  return sig;
}

int kv_signal_task(int16_t task, const char* name, int sig) {
  Op op;
  if (op_begin(op, task, false) < 0) return -1;
  if (!name || sig < 0 || sig > 31) return op_fail(op, KV_E_BADARG);
  UGD* u = app();
  TASKREC* target = nullptr;
  for (uint32_t k = 0; k < u->kprocs && !target; k++) {
    INSTREC* in = ker_instance(int((uint32_t(op.inst) + k) % u->kprocs));
    int s = ker_find_task_name(in, name);
    if (s >= 0 && (in->task[s].stat & ST_REG) && (in->running & 1)) target = &in->task[s];
  }
  if (!target) return op_fail(op, KV_E_NOTASK);
  post_signal(target, sig);
  op_end(op);
  return 0;
}
