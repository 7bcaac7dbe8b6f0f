// kvcom_wire.cpp: little-endian frame and value codec with checked reads.

#include "kvcom_wire.h"

#include "kvcom_bstr.h"
#include "kvcom_iface.h"

#include <cstring>

// Values are turned into little-endian bytes and back, byte by byte, so the host's own byte order
// plays no part. A writer appends to one growing vector, while a reader walks a borrowed buffer
// and keeps a failed flag that, once set, turns later reads into zeros. Variants and arrays call
// each other for nested values, with a depth count that bounds the recursion, and hand interface
// pointers to the caller's object hook. A finished body is wrapped by kvwire_frame, and
// kvwire_header checks the fixed part on arrival.
void KvWireWriter::u16(uint16_t v)
{
  buf_.push_back(uint8_t(v));
  buf_.push_back(uint8_t(v >> 8));
}

void KvWireWriter::u32(uint32_t v)
{
  // Lowest byte first: 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; i++)
    buf_.push_back(uint8_t(v >> (8 * i)));
}

void KvWireWriter::u64(uint64_t v)
{
  for (int i = 0; i < 8; i++)
    buf_.push_back(uint8_t(v >> (8 * i)));
}

void KvWireWriter::f64(double v)
{
  uint64_t bits;
  // Copies the bit pattern without converting it: 1.0 is 0x3FF0000000000000 and goes out as six
  // zero bytes, then F0 3F.
  std::memcpy(&bits, &v, 8);
  u64(bits);
}

void KvWireWriter::guid(const GUID &g)
{
  // The first three fields are numbers and go out little-endian; Data4 is a byte array and keeps
  // its memory order. 16 bytes in all.
  u32(g.Data1);
  u16(g.Data2);
  u16(g.Data3);
  bytes(g.Data4, 8);
}

void KvWireWriter::bytes(const void *p, size_t n)
{
  const uint8_t *b = static_cast<const uint8_t *>(p);
  buf_.insert(buf_.end(), b, b + n);
}

void KvWireWriter::bstr(BSTR s)
{
  // The form byte keeps null and empty apart: null is the single byte 0, while an empty BSTR is 1
  // followed by a zero count, five bytes.
  if (!s) {
    u8(0);
    return;
  }
  u8(1);
  // The count is in UTF-16 units, not bytes, and comes from the BSTR's stored length, so a zero
  // unit inside the text is carried too.
  UINT n = SysStringLen(s);
  u32(n);
  for (UINT i = 0; i < n; i++)
    u16(uint16_t(s[i]));
}

void KvWireWriter::lpwstr(LPCOLESTR s)
{
  if (!s) {
    u8(0);
    return;
  }
  u8(1);
  uint32_t n = 0;
  // A plain pointer has no stored length, so the text ends at the first zero unit; the terminator
  // itself is not sent.
  while (s[n])
    n++;
  u32(n);
  for (uint32_t i = 0; i < n; i++)
    u16(uint16_t(s[i]));
}

