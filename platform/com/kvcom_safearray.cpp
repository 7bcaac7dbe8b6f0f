// kvcom_safearray.cpp: one-dimensional SAFEARRAYs. The element type sits in a hidden word before the
// descriptor (as FADF_HAVEVARTYPE arrays keep it); indices are checked against the bounds before any
// element is touched.

#include "kvcom_bstr.h"
#include "kvcom_iface.h"
#include "kvcom_variant.h"

#include <cstdlib>
#include <cstring>

namespace {

// Upper limit in bytes for one array's element data: SafeArrayCreate refuses 0x10000000 VT_R8
// elements (0x80000000 bytes) but accepts one fewer.
constexpr size_t MAX_DATA = 0x7FFFFFFFu;

// One allocation holds the type word and the descriptor. Callers only get &sa, so code here steps
// back by offsetof(Block, sa) both to read the type and to find the address to free.
struct Block {
  uint32_t vt;
  uint32_t pad;
  SAFEARRAY sa;
};

// Gives 0 for a type the layer does not support, which SafeArrayCreate turns into a null array. A
// type added here also needs its case in clear_elem and copy_elem if its elements own anything.
ULONG elem_size(VARTYPE vt)
{
  switch (vt) {
  case VT_I2:
  case VT_BOOL:
    return 2;
  case VT_I4:
  case VT_UI4:
  case VT_ERROR:
    return 4;
  case VT_R8:
    return 8;
  case VT_BSTR:
  case VT_UNKNOWN:
  case VT_DISPATCH:
    return sizeof(void *);
  case VT_VARIANT:
    return sizeof(VARIANT);
  default:
    return 0;
  }
}

// Valid only for a descriptor that SafeArrayCreate made: it reads memory in front of psa.
VARTYPE vt_of(const SAFEARRAY *psa)
{
  const Block *b = reinterpret_cast<const Block *>(reinterpret_cast<const char *>(psa) - offsetof(Block, sa));
  return VARTYPE(b->vt);
}

HRESULT offset_of(const SAFEARRAY *psa, const LONG *index, size_t &off)
{
  if (!psa || !index)
    return E_INVALIDARG;
  // Widened to long long so that the subtraction cannot overflow for bounds far apart. With lower
  // bound 5 and 3 VT_I4 elements, index 7 gives i = 2 and offset 8, while index 8 gives i = 3 and
  // is refused.
  long long i = (long long)index[0] - psa->rgsabound[0].lLbound;
  if (i < 0 || i >= (long long)psa->rgsabound[0].cElements)
    return DISP_E_BADINDEX;
  off = size_t(i) * psa->cbElements;
  return S_OK;
}

// Frees one element in place.
void clear_elem(VARTYPE vt, void *p)
{
  switch (vt) {
  case VT_BSTR:
    SysFreeString(*static_cast<BSTR *>(p));
    *static_cast<BSTR *>(p) = nullptr;
    break;
  case VT_UNKNOWN:
  case VT_DISPATCH:
    if (*static_cast<IUnknown **>(p))
      (*static_cast<IUnknown **>(p))->Release();
    *static_cast<IUnknown **>(p) = nullptr;
    break;
  case VT_VARIANT:
    VariantClear(static_cast<VARIANT *>(p));
    break;
  default:
    break;
  }
}

// Copies one element from in to out (out holds nothing to free).
HRESULT copy_elem(VARTYPE vt, void *out, const void *in, ULONG size)
{
  switch (vt) {
  case VT_BSTR: {
    BSTR s = *static_cast<const BSTR *>(in);
    BSTR c = nullptr;
    // Copied by stored length, so a text with embedded nulls stays whole; a null text stays null
    // and is no error.
    if (s && !(c = SysAllocStringLen(s, SysStringLen(s))))
      return E_OUTOFMEMORY;
    *static_cast<BSTR *>(out) = c;
    return S_OK;
  }
  case VT_UNKNOWN:
  case VT_DISPATCH: {
    IUnknown *p = *static_cast<IUnknown *const *>(in);
    if (p)
      p->AddRef();
    *static_cast<IUnknown **>(out) = p;
    return S_OK;
  }
  case VT_VARIANT:
    // out may be raw memory, and VariantCopy clears its destination first, so it must hold an
    // empty variant by then.
    VariantInit(static_cast<VARIANT *>(out));
    return VariantCopy(static_cast<VARIANT *>(out), static_cast<const VARIANT *>(in));
  default:
    memcpy(out, in, size);
    return S_OK;
  }
}

// The lower or upper bound of the one dimension the layer supports.
HRESULT get_bound(const SAFEARRAY *psa, UINT dim, LONG *bound, bool upper)
{
  if (!psa || !bound)
    return E_INVALIDARG;
  // Dimensions count from 1. An empty array's upper bound is one below its lower bound: lower 0
  // with no elements gives -1, lower 1 with 3 elements gives 3.
  if (dim != 1)
    return DISP_E_BADINDEX;
  const SAFEARRAYBOUND &b = psa->rgsabound[0];
  *bound = upper ? LONG((long long)b.lLbound + b.cElements - 1) : b.lLbound;
  return S_OK;
}

} // namespace

