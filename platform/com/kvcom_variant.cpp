// kvcom_variant.cpp: VARIANT copying, clearing and coercion.

#include "kvcom_variant.h"

#include "kvcom_bstr.h"
#include "kvcom_iface.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Clears, copies and converts VARIANTs, the tagged values of automation, for a fixed set of base
// types. A by-reference value borrows what it points to, while a by-value string, array or
// interface pointer is owned: it is duplicated or counted on copy and released on clear. A
// conversion takes an owned copy with the reference followed, converts that into a second
// temporary and replaces the destination last, so a failed conversion leaves the destination as it
// was. Destinations must be initialised beforehand, because their old content is cleared.
bool base_known(VARTYPE b)
{
  switch (b) {
  case VT_EMPTY:
  case VT_NULL:
  case VT_I2:
  case VT_I4:
  case VT_UI4:
  case VT_R8:
  case VT_BOOL:
  case VT_BSTR:
  case VT_UNKNOWN:
  case VT_DISPATCH:
  case VT_ERROR:
  case VT_VARIANT:
    return true;
  default:
    return false;
  }
}

// A scalar value read as a number; false for types that are not numbers.
bool as_number(const VARIANT &v, double &d, bool &integral, long long &i)
{
  integral = true;
  switch (v.vt) {
  case VT_EMPTY:
    i = 0;
    break;
  case VT_I2:
    i = v.iVal;
    break;
  case VT_I4:
    i = v.lVal;
    break;
  case VT_UI4:
    i = v.ulVal;
    break;
  case VT_BOOL:
    // True counts as -1, so it converts to VT_I2 as -1 but overflows as VT_UI4.
    i = v.boolVal ? -1 : 0;
    break;
  case VT_R8:
    integral = false;
    d = v.dblVal;
    return true;
  default:
    return false;
  }
  d = double(i);
  return true;
}

