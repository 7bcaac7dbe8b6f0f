// The cheap liveness test of task processes (a cached pidfd per process) against the full test
// through /proc: live, ended but not reaped, reaped, another start time, and a descriptor that
// the process closed or reused behind the cache's back.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvshm.h"

namespace alive_test {

namespace {

// A child that sleeps until it is killed; killed and reaped at the end in any case.
struct Sleeper {
  pid_t pid = -1;
  bool reaped = false;
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void reap() {
    waitpid(pid, nullptr, 0);
    reaped = true;
  }
};

// Wait (bounded) until the process shows the state letter.
bool wait_state(pid_t pid, char want) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    char st = 0;
    ker_proc_start(uint32_t(pid), &st);
    if (st == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The descriptors of this process that are pidfds.
std::vector<int> pidfds() {
  std::vector<int> fds;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return fds;
  while (dirent* e = readdir(d)) {
    char path[300], link[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    ssize_t n = readlink(path, link, sizeof link - 1);
    if (n > 0 && std::string(link, size_t(n)).find("pidfd") != std::string::npos) fds.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

}  // namespace

TEST(ShmAlive, TheFastTestAgreesWithTheFullOne) {
  Sleeper s;
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(wait_state(s.pid, 'S'));
  uint32_t pid = uint32_t(s.pid);
  uint64_t start = ker_proc_start(pid);
  ASSERT_NE(start, 0u);
  for (int i = 0; i < 3; i++) {  // the first answer opens the pidfd, the next ones poll it
    EXPECT_TRUE(ker_proc_alive_fast(pid, start));
    EXPECT_TRUE(ker_proc_alive_fast(pid, 0));
    EXPECT_FALSE(ker_proc_alive_fast(pid, start + 1)) << "another start time is another process";
  }
  EXPECT_FALSE(ker_proc_alive_fast(0, 0));
  EXPECT_FALSE(ker_proc_alive_fast(uint32_t(INT32_MAX) + 1u, start));

  // Ended but not reaped: dead for both tests, and it stays so.
  kill(s.pid, SIGKILL);
  ASSERT_TRUE(wait_state(s.pid, 'Z'));
  EXPECT_FALSE(ker_proc_alive(pid, start));
  EXPECT_FALSE(ker_proc_alive_fast(pid, start));
  EXPECT_FALSE(ker_proc_alive_fast(pid, 0));
  s.reap();
  EXPECT_FALSE(ker_proc_alive_fast(pid, start));
  EXPECT_FALSE(ker_proc_alive_fast(pid, 0));
}

// The pidfd the last fast test opened (-1 when none is new since `before`).
int new_pidfd(const std::vector<int>& before) {
  for (int f : pidfds())
    if (std::find(before.begin(), before.end(), f) == before.end()) return f;
  return -1;
}

TEST(ShmAlive, ADescriptorTakenAwayNeitherEndsALiveProcessNorIsClosed) {
  Sleeper s;
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(wait_state(s.pid, 'S'));
  uint32_t pid = uint32_t(s.pid);
  uint64_t start = ker_proc_start(pid);
  std::vector<int> before = pidfds();
  ASSERT_TRUE(ker_proc_alive_fast(pid, start));
  int fd = new_pidfd(before);
  ASSERT_GE(fd, 0) << "the fast test keeps a pidfd";

  // Its number now names a file that always polls readable: the process still lives, and the
  // file stays open.
  int file = open("/proc/self/stat", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_EQ(dup2(file, fd), fd);
  close(file);
  before = pidfds();
  EXPECT_TRUE(ker_proc_alive_fast(pid, start));
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "a descriptor that is no longer the cache's stays open";
  close(fd);
  int again = new_pidfd(before);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(ker_proc_alive_fast(pid, start));

  // Then the number of the new pidfd names a pipe's writing end, and the process ends.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(dup2(p[1], again), again);
  close(p[1]);
  kill(s.pid, SIGKILL);
  s.reap();
  EXPECT_FALSE(ker_proc_alive_fast(pid, start));
  EXPECT_NE(fcntl(again, F_GETFD), -1);
  close(again);
  close(p[0]);
}

}  // namespace alive_test
