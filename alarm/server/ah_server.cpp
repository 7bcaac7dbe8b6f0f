// ah_server.cpp: the AlarmServer class.
#include "ah_server.h"

#include <cstring>
#include <vector>

#include "kvalgate.h"
#include "kvalprop.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "kvutil.h"
#include "obxbase.h"

namespace {

// Looks the class up in the registry, so it works only once the class's script has been
// registered. On success the caller owns one reference; when the lookup fails *out isn't touched.
template <class I>
HRESULT create_by_progid(const OLECHAR *progid, I **out) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progid, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, I::iid, (void **)out);
}

}  // namespace

CShutdownPoint::CShutdownPoint(CAlarmServer *server, IConnectionPointContainer *owner)
    : KvComConnectionPoint(owner, IID_IServerShutdown), m_server(server) {}

// Only the sink's presence matters, so the reference that the lookup gives is released at once.
bool CShutdownPoint::Has(DWORD cookie) {
  IUnknown *s = nullptr;
  if (FAILED(sink(cookie, IID_IUnknown, (void **)&s)) || !s) return false;
  s->Release();
  return true;
}

HRESULT CShutdownPoint::Advise(IUnknown *sink, DWORD *cookie) {
  HRESULT hr = KvComConnectionPoint::Advise(sink, cookie);
  // The cast selects the heart beat overload; a LONG would ask for the task's state instead. It
  // runs after the base Advise because the heart beat is refused for a cookie without a sink. Its
  // result doesn't change the Advise's.
  if (SUCCEEDED(hr)) m_server->GetStatusEx(ULONG(*cookie));
  return hr;
}

// From its start an unadvise takes no more heart beats of the cookie and drops its entry; once
// the sink is gone it drops it again. A heart beat tests the cookie under the object lock, so it
// either stored its entry before the unadvise began (and the entry is dropped) or it is refused.
// The object lock is not held while the sink goes (the connection watch calls this with its own
// lock held).
HRESULT CShutdownPoint::Unadvise(DWORD cookie) {
  m_server->BeginUnadvise(cookie);
  HRESULT hr = KvComConnectionPoint::Unadvise(cookie);
  m_server->EndUnadvise(cookie);
  return hr;
}

CAlarmServer::CAlarmServer() : m_point(this, static_cast<IConnectionPointContainer *>(this)) {}

HRESULT CAlarmServer::FinalConstruct() {
  // Nothing has been created yet at this point, so the refusal leaves no object behind.
  if (!kvalgate_received()) return E_PENDING;
  CStrEx s;
  s.KVResGetModuleString(OBX_RES_TABLE | OBX_RES_MODULE, "Alerthub", 100, 1033, GetModuleHandle(nullptr));
  m_module_name = s.str();
  HRESULT hr = create_by_progid(u"KVAlarmServer.AlarmGroup", &m_root);
  if (FAILED(hr)) return hr;
  // Needs the root made above. It reports no failure: without a task the tree is just the root,
  // and construction goes on.
  CreateAlarmGroups();
  return create_by_progid(u"KVAlarmServer.AlarmFilter", &m_filter);
}

// One snapshot of the group list: its count and its records belong together.
void CAlarmServer::CreateAlarmGroups() {
  KVALTASK_REF task;
  if (!m_root || !task) return;
  KvComPtr<IEnumAlarmGroup> e;
  if (FAILED(m_root->QueryInterface(IID_IEnumAlarmGroup, (void **)&e))) return;
  auto groups = task->Groups();
  for (const srr_group_rec &g : *groups) {
    IAlarmGroup *child = nullptr;
    // A group whose object can't be made is left out, and the rest still get theirs.
    if (FAILED(create_by_progid(u"KVAlarmServer.AlarmGroup", &child)) || !child) continue;
    BSTR title = kvcom_bstr_from_ansi(std::string(g.name, strnlen(g.name, sizeof g.name)).c_str());
    child->SetGroupTitle(title);
    SysFreeString(title);
    e->Add(child);
    child->Release();
  }
}

void CAlarmServer::FinalRelease() {
  m_point.close();
  if (m_root) m_root->Release();
  if (m_filter) m_filter->Release();
  m_root = nullptr;
  m_filter = nullptr;
  Sleep(10);
}

// ---- IAlarmServer ----

HRESULT CAlarmServer::GetAlarmRoot(IAlarmGroup **ppAlarmGroup) {
  // The client gets its own reference. The answer is S_OK even when there is no root, so the
  // pointer has to be tested as well.
  if (!ppAlarmGroup) return E_POINTER;
  *ppAlarmGroup = m_root;
  if (m_root) m_root->AddRef();
  return S_OK;
}

