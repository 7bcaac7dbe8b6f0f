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

HRESULT CAlarmGroupDesign::GroupTitle(BSTR *szName) { return al_title_get(m_cs, m_title, szName); }

HRESULT CAlarmGroupDesign::SetGroupTitle(BSTR bstrName) { return al_title_set(m_cs, m_title, bstrName); }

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

HRESULT CAlarmGroupDesign::Clone(IEnumVARIANT **out) { return al_child_clone(m_cs, m_children, m_pos, out); }

HRESULT CAlarmGroupDesign::get__NewEnum(IUnknown **pval) {
  if (!pval) return E_POINTER;
  Reset();
  return static_cast<IAlarmGroup *>(this)->QueryInterface(IID_IUnknown, (void **)pval);
}

HRESULT CAlarmGroupDesign::Add(IUnknown *pUnk) { return al_child_add(m_cs, m_children, pUnk); }

HRESULT CAlarmGroupDesign::Remove(LONG n) { return al_child_remove(m_cs, m_children, m_pos, n); }

HRESULT CAlarmGroupDesign::get_Count(LONG *pval) { return al_child_count(m_cs, m_children, pval); }

HRESULT CAlarmGroupDesign::Item(LONG n, IUnknown **ppUnk) { return al_child_item(m_cs, m_children, n, ppUnk); }
