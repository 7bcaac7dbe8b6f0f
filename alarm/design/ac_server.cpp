// ac_server.cpp: the AlarmServerDesign class.
#include "ac_server.h"

#include <cstdlib>
#include <string>

#include "ac_grpcfg.h"
#include "kvalprop.h"

namespace {

// Answers a design-time client with the alarm groups configured in the Kvapp, and gives fixed
// replies where a running alarm logger would be needed. GetAlarmRoot turns the groups into child
// objects under one cached root, while TypeRange returns their names as plain arrays. Both read
// the configuration afresh on each call through a local CGroupConfig, located by KVAPP and KVHOME.
// The root is made on first use and its reference is held until FinalRelease.
constexpr DWORD kGroupContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                 CLSCTX_REMOTE_SERVER;

HRESULT new_group(IAlarmGroup **out) {
  *out = nullptr;
  CLSID clsid;
  // The class is found by its ProgID, so groups can be made only once the registration script has
  // been run.
  HRESULT hr = CLSIDFromProgID(u"Alertcfg.AlarmGroupDesign", &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, kGroupContexts, IID_IAlarmGroup, (void **)out);
}

} // namespace

std::u16string ac_env(const char *name) {
  const char *v = getenv(name);
  BSTR b = kvcom_bstr_from_ansi(v ? v : "");
  // An unset variable and an empty one both give an empty string, as does a failed conversion.
  std::u16string out = b ? std::u16string(b, SysStringLen(b)) : u"";
  SysFreeString(b);
  return out;
}

void CAlarmServerDesign::FinalRelease() {
  if (m_root) m_root->Release();
  m_root = nullptr;
}

// The root is made once; every call gives it the groups of the configuration as it is now, so a
// group never appears twice among its children.
HRESULT CAlarmServerDesign::GetAlarmRoot(IAlarmGroup **ppAlarmGroup) {
  if (!ppAlarmGroup) return E_POINTER;
  *ppAlarmGroup = nullptr;
  std::lock_guard<std::mutex> l(m_cs);
  // Failure to make the root is reported as S_OK with a null group, so a caller has to test the
  // pointer. The next call tries again.
  if (!m_root && FAILED(new_group(&m_root))) {
    m_root = nullptr;
    return S_OK;
  }
  KvComPtr<IEnumAlarmGroup> e;
  if (SUCCEEDED(m_root->QueryInterface(IID_IEnumAlarmGroup, (void **)&e))) {
    // Remove closes the gap, so the next child is again number 1. With three children the fourth
    // call returns E_INVALIDARG and ends the loop. Clients holding the root from an earlier call
    // see its children replaced, since it is the same object.
    while (e->Remove(1) == S_OK) {
    }
    CGroupConfig reader;
    std::u16string kvapp = ac_env("KVAPP"), home = ac_env("KVHOME");
    reader.Open(kvapp.c_str(), home.c_str());
    reader.ReadSharedGroups();
    std::u16string name, message;
    for (size_t i = 0; reader.Get(i, name, message); i++) {
      IAlarmGroup *child = nullptr;
      // A group whose object cannot be made is left out and the rest still follow.
      if (FAILED(new_group(&child)) || !child) continue;
      BSTR title = SysAllocStringLen(name.data(), UINT(name.size()));
      child->SetGroupTitle(title);
      SysFreeString(title);
      e->Add(child);
      // Add took its own reference, so the root now keeps the child alive; if Add failed, this
      // release lets it go.
      child->Release();
    }
    reader.Close();
  }
  *ppAlarmGroup = m_root;
  // One reference stays with m_root and this one goes to the caller.
  m_root->AddRef();
  return S_OK;
}

HRESULT CAlarmServerDesign::GetPresentFilter(IAlarmFilter **ppAlarmFilter) {
  if (!ppAlarmFilter) return E_POINTER;
  *ppAlarmFilter = nullptr;
  return S_OK;
}

