// Statefix's clock (with the shortened second for tests) and the processes it judges and
// terminates. A process id alone does not name a process: the system gives ids out again, so
// a task's process is the id together with the start time recorded at registration, and a
// termination goes through a pidfd opened before that check.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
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

bool sf_proc_exists(uint32_t pid, uint64_t start) { return ker_proc_alive(pid, start); }

static int pidfd_open_(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0)); }
static int pidfd_signal(int fd, int sig) { return int(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Wait until the process behind the pidfd has ended (its pidfd turns readable).
static bool ended(int fd, uint32_t ms) {
  pollfd p{fd, POLLIN, 0};
  uint32_t t0 = sf_ticks();
  for (;;) {
    uint32_t spent = sf_ticks() - t0;
    if (spent >= ms) return poll(&p, 1, 0) > 0;
    int n = poll(&p, 1, int(ms - spent));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

int sf_terminate(uint32_t pid, uint64_t start) {
  if (pid == 0 || pid > uint32_t(INT32_MAX) || pid == uint32_t(getpid())) return 1;
  int fd = pidfd_open_(pid_t(pid));
  if (fd < 0) return 1;
  // The pidfd holds the process: from here on the id cannot pass to another one.
  char state = 0;
  uint64_t st = ker_proc_start(pid, &state);
  if (st == 0 || (start && st != start)) {
    close(fd);
    return 1;
  }
  if (state == 'Z' || state == 'X') {
    close(fd);
    return 0;  // it has ended already
  }
  int r = 2;
  // A task gets the chance to end in order; one that does not is killed.
  if (pidfd_signal(fd, SIGTERM) == 0 || errno == ESRCH) {
    if (ended(fd, 1000)) r = 0;
    else if ((pidfd_signal(fd, SIGKILL) == 0 || errno == ESRCH) && ended(fd, 2000)) r = 0;
  }
  close(fd);
  return r;
}
