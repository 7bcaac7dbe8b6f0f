// Connection points and IExternalConnection across processes: the test process serves an event
// source (one object for every client) whose four threads fire at the sinks of client processes;
// a client killed while advised is unadvised through the object's own Unadvise; the object counts
// the processes that hold it.

#include "kvcom_local_fixture.h"

#include <fcntl.h>
#include "kvcom_pool.h"

#include <algorithm>
#include <atomic>
#include <dirent.h>

namespace kvcom_events_test {

namespace {

using namespace kvcomtest;

std::atomic<int> g_unadvised{0};
std::atomic<DWORD> g_unadvise_thread{0};
std::atomic<int> g_connections{0};

// The object's point overrides Unadvise (as a server drops what it keeps per client there).
class SourcePoint : public KvComConnectionPoint {
public:
  using KvComConnectionPoint::KvComConnectionPoint;
  HRESULT Unadvise(DWORD cookie) override
  {
    HRESULT hr = KvComConnectionPoint::Unadvise(cookie);
    if (SUCCEEDED(hr)) {
      g_unadvise_thread = GetCurrentThreadId();
      g_unadvised++;
    }
    return hr;
  }
};

class CEvents : public KvComObjectRoot, public IConnectionPointContainer, public IKvProbe, public IExternalConnection {
public:
  KVCOM_BEGIN_QI_MAP(CEvents)
    KVCOM_QI_ENTRY(IConnectionPointContainer)
    KVCOM_QI_ENTRY(IKvProbe)
    KVCOM_QI_ENTRY(IExternalConnection)
  KVCOM_END_QI_MAP()
  SourcePoint point{static_cast<IConnectionPointContainer *>(this), IID_IKvProbe};
  void FinalRelease() { point.close(); }

  HRESULT EnumConnectionPoints(IEnumConnectionPoints **out) override { return point.enum_as_only(out); }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint **out) override { return point.find_as_only(riid, out); }
  DWORD AddConnection(DWORD extconn, DWORD) override
  {
    return extconn & EXTCONN_STRONG ? DWORD(++g_connections) : 0;
  }
  DWORD ReleaseConnection(DWORD extconn, DWORD, BOOL) override
  {
    return extconn & EXTCONN_STRONG ? DWORD(--g_connections) : 0;
  }
  // The sinks call back here during an event.
  HRESULT Live(LONG *count) override { return *count = 1, S_OK; }
  HRESULT Echo(BSTR, VARIANT *, BSTR *t, VARIANT *v) override { return *t = nullptr, VariantInit(v), E_NOTIMPL; }
  HRESULT Wait(LONG) override { return E_NOTIMPL; }
  HRESULT Caller(LONG *uid) override { return *uid = 0, E_NOTIMPL; }
  HRESULT CallBack(IKvProbe *, LONG) override { return E_NOTIMPL; }
  HRESULT Fail(LONG) override { return E_NOTIMPL; }
  HRESULT Keep(IKvProbe *) override { return E_NOTIMPL; }
  HRESULT Poke(LONG *r) override { return *r = 0, E_NOTIMPL; }
  HRESULT Where(LONG *t) override { return *t = 0, E_NOTIMPL; }

