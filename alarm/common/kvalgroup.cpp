// kvalgroup.cpp: the title and the child groups of an alarm group, for both alarm servers' group
// objects: walking the children, cloning the enumeration, adding, removing and handing them out.
#include "kvalgroup.h"

#include <new>

CAlarmGroupBase::CAlarmGroupBase() { m_title = SysAllocString(u""); }

CAlarmGroupBase::~CAlarmGroupBase() { SysFreeString(m_title); }

void CAlarmGroupBase::ReleaseChildren() {
  std::vector<IUnknown *> children;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    children.swap(m_children);
    m_pos = 0;
  }
  // Outside the lock: a child's last release may run code that reaches back into this group.
  for (IUnknown *c : children) c->Release();
}

// ---- IAlarmGroup ----

HRESULT CAlarmGroupBase::IsGroupAcknowledge(LONG *pBool) {
  if (!pBool) return E_POINTER;
  *pBool = 1;
  return S_OK;
}

HRESULT CAlarmGroupBase::GroupEnum(IEnumAlarmGroup **ppIEnum) {
  if (!ppIEnum) return E_POINTER;
  *ppIEnum = static_cast<IEnumAlarmGroup *>(this);
  static_cast<IAlarmGroup *>(this)->AddRef();
  return S_OK;
}

HRESULT CAlarmGroupBase::GroupTitle(BSTR *szName) {
  if (!szName) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  *szName = SysAllocStringLen(m_title, SysStringLen(m_title));
  return *szName ? S_OK : E_OUTOFMEMORY;
}

// A null text gives the empty title.
HRESULT CAlarmGroupBase::SetGroupTitle(BSTR bstrName) {
  BSTR t = SysAllocStringLen(bstrName, bstrName ? SysStringLen(bstrName) : 0);
  if (!t) return E_OUTOFMEMORY;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  SysFreeString(m_title);
  m_title = t;
  return S_OK;
}

// ---- the enumeration ----

// The next children that are alarm groups (one that is not is passed over); S_FALSE when fewer
// than asked.
HRESULT CAlarmGroupBase::Next(ULONG celt, IAlarmGroup **ppItemArray, ULONG *pcFetched) {
  if (!ppItemArray) return E_POINTER;
  for (ULONG i = 0; i < celt; i++) ppItemArray[i] = nullptr;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  ULONG got = 0;
  while (got < celt && m_pos < m_children.size()) {
    IAlarmGroup *g = nullptr;
    if (SUCCEEDED(m_children[m_pos]->QueryInterface(IID_IAlarmGroup, (void **)&g))) ppItemArray[got++] = g;
    m_pos++;
  }
  if (pcFetched) *pcFetched = got;
  return got < celt ? S_FALSE : S_OK;
}

// The next children as VT_UNKNOWN variants.
HRESULT CAlarmGroupBase::Next(ULONG celt, VARIANT *items, ULONG *fetched) {
  if (!items) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  ULONG got = 0;
  while (got < celt && m_pos < m_children.size()) {
    VariantInit(&items[got]);
    items[got].vt = VT_UNKNOWN;
    items[got].punkVal = m_children[m_pos++];
    items[got].punkVal->AddRef();
    got++;
  }
  if (fetched) *fetched = got;
  return got < celt ? S_FALSE : S_OK;
}

// Past the end: stops at the end with S_FALSE.
HRESULT CAlarmGroupBase::Skip(ULONG celt) {
  std::lock_guard<std::recursive_mutex> l(m_cs);
  if (celt > m_children.size() - m_pos) {
    m_pos = m_children.size();
    return S_FALSE;
  }
  m_pos += celt;
  return S_OK;
}

HRESULT CAlarmGroupBase::Reset() {
  std::lock_guard<std::recursive_mutex> l(m_cs);
  m_pos = 0;
  return S_OK;
}

// A new group of the same class holding every child (each referenced again) at position 0; this
// group's position stays where it is.
HRESULT CAlarmGroupBase::Clone(IEnumAlarmGroup **ppEnum) {
  if (!ppEnum) return E_POINTER;
  *ppEnum = nullptr;
  CAlarmGroupBase *g = nullptr;
  HRESULT hr = NewGroup(&g);
  if (FAILED(hr)) return hr;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    for (IUnknown *c : m_children) g->Add(c);
  }
  hr = static_cast<IAlarmGroup *>(g)->QueryInterface(IID_IEnumAlarmGroup, (void **)ppEnum);
  if (FAILED(hr)) {
    while (g->Remove(1) == S_OK) {
    }
  }
  static_cast<IAlarmGroup *>(g)->Release();
  return hr;
}

// A separate enumerator over the children as they are now, at this group's position.
HRESULT CAlarmGroupBase::Clone(IEnumVARIANT **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<VARIANT> items;
  size_t at;
  {
    std::lock_guard<std::recursive_mutex> l(m_cs);
    for (IUnknown *c : m_children) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UNKNOWN;
      v.punkVal = c; // copied (and referenced) by the enumerator
      items.push_back(v);
    }
    at = m_pos;
  }
  HRESULT hr = kvcom_enum_variant_create(items.data(), ULONG(items.size()), out);
  if (SUCCEEDED(hr) && at) (*out)->Skip(ULONG(at));
  return hr;
}

// The position back at 0, and the object's identity, whose IEnumVARIANT walks the children.
HRESULT CAlarmGroupBase::get__NewEnum(IUnknown **pval) {
  if (!pval) return E_POINTER;
  Reset();
  return static_cast<IAlarmGroup *>(this)->QueryInterface(IID_IUnknown, (void **)pval);
}

// ---- the collection ----

HRESULT CAlarmGroupBase::Add(IUnknown *pUnk) {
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

// Child n (from 1) taken out and the gap closed; the position kept inside the collection; the
// child released outside the lock.
HRESULT CAlarmGroupBase::Remove(LONG n) {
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

HRESULT CAlarmGroupBase::get_Count(LONG *pval) {
  if (!pval) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  *pval = LONG(m_children.size());
  return S_OK;
}

// Child n (from 1), referenced.
HRESULT CAlarmGroupBase::Item(LONG n, IUnknown **ppUnk) {
  if (!ppUnk) return E_POINTER;
  *ppUnk = nullptr;
  std::lock_guard<std::recursive_mutex> l(m_cs);
  if (n < 1 || size_t(n) > m_children.size()) return E_INVALIDARG;
  *ppUnk = m_children[size_t(n - 1)];
  (*ppUnk)->AddRef();
  return S_OK;
}
