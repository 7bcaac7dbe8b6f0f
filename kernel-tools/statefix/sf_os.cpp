// Statefix's clock (with the shortened second for tests) and the processes it judges. A
// process id alone does not name a process: the system gives ids out again, so a task's
// process is the id together with the start time recorded at registration.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "statefix.h"

uint32_t sf_second() {
  static uint32_t ms = [] {
    const char* v = std::getenv("STATEFIX_SECOND_MS");
    if (!v || !*v) return 1000u;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return *end == 0 && n >= 1 && n <= 1000 ? uint32_t(n) : 1000u;
  }();
  return ms;
}

uint32_t sf_ticks() { return ker_ticks(); }

void sf_sleep_ms(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

uint32_t sf_lock_limit_ms(const SF_OPTS& o) { return uint32_t(o.lock_limit) * sf_second(); }
uint32_t sf_frozen_checks(const SF_OPTS& o) { return uint32_t(std::max(30L, 10 * o.lock_limit)); }
uint32_t sf_shutdown_checks(const SF_OPTS& o) { return uint32_t(std::max(60L, 10 * o.lock_limit)); }
uint32_t sf_start_timeout_ms(const SF_OPTS& o) { return uint32_t(std::max(30L, 10 * o.lock_limit)) * sf_second(); }
uint32_t sf_starve_ms(const SF_OPTS& o) {
  uint32_t s = sf_second(), lim = sf_lock_limit_ms(o);
  // 6001 ms of a real second, scaled like every other duration.
  return uint64_t(lim) * 1000 > uint64_t(6001) * s ? lim / 2 : 3 * s;
}

bool sf_proc_exists(uint32_t pid, uint64_t start) {
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  if (kill(pid_t(pid), 0) < 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t st = ker_proc_start(pid, &state);
  if (state == 'Z' || state == 'X') return false;  // ended, only not yet reaped
  if (start && st && st != start) return false;    // the id belongs to another process now
  return true;
}
