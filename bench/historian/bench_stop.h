// Stopping a task the benchmarks started: asked by the kernel's stop signal, killed when it has not
// gone within five seconds, always reaped.
#pragma once

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "kvkernel.h"

inline void bench_stop_task(int16_t task, const char* name, pid_t& pid)
{
  if (pid <= 0)
    return;
  kv_signal_task(task, name, KV_SIG_TERM);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int st;
  while (waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}
