// Shared helpers of the kernel benchmark (bench_common.h).
#include "bench_common.h"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace kb {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The exchange consumes the event. If fwake sets the word after it, FUTEX_WAIT finds 1 instead of
// the expected 0 and returns at once, so that wake is not lost. The loop also absorbs spurious
// returns. Events do not count up: two fwake calls before one fwait release it once.
void fwait(uint32_t* w) {
  while (__atomic_exchange_n(w, 0u, __ATOMIC_ACQ_REL) == 0) syscall(SYS_futex, w, FUTEX_WAIT, 0, nullptr, nullptr, 0);
}

void fwake(uint32_t* w) {
  // The store must precede the wake, or a woken waiter could still read 0 and sleep again.
  __atomic_store_n(w, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

STATS stats(std::vector<uint64_t>& v) {
  STATS s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper middle sample: 200 samples give index 100 for the median
  // and 198 for the 99th percentile.
  s.median_ns = double(v[v.size() / 2]);
  s.p99_ns = double(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  return s;
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) < 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

int pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set);
}

// Idle and total jiffies of every CPU.
static std::map<int, std::pair<uint64_t, uint64_t>> cpu_times() {
  std::map<int, std::pair<uint64_t, uint64_t>> m;
  FILE* f = std::fopen("/proc/stat", "r");
  if (!f) return m;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    int cpu;
    unsigned long long v[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) < 5)
      continue;
    uint64_t total = 0;
    for (unsigned long long x : v) total += x;
    // Time waiting for I/O (v[4]) counts as idle, since the CPU could run a task then.
    m[cpu] = {v[3] + v[4], total};
  }
  std::fclose(f);
  return m;
}

std::vector<int> by_idleness(const std::vector<int>& cpus, int ms) {
  auto a = cpu_times();
  usleep(useconds_t(ms) * 1000);
  auto b = cpu_times();
  std::vector<std::pair<double, int>> idle;
  for (int c : cpus) {
    double share = 0;
    // A CPU missing from either snapshot, or whose total did not advance, keeps share 0 and ranks
    // with the busiest; the test also prevents a division by zero.
    if (a.count(c) && b.count(c) && b[c].second > a[c].second)
      share = double(b[c].first - a[c].first) / double(b[c].second - a[c].second);
    idle.push_back({-share, c});
  }
  // Shares are negated, so 90% idle (-0.9) sorts before 20% (-0.2). Stability keeps the caller's
  // order among equals.
  std::stable_sort(idle.begin(), idle.end(), [](auto& x, auto& y) { return x.first < y.first; });
  std::vector<int> out;
  for (auto& p : idle) out.push_back(p.second);
  return out;
}

void* shared_alloc(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

int app_create(BENCH_APP* app, std::string* err) {
  KVA_DEF def;
  def.name = kvkit::unique_name("KB");
  def.app_dir = "/tmp";
  def.domains = {{"BENCH", ""}};
  def.users = {{"USER", "BENCH"}};
  // The order fixes the type numbers that value_tag (1) and mbx_tag (2) build into their tags.
  def.types = {{"VALUE", KV_LONG, uint16_t(NVALUES), 0, 1}, {"BOX", KV_MAILBOX, 2, 0, 1}};
  int slot = kvkit::create_app(def, err);
  if (slot < 0) return slot;
  // Filled in only on success, so app_destroy does nothing after a failed creation.
  app->name = def.name;
  app->slot = slot;
  return 0;
}

void app_destroy(BENCH_APP* app) {
  if (app->name.empty()) return;
  kvkit::scrub(app->name, app->slot);
  app->name.clear();
}

int16_t reg_task(const BENCH_APP& app, int n) {
  char name[8];
  std::snprintf(name, sizeof name, "T%d", n);
  int id = kv_register_task_in(name, "benchmark", app.name.c_str(), "BENCH", "USER");
  if (id < 0) {
    std::fprintf(stderr, "bench_kernel: registration of %s failed (%d)\n", name, id);
    _exit(1);
  }
  return int16_t(id);
}

pid_t spawn(const std::function<int()>& fn) {
  pid_t p = fork();
  // _exit keeps the child from running the parent's exit handlers or flushing its inherited stdio
  // buffers a second time.
  if (p == 0) _exit(fn());
  return p;
}

int run_children(std::vector<pid_t>& pids, int limit_s) {
  uint64_t end = now_ns() + uint64_t(limit_s) * 1000000000u;
  int bad = 0;
  size_t left = 0;
  for (pid_t p : pids) left += p > 0;
  // A failed fork makes the result -1, but the children that did start are still waited for.
  for (pid_t p : pids) bad |= p <= 0;
  while (left) {
    for (pid_t& p : pids) {
      if (p <= 0) continue;
      int st = 0;
      pid_t r = waitpid(p, &st, WNOHANG);
      if (r == 0) continue;
      if (r < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) bad = 1;
      // Zero marks a reaped child, so its pid is neither waited for nor killed again.
      p = 0;
      left--;
    }
    // Tested before the deadline, so a last child reaped in this pass is not reported as a
    // timeout.
    if (!left) break;
    if (now_ns() > end) {
      std::fprintf(stderr, "bench_kernel: a case took more than %d s; its processes are killed\n", limit_s);
      for (pid_t& p : pids)
        if (p > 0) {
          kill(p, SIGKILL);
          waitpid(p, nullptr, 0);
          p = 0;
        }
      return -1;
    }
    usleep(2000);
  }
  pids.clear();
  return bad ? -1 : 0;
}

}  // namespace kb
