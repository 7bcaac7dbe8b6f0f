// Single-threaded apartments: interfaces marshalled out of and into such a thread are proxies whose
// calls run in the object's apartment; a thread waiting for a reply serves the calls made to it; an
// apartment that has ended answers that its objects are gone; and a single-threaded local server
// runs the calls of two client processes on its main thread and ends its loop at the WM_QUIT its
// shutdown monitor posts.

#include "kvcom_local_fixture.h"

#include <atomic>
#include <future>

namespace kvcom_sta_test {

namespace {

using namespace kvcomtest;

IKvProbe *new_probe()
{
  IKvProbe *p = nullptr;
  EXPECT_EQ(KvComObject<CKvProbe>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&p)), S_OK);
  return p;
}

LONG live()
{
  return g_probe_live;
}

// A probe that notes the thread its Live and its destructor run on.
std::atomic<DWORD> g_live_thread{0}, g_gone_thread{0};
class CNoted : public CKvProbe {
public:
  ~CNoted() { g_gone_thread = GetCurrentThreadId(); }
  HRESULT Live(LONG *count) override
  {
    g_live_thread = GetCurrentThreadId();
    return CKvProbe::Live(count);
  }
};

IKvProbe *new_noted()
{
  IKvProbe *p = nullptr;
  EXPECT_EQ(KvComObject<CNoted>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&p)), S_OK);
  return p;
}

template <class T> T *unmarshal(IStream *s)
{
  T *p = nullptr;
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(s, T::iid, reinterpret_cast<void **>(&p)), S_OK);
  return p;
}

class Apartments : public LocalServer {};

TEST_F(Apartments, MarshalledOutOfTheApartmentRunsOnItsThread)
{
  LONG before = live();
  IKvProbe *own = nullptr;
  IStream *stream = nullptr;
  g_gone_thread = 0;
  StaThread sta([&] {
    own = new_noted();
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, own, &stream), S_OK);
  });
  IKvProbe *p = unmarshal<IKvProbe>(stream);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, own); // a proxy
  LONG tid = 0;
  EXPECT_EQ(p->Where(&tid), S_OK);
  EXPECT_EQ(DWORD(tid), sta.id());
  // Calls from several threads at once all run on the apartment's thread.
  std::vector<std::thread> callers;
  std::atomic<int> elsewhere{0};
  for (int i = 0; i < 4; i++)
    callers.emplace_back([&] {
      for (int k = 0; k < 25; k++) {
        LONG t = 0;
        if (p->Where(&t) != S_OK || DWORD(t) != sta.id())
          elsewhere++;
      }
    });
  for (auto &t : callers)
    t.join();
  EXPECT_EQ(elsewhere, 0);
  // Messages of the program's own pass through the same loop meanwhile.
  PostThreadMessage(sta.id(), WM_USER + 1, 0, 0);
  // A callback: the object calls a sink of this (multithreaded) thread, which calls the object
  // back while the apartment's thread waits for the sink's reply.
  IKvProbe *sink = new_probe();
  EXPECT_EQ(p->CallBack(sink, 5), S_OK);
  sink->Release();
  EXPECT_TRUE(wait_for([&] { return sta.user_messages() == 1; }, 5000));
  // The sink's references given to the apartment come back one-way.
  EXPECT_TRUE(wait_for([&] { return live() == before + 1; }, 5000)) << live();
  own->Release(); // the proxy still holds the object
  p->Release();
  // The object goes once its apartment has been given the proxy's references back.
  EXPECT_TRUE(wait_for([&] { return live() == before; }, 5000)) << live();
  EXPECT_EQ(g_gone_thread, sta.id());
}

TEST_F(Apartments, OwnObjectHandedBackIntoAnotherApartmentIsReachedThroughItsThread)
{
  // The multithreaded object M and the apartment's object O each reach the other apartment as a
  // proxy; M is handed O's proxy and calls it: the call runs on O's thread, not on M's.
  IKvProbe *m = new_probe();
  IStream *m_in = nullptr, *o_out = nullptr, *m_back = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, m, &m_in), S_OK);
  IKvProbe *o = nullptr, *m_proxy = nullptr;
  StaThread sta([&] {
    o = new_noted();
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, o, &o_out), S_OK);
    m_proxy = unmarshal<IKvProbe>(m_in);
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, m_proxy, &m_back), S_OK);
  }, [&] {
    m_proxy->Release();
    o->Release();
  });
  IKvProbe *o_proxy = unmarshal<IKvProbe>(o_out);
  IKvProbe *via = unmarshal<IKvProbe>(m_back);
  EXPECT_EQ(via, m_proxy); // a proxy is handed on as it is
  g_live_thread = 0;
  EXPECT_EQ(via->Keep(o_proxy), S_OK); // O's proxy goes back to where O lives, to M's stub
  LONG r = -1;
  EXPECT_EQ(via->Poke(&r), S_OK); // M calls O's Live
  EXPECT_EQ(r, S_OK);
  EXPECT_EQ(g_live_thread, sta.id());
  EXPECT_EQ(via->Keep(nullptr), S_OK);
  via->Release();
  o_proxy->Release();
  sta.quit();
  m->Release();
}

