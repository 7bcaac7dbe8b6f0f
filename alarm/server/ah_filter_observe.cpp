// ah_filter_observe.cpp: the observing cookies of an alarm filter and their update threads, the
// whole filtered list for printing, and the printed property ids.
#include <pthread.h>

#include <cstring>
#include <new>

#include "ah_filter.h"
#include "alerthub.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"

namespace {

// What an update thread is given: the streams of the entry and of the filter, and, held for the
// thread's end, its filter and its entry (the thread of the cookie's next entry starts from there).
struct UPDATE_ARGS {
  IStream *entry = nullptr;
  IStream *filter = nullptr;
  CAlarmFilter *owner = nullptr;
  IUnknown *owner_ref = nullptr;
  IObservedAlarmProperty *mine = nullptr;
  DWORD cookie = 0;
};

void release_stream(IStream *s) {
  if (!s) return;
  // Taking the interface out of the stream gives back what its marshalling held.
  IUnknown *u = nullptr;
  if (SUCCEEDED(CoGetInterfaceAndReleaseStream(s, IID_IUnknown, (void **)&u)) && u) u->Release();
}

}  // namespace

void CAlarmFilter::StopObservation(DWORD cookie) {
  std::lock_guard<std::mutex> l(m_observe_cs);
  m_observed.Remove(cookie);
  auto it = m_running.find(cookie);
  HANDLE stop = nullptr;
  if (it != m_running.end() && SUCCEEDED(it->second->GetStopEvent(&stop)) && stop) SetEvent(stop);
}

HRESULT CAlarmFilter::StartUpdate(DWORD cookie, IObservedAlarmProperty *entry) {
  UPDATE_ARGS *args = new (std::nothrow) UPDATE_ARGS;
  if (!args) return E_OUTOFMEMORY;
  IUnknown *self = nullptr;
  if (FAILED(static_cast<IAlarmFilter *>(this)->QueryInterface(IID_IUnknown, (void **)&self)) || !self) {
    delete args;
    return E_FAIL;
  }
  HRESULT hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, entry, &args->entry);
  if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, self, &args->filter);
  HANDLE stop = nullptr;
  if (SUCCEEDED(hr)) hr = entry->GetStopEvent(&stop);
  if (SUCCEEDED(hr)) {
    try {
      m_running[cookie] = KvComPtr<IObservedAlarmProperty>(entry);
    } catch (const std::bad_alloc &) {
      hr = E_OUTOFMEMORY;
    }
  }
  if (SUCCEEDED(hr)) {
    args->owner = this;
    args->owner_ref = self;
    args->mine = entry;
    entry->AddRef();
    args->cookie = cookie;
    hr = CThreadMap::Instance().CreateThread(stop, UpdateThread, args);
    if (FAILED(hr)) {
      m_running.erase(cookie);
      entry->Release();
    }
  }
  if (FAILED(hr)) {
    release_stream(args->entry);
    release_stream(args->filter);
    self->Release();
    delete args;
  }
  return hr;
}

void CAlarmFilter::UpdateEnded(DWORD cookie, IObservedAlarmProperty *ended) {
  std::lock_guard<std::mutex> l(m_observe_cs);
  CThreadMap::Instance().Forget(GetCurrentThreadId());
  auto it = m_running.find(cookie);
  if (it == m_running.end() || it->second.get() != ended) return;
  m_running.erase(it);
  KvComPtr<IObservedAlarmProperty> next;
  next.attach(m_observed.Find(cookie));
  if (!next || next.get() == ended) return;
  // Without a thread the entry is of no use; it goes.
  if (!Advised(cookie) || FAILED(StartUpdate(cookie, next.get()))) m_observed.Remove(cookie);
}

HRESULT CAlarmFilter::ObserveAllProperties(ULONG dwCookie, ULONG) {
  return Advised(dwCookie) ? E_NOTIMPL : OLE_E_NOCONNECTION;
}

// The old entry goes and its thread is told to stop; the new entry's thread starts at once when the
// cookie has none, else when that one ends. Nothing is waited for, under the lock or after it.
HRESULT CAlarmFilter::SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                            LONG *pBool) {
  if (!pBool) return E_POINTER;
  *pBool = 0;
  DWORD cookie = dwCookie;
  std::lock_guard<std::mutex> l(m_observe_cs);
  if (!Advised(cookie)) return OLE_E_NOCONNECTION;
  m_observed.Remove(cookie);
  auto running = m_running.find(cookie);
  if (running != m_running.end()) {
    HANDLE stop = nullptr;
    if (SUCCEEDED(running->second->GetStopEvent(&stop)) && stop) SetEvent(stop);
  }
  if (cCount == 0) return S_OK;
  if (!pdwDispid) return E_POINTER;

  KvComPtr<IObservedAlarmProperty> entry;
  IObservedAlarmProperty *p = nullptr;
  HRESULT hr = m_observed.Insert(cookie, dwBufferTime, cCount, pdwDispid, &p);
  entry.attach(p);
  if (FAILED(hr)) return hr;
  if (running == m_running.end() && FAILED(hr = StartUpdate(cookie, entry.get()))) {
    // Without a thread the entry is of no use: it goes again and the caller hears why.
    m_observed.Remove(cookie);
    return hr;
  }
  *pBool = 1;
  return S_OK;
}