HRESULT CAlarmServerDesign::GetPotentialFilter(IAlarmFilter **ppAlarmFilter) { return GetPresentFilter(ppAlarmFilter); }

HRESULT CAlarmServerDesign::GetLoggedFilter(BSTR, IAlarmFilter **ppAlarmFilter) {
  return GetPresentFilter(ppAlarmFilter);
}

HRESULT CAlarmServerDesign::GetStatus(OPCEVENTSERVERSTATUS **ppAlarmServerStatus) {
  if (ppAlarmServerStatus) *ppAlarmServerStatus = nullptr; // an out value travels back: never left unset
  return E_NOTIMPL;
}

HRESULT CAlarmServerDesign::GetStatusEx(ULONG) { return S_OK; }

HRESULT CAlarmServerDesign::GetAvailableProperties(ULONG dwMode, SAFEARRAY **ppAlarmPropArray) {
  if (!ppAlarmPropArray) return E_POINTER;
  *ppAlarmPropArray = nullptr;
  // S_FALSE is a success code, so a caller testing only for failure still has to expect a null
  // array.
  if (dwMode != 1) return S_FALSE;
  int32_t ids[ALPROP_COUNT];
  // Property ids start at 1, so index 0 holds id 1 and the last holds ALPROP_COUNT.
  for (int32_t i = 0; i < ALPROP_COUNT; i++) ids[i] = i + 1;
  return alprop_array(ids, ALPROP_COUNT, 0, ALPROP_ALERTCFG, ppAlarmPropArray);
}

HRESULT CAlarmServerDesign::GetGroupProperties(SAFEARRAY **ppAlarmPropArray) {
  if (!ppAlarmPropArray) return E_POINTER;
  static const int32_t ids[] = {1, 2, 3, 21, 28};
  // The 5 is the length of ids and has to change with it.
  return alprop_array(ids, 5, 0, ALPROP_ALERTCFG, ppAlarmPropArray);
}

// Whatever the property, the keys are the names of the configured groups.
HRESULT CAlarmServerDesign::TypeRange(BSTR, ULONG *pdwCount, ULONG **values, BSTR **keys, ULONG *pMin,
                                      ULONG *pMax) {
  if (!pdwCount || !values || !keys || !pMin || !pMax) return E_POINTER;
  *keys = nullptr;
  // The values travel back with the keys' count: they are given as zeros rather than left unset.
  *values = nullptr;
  *pMin = *pMax = 0;
  *pdwCount = 0;
  CGroupConfig reader;
  std::u16string kvapp = ac_env("KVAPP"), home = ac_env("KVHOME");
  reader.Open(kvapp.c_str(), home.c_str());
  reader.ReadSharedGroups();
  size_t n = reader.Count();
  if (n == 0) return S_OK;
  // Both arrays pass to the caller, who frees them with CoTaskMemFree and each key with
  // SysFreeString.
  BSTR *k = static_cast<BSTR *>(CoTaskMemAlloc(n * sizeof(BSTR)));
  ULONG *v = static_cast<ULONG *>(CoTaskMemAlloc(n * sizeof(ULONG)));
  if (!k || !v) {
    // CoTaskMemFree accepts null, so this also covers the case where just one allocation failed.
    CoTaskMemFree(k);
    CoTaskMemFree(v);
    return E_OUTOFMEMORY;
  }
  std::u16string name, message;
  for (size_t i = 0; i < n && reader.Get(i, name, message); i++) {
    k[i] = SysAllocStringLen(name.data(), UINT(name.size()));
    v[i] = 0;
  }
  *keys = k;
  *values = v;
  *pdwCount = ULONG(n);
  return S_OK;
}

HRESULT CAlarmServerDesign::GetControl(ULONG, BSTR, LONG *pbResult) {
  if (!pbResult) return E_POINTER;
  *pbResult = 1;
  return S_OK;
}
