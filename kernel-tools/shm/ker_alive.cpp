// The liveness test of task processes on the kernel's hot paths (every wake-up of a waiter
// and every hand-over of the RTDB lock asks it). The full test reads /proc, five system
// calls; here each process keeps a pidfd per task process it has seen, opened and checked
// once against the recorded start time, and then one poll answers: a pidfd turns readable
// when its process ends, zombie included, and it keeps naming that process even when the
// id is given to another one. Whatever the pidfd says is "ended" is confirmed by the full
// test before it counts, so a descriptor closed behind our back can never kill a live task;
// and a descriptor is closed only while it is still the one that was opened.
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "kvshm.h"

namespace {

struct PIDENT {
  uint32_t pid;
  uint64_t start;
  int fd;      // -1: the process is known to have ended
  dev_t dev;   // what fd was when it was opened
  ino_t ino;
  uint64_t seen_ns;  // when it was last found alive (CLOCK_MONOTONIC)
};

constexpr size_t MAX_PIDENTS = 256;

std::mutex g_mu;
std::vector<PIDENT>& entries() {
  static auto* v = new std::vector<PIDENT>;  // never destroyed: tasks may call during exit
  return *v;
}

// Close the entry's descriptor, unless its number has come to name something else.
void close_own(PIDENT& e) {
  struct stat st{};
  if (e.fd >= 0 && fstat(e.fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino) close(e.fd);
  e.fd = -1;
}

int open_pidfd(uint32_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// The coarse clock is read from memory: a look at the age of an answer must cost less than the
// answer.
uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

bool ker_proc_alive_recent(uint32_t pid, uint64_t start, uint32_t us) {
  // The last process this thread found alive, without the lock: the lock's hand-overs ask
  // about the same waiter again and again.
  static thread_local PIDENT last{};
  if (start != 0 && pid != 0) {
    uint64_t now = now_ns();
    if (last.pid == pid && last.start == start && now - last.seen_ns < uint64_t(us) * 1000u) return true;
    std::lock_guard<std::mutex> g(g_mu);
    for (const PIDENT& e : entries())
      if (e.pid == pid && e.start == start && e.fd >= 0 && now - e.seen_ns < uint64_t(us) * 1000u) {
        last = e;
        return true;
      }
  }
  bool alive = ker_proc_alive_fast(pid, start);
  if (alive && start != 0) last = PIDENT{pid, start, -1, 0, 0, now_ns()};
  return alive;
}

bool ker_proc_alive_fast(uint32_t pid, uint64_t start) {
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  // Without a start time an id that comes again names a live process again: nothing is kept.
  if (start == 0) return ker_proc_alive(pid, start);
  std::lock_guard<std::mutex> g(g_mu);
  std::vector<PIDENT>& v = entries();
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i].pid != pid || v[i].start != start) continue;
    if (v[i].fd < 0) return false;  // an ended process never comes back
    // A pidfd is never writable: asking for it tells most other things from one.
    pollfd p{v[i].fd, POLLIN | POLLOUT, 0};
    int r = poll(&p, 1, 0);
    if (r == 0) {
      v[i].seen_ns = now_ns();
      return true;
    }
    if (r == 1 && !(p.revents & ~(POLLIN | POLLRDNORM | POLLHUP)) && !ker_proc_alive(pid, start)) {
      close_own(v[i]);
      return false;
    }
    // Not a pidfd of ours any more (closed, or its number given to something else, which is
    // left alone): a new one is opened below.
    v[i] = v.back();
    v.pop_back();
    break;
  }
  if (v.size() >= MAX_PIDENTS) {
    // Ended processes are forgotten first; when that is not room enough nothing new is kept.
    for (size_t i = v.size(); i-- > 0;)
      if (v[i].fd < 0) {
        v[i] = v.back();
        v.pop_back();
      }
  }
  // The pidfd first, then the full test: a process that passes it after the pidfd was opened
  // is the one the pidfd names.
  int fd = open_pidfd(pid);
  bool alive = ker_proc_alive(pid, start);
  struct stat st{};
  if (fd >= 0 && (!alive || fstat(fd, &st) < 0 || v.size() >= MAX_PIDENTS)) {
    close(fd);
    fd = -1;
  }
  if ((fd >= 0 || !alive) && v.size() < MAX_PIDENTS) v.push_back(PIDENT{pid, start, fd, st.st_dev, st.st_ino, now_ns()});
  return alive;
}
