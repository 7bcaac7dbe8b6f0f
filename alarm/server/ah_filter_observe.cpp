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

// What an update thread is given: the streams of the entry and of the filter.
struct UPDATE_ARGS {
  IStream *entry = nullptr;
  IStream *filter = nullptr;
};

void release_stream(IStream *s) {
  if (!s) return;
  // Taking the interface out of the stream gives back what its marshalling held.
  IUnknown *u = nullptr;
  if (SUCCEEDED(CoGetInterfaceAndReleaseStream(s, IID_IUnknown, (void **)&u)) && u) u->Release();
}

}  // namespace

void CAlarmFilter::StopObservation(DWORD cookie) {
  KvComPtr<IObservedAlarmProperty> entry;
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    entry.attach(m_observed.Find(cookie));
  }
  if (!entry) return;
  HANDLE stop = nullptr;
  if (SUCCEEDED(entry->GetStopEvent(&stop)) && stop) {
    CThreadMap::Instance().ShutDown(stop);
    Sleep(10);
  }
  std::lock_guard<std::mutex> l(m_settings_cs);
  KvComPtr<IObservedAlarmProperty> now;
  now.attach(m_observed.Find(cookie));
  if (now.get() == entry.get()) m_observed.Remove(cookie);
}

HRESULT CAlarmFilter::ObserveAllProperties(ULONG dwCookie, ULONG) {
  return Advised(dwCookie) ? E_NOTIMPL : OLE_E_NOCONNECTION;
}

HRESULT CAlarmFilter::SetObservedProperties(ULONG dwCookie, ULONG dwBufferTime, ULONG cCount, LONG *pdwDispid,
                                            LONG *pBool) {
  if (!pBool) return E_POINTER;
  *pBool = 0;
  DWORD cookie = dwCookie;
  std::lock_guard<std::recursive_mutex> observing(m_observe_cs);
  if (!Advised(cookie)) return OLE_E_NOCONNECTION;
  StopObservation(cookie);
  if (cCount == 0) return S_OK;
  if (!pdwDispid) return E_POINTER;

  KvComPtr<IObservedAlarmProperty> entry;
  HRESULT hr;
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    IObservedAlarmProperty *p = nullptr;
    hr = m_observed.Insert(cookie, dwBufferTime, cCount, pdwDispid, &p);
    entry.attach(p);
  }
  if (FAILED(hr)) return hr;
  *pBool = 1;

  // Without a thread the entry is of no use: it goes again and the caller hears why.
  auto undo = [&](HRESULT why) {
    std::lock_guard<std::mutex> l(m_settings_cs);
    KvComPtr<IObservedAlarmProperty> now;
    now.attach(m_observed.Find(cookie));
    if (now.get() == entry.get()) m_observed.Remove(cookie);
    *pBool = 0;
    return why;
  };
  UPDATE_ARGS *args = new (std::nothrow) UPDATE_ARGS;
  if (!args) return undo(E_OUTOFMEMORY);
  IUnknown *self = nullptr;
  if (FAILED(static_cast<IAlarmFilter *>(this)->QueryInterface(IID_IUnknown, (void **)&self)) || !self) {
    delete args;
    return undo(E_FAIL);
  }
  hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, entry.get(), &args->entry);
  if (SUCCEEDED(hr)) hr = CoMarshalInterThreadInterfaceInStream(IID_IUnknown, self, &args->filter);
  self->Release();
  HANDLE stop = nullptr;
  if (SUCCEEDED(hr)) hr = entry->GetStopEvent(&stop);
  if (SUCCEEDED(hr)) hr = CThreadMap::Instance().CreateThread(stop, UpdateThread, args);
  if (FAILED(hr)) {
    release_stream(args->entry);
    release_stream(args->filter);
    delete args;
    return undo(hr);
  }
  return S_OK;
}

HRESULT CAlarmFilter::GetObservedProperties(ULONG dwCookie, ULONG *pcCount, LONG **ppdwDispid) {
  if (!pcCount || !ppdwDispid) return E_POINTER;
  *pcCount = 0;
  *ppdwDispid = nullptr;
  if (!Advised(dwCookie)) return OLE_E_NOCONNECTION;
  KvComPtr<IObservedAlarmProperty> entry;
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
    entry.attach(m_observed.Find(dwCookie));
  }
  if (!entry) return S_OK;
  return entry->GetPropertyIds(pcCount, ppdwDispid);
}

// One per observing cookie: an update each buffer time until the stop event is set.
DWORD CAlarmFilter::UpdateThread(void *arg) {
  // Named, so that the threads of the filters can be told apart from the others of the process.
  pthread_setname_np(pthread_self(), "ahfilter");
  UPDATE_ARGS *args = static_cast<UPDATE_ARGS *>(arg);
  IStream *es = args->entry, *fs = args->filter;
  delete args;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    release_stream(es);
    release_stream(fs);
    return 1;
  }
  IObservedAlarmProperty *entry = nullptr;
  IAlarmFilter *filter = nullptr;
  HRESULT he = CoGetInterfaceAndReleaseStream(es, IID_IObservedAlarmProperty, (void **)&entry);
  HRESULT hf = CoGetInterfaceAndReleaseStream(fs, IID_IAlarmFilter, (void **)&filter);
  DWORD code = 1;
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
  CoUninitialize();
  return code;
}

HRESULT CAlarmFilter::GetAlarms(ULONG dwCookie, ULONG dwOptions, SAFEARRAY **ppWindowData) {
  if (!ppWindowData) return E_POINTER;
  *ppWindowData = nullptr;
  KvComPtr<IObservedAlarmProperty> entry;
  {
    std::lock_guard<std::mutex> l(m_settings_cs);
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
