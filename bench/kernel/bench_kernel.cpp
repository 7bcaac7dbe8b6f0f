// Kernel benchmark: round trips between two tasks on one CPU and on two (against a raw futex
// ping-pong in the same placement), one write woken in many waiting tasks (against the same
// fan-out over futex words), and many writers under the RTDB lock (against a process-shared
// mutex). Each figure is printed with its ratio and the goal the kernel is held to.
//
// usage: bench_kernel [-r ROUNDS] [-f ROUNDS] [-m MS] [-w MS] [-p RUNS] [-n N,N] [-c CPU,CPU] [-s rfc]
//   -r  round trips per case (default 20000; the 60000-byte mailbox does a tenth of them)
//   -f  fan-out rounds per N (default 2000)
//   -m  milliseconds of each contention run that count (default 200)
//   -w  milliseconds at the start of each contention run that do not count (default 100)
//   -p  contention runs per N, each after a run of one writer; medians (default 5)
//   -n  the numbers of writers of the contention case, 1 to 16 (default 1,4,16)
//   -c  the two CPUs of the two-CPU placement, the first also the one-CPU placement (default:
//       the two idlest CPUs over 300 ms at the start)
//   -s  the cases to run, of "rfc" (round trips, fan-out, contention; default all)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_cases.h"

using namespace kb;

