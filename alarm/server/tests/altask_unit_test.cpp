// The parts of the alarm task that need no kernel: the sort against the insertion it stands for,
// and the logbook collection through its own slots and through IDispatch.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kvalgate.h"
#include "kvaltask.h"
#include "kvaltask_ref.h"
#include "lbcoll.h"

namespace altask_unit_test {

namespace {

// ---- the insertion, written down directly ----

int tie(bool cond) { return cond ? -1 : 1; }
template <class T>
int cmp3(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }
int text3(const char* a, const char* b, size_t n) {
  int c = std::strncmp(a, b, n);  // the fields are terminated in these tests
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int ascending_cmp(int id, const srr_alarm_rec& x, const srr_alarm_rec& r) {
  int c;
  switch (id) {
    case 9:
      if (x.state != r.state) return x.state > r.state ? -1 : 1;
      return tie(x.seq > r.seq);
    case 13:
      if ((c = cmp3(int32_t(x.t_initial), int32_t(r.t_initial)))) return c;
      if ((c = cmp3(x.ms_initial, r.ms_initial))) return c;
      return cmp3(x.seq, r.seq);
    case 14:
      if ((c = cmp3(int32_t(x.t_normal), int32_t(r.t_normal)))) return c;
      if ((c = cmp3(x.ms_normal, r.ms_normal))) return c;
      return cmp3(x.seq, r.seq);
    case 15:
      if ((c = cmp3(int32_t(x.t_ack), int32_t(r.t_ack)))) return c;
      return cmp3(x.seq, r.seq);
    case 16:
      if (x.priority != r.priority) return x.priority < r.priority ? -1 : 1;
      return tie(x.seq < r.seq);
    case 19:
      if ((c = text3(x.tag, r.tag, sizeof x.tag))) return c;
      return tie(x.seq < r.seq);
    case 20:
      return x.aid <= r.aid ? -1 : 1;
    case 21:
      if ((c = text3(x.group, r.group, sizeof x.group))) return c;
      return tie(x.seq < r.seq);
    case 22:
      if ((c = text3(x.area, r.area, sizeof x.area))) return c;
      return tie(x.seq < r.seq);
  }
  return 0;
}

std::vector<void*> by_insertion(int id, bool asc, const std::vector<void*>& in) {
  std::vector<void*> out;
  for (void* p : in) {
    const srr_alarm_rec& x = *static_cast<srr_alarm_rec*>(p);
    auto at = out.begin();
    for (; at != out.end(); ++at) {
      int c = ascending_cmp(id, x, *static_cast<srr_alarm_rec*>(*at));
      if (!asc) c = -c;
      if (c <= 0) break;
    }
    out.insert(at, p);
  }
  return out;
}

// Records with few distinct values in every field, so that ties of every kind are common; the
// SEQs repeat too, and the times include negative ones.
std::vector<srr_alarm_rec> random_records(std::mt19937& rng, size_t n) {
  std::vector<srr_alarm_rec> v(n);
  const char* names[] = {"", "A", "AB", "B", "a", "\xe4"};
  for (size_t i = 0; i < n; i++) {
    srr_alarm_rec& r = v[i];
    r.seq = rng() % 6;
    r.aid = rng() % 4 == 0 ? 0x80000000u + rng() % 2 : rng() % 4;
    r.state = uint16_t(rng() % 6);
    r.priority = uint16_t(rng() % 3 == 0 ? 0xFFFF : rng() % 3);
    uint32_t times[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 315532800u};
    r.t_initial = times[rng() % 5];
    r.t_normal = times[rng() % 5];
    r.t_ack = times[rng() % 5];
    r.ms_initial = uint16_t(rng() % 3);
    r.ms_normal = uint16_t(rng() % 3);
    std::strcpy(r.tag, names[rng() % 6]);
    std::strcpy(r.group, names[rng() % 6]);
    std::strcpy(r.area, names[rng() % 6]);
  }
  return v;
}

}  // namespace

TEST(Sort, EveryPropertyBothWaysGivesTheInsertionsOrder) {
  std::mt19937 rng(20261216);
  for (int id : {9, 13, 14, 15, 16, 19, 20, 21, 22})
    for (bool asc : {true, false})
      for (size_t n : {2, 3, 7, 40, 300}) {
        std::vector<srr_alarm_rec> recs = random_records(rng, n);
        std::vector<void*> list;
        for (srr_alarm_rec& r : recs) list.push_back(&r);
        std::vector<void*> want = by_insertion(id, asc, list);
        ASSERT_EQ(CKVAlarmTask::SortAlarmList(id, asc, &list), 0);
        ASSERT_EQ(list, want) << "property " << id << (asc ? " ascending" : " descending") << ", " << n << " records";
      }
}

TEST(Sort, EdgeCases) {
  srr_alarm_rec a{}, b{};
  a.aid = b.aid = 7;
  a.seq = 1;
  b.seq = 2;
  // Equal AIDs: the one inserted later comes first.
  std::vector<void*> list = {&a, &b};
  EXPECT_EQ(CKVAlarmTask::SortAlarmList(20, true, &list), 0);
  EXPECT_EQ(list, (std::vector<void*>{&b, &a}));
  // Property 7 has no sort: refused, list unchanged.
  list = {&a, &b};
  EXPECT_NE(CKVAlarmTask::SortAlarmList(7, true, &list), 0);
  EXPECT_EQ(list, (std::vector<void*>{&a, &b}));
  // Fewer than two records: nothing to do.
  std::vector<void*> one = {&a}, none;
  EXPECT_EQ(CKVAlarmTask::SortAlarmList(9, true, &one), 0);
  EXPECT_EQ(CKVAlarmTask::SortAlarmList(9, true, &none), 0);
  EXPECT_EQ(CKVAlarmTask::SortAlarmList(9, true, nullptr), 0);
  // Text fields without a terminator end at their size.
  std::memset(a.tag, 'Z', sizeof a.tag);
  std::memset(b.tag, 'Z', sizeof b.tag);
  b.tag[sizeof b.tag - 1] = 'A';
  list = {&a, &b};
  EXPECT_EQ(CKVAlarmTask::SortAlarmList(19, true, &list), 0);
  EXPECT_EQ(list, (std::vector<void*>{&b, &a}));
}

// ---- the logbook collection ----

namespace {

struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(const char* s) : Var() {
    v.vt = VT_BSTR;
    v.bstrVal = kvcom_bstr_from_utf8(s);
  }
  explicit Var(int n, VARTYPE vt = VT_I4) : Var() {
    v.vt = vt;
    if (vt == VT_I2) v.iVal = int16_t(n);
    else v.lVal = int32_t(n);
  }
  static Var missing() {
    Var x;
    x.v.vt = VT_ERROR;
    x.v.scode = DISP_E_PARAMNOTFOUND;
    return x;
  }
  Var(Var&& o) noexcept : v(o.v) { VariantInit(&o.v); }
  ~Var() { VariantClear(&v); }
  std::string text() const { return v.vt == VT_BSTR ? kvcom_bstr_to_utf8(v.bstrVal) : "<vt " + std::to_string(v.vt) + ">"; }
};

class LBCollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = lbcoll_create();
    ASSERT_TRUE(c);
  }
  void TearDown() override {
    if (c) c->Release();
  }
  std::string item(Var idx, HRESULT* hr = nullptr) {
    Var out;
    HRESULT r = c->Item(&idx.v, &out.v);
    if (hr) *hr = r;
    return FAILED(r) ? "" : out.text();
  }
  long count() {
    LONG n = -1;
    EXPECT_EQ(c->get_Count(&n), S_OK);
    return n;
  }
  // One call through IDispatch::Invoke with positional arguments (given in order).
  HRESULT invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    IDispatch* d = nullptr;
    if (FAILED(c->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) return E_NOINTERFACE;
    std::reverse(args.begin(), args.end());  // Invoke takes them last first
    DISPPARAMS p{args.data(), nullptr, UINT(args.size()), 0};
    UINT err = 0;
    HRESULT hr = d->Invoke(id, IID_NULL, 0, flags, &p, result, nullptr, &err);
    d->Release();
    return hr;
  }
  ILBColl* c = nullptr;
};

}  // namespace

