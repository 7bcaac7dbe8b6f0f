// Tests of the frame and value codec: values come back as they went, and damaged or cut frames fail
// cleanly (no read past the bytes, nothing leaked, no huge allocation from a count).

#include "kvcom.h"
#include "kvcom_wire.h"
#include "kvmutate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

namespace kvcom_wire_test {

namespace {

// Frees its value on scope exit, which matters because a failed ASSERT returns from the test at
// once and would skip a VariantClear written at the end.
struct VariantBox {
  VARIANT v;
  VariantBox() { VariantInit(&v); }
  ~VariantBox() { VariantClear(&v); }
};

// Fills the array from its lower bound upwards: a bound of -2 with {1, 2, 3} uses the indexes -2,
// -1 and 0. The caller owns the array.
SAFEARRAY *array_i4(LONG lbound, std::initializer_list<LONG> xs)
{
  SAFEARRAY *a = SafeArrayCreateVector(VT_I4, lbound, ULONG(xs.size()));
  LONG i = lbound;
  for (LONG x : xs) {
    SafeArrayPutElement(a, &i, &x);
    i++;
  }
  return a;
}

// A variant array holding an I4, a BSTR and an array of I4.
SAFEARRAY *array_nested()
{
  SAFEARRAY *a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  VARIANT e;
  LONG i = 0;
  VariantInit(&e);
  e.vt = VT_I4;
  e.lVal = 7;
  SafeArrayPutElement(a, &i, &e);
  i = 1;
  // The I4 before this owned nothing, so e can be overwritten directly. The text and the array
  // stored in e later are owned and are cleared once the outer array has its copy.
  e.vt = VT_BSTR;
  e.bstrVal = SysAllocString(u"inner");
  SafeArrayPutElement(a, &i, &e);
  VariantClear(&e);
  i = 2;
  e.vt = VT_ARRAY | VT_I4;
  e.parray = array_i4(-2, {1, 2, 3});
  SafeArrayPutElement(a, &i, &e);
  VariantClear(&e);
  return a;
}

std::vector<uint8_t> encode(const VARIANT &v)
{
  KvWireWriter w;
  KvWireNoObjects none;
  // A function that returns a value cannot use ASSERT, so a failed encoding is recorded here and
  // the bytes written so far are still returned.
  EXPECT_TRUE(kvwire_put_variant(w, v, none));
  return w.data();
}

// Two variants are equal when they encode the same (the encoding holds every bit of the value).
void expect_round_trip(const VARIANT &v, VARTYPE want_vt)
{
  std::vector<uint8_t> bytes = encode(v);
  KvWireReader r(bytes.data(), bytes.size());
  KvWireNoObjects none;
  VariantBox back;
  ASSERT_TRUE(kvwire_get_variant(r, &back.v, none));
  // A decoder that stops early could still give the right value, so all bytes must have been used
  // up.
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(back.v.vt, want_vt);
  EXPECT_EQ(encode(back.v), bytes);
}

// Each make function receives an initialized VARIANT and fills it with a value that the receiver
// then owns and clears.
struct Case {
  const char *name;
  std::function<void(VARIANT *)> make;
  VARTYPE want_vt;
};

const std::vector<Case> &cases()
{
  // The static list holds recipes, not values, so tests can share it while each one makes and
  // frees its own variants.
  static const std::vector<Case> c = {
      {"empty", [](VARIANT *) {}, VT_EMPTY},
      {"null", [](VARIANT *v) { v->vt = VT_NULL; }, VT_NULL},
      {"i2", [](VARIANT *v) { v->vt = VT_I2; v->iVal = -32768; }, VT_I2},
      {"i4", [](VARIANT *v) { v->vt = VT_I4; v->lVal = -123456789; }, VT_I4},
      {"ui4", [](VARIANT *v) { v->vt = VT_UI4; v->ulVal = 0xFFFFFFFFu; }, VT_UI4},
      {"bool", [](VARIANT *v) { v->vt = VT_BOOL; v->boolVal = -1; }, VT_BOOL},
      {"error", [](VARIANT *v) { v->vt = VT_ERROR; v->scode = E_FAIL; }, VT_ERROR},
      {"r8 odd bits", [](VARIANT *v) { v->vt = VT_R8; uint64_t b = 0x7FF4000000000123ull; std::memcpy(&v->dblVal, &b, 8); }, VT_R8},
      {"bstr", [](VARIANT *v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u"Ab\u00e9\u20ac"); }, VT_BSTR},
      {"bstr empty", [](VARIANT *v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u""); }, VT_BSTR},
      {"bstr null", [](VARIANT *v) { v->vt = VT_BSTR; v->bstrVal = nullptr; }, VT_BSTR},
      {"unknown null", [](VARIANT *v) { v->vt = VT_UNKNOWN; v->punkVal = nullptr; }, VT_UNKNOWN},
      {"array i4", [](VARIANT *v) { v->vt = VT_ARRAY | VT_I4; v->parray = array_i4(5, {1, -1, 1 << 30}); }, VT_ARRAY | VT_I4},
      {"array empty", [](VARIANT *v) { v->vt = VT_ARRAY | VT_R8; v->parray = SafeArrayCreateVector(VT_R8, 0, 0); }, VT_ARRAY | VT_R8},
      {"array nested", [](VARIANT *v) { v->vt = VT_ARRAY | VT_VARIANT; v->parray = array_nested(); }, VT_ARRAY | VT_VARIANT},
  };
  return c;
}

