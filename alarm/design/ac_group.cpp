// ac_group.cpp: the AlarmGroupDesign class: title and collection of child groups.
#include "ac_group.h"
#include "kvalchild.h"

#include <new>

CAlarmGroupDesign::CAlarmGroupDesign() { m_title = SysAllocString(u""); }

CAlarmGroupDesign::~CAlarmGroupDesign() { SysFreeString(m_title); }

void CAlarmGroupDesign::FinalRelease() { Clear(); }

void CAlarmGroupDesign::Clear() {
  std::vector<IUnknown *> children;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    children.swap(m_children);
    m_pos = 0;
  }
  for (IUnknown *c : children) c->Release();
}

// ---- IAlarmGroup ----

HRESULT CAlarmGroupDesign::IsGroupAcknowledge(LONG *pBool) {
  if (!pBool) return E_POINTER;
  *pBool = 1;
  return S_OK;
}

HRESULT CAlarmGroupDesign::GroupAcknowledge(BSTR) { return S_OK; }

HRESULT CAlarmGroupDesign::GroupEnum(IEnumAlarmGroup **ppIEnum) {
  if (!ppIEnum) return E_POINTER;
  *ppIEnum = static_cast<IEnumAlarmGroup *>(this);
  static_cast<IAlarmGroup *>(this)->AddRef();
  return S_OK;
}

HRESULT CAlarmGroupDesign::GroupTitle(BSTR *szName) {
  if (!szName) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  *szName = SysAllocStringLen(m_title, SysStringLen(m_title));
  return *szName ? S_OK : E_OUTOFMEMORY;
}

HRESULT CAlarmGroupDesign::SetGroupTitle(BSTR bstrName) {
  BSTR t = SysAllocStringLen(bstrName, bstrName ? SysStringLen(bstrName) : 0);
  if (!t) return E_OUTOFMEMORY;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  SysFreeString(m_title);
  m_title = t;
  return S_OK;
}

// ---- IAlarm: nothing to do without an alarm logger ----

HRESULT CAlarmGroupDesign::Acknowledge() { return S_OK; }
HRESULT CAlarmGroupDesign::AcknowledgeEx(BSTR) { return S_OK; }
HRESULT CAlarmGroupDesign::Enable() { return S_OK; }
HRESULT CAlarmGroupDesign::Disable() { return S_OK; }
HRESULT CAlarmGroupDesign::AlarmString(BSTR *szName) { return GroupTitle(szName); }
HRESULT CAlarmGroupDesign::getIDSeq(ALARMIDSEQ *) { return S_OK; }
HRESULT CAlarmGroupDesign::get_LogEntry(LONG, LONG, BSTR *logEntry) {
  if (logEntry) *logEntry = nullptr; // an out value travels back: never left unset
  return S_OK;
}
HRESULT CAlarmGroupDesign::set_LogEntry(LONG, LONG, BSTR, BSTR) { return S_OK; }

// ---- the collection ----

HRESULT CAlarmGroupDesign::Next(ULONG celt, IAlarmGroup **ppItemArray, ULONG *pcFetched) {
  if (!ppItemArray) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  return al_child_next(m_children, m_pos, celt, ppItemArray, pcFetched);
}

HRESULT CAlarmGroupDesign::Next(ULONG celt, VARIANT *items, ULONG *fetched) {
  if (!items) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  return al_child_next(m_children, m_pos, celt, items, fetched);
}

HRESULT CAlarmGroupDesign::Skip(ULONG celt) {
  std::lock_guard<std::recursive_mutex> l(m_cs);
  return al_child_skip(m_children, m_pos, celt);
}

HRESULT CAlarmGroupDesign::Reset() {
  std::lock_guard<std::recursive_mutex> l(m_cs);
  m_pos = 0;
  return S_OK;
}

HRESULT CAlarmGroupDesign::Clone(IEnumAlarmGroup **ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  KvComObject<CAlarmGroupDesign> *g = nullptr;
  HRESULT hr = KvComObject<CAlarmGroupDesign>::CreateInstance(&g);
  if (FAILED(hr)) return hr;
  g->AddRef();
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    for (IUnknown *c : m_children) g->Add(c);
  }
  hr = g->QueryInterface(IID_IEnumAlarmGroup, (void **)ppEnum);
  g->Release();
  return hr;
}

HRESULT CAlarmGroupDesign::Clone(IEnumVARIANT **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<VARIANT> items;
  size_t pos;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    for (IUnknown *c : m_children) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UNKNOWN;
      v.punkVal = c; // copied (and referenced) by the enumerator
      items.push_back(v);
    }
    pos = m_pos;
  }
  HRESULT hr = kvcom_enum_variant_create(items.data(), ULONG(items.size()), out);
  if (SUCCEEDED(hr) && pos) (*out)->Skip(ULONG(pos));
  return hr;
}

HRESULT CAlarmGroupDesign::get__NewEnum(IUnknown **pval) {
  if (!pval) return E_POINTER;
  Reset();
  return static_cast<IAlarmGroup *>(this)->QueryInterface(IID_IUnknown, (void **)pval);
}

HRESULT CAlarmGroupDesign::Add(IUnknown *pUnk) {
  if (!pUnk) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  try {
    if (m_children.size() == m_children.capacity()) m_children.reserve(m_children.size() + 16);
    m_children.push_back(pUnk);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  pUnk->AddRef();
  return S_OK;
}

HRESULT CAlarmGroupDesign::Remove(LONG n) {
  IUnknown *gone;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    if (n < 1 || size_t(n) > m_children.size()) return E_INVALIDARG;
    gone = m_children[size_t(n - 1)];
    m_children.erase(m_children.begin() + (n - 1));
    if (m_pos > m_children.size()) m_pos = m_children.size();
  }
  gone->Release();
  return S_OK;
}

HRESULT CAlarmGroupDesign::get_Count(LONG *pval) {
  if (!pval) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  *pval = LONG(m_children.size());
  return S_OK;
}

HRESULT CAlarmGroupDesign::Item(LONG n, IUnknown **ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  if (n < 1 || size_t(n) > m_children.size()) return E_INVALIDARG;
  *ppUnk = m_children[size_t(n - 1)];
  (*ppUnk)->AddRef();
  return S_OK;
}
