// Tests of local servers: activation on demand, calls between processes, sinks called back,
// lifetimes when a client dies or stops, access, a Python client, and malformed frames into a live
// server. Every test has its own registry and COM directory; the servers it starts are stopped and
// reaped.

#include "kvcom_local_fixture.h"
#include "kvmutate.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <map>

namespace kvcom_local_test {

using namespace kvcomtest;

namespace {

TEST_F(LocalServer, ActivationOnDemandThenCallsOfEveryForm)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  EXPECT_GT(entry_pid(), 0);
  EXPECT_NE(entry_pid(), getpid());

  LONG n = 0;
  EXPECT_EQ(p->Live(&n), S_OK);
  EXPECT_EQ(n, 1);
  LONG uid = -2;
  EXPECT_EQ(p->Caller(&uid), S_OK);
  EXPECT_EQ(uid, LONG(getuid()));

  struct EchoCase {
    const char *name;
    const char16_t *text; // null: a null BSTR
    std::function<void(VARIANT *)> make;
  } cases[] = {
      {"null bstr, empty", nullptr, [](VARIANT *) {}},
      {"empty bstr, i4", u"", [](VARIANT *v) { v->vt = VT_I4; v->lVal = -7; }},
      {"text, r8 bits", u"Gr\u00fc\u00dfe \u20ac", [](VARIANT *v) { v->vt = VT_R8; uint64_t b = 0x7FF0000000000001ull; std::memcpy(&v->dblVal, &b, 8); }},
      {"bstr in variant", u"x", [](VARIANT *v) { v->vt = VT_BSTR; v->bstrVal = SysAllocString(u"inside"); }},
      {"array with bounds", u"a", [](VARIANT *v) {
         v->vt = VT_ARRAY | VT_I4;
         v->parray = SafeArrayCreateVector(VT_I4, -3, 4);
         for (LONG i = -3; i < 1; i++) { LONG x = i * 100; SafeArrayPutElement(v->parray, &i, &x); }
       }},
      {"bool, null variant", u"b", [](VARIANT *v) { v->vt = VT_NULL; }},
  };
  for (const EchoCase &c : cases) {
    SCOPED_TRACE(c.name);
    BSTR in = c.text ? SysAllocString(c.text) : nullptr;
    VariantBox v, out;
    c.make(&v.v);
    BSTR back = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(p->Echo(in, &v.v, &back, &out.v), S_OK);
    if (!c.text) {
      EXPECT_EQ(back, nullptr);
    } else {
      ASSERT_NE(back, nullptr);
      EXPECT_EQ(std::u16string(back, SysStringLen(back)), std::u16string(c.text));
    }
    KvWireWriter a, b;
    KvWireNoObjects none;
    ASSERT_TRUE(kvwire_put_variant(a, v.v, none));
    ASSERT_TRUE(kvwire_put_variant(b, out.v, none));
    EXPECT_EQ(a.data(), b.data());
    SysFreeString(in);
    SysFreeString(back);
  }

  // A failure carries its error information back.
  EXPECT_EQ(p->Fail(LONG(E_INVALIDARG)), E_INVALIDARG);
  IErrorInfo *info = nullptr;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR desc = nullptr;
  info->GetDescription(&desc);
  EXPECT_EQ(std::u16string(desc, SysStringLen(desc)), u"the probe failed as asked");
  SysFreeString(desc);
  info->Release();

  // QueryInterface reaches the remote object.
  IUnknown *unk = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(&unk)), S_OK);
  unk->Release();
  IClassFactory *none = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IClassFactory, reinterpret_cast<void **>(&none)), E_NOINTERFACE);

  // A second client object; the server counts both, then one again.
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Live(&n), S_OK);
  EXPECT_EQ(n, 2);
  q->Release();
  EXPECT_TRUE(wait_for([&] { return p->Live(&n) == S_OK && n == 1; }, 5000));
  p->Release();
}

