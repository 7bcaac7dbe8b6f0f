// Fan-out: one writer and n waiting tasks, each a process asleep in kv_change_wait on the same
// tag. A round is the writer's write until the last waiter's answer (a tag of its own) has
// reached the writer; the same round through n futex words is the floor of the same run.
#include <sys/mman.h>
#include <unistd.h>

#include "bench_cases.h"
#include "kvkernel.h"

namespace kb {
namespace {

constexpr int MAXN = 16;
constexpr int WARMUP = 50;
const uint32_t TRIG = value_tag(2);
uint32_t answer_tag(int i) { return value_tag(3 + i); }

struct FAN_SHARED {
  uint32_t ready;
  uint32_t trig[MAXN], ans[MAXN], wake;
  FAN_RESULT res;
};

int waiter(const BENCH_APP& app, FAN_SHARED* sh, int i, int rounds) {
  for (int r = 0; r < rounds + WARMUP; r++) {
    fwait(&sh->trig[i]);
    __atomic_store_n(&sh->ans[i], 1u, __ATOMIC_RELEASE);
    fwake(&sh->wake);
  }
  int16_t t = reg_task(app, 1 + i);
  __atomic_fetch_add(&sh->ready, 1u, __ATOMIC_ACQ_REL);
  uint32_t trig = TRIG, ans = answer_tag(i);
  for (int r = 0; r < rounds + WARMUP; r++) {
    int pos = 0;
    KV_VALUE v{};
    if (kv_change_wait(t, &trig, 1, &pos, &v) < 0) return 2;
    if (kv_write(t, &ans, 1, &v.l) < 0) return 2;
  }
  kv_exit_task(t);
  return 0;
}

int writer(const BENCH_APP& app, FAN_SHARED* sh, int n, int rounds) {
  std::vector<uint64_t> d;
  d.reserve(size_t(rounds));
  for (int r = 0; r < rounds + WARMUP; r++) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < n; i++) fwake(&sh->trig[i]);
    for (;;) {
      int got = 0;
      for (int i = 0; i < n; i++) got += __atomic_load_n(&sh->ans[i], __ATOMIC_ACQUIRE) != 0;
      if (got == n) break;
      fwait(&sh->wake);
    }
    if (r >= WARMUP) d.push_back(now_ns() - t0);
    for (int i = 0; i < n; i++) __atomic_store_n(&sh->ans[i], 0u, __ATOMIC_RELAXED);
  }
  sh->res.futex = stats(d);
  int16_t t = reg_task(app, 0);
  // Every waiter is a task before the first write, so that each write flags all of them.
  uint64_t limit = now_ns() + 30000000000ull;
  while (__atomic_load_n(&sh->ready, __ATOMIC_ACQUIRE) < uint32_t(n)) {
    if (now_ns() > limit) return 3;
    usleep(200);  // a waiter may share this CPU
  }
  std::vector<uint32_t> ans(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) ans[size_t(i)] = answer_tag(i);
  uint32_t trig = TRIG;
  int32_t v = 0;
  d.clear();
  for (int r = 0; r < rounds + WARMUP; r++) {
    v++;
    uint64_t t0 = now_ns();
    if (kv_write(t, &trig, 1, &v) < 0) return 2;
    for (int got = 0, pos = 0; got < n; got++) {
      KV_VALUE a{};
      if (kv_change_wait(t, ans.data(), n, &pos, &a) < 0) return 2;
    }
    if (r >= WARMUP) d.push_back(now_ns() - t0);
  }
  sh->res.kernel = stats(d);
  kv_exit_task(t);
  return 0;
}

}  // namespace

int fan_run(const BENCH_APP& app, const std::vector<int>& cpus, int n, int rounds, FAN_RESULT* out) {
  if (n < 1 || n > MAXN || cpus.empty()) return -1;
  auto* sh = static_cast<FAN_SHARED*>(shared_alloc(sizeof(FAN_SHARED)));
  if (!sh) return -1;
  size_t nc = cpus.size();
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++)
    pids.push_back(spawn([&, i] { return pin_to(cpus[size_t(i + 1) % nc]) < 0 ? 4 : waiter(app, sh, i, rounds); }));
  pids.push_back(spawn([&] { return pin_to(cpus[0]) < 0 ? 4 : writer(app, sh, n, rounds); }));
  int r = run_children(pids, 300);
  if (r == 0) *out = sh->res;
  munmap(sh, sizeof(FAN_SHARED));
  return r;
}

}  // namespace kb
