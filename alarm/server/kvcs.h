// KVCS: a named critical section of the alarm task (recursive, as the task's callbacks and the
// COM threads may take one again while they hold it). The name is for traces only.
#pragma once

#include <mutex>

class KVCS {
 public:
  explicit KVCS(const char* name) : m_name(name) {}
  KVCS(const KVCS&) = delete;
  KVCS& operator=(const KVCS&) = delete;
  void lock() { m_mu.lock(); }
  void unlock() { m_mu.unlock(); }
  const char* Name() const { return m_name; }

 private:
  std::recursive_mutex m_mu;
  const char* m_name;
};

using KVCS_LOCK = std::lock_guard<KVCS>;
