// Tests of the proxies and stubs comgen writes, between this process and the probe's server:
// every parameter form as a table of calls, one proxy per remote object, a dual interface by slot
// and by Invoke, and damaged replies into the proxies.

#include "kvcom_local_fixture.h"
#include "kvmutate.h"

#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <map>

namespace kvcom_forms_test {

using namespace kvcomtest;

namespace {

TEST_F(LocalServer, GeneratedProxiesCarryEveryForm)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IKvGen *g = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IKvGen, reinterpret_cast<void **>(&g)), S_OK);

  DOUBLE total = 0;
  EXPECT_EQ(g->Sum(-5, 4000000000u, -2, 0.25, &total), S_OK); // a method of the base interface
  EXPECT_DOUBLE_EQ(total, 3999999993.25);

  BSTR text = SysAllocString(u"abcé"), result = nullptr;
  LONG length = 0;
  EXPECT_EQ(g->Text(text, VARIANT_TRUE, &result, &length), S_OK);
  EXPECT_EQ(std::u16string(result, SysStringLen(result)), u"ABCé");
  EXPECT_EQ(length, 4);
  SysFreeString(result);
  EXPECT_EQ(g->Text(nullptr, VARIANT_FALSE, &result, &length), S_OK);
  EXPECT_EQ(length, 0);
  SysFreeString(result);
  SysFreeString(text);

  // [in, out]: the new values replace the old (the old text is freed by the proxy).
  LONG value = 41;
  BSTR t = SysAllocString(u"x");
  VariantBox v;
  v.v.vt = VT_I4;
  v.v.lVal = 8;
  EXPECT_EQ(g->Bump(&value, &t, &v.v), S_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(std::u16string(t, SysStringLen(t)), u"x+");
  EXPECT_EQ(v.v.vt, VT_I4);
  EXPECT_EQ(v.v.lVal, 16);
  SysFreeString(t);

  GEN_MODE m = GEN_A;
  EXPECT_EQ(g->Mode(GEN_A, &m), S_OK);
  EXPECT_EQ(m, GEN_B);

  SAFEARRAY *a = SafeArrayCreateVector(VT_I4, 3, 2);
  for (LONG i = 3; i < 5; i++) {
    LONG x = i;
    SafeArrayPutElement(a, &i, &x);
  }
  SAFEARRAY *d = nullptr;
  EXPECT_EQ(g->Values(a, &d), S_OK);
  ASSERT_NE(d, nullptr);
  LONG lo = 0, x = 0, four = 4;
  SafeArrayGetLBound(d, 1, &lo);
  EXPECT_EQ(lo, 3);
  SafeArrayGetElement(d, &four, &x);
  EXPECT_EQ(x, 8);
  SafeArrayDestroy(d);
  SafeArrayDestroy(a);
  EXPECT_EQ(g->Values(nullptr, &d), E_INVALIDARG); // a null array arrives null

  VARIANT_BOOL had = VARIANT_TRUE;
  EXPECT_EQ(g->Opt(nullptr, &had), S_OK);
  EXPECT_EQ(had, VARIANT_FALSE);
  EXPECT_EQ(g->Opt(&v.v, &had), S_OK);
  EXPECT_EQ(had, VARIANT_TRUE);

  // Interfaces out: the same object; a pointer of another interface is asked for the declared one.
  IKvGen *self = nullptr;
  EXPECT_EQ(g->Self(&self), S_OK);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Mode(GEN_B, &m), S_OK);
  EXPECT_EQ(m, GEN_A);
  self->Release();
  IKvGenBase *bare = nullptr;
  EXPECT_EQ(g->Bare(&bare), S_OK);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Sum(1, 2, 3, 4, &total), S_OK);
  EXPECT_DOUBLE_EQ(total, 10);
  bare->Release();

  g->Release();
  LONG n = 0;
  EXPECT_TRUE(wait_for([&] { return p->Live(&n) == S_OK && n == 1; }, 5000));
  p->Release();
}

std::u16string text_of(const OLECHAR *s)
{
  return s ? std::u16string(s) : u"<null>";
}
std::u16string bstr_of(BSTR s)
{
  return s ? std::u16string(s, SysStringLen(s)) : u"<null>";
}

