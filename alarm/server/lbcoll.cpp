// The logbook collection: an ordered map of BSTR keys to VARIANT copies.
#include "lbcoll.h"

#include <cstdio>
#include <iterator>
#include <new>
#include <vector>

namespace {

// Keeps VARIANT copies in a map sorted by key and hands them out by key, by position or as an
// enumeration. Item, Add, Remove and Next only turn C++ exceptions into E_FAIL, so that none
// leaves a COM call; their lower-case counterparts do the work. Arguments are copied into
// self-clearing temporaries before the lock is taken, and the map and the enumeration position are
// used under it. That position belongs to the object, so all callers enumerating it directly share
// it.
std::u16string key_of(BSTR b) { return b ? std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b)) : std::u16string(); }

// The argument as its value (a by-reference argument of a script is read through); false when it
// cannot be read.
bool value_of(const VARIANT* in, VARIANT* out) {
  // Done before the null test, so that out can be cleared even when this returns false.
  VariantInit(out);
  return in && SUCCEEDED(VariantCopyInd(out, in));
}

// Clears its value on every way out, exceptions included. To hand the content over, copy v and
// then reset it with VariantInit, as add does.
struct VAR {
  VARIANT v;
  VAR() { VariantInit(&v); }
  ~VAR() { VariantClear(&v); }
};

}  // namespace

LBColl::~LBColl() { Clear(); }

void LBColl::Clear() {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  for (auto& [k, v] : m_items) VariantClear(&v);
  m_items.clear();
  m_enum_pos = 0;
}