TEST_F(LBCollTest, AddItemCountRemoveBySlot) {
  Var a("first"), b("second"), none = Var::missing();
  // Two adds without a key make Key_0 and Key_1.
  ASSERT_EQ(c->Add(&a.v, &none.v), S_OK);
  ASSERT_EQ(c->Add(&b.v, nullptr), S_OK);
  EXPECT_EQ(item(Var("Key_0")), "first");
  EXPECT_EQ(item(Var("Key_1")), "second");
  // An existing key is replaced; the count stays.
  Var k("Key_0"), again("replaced");
  ASSERT_EQ(c->Add(&again.v, &k.v), S_OK);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(item(Var("Key_0")), "replaced");
  // Positions in key order, 16-bit; the count itself is past the end.
  Var z("Zulu"), zk("Aaa");
  ASSERT_EQ(c->Add(&z.v, &zk.v), S_OK);
  EXPECT_EQ(item(Var(0, VT_I2)), "Zulu");
  EXPECT_EQ(item(Var(2)), "second");
  EXPECT_EQ(item(Var(65536 + 1)), "replaced");
  HRESULT hr = S_OK;
  item(Var(3), &hr);
  EXPECT_EQ(hr, E_FAIL);
  item(Var(-1), &hr);
  EXPECT_EQ(hr, E_FAIL);
  item(Var("Key_9"), &hr);
  EXPECT_EQ(hr, E_FAIL);
  Var dbl;
  dbl.v.vt = VT_R8;
  dbl.v.dblVal = 1;
  item(std::move(dbl), &hr);
  EXPECT_EQ(hr, E_INVALIDARG);
  Var out;
  Var key("Key_0");
  EXPECT_EQ(c->Item(&key.v, nullptr), E_POINTER);
  EXPECT_EQ(c->get_Count(nullptr), E_POINTER);
  // A key of another type is refused.
  Var num(5);
  EXPECT_EQ(c->Add(&a.v, &num.v), E_INVALIDARG);
  // Remove by key (a missing one is no fault) and by position.
  Var gone("nothing");
  EXPECT_EQ(c->Remove(&gone.v), S_OK);
  Var aaa("Aaa");
  EXPECT_EQ(c->Remove(&aaa.v), S_OK);
  EXPECT_EQ(count(), 2);
  Var pos(5);
  EXPECT_EQ(c->Remove(&pos.v), E_FAIL);
  Var p1(1, VT_I2);
  EXPECT_EQ(c->Remove(&p1.v), S_OK);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(item(Var(0)), "replaced");
  Var r8;
  r8.v.vt = VT_R8;
  EXPECT_EQ(c->Remove(&r8.v), E_INVALIDARG);
}