HRESULT CAlarmServer::GetPresentFilter(IAlarmFilter **ppAlarmFilter) {
  if (!ppAlarmFilter) return E_POINTER;
  *ppAlarmFilter = m_filter;
  if (m_filter) m_filter->AddRef();
  return S_OK;
}

HRESULT CAlarmServer::GetPotentialFilter(IAlarmFilter **ppAlarmFilter) {
  if (!ppAlarmFilter) return E_POINTER;
  *ppAlarmFilter = nullptr;
  return S_OK;
}

HRESULT CAlarmServer::GetLoggedFilter(BSTR, IAlarmFilter **ppAlarmFilter) {
  if (!ppAlarmFilter) return E_POINTER;
  *ppAlarmFilter = nullptr;
  return S_OK;
}

HRESULT CAlarmServer::GetStatus(OPCEVENTSERVERSTATUS **ppAlarmServerStatus) {
  if (ppAlarmServerStatus) *ppAlarmServerStatus = nullptr;
  return E_NOTIMPL;
}

// The test of the cookie and the store are one step under the object lock: no entry is ever
// made for a cookie that is gone or going.
HRESULT CAlarmServer::GetStatusEx(ULONG dwCookie) {
  if (dwCookie == 0) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  // While an Unadvise runs the sink may still be found, so Has alone would let a late heart beat
  // through; the m_unadvising entry refuses it.
  if (m_unadvising.count(dwCookie) || !m_point.Has(dwCookie)) return E_INVALIDARG;
  // The map may have to allocate, and no C++ exception may leave a COM method.
  try {
    m_heartbeats[dwCookie] = util_utc_now(nullptr);
  } catch (const std::bad_alloc &) {
    return E_FAIL;
  }
  return S_OK;
}

void CAlarmServer::BeginUnadvise(DWORD cookie) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  // A count, not a flag, because two Unadvise calls of one cookie may overlap: it goes 1, 2, then
  // 1 after the first ends, and the cookie stays refused until the second brings it to 0.
  m_unadvising[cookie]++;
  m_heartbeats.erase(cookie);
}

void CAlarmServer::EndUnadvise(DWORD cookie) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  m_heartbeats.erase(cookie);
  if (--m_unadvising[cookie] <= 0) m_unadvising.erase(cookie);
}

uint32_t CAlarmServer::HeartBeat(DWORD cookie) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  auto it = m_heartbeats.find(cookie);
  return it == m_heartbeats.end() ? 0 : it->second;
}

// ---- IAlarmCommon ----

LCID CAlarmServer::Locale() {
  // 0 means not chosen yet, so the system default is fetched on first use and kept. SetLocaleID(0)
  // therefore brings the default back.
  LCID l = m_lcid.load();
  if (!l) {
    l = GetSystemDefaultLCID();
    m_lcid = l;
  }
  return l;
}

HRESULT CAlarmServer::SetLocaleID(ULONG dwLcid) {
  m_lcid = LCID(dwLcid);
  // The filter is a separate object with a locale of its own, so it is told too; its result is
  // ignored.
  if (m_filter) m_filter->SetLocaleID(dwLcid);
  return S_OK;
}

HRESULT CAlarmServer::GetLocaleID(ULONG *pdwLcid) {
  if (!pdwLcid) return E_POINTER;
  *pdwLcid = ULONG(Locale());
  return S_OK;
}

HRESULT CAlarmServer::QueryAvailableLocaleIDs(ULONG *pdwCount, ULONG **ppdwLcid) {
  if (pdwCount && ppdwLcid) {
    *pdwCount = 0;
    *ppdwLcid = nullptr;
    return E_NOTIMPL;
  }
  return E_POINTER;
}

HRESULT CAlarmServer::GetErrorString(HRESULT dwError, BSTR *ppString) {
  if (!ppString) return E_POINTER;
  *ppString = nullptr;
  LCID lcid = Locale();
  char text[1024];
  DWORD n = FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(dwError),
                          DWORD(lcid >> 16), text, sizeof text, nullptr);
  if (n == 0) {
    *ppString = SysAllocString(u"Error Formatting message");
    // S_FALSE tells the client that it got the substitute text and not the system's message.
    return *ppString ? S_FALSE : E_OUTOFMEMORY;
  }
  text[n < sizeof text ? n : sizeof text - 1] = '\0';
  *ppString = kvcom_bstr_from_ansi(text);
  return *ppString ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAlarmServer::SetClientName(BSTR szName) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  m_client = kvcom_bstr_to_ansi(szName);
  return S_OK;
}

