// ah_observed.cpp: the per-cookie observation record of an alarm filter and the map of them.
#include "ah_observed.h"

#include <cstring>
#include <new>

// Keeps the settings of one observation per cookie in a reference-counted entry, and the map that
// owns those entries. Insert fills an entry completely before it enters the map; Find hands it out
// with a reference of its own, so a caller can go on using it after Remove or Clear. An entry
// guards its settings with its own mutex, while the map has no lock and relies on its owner's.
HRESULT CObservedAlarmProperty::FinalConstruct() {
  m_stop = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  return m_stop ? S_OK : E_OUTOFMEMORY;
}

void CObservedAlarmProperty::FinalRelease() {
  if (m_stop) CloseHandle(m_stop);
  m_stop = nullptr;
}

HRESULT CObservedAlarmProperty::SetCookie(DWORD cookie) {
  std::lock_guard<std::mutex> l(m_cs);
  m_cookie = cookie;
  return S_OK;
}

HRESULT CObservedAlarmProperty::GetCookie(DWORD *cookie) {
  if (!cookie) return E_POINTER;
  std::lock_guard<std::mutex> l(m_cs);
  *cookie = m_cookie;
  return S_OK;
}

// The handle is lent, not duplicated: FinalRelease closes it, so a caller must hold a reference to
// the entry while using it.
HRESULT CObservedAlarmProperty::GetStopEvent(HANDLE *event) {
  if (!event) return E_POINTER;
  *event = m_stop;
  return S_OK;
}

HRESULT CObservedAlarmProperty::SetBufferTime(DWORD ms) {
  if (ms == 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> l(m_cs);
  m_buffer_ms = ms;
  return S_OK;
}

HRESULT CObservedAlarmProperty::GetBufferTime(DWORD *ms) {
  if (!ms) return E_POINTER;
  std::lock_guard<std::mutex> l(m_cs);
  *ms = m_buffer_ms;
  return S_OK;
}

HRESULT CObservedAlarmProperty::SetPropertyIds(ULONG count, const LONG *ids) {
  if (count && !ids) return E_POINTER;
  try {
    // The copy is made before the lock is taken, so a failed allocation leaves the old ids in
    // place.
    std::vector<LONG> v(ids, ids + count);
    std::lock_guard<std::mutex> l(m_cs);
    m_ids.swap(v);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CObservedAlarmProperty::GetPropertyIds(ULONG *count, LONG **ids) {
  if (!count || !ids) return E_POINTER;
  *count = 0;
  *ids = nullptr;
  std::lock_guard<std::mutex> l(m_cs);
  if (m_ids.empty()) return S_OK;
  LONG *p = static_cast<LONG *>(CoTaskMemAlloc(m_ids.size() * sizeof(LONG)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, m_ids.data(), m_ids.size() * sizeof(LONG));
  *ids = p;
  *count = ULONG(m_ids.size());
  return S_OK;
}

IObservedAlarmProperty *CObservedPropertiesMap::Find(DWORD cookie) {
  auto it = m_map.find(cookie);
  if (it == m_map.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

HRESULT CObservedPropertiesMap::Insert(DWORD cookie, DWORD buffer_ms, ULONG count, const LONG *ids,
                                       IObservedAlarmProperty **out) {
  *out = nullptr;
  // The old entry goes first, so a failure further down leaves the cookie with no entry.
  Remove(cookie);
  IObservedAlarmProperty *p = nullptr;
  HRESULT hr = KvComObject<CObservedAlarmProperty>::CreateInstance(IID_IObservedAlarmProperty, (void **)&p);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = p->SetPropertyIds(count, ids)) || FAILED(hr = p->SetCookie(cookie)) ||
      FAILED(hr = p->SetBufferTime(buffer_ms))) {
    p->Release();
    return hr;
  }
  try {
    m_map.emplace(cookie, p);
  } catch (const std::bad_alloc &) {
    p->Release();
    return E_OUTOFMEMORY;
  }
  // The reference from creation now belongs to the map; this second one is the caller's.
  p->AddRef();
  *out = p;
  return S_OK;
}

void CObservedPropertiesMap::Remove(DWORD cookie) {
  auto it = m_map.find(cookie);
  if (it == m_map.end()) return;
  IObservedAlarmProperty *p = it->second;
  m_map.erase(it);
  p->Release();
}

void CObservedPropertiesMap::Clear() {
  std::map<DWORD, IObservedAlarmProperty *> m;
  // Emptying the map before the releases means that none of them runs while the map still lists a
  // released entry.
  m.swap(m_map);
  for (auto &[c, p] : m) p->Release();
}
