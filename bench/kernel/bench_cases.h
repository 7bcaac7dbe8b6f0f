// The three cases of the kernel benchmark: round trips between two pinned processes, one
// write woken in many waiting tasks, and many writers under the RTDB lock.
#pragma once
#include "bench_common.h"

namespace kb {

// Round trips between two tasks A and B pinned to cpu_a and cpu_b (the same CPU or two).
enum { RT_FUTEX, RT_TAG, RT_MBX100, RT_MBX60000, RT_CASES };
struct RT_RESULT {
  STATS s[RT_CASES];
};
int rt_run(const BENCH_APP& app, int cpu_a, int cpu_b, int rounds, RT_RESULT* out);

// One writer and n waiting tasks: the time from the write until the last waiter's answer has
// reached the writer, through the kernel and through futex words.
struct FAN_RESULT {
  STATS kernel, futex;
};
int fan_run(const BENCH_APP& app, const std::vector<int>& cpus, int n, int rounds, FAN_RESULT* out);

// n writers of their own tags, each write under the RTDB lock, against the same loop over a
// process-shared mutex: writes per second in total, and each writer's count. The same loop of
// one writer is measured right before each run (one_per_s), and for n = 1 also without the lock
// (nolock_per_s). pairs runs, each counting the writes of ms milliseconds after the first
// warm_ms; the figures are medians (x_one the median of the ratios of each run to its one
// writer, x_one_start the same over the whole run, the start included), the shares are summed
// over the runs. The writers are placed by the scheduler.
struct CON_RESULT {
  double kernel_per_s = 0, mutex_per_s = 0, one_per_s = 0, nolock_per_s = 0, x_one = 0, x_one_start = 0;
  std::vector<uint64_t> shares;
};
int con_run(const BENCH_APP& app, int n, int warm_ms, int ms, int pairs, CON_RESULT* out);

}  // namespace kb
