// What the kernel benchmark's cases share: the clock, futex words, CPU placement, sample
// statistics, the bench application and its tags, and child processes that are always reaped.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kb {

uint64_t now_ns();

// Auto-reset futex events between processes: fwake sets the word and wakes one sleeper,
// fwait sleeps until the word is set and clears it.
void fwait(uint32_t* w);
void fwake(uint32_t* w);

// Median and 99th percentile of a set of samples (nanoseconds); sorts the samples.
struct STATS {
  double median_ns = 0;
  double p99_ns = 0;
};
STATS stats(std::vector<uint64_t>& v);

// The CPUs this process may run on, and pinning of the calling process to one of them.
std::vector<int> allowed_cpus();
int pin_to(int cpu);
// The allowed CPUs ordered from the idlest to the busiest over the next ms milliseconds (from
// /proc/stat; in the given order when it cannot be read): the machine may be shared.
std::vector<int> by_idleness(const std::vector<int>& cpus, int ms);

// Zero-filled memory shared with the children forked afterwards.
void* shared_alloc(size_t size);

// The bench application: data type 1 holds NVALUES long tags, type 2 two mailboxes. Task
// names "T0", "T1", ... are reused by every case, so the 31 slots of the instance suffice.
constexpr int NVALUES = 64;
inline uint32_t value_tag(int i) { return uint32_t(i) << 16 | 1u; }
inline uint32_t mbx_tag(int i) { return uint32_t(i) << 16 | 2u; }
struct BENCH_APP {
  std::string name;
  int slot = -1;
};
int app_create(BENCH_APP* app, std::string* err);
void app_destroy(BENCH_APP* app);
// Register task "T<n>" of the bench application; the child ends with status 1 when it cannot.
int16_t reg_task(const BENCH_APP& app, int n);

// Child processes running fn; run_children waits for every one of them, at most limit_s
// seconds (then they are killed), and reaps them all. 0 when every child ended with status 0.
pid_t spawn(const std::function<int()>& fn);
int run_children(std::vector<pid_t>& pids, int limit_s);

}  // namespace kb
