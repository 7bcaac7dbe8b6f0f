// kvalchild.h: the title and the children of an alarm group, for the group objects of both alarm
// servers (Alerthub's and Alertcfg's): walking, adding, removing and handing out children. `pos` is
// the group's cursor. The helpers that take the group's lock `cs` take it themselves; the others
// are called with it held.
#pragma once

#include <mutex>
#include <new>
#include <vector>

#include "kvalarmserver.h"
#include "kvcom.h"

// IEnumAlarmGroup::Next: the next children that are alarm groups; S_FALSE when fewer than asked.
inline HRESULT al_child_next(const std::vector<IUnknown *> &children, size_t &pos, ULONG celt, IAlarmGroup **items,
                             ULONG *fetched) {
  if (!items) return E_POINTER;
  for (ULONG i = 0; i < celt; i++) items[i] = nullptr;
  ULONG got = 0;
  while (got < celt && pos < children.size()) {
    IAlarmGroup *g = nullptr;
    if (SUCCEEDED(children[pos]->QueryInterface(IID_IAlarmGroup, (void **)&g))) items[got++] = g;
    pos++;
  }
  if (fetched) *fetched = got;
  return got < celt ? S_FALSE : S_OK;
}

// IEnumVARIANT::Next: the next children as VT_UNKNOWN variants.
inline HRESULT al_child_next(const std::vector<IUnknown *> &children, size_t &pos, ULONG celt, VARIANT *items,
                             ULONG *fetched) {
  if (!items) return E_POINTER;
  ULONG got = 0;
  while (got < celt && pos < children.size()) {
    VariantInit(&items[got]);
    items[got].vt = VT_UNKNOWN;
    items[got].punkVal = children[pos++];
    items[got].punkVal->AddRef();
    got++;
  }
  if (fetched) *fetched = got;
  return got < celt ? S_FALSE : S_OK;
}

// Skip: past the end stops at the end with S_FALSE.
inline HRESULT al_child_skip(const std::vector<IUnknown *> &children, size_t &pos, ULONG celt) {
  if (celt > children.size() - pos) {
    pos = children.size();
    return S_FALSE;
  }
  pos += celt;
  return S_OK;
}

// IEnumVARIANT::Clone: a new enumerator over the children as they are now, at the group's position.
inline HRESULT al_child_clone(std::recursive_mutex &cs, const std::vector<IUnknown *> &children, const size_t &pos,
                              IEnumVARIANT **out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::vector<VARIANT> items;
  size_t at;
  {
    std::lock_guard<std::recursive_mutex> l(cs);
    for (IUnknown *c : children) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_UNKNOWN;
      v.punkVal = c; // copied (and referenced) by the enumerator
      items.push_back(v);
    }
    at = pos;
  }
  HRESULT hr = kvcom_enum_variant_create(items.data(), ULONG(items.size()), out);
  if (SUCCEEDED(hr) && at) (*out)->Skip(ULONG(at));
  return hr;
}

// Add: the child referenced at the end; room grows 16 entries at a time.
inline HRESULT al_child_add(std::recursive_mutex &cs, std::vector<IUnknown *> &children, IUnknown *child) {
  if (!child) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(cs);
  try {
    if (children.size() == children.capacity()) children.reserve(children.size() + 16);
    children.push_back(child);
  } catch (const std::bad_alloc &) {
    return E_OUTOFMEMORY;
  }
  child->AddRef();
  return S_OK;
}

// Remove: child n (from 1) taken out, the cursor kept inside, and released outside the lock.
inline HRESULT al_child_remove(std::recursive_mutex &cs, std::vector<IUnknown *> &children, size_t &pos, LONG n) {
  IUnknown *gone;
  {
    std::lock_guard<std::recursive_mutex> l(cs);
    if (n < 1 || size_t(n) > children.size()) return E_INVALIDARG;
    gone = children[size_t(n - 1)];
    children.erase(children.begin() + (n - 1));
    if (pos > children.size()) pos = children.size();
  }
  gone->Release();
  return S_OK;
}

inline HRESULT al_child_count(std::recursive_mutex &cs, const std::vector<IUnknown *> &children, LONG *count) {
  if (!count) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(cs);
  *count = LONG(children.size());
  return S_OK;
}

// Item: child n (from 1), referenced.
inline HRESULT al_child_item(std::recursive_mutex &cs, const std::vector<IUnknown *> &children, LONG n,
                             IUnknown **child) {
  if (!child) return E_POINTER;
  *child = nullptr;
  std::lock_guard<std::recursive_mutex> l(cs);
  if (n < 1 || size_t(n) > children.size()) return E_INVALIDARG;
  *child = children[size_t(n - 1)];
  (*child)->AddRef();
  return S_OK;
}

// GroupTitle: a copy of the title.
inline HRESULT al_title_get(std::recursive_mutex &cs, const BSTR &title, BSTR *out) {
  if (!out) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(cs);
  *out = SysAllocStringLen(title, SysStringLen(title));
  return *out ? S_OK : E_OUTOFMEMORY;
}

// SetGroupTitle: the title replaced by a copy of the text (null: empty).
inline HRESULT al_title_set(std::recursive_mutex &cs, BSTR &title, BSTR text) {
  BSTR t = SysAllocStringLen(text, text ? SysStringLen(text) : 0);
  if (!t) return E_OUTOFMEMORY;
  std::lock_guard<std::recursive_mutex> l(cs);
  SysFreeString(title);
  title = t;
  return S_OK;
}
