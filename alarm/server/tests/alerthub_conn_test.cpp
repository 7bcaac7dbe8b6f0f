// One alarm server object served by this process to two client processes: its count of outside
// connections follows the clients as they come and go, and a client killed while connected takes
// its shutdown sink and its heart-beat entry with it while the other's stay and are answered.
// Alerthub makes a server object per client, so the object is made and served here, where its
// count, sinks and heart beats can be looked at.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ah_alarm.h"
#include "ah_filter.h"
#include "ah_group.h"
#include "ah_server.h"
#include "kvalarmserver.h"
#include "kvalgate.h"
#include "kvcom.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace alerthub_conn_test {

namespace {

using kvkit::eventually;

// Hands every client the one server object.
class COneServer : public KvComObjectRoot, public IClassFactory {
 public:
  KVCOM_BEGIN_QI_MAP(COneServer)
  KVCOM_QI_ENTRY(IClassFactory)
  KVCOM_END_QI_MAP()
  IUnknown *server = nullptr;
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return server->QueryInterface(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

class ServerConnections : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"alconn"};
  std::map<std::string, std::string> env;
  std::vector<DWORD> classes;
  KvComObject<CAlarmServer> *server = nullptr;
  KvComPtr<IAlarmServer> keep;
  KvComPtr<IExternalConnection> ext;

  void SetUp() override {
    env = {{"KVREGISTRY", dir.path}, {"KVCOMDIR", dir.path + "/com"}, {"KVSVC_RUNDIR", dir.path + "/run"},
           {"KVEVENTLOG", dir.path + "/events.log"}, {"KVCOM_CALL_TIMEOUT", "10000"}};
    for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // The ProgIDs the server object and its clients look up, as Alerthub registers them.
    kvkit::Program reg;
    ASSERT_TRUE(reg.start({std::string(KV_BIN_DIR) + "/alerthub", "-RegServer"}, env));
    ASSERT_EQ(reg.wait_exit(30000), 0) << reg.output();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    kvps_register_KVALARMSERVERLib();
    register_class(CLSID_Alarm, KvClassFactory<CAlarm>::Create, CLSCTX_INPROC_SERVER);
    register_class(CLSID_AlarmGroup, KvClassFactory<CAlarmGroup>::Create, CLSCTX_INPROC_SERVER);
    register_class(CLSID_AlarmFilter, KvClassFactory<CAlarmFilter>::Create, CLSCTX_INPROC_SERVER);
    kvalgate_open();
    ASSERT_EQ(KvComObject<CAlarmServer>::CreateInstance(&server), S_OK);
    keep = KvComPtr<IAlarmServer>(static_cast<IAlarmServer *>(server));
    ASSERT_EQ(server->QueryInterface(IID_IExternalConnection, (void **)&ext), S_OK);
    KvComObject<COneServer> *f = nullptr;
    ASSERT_EQ(KvComObject<COneServer>::CreateInstance(&f), S_OK);
    KvComPtr<IClassFactory> fk(f);
    f->server = static_cast<IAlarmServer *>(server);
    DWORD c = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_AlarmServer, fk.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &c), S_OK);
    classes.push_back(c);
  }
  void TearDown() override {
    for (DWORD c : classes) CoRevokeClassObject(c);
    ext = KvComPtr<IExternalConnection>();
    keep = KvComPtr<IAlarmServer>();
    kvalgate_close();
    CoUninitialize();
    for (auto &[k, v] : env) unsetenv(k.c_str());
  }
  void register_class(REFCLSID clsid, HRESULT (*create)(REFIID, void **), DWORD ctx) {
    IUnknown *cf = nullptr;
    ASSERT_EQ(create(IID_IUnknown, (void **)&cf), S_OK);
    DWORD c = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, cf, ctx, REGCLS_MULTIPLEUSE, &c), S_OK);
    cf->Release();
    classes.push_back(c);
  }
  // The count of outside connections (a call that is not a strong connection only reads it).
  DWORD connections() { return ext->AddConnection(0, 0); }
  // Starts a client that holds the server object with a shutdown sink; its cookie (0 on failure).
  DWORD start_client(kvkit::Child &c) {
    if (!c.start({ALERTHUB_CLIENT, "hold"}, env)) return 0;
    std::string l = c.line(30000);
    if (l.rfind("READY ", 0) != 0) {
      ADD_FAILURE() << l;
      return 0;
    }
    return DWORD(std::stoul(l.substr(6)));
  }
};

