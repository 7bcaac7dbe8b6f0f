// Tests of connection points in one process: the sink table's growth and reuse, the cookies
// (non-zero, never two live ones alike, stale ones refused, also over a million cycles), Advise's
// results, overridden Advise/Unadvise, the sink helpers and the enumerators.

#include "kvcom.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace kvcom_cp_test {

namespace {

KVCOM_IID(IID_ITick, 0x3c0a5e10, 0x1b2d, 0x4a11, 0x8e, 0x01, 0x44, 0x10, 0x20, 0x30, 0x40, 0x01);
KVCOM_IID(IID_IOther, 0x3c0a5e10, 0x1b2d, 0x4a11, 0x8e, 0x01, 0x44, 0x10, 0x20, 0x30, 0x40, 0x02);

struct ITick : IUnknown {
  static constexpr const IID &iid = IID_ITick;
  virtual HRESULT Tick(LONG n) = 0;
};

class CSink : public KvComObjectRoot, public ITick {
public:
  KVCOM_BEGIN_QI_MAP(CSink)
    KVCOM_QI_ENTRY(ITick)
  KVCOM_END_QI_MAP()
  HRESULT Tick(LONG n) override
  {
    last = n;
    return S_OK;
  }
  LONG last = 0;
};

// A sink that does not answer the point's interface.
class CDeaf : public KvComObjectRoot, public IDispatch {
public:
  KVCOM_BEGIN_QI_MAP(CDeaf)
    KVCOM_QI_ENTRY(IDispatch)
  KVCOM_END_QI_MAP()
  HRESULT GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
  {
    return E_NOTIMPL;
  }
};

// A point whose Advise and Unadvise the object overrides (keeping a count, as an object keeps a
// heart-beat entry per connection).
class CountingPoint : public KvComConnectionPoint {
public:
  using KvComConnectionPoint::KvComConnectionPoint;
  HRESULT Advise(IUnknown *sink, DWORD *cookie) override
  {
    HRESULT hr = KvComConnectionPoint::Advise(sink, cookie);
    if (SUCCEEDED(hr))
      advised++;
    return hr;
  }
  HRESULT Unadvise(DWORD cookie) override
  {
    HRESULT hr = KvComConnectionPoint::Unadvise(cookie);
    if (SUCCEEDED(hr))
      unadvised++;
    return hr;
  }
  int advised = 0, unadvised = 0;
};

class CSource : public KvComObjectRoot, public IConnectionPointContainer {
public:
  KVCOM_BEGIN_QI_MAP(CSource)
    KVCOM_QI_ENTRY(IConnectionPointContainer)
  KVCOM_END_QI_MAP()
  CountingPoint point{this, IID_ITick};
  void FinalRelease() { point.close(); }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override { return point.enum_as_only(out); }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override { return point.find_as_only(riid, out); }
};

template <class T> KvComPtr<T> make()
{
  KvComObject<T> *p = nullptr;
  EXPECT_EQ(KvComObject<T>::CreateInstance(&p), S_OK);
  return KvComPtr<T>(p);
}

struct Fixture : ::testing::Test {
  KvComPtr<CSource> src = make<CSource>();
  KvComPtr<IConnectionPoint> cp;
  void SetUp() override { ASSERT_EQ(src->FindConnectionPoint(IID_ITick, &cp), S_OK); }
};
using ConnectionPoint = Fixture;

TEST_F(ConnectionPoint, AdviseResults)
{
  DWORD c = 1;
  KvComPtr<CSink> sink = make<CSink>();
  KvComPtr<CDeaf> deaf = make<CDeaf>();
  EXPECT_EQ(cp->Advise(nullptr, &c), E_POINTER);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(cp->Advise(sink.get(), nullptr), E_POINTER);
  EXPECT_EQ(cp->Advise(deaf.get(), &c), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(cp->Unadvise(0), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(0xFFFFFFFF), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cp->Advise(sink.get(), &c), S_OK);
  EXPECT_NE(c, 0u);
  EXPECT_EQ(cp->Unadvise(c ^ 0x10000), CONNECT_E_NOCONNECTION); // right slot, wrong generation
  EXPECT_EQ(cp->Unadvise(c), S_OK);
  EXPECT_EQ(cp->Unadvise(c), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(src->point.advised, 1);
  EXPECT_EQ(src->point.unadvised, 1);

  IID iid{};
  EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_EQ(iid, IID_ITick);
  KvComPtr<IConnectionPointContainer> back;
  EXPECT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back.get(), static_cast<IConnectionPointContainer *>(src.get()));
  KvComPtr<IConnectionPoint> none;
  EXPECT_EQ(src->FindConnectionPoint(IID_IOther, &none), CONNECT_E_NOCONNECTION);
}

TEST_F(ConnectionPoint, TableGrowsOneFourThenDoublingAndReusesSlots)
{
  KvComPtr<CSink> sink = make<CSink>();
  const struct {
    uint32_t advised, capacity;
  } steps[] = {{1, 1}, {2, 4}, {4, 4}, {5, 8}, {9, 16}, {17, 32}};
  std::vector<DWORD> cookies;
  for (const auto &st : steps) {
    while (cookies.size() < st.advised) {
      DWORD c = 0;
      ASSERT_EQ(cp->Advise(sink.get(), &c), S_OK);
      cookies.push_back(c);
    }
    EXPECT_EQ(src->point.capacity(), st.capacity) << st.advised;
  }
  // A freed slot is taken again (the same slot, another generation), the table does not grow.
  DWORD freed = cookies[3];
  ASSERT_EQ(cp->Unadvise(freed), S_OK);
  DWORD again = 0;
  ASSERT_EQ(cp->Advise(sink.get(), &again), S_OK);
  EXPECT_EQ(again & 0xFFFF, freed & 0xFFFF);
  EXPECT_NE(again, freed);
  EXPECT_EQ(src->point.capacity(), 32u);
  EXPECT_EQ(cp->Unadvise(freed), CONNECT_E_NOCONNECTION);
  // Cookies handed out before the table grew still name their sinks.
  for (size_t i = 0; i < cookies.size(); i++) {
    if (i != 3) {
      EXPECT_EQ(cp->Unadvise(cookies[i]), S_OK);
    }
  }
  EXPECT_EQ(cp->Unadvise(again), S_OK);
  EXPECT_EQ(src->point.count(), 0u);
}

TEST_F(ConnectionPoint, AdviseLimit)
{
  KvComPtr<CSink> sink = make<CSink>();
  std::vector<DWORD> cookies;
  DWORD c = 0;
  while (cp->Advise(sink.get(), &c) == S_OK)
    cookies.push_back(c);
  EXPECT_EQ(cookies.size(), size_t(KvComSinkTable::kMaxSlots));
  EXPECT_EQ(cp->Advise(sink.get(), &c), CONNECT_E_ADVISELIMIT);
  EXPECT_EQ(c, 0u);
  EXPECT_EQ(std::set<DWORD>(cookies.begin(), cookies.end()).size(), cookies.size());
  ASSERT_EQ(cp->Unadvise(cookies[100]), S_OK);
  EXPECT_EQ(cp->Advise(sink.get(), &c), S_OK);
}

// The cookie mend: a cookie is never the sink's address (which a 32-bit cookie cannot hold on this
// system); it stays unique among live ones and is refused once unadvised.
TEST_F(ConnectionPoint, MillionCyclesNoLiveCookieTwiceStaleRefused)
{
  KvComPtr<CSink> sinks[4] = {make<CSink>(), make<CSink>(), make<CSink>(), make<CSink>()};
  std::mt19937 rng(31);
  std::vector<DWORD> live;
  std::set<DWORD> live_set;
  std::vector<DWORD> recent_stale;
  const int kCycles = 1000000;
  int failures = 0;
  for (int i = 0; i < kCycles && failures < 5; i++) {
    // Advise up to 12 sinks, then unadvise a random one.
    while (live.size() < 1 + rng() % 12) {
      DWORD c = 0;
      if (cp->Advise(sinks[rng() % 4].get(), &c) != S_OK || c == 0 || !live_set.insert(c).second) {
        ADD_FAILURE() << "advise " << i << " cookie " << c;
        failures++;
      }
      live.push_back(c);
    }
    size_t k = rng() % live.size();
    DWORD c = live[k];
    live[k] = live.back();
    live.pop_back();
    live_set.erase(c);
    if (cp->Unadvise(c) != S_OK) {
      ADD_FAILURE() << "unadvise " << i;
      failures++;
    }
    recent_stale.push_back(c);
    if (recent_stale.size() == 64) {
      for (DWORD s : recent_stale)
        if (!live_set.count(s) && cp->Unadvise(s) != CONNECT_E_NOCONNECTION) {
          ADD_FAILURE() << "stale cookie " << s << " accepted at " << i;
          failures++;
        }
      recent_stale.clear();
    }
  }
  for (DWORD c : live)
    EXPECT_EQ(cp->Unadvise(c), S_OK);
  EXPECT_EQ(src->point.count(), 0u);
  EXPECT_LE(src->point.capacity(), 16u);
}

// Two tables of one object with a cookie half each never hand out the same cookie, also once their
// generations wrap; a cookie of the other half is unknown to a table.
TEST(SinkTable, HalvesNeverShareACookie)
{
  KvComSinkTable a, b;
  a.set_half(0);
  b.set_half(1);
  std::set<DWORD> seen;
  for (int i = 0; i < 70000; i++) {
    IUnknown *dummy = reinterpret_cast<IUnknown *>(uintptr_t(0x1000));
    DWORD ca = a.add(dummy), cb = b.add(dummy);
    ASSERT_NE(ca, 0u);
    ASSERT_NE(cb, 0u);
    ASSERT_EQ(ca >> 31, 0u);
    ASSERT_EQ(cb >> 31, 1u);
    ASSERT_EQ(a.find(cb), nullptr);
    ASSERT_EQ(b.find(ca), nullptr);
    ASSERT_EQ(a.remove(ca), dummy);
    ASSERT_EQ(b.remove(cb), dummy);
    if (i < 100) {
      seen.insert(ca);
      seen.insert(cb);
    }
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(ConnectionPoint, SinkHelpersAndEnumerators)
{
  KvComPtr<CSink> a = make<CSink>(), b = make<CSink>();
  DWORD ca = 0, cb = 0;
  ASSERT_EQ(cp->Advise(a.get(), &ca), S_OK);
  ASSERT_EQ(cp->Advise(b.get(), &cb), S_OK);

  KvComPtr<ITick> t;
  ASSERT_EQ(src->point.sink(cb, &t), S_OK);
  EXPECT_EQ(t->Tick(7), S_OK);
  EXPECT_EQ(b->last, 7);
  KvComPtr<ITick> none;
  EXPECT_EQ(src->point.sink(0x12345, &none), CONNECT_E_NOCONNECTION);

  for (auto &[c, s] : src->point.sinks()) {
    static_cast<ITick *>(s)->Tick(LONG(c));
    s->Release();
  }
  EXPECT_EQ(a->last, LONG(ca));
  EXPECT_EQ(b->last, LONG(cb));

  KvComPtr<IEnumConnections> e;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  CONNECTDATA d[3] = {};
  ULONG got = 0;
  EXPECT_EQ(e->Next(3, d, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(d[0].dwCookie, ca);
  EXPECT_EQ(d[1].dwCookie, cb);
  EXPECT_EQ(d[0].pUnk, static_cast<IUnknown *>(static_cast<ITick *>(a.get())));
  d[0].pUnk->Release();
  d[1].pUnk->Release();
  KvComPtr<IEnumConnections> clone;
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(clone->Next(1, d, nullptr), S_OK);
  EXPECT_EQ(d[0].dwCookie, cb);
  d[0].pUnk->Release();
  EXPECT_EQ(clone->Skip(5), S_FALSE);

  KvComPtr<IEnumConnectionPoints> ep;
  ASSERT_EQ(src->EnumConnectionPoints(&ep), S_OK);
  IConnectionPoint *p = nullptr;
  ASSERT_EQ(ep->Next(1, &p, nullptr), S_OK);
  EXPECT_EQ(p, cp.get());
  p->Release();
  EXPECT_EQ(ep->Next(1, &p, nullptr), S_FALSE);
  // Sinks still advised when the object goes are released with it (the sanitizer sees a leak).
}

} // namespace

}  // namespace kvcom_cp_test