bool parse_text(BSTR s, double &d, bool &is_bool, bool &bool_val)
{
  is_bool = false;
  std::string t = kvcom_bstr_to_ansi(s);
  size_t b = t.find_first_not_of(" \t");
  size_t e = t.find_last_not_of(" \t");
  if (b == std::string::npos)
    return false;
  t = t.substr(b, e - b + 1);
  if (strcasecmp(t.c_str(), "true") == 0 || strcasecmp(t.c_str(), "false") == 0) {
    is_bool = true;
    bool_val = strcasecmp(t.c_str(), "true") == 0;
    return true;
  }
  for (char c : t)
    if (!(isdigit((unsigned char)c) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false; // no hex, inf or nan spellings
  char *end = nullptr;
  errno = 0;
  d = strtod(t.c_str(), &end);
  // The whole text must be used up: "1e" or "1-2" leaves characters over and is refused. ERANGE
  // refuses values such as "1e999".
  return *end == 0 && errno != ERANGE;
}

HRESULT to_integer(double d, bool integral, long long i, VARTYPE vt, VARIANT &out)
{
  long long n = i;
  if (!integral) {
    // The limits lie just inside the range of long long (about 9.22e18), so the cast below is
    // defined. NaN needs its own test because it compares false with both limits.
    if (std::isnan(d) || d < -9.2e18 || d > 9.2e18)
      return DISP_E_OVERFLOW;
    n = (long long)std::nearbyint(d); // half to even under the default rounding mode
  }
  // The ranges are checked after rounding: 32767.4 has become 32767 and still fits VT_I2, while
  // 32767.5 has become 32768 and overflows.
  switch (vt) {
  case VT_I2:
    if (n < -32768 || n > 32767)
      return DISP_E_OVERFLOW;
    out.vt = VT_I2;
    out.iVal = SHORT(n);
    return S_OK;
  case VT_I4:
    if (n < INT32_MIN || n > INT32_MAX)
      return DISP_E_OVERFLOW;
    out.vt = VT_I4;
    out.lVal = LONG(n);
    return S_OK;
  case VT_UI4:
    if (n < 0 || n > (long long)UINT32_MAX)
      return DISP_E_OVERFLOW;
    out.vt = VT_UI4;
    out.ulVal = ULONG(n);
    return S_OK;
  default:
    return DISP_E_BADVARTYPE;
  }
}

BSTR text_of_number(const VARIANT &v, USHORT flags)
{
  char buf[64];
  switch (v.vt) {
  case VT_I2:
    snprintf(buf, sizeof buf, "%d", int(v.iVal));
    break;
  case VT_I4:
    snprintf(buf, sizeof buf, "%ld", long(v.lVal));
    break;
  case VT_UI4:
    snprintf(buf, sizeof buf, "%lu", (unsigned long)v.ulVal);
    break;
  case VT_R8:
    // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 prints as 0.3, and 1e20 as
    // 1E+20.
    snprintf(buf, sizeof buf, "%.15G", v.dblVal);
    break;
  case VT_BOOL:
    if (flags & VARIANT_ALPHABOOL)
      snprintf(buf, sizeof buf, "%s", v.boolVal ? "True" : "False");
    else
      snprintf(buf, sizeof buf, "%d", v.boolVal ? -1 : 0);
    break;
  default:
    buf[0] = 0;
  }
  return kvcom_bstr_from_ansi(buf);
}

// Converts a value that is not by reference into out (empty on entry).
HRESULT convert(const VARIANT &src, USHORT flags, VARTYPE vt, VARIANT &out)
{
  // The same type is a plain copy, which is also the one way an array passes; the next test
  // refuses arrays otherwise.
  if (src.vt == vt)
    return VariantCopy(&out, &src);
  if ((src.vt & VT_ARRAY) || (vt & (VT_ARRAY | VT_BYREF)))
    return DISP_E_TYPEMISMATCH;
  switch (vt) {
  case VT_EMPTY:
    return S_OK;
  case VT_NULL:
    out.vt = VT_NULL;
    return S_OK;
  case VT_I2:
  case VT_I4:
  case VT_UI4:
  case VT_R8:
  case VT_BOOL: {
    double d = 0;
    bool integral = true;
    long long i = 0;
    if (src.vt == VT_BSTR) {
      bool is_bool = false, bv = false;
      if (!parse_text(src.bstrVal, d, is_bool, bv))
        return DISP_E_TYPEMISMATCH;
      // The words true and false convert to VT_BOOL alone: "true" to VT_I4 is a type mismatch,
      // although a VT_BOOL source gives -1.
      if (is_bool) {
        if (vt != VT_BOOL)
          return DISP_E_TYPEMISMATCH;
        out.vt = VT_BOOL;
        out.boolVal = bv ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      }
      // Text goes through the double path, so "12.7" to VT_I4 rounds to 13 and to VT_BOOL gives
      // true.
      integral = false;
    } else if (!as_number(src, d, integral, i)) {
      return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_R8) {
      out.vt = VT_R8;
      out.dblVal = integral ? double(i) : d;
      return S_OK;
    }
    if (vt == VT_BOOL) {
      out.vt = VT_BOOL;
      out.boolVal = (integral ? i != 0 : d != 0) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    return to_integer(d, integral, i, vt, out);
  }
  case VT_BSTR:
    if (src.vt == VT_EMPTY) {
      out.bstrVal = SysAllocStringLen(nullptr, 0);
    } else if (src.vt == VT_I2 || src.vt == VT_I4 || src.vt == VT_UI4 || src.vt == VT_R8 || src.vt == VT_BOOL) {
      out.bstrVal = text_of_number(src, flags);
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    // out.vt is still VT_EMPTY here, so the caller's VariantClear of out does not touch the string
    // field.
    if (!out.bstrVal)
      return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  case VT_UNKNOWN:
  case VT_DISPATCH: {
    if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH)
      return DISP_E_TYPEMISMATCH;
    IUnknown *p = src.punkVal;
    void *q = nullptr;
    // QueryInterface adds the reference that out will own, so the caller can release src
    // independently. A null pointer skips the call and stays null under the new type.
    if (p && FAILED(p->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch, &q)))
      return DISP_E_TYPEMISMATCH;
    out.vt = vt;
    out.punkVal = static_cast<IUnknown *>(q);
    return S_OK;
  }
  case VT_ERROR:
    return DISP_E_TYPEMISMATCH;
  default:
    return DISP_E_BADVARTYPE;
  }
}

} // namespace

// Tests a type tag before its union field is used: VT_I4, VT_ARRAY | VT_BSTR and VT_BYREF |
// VT_VARIANT pass, a bare VT_VARIANT or a tag with other flag bits does not.
bool kvcom_vt_known(VARTYPE vt)
{
  if ((vt & VT_ARRAY) && (vt & VT_BYREF))
    return base_known(vt & VT_TYPEMASK) && (vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK)) == 0;
  if (vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK))
    return false;
  VARTYPE b = vt & VT_TYPEMASK;
  if (!base_known(b))
    return false;
  if (b == VT_VARIANT && !(vt & (VT_ARRAY | VT_BYREF)))
    return false; // a VARIANT holds a VARIANT only by reference or in an array
  if ((vt & (VT_ARRAY | VT_BYREF)) && (b == VT_EMPTY || b == VT_NULL))
    return false;
  return true;
}

void VariantInit(VARIANT *v)
{
  if (v)
    memset(v, 0, sizeof *v);
}