// Records, counted arrays, text pointers and times through generated proxies and stubs: each row
// is one call made from this process into the server's object.
TEST_F(LocalServer, GeneratedRecordsArraysTextsAndTimes)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IKvGen *g = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IKvGen, reinterpret_cast<void **>(&g)), S_OK);
  IKvForms *f = nullptr;
  ASSERT_EQ(g->Forms(&f), S_OK);
  ASSERT_NE(f, nullptr);

  struct Call {
    const char *name;
    std::function<void(IKvForms *)> run;
  } calls[] = {
      {"record in and out", [](IKvForms *x) {
         GEN_PAIR out{};
         EXPECT_EQ(x->Swap(GEN_PAIR{-1, 2147483647}, &out), S_OK);
         EXPECT_EQ(out.aid, 2147483647);
         EXPECT_EQ(out.seq, -1);
         EXPECT_EQ(x->Swap(GEN_PAIR{}, nullptr), E_POINTER);
       }},
      {"record pointer, given and null", [](IKvForms *x) {
         GEN_PAIR in{3, 4};
         LONG sum = 0;
         EXPECT_EQ(x->Maybe(&in, &sum), S_OK);
         EXPECT_EQ(sum, 7);
         EXPECT_EQ(x->Maybe(nullptr, &sum), S_OK);
         EXPECT_EQ(sum, -1);
       }},
      {"record made by the callee, with text pointer, time, nested record", [](IKvForms *x) {
         GEN_STATUS *st = nullptr;
         OLECHAR vendor[] = u"Tarnwell \u00e9";
         EXPECT_EQ(x->Status(vendor, FILETIME{0x80000001u, 0xFFFFFFFEu}, &st), S_OK);
         ASSERT_NE(st, nullptr);
         EXPECT_EQ(st->ftStart.dwLowDateTime, 0x80000001u);
         EXPECT_EQ(st->ftStart.dwHighDateTime, 0xFFFFFFFEu);
         EXPECT_EQ(st->mode, GEN_B);
         EXPECT_EQ(st->major, 3);
         EXPECT_EQ(text_of(st->vendor), u"Tarnwell \u00e9");
         EXPECT_EQ(st->values[1], 2.5);
         EXPECT_TRUE(std::signbit(st->values[2]));
         EXPECT_EQ(st->pair.aid, 7);
         EXPECT_EQ(st->pair.seq, 8);
         EXPECT_EQ(bstr_of(st->note), u"note");
         EXPECT_EQ(st->extra.vt, VT_I4);
         EXPECT_EQ(st->extra.lVal, 99);
         CoTaskMemFree(st->vendor);
         SysFreeString(st->note);
         VariantClear(&st->extra);
         CoTaskMemFree(st);
         // A null text pointer stays null.
         EXPECT_EQ(x->Status(nullptr, FILETIME{}, &st), S_OK);
         ASSERT_NE(st, nullptr);
         EXPECT_EQ(st->vendor, nullptr);
         SysFreeString(st->note);
         CoTaskMemFree(st);
       }},
      {"record by value both ways", [](IKvForms *x) {
         GEN_STATUS in{};
         OLECHAR v[] = u"v";
         in.vendor = v;
         in.mode = GEN_A;
         in.note = SysAllocString(u"");
         in.extra.vt = VT_BSTR;
         in.extra.bstrVal = SysAllocString(u"x");
         GEN_STATUS back{};
         EXPECT_EQ(x->Echo(in, &back), S_OK);
         EXPECT_EQ(back.mode, GEN_B);
         EXPECT_EQ(text_of(back.vendor), u"v");
         ASSERT_NE(back.note, nullptr); // empty, not null
         EXPECT_EQ(SysStringLen(back.note), 0u);
         EXPECT_EQ(back.extra.vt, VT_BSTR);
         CoTaskMemFree(back.vendor);
         SysFreeString(back.note);
         VariantClear(&back.extra);
         SysFreeString(in.note);
         VariantClear(&in.extra);
       }},
      {"text pointer in and out, time out", [](IKvForms *x) {
         OLECHAR in[] = u"abc";
         LPOLESTR out = nullptr;
         FILETIME now{};
         EXPECT_EQ(x->Text(in, &out, &now), S_OK);
         EXPECT_EQ(text_of(out), u"abc!");
         EXPECT_EQ(now.dwLowDateTime, 0xFFFFFFFFu);
         EXPECT_EQ(now.dwHighDateTime, 0x01D9ABCDu);
         CoTaskMemFree(out);
         EXPECT_EQ(x->Text(nullptr, &out, &now), S_OK);
         EXPECT_EQ(text_of(out), u"(null)!");
         CoTaskMemFree(out);
       }},
      {"counted array in", [](IKvForms *x) {
         LONG ids[] = {1, -2, 300000, 4};
         LONG sum = 0;
         EXPECT_EQ(x->SetIds(4, ids, &sum), S_OK);
         EXPECT_EQ(sum, 300003);
         EXPECT_EQ(x->SetIds(0, nullptr, &sum), S_OK); // none: null
         EXPECT_EQ(sum, -1);
         EXPECT_EQ(x->SetIds(0, ids, &sum), S_OK); // present but empty: still a pointer
         EXPECT_EQ(sum, 0);
         EXPECT_EQ(x->SetIds(2, nullptr, &sum), E_POINTER);
       }},
      {"counted array made by the callee", [](IKvForms *x) {
         ULONG n = 0;
         LONG *ids = nullptr;
         EXPECT_EQ(x->GetIds(5, &n, &ids), S_OK);
         ASSERT_EQ(n, 5u);
         ASSERT_NE(ids, nullptr);
         EXPECT_EQ(ids[4], 16);
         CoTaskMemFree(ids);
         EXPECT_EQ(x->GetIds(0, &n, &ids), S_OK);
         EXPECT_EQ(n, 0u);
         EXPECT_EQ(ids, nullptr);
         EXPECT_EQ(x->GetIds(-1, &n, &ids), E_INVALIDARG);
       }},
      {"texts made by the callee, counted in and out", [](IKvForms *x) {
         ULONG n = 9;
         BSTR *names = nullptr;
         EXPECT_EQ(x->Names(&n, &names), S_OK);
         ASSERT_EQ(n, 4u);
         EXPECT_EQ(bstr_of(names[0]), u"alpha");
         ASSERT_NE(names[1], nullptr);
         EXPECT_EQ(SysStringLen(names[1]), 0u);
         EXPECT_EQ(names[2], nullptr);
         EXPECT_EQ(bstr_of(names[3]), u"delta");
         for (ULONG i = 0; i < n; i++)
           SysFreeString(names[i]);
         CoTaskMemFree(names);
         n = 1;
         EXPECT_EQ(x->Names(&n, &names), S_OK);
         EXPECT_EQ(n, 1u);
         SysFreeString(names[0]);
         CoTaskMemFree(names);
       }},
      {"interfaces into the caller's array", [](IKvForms *x) {
         IKvGenBase *items[3] = {reinterpret_cast<IKvGenBase *>(1), nullptr, nullptr};
         EXPECT_EQ(x->Fill(3, items), S_OK);
         ASSERT_NE(items[0], nullptr);
         EXPECT_EQ(items[1], nullptr);
         ASSERT_NE(items[2], nullptr);
         DOUBLE t = 0;
         EXPECT_EQ(items[2]->Sum(1, 1, 1, 1, &t), S_OK);
         EXPECT_EQ(t, 4);
         items[0]->Release();
         items[2]->Release();
       }},
      {"counted texts in", [](IKvForms *x) {
         BSTR t[3] = {SysAllocString(u"a"), nullptr, SysAllocString(u"")};
         BSTR joined = nullptr;
         EXPECT_EQ(x->Texts(3, t, &joined), S_OK);
         EXPECT_EQ(bstr_of(joined), u"a|(null)|");
         SysFreeString(joined);
         for (BSTR b : t)
           SysFreeString(b);
       }},
      {"pointer to an array, null at each level", [](IKvForms *x) {
         SAFEARRAY *a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
         LONG n = 0;
         EXPECT_EQ(x->Items(&a, &n), S_OK);
         EXPECT_EQ(n, 3);
         SafeArrayDestroy(a);
         a = nullptr;
         EXPECT_EQ(x->Items(&a, &n), S_OK);
         EXPECT_EQ(n, -2);
         EXPECT_EQ(x->Items(nullptr, &n), S_OK);
         EXPECT_EQ(n, -1);
       }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.name);
    c.run(f);
  }
  // A call failing after it wrote an interface out takes that reference back at once.
  IKvGenBase *first = reinterpret_cast<IKvGenBase *>(1);
  IKvForms *second = reinterpret_cast<IKvForms *>(1);
  EXPECT_EQ(f->Pair(&first, &second), E_NOINTERFACE);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  LONG live = 0;
  EXPECT_TRUE(wait_for([&] { return p->Live(&live) == S_OK && live == 1; }, 5000));
  f->Release();
  g->Release();
  // Every object the calls made is gone again: only the activated probe lives.
  LONG n = 0;
  EXPECT_TRUE(wait_for([&] { return p->Live(&n) == S_OK && n == 1; }, 5000));
  p->Release();
}