// ---- IViewerConfiguration ----

HRESULT CAlarmServer::PropertyArray(const int32_t *ids, size_t n, SAFEARRAY **out) {
  // The low 16 bits of a locale id are its language: 0x00010407 gives 0x0407.
  return alprop_array(ids, n, LANGID(Locale() & 0xFFFF), ALPROP_ALERTHUB, out);
}

HRESULT CAlarmServer::GetAvailableProperties(ULONG dwMode, SAFEARRAY **ppAlarmPropArray) {
  if (!ppAlarmPropArray) return E_POINTER;
  *ppAlarmPropArray = nullptr;
  if (dwMode != 1) return S_FALSE;
  int32_t ids[ALPROP_COUNT];
  // Property ids start at 1, so index 0 holds id 1 and the last holds ALPROP_COUNT.
  for (int32_t i = 0; i < ALPROP_COUNT; i++) ids[i] = i + 1;
  return PropertyArray(ids, ALPROP_COUNT, ppAlarmPropArray);
}

HRESULT CAlarmServer::GetGroupProperties(SAFEARRAY **ppAlarmPropArray) {
  if (!ppAlarmPropArray) return E_POINTER;
  static const int32_t ids[] = {1, 2, 3, 21, 28};
  return PropertyArray(ids, 5, ppAlarmPropArray);
}

HRESULT CAlarmServer::TypeRange(BSTR propertyName, ULONG *pdwCount, ULONG **values, BSTR **keys, ULONG *pMin,
                                ULONG *pMax) {
  if (!pdwCount || !values || !keys || !pMin || !pMax) return E_POINTER;
  alprop_id_of_wname(propertyName);  // looked up; every name answers with the group names
  *keys = nullptr;
  // The values travel with the keys' count: they are given as zeros rather than left unset.
  *values = nullptr;
  *pMin = *pMax = 0;
  KVALTASK_REF task;
  auto groups = task ? task->Groups() : nullptr;
  size_t n = groups ? groups->size() : 0;
  *pdwCount = 0;
  if (n == 0) return S_OK;
  // Both arrays pass to the client, which frees them with CoTaskMemFree and each key with
  // SysFreeString.
  BSTR *k = static_cast<BSTR *>(CoTaskMemAlloc(n * sizeof(BSTR)));
  ULONG *v = static_cast<ULONG *>(CoTaskMemAlloc(n * sizeof(ULONG)));
  // One of the two may have succeeded; CoTaskMemFree ignores a null pointer, so both can be freed
  // alike.
  if (!k || !v) {
    CoTaskMemFree(k);
    CoTaskMemFree(v);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < n; i++) {
    const srr_group_rec &g = (*groups)[i];
    k[i] = kvcom_bstr_from_ansi(std::string(g.name, strnlen(g.name, sizeof g.name)).c_str());
    v[i] = 0;
  }
  *keys = k;
  *values = v;
  *pdwCount = ULONG(n);
  return S_OK;
}

HRESULT CAlarmServer::GetControl(ULONG, BSTR, LONG *pbResult) {
  if (!pbResult) return E_POINTER;
  *pbResult = 1;
  return S_OK;
}

// ---- IStatusInfo ----

HRESULT CAlarmServer::GetStatusEx(LONG) {
  // The cookie plays no part here: this overload, chosen by its signed argument, answers only
  // whether the alarm task runs.
  KVALTASK_REF task;
  return task && task->Running() ? S_OK : E_FAIL;
}

// ---- connection point and outside connections ----

HRESULT CAlarmServer::EnumConnectionPoints(IEnumConnectionPoints **out) { return m_point.enum_as_only(out); }

HRESULT CAlarmServer::FindConnectionPoint(REFIID riid, IConnectionPoint **out) { return m_point.find_as_only(riid, out); }

DWORD CAlarmServer::AddConnection(DWORD extconn, DWORD) {
  // Only strong connections are counted; for other kinds the present count is returned unchanged.
  return extconn & EXTCONN_STRONG ? DWORD(++m_connections) : DWORD(m_connections.load());
}

DWORD CAlarmServer::ReleaseConnection(DWORD, DWORD, BOOL) {
  LONG n = --m_connections;
  if (n == 0) Sleep(200);
  // A count below zero is reported as 0, since -1 as a DWORD would read as 4294967295 connections.
  return DWORD(n < 0 ? 0 : n);
}
