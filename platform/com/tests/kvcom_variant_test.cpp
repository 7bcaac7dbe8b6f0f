// Tests of VARIANT coercion, copying and clearing, and of SAFEARRAYs.

#include "kvcom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace kvcom_variant_test {

namespace {

// The v_ helpers build operands and return them by value. The numeric and boolean ones own
// nothing, but the result of v_bstr owns a newly made BSTR, so whoever holds it must finish with
// VariantClear.
VARIANT v_i4(LONG x)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}
VARIANT v_r8(double x)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = x;
  return v;
}
VARIANT v_bstr(const char *s)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = kvcom_bstr_from_ansi(s);
  return v;
}
VARIANT v_bool(bool b)
{
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, which is why the table below expects a true boolean to become "-1"
  // as text and -1 as an I4.
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Puts type and value into one text, so a single comparison also catches a right number in a wrong
// type: an I4 of 5 gives "i4:5", an R8 of 5 gives "r8:5". Types without a case, arrays among them,
// show only their type number.
std::string show(const VARIANT &v)
{
  switch (v.vt) {
  case VT_EMPTY:
    return "empty";
  case VT_NULL:
    return "null";
  case VT_I2:
    return "i2:" + std::to_string(v.iVal);
  case VT_I4:
    return "i4:" + std::to_string(v.lVal);
  case VT_UI4:
    return "ui4:" + std::to_string(v.ulVal);
  case VT_R8: {
    char b[40];
    snprintf(b, sizeof b, "r8:%g", v.dblVal);
    return b;
  }
  case VT_BOOL:
    return v.boolVal ? "bool:true" : "bool:false";
  case VT_BSTR:
    return "bstr:" + kvcom_bstr_to_ansi(v.bstrVal);
  default:
    return "vt:" + std::to_string(v.vt);
  }
}

TEST(Variant, ChangeTypeTable)
{
  VARIANT empty, null;
  VariantInit(&empty);
  VariantInit(&null);
  null.vt = VT_NULL;
  // The want text is read only when hr is S_OK, so failing rows leave it empty. Several rows sit
  // just past a range: 40000 is above the I2 maximum of 32767 and -1 has no UI4 value, so both
  // must report overflow instead of wrapping.
  struct Case {
    VARIANT src;
    VARTYPE to;
    HRESULT hr;
    const char *want;
  } cases[] = {
      {v_i4(42), VT_BSTR, S_OK, "bstr:42"},
      {v_i4(-7), VT_I2, S_OK, "i2:-7"},
      {v_i4(40000), VT_I2, DISP_E_OVERFLOW, ""},
      {v_i4(-1), VT_UI4, DISP_E_OVERFLOW, ""},
      {v_i4(5), VT_R8, S_OK, "r8:5"},
      {v_i4(0), VT_BOOL, S_OK, "bool:false"},
      {v_i4(3), VT_BOOL, S_OK, "bool:true"},
      {v_r8(2.5), VT_I4, S_OK, "i4:2"}, // half to even
      {v_r8(3.5), VT_I4, S_OK, "i4:4"},
      {v_r8(-2.5), VT_I4, S_OK, "i4:-2"},
      {v_r8(1e20), VT_I4, DISP_E_OVERFLOW, ""},
      {v_r8(NAN), VT_I4, DISP_E_OVERFLOW, ""},
      {v_r8(0.1), VT_BSTR, S_OK, "bstr:0.1"},
      {v_bstr(" 123 "), VT_I4, S_OK, "i4:123"},
      {v_bstr("1.5e1"), VT_R8, S_OK, "r8:15"},
      {v_bstr("12x"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {v_bstr(""), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {v_bstr("0x10"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {v_bstr("nan"), VT_R8, DISP_E_TYPEMISMATCH, ""},
      {v_bstr("True"), VT_BOOL, S_OK, "bool:true"},
      {v_bstr("false"), VT_BOOL, S_OK, "bool:false"},
      {v_bstr("True"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {v_bool(true), VT_BSTR, S_OK, "bstr:-1"},
      {v_bool(true), VT_I4, S_OK, "i4:-1"},
      {empty, VT_I4, S_OK, "i4:0"},
      {empty, VT_BSTR, S_OK, "bstr:"},
      {null, VT_I4, DISP_E_TYPEMISMATCH, ""},
      {v_i4(1), VT_UNKNOWN, DISP_E_TYPEMISMATCH, ""},
      {v_i4(1), VARTYPE(7), DISP_E_BADVARTYPE, ""}, // VT_DATE is not handled
      {v_i4(1), VARTYPE(0x0FFF), DISP_E_BADVARTYPE, ""},
  };
  // Cases are taken by non-const reference because the loop clears each source at its end, which
  // frees the BSTRs made while the table was built.
  for (Case &c : cases) {
    SCOPED_TRACE(show(c.src) + " to " + std::to_string(c.to));
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantChangeType(&out, &c.src, 0, c.to), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(show(out), c.want);
    } else {
      EXPECT_EQ(out.vt, VT_EMPTY); // a failure leaves the destination alone
    }
    VariantClear(&out);
    VariantClear(&c.src);
  }
  VARIANT b = v_bool(false), t;
  VariantInit(&t);
  // Without the flag a boolean turns into its number, as the "-1" row shows; VARIANT_ALPHABOOL
  // asks for the word.
  EXPECT_EQ(VariantChangeType(&t, &b, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(show(t), "bstr:False");
  VariantClear(&t);
  // In place, and through a reference.
  VARIANT s = v_bstr("77");
  // Source and destination are the same variable, so the text has to be read before the old BSTR
  // is freed and the number stored over it.
  EXPECT_EQ(VariantChangeType(&s, &s, 0, VT_I4), S_OK);
  EXPECT_EQ(show(s), "i4:77");
  LONG target = 9;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  // The variant only points at the local, so the conversion must read 9 through the pointer, and
  // clearing the variant must leave the local as it was.
  ref.plVal = &target;
  EXPECT_EQ(VariantChangeType(&t, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(show(t), "bstr:9");
  VariantClear(&t);
  EXPECT_EQ(VariantClear(&ref), S_OK); // a reference owns nothing
  EXPECT_EQ(target, 9);
}

TEST(Variant, UnknownTypesAreNeverRead)
{
  VARIANT v;
  VariantInit(&v);
  // For each of these types all three calls must refuse by looking at vt alone. Nothing is ever
  // stored in out, so it needs no clearing.
  for (VARTYPE vt : {VARTYPE(7), VARTYPE(14), VARTYPE(36), VARTYPE(VT_VARIANT), VARTYPE(0x1003), VARTYPE(0x8003)}) {
    v.vt = vt;
    v.byref = reinterpret_cast<void *>(0x10); // would crash if followed
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(VariantCopy(&out, &v), DISP_E_BADVARTYPE) << vt;
    EXPECT_EQ(VariantChangeType(&out, &v, 0, VT_I4), DISP_E_BADVARTYPE) << vt;
  }
}

TEST(Variant, R8KeepsItsEightBytes)
{
  // A FILETIME carried in a double: any bit pattern, also NaNs and denormals, stays as it is.
  const uint64_t patterns[] = {0x01D9F0A1B2C3D4E5ull, 0x7FF8000000000001ull, 0xFFF0000000000123ull,
                               0x0000000000000001ull, 0x8000000000000000ull, 0x7FF0000000000000ull};
  for (uint64_t bits : patterns) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    // Copying bytes avoids any floating-point operation on the value, which could turn a signaling
    // NaN into a quiet one.
    memcpy(&v.dblVal, &bits, 8);
    VARIANT c, ind, changed;
    VariantInit(&c);
    VariantInit(&ind);
    VariantInit(&changed);
    // The value takes four routes: a plain copy, a copy through a reference, a conversion to its
    // own type, and a trip into and out of a VARIANT array.
    ASSERT_EQ(VariantCopy(&c, &v), S_OK);
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_R8;
    ref.pdblVal = &v.dblVal;
    ASSERT_EQ(VariantCopyInd(&ind, &ref), S_OK);
    ASSERT_EQ(VariantChangeType(&changed, &v, 0, VT_R8), S_OK);
    SAFEARRAY *sa = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG i = 0;
    ASSERT_EQ(SafeArrayPutElement(sa, &i, &v), S_OK);
    VARIANT back;
    VariantInit(&back);
    ASSERT_EQ(SafeArrayGetElement(sa, &i, &back), S_OK);
    for (const VARIANT *x : {&c, &ind, &changed, &back}) {
      // The comparison is made on integers because a NaN is unequal even to itself, and 0.0 equals
      // -0.0 although their bits differ.
      uint64_t got;
      memcpy(&got, &x->dblVal, 8);
      EXPECT_EQ(got, bits) << std::hex << bits;
    }
    SafeArrayDestroy(sa);
  }
}

TEST(SafeArray, BoundsAndElementsTable)
{
  struct Case {
    VARTYPE vt;
    LONG lbound;
    ULONG count;
    ULONG elem;
  } cases[] = {
      {VT_I4, 0, 3, 4},          {VT_I2, -2, 5, 2},      {VT_R8, 1, 1, 8}, {VT_BSTR, 1, 4, sizeof(void *)},
      {VT_VARIANT, 10, 2, sizeof(VARIANT)}, {VT_UI4, 0, 0, 4}, {VT_BOOL, 5, 2, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.vt);
    SAFEARRAY *sa = SafeArrayCreateVector(c.vt, c.lbound, c.count);
    ASSERT_NE(sa, nullptr);
    // Starting at 99, which no row expects, shows that the calls really store the bounds.
    LONG lb = 99, ub = 99;
    VARTYPE vt = 0;
    EXPECT_EQ(SafeArrayGetDim(sa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(sa), c.elem);
    EXPECT_EQ(SafeArrayGetVartype(sa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    EXPECT_EQ(SafeArrayGetLBound(sa, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(sa, 1, &ub), S_OK);
    EXPECT_EQ(lb, c.lbound);
    // The upper bound is inclusive: -2 with 5 elements ends at 2, and an empty array starting at 0
    // ends at -1.
    EXPECT_EQ(ub, c.lbound + LONG(c.count) - 1);
    // Dimensions are counted from 1 and these arrays have one, so 2 is already outside.
    EXPECT_EQ(SafeArrayGetLBound(sa, 2, &lb), DISP_E_BADINDEX);
    // Outside the bounds on either side: an error and nothing touched.
    alignas(8) unsigned char buf[sizeof(VARIANT)] = {};
    // The first two indexes are the nearest ones outside. The extreme two catch a check that
    // subtracts the lower bound in 32 bits: INT32_MIN minus 10 would wrap to a positive number.
    for (LONG bad : {c.lbound - 1, c.lbound + LONG(c.count), LONG(INT32_MIN), LONG(INT32_MAX)}) {
      EXPECT_EQ(SafeArrayGetElement(sa, &bad, buf), DISP_E_BADINDEX) << bad;
      EXPECT_EQ(SafeArrayPutElement(sa, &bad, buf), DISP_E_BADINDEX) << bad;
      void *p = nullptr;
      EXPECT_EQ(SafeArrayPtrOfIndex(sa, &bad, &p), DISP_E_BADINDEX);
    }
    EXPECT_EQ(SafeArrayDestroy(sa), S_OK);
  }
  EXPECT_EQ(SafeArrayCreateVector(VARTYPE(7), 0, 3), nullptr);
  SAFEARRAYBOUND two[2] = {{2, 0}, {2, 0}};
  // Only one dimension is supported, so a request for two gives no array at all.
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, two), nullptr);
  // The element count fits in 32 bits but the byte total does not, so creation must fail and not
  // allocate a wrapped, far smaller size.
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0x7FFFFFFF), nullptr);

  // Values in and out; texts are copies.
  SAFEARRAY *s = SafeArrayCreateVector(VT_BSTR, 1, 2);
  BSTR in = SysAllocString(u"text");
  LONG i = 2;
  // For BSTR elements the string itself is passed, not a pointer to it. Freeing the input before
  // reading the element back proves that the array holds its own copy.
  EXPECT_EQ(SafeArrayPutElement(s, &i, in), S_OK);
  SysFreeString(in);
  BSTR out = nullptr;
  EXPECT_EQ(SafeArrayGetElement(s, &i, &out), S_OK);
  EXPECT_EQ(kvcom_bstr_to_ansi(out), "text");
  SysFreeString(out);
  void *data = nullptr;
  // Access takes a lock, and a locked array refuses to be destroyed and stays whole. Once the lock
  // is given back, one more unlock has nothing to release and is an error; the destroy then
  // succeeds.
  EXPECT_EQ(SafeArrayAccessData(s, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(s), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(s), S_OK);
  EXPECT_EQ(SafeArrayUnlock(s), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(s), S_OK);
}

// Arrays of VARIANTs holding arrays of VARIANTs holding texts: copied and freed whole (the sanitized
// build's leak check sees anything left).
TEST(SafeArray, NestedArraysCopyAndFreeWhole)
{
  SAFEARRAY *outer = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  for (LONG i = 0; i < 3; i++) {
    SAFEARRAY *inner = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    for (LONG k = 0; k < 2; k++) {
      VARIANT t = v_bstr(("item " + std::to_string(i) + "." + std::to_string(k)).c_str());
      ASSERT_EQ(SafeArrayPutElement(inner, &k, &t), S_OK);
      // The array has its own copy of the text, so this one still belongs to the loop.
      VariantClear(&t);
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = inner;
    ASSERT_EQ(SafeArrayPutElement(outer, &i, &v), S_OK); // copied in
    // Clearing v destroys the inner array made in this round; outer keeps the copy.
    VariantClear(&v);
  }
  VARIANT whole;
  VariantInit(&whole);
  whole.vt = VT_ARRAY | VT_VARIANT;
  // From here the variant owns outer, so clearing it is what destroys the array.
  whole.parray = outer;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &whole), S_OK);
  EXPECT_NE(copy.parray, outer);
  // The original goes before the copy is looked at, so an inner array or text shared between the
  // two would now be read after it was freed.
  VariantClear(&whole);
  // Element 2 of the outer array and element 1 of the inner one must give "item 2.1".
  LONG i = 2, k = 1;
  VARIANT inner;
  VariantInit(&inner);
  ASSERT_EQ(SafeArrayGetElement(copy.parray, &i, &inner), S_OK);
  ASSERT_EQ(inner.vt, VT_ARRAY | VT_VARIANT);
  VARIANT item;
  VariantInit(&item);
  ASSERT_EQ(SafeArrayGetElement(inner.parray, &k, &item), S_OK);
  EXPECT_EQ(show(item), "bstr:item 2.1");
  VariantClear(&item);
  VariantClear(&inner);
  // Replacing an element frees the old one.
  VARIANT n = v_i4(5);
  ASSERT_EQ(SafeArrayPutElement(copy.parray, &i, &n), S_OK);
  EXPECT_EQ(VariantClear(&copy), S_OK);
}

} // namespace

}  // namespace kvcom_variant_test
