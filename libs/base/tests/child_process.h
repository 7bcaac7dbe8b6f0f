// Test helper: runs a piece of a test in a child process, for state that a process settles once
// (console code pages, the message translation) or for programs' environment of their own.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace kvtest {

// Runs fn in a forked child and returns the text it returned; "#child" when the child failed or
// did not answer within 20 seconds (it is killed then). The child is always reaped.
inline std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "#pipe";
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return "#fork";
  }
  if (pid == 0) {
    close(p[0]);
    std::string r = fn();
    const char* s = r.data();
    size_t left = r.size();
    while (left > 0) {
      ssize_t n = write(p[1], s, left);
      if (n <= 0) _exit(1);
      s += n;
      left -= size_t(n);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  bool hung = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{p[0], POLLIN, 0};
    if (ms.count() <= 0 || poll(&pfd, 1, int(ms.count())) <= 0) {
      hung = true;
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (hung || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "#child";
  return out;
}

}  // namespace kvtest