HRESULT CAlarmFilter::GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) {
  if (!pcCount || !ppdwDispid) return E_POINTER;
  *pcCount = 0;
  *ppdwDispid = nullptr;
  if (!Advised(dwCookie)) return OLE_E_NOCONNECTION;
  KvComPtr<IObservedAlarmProperty> entry;
  {
    std::lock_guard<std::mutex> l(m_observe_cs);
    entry.attach(m_observed.Find(dwCookie));
  }
  if (!entry) return S_OK;
  return entry->GetPropertyIds(pcCount, ppdwDispid);
}

// One per observing cookie: an update each buffer time until the stop event is set. As it ends it
// hands the cookie on to the thread of the cookie's newer entry, if one was made meanwhile.
DWORD CAlarmFilter::UpdateThread(void *arg) {
  // Named, so that the threads of the filters can be told apart from the others of the process.
  pthread_setname_np(pthread_self(), "ahfilter");
  UPDATE_ARGS *args = static_cast<UPDATE_ARGS *>(arg);
  UPDATE_ARGS a = *args;
  delete args;
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  IObservedAlarmProperty *entry = nullptr;
  IAlarmFilter *filter = nullptr;
  DWORD code = 1;
  if (!com) {
    release_stream(a.entry);
    release_stream(a.filter);
  } else {
    HRESULT he = CoGetInterfaceAndReleaseStream(a.entry, IID_IObservedAlarmProperty, (void **)&entry);
    HRESULT hf = CoGetInterfaceAndReleaseStream(a.filter, IID_IAlarmFilter, (void **)&filter);
    HANDLE stop = nullptr;
    DWORD buffer = 0, cookie = 0;
    if (SUCCEEDED(he) && SUCCEEDED(hf) && entry && filter && SUCCEEDED(entry->GetStopEvent(&stop)) &&
        SUCCEEDED(entry->GetBufferTime(&buffer)) && SUCCEEDED(entry->GetCookie(&cookie))) {
      for (;;) {
        DWORD w = WaitForSingleObject(stop, buffer);
        if (w == WAIT_TIMEOUT) {
          filter->FireUpdate(cookie);
          continue;
        }
        code = w == WAIT_OBJECT_0 ? 0 : 1;
        break;
      }
    }
    if (filter) filter->Release();
    if (entry) entry->Release();
  }
  // Still in the apartment: the next thread's interfaces are marshalled from here.
  a.owner->UpdateEnded(a.cookie, a.mine);
  a.mine->Release();
  a.owner_ref->Release();
  if (com) CoUninitialize();
  return code;
}

HRESULT CAlarmFilter::GetAlarms(ULONG dwCookie, ULONG dwOptions, SAFEARRAY **ppWindowData) {
  if (!ppWindowData) return E_POINTER;
  *ppWindowData = nullptr;
  KvComPtr<IObservedAlarmProperty> entry;
  {
    std::lock_guard<std::mutex> l(m_observe_cs);
    entry.attach(m_observed.Find(dwCookie));
  }
  if (!entry) return E_INVALIDARG;
  WINDOW_SETTINGS s = Settings();
  KVALTASK_REF task;
  // "AlarmData CS" before the list lock, as everywhere in the filter.
  if (task) task->LockAlarmData("CAlarmFilter::GetAlarms");
  std::unique_lock<std::mutex> l(m_lists_cs);
  m_print->ClearData(false);
  m_print_copies.clear();
  bool have = task && task->CopyAlarmList(&m_print_copies);
  if (have && !m_print_copies.empty()) {
    std::vector<void *> recs;
    for (srr_alarm_rec &r : m_print_copies) recs.push_back(&r);
    m_print->PutData(recs);
    if (dwOptions & 0x4) m_print->FilterData();
    if (dwOptions & 0x2) {
      recs = *m_print->GetData();
      CKVAlarmTask::SortAlarmList(s.sort, s.ascending, &recs);
      m_print->ClearData(false);
      m_print->PutData(recs);
    }
  }
  if (task) task->UnlockAlarmData("CAlarmFilter::GetAlarms");
  const std::vector<void *> &list = *m_print->GetData();
  if (list.empty()) return S_OK;
  ULONG cnt = 0;
  LONG *idp = nullptr;
  entry->GetPropertyIds(&cnt, &idp);
  std::vector<LONG> ids(idp, idp + cnt);
  CoTaskMemFree(idp);
  std::vector<const srr_alarm_rec *> out;
  for (void *p : list) out.push_back(static_cast<const srr_alarm_rec *>(p));
  SAFEARRAY *data = ah_window_data(out, ids, s.lang, task.get());
  if (!data) return E_OUTOFMEMORY;
  *ppWindowData = data;
  return S_OK;
}

HRESULT CAlarmFilter::SetPrintedProperties(ULONG cCount, LONG *pdwDispid) {
  // An empty list clears the ids; over the wire it arrives as no array at all.
  if (!pdwDispid && cCount) return E_POINTER;
  try {
    std::vector<LONG> v;
    if (cCount) v.assign(pdwDispid, pdwDispid + cCount);
    std::lock_guard<std::mutex> l(m_settings_cs);
    m_printed.swap(v);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CAlarmFilter::GetPrintedProperties(ULONG *pcCount, LONG **ppdwDispid) {
  if (!ppdwDispid) return E_POINTER;
  *ppdwDispid = nullptr;
  if (pcCount) *pcCount = 0;
  std::lock_guard<std::mutex> l(m_settings_cs);
  if (!pcCount) return E_POINTER;
  if (m_printed.empty()) return S_OK;
  LONG *p = static_cast<LONG *>(CoTaskMemAlloc(m_printed.size() * sizeof(LONG)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, m_printed.data(), m_printed.size() * sizeof(LONG));
  *ppdwDispid = p;
  *pcCount = ULONG(m_printed.size());
  return S_OK;
}