bool KvWireReader::need(size_t n)
{
  // pos_ stays at or below n_, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n. The position does not move on failure.
  if (!ok_ || n > n_ - pos_) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t KvWireReader::u8()
{
  if (!need(1))
    return 0;
  return p_[pos_++];
}

uint16_t KvWireReader::u16()
{
  if (!need(2))
    return 0;
  uint16_t v = uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t KvWireReader::u32()
{
  if (!need(4))
    return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; i++)
    v |= uint32_t(p_[pos_ + i]) << (8 * i);
  pos_ += 4;
  return v;
}

uint64_t KvWireReader::u64()
{
  if (!need(8))
    return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v |= uint64_t(p_[pos_ + i]) << (8 * i);
  pos_ += 8;
  return v;
}

double KvWireReader::f64()
{
  uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

GUID KvWireReader::guid()
{
  // Starts zeroed, so a frame that ends partway leaves the unread fields 0. The caller has to ask
  // ok() to tell that from a real zero GUID.
  GUID g{};
  g.Data1 = u32();
  g.Data2 = u16();
  g.Data3 = u16();
  bytes(g.Data4, 8);
  return g;
}

bool KvWireReader::bytes(void *out, size_t n)
{
  if (!need(n))
    return false;
  std::memcpy(out, p_ + pos_, n);
  pos_ += n;
  return true;
}

bool KvWireReader::count(uint32_t *out, size_t min_size)
{
  uint32_t n = u32();
  *out = 0;
  if (!ok_)
    return false;
  // Dividing avoids the overflow that n * min_size could have. With 10 bytes left and a min_size
  // of 2, a count of 5 passes and 6 fails. A min_size of 0 skips the test.
  if (min_size && n > (n_ - pos_) / min_size) {
    ok_ = false;
    return false;
  }
  *out = n;
  return true;
}

bool KvWireReader::bstr(BSTR *out)
{
  *out = nullptr;
  uint8_t form = u8();
  // A read past the end also gives 0, the null form, so ok_ has to be tested before the form is
  // believed.
  if (!ok_ || form > 1) {
    ok_ = false;
    return false;
  }
  if (form == 0)
    return true;
  uint32_t n;
  if (!count(&n, 2))
    return false;
  // count() has already shown that 2 * n bytes are left, so the size is bounded by the frame and
  // the u16 reads below cannot run out.
  std::u16string text(n, u'\0');
  for (uint32_t i = 0; i < n; i++)
    text[i] = char16_t(u16());
  BSTR s = SysAllocStringLen(text.data(), n);
  if (!s) {
    ok_ = false;
    return false;
  }
  *out = s;
  return true;
}

bool KvWireReader::lpwstr(LPOLESTR *out)
{
  *out = nullptr;
  BSTR b = nullptr;
  // The wire form is the same as a BSTR's, so the checks are shared and only the final allocation
  // differs.
  if (!bstr(&b))
    return false;
  if (!b)
    return true;
  UINT n = SysStringLen(b);
  LPOLESTR s = static_cast<LPOLESTR>(CoTaskMemAlloc((size_t(n) + 1) * sizeof(OLECHAR)));
  if (s) {
    std::memcpy(s, b, n * sizeof(OLECHAR));
    s[n] = 0; // a unit 0 inside the text ends it early: the pointer form cannot hold it
  }
  SysFreeString(b);
  // Running out of memory fails the reader as malformed input does, so a decoder that checks only
  // at the end still notices.
  if (!s)
    ok_ = false;
  *out = s;
  return s != nullptr;
}

bool KvWireNoObjects::put_object(KvWireWriter &w, IUnknown *obj, REFIID)
{
  if (obj)
    return false;
  w.u8(0);
  return true;
}

bool KvWireNoObjects::get_object(KvWireReader &r, REFIID, IUnknown **out)
{
  *out = nullptr;
  if (r.u8() != 0)
    r.fail();
  // At the end of the frame u8() gives 0, which looks like null; returning ok() tells the two
  // apart.
  return r.ok();
}

std::vector<uint8_t> kvwire_frame(uint8_t kind, uint32_t call, const std::vector<uint8_t> &body)
{
  KvWireWriter w;
  // The length leaves out its own 4 bytes but counts the 8 header bytes after it: an empty body
  // gives length 8 in a frame of 12 bytes.
  w.u32(uint32_t(8 + body.size()));
  w.u8(kind);
  w.u8(0);
  w.u16(0);
  w.u32(call);
  w.bytes(body.data(), body.size());
  // data() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.data());
}

bool kvwire_header(const uint8_t *p, KvWireHeader *out)
{
  // The caller must supply KVWIRE_HEADER readable bytes. The reads below use exactly 12, so none
  // of them can fail.
  KvWireReader r(p, KVWIRE_HEADER);
  out->length = r.u32();
  out->kind = r.u8();
  uint8_t flags = r.u8();
  uint16_t reserved = r.u16();
  out->call = r.u32();
  // A length under 8 could not cover the rest of the header. The kind test relies on KVWIRE_HELLO
  // and KVWIRE_CLASS being the lowest and highest kinds.
  return out->length >= 8 && out->length <= KVWIRE_MAX_FRAME && out->kind >= KVWIRE_HELLO &&
         out->kind <= KVWIRE_CLASS && flags == 0 && reserved == 0;
}

namespace {

// Element types an array may carry (those SafeArrayCreate makes).
bool array_vt_ok(VARTYPE vt)
{
  switch (vt) {
  case VT_I2: case VT_I4: case VT_UI4: case VT_R8: case VT_BOOL: case VT_ERROR: case VT_BSTR:
  case VT_UNKNOWN: case VT_DISPATCH: case VT_VARIANT:
    return true;
  default:
    return false;
  }
}

// Smallest wire size of one element (for the count check before anything is made).
size_t min_size(VARTYPE vt)
{
  switch (vt) {
  // A VARIANT can be just its type word, as VT_EMPTY and VT_NULL write nothing more.
  case VT_I2: case VT_BOOL: case VT_VARIANT: return 2;
  case VT_I4: case VT_UI4: case VT_ERROR: return 4;
  case VT_R8: return 8;
  // BSTRs and interfaces can be as short as one byte, the null form.
  default: return 1;
  }
}

bool put_variant(KvWireWriter &w, const VARIANT &v, KvWireObjects &objs, int depth);
bool get_variant(KvWireReader &r, VARIANT *out, KvWireObjects &objs, int depth);

bool put_array(KvWireWriter &w, const SAFEARRAY *a, KvWireObjects &objs, int depth)
{
  if (!a) {
    w.u8(0);
    return true;
  }
  VARTYPE vt = 0;
  // The element type comes from the array itself. On a false return here or further down, bytes
  // already written stay in the writer, so the caller must drop the buffer.
  if (depth > KVWIRE_MAX_DEPTH || a->cDims != 1 || FAILED(SafeArrayGetVartype(a, &vt)) || !array_vt_ok(vt))
    return false;
  w.u8(1);
  w.u16(vt);
  w.u32(1);
  w.i32(a->rgsabound[0].lLbound);
  uint32_t n = a->rgsabound[0].cElements;
  w.u32(n);
  const uint8_t *data = static_cast<const uint8_t *>(a->pvData);
  for (uint32_t i = 0; i < n; i++) {
    const void *e = data + size_t(i) * a->cbElements;
    switch (vt) {
    // Signed and unsigned elements share a case because only their bits are copied.
    case VT_I2: case VT_BOOL: w.u16(*static_cast<const uint16_t *>(e)); break;
    case VT_I4: case VT_UI4: case VT_ERROR: w.u32(*static_cast<const uint32_t *>(e)); break;
    case VT_R8: w.f64(*static_cast<const double *>(e)); break;
    case VT_BSTR: w.bstr(*static_cast<const BSTR *>(e)); break;
    case VT_UNKNOWN:
      if (!objs.put_object(w, *static_cast<IUnknown *const *>(e), IID_IUnknown))
        return false;
      break;
    case VT_DISPATCH:
      if (!objs.put_object(w, *static_cast<IUnknown *const *>(e), IID_IDispatch))
        return false;
      break;
    case VT_VARIANT:
      if (!put_variant(w, *static_cast<const VARIANT *>(e), objs, depth + 1))
        return false;
      break;
    }
  }
  return true;
}

bool get_array(KvWireReader &r, SAFEARRAY **out, KvWireObjects &objs, int depth)
{
  *out = nullptr;
  uint8_t form = r.u8();
  // The comma expression marks the reader failed and then returns false; the same idiom is used
  // throughout the decoders.
  if (!r.ok() || form > 1)
    return r.fail(), false;
  if (form == 0)
    return true;
  VARTYPE vt = r.u16();
  uint32_t dims = r.u32();
  LONG lbound = r.i32();
  if (!r.ok() || depth > KVWIRE_MAX_DEPTH || dims != 1 || !array_vt_ok(vt))
    return r.fail(), false;
  uint32_t n;
  // Has to come before the array is made: with 16 bytes left, a VT_R8 array may claim at most 2
  // elements.
  if (!r.count(&n, min_size(vt)))
    return false;
  // The elements start zeroed, which is what lets the failure path below destroy an array that is
  // only partly filled.
  SAFEARRAY *a = SafeArrayCreateVector(vt, lbound, n);
  if (!a)
    return r.fail(), false;
  uint8_t *data = static_cast<uint8_t *>(a->pvData);
  for (uint32_t i = 0; i < n && r.ok(); i++) {
    void *e = data + size_t(i) * a->cbElements;
    switch (vt) {
    case VT_I2: case VT_BOOL: *static_cast<uint16_t *>(e) = r.u16(); break;
    case VT_I4: case VT_UI4: case VT_ERROR: *static_cast<uint32_t *>(e) = r.u32(); break;
    case VT_R8: *static_cast<double *>(e) = r.f64(); break;
    // The result can be ignored, since a failed bstr() also fails the reader and so ends the loop.
    case VT_BSTR: r.bstr(static_cast<BSTR *>(e)); break;
    case VT_UNKNOWN:
      // The hook may return false without failing the reader, so the failure is recorded here for
      // the loop and the check after it.
      if (!objs.get_object(r, IID_IUnknown, static_cast<IUnknown **>(e)))
        r.fail();
      break;
    case VT_DISPATCH:
      if (!objs.get_object(r, IID_IDispatch, static_cast<IUnknown **>(e)))
        r.fail();
      break;
    case VT_VARIANT:
      if (!get_variant(r, static_cast<VARIANT *>(e), objs, depth + 1))
        r.fail();
      break;
    }
  }
  if (!r.ok()) {
    SafeArrayDestroy(a); // frees the elements made so far
    return false;
  }
  *out = a;
  return true;
}

bool put_variant(KvWireWriter &w, const VARIANT &v, KvWireObjects &objs, int depth)
{
  // Each nesting step adds one. From a top variant at 0, arrays sit at 1, 3, 5 and 7 and their
  // variants at 2, 4, 6 and 8; a non-null array inside the last would be at 9 and is refused.
  if (depth > KVWIRE_MAX_DEPTH || !kvcom_vt_known(v.vt))
    return false;
  VARTYPE vt = v.vt;
  bool ref = (vt & VT_BYREF) != 0;
  if (ref && !v.byref)
    return false;
  VARTYPE base = vt & ~VT_BYREF;
  // The reference is followed instead of written, and counts as a level, so a variant that refers
  // to itself ends in failure, not endless recursion.
  if (ref && base == VT_VARIANT)
    return put_variant(w, *v.pvarVal, objs, depth + 1);
  // The type goes out without VT_BYREF, which get_variant refuses.
  w.u16(base);
  if (base & VT_ARRAY)
    return put_array(w, ref ? *v.pparray : v.parray, objs, depth + 1);
  switch (base) {
  case VT_EMPTY: case VT_NULL: return true;
  case VT_I2: w.u16(uint16_t(ref ? *v.piVal : v.iVal)); return true;
  case VT_BOOL: w.u16(uint16_t(ref ? *v.pboolVal : v.boolVal)); return true;
  case VT_I4: w.i32(ref ? *v.plVal : v.lVal); return true;
  case VT_UI4: w.u32(ref ? *v.pulVal : v.ulVal); return true;
  case VT_ERROR: w.i32(ref ? *v.pscode : v.scode); return true;
  case VT_R8: w.f64(ref ? *v.pdblVal : v.dblVal); return true;
  case VT_BSTR: w.bstr(ref ? *v.pbstrVal : v.bstrVal); return true;
  case VT_UNKNOWN: return objs.put_object(w, ref ? *v.ppunkVal : v.punkVal, IID_IUnknown);
  case VT_DISPATCH:
    return objs.put_object(w, reinterpret_cast<IUnknown *>(ref ? *v.ppdispVal : v.pdispVal), IID_IDispatch);
  default: return false;
  }
}

bool get_variant(KvWireReader &r, VARIANT *out, KvWireObjects &objs, int depth)
{
  VariantInit(out);
  VARTYPE vt = r.u16();
  if (!r.ok() || depth > KVWIRE_MAX_DEPTH || (vt & VT_BYREF) || !kvcom_vt_known(vt))
    return r.fail(), false;
  if (vt & VT_ARRAY) {
    SAFEARRAY *a = nullptr;
    if (!get_array(r, &a, objs, depth + 1))
      return false;
    VARTYPE evt = 0;
    // The mask drops VT_ARRAY before comparing: 0x2003 names elements of type 3, VT_I4. A null
    // array has no type of its own and passes for any element type.
    if (a && (FAILED(SafeArrayGetVartype(a, &evt)) || evt != (vt & VT_TYPEMASK))) {
      SafeArrayDestroy(a); // the array's own type must be the one the variant names
      return r.fail(), false;
    }
    out->vt = vt;
    out->parray = a;
    return true;
  }
  switch (vt) {
  case VT_EMPTY: case VT_NULL: break;
  case VT_I2: out->iVal = SHORT(r.u16()); break;
  case VT_BOOL: out->boolVal = VARIANT_BOOL(r.u16()); break;
  case VT_I4: out->lVal = r.i32(); break;
  case VT_UI4: out->ulVal = r.u32(); break;
  case VT_ERROR: out->scode = r.i32(); break;
  case VT_R8: out->dblVal = r.f64(); break;
  case VT_BSTR:
    if (!r.bstr(&out->bstrVal))
      return false;
    break;
  case VT_UNKNOWN:
    if (!objs.get_object(r, IID_IUnknown, &out->punkVal))
      return r.fail(), false;
    break;
  case VT_DISPATCH:
    if (!objs.get_object(r, IID_IDispatch, reinterpret_cast<IUnknown **>(&out->pdispVal)))
      return r.fail(), false;
    break;
  default:
    return r.fail(), false;
  }
  if (!r.ok())
    return false;
  // The type is set last. Until then the variant is VT_EMPTY, so after a failed read VariantClear
  // has nothing to free.
  out->vt = vt;
  return true;
}

} // namespace

bool kvwire_put_variant(KvWireWriter &w, const VARIANT &v, KvWireObjects &objs)
{
  return put_variant(w, v, objs, 0);
}

bool kvwire_get_variant(KvWireReader &r, VARIANT *out, KvWireObjects &objs)
{
  return get_variant(r, out, objs, 0);
}

bool kvwire_put_array(KvWireWriter &w, const SAFEARRAY *a, KvWireObjects &objs)
{
  return put_array(w, a, objs, 0);
}

bool kvwire_get_array(KvWireReader &r, SAFEARRAY **out, KvWireObjects &objs)
{
  return get_array(r, out, objs, 0);
}

namespace {
void put_text(KvWireWriter &w, const std::u16string &s)
{
  // Same layout as a non-null BSTR, so get_text can read it with bstr(); an empty string is sent
  // as empty, not null.
  w.u8(1);
  w.u32(uint32_t(s.size()));
  for (char16_t c : s)
    w.u16(uint16_t(c));
}

bool get_text(KvWireReader &r, std::u16string *out)
{
  BSTR s = nullptr;
  if (!r.bstr(&s))
    return false;
  // A null BSTR is accepted as empty text. The explicit length keeps zero units inside the text.
  out->assign(s ? s : u"", SysStringLen(s));
  SysFreeString(s);
  return true;
}
} // namespace

void kvwire_put_error(KvWireWriter &w, const KvWireError &e)
{
  if (!e.present) {
    w.u8(0);
    return;
  }
  w.u8(1);
  w.guid(e.guid);
  put_text(w, e.source);
  put_text(w, e.description);
  put_text(w, e.help_file);
  w.u32(e.help_context);
}

bool kvwire_get_error(KvWireReader &r, KvWireError *out)
{
  *out = KvWireError();
  uint8_t form = r.u8();
  if (!r.ok() || form > 1)
    return r.fail(), false;
  if (form == 0)
    return true;
  out->present = true;
  out->guid = r.guid();
  // Stops at the first text that fails. By then present is already set, so the caller must go by
  // the return value, not by that field.
  if (!get_text(r, &out->source) || !get_text(r, &out->description) || !get_text(r, &out->help_file))
    return false;
  out->help_context = r.u32();
  return r.ok();
}