  // Fires events [from, to) of thread `th` at every advised sink; gives the number of failed calls.
  int fire(int th, int from, int to)
  {
    int failed = 0;
    for (int seq = from; seq < to; seq++) {
      BSTR text = SysAllocString(seq % 10 == 9 ? u"callback" : u"event");
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_I4;
      v.lVal = LONG((unsigned(th) << 24) | unsigned(seq));
      for (auto &[cookie, s] : point.sinks()) {
        BSTR to = nullptr;
        VARIANT vo;
        if (static_cast<IKvProbe *>(s)->Echo(text, &v, &to, &vo) != S_OK)
          failed++;
        SysFreeString(to);
        VariantClear(&vo);
        s->Release();
      }
      SysFreeString(text);
    }
    return failed;
  }
};

// Hands every client the one event source.
class CSourceFactory : public KvComObjectRoot, public IClassFactory {
public:
  KVCOM_BEGIN_QI_MAP(CSourceFactory)
    KVCOM_QI_ENTRY(IClassFactory)
  KVCOM_END_QI_MAP()
  IUnknown *source = nullptr;
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) override
  {
    if (outer)
      return CLASS_E_NOAGGREGATION;
    return source->QueryInterface(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

int thread_count()
{
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d))
      n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class Events : public LocalServer {
protected:
  KvComObject<CEvents> *source = nullptr;
  DWORD reg = 0;
  // This process's listener stays in the directory it was first started in, so every test of the
  // suite serves from one directory.
  static std::string suite_comdir()
  {
    static kvkit::TempDir d{"kvcomev"};
    return d.path;
  }
  void SetUp() override
  {
    LocalServer::SetUp();
    comdir = suite_comdir();
    setenv("KVCOMDIR", comdir.c_str(), 1);
    g_unadvised = 0;
    g_connections = 0;
    ASSERT_EQ(KvComObject<CEvents>::CreateInstance(&source), S_OK);
    source->AddRef();
    KvComObjectNoLock<CSourceFactory> *f = nullptr;
    ASSERT_EQ(KvComObjectNoLock<CSourceFactory>::CreateInstance(&f), S_OK);
    f->source = static_cast<IConnectionPointContainer *>(source);
    f->AddRef();
    ASSERT_EQ(CoRegisterClassObject(CLSID_KvEvents, static_cast<IClassFactory *>(f), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &reg),
              S_OK);
    f->Release();
  }
  void TearDown() override
  {
    // The clients killed at the test's end drop their connections a little later: their counts
    // must be gone before the next test starts counting anew.
    EXPECT_TRUE(wait_for([&] { return g_connections == 0 && source->point.count() == 0; }, 5000));
    CoRevokeClassObject(reg);
    source->Release();
    LocalServer::TearDown();
  }
  // The result of the client's last "got": events, out-of-order ones, completed callbacks.
  static std::string got(long events, long callbacks) { return std::to_string(events) + " 0 " + std::to_string(callbacks); }
  int fire_from_four(int from, int to)
  {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < 4; th++)
      threads.emplace_back([&, th] { failed += source->fire(th, from, to); });
    for (auto &t : threads)
      t.join();
    return failed;
  }
};

TEST_F(Events, FourThreadsFireAtThreeProcessesOnceInOrderWithCallbacks)
{
  kvkit::Child clients[3] = {kvkit::Child({kPeer}), kvkit::Child({kPeer}), kvkit::Child({kPeer})};
  for (auto &c : clients)
    EXPECT_EQ(c.call("events").substr(0, 8), "00000000");
  ASSERT_EQ(source->point.count(), 3u);
  const int kEach = 60; // per thread; every tenth calls back into the source
  EXPECT_EQ(fire_from_four(0, kEach), 0);
  for (auto &c : clients)
    EXPECT_EQ(c.call("got"), got(4 * kEach, 4 * kEach / 10));
  for (auto &c : clients)
    EXPECT_EQ(c.call("unadvise"), "00000000");
  EXPECT_EQ(source->point.count(), 0u);
  EXPECT_EQ(g_unadvised, 3);
}

TEST_F(Events, KilledClientIsUnadvisedThroughTheObjectOthersGoOn)
{
  kvkit::Child clients[3] = {kvkit::Child({kPeer}), kvkit::Child({kPeer}), kvkit::Child({kPeer})};
  for (auto &c : clients)
    EXPECT_EQ(c.call("events").substr(0, 8), "00000000");
  EXPECT_EQ(fire_from_four(0, 10), 0);
  // Threads other than the call pool's: the pool may grow meanwhile and never shrinks.
  auto others = [] { return thread_count() - kvcom_pool_workers(); };
  int threads = others();
  clients[1].kill();
  auto t0 = Clock::now();
  EXPECT_TRUE(wait_for([] { return g_unadvised == 1; }, 1000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(source->point.count(), 2u);
  EXPECT_EQ(fire_from_four(10, 20), 0);
  EXPECT_EQ(clients[0].call("got"), got(80, 8));
  EXPECT_EQ(clients[2].call("got"), got(80, 8));
  // The dropped connection leaves no thread of this process behind.
  EXPECT_TRUE(wait_for([&] { return others() <= threads; }, 2000)) << others() << " > " << threads;
  EXPECT_EQ(g_unadvised, 1);
}

TEST_F(Events, ExternalConnectionsCountProcesses)
{
  kvkit::Child a({kPeer}), b({kPeer});
  EXPECT_EQ(a.call("events").substr(0, 8), "00000000");
  EXPECT_EQ(b.call("events").substr(0, 8), "00000000");
  EXPECT_EQ(g_connections, 2);
  a.kill();
  EXPECT_TRUE(wait_for([] { return g_connections == 1; }, 1000));
  EXPECT_EQ(b.call("unadvise"), "00000000");
  EXPECT_EQ(b.call("release"), "ok");
  EXPECT_TRUE(wait_for([] { return g_connections == 0; }, 1000));
  EXPECT_EQ(g_connections, 0);
}

TEST_F(Events, SourceOfASingleThreadedApartmentIsCalledAndUnadvisedOnItsThread)
{
  // The class is served by a single-threaded thread instead: activation, Advise and the unadvise of
  // a killed client's sink all run on it, and its events reach the clients from it.
  CoRevokeClassObject(reg);
  reg = 0;
  KvComObject<CEvents> *sta_source = nullptr;
  DWORD sta_reg = 0;
  std::atomic<int> failed{-1};
  auto sta = std::make_unique<StaThread>([&] {
    ASSERT_EQ(KvComObject<CEvents>::CreateInstance(&sta_source), S_OK);
    sta_source->AddRef();
    KvComObjectNoLock<CSourceFactory> *f = nullptr;
    ASSERT_EQ(KvComObjectNoLock<CSourceFactory>::CreateInstance(&f), S_OK);
    f->source = static_cast<IConnectionPointContainer *>(sta_source);
    f->AddRef();
    ASSERT_EQ(CoRegisterClassObject(CLSID_KvEvents, static_cast<IClassFactory *>(f), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &sta_reg),
              S_OK);
    f->Release();
  }, [&] {
    CoRevokeClassObject(sta_reg);
    sta_source->Release();
  });
  kvkit::Child a({kPeer}), b({kPeer});
  EXPECT_EQ(a.call("events").substr(0, 8), "00000000");
  EXPECT_EQ(b.call("events").substr(0, 8), "00000000");
  EXPECT_EQ(sta_source->point.count(), 2u);
  // Fired from the apartment's thread, with callbacks into it meanwhile.
  sta->run([&] { failed = sta_source->fire(0, 0, 20); });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(a.call("got"), got(20, 2));
  EXPECT_EQ(b.call("got"), got(20, 2));
  a.kill();
  EXPECT_TRUE(wait_for([] { return g_unadvised == 1; }, 2000));
  EXPECT_EQ(g_unadvise_thread, sta->id());
  EXPECT_EQ(sta_source->point.count(), 1u);
  b.kill();
  EXPECT_TRUE(wait_for([&] { return g_unadvised == 2 && g_connections == 0; }, 2000));
  sta.reset();
}

// Clients end one after the other while four threads fire at them, with callbacks: the calls in
// flight fail on the connection that ends, and the releases each client sent on its way out are
// taken as they are; none is reported as naming an object this process does not hold.
TEST_F(Events, ClientsEndingWhileEventsAreFiredLeaveNoUnmatchedRelease)
{
  // This process's standard error, read afterwards.
  std::string errs = dir.path + "/stderr";
  std::fflush(stderr);
  int saved = ::dup(2), file = ::open(errs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  std::atomic<bool> stop{false};
  std::vector<std::thread> firing;
  for (int th = 0; th < 4; th++)
    firing.emplace_back([&, th] {
      for (int seq = 0; !stop; seq++)
        if (source->fire(th, seq, seq + 1) == 0 && source->point.count() == 0)
          std::this_thread::yield();
    });
  // The whole run is bounded (well inside the suite's time-out): a client that does not end is
  // killed and shown, and once the time is up no more are started.
  const int kClients = 40;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  int ended = 0, started = 0;
  std::string failed;
  for (int i = 0; i < kClients && Clock::now() < deadline; i++) {
    kvkit::Program client;
    if (!client.start({kPeer, "-c", "events;got;got"}))
      break;
    started++;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int rc = client.wait_exit(int(std::clamp<long long>(left, 1000, 30000)));
    ended += rc == 0;
    if (rc != 0)
      failed += "client " + std::to_string(i) + " exit " + std::to_string(rc) + ": " + client.output() + "\n";
  }
  stop = true;
  for (auto &t : firing)
    t.join();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(started, kClients) << "the time ran out; " << failed;
  EXPECT_EQ(ended, kClients) << failed;
  std::ifstream f(errs);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
}

} // namespace

}  // namespace kvcom_events_test
