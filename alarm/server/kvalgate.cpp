// The set-up gate: a flag under a mutex with a condition variable for those who wait on it.
#include "kvalgate.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {
std::mutex g_mu;
std::condition_variable g_cv;
bool g_open = false;
}  // namespace

void kvalgate_close() {
  std::lock_guard<std::mutex> l(g_mu);
  g_open = false;
}

bool kvalgate_open() {
  bool was_shut;
  {
    std::lock_guard<std::mutex> l(g_mu);
    was_shut = !g_open;
    g_open = true;
  }
  if (was_shut) g_cv.notify_all();
  return was_shut;
}

int kvalgate_received() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_open ? 1 : 0;
}

int kvalgate_wait(int ms) {
  std::unique_lock<std::mutex> l(g_mu);
  g_cv.wait_for(l, std::chrono::milliseconds(ms < 0 ? 0 : ms), [] { return g_open; });
  return g_open ? 1 : 0;
}