SAFEARRAY *SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND *bounds)
{
  ULONG size = elem_size(vt);
  if (dims != 1 || !bounds || !size)
    return nullptr;
  ULONG count = bounds[0].cElements;
  if (size_t(count) * size > MAX_DATA)
    return nullptr;
  Block *b = static_cast<Block *>(calloc(1, sizeof(Block)));
  if (!b)
    return nullptr;
  // An empty array still gets a block of one element, since calloc of zero may return null and
  // look like a lack of memory. The zero fill matters too: clear_elem can run on elements never
  // written.
  void *data = calloc(count ? count : 1, size);
  if (!data) {
    free(b);
    return nullptr;
  }
  b->vt = vt;
  SAFEARRAY *sa = &b->sa;
  sa->cDims = 1;
  sa->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0) | (vt == VT_UNKNOWN ? FADF_UNKNOWN : 0) |
                  (vt == VT_DISPATCH ? FADF_DISPATCH : 0) | (vt == VT_VARIANT ? FADF_VARIANT : 0);
  sa->cbElements = size;
  sa->pvData = data;
  sa->rgsabound[0] = bounds[0];
  return sa;
}

SAFEARRAY *SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count)
{
  SAFEARRAYBOUND b = {count, lbound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY *psa)
{
  if (!psa)
    return S_OK;
  // A locked array is refused before anything is freed, so the caller still owns it whole.
  if (psa->cLocks)
    return DISP_E_ARRAYISLOCKED;
  VARTYPE vt = vt_of(psa);
  char *data = static_cast<char *>(psa->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; i++)
    clear_elem(vt, data + size_t(i) * psa->cbElements);
  free(psa->pvData);
  free(reinterpret_cast<char *>(psa) - offsetof(Block, sa));
  return S_OK;
}

// Makes a deep copy with the same bounds: texts are duplicated, interfaces gain a reference. The
// copy starts unlocked whatever the source's lock count, and a null source gives a null copy with
// S_OK.
HRESULT SafeArrayCopy(const SAFEARRAY *psa, SAFEARRAY **out)
{
  if (!out)
    return E_INVALIDARG;
  *out = nullptr;
  if (!psa)
    return S_OK;
  VARTYPE vt = vt_of(psa);
  SAFEARRAY *c = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (!c)
    return E_OUTOFMEMORY;
  const char *from = static_cast<const char *>(psa->pvData);
  char *to = static_cast<char *>(c->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; i++) {
    size_t off = size_t(i) * psa->cbElements;
    HRESULT hr = copy_elem(vt, to + off, from + off, psa->cbElements);
    if (FAILED(hr)) {
      // Elements not yet reached are still zero, so destroying the partial copy frees only what
      // was copied.
      SafeArrayDestroy(c);
      return hr;
    }
  }
  *out = c;
  return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY *psa)
{
  return psa ? psa->cDims : 0;
}

UINT SafeArrayGetElemsize(const SAFEARRAY *psa)
{
  return psa ? psa->cbElements : 0;
}

HRESULT SafeArrayGetVartype(const SAFEARRAY *psa, VARTYPE *vt)
{
  if (!psa || !vt)
    return E_INVALIDARG;
  *vt = vt_of(psa);
  return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY *psa, UINT dim, LONG *lbound)
{
  return get_bound(psa, dim, lbound, false);
}

HRESULT SafeArrayGetUBound(const SAFEARRAY *psa, UINT dim, LONG *ubound)
{
  return get_bound(psa, dim, ubound, true);
}

// The caller owns what lands in out and must free the text, release the interface or clear the
// variant. Whatever out held before is overwritten, not freed.
HRESULT SafeArrayGetElement(const SAFEARRAY *psa, const LONG *index, void *out)
{
  size_t off;
  HRESULT hr = offset_of(psa, index, off);
  if (FAILED(hr))
    return hr;
  if (!out)
    return E_INVALIDARG;
  return copy_elem(vt_of(psa), out, static_cast<const char *>(psa->pvData) + off, psa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY *psa, const LONG *index, const void *in)
{
  size_t off;
  HRESULT hr = offset_of(psa, index, off);
  if (FAILED(hr))
    return hr;
  VARTYPE vt = vt_of(psa);
  // For texts and interfaces a null is itself a value and stores an empty element; other types
  // need an address to read from.
  if (!in && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH)
    return E_INVALIDARG;
  if (psa->cLocks)
    return DISP_E_ARRAYISLOCKED;
  // Copy first, then free the old element: a failed copy leaves the array as it was. Texts and
  // interfaces are passed as themselves, every other type by its address.
  alignas(8) unsigned char tmp[sizeof(VARIANT)];
  const void *src = in;
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
    src = &in;
  hr = copy_elem(vt, tmp, src, psa->cbElements);
  if (FAILED(hr))
    return hr;
  char *slot = static_cast<char *>(psa->pvData) + off;
  clear_elem(vt, slot);
  // Ownership moves from tmp to the slot with the bytes, so tmp must not be cleared afterwards.
  memcpy(slot, tmp, psa->cbElements);
  return S_OK;
}

// Gives the element's address inside the array, not a copy: the array still owns the element, and
// no lock is taken to keep the array from being destroyed.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY *psa, const LONG *index, void **out)
{
  size_t off;
  HRESULT hr = offset_of(psa, index, off);
  if (FAILED(hr))
    return hr;
  if (!out)
    return E_INVALIDARG;
  *out = static_cast<char *>(psa->pvData) + off;
  return S_OK;
}

// Locks nest by count, up to 0xFFFF. While the count is not zero, SafeArrayDestroy and
// SafeArrayPutElement refuse; reading and copying do not look at it.
HRESULT SafeArrayLock(SAFEARRAY *psa)
{
  if (!psa)
    return E_INVALIDARG;
  if (psa->cLocks == 0xFFFF)
    return E_UNEXPECTED;
  __atomic_add_fetch(&psa->cLocks, 1, __ATOMIC_SEQ_CST);
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY *psa)
{
  if (!psa)
    return E_INVALIDARG;
  if (psa->cLocks == 0)
    return E_UNEXPECTED;
  __atomic_sub_fetch(&psa->cLocks, 1, __ATOMIC_SEQ_CST);
  return S_OK;
}

// A success holds one lock until a matching SafeArrayUnaccessData; on failure no lock is held and
// data is left unwritten.
HRESULT SafeArrayAccessData(SAFEARRAY *psa, void **data)
{
  if (!psa || !data)
    return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (SUCCEEDED(hr))
    *data = psa->pvData;
  return hr;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY *psa)
{
  return SafeArrayUnlock(psa);
}
