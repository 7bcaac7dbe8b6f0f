// kvalchild.h: walking the children of an alarm group, for the group objects of both alarm servers
// (Alerthub's and Alertcfg's). The caller holds its group's lock; `pos` is the group's cursor.
#pragma once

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