TEST_F(LocalServer, ObjectsByValueAreRebuiltByTheirClass)
{
  DWORD cookie = kvvalue_register_class();
  ASSERT_NE(cookie, 0u);
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  KvComObject<CKvValue> *obj = nullptr;
  ASSERT_EQ(KvComObject<CKvValue>::CreateInstance(&obj), S_OK);
  obj->AddRef();
  obj->text = u"row 1;row 2";
  VariantBox in, out;
  in.v.vt = VT_UNKNOWN;
  in.v.punkVal = static_cast<IKvComValue *>(obj); // the box's clear releases it
  int loads = g_value_loads;
  BSTR none = nullptr;
  // The server rebuilds it, hands its copy back, and this process rebuilds that.
  ASSERT_EQ(p->Echo(nullptr, &in.v, &none, &out.v), S_OK);
  EXPECT_EQ(g_value_loads, loads + 1);
  ASSERT_EQ(out.v.vt, VT_UNKNOWN);
  ASSERT_NE(out.v.punkVal, nullptr);
  EXPECT_NE(out.v.punkVal, in.v.punkVal);
  IKvComValue *back = nullptr;
  ASSERT_EQ(out.v.punkVal->QueryInterface(IID_IKvComValue, reinterpret_cast<void **>(&back)), S_OK);
  EXPECT_EQ(static_cast<CKvValue *>(back)->text, u"row 1;row 2"); // a local object, not a proxy
  back->Release();
  p->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

TEST_F(LocalServer, DualInterfaceReachedByInvoke)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IDispatch *d = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&d)), S_OK);
  UINT count = 9;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  OLECHAR add[] = u"add", nope[] = u"Nope";
  LPOLESTR names[] = {add};
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), S_OK);
  EXPECT_EQ(id, 1);
  names[0] = nope;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 1033, &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(id, DISPID_UNKNOWN);

  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_I4; // arguments in reverse order: a = 40
  args[1].lVal = 40;
  args[0].vt = VT_BSTR; // b = "2", coerced by the server
  args[0].bstrVal = SysAllocString(u"2");
  DISPPARAMS dp = {args, nullptr, 2, 0};
  VariantBox result;
  EXPECT_EQ(d->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp, &result.v, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.v.vt, VT_I4);
  EXPECT_EQ(result.v.lVal, 42);
  VariantClear(&args[0]);

  // [in, out] by reference: the new value comes back into the caller's storage.
  LONG x = 21;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &x;
  DISPPARAMS one = {&ref, nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(2, IID_NULL, 1033, DISPATCH_METHOD, &one, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(x, 42);

  // Failures of Invoke keep their argument error.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = VT_BSTR;
  bad.bstrVal = SysAllocString(u"not a number");
  VARIANT good;
  VariantInit(&good);
  good.vt = VT_I4;
  VARIANT two[2] = {bad, good};
  DISPPARAMS dp2 = {two, nullptr, 2, 0};
  UINT arg_err = 99;
  EXPECT_EQ(d->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp2, nullptr, nullptr, &arg_err), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);
  VariantClear(&bad);
  EXPECT_EQ(d->Invoke(77, IID_NULL, 1033, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  d->Release();
  p->Release();
}

TEST_F(LocalServer, CallbackFromInsideASinkCompletes)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  IKvProbe *sink = nullptr;
  ASSERT_EQ(KvComObject<CKvProbe>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&sink)), S_OK);
  // The server calls the sink, which calls the server, which calls the sink... four calls deep.
  EXPECT_EQ(p->CallBack(sink, 4), S_OK);
  sink->Release();
  p->Release();
}

