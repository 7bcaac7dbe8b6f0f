// Contention: n task processes each write a tag of their own in a loop, every write under the
// RTDB lock (kv_lock, kv_write, kv_unlock); the same loop over a process-shared mutex guarding
// a word of each process is the comparison. Both count the writes of all processes together,
// and each writer's share of them. One task's loop without the lock (kv_write alone) gives the
// cost of the lock by itself.
// Only the writes after a first warm_ms count (for the one writer as for n): all writers are
// woken at once at the start, and until they have all queued once the herd measures the
// scheduler. The rate from the start is kept beside it.
// The writers are not pinned: with more writers than CPUs, pinning decides which of them share a
// CPU, and a woken task then waits for its CPU instead of moving to an idle one.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "bench_cases.h"
#include "kvkernel.h"

namespace kb {
namespace {

constexpr int MAXN = 16;

enum PHASE : uint32_t { WARM, COUNT, STOP };

struct CON_SHARED {
  uint32_t ready, go, phase;
  pthread_mutex_t mu;
  uint64_t count[MAXN], from_start[MAXN];
  uint32_t word[MAXN];
};

// Each writer's loop: the writes it does while the phase is COUNT, and all of them.
struct COUNTER {
  CON_SHARED* sh;
  int i;
  uint64_t n = 0, at_count = 0;
  bool counting = false;
  bool go_on() {
    uint32_t p = __atomic_load_n(&sh->phase, __ATOMIC_RELAXED);
    if (p == COUNT && !counting) counting = true, at_count = n;
    return p != STOP;
  }
  void done() {
    sh->count[i] = counting ? n - at_count : 0;
    sh->from_start[i] = n;
  }
};

void wait_go(CON_SHARED* sh) {
  while (__atomic_load_n(&sh->go, __ATOMIC_ACQUIRE) == 0) syscall(SYS_futex, &sh->go, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

int mutex_writer(CON_SHARED* sh, int i) {
  __atomic_fetch_add(&sh->ready, 1u, __ATOMIC_ACQ_REL);
  wait_go(sh);
  COUNTER c{sh, i};
  for (uint32_t v = 1; c.go_on(); v++, c.n++) {
    pthread_mutex_lock(&sh->mu);
    __atomic_store_n(&sh->word[i], v, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&sh->mu);
  }
  c.done();
  return 0;
}

int kernel_writer(const BENCH_APP& app, CON_SHARED* sh, int i, bool lock) {
  int16_t t = reg_task(app, i);
  uint32_t tag = value_tag(i);
  __atomic_fetch_add(&sh->ready, 1u, __ATOMIC_ACQ_REL);
  wait_go(sh);
  COUNTER c{sh, i};
  for (int32_t v = 1; c.go_on(); v++, c.n++) {
    if (lock && kv_lock(t) < 0) return 2;
    if (kv_write(t, &tag, 1, &v) < 0) return 2;
    if (lock && kv_unlock(t) < 0) return 2;
  }
  c.done();
  kv_exit_task(t);
  return 0;
}

enum RUN { MUTEX, KERNEL, KERNEL_NOLOCK };

struct RATE {
  double counted = -1, from_start = -1;
};

// One run of n writers for warm_ms and then ms milliseconds: writes per second of all of them
// over the ms (and from the start); each writer's count of the ms in shares.
RATE one_run(const BENCH_APP& app, int n, int warm_ms, int ms, RUN how, std::vector<uint64_t>* shares = nullptr) {
  auto* sh = static_cast<CON_SHARED*>(shared_alloc(sizeof(CON_SHARED)));
  RATE rate;
  if (!sh) return rate;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutex_init(&sh->mu, &a);
  pthread_mutexattr_destroy(&a);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++)
    pids.push_back(spawn([&, i] { return how == MUTEX ? mutex_writer(sh, i) : kernel_writer(app, sh, i, how == KERNEL); }));
  uint64_t limit = now_ns() + 30000000000ull;
  while (__atomic_load_n(&sh->ready, __ATOMIC_ACQUIRE) < uint32_t(n) && now_ns() < limit) usleep(1000);
  uint64_t t0 = now_ns();
  __atomic_store_n(&sh->go, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, &sh->go, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  usleep(useconds_t(warm_ms) * 1000);
  __atomic_store_n(&sh->phase, uint32_t(COUNT), __ATOMIC_RELAXED);
  uint64_t tc = now_ns();
  usleep(useconds_t(ms) * 1000);
  __atomic_store_n(&sh->phase, uint32_t(STOP), __ATOMIC_RELAXED);
  uint64_t t1 = now_ns();
  if (run_children(pids, 120) == 0) {
    uint64_t total = 0, all = 0;
    for (int i = 0; i < n; i++) total += sh->count[i], all += sh->from_start[i];
    rate.counted = double(total) * 1e9 / double(t1 - tc);
    rate.from_start = double(all) * 1e9 / double(t1 - t0);
    if (shares) shares->assign(sh->count, sh->count + n);
  }
  pthread_mutex_destroy(&sh->mu);
  munmap(sh, sizeof(CON_SHARED));
  return rate;
}

}  // namespace

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int con_run(const BENCH_APP& app, int n, int warm_ms, int ms, int pairs, CON_RESULT* out) {
  if (n < 1 || n > MAXN || pairs < 1) return -1;
  // The load of a shared machine moves within seconds: the one writer of the comparison runs
  // right before each run of the n writers, and the figures are medians of the pairs.
  std::vector<double> mutex, one, nolock, kernel, ratio, ratio_start;
  out->shares.assign(size_t(n), 0);
  for (int p = 0; p < pairs; p++) {
    std::vector<uint64_t> sh;
    mutex.push_back(one_run(app, n, warm_ms, ms, MUTEX).counted);
    RATE o = one_run(app, 1, warm_ms, ms, KERNEL), k = o;
    one.push_back(o.counted);
    if (n == 1) nolock.push_back(one_run(app, 1, warm_ms, ms, KERNEL_NOLOCK).counted);
    if (n > 1) k = one_run(app, n, warm_ms, ms, KERNEL, &sh);
    kernel.push_back(k.counted);
    for (double x : {mutex.back(), one.back(), kernel.back(), k.from_start})
      if (x < 0) return -1;
    if (n == 1 && nolock.back() < 0) return -1;
    ratio.push_back(kernel.back() / one.back());
    ratio_start.push_back(k.from_start / o.from_start);
    for (size_t i = 0; i < sh.size() && i < out->shares.size(); i++) out->shares[i] += sh[i];
  }
  if (n == 1) out->shares = {1};
  out->mutex_per_s = median(mutex);
  out->one_per_s = median(one);
  out->nolock_per_s = median(nolock);
  out->kernel_per_s = median(kernel);
  out->x_one = median(ratio);
  out->x_one_start = median(ratio_start);
  return 0;
}

}  // namespace kb