TEST(Wire, VariantsComeBackAsTheyWent)
{
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    VariantBox v;
    c.make(&v.v);
    expect_round_trip(v.v, c.want_vt);
  }
}

TEST(Wire, NullAndEmptyBstrStayApart)
{
  KvWireWriter w;
  w.bstr(nullptr);
  BSTR empty = SysAllocString(u"");
  w.bstr(empty);
  SysFreeString(empty);
  // A null BSTR is the single byte 0. An empty one is the byte 1 followed by a four-byte length of
  // 0.
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{0, 1, 0, 0, 0, 0}));
  KvWireReader r(w.data().data(), w.data().size());
  // The non-null start value shows that decoding a null string really stores null.
  BSTR a = reinterpret_cast<BSTR>(1), b = nullptr;
  ASSERT_TRUE(r.bstr(&a));
  ASSERT_TRUE(r.bstr(&b));
  EXPECT_EQ(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 0u);
  SysFreeString(b);
}

TEST(Wire, ByReferenceIsSentAsItsValue)
{
  LONG x = 42;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &x;
  VARIANT plain;
  VariantInit(&plain);
  plain.vt = VT_I4;
  plain.lVal = 42;
  // The pointer means nothing to the receiver, so the bytes must not differ from those of a plain
  // I4 of 42.
  EXPECT_EQ(encode(v), encode(plain));
}

TEST(Wire, EncodingIsLittleEndian)
{
  KvWireWriter w;
  w.u32(0x01020304);
  w.u16(0x0506);
  GUID g = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  w.guid(g);
  // The first three GUID fields are numbers and have their bytes reversed, so 0x5566 becomes 66
  // 55; the last eight are single bytes and keep their order.
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{4, 3, 2, 1, 6, 5, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x88, 0x77, 1, 2, 3,
                                            4, 5, 6, 7, 8}));
}

TEST(Wire, FrameHeaderChecks)
{
  std::vector<uint8_t> f = kvwire_frame(KVWIRE_CALL, 77, {9, 9});
  ASSERT_EQ(f.size(), KVWIRE_HEADER + 2);
  KvWireHeader h;
  ASSERT_TRUE(kvwire_header(f.data(), &h));
  // The length covers the whole frame: 8 header bytes and 2 of payload.
  EXPECT_EQ(h.length, 10u);
  EXPECT_EQ(h.kind, KVWIRE_CALL);
  EXPECT_EQ(h.call, 77u);
  // Each row spoils one byte of a good header. The length is in bytes 0 to 3, lowest first, so 7
  // in byte 0 makes it shorter than the header, and 0x7F in byte 3 makes it 0x7F00000A.
  struct Bad {
    const char *name;
    size_t at;
    uint8_t value;
  } bad[] = {{"length under the header", 0, 7},  {"length over the bound", 3, 0x7F}, {"kind zero", 4, 0},
             {"kind unknown", 4, 99},          {"flags", 5, 1},                      {"reserved", 7, 1}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<uint8_t> g = f;
    g[b.at] = b.value;
    EXPECT_FALSE(kvwire_header(g.data(), &h));
  }
}

TEST(Wire, HugeCountsFailBeforeAllocating)
{
  KvWireWriter w;
  w.u16(VT_ARRAY | VT_R8);
  w.u8(1);
  w.u16(VT_R8);
  w.u32(1);
  w.i32(0);
  // The count claims almost 4.3 billion doubles while one follows, so the reader must compare it
  // with the bytes left before it reserves memory.
  w.u32(0xFFFFFFF0u); // far more elements than bytes
  w.f64(1.0);
  KvWireReader r(w.data().data(), w.data().size());
  KvWireNoObjects none;
  VariantBox v;
  EXPECT_FALSE(kvwire_get_variant(r, &v.v, none));
  EXPECT_EQ(v.v.vt, VT_EMPTY);

  KvWireWriter s;
  s.u8(1);
  // The same holds for a text: this length has no characters behind it.
  s.u32(0x80000000u);
  KvWireReader rs(s.data().data(), s.data().size());
  BSTR b = nullptr;
  EXPECT_FALSE(rs.bstr(&b));
  EXPECT_EQ(b, nullptr);
}