TEST_F(ServerConnections, TwoClientsCountedAndAKilledOneTakesItsSinkAndHeartBeat) {
  EXPECT_EQ(connections(), 0u);
  kvkit::Child a, b;
  DWORD ca = start_client(a);
  ASSERT_NE(ca, 0u);
  EXPECT_TRUE(eventually([&] { return connections() == 1; }, 30000, 10));
  DWORD cb = start_client(b);
  ASSERT_NE(cb, 0u);
  ASSERT_NE(ca, cb);
  EXPECT_TRUE(eventually([&] { return connections() == 2; }, 30000, 10));
  // Advising gave each its first heart beat; each beats again over its own connection.
  EXPECT_NE(server->HeartBeat(ca), 0u);
  EXPECT_NE(server->HeartBeat(cb), 0u);
  EXPECT_EQ(a.call("heartbeat", 30000), "OK 0x00000000");
  EXPECT_EQ(b.call("heartbeat", 30000), "OK 0x00000000");

  // The first client dies without a word: its connection's end unadvises its sink, which drops its
  // heart-beat entry, and its connection is no longer counted.
  a.kill();
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return server->GetStatusEx(ULONG(ca)) == E_INVALIDARG; }, 30000, 10));
  EXPECT_EQ(server->HeartBeat(ca), 0u);
  EXPECT_TRUE(eventually([&] { return connections() == 1; }, 30000, 10));
  std::printf("the killed client's sink, heart beat and connection were gone after %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed)
                  .count());
  // The other keeps its sink and its heart beat, and is answered.
  EXPECT_NE(server->HeartBeat(cb), 0u);
  EXPECT_EQ(server->GetStatusEx(ULONG(cb)), S_OK);
  EXPECT_EQ(b.call("heartbeat", 30000), "OK 0x00000000");

  // The second leaves as a client should: its own Unadvise, then its last release.
  b.send("quit");
  EXPECT_TRUE(eventually([&] { return connections() == 0; }, 30000, 10));
  EXPECT_EQ(server->HeartBeat(cb), 0u);
  EXPECT_EQ(server->GetStatusEx(ULONG(cb)), E_INVALIDARG);
}

// A shutdown sink that runs a hook (once) the next time a reference to it is given back: the
// server's heart beat gives back the reference it took to test the cookie before it stores the
// beat, so the hook runs exactly between the test and the store.
class CHookSink final : public IServerShutdown {
 public:
  virtual ~CHookSink() = default;
  std::function<void()> hook;
  std::atomic<bool> armed{false};
  HRESULT QueryInterface(REFIID riid, void **out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IServerShutdown) return E_NOINTERFACE;
    *out = static_cast<IServerShutdown *>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ULONG(++refs); }
  ULONG Release() override {
    if (armed.exchange(false) && hook) hook();
    long n = --refs;
    if (n == 0) delete this;
    return ULONG(n);
  }
  HRESULT ShutdownRequest(BSTR) override { return S_OK; }

 private:
  std::atomic<long> refs{1};
};

// An Unadvise that runs while a heart beat of the same cookie has tested it but not yet stored
// it: once both are done, no heart-beat entry is left for the cookie that is gone.
TEST_F(ServerConnections, AHeartBeatRacingWithTheUnadviseLeavesNoEntry) {
  KvComPtr<IConnectionPointContainer> c;
  KvComPtr<IConnectionPoint> cp;
  ASSERT_EQ(server->QueryInterface(IID_IConnectionPointContainer, (void **)&c), S_OK);
  ASSERT_EQ(c->FindConnectionPoint(IID_IServerShutdown, &cp), S_OK);
  for (int round = 0; round < 3; round++) {
    auto *raw = new CHookSink;  // the test's reference
    KvComPtr<IServerShutdown> sink;
    sink.attach(raw);
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    ASSERT_NE(server->HeartBeat(cookie), 0u);
    std::thread other;
    std::atomic<bool> done{false};
    raw->hook = [&] {
      other = std::thread([&] {
        cp->Unadvise(cookie);
        done = true;
      });
      // The Unadvise is given every chance to end before the heart beat goes on.
      eventually([&] { return done.load(); }, 300, 5);
    };
    raw->armed = true;
    server->GetStatusEx(ULONG(cookie));
    other.join();
    EXPECT_EQ(server->HeartBeat(cookie), 0u) << "round " << round;
    EXPECT_EQ(server->GetStatusEx(ULONG(cookie)), E_INVALIDARG);
  }
}

}  // namespace

}  // namespace alerthub_conn_test