TEST_F(LocalServer, ServerEndingWithoutRegisteringFailsAtOnce)
{
  // A program that ends at once: the activation fails within a second, not at the time-out.
  setenv("KVCOM_CALL_TIMEOUT", "20000", 1);
  set_server("/bin/false");
  auto t0 = Clock::now();
  IKvProbe *p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  // The server program itself ending early (its start-up may be slow on a loaded machine).
  set_server(kPeer);
  setenv("KVPROBE_EXIT_AT_ONCE", "1", 1);
  t0 = Clock::now();
  EXPECT_EQ(CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  unsetenv("KVPROBE_EXIT_AT_ONCE");
  setenv("KVCOM_CALL_TIMEOUT", kCallTimeout, 1);

  struct Bad {
    const char *name;
    std::string command;
    HRESULT want;
  } bad[] = {{"no such program", dir.path + "/nothing-here", CO_E_SERVER_EXEC_FAILURE},
             {"empty command", "", CO_E_SERVER_EXEC_FAILURE}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    set_server(b.command);
    EXPECT_EQ(CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
              b.want);
  }
  static const CLSID other = {0x5e0b1aff, 0x7c4d, 0x4e21, {0x9a, 0x11, 0x30, 0x6f, 0x2b, 0x4c, 0x1d, 0xff}};
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(LocalServer, KilledServerEntryIsPassedOverAndItsProxiesDisconnect)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  pid_t first = entry_pid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(wait_for([first] { return ::kill(first, 0) != 0; }, 5000));
  // The entry and socket of the killed server are still there.
  EXPECT_EQ(entry_pid(), first);
  LONG n = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(p->Live(&n), RPC_E_DISCONNECTED);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  p->Release();

  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  EXPECT_NE(entry_pid(), first);
  EXPECT_EQ(q->Live(&n), S_OK);
  q->Release();
  ::unlink((comdir + "/srv-" + std::to_string(first) + ".sock").c_str());
}

TEST_F(LocalServer, KilledClientsObjectsAreReleased)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  kvkit::Child client({kPeer});
  EXPECT_EQ(client.call("activate"), "00000000");
  EXPECT_EQ(client.call("activate"), "00000000");
  EXPECT_EQ(client.call("keep"), "00000000"); // the server holds a sink of the client
  LONG n = 0;
  ASSERT_EQ(p->Live(&n), S_OK);
  EXPECT_EQ(n, 3);
  client.kill();
  auto t0 = Clock::now();
  EXPECT_TRUE(wait_for([&] { return p->Live(&n) == S_OK && n == 1; }, 1000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  // The kept sink's connection is gone: calling it answers at once.
  LONG result = 0;
  EXPECT_EQ(p->Poke(&result), S_OK);
  EXPECT_EQ(result, RPC_E_DISCONNECTED);
  p->Release();
}

TEST_F(LocalServer, StoppedClientTimesOutWhileOthersGoOn)
{
  setenv("KVCOM_CALL_TIMEOUT", "1500", 1); // the server started now times out after 1.5 s
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  kvkit::Child client({kPeer});
  EXPECT_EQ(client.call("activate"), "00000000");
  EXPECT_EQ(client.call("keep"), "00000000");
  ::kill(client.pid(), SIGSTOP);
  // The server (started with 1.5 s) times its call to the stopped sink out; this side waits longer.
  setenv("KVCOM_CALL_TIMEOUT", "10000", 1);
  LONG result = 0;
  HRESULT poke = E_FAIL;
  auto t0 = Clock::now();
  std::thread t([&] { poke = p->Poke(&result); });
  // Meanwhile the server answers this client.
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 20; i++) {
    LONG n = 0;
    auto c0 = Clock::now();
    EXPECT_EQ(q->Live(&n), S_OK);
    EXPECT_LT(Clock::now() - c0, std::chrono::milliseconds(1000));
  }
  t.join();
  EXPECT_EQ(poke, S_OK);
  EXPECT_EQ(result, RPC_E_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(1400));
  ::kill(client.pid(), SIGCONT);
  q->Release();
  p->Release();
}

// The Python client activates the class itself: no server runs, so it starts LocalServer32.
TEST_F(LocalServer, PythonClientFromTheProtocolAlone)
{
  ASSERT_TRUE(server_pids().empty());
  kvkit::Program py;
  ASSERT_TRUE(py.start({"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/platform/com/tests/kvcom_client.py"}));
  EXPECT_EQ(py.wait_exit(20000), 0) << py.output();
  EXPECT_NE(py.output().find("started "), std::string::npos) << py.output();
  EXPECT_NE(py.output().find("OK"), std::string::npos) << py.output();
  // The client stopped the server it started; its entry is stale now and passed over.
  std::vector<pid_t> gone = server_pids();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(wait_for([&] { return ::kill(gone[0], 0) != 0; }, 5000));
  ::unlink((comdir + "/srv-" + std::to_string(gone[0]) + ".sock").c_str());
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  EXPECT_NE(entry_pid(), gone[0]);
  p->Release();
}

// Access runs processes as nobody: only root can.
class LocalServerAccess : public LocalServer {
protected:
  passwd nobody{};
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to run peers as nobody";
    passwd *pw = getpwnam("nobody");
    if (!pw)
      GTEST_SKIP() << "no user nobody";
    nobody = *pw;
    LocalServer::SetUp();
    set_value("CLSID\\" + clsid_text(), "AppID", kAppId);
  }
  static constexpr const char *kAppId = "{5E0B1A03-7C4D-4E21-9A11-306F2B4C1D03}";
  void set_value(const std::string &key, const char *name, const std::string &text)
  {
    HKEY k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()), DWORD(text.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The peer as nobody reads the registry and the COM directory.
  void open_up()
  {
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir.path, ec))
      if (!e.is_socket())
        ::chmod(e.path().c_str(), e.is_directory() ? 01777 : 0644);
    ::chmod(dir.path.c_str(), 0755);
  }
};

TEST_F(LocalServerAccess, ServerServesOnlyWhomItsAppIdNames)
{
  IKvProbe *p = activate(); // the server runs as root, like this test
  ASSERT_NE(p, nullptr);
  open_up();
  {
    kvkit::Child client({kPeer, "--as", "nobody"});
    EXPECT_EQ(client.call("activate"), "80070005"); // E_ACCESSDENIED
  }
  set_value(std::string("AppID\\") + kAppId, "AccessPermission", "g:nogroup-not-there; u:nobody");
  open_up();
  {
    kvkit::Child client({kPeer, "--as", "nobody"});
    EXPECT_EQ(client.call("activate"), "00000000");
    EXPECT_EQ(client.call("caller"), "00000000 " + std::to_string(nobody.pw_uid));
  }
  p->Release();
}