TEST(Wire, NestingIsBounded)
{
  // Arrays of variants each holding the next array, deeper than the bound.
  KvWireWriter w;
  // Each round writes a one-element array whose element is the next round's array.
  for (int i = 0; i < 3 * KVWIRE_MAX_DEPTH; i++) {
    w.u16(VT_ARRAY | VT_VARIANT);
    w.u8(1);
    w.u16(VT_VARIANT);
    w.u32(1);
    w.i32(0);
    w.u32(1);
  }
  // The innermost value completes the encoding, so depth alone can be the reason for the refusal.
  w.u16(VT_EMPTY);
  KvWireReader r(w.data().data(), w.data().size());
  KvWireNoObjects none;
  VariantBox v;
  EXPECT_FALSE(kvwire_get_variant(r, &v.v, none));
}

TEST(Wire, MismatchedArrayTypeIsRefused)
{
  KvWireWriter w;
  w.u16(VT_ARRAY | VT_I4);
  w.u8(1);
  w.u16(VT_BSTR); // the array says BSTR, the variant I4
  w.u32(1);
  w.i32(0);
  // With no elements to decode, only the disagreement of the two types can make this fail.
  w.u32(0);
  KvWireReader r(w.data().data(), w.data().size());
  KvWireNoObjects none;
  VariantBox v;
  EXPECT_FALSE(kvwire_get_variant(r, &v.v, none));
}

TEST(Wire, EveryCutFailsCleanly)
{
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    VariantBox v;
    c.make(&v.v);
    std::vector<uint8_t> bytes = encode(v.v);
    for (size_t n = 0; n < bytes.size(); n++) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(n)); // its own buffer: ASan sees a read past it
      KvWireReader r(cut.data(), cut.size());
      KvWireNoObjects none;
      VariantBox back;
      // A shortened encoding must never pass as a complete value. Decoding may fail, or succeed
      // without ending exactly at the cut, but not both succeed and use up every byte.
      EXPECT_FALSE(kvwire_get_variant(r, &back.v, none) && r.at_end()) << "cut at " << n;
    }
  }
}

TEST(Wire, MutatedValuesNeverCrash)
{
  KvWireError e;
  e.present = true;
  e.source = u"src";
  e.description = u"it failed";
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(300); round++) {
      const Case &c = cases()[rng.below(cases().size())];
      VariantBox v;
      c.make(&v.v);
      KvWireWriter w;
      KvWireNoObjects none;
      ASSERT_TRUE(kvwire_put_variant(w, v.v, none));
      // The error record follows the value, so that damage can also land in the bytes its decoder
      // reads.
      kvwire_put_error(w, e);
      kvmut::Bytes bad = kvmut::mutated(w.data(), rng);
      KvWireReader r(bad.data(), bad.size());
      VariantBox back;
      KvWireError eb;
      // The error record begins where the value ends, so it can be read only after the value
      // decoded.
      if (kvwire_get_variant(r, &back.v, none))
        kvwire_get_error(r, &eb);
      if (r.ok()) { // whatever decoded is a sound value
        EXPECT_TRUE(kvcom_vt_known(back.v.vt) || back.v.vt == VT_EMPTY);
      }
    }
  }
}

TEST(Wire, ErrorInformationComesBack)
{
  KvWireError e;
  e.present = true;
  e.guid = IID_IDispatch;
  e.source = u"Test.Server";
  e.description = u"no such alarm";
  e.help_file = u"";
  e.help_context = 12;
  KvWireWriter w;
  kvwire_put_error(w, e);
  KvWireError none;
  // A second record without error information follows on the same stream, which shows that reading
  // the first one stops exactly at its end.
  kvwire_put_error(w, none);
  KvWireReader r(w.data().data(), w.data().size());
  KvWireError a, b;
  ASSERT_TRUE(kvwire_get_error(r, &a));
  ASSERT_TRUE(kvwire_get_error(r, &b));
  EXPECT_TRUE(r.at_end());
  EXPECT_TRUE(a.present);
  EXPECT_EQ(a.guid, IID_IDispatch);
  EXPECT_EQ(a.source, u"Test.Server");
  EXPECT_EQ(a.description, u"no such alarm");
  EXPECT_EQ(a.help_context, 12u);
  EXPECT_FALSE(b.present);
}

} // namespace

}  // namespace kvcom_wire_test