// A received reference to an object already proxied on the connection gives the same proxy:
// identity holds both ways and the references add up and go back.
TEST_F(LocalServer, OneProxyPerObject)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IKvGen *g = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IKvGen, reinterpret_cast<void **>(&g)), S_OK);
  IKvGen *self = nullptr;
  ASSERT_EQ(g->Self(&self), S_OK);
  EXPECT_EQ(self, g);
  IUnknown *u1 = nullptr, *u2 = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u1)), S_OK);
  ASSERT_EQ(self->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&u2)), S_OK);
  EXPECT_EQ(u1, u2);
  KvComProxyManager *m = kvcom_proxy_manager_of(u1);
  ASSERT_NE(m, nullptr);
  EXPECT_GE(m->remote_refs(), 2u); // the activation's, QueryInterface's and Self's references
  IKvForms *f1 = nullptr, *f2 = nullptr;
  ASSERT_EQ(g->Forms(&f1), S_OK);
  ASSERT_EQ(g->Forms(&f2), S_OK);
  EXPECT_EQ(f1, f2);
  // A proxy handed back is the server's own object.
  VARIANT_BOOL me = VARIANT_FALSE;
  EXPECT_EQ(f1->IsMe(f2, &me), S_OK);
  EXPECT_EQ(me, VARIANT_TRUE);
  EXPECT_EQ(f1->IsMe(u1, &me), S_OK);
  EXPECT_EQ(me, VARIANT_FALSE);
  // The server sees one proxy of this process's sink too.
  IKvProbe *sink = nullptr;
  ASSERT_EQ(KvComObject<CKvProbe>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&sink)), S_OK);
  IKvGen *sink_gen = nullptr;
  ASSERT_EQ(sink->QueryInterface(IID_IKvGen, reinterpret_cast<void **>(&sink_gen)), S_OK);
  VARIANT_BOOL same = VARIANT_TRUE;
  EXPECT_EQ(f1->Hold(sink, &same), S_OK);
  EXPECT_EQ(same, VARIANT_FALSE);
  EXPECT_EQ(f1->Hold(sink_gen, &same), S_OK); // another interface of the same object
  EXPECT_EQ(same, VARIANT_TRUE);
  sink_gen->Release();
  sink->Release();
  for (IUnknown *x : {static_cast<IUnknown *>(f2), static_cast<IUnknown *>(f1), static_cast<IUnknown *>(self),
                      static_cast<IUnknown *>(g), u1, u2})
    x->Release();
  // Releasing them all gives every reference back: a second probe's count shows the first is held
  // by `p` alone, and goes when p goes.
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  LONG n = 0;
  EXPECT_TRUE(wait_for([&] { return q->Live(&n) == S_OK && n == 2; }, 5000));
  p->Release();
  EXPECT_TRUE(wait_for([&] { return q->Live(&n) == S_OK && n == 1; }, 5000));
  q->Release();
}