// Releases what the VARIANT owns and resets it to VT_EMPTY. The tag decides which field is read;
// an unknown tag is refused with v unchanged.
HRESULT VariantClear(VARIANT *v)
{
  if (!v)
    return E_INVALIDARG;
  if (!kvcom_vt_known(v->vt))
    return DISP_E_BADVARTYPE;
  if (!(v->vt & VT_BYREF)) {
    if (v->vt & VT_ARRAY) {
      if (v->parray) {
        HRESULT hr = SafeArrayDestroy(v->parray);
        if (FAILED(hr))
          return hr;
      }
    } else if (v->vt == VT_BSTR) {
      SysFreeString(v->bstrVal);
    } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal) {
      v->punkVal->Release();
    }
  }
  VariantInit(v);
  return S_OK;
}

// Makes dst an independent owner of src's value. The duplicate is completed in tmp before dst is
// cleared, so running out of memory leaves dst untouched.
HRESULT VariantCopy(VARIANT *dst, const VARIANT *src)
{
  if (!dst || !src)
    return E_INVALIDARG;
  if (!kvcom_vt_known(src->vt))
    return DISP_E_BADVARTYPE;
  if (dst == src)
    return S_OK;
  VARIANT tmp;
  VariantInit(&tmp);
  tmp = *src;
  if (!(src->vt & VT_BYREF)) {
    if (src->vt & VT_ARRAY) {
      tmp.parray = nullptr;
      if (src->parray) {
        HRESULT hr = SafeArrayCopy(src->parray, &tmp.parray);
        if (FAILED(hr))
          return hr;
      }
    } else if (src->vt == VT_BSTR && src->bstrVal) {
      // The length is passed explicitly because a BSTR may contain NUL characters.
      tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
      if (!tmp.bstrVal)
        return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
      src->punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&tmp);
    return hr;
  }
  *dst = tmp;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT *dst, const VARIANT *src)
{
  if (!dst || !src)
    return E_INVALIDARG;
  if (!kvcom_vt_known(src->vt))
    return DISP_E_BADVARTYPE;
  if (!(src->vt & VT_BYREF))
    return VariantCopy(dst, src);
  if (!src->byref)
    return E_INVALIDARG;
  VARTYPE vt = src->vt & ~VT_BYREF;
  // val is a borrowed view of the referenced value and is not cleared: its pointers still belong
  // to the original.
  VARIANT val;
  VariantInit(&val);
  if (vt == VT_VARIANT) {
    if (src->pvarVal->vt & VT_BYREF)
      return E_INVALIDARG; // a reference to a reference is not followed
    val = *src->pvarVal;
  } else {
    val.vt = vt;
    if (vt & VT_ARRAY)
      val.parray = *src->pparray;
    else
      switch (vt) {
      case VT_I2:
        val.iVal = *src->piVal;
        break;
      case VT_I4:
        val.lVal = *src->plVal;
        break;
      case VT_UI4:
        val.ulVal = *src->pulVal;
        break;
      case VT_R8:
        memcpy(&val.dblVal, src->pdblVal, 8);
        break;
      case VT_BOOL:
        val.boolVal = *src->pboolVal;
        break;
      case VT_ERROR:
        val.scode = *src->pscode;
        break;
      case VT_BSTR:
        val.bstrVal = *src->pbstrVal;
        break;
      case VT_UNKNOWN:
      case VT_DISPATCH:
        val.punkVal = *src->ppunkVal;
        break;
      default:
        return DISP_E_BADVARTYPE;
      }
  }
  // dst may itself be src or the variant src points to, so the value is duplicated before dst is
  // cleared.
  VARIANT copy;
  VariantInit(&copy);
  HRESULT hr = VariantCopy(&copy, &val);
  if (FAILED(hr))
    return hr;
  hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *dst = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT *dst, const VARIANT *src, USHORT flags, VARTYPE vt)
{
  if (!dst || !src)
    return E_INVALIDARG;
  if (!kvcom_vt_known(src->vt) || (vt != VT_EMPTY && vt != VT_NULL && !kvcom_vt_known(vt)))
    return DISP_E_BADVARTYPE;
  VARIANT val;
  VariantInit(&val);
  HRESULT hr = VariantCopyInd(&val, src);
  if (FAILED(hr))
    return hr;
  VARIANT out;
  VariantInit(&out);
  hr = convert(val, flags, vt, out);
  // convert gave out its own copy or reference, so val's share is released on success and failure
  // alike.
  VariantClear(&val);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  *dst = out;
  return S_OK;
}

// The locale argument is ignored: numbers and booleans convert the same way whatever LCID is
// given.
HRESULT VariantChangeTypeEx(VARIANT *dst, const VARIANT *src, LCID, USHORT flags, VARTYPE vt)
{
  return VariantChangeType(dst, src, flags, vt);
}
