// ah_threadmap.cpp: the thread map of the alarm filters' worker threads: each is started with a
// stop event of its creator's, and stopped by that event (waited for a while) or all at the end.
#include "alerthub.h"
#include "kvdbgout.h"

#include <cstdio>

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
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, start, arg, CREATE_SUSPENDED, &id);
  if (!thread) {
    return E_FAIL;
  }
  {
    // An entry of the same id is one of a thread that has ended by itself (a live thread's id is
    // its own): the new thread takes its place.
    std::lock_guard<std::recursive_mutex> l(m_lock);
    auto it = m_map.find(id);
    if (it != m_map.end()) {
      CloseHandle(it->second.thread);
      m_map.erase(it);
    }
    m_map.emplace(id, ENTRY{stop, thread});
  }
  Sleep(1);
  ResumeThread(thread);
  Sleep(1);
  return S_OK;
}

// A thread that stops its own entry sets its event and drops the entry; it never waits for itself.
void CThreadMap::Stop(DWORD id, ENTRY &e) {
  trace("KVAlarmServer CThreadMap::ShutDown() - terminating 0x%X, this=0x%X, thd=0x%X\n", unsigned(uintptr_t(e.stop)),
        unsigned(uintptr_t(this)), unsigned(id));
  SetEvent(e.stop);
  if (id != GetCurrentThreadId()) {
    WaitForSingleObject(e.thread, 1500);
  }
  CloseHandle(e.thread);
}

void CThreadMap::ShutDown(HANDLE stop) {
  if (!stop) {
    return;
  }
  std::lock_guard<std::recursive_mutex> l(m_lock);
  trace("KVAlarmServer CThreadMap::ShutDown(0x%X) this=0x%X, thd=0x%X\n", unsigned(uintptr_t(stop)),
        unsigned(uintptr_t(this)), unsigned(GetCurrentThreadId()));
  for (auto it = m_map.begin(); it != m_map.end(); ++it) {
    if (it->second.stop == stop) {
      Stop(it->first, it->second);
      m_map.erase(it);
      break;
    }
  }
  trace("KVAlarmServer CThreadMap::ShutDown(0x%X) - Done.  this=0x%X, thd=0x%X\n", unsigned(uintptr_t(stop)),
        unsigned(uintptr_t(this)), unsigned(GetCurrentThreadId()));
}

void CThreadMap::TerminateAll() {
  std::lock_guard<std::recursive_mutex> l(m_lock);
  for (auto &[id, e] : m_map) {
    Stop(id, e);
  }
  m_map.clear();
}

size_t CThreadMap::Count() {
  std::lock_guard<std::recursive_mutex> l(m_lock);
  return m_map.size();
}