TEST_F(LocalServer, DualInterfaceBySlotAndByInvoke)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IKvGen *g = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IKvGen, reinterpret_cast<void **>(&g)), S_OK);
  IKvForms *f = nullptr;
  ASSERT_EQ(g->Forms(&f), S_OK);
  IKvDual *d = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IKvDual, reinterpret_cast<void **>(&d)), S_OK);
  ASSERT_NE(kvcom_proxy_manager_of(d), nullptr);
  // By slot.
  DOUBLE r = 0;
  EXPECT_EQ(d->Scale(2.5, 4, &r), S_OK);
  EXPECT_EQ(r, 10);
  BSTR name = SysAllocString(u"renamed"), back = nullptr;
  EXPECT_EQ(d->put_Name(name), S_OK);
  EXPECT_EQ(d->get_Name(&back), S_OK);
  EXPECT_EQ(bstr_of(back), u"renamed");
  SysFreeString(back);
  SysFreeString(name);
  // By Invoke on the same proxy: the dual interface's own dispatch part.
  OLECHAR scale[] = u"Scale";
  LPOLESTR names[] = {scale};
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), S_OK);
  EXPECT_EQ(id, 1);
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_R8;
  args[1].dblVal = 0.5;
  args[0].vt = VT_I4;
  args[0].lVal = 9;
  DISPPARAMS dp = {args, nullptr, 2, 0};
  VariantBox result;
  EXPECT_EQ(d->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp, &result.v, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.v.vt, VT_R8);
  EXPECT_EQ(result.v.dblVal, 4.5);
  VariantBox prop;
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  EXPECT_EQ(d->Invoke(2, IID_NULL, 1033, DISPATCH_PROPERTYGET, &none, &prop.v, nullptr, nullptr), S_OK);
  EXPECT_EQ(prop.v.vt, VT_BSTR);
  EXPECT_EQ(bstr_of(prop.v.bstrVal), u"renamed");
  UINT count = 7;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  // And through the object's IDispatch.
  IDispatch *disp = nullptr;
  ASSERT_EQ(f->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&disp)), S_OK);
  VariantBox again;
  EXPECT_EQ(disp->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp, &again.v, nullptr, nullptr), S_OK);
  EXPECT_EQ(again.v.dblVal, 4.5);
  disp->Release();
  d->Release();
  f->Release();
  g->Release();
  p->Release();
}

