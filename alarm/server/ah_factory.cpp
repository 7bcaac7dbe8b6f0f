// ah_factory.cpp: the class factory of the alarm server class, which makes no object while the
// alarm task is not up or the kernel asks it to end, and the thread map of the worker threads.
#include "alerthub.h"
#include "kvaltask_ref.h"
#include "kvkernel.h"
#include "kvdbgout.h"

#include <cstdio>

HRESULT CAlarmServerClassFactory::CreateInstance(IUnknown *outer, REFIID, void **out) {
  if (outer) {
    return CLASS_E_NOAGGREGATION;
  }
  if (!out) {
    return E_INVALIDARG;
  }
  *out = nullptr;
  {
    KVALTASK_REF task;
    if (!task || ah_task_id() <= 0 || kv_test_term(0) != 0) {
      return E_FAIL;
    }
  }
  // The alarm server object itself is not part of this program yet: its creation fails.
  return E_NOINTERFACE;
}

namespace {

void trace(const char *format, unsigned a, unsigned b, unsigned c) {
  char line[1024];
  snprintf(line, sizeof line, format, a, b, c);
  OutputDebugString(line);
}

} // namespace

CThreadMap &CThreadMap::Instance() {
  static CThreadMap map;
  return map;
}

HRESULT CThreadMap::CreateThread(HANDLE stop, LPTHREAD_START_ROUTINE start, void *arg) {
  DWORD id = 0;
  HANDLE thread = ::CreateThread(nullptr, 0, start, arg, CREATE_SUSPENDED, &id);
  if (!thread) {
    return E_FAIL;
  }
  bool added;
  {
    std::lock_guard<std::recursive_mutex> l(m_lock);
    added = m_map.emplace(id, ENTRY{stop, thread}).second;
  }
  if (!added) {
    SetEvent(stop);
  }
  Sleep(1);
  ResumeThread(thread);
  Sleep(1);
  if (!added) {
    CloseHandle(thread);
    return E_FAIL;
  }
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
