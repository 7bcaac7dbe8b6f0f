// kvcom_enum.cpp: the IEnumVARIANT helper.

#include "kvcom_enum.h"

#include "kvcom_object.h"

#include <memory>
#include <vector>

namespace {

// Serves a fixed list of VARIANTs through IEnumVARIANT. kvcom_enum_variant_create copies the
// caller's items into an Items block, which an enumerator and its clones hold through a
// shared_ptr; the last one to go clears the copies. The list isn't changed once it is handed over,
// so each enumerator's lock only has to guard its own position.
struct Items {
  std::vector<VARIANT> v;
  ~Items()
  {
    for (VARIANT &x : v)
      VariantClear(&x);
  }
};

class CEnumVariant : public KvComObjectRoot, public IEnumVARIANT {
public:
  KVCOM_BEGIN_QI_MAP(CEnumVariant)
  KVCOM_QI_ENTRY(IEnumVARIANT)
  KVCOM_END_QI_MAP()

  std::shared_ptr<Items> items;
  // Index of the next item to give; never beyond the list's size, so Skip's subtraction can't
  // wrap.
  ULONG pos = 0;

  HRESULT Next(ULONG celt, VARIANT *out, ULONG *fetched) override
  {
    // Without fetched the caller can't learn a partial count, so that is allowed only for one
    // item, where S_OK or S_FALSE tells it.
    if (!out || (!fetched && celt != 1))
      return E_POINTER;
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    ULONG n = 0;
    while (n < celt && pos < items->v.size()) {
      VariantInit(&out[n]);
      HRESULT hr = VariantCopy(&out[n], &items->v[pos]);
      if (FAILED(hr)) {
        // A failed call gives nothing: the copies already made are cleared.
        for (ULONG k = 0; k < n; k++)
          VariantClear(&out[k]);
        if (fetched)
          *fetched = 0;
        return hr;
      }
      n++;
      pos++;
    }
    if (fetched)
      *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG celt) override
  {
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    ULONG left = ULONG(items->v.size()) - pos;
    // With 5 items and pos 3, Skip(4) moves by 2 to the end and returns S_FALSE.
    ULONG n = celt < left ? celt : left;
    pos += n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT Reset() override
  {
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    pos = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumVARIANT **out) override
  {
    if (!out)
      return E_POINTER;
    *out = nullptr;
    KvComObject<CEnumVariant> *c = nullptr;
    HRESULT hr = KvComObject<CEnumVariant>::CreateInstance(&c);
    if (FAILED(hr))
      return hr;
    std::lock_guard<std::recursive_mutex> l(m_kvcom_lock);
    c->items = items;
    c->pos = pos;
    return c->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(out));
  }
};

} // namespace

HRESULT kvcom_enum_variant_create(const VARIANT *items, ULONG count, IEnumVARIANT **out)
{
  if (!out)
    return E_POINTER;
  *out = nullptr;
  if (count && !items)
    return E_INVALIDARG;
  auto list = std::make_shared<Items>();
  list->v.resize(count);
  for (ULONG i = 0; i < count; i++) {
    VariantInit(&list->v[i]);
    HRESULT hr = VariantCopy(&list->v[i], &items[i]);
    // Returning drops the list, whose destructor clears the copies made so far.
    if (FAILED(hr))
      return hr;
  }
  KvComObject<CEnumVariant> *e = nullptr;
  HRESULT hr = KvComObject<CEnumVariant>::CreateInstance(&e);
  if (FAILED(hr))
    return hr;
  e->items = std::move(list);
  return e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void **>(out));
}