// Replies come from another process too: a fake server answers the generated proxies' calls with
// damaged replies. A reply that cannot be read answers RPC_E_SERVERFAULT and leaves no out value
// behind; one that can is freed by the caller as usual (the sanitizers see what leaks).
TEST(ProxyReplies, DamagedRepliesLeaveNothingBehind)
{
  kvprobe_register_marshalling();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  KvComPeer peer;
  ASSERT_TRUE(kvcom_peer_of(sv[0], &peer));
  auto conn = std::make_shared<KvComConnection>(sv[0], peer, false);
  conn->start();

  // Good replies by slot of IKvForms: Status (a record the callee allocates), Echo (a record out),
  // GetIds (a counted array the callee allocates), Names (texts counted in and out), Fill (interfaces
  // into the caller's array).
  std::map<uint16_t, std::vector<uint8_t>> good;
  {
    KvWireWriter st;
    st.i32(S_OK);
    st.u8(1);
    st.u32(1);
    st.u32(2);
    st.i32(GEN_B);
    st.u16(3);
    OLECHAR vendor[] = u"v";
    st.lpwstr(vendor);
    for (double d : {1.0, 2.0, 3.0})
      st.f64(d);
    st.i32(7);
    st.i32(8);
    st.bstr(nullptr);
    st.u16(VT_BSTR);
    BSTR b = SysAllocString(u"extra");
    st.bstr(b);
    SysFreeString(b);
    st.u8(0);
    good[5] = st.data();
    KvWireWriter echo;
    echo.i32(S_OK);
    echo.bytes(st.data().data() + 5, st.data().size() - 6); // the same record without the pointer form
    echo.u8(0);
    good[6] = echo.data();
    KvWireWriter ids;
    ids.i32(S_OK);
    ids.u32(3);
    ids.u8(1);
    ids.u32(3);
    for (int32_t v : {1, 4, 9})
      ids.i32(v);
    ids.u8(0);
    good[9] = ids.data();
    KvWireWriter names;
    names.i32(S_OK);
    names.u32(2);
    names.u8(1);
    names.u32(2);
    BSTR a = SysAllocString(u"alpha");
    names.bstr(a);
    names.bstr(a);
    SysFreeString(a);
    names.u8(0);
    good[10] = names.data();
    KvWireWriter fill;
    fill.i32(S_OK);
    fill.u8(1);
    fill.u32(2);
    fill.u8(1);
    fill.u64(40);
    fill.guid(IID_IKvGenBase);
    fill.u8(0);
    fill.u8(0);
    good[11] = fill.data();
  }
  std::atomic<int> served{0};
  std::thread fake([&] {
    kvmut::Rng rng(kvmut::seeds()[0]);
    for (;;) {
      uint8_t head[KVWIRE_HEADER];
      if (::recv(sv[1], head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head))
        return;
      KvWireHeader h;
      if (!kvwire_header(head, &h))
        return;
      std::vector<uint8_t> body(h.length - 8);
      if (!body.empty() && ::recv(sv[1], body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size()))
        return;
      if (h.kind != KVWIRE_CALL)
        continue; // releases of the references the replies gave
      uint16_t slot = body.size() >= 26 ? uint16_t(body[24] | (body[25] << 8)) : 0;
      std::vector<uint8_t> reply = good.count(slot) ? good[slot] : std::vector<uint8_t>{0, 0, 0, 0, 0};
      if (served++ % 4 != 0) // every fourth reply undamaged
        reply = kvmut::mutated(reply, rng, 3, 512);
      std::vector<uint8_t> f = kvwire_frame(KVWIRE_REPLY, h.call, reply);
      if (::send(sv[1], f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size()))
        return;
    }
  });

  KvComProxyManager *m = KvComProxyManager::received(conn, 9);
  IKvForms *f = static_cast<IKvForms *>(m->interface_proxy(IID_IKvForms));
  m->Release();
  ASSERT_NE(f, nullptr);
  int fine = 0, refused = 0;
  for (int round = 0; round < kvmut::rounds(60); round++) {
    auto count = [&](HRESULT hr) {
      if (hr == RPC_E_SERVERFAULT)
        refused++;
      else if (hr == S_OK)
        fine++;
    };
    GEN_STATUS *st = reinterpret_cast<GEN_STATUS *>(1);
    count(f->Status(nullptr, FILETIME{}, &st));
    if (st) {
      CoTaskMemFree(st->vendor);
      SysFreeString(st->note);
      VariantClear(&st->extra);
      CoTaskMemFree(st);
    }
    GEN_STATUS in{}, back;
    count(f->Echo(in, &back));
    CoTaskMemFree(back.vendor);
    SysFreeString(back.note);
    VariantClear(&back.extra);
    ULONG n = 0;
    LONG *ids = reinterpret_cast<LONG *>(1);
    HRESULT hr = f->GetIds(3, &n, &ids);
    count(hr);
    if (hr == RPC_E_SERVERFAULT) {
      EXPECT_EQ(ids, nullptr);
    }
    CoTaskMemFree(ids);
    n = 2;
    BSTR *names = nullptr;
    count(f->Names(&n, &names));
    if (names) {
      for (ULONG i = 0; i < n; i++)
        SysFreeString(names[i]);
      CoTaskMemFree(names);
    }
    IKvGenBase *items[2];
    count(f->Fill(2, items));
    for (IKvGenBase *x : items)
      if (x)
        x->Release();
  }
  EXPECT_GT(fine, 0);
  EXPECT_GT(refused, 0);
  f->Release();
  conn->close();
  ::shutdown(sv[1], SHUT_RDWR);
  fake.join();
  ::close(sv[1]);
}

} // namespace

}  // namespace kvcom_forms_test
