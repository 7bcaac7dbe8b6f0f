// Tests of handing interfaces to other threads through streams: the receiving thread gets the
// object itself, referenced and asked for the IID; a token is taken once; damaged or foreign
// stream contents are refused; and the memory stream's reads, writes and seeks.

#include "kvcom.h"

#include <gtest/gtest.h>

#include <thread>

namespace kvcom_marshal_test {

namespace {

KVCOM_IID(IID_IValue, 0x3c0a5e20, 0x1b2d, 0x4a11, 0x8e, 0x01, 0x44, 0x10, 0x20, 0x30, 0x40, 0x01);
struct IValue : IUnknown {
  static constexpr const IID &iid = IID_IValue;
  virtual LONG Get() = 0;
};

// refs() reads the counter directly, so the tests can check it without an AddRef and Release pair
// that would disturb it.
class CValue : public KvComObjectRoot, public IValue {
public:
  KVCOM_BEGIN_QI_MAP(CValue)
    KVCOM_QI_ENTRY(IValue)
  KVCOM_END_QI_MAP()
  LONG Get() override { return 42; }
  LONG refs() const { return m_kvcom_refs; }
};

TEST(InterThread, TheOtherThreadGetsTheObjectItself)
{
  KvComObject<CValue> *v = nullptr;
  ASSERT_EQ(KvComObject<CValue>::CreateInstance(&v), S_OK);
  // CreateInstance hands the object over with a count of zero, so this is the test's own
  // reference. The stream's token then makes it two.
  v->AddRef();
  LPSTREAM s = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IValue, static_cast<IValue *>(v), &s), S_OK);
  EXPECT_EQ(v->refs(), 2); // the stream's token holds it
  IValue *got = nullptr;
  HRESULT hr = E_FAIL;
  std::thread t([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The call uses up the stream whatever comes of it, so the test has no Release for s. The
    // results are written through captured references and may be read only after the join.
    hr = CoGetInterfaceAndReleaseStream(s, IID_IValue, reinterpret_cast<void **>(&got));
    CoUninitialize();
  });
  t.join();
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(got, static_cast<IValue *>(v));
  EXPECT_EQ(got->Get(), 42);
  // Still two: the token's reference has become the one held by got, and no extra one was added on
  // the way.
  EXPECT_EQ(v->refs(), 2);
  got->Release();
  EXPECT_EQ(v->refs(), 1);
  v->Release();
}

TEST(InterThread, TokensAreTakenOnceAndCheckedResults)
{
  KvComObject<CValue> *v = nullptr;
  ASSERT_EQ(KvComObject<CValue>::CreateInstance(&v), S_OK);
  v->AddRef();
  LPSTREAM s = nullptr;
  // A refused interface leaves no stream behind, so there is nothing to release here.
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, static_cast<IValue *>(v), &s), E_NOINTERFACE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IValue, nullptr, &s), E_INVALIDARG);
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(nullptr, IID_IValue, nullptr), E_INVALIDARG);

  // The same marshalled bytes read twice: the second time the token is gone.
  IStream *m = nullptr;
  ASSERT_EQ(kvcom_memory_stream(&m), S_OK);
  ASSERT_EQ(CoMarshalInterface(m, IID_IValue, static_cast<IValue *>(v), MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL), S_OK);
  IUnknown *u = nullptr;
  ASSERT_EQ(m->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(CoUnmarshalInterface(m, IID_IUnknown, reinterpret_cast<void **>(&u)), S_OK);
  ASSERT_EQ(m->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  // Starts as a non-null marker, so the null check below proves that the failing call cleared it.
  IUnknown *again = reinterpret_cast<IUnknown *>(1);
  EXPECT_EQ(CoUnmarshalInterface(m, IID_IUnknown, reinterpret_cast<void **>(&again)), E_INVALIDARG);
  EXPECT_EQ(again, nullptr);
  // This gives back the reference taken from the token. The count of one afterwards shows that the
  // refused second read left the object alone.
  u->Release();
  EXPECT_EQ(v->refs(), 1);

  // Bytes that are no marshalled interface: too short, foreign, a token never given.
  const struct {
    const char *what;
    std::vector<uint8_t> bytes;
  } bad[] = {{"empty", {}},
             {"short", {0x31, 0x4d, 0x56, 0x4b, 1}},
             {"foreign", std::vector<uint8_t>(12, 0xEE)},
             {"unknown token", {0x31, 0x4d, 0x56, 0x4b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}}};
  for (const auto &b : bad) {
    // Each row is appended and the position put back to its start, so the stream ends right after
    // the row's bytes. Written over older contents, a short row would be followed by leftovers and
    // no longer be short.
    ASSERT_EQ(m->Seek(0, STREAM_SEEK_END, nullptr), S_OK);
    uint64_t at = 0;
    ASSERT_EQ(m->Seek(0, STREAM_SEEK_CUR, &at), S_OK);
    EXPECT_EQ(m->Write(b.bytes.data(), ULONG(b.bytes.size()), nullptr), S_OK);
    ASSERT_EQ(m->Seek(int64_t(at), STREAM_SEEK_SET, nullptr), S_OK);
    IUnknown *x = nullptr;
    EXPECT_EQ(CoUnmarshalInterface(m, IID_IUnknown, reinterpret_cast<void **>(&x)), E_INVALIDARG) << b.what;
    EXPECT_EQ(x, nullptr);
  }
  m->Release();
  v->Release();
}

TEST(InterThread, MemoryStream)
{
  IStream *m = nullptr;
  ASSERT_EQ(kvcom_memory_stream(&m), S_OK);
  ULONG n = 0;
  EXPECT_EQ(m->Write("abcdef", 6, &n), S_OK);
  EXPECT_EQ(n, 6u);
  uint64_t pos = 99;
  // Six bytes less four puts the position at 2.
  EXPECT_EQ(m->Seek(-4, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 2u);
  char buf[8] = {};
  // Only four of the eight bytes asked for are left, which is S_FALSE and not an error. The zeroed
  // buffer supplies the terminator for the string comparison.
  EXPECT_EQ(m->Read(buf, 8, &n), S_FALSE);
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "cdef");
  // 6 - 7 would be before the start of the stream.
  EXPECT_EQ(m->Seek(-7, STREAM_SEEK_END, nullptr), E_INVALIDARG);
  EXPECT_EQ(m->Seek(0, 7, nullptr), E_INVALIDARG);
  EXPECT_EQ(m->Read(nullptr, 1, nullptr), E_POINTER);
  m->Release();
}

} // namespace

}  // namespace kvcom_marshal_test