namespace {

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

struct OPTS {
  int rounds = 20000, fan_rounds = 2000, con_ms = 200, con_warm_ms = 100, con_pairs = 5;
  int cpu_a = -1, cpu_b = -1;
  std::string cases = "rfc";
  std::vector<int> writers = {1, 4, 16};
};

// "N,N,...": each 1 to 16.
bool parse_writers(const char* s, std::vector<int>* out) {
  out->clear();
  for (const char* p = s; *p;) {
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    if (end == p || n < 1 || n > 16 || out->size() >= 8) return false;
    out->push_back(int(n));
    p = *end == ',' ? end + 1 : end;
    if (*end && *end != ',') return false;
  }
  return !out->empty();
}

bool parse(int argc, char** argv, OPTS* o) {
  int c;
  while ((c = getopt(argc, argv, "r:f:m:w:p:n:c:s:")) != -1) {
    switch (c) {
      case 'r': o->rounds = std::atoi(optarg); break;
      case 'f': o->fan_rounds = std::atoi(optarg); break;
      case 'm': o->con_ms = std::atoi(optarg); break;
      case 'w': o->con_warm_ms = std::atoi(optarg); break;
      case 'p': o->con_pairs = std::atoi(optarg); break;
      case 'n':
        if (!parse_writers(optarg, &o->writers)) return false;
        break;
      case 'c':
        if (std::sscanf(optarg, "%d,%d", &o->cpu_a, &o->cpu_b) != 2 || o->cpu_a == o->cpu_b) return false;
        break;
      case 's': o->cases = optarg; break;
      default: return false;
    }
  }
  if (o->rounds < 100 || o->fan_rounds < 10 || o->con_ms < 10 || o->con_warm_ms < 0 || o->con_pairs < 1) return false;
  return optind == argc;
}

bool allowed(const std::vector<int>& cpus, int c) {
  for (int x : cpus)
    if (x == c) return true;
  return false;
}

void print_rt(const char* placement, const RT_RESULT& r) {
  static const char* label[] = {"futex ping-pong (floor)", "tag round trip", "mailbox round trip, 100 B",
                                "mailbox round trip, 60000 B"};
  static const double goal[] = {0, 1.5, 1.5, 0};
  double floor = r.s[RT_FUTEX].median_ns;
  for (int i = 0; i < RT_CASES; i++) {
    double x = r.s[i].median_ns / floor;
    std::printf("%-9s %-28s %10.2f %10.2f %8.2f", placement, label[i], r.s[i].median_ns / 1000, r.s[i].p99_ns / 1000, x);
    if (goal[i] > 0) std::printf("   <= %.1f  %s", goal[i], verdict(x <= goal[i]));
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  OPTS o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: bench_kernel [-r ROUNDS>=100] [-f ROUNDS>=10] [-m MS>=10] [-w MS>=0] [-p RUNS>=1] [-n N,N (1..16)] [-c CPU,CPU] [-s rfc]\n");
    return 2;
  }
  std::vector<int> cpus = allowed_cpus();
  if (cpus.empty()) {
    std::fprintf(stderr, "bench_kernel: the CPUs of this process are not known\n");
    return 1;
  }
  if (o.cpu_a < 0) {
    // The two idlest CPUs of the moment: on a shared machine a busy CPU measures its other load.
    std::vector<int> idle = by_idleness(cpus, 300);
    o.cpu_a = idle[0];
    o.cpu_b = idle.size() > 1 ? idle[1] : -1;
  } else if (!allowed(cpus, o.cpu_a) || !allowed(cpus, o.cpu_b)) {
    std::fprintf(stderr, "bench_kernel: CPU %d or %d is not one this process may run on\n", o.cpu_a, o.cpu_b);
    return 2;
  }
  BENCH_APP app;
  std::string err;
  if (app_create(&app, &err) < 0) {
    std::fprintf(stderr, "bench_kernel: %s\n", err.c_str());
    return 1;
  }
  int bad = 0;
  std::printf("bench_kernel: %ld CPUs online, %zu usable; one CPU: %d; two CPUs: ", sysconf(_SC_NPROCESSORS_ONLN),
              cpus.size(), o.cpu_a);
  if (o.cpu_b >= 0) std::printf("%d and %d\n\n", o.cpu_a, o.cpu_b);
  else std::printf("none\n\n");

  if (o.cases.find('r') != std::string::npos) {
  std::printf("Round trips, %d rounds (60000 B: %d); times in us, ratio to the floor of the same placement\n",
              o.rounds, o.rounds / 10);
  std::printf("%-9s %-28s %10s %10s %8s   %s\n", "placement", "case", "median", "p99", "x floor", "goal");
  RT_RESULT rt;
  if (rt_run(app, o.cpu_a, o.cpu_a, o.rounds, &rt) == 0) print_rt("one CPU", rt);
  else bad = 1, std::printf("one CPU   (failed)\n");
  if (o.cpu_b < 0) std::printf("two CPUs  skipped: this process may run on one CPU only\n");
  else if (rt_run(app, o.cpu_a, o.cpu_b, o.rounds, &rt) == 0) print_rt("two CPUs", rt);
  else bad = 1, std::printf("two CPUs  (failed)\n");
  }

  if (o.cases.find('f') != std::string::npos) {
  std::printf("\nFan-out: one write, N tasks waiting on the tag, each answers with a tag of its own;\n"
              "time until the last answer reached the writer, %d rounds, in us\n", o.fan_rounds);
  std::printf("%3s %12s %10s %12s %10s %8s   %s\n", "N", "kernel med", "p99", "futex med", "p99", "ratio", "goal");
  for (int n : {1, 4, 16}) {
    FAN_RESULT f;
    if (fan_run(app, cpus, n, o.fan_rounds, &f) < 0) {
      bad = 1;
      std::printf("%3d (failed)\n", n);
      continue;
    }
    double x = f.kernel.median_ns / f.futex.median_ns;
    std::printf("%3d %12.2f %10.2f %12.2f %10.2f %8.2f", n, f.kernel.median_ns / 1000, f.kernel.p99_ns / 1000,
                f.futex.median_ns / 1000, f.futex.p99_ns / 1000, x);
    if (n == 16) std::printf("   <= 2.0  %s", verdict(x <= 2.0));
    std::printf("\n");
  }
  }

  if (o.cases.find('c') != std::string::npos) {
  std::printf("\nContention: N tasks writing their own tags, each write under the RTDB lock; medians of %d runs\n"
              "of the writes per second of all tasks over %d ms after the first %d ms, against a process-shared\n"
              "mutex and against one task writing under the lock right before each run (\"from start\": the\n"
              "same ratio with the first %d ms counted); the least share of one task against the mean share,\n"
              "over all runs\n", o.con_pairs, o.con_ms, o.con_warm_ms, o.con_warm_ms);
  std::printf("%3s %12s %12s %8s %12s %7s   %-13s %10s   %9s   %s\n", "N", "kernel", "mutex", "x mutex", "one task", "x one",
              "goal", "from start", "min share", "goal");
  for (int n : o.writers) {
    CON_RESULT c;
    if (con_run(app, n, o.con_warm_ms, o.con_ms, o.con_pairs, &c) < 0) {
      bad = 1;
      std::printf("%3d (failed)\n", n);
      continue;
    }
    double x1 = c.x_one;
    uint64_t total = 0, least = UINT64_MAX;
    for (uint64_t k : c.shares) total += k, least = std::min(least, k);
    double share = total ? double(least) * double(c.shares.size()) / double(total) : 0;
    std::printf("%3d %12.0f %12.0f %8.2f %12.0f %7.2f", n, c.kernel_per_s, c.mutex_per_s, c.kernel_per_s / c.mutex_per_s,
                c.one_per_s, x1);
    if (n > 1)
      std::printf("   >= 1.0 %-6s %10.2f   %9.2f   >= 0.25 %s", verdict(x1 >= 1.0), c.x_one_start, share, verdict(share >= 0.25));
    std::printf("\n");
    if (n == 1)
      std::printf("    the lock alone: one task writes %.0f per s without it, %.0f with it (x %.2f)\n", c.nolock_per_s,
                  c.kernel_per_s, c.kernel_per_s / c.nolock_per_s);
    else {
      std::printf("    shares x mean:");
      for (uint64_t k : c.shares) std::printf(" %.2f", total ? double(k) * double(c.shares.size()) / double(total) : 0);
      std::printf("\n");
    }
  }
  }
  app_destroy(&app);
  return bad;
}