TEST_F(LBCollTest, EnumerationIsTheObjectItselfInKeyOrder) {
  for (const char* k : {"b", "c", "a"}) {
    Var item(k), key(k);
    ASSERT_EQ(c->Add(&item.v, &key.v), S_OK);
  }
  IUnknown* u = nullptr;
  ASSERT_EQ(c->get__NewEnum(&u), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  u->Release();
  VARIANT got[4];
  ULONG n = 0;
  ASSERT_EQ(e->Next(2, got, &n), S_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(kvcom_bstr_to_utf8(got[0].bstrVal), "a");
  EXPECT_EQ(kvcom_bstr_to_utf8(got[1].bstrVal), "b");
  for (ULONG i = 0; i < n; i++) VariantClear(&got[i]);
  IEnumVARIANT* clone = nullptr;
  ASSERT_EQ(e->Clone(&clone), S_OK);
  EXPECT_EQ(e->Next(4, got, &n), S_FALSE);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(kvcom_bstr_to_utf8(got[0].bstrVal), "c");
  VariantClear(&got[0]);
  // The clone goes on from where the enumeration stood.
  ASSERT_EQ(clone->Next(1, got, &n), S_OK);
  EXPECT_EQ(kvcom_bstr_to_utf8(got[0].bstrVal), "c");
  VariantClear(&got[0]);
  clone->Release();
  // _NewEnum starts it again.
  ASSERT_EQ(c->get__NewEnum(&u), S_OK);
  u->Release();
  ASSERT_EQ(e->Next(1, got, &n), S_OK);
  EXPECT_EQ(kvcom_bstr_to_utf8(got[0].bstrVal), "a");
  VariantClear(&got[0]);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  e->Release();
}

TEST_F(LBCollTest, ThroughIDispatchByMemberId) {
  // Add with the key omitted, then with one.
  VARIANT r;
  VariantInit(&r);
  Var a("alpha"), b("beta"), kb("K");
  EXPECT_EQ(invoke(1, DISPATCH_METHOD, {a.v}, &r), S_OK);
  EXPECT_EQ(invoke(1, DISPATCH_METHOD, {b.v, kb.v}, &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(invoke(2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 2);
  VariantClear(&r);
  Var k0("Key_0"), pos1(1);
  EXPECT_EQ(invoke(0, DISPATCH_METHOD, {k0.v}, &r), S_OK);
  EXPECT_EQ(kvcom_bstr_to_utf8(r.bstrVal), "alpha");
  VariantClear(&r);
  EXPECT_EQ(invoke(0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {pos1.v}, &r), S_OK);
  EXPECT_EQ(kvcom_bstr_to_utf8(r.bstrVal), "alpha");  // "K" before "Key_0"
  VariantClear(&r);
  Var past(2);
  EXPECT_NE(invoke(0, DISPATCH_METHOD, {past.v}, &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(invoke(3, DISPATCH_METHOD, {kb.v}, &r), S_OK);
  VariantClear(&r);
  EXPECT_EQ(invoke(DISPID(-4), DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_UNKNOWN);
  VariantClear(&r);
  EXPECT_EQ(invoke(2, DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.lVal, 1);
  // The names give the member ids.
  IDispatch* d = nullptr;
  ASSERT_EQ(c->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  const char16_t* names[] = {u"Item", u"Add", u"count", u"Remove", u"_NewEnum"};
  DISPID want[] = {0, 1, 2, 3, -4};
  for (int i = 0; i < 5; i++) {
    LPOLESTR nm = const_cast<LPOLESTR>(reinterpret_cast<const OLECHAR*>(names[i]));
    DISPID id = 99;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &nm, 1, 0, &id), S_OK);
    EXPECT_EQ(id, want[i]);
  }
  d->Release();
}

// ---- the set-up gate and the guarded task pointer ----

TEST(Gate, ClosedBySetUpsOpenedOnceByAList) {
  kvalgate_close();
  kvalgate_close();  // a second set-up before the list came
  EXPECT_EQ(kvalgate_received(), 0);
  EXPECT_EQ(kvalgate_wait(20), 0);
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(kvalgate_open());
  });
  EXPECT_EQ(kvalgate_wait(10000), 1);
  opener.join();
  EXPECT_FALSE(kvalgate_open());  // a list nobody asked for opens nothing
  EXPECT_EQ(kvalgate_received(), 1);
}

TEST(TaskRef, WithdrawalWaitsForCallsAndRefusesNewOnes) {
  alignas(CKVAlarmTask) static unsigned char fake[sizeof(CKVAlarmTask)];
  CKVAlarmTask* task = reinterpret_cast<CKVAlarmTask*>(fake);  // only its address is used
  EXPECT_FALSE(KVALTASK_REF());
  kvaltask_publish(task);
  std::atomic<bool> held{false}, release{false}, withdrawn{false};
  std::thread user([&] {
    KVALTASK_REF r;
    EXPECT_EQ(r.get(), task);
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread going([&] {
    kvaltask_withdraw();
    withdrawn = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(withdrawn);           // waits for the call in progress
  EXPECT_FALSE(KVALTASK_REF());      // and gives out no new reference
  release = true;
  user.join();
  going.join();
  EXPECT_TRUE(withdrawn);
  EXPECT_FALSE(KVALTASK_REF());
}

}  // namespace altask_unit_test