TEST_F(LocalServerAccess, ClientRefusesAServerOfAnotherUser)
{
  set_server(kPeer + " --as nobody");
  open_up();
  IKvProbe *p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
            E_ACCESSDENIED);
  // Its AppID runs it as that user: accepted.
  set_value(std::string("AppID\\") + kAppId, "RunAs", "nobody");
  open_up();
  p = activate();
  ASSERT_NE(p, nullptr);
  LONG uid = -2;
  EXPECT_EQ(p->Caller(&uid), S_OK);
  EXPECT_EQ(uid, 0);
  p->Release();
}

TEST_F(LocalServer, MalformedFramesCloseOnlyTheirConnection)
{
  IKvProbe *p = activate();
  ASSERT_NE(p, nullptr);
  std::string sock = comdir + "/srv-" + std::to_string(entry_pid()) + ".sock";
  // Good frames to damage: an activation, a call with arguments, a release.
  std::vector<std::vector<uint8_t>> good;
  {
    KvWireWriter w;
    w.guid(CLSID_KvProbe);
    w.guid(IID_IKvProbe);
    good.push_back(kvwire_frame(KVWIRE_ACTIVATE, 5, w.data()));
    KvWireWriter c;
    c.u64(1);
    c.guid(IID_IKvProbe);
    c.u16(4);
    c.bstr(nullptr);
    c.u16(VT_ARRAY | VT_I4);
    c.u8(1);
    c.u16(VT_I4);
    c.u32(1);
    c.i32(0);
    c.u32(2);
    c.u32(1);
    c.u32(2);
    good.push_back(kvwire_frame(KVWIRE_CALL, 6, c.data()));
    KvWireWriter r;
    r.u32(1);
    r.u64(1);
    r.u32(1);
    good.push_back(kvwire_frame(KVWIRE_RELEASE, 0, r.data()));
    // Generated stubs: a counted array, a record with a text pointer, a time and a VARIANT, a count
    // in and out (object 2 is the probe's forms object, asked for first).
    KvWireWriter ids;
    ids.u64(2);
    ids.guid(IID_IKvForms);
    ids.u16(8);
    ids.u32(3);
    ids.u8(1);
    ids.u32(3);
    for (int32_t v : {1, 2, 3})
      ids.i32(v);
    good.push_back(kvwire_frame(KVWIRE_CALL, 7, ids.data()));
    KvWireWriter rec;
    rec.u64(2);
    rec.guid(IID_IKvForms);
    rec.u16(6);
    rec.u32(1);
    rec.u32(2);
    rec.i32(GEN_A);
    rec.u16(3);
    OLECHAR vendor[] = u"vendor";
    rec.lpwstr(vendor);
    for (double d : {1.0, 2.0, 3.0})
      rec.f64(d);
    rec.i32(4);
    rec.i32(5);
    rec.bstr(nullptr);
    rec.u16(VT_I4);
    rec.i32(6);
    good.push_back(kvwire_frame(KVWIRE_CALL, 8, rec.data()));
    KvWireWriter names;
    names.u64(2);
    names.guid(IID_IKvForms);
    names.u16(10);
    names.u32(4);
    good.push_back(kvwire_frame(KVWIRE_CALL, 9, names.data()));
  }
  KvWireWriter forms;
  forms.u64(1);
  forms.guid(IID_IKvGen);
  forms.u16(11);
  std::vector<uint8_t> ask_forms = kvwire_frame(KVWIRE_CALL, 2, forms.data());
  auto call = raw_call;
  // Each connection first makes object 1 (the probe) and object 2 (its forms object), one after
  // the other (requests are served side by side).
  auto prepare = [&](int fd) {
    timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> a = call(fd, good[0], 5), b = call(fd, ask_forms, 2);
    return a.size() >= 4 && a[0] == 0 && b.size() >= 4 && b[0] == 0;
  };
  // Undamaged, the frames are served.
  {
    int fd = raw_connect(sock);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(prepare(fd));
    for (size_t i : {3, 4, 5}) {
      KvWireHeader h;
      ASSERT_TRUE(kvwire_header(good[i].data(), &h));
      std::vector<uint8_t> body = call(fd, good[i], h.call);
      KvWireReader r(body.data(), body.size());
      EXPECT_EQ(r.i32(), S_OK) << "frame " << i;
      if (i == 3) {
        EXPECT_EQ(r.i32(), 6); // SetIds: the sum
      }
    }
    ::close(fd);
  }
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(15); round++) {
      int fd = raw_connect(sock);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(prepare(fd));
      for (int i = 0; i < 3; i++) {
        kvmut::Bytes bad = kvmut::mutated(good[rng.below(good.size())], rng, 4, 4096);
        ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  // The server goes on serving.
  LONG n = 0;
  EXPECT_EQ(p->Live(&n), S_OK);
  IKvProbe *q = activate();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Live(&n), S_OK);
  q->Release();
  p->Release();
}

} // namespace

}  // namespace kvcom_local_test
