// The guarded task pointer: a count of references in use under a mutex, and a condition variable
// on which the withdrawal waits for the count to reach 0.
#include "kvaltask_ref.h"

#include <condition_variable>
#include <mutex>

namespace {
std::mutex g_mu;
std::condition_variable g_cv;
CKVAlarmTask* g_task = nullptr;
bool g_going = false;
long g_users = 0;
}  // namespace

void kvaltask_publish(CKVAlarmTask* task) {
  std::lock_guard<std::mutex> l(g_mu);
  g_task = task;
  g_going = false;
}

void kvaltask_withdraw() {
  std::unique_lock<std::mutex> l(g_mu);
  g_going = true;
  g_cv.wait(l, [] { return g_users == 0; });
  g_task = nullptr;
  g_going = false;
}

KVALTASK_REF::KVALTASK_REF() {
  std::lock_guard<std::mutex> l(g_mu);
  m_task = g_going ? nullptr : g_task;
  if (m_task) g_users++;
}

KVALTASK_REF::~KVALTASK_REF() {
  if (!m_task) return;
  std::lock_guard<std::mutex> l(g_mu);
  if (--g_users == 0) g_cv.notify_all();
}