HRESULT LBColl::Item(VARIANT* Index, VARIANT* pvarRet) {
  try {
    return item(Index, pvarRet);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT LBColl::item(VARIANT* Index, VARIANT* pvarRet) {
  if (!pvarRet) return E_POINTER;
  VAR ix;
  if (!value_of(Index, &ix.v)) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  std::map<std::u16string, VARIANT>::iterator it;
  switch (ix.v.vt) {
    case VT_BSTR:
      it = m_items.find(key_of(ix.v.bstrVal));
      break;
    case VT_I2:
    case VT_I4: {
      // The position is taken as a 16-bit value.
      int16_t pos = int16_t(ix.v.vt == VT_I2 ? ix.v.iVal : ix.v.lVal);
      if (pos < 0 || size_t(pos) >= m_items.size()) return E_FAIL;
      // Positions count from 0 in key order, so adding or removing an entry that sorts earlier
      // shifts the ones behind it.
      it = std::next(m_items.begin(), pos);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  if (it == m_items.end()) return E_FAIL;
  // Treats the result as uninitialised memory: anything it held before is not released.
  VariantInit(pvarRet);
  return FAILED(VariantCopy(pvarRet, &it->second)) ? E_FAIL : S_OK;
}

HRESULT LBColl::Add(VARIANT* Item, VARIANT* Key) {
  try {
    return add(Item, Key);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT LBColl::add(VARIANT* Item, VARIANT* Key) {
  VAR key, val;
  // An omitted key arrives as VT_ERROR (or not at all).
  bool generated = !Key || Key->vt == VT_ERROR;
  if (!generated && (!value_of(Key, &key.v) || key.v.vt != VT_BSTR)) return E_INVALIDARG;
  if (!value_of(Item, &val.v)) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  std::u16string k;
  if (generated) {
    char b[32];
    // Gives "Key_0", "Key_1" and so on. Clear does not reset the counter. The order is by text, so
    // "Key_10" comes before "Key_2".
    std::snprintf(b, sizeof b, "Key_%li", m_counter++);
    for (const char* p = b; *p; p++) k.push_back(char16_t(*p));
  } else {
    k = key_of(key.v.bstrVal);
  }
  auto it = m_items.find(k);
  if (it == m_items.end()) {
    VARIANT none;
    VariantInit(&none);
    // The entry goes in empty first: if emplace throws, val still owns the copy and frees it.
    it = m_items.emplace(k, none).first;
  } else {
    // A key already present has its value replaced. The old one must be released here, because the
    // assignment below just overwrites the struct.
    VariantClear(&it->second);
  }
  it->second = val.v;  // the copy is the entry's now
  // Without this, val's destructor would free the content the entry now holds.
  VariantInit(&val.v);
  return S_OK;
}

HRESULT LBColl::get_Count(LONG* pi4) {
  if (!pi4) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  *pi4 = LONG(m_items.size());
  return S_OK;
}

HRESULT LBColl::Remove(VARIANT* Index) {
  try {
    return remove(Index);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT LBColl::remove(VARIANT* Index) {
  VAR ix;
  if (!value_of(Index, &ix.v)) return E_INVALIDARG;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  std::map<std::u16string, VARIANT>::iterator it;
  switch (ix.v.vt) {
    case VT_BSTR:
      it = m_items.find(key_of(ix.v.bstrVal));
      // Removing an unknown key counts as success, while a position out of range fails.
      if (it == m_items.end()) return S_OK;
      break;
    case VT_I2:
    case VT_I4: {
      long pos = ix.v.vt == VT_I2 ? ix.v.iVal : ix.v.lVal;
      if (pos < 0 || size_t(pos) >= m_items.size()) return E_FAIL;
      it = std::next(m_items.begin(), pos);
      break;
    }
    default:
      return E_INVALIDARG;
  }
  // VARIANT has no destructor, so erase alone would leak a string or an object reference.
  VariantClear(&it->second);
  m_items.erase(it);
  return S_OK;
}

HRESULT LBColl::get__NewEnum(IUnknown** ppUnk) {
  if (!ppUnk) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  m_enum_pos = 0;
  // The enumeration is the object itself: its identity, with a new reference.
  return static_cast<ILBColl*>(this)->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(ppUnk));
}

HRESULT LBColl::Next(ULONG celt, VARIANT* items, ULONG* fetched) {
  try {
    return next(celt, items, fetched);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT LBColl::next(ULONG celt, VARIANT* items, ULONG* fetched) {
  if (fetched) *fetched = 0;
  if (celt && !items) return E_POINTER;
  // A caller asking for several values needs the count to know how many were filled in; for a
  // single one the result code tells.
  if (celt > 1 && !fetched) return E_POINTER;
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  ULONG got = 0;
  if (m_enum_pos < m_items.size()) {
    auto it = std::next(m_items.begin(), long(m_enum_pos));
    for (; got < celt && it != m_items.end(); ++it, ++got) {
      VariantInit(&items[got]);
      if (FAILED(VariantCopy(&items[got], &it->second))) {
        // Releases the copies made so far. The position has not moved yet, so the same values come
        // again on the next call.
        for (ULONG i = 0; i < got; i++) VariantClear(&items[i]);
        return E_OUTOFMEMORY;
      }
    }
  }
  m_enum_pos += got;
  if (fetched) *fetched = got;
  // With 3 entries and celt 2, the first call returns 2 and S_OK, the second 1 and S_FALSE.
  return got == celt ? S_OK : S_FALSE;
}

HRESULT LBColl::Skip(ULONG celt) {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  size_t left = m_enum_pos < m_items.size() ? m_items.size() - m_enum_pos : 0;
  // Stops at the end: from position 1 of 3, Skip(5) moves to 3 and returns S_FALSE.
  m_enum_pos += std::min<size_t>(celt, left);
  return celt <= left ? S_OK : S_FALSE;
}

HRESULT LBColl::Reset() {
  std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
  m_enum_pos = 0;
  return S_OK;
}

HRESULT LBColl::Clone(IEnumVARIANT** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  try {
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    // A clone of its own over copies of the values, at the same position.
    std::vector<VARIANT> vals;
    // These are plain struct copies that share strings and references with the map, so they must
    // not be cleared, and the lock has to be held while they are in use.
    for (auto& [k, v] : m_items) vals.push_back(v);
    HRESULT hr = kvcom_enum_variant_create(vals.data(), ULONG(vals.size()), out);
    if (SUCCEEDED(hr) && m_enum_pos) (*out)->Skip(ULONG(m_enum_pos));
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

ILBColl* lbcoll_create() {
  KvComObject<LBColl>* p = nullptr;
  if (FAILED(KvComObject<LBColl>::CreateInstance(&p))) return nullptr;
  // This reference is the caller's, to be given back with Release.
  p->AddRef();
  return p;
}
