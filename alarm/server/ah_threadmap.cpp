// ah_threadmap.cpp: the thread map of the alarm filters' worker threads: each is started with a
// stop event of its creator's, and stopped by that event (waited for a while) or all at the end.
#include "alerthub.h"
#include "kvdbgout.h"

#include <cstdio>
#include <vector>

namespace {

void trace(const char *format, unsigned a, unsigned b, unsigned c) {
  char line[1024];
  snprintf(line, sizeof line, format, a, b, c);
  OutputDebugString(line);
}

} // namespace

// Never destroyed: an update thread or a late release may still reach it while the process exits.
CThreadMap &CThreadMap::Instance() {
  static CThreadMap *map = new CThreadMap;
  return *map;
}

HRESULT CThreadMap::CreateThread(HANDLE stop, LPTHREAD_START_ROUTINE start, void *arg) {
  std::lock_guard<std::mutex> l(m_lock);
  // After the end of the task no worker is started: it would run on into the task's destruction.
  if (m_closed) {
    return E_FAIL;
  }
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, start, arg, CREATE_SUSPENDED, &id);
  if (!thread) {
    return E_FAIL;
  }
  // An entry of the same id is one of a thread that has ended without taking its entry out (a
  // live thread's id is its own): the new thread takes its place.
  auto it = m_map.find(id);
  if (it != m_map.end()) {
    CloseHandle(it->second.thread);
    m_map.erase(it);
  }
  m_map.emplace(id, ENTRY{stop, thread});
  // Resumed under the lock, which takes no time: a thread that ends at once finds its entry.
  ResumeThread(thread);
  return S_OK;
}

// A thread that stops its own entry sets its event and drops the entry; it never waits for itself.
// The caller holds no lock of the map.
void CThreadMap::Stop(DWORD id, ENTRY &e, bool set) {
  trace("KVAlarmServer CThreadMap::ShutDown() - terminating 0x%X, this=0x%X, thd=0x%X\n", unsigned(uintptr_t(e.stop)),
        unsigned(uintptr_t(this)), unsigned(id));
  if (set) {
    SetEvent(e.stop);
  }
  if (id != GetCurrentThreadId()) {
    WaitForSingleObject(e.thread, 1500);
  }
  CloseHandle(e.thread);
}

void CThreadMap::ShutDown(HANDLE stop) {
  if (!stop) {
    return;
  }
  trace("KVAlarmServer CThreadMap::ShutDown(0x%X) this=0x%X, thd=0x%X\n", unsigned(uintptr_t(stop)),
        unsigned(uintptr_t(this)), unsigned(GetCurrentThreadId()));
  DWORD id = 0;
  ENTRY e{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> l(m_lock);
    for (auto it = m_map.begin(); it != m_map.end(); ++it) {
      if (it->second.stop == stop) {
        id = it->first;
        e = it->second;
        m_map.erase(it);
        break;
      }
    }
  }
  if (e.thread) {
    Stop(id, e);
  }
  trace("KVAlarmServer CThreadMap::ShutDown(0x%X) - Done.  this=0x%X, thd=0x%X\n", unsigned(uintptr_t(stop)),
        unsigned(uintptr_t(this)), unsigned(GetCurrentThreadId()));
}

void CThreadMap::Forget(DWORD thread_id) {
  std::lock_guard<std::mutex> l(m_lock);
  auto it = m_map.find(thread_id);
  if (it != m_map.end()) {
    CloseHandle(it->second.thread);
    m_map.erase(it);
  }
}

// Every thread is told first and then waited for, so that they end side by side.
void CThreadMap::TerminateAll() {
  std::map<DWORD, ENTRY> all;
  {
    std::lock_guard<std::mutex> l(m_lock);
    m_closed = true;
    all.swap(m_map);
  }
  for (auto &[id, e] : all) {
    SetEvent(e.stop);
  }
  for (auto &[id, e] : all) {
    Stop(id, e, false);
  }
}

size_t CThreadMap::Count() {
  std::lock_guard<std::mutex> l(m_lock);
  return m_map.size();
}