TEST_F(Apartments, MarshalledIntoTheApartmentIsAProxyWhoseCallsRunOutside)
{
  IKvProbe *mta = new_probe();
  IStream *in = nullptr;
  ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, mta, &in), S_OK);
  std::atomic<LONG> where{0};
  std::atomic<HRESULT> callback{E_FAIL};
  std::atomic<bool> self_is_self{false}, proxied{false};
  DWORD sta_id = 0;
  {
    StaThread sta([&] {
      IKvProbe *p = nullptr;
      ASSERT_EQ(CoGetInterfaceAndReleaseStream(in, IID_IKvProbe, reinterpret_cast<void **>(&p)), S_OK);
      proxied = p != mta;
      LONG t = 0;
      p->Where(&t);
      where = t;
      // The object of the multithreaded apartment calls back into this apartment's own object while
      // this thread waits for it.
      IKvProbe *own = new_probe();
      callback = p->CallBack(own, 4);
      // Marshalled to its own apartment, an object is itself.
      IStream *s = nullptr;
      IKvProbe *back = nullptr;
      if (CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, own, &s) == S_OK &&
          CoGetInterfaceAndReleaseStream(s, IID_IKvProbe, reinterpret_cast<void **>(&back)) == S_OK) {
        self_is_self = back == own;
        back->Release();
      }
      own->Release();
      p->Release();
    });
    sta_id = sta.id();
  }
  EXPECT_TRUE(proxied);
  EXPECT_NE(DWORD(where), sta_id);
  EXPECT_NE(where, 0);
  EXPECT_EQ(callback, S_OK);
  EXPECT_TRUE(self_is_self);
  mta->Release();
}

TEST_F(Apartments, EndedApartmentAnswersDisconnectedAndItsStreamsGiveNothing)
{
  IKvProbe *own = nullptr;
  IStream *stream = nullptr;
  auto sta = std::make_unique<StaThread>([&] {
    own = new_probe();
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, own, &stream), S_OK);
  }, [&] { own->Release(); });
  IKvProbe *p = nullptr;
  ASSERT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IKvProbe, reinterpret_cast<void **>(&p)), S_OK);
  LONG t = 0;
  EXPECT_EQ(p->Where(&t), S_OK);
  sta.reset(); // WM_QUIT, the loop ends, the thread leaves its apartment
  EXPECT_EQ(p->Where(&t), RPC_E_DISCONNECTED);
  p->Release();

  // A stream of an ended apartment's object gives no interface.
  IKvProbe *late = nullptr;
  sta = std::make_unique<StaThread>([&] {
    late = new_probe();
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, late, &stream), S_OK);
  }, [&] { late->Release(); });
  sta.reset();
  void *none = reinterpret_cast<void *>(1);
  EXPECT_EQ(CoGetInterfaceAndReleaseStream(stream, IID_IKvProbe, &none), RPC_E_DISCONNECTED);
  EXPECT_EQ(none, nullptr);

  // A thread that ends without leaving its apartment ends it all the same: no wait for a time-out.
  std::promise<void> marshalled, taken;
  std::thread ends([&] {
    CoInitialize(nullptr);
    late = new_probe();
    EXPECT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IKvProbe, late, &stream), S_OK);
    late->Release();
    marshalled.set_value();
    taken.get_future().wait();
  });
  marshalled.get_future().wait();
  p = unmarshal<IKvProbe>(stream);
  taken.set_value();
  ends.join();
  ASSERT_NE(p, nullptr);
  auto t0 = Clock::now();
  EXPECT_EQ(p->Where(&t), RPC_E_DISCONNECTED);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
  p->Release();
}

// The class of the single-threaded server, started with -Sta.
class StaServer : public LocalServer {
protected:
  void SetUp() override
  {
    LocalServer::SetUp();
    set_server(kPeer + " -Sta");
  }
  bool sta_done(pid_t pid) { return fs::exists(comdir + "/sta-" + std::to_string(pid)); }
};

TEST_F(StaServer, CallsOfTwoClientsRunOnItsMainThreadAndItsMonitorEndsTheLoop)
{
  kvkit::Child a({kPeer}), b({kPeer, "-Sta"});
  EXPECT_EQ(a.call("activate"), "00000000");
  pid_t server = entry_pid();
  ASSERT_GT(server, 0);
  EXPECT_EQ(b.call("activate"), "00000000");
  EXPECT_EQ(entry_pid(), server); // one server for both
  // The main thread's id is the process id.
  const std::string main = "00000000 " + std::to_string(server);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(a.call("where"), main);
    EXPECT_EQ(b.call("where"), main);
  }
  // Callbacks between two single-threaded apartments: each side serves the other's call while it
  // waits for its own.
  EXPECT_EQ(b.call("callback"), "00000000");
  EXPECT_EQ(a.call("callback"), "00000000");
  EXPECT_EQ(b.call("caller"), "00000000 " + std::to_string(getuid()));
  // Nothing holds a server object any more: its shutdown monitor posts WM_QUIT to the main thread,
  // whose loop ends; the server then leaves its mark and exits by itself.
  a.kill();
  b.kill();
  EXPECT_TRUE(wait_for([&] { return sta_done(server); }, 15000));
  EXPECT_TRUE(wait_for([&] { return ::kill(server, 0) != 0; }, 10000));
  EXPECT_FALSE(fs::exists(comdir + "/leaked-" + std::to_string(server)));
  EXPECT_FALSE(fs::exists(comdir + "/" + clsid_text() + ".entry")); // revoked
}

} // namespace

}  // namespace kvcom_sta_test
