// The alarm server object of a running Alerthub, from this process over COM: refused until the
// alarm logger's group list is in, then its tree of groups browsed, its interfaces as a table of
// calls, and the road of a client: the present filter's window, an acknowledgement through an
// alarm object, group acknowledgements and a group's properties; a client whose sink holds
// Alerthub's calls beside another that is served.
#include <condition_variable>
#include <thread>

#include "alerthub_clients.h"

namespace alerthub_server_test {

namespace {

using namespace ahtest;

class CShutdownSink : public KvComObjectRoot, public IServerShutdown {
 public:
  KVCOM_BEGIN_QI_MAP(CShutdownSink)
  KVCOM_QI_ENTRY(IServerShutdown)
  KVCOM_END_QI_MAP()
  HRESULT ShutdownRequest(BSTR) override { return S_OK; }
};

class CFWSink : public KvComObjectRoot, public IFWPropertyNotifySink {
 public:
  KVCOM_BEGIN_QI_MAP(CFWSink)
  KVCOM_QI_ENTRY(IFWPropertyNotifySink)
  KVCOM_END_QI_MAP()
  std::mutex mu;
  int calls = 0;
  bool had_array = false;
  std::vector<std::pair<LONG, VAL>> values;
  LONG fields = -1;
  bool group_given = false;
  HRESULT OnFWChanged(SAFEARRAY **items) override {
    std::lock_guard<std::mutex> l(mu);
    calls++;
    had_array = items && *items;
    values.clear();
    auto entries = elements(items ? *items : nullptr);
    if (entries.size() == 1 && entries[0]->vt == (VT_ARRAY | VT_VARIANT)) {
      auto triple = elements(entries[0]->parray);
      if (triple.size() == 3) {
        group_given = triple[0]->vt == VT_UNKNOWN && triple[0]->punkVal;
        fields = triple[1]->vt == VT_I4 ? triple[1]->lVal : -1;
        for (const VARIANT *p : elements(triple[2]->vt == (VT_ARRAY | VT_VARIANT) ? triple[2]->parray : nullptr)) {
          auto pair = elements(p->vt == (VT_ARRAY | VT_VARIANT) ? p->parray : nullptr);
          if (pair.size() == 2) values.emplace_back(pair[0]->lVal, decode_value(*pair[1]));
        }
      }
    }
    return S_OK;
  }
};

std::string title_of(IUnknown *u) {
  KvComPtr<IAlarmGroup> g;
  if (!u || u->QueryInterface(IID_IAlarmGroup, (void **)&g) != S_OK) return "<no group>";
  BSTR t = nullptr;
  g->GroupTitle(&t);
  std::string s = kvcom_bstr_to_ansi(t);
  SysFreeString(t);
  return s;
}

class ServerRun : public FilterRun {
 protected:
  bool hold_requests() override { return hold; }
  bool hold = false;
  KvComPtr<IAlarmServer> make_server(HRESULT *hr = nullptr) {
    CLSID clsid;
    KvComPtr<IAlarmServer> s;
    HRESULT r = CLSIDFromProgID(u"KV.AlarmServer", &clsid);
    if (r == S_OK) r = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void **)&s);
    if (hr) *hr = r;
    return s;
  }
  KvComPtr<IAlarmServer> server() {
    KvComPtr<IAlarmServer> s;
    eventually([&] { return (s = make_server()).get() != nullptr; }, 20000, 20);
    return s;
  }
};

class ServerHeld : public ServerRun {
 protected:
  void SetUp() override {
    hold = true;
    ServerRun::SetUp();
  }
};

TEST_F(ServerHeld, RefusedBeforeTheGroupListThenBrowsesItsTree) {
  HRESULT hr = S_OK;
  EXPECT_FALSE(make_server(&hr));
  EXPECT_EQ(hr, E_NOINTERFACE);
  ASSERT_EQ(warden.call("srv hold off"), "OK");
  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  KvComPtr<IAlarmGroup> root;
  ASSERT_EQ(s->GetAlarmRoot(&root), S_OK);
  ASSERT_TRUE(root);
  EXPECT_EQ(title_of(root.get()), "");
  LONG b = 0;
  EXPECT_EQ(root->IsGroupAcknowledge(&b), S_OK);
  EXPECT_EQ(b, 1);
  KvComPtr<IEnumAlarmGroup> e;
  ASSERT_EQ(root->GroupEnum(&e), S_OK);
  LONG n = 0;
  ASSERT_EQ(e->get_Count(&n), S_OK);
  EXPECT_EQ(n, 2);
  IAlarmGroup *got[3] = {nullptr, nullptr, nullptr};
  ULONG fetched = 9;
  EXPECT_EQ(e->Next(3, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(title_of(got[0]), "PLANT");
  EXPECT_EQ(title_of(got[1]), "INFO");
  EXPECT_EQ(got[2], nullptr);
  for (IAlarmGroup *g : got)
    if (g) g->Release();
  EXPECT_EQ(e->Skip(1), S_FALSE);  // at the end already
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  EXPECT_EQ(e->Skip(5), S_FALSE);
  EXPECT_EQ(e->Reset(), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  KvComPtr<IEnumAlarmGroup> c;
  ASSERT_EQ(e->Clone(&c), S_OK);
  IAlarmGroup *one = nullptr;
  EXPECT_EQ(c->Next(1, &one, &fetched), S_OK);  // the clone starts at 0
  EXPECT_EQ(title_of(one), "PLANT");
  if (one) one->Release();
  EXPECT_EQ(e->Next(1, &one, &fetched), S_OK);  // this one stays where it was
  EXPECT_EQ(title_of(one), "INFO");
  if (one) one->Release();
  KvComPtr<IUnknown> u;
  ASSERT_EQ(e->get__NewEnum(&u), S_OK);
  // The enumerator is the root itself (its IEnumVARIANT has no proxy between processes in this
  // layer; the enumeration is shown in process).
  EXPECT_EQ(title_of(u.get()), "");
  IUnknown *item = nullptr;
  EXPECT_EQ(e->Item(0, &item), E_INVALIDARG);
  EXPECT_EQ(e->Item(n + 1, &item), E_INVALIDARG);
  EXPECT_EQ(item, nullptr);
  ASSERT_EQ(e->Item(2, &item), S_OK);
  EXPECT_EQ(title_of(item), "INFO");
  item->Release();
  EXPECT_EQ(e->Remove(3), E_INVALIDARG);
}

TEST_F(ServerRun, InterfacesAsATableOfCalls) {
  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  KvComPtr<IAlarmCommon> common;
  KvComPtr<IViewerConfiguration> vc;
  KvComPtr<IStatusInfo> si;
  KvComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(s->QueryInterface(IID_IAlarmCommon, (void **)&common), S_OK);
  ASSERT_EQ(s->QueryInterface(IID_IViewerConfiguration, (void **)&vc), S_OK);
  ASSERT_EQ(s->QueryInterface(IID_IStatusInfo, (void **)&si), S_OK);
  ASSERT_EQ(s->QueryInterface(IID_IConnectionPointContainer, (void **)&cpc), S_OK);
  KvComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IServerShutdown, &cp), S_OK);
  KvComObject<CShutdownSink> *sink = nullptr;
  KvComObject<CShutdownSink>::CreateInstance(&sink);
  KvComPtr<IServerShutdown> keep(sink);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(keep.get(), &cookie), S_OK);

  ULONG lcid = 0;
  KvComPtr<IAlarmFilter> none;
  struct Row {
    const char *call;
    std::function<HRESULT()> run;
    HRESULT want;
  };
  const std::vector<Row> rows = {
      {"GetStatusEx(0)", [&] { return s->GetStatusEx(0); }, E_INVALIDARG},
      {"GetStatusEx(unknown)", [&] { return s->GetStatusEx(cookie + 1); }, E_INVALIDARG},
      {"GetStatusEx(live)", [&] { return s->GetStatusEx(cookie); }, S_OK},
      {"GetStatus", [&] { OPCEVENTSERVERSTATUS *st = nullptr; return s->GetStatus(&st); }, E_NOTIMPL},
      {"GetPotentialFilter", [&] { return s->GetPotentialFilter(&none); }, S_OK},
      {"GetLocaleID", [&] { return common->GetLocaleID(&lcid); }, S_OK},
      {"QueryAvailableLocaleIDs", [&] { ULONG n; ULONG *ids; return common->QueryAvailableLocaleIDs(&n, &ids); },
       E_NOTIMPL},
      {"SetClientName", [&] { BSTR b = SysAllocString(u"viewer"); HRESULT r = common->SetClientName(b); SysFreeString(b); return r; },
       S_OK},
      {"GetControl", [&] { LONG r = 0; HRESULT h = vc->GetControl(0, nullptr, &r); return r == 1 ? h : E_UNEXPECTED; },
       S_OK},
      {"IStatusInfo::GetStatusEx", [&] { return si->GetStatusEx(0); }, S_OK},
      {"Unadvise", [&] { return cp->Unadvise(cookie); }, S_OK},
      {"GetStatusEx(unadvised)", [&] { return s->GetStatusEx(cookie); }, E_INVALIDARG},
  };
  for (const Row &r : rows) EXPECT_EQ(r.run(), r.want) << r.call;
  EXPECT_EQ(lcid, 1033u);
  EXPECT_FALSE(none);

  SAFEARRAY *sa = reinterpret_cast<SAFEARRAY *>(1);
  EXPECT_EQ(vc->GetAvailableProperties(0, &sa), S_FALSE);
  EXPECT_EQ(sa, nullptr);
  ASSERT_EQ(vc->GetAvailableProperties(1, &sa), S_OK);
  auto props = elements(sa);
  ASSERT_EQ(props.size(), 31u);
  for (size_t i = 0; i < props.size(); i++) {
    auto four = elements(props[i]->parray);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0]->lVal, LONG(i + 1));
    if (i + 1 == 21) {
      EXPECT_EQ(kvcom_bstr_to_ansi(four[1]->bstrVal), "Group Name");
      EXPECT_EQ(four[2]->lVal, VT_BSTR);
      EXPECT_EQ(four[3]->lVal, 0x73);
    }
    if (i + 1 == 13) {
      EXPECT_EQ(four[2]->lVal, VT_R8);
    }
  }
  SafeArrayDestroy(sa);
  ASSERT_EQ(vc->GetGroupProperties(&sa), S_OK);
  std::vector<LONG> ids;
  for (const VARIANT *p : elements(sa)) ids.push_back(elements(p->parray)[0]->lVal);
  EXPECT_EQ(ids, (std::vector<LONG>{1, 2, 3, 21, 28}));
  SafeArrayDestroy(sa);

  BSTR name = SysAllocString(u"Status");
  ULONG count = 0, lo = 7, hi = 7;
  ULONG *values = nullptr;
  BSTR *keys = nullptr;
  ASSERT_EQ(vc->TypeRange(name, &count, &values, &keys, &lo, &hi), S_OK);
  SysFreeString(name);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(kvcom_bstr_to_ansi(keys[0]), "PLANT");
  EXPECT_EQ(kvcom_bstr_to_ansi(keys[1]), "INFO");
  for (ULONG i = 0; i < count; i++) SysFreeString(keys[i]);
  CoTaskMemFree(keys);
  CoTaskMemFree(values);

  BSTR text = nullptr;
  EXPECT_EQ(common->GetErrorString(E_OUTOFMEMORY, &text), S_OK);
  EXPECT_FALSE(kvcom_bstr_to_ansi(text).empty());
  EXPECT_NE(kvcom_bstr_to_ansi(text), "Error Formatting message");
  SysFreeString(text);
  EXPECT_EQ(common->GetErrorString(HRESULT(0x8FED1234), &text), S_FALSE);
  EXPECT_EQ(kvcom_bstr_to_ansi(text), "Error Formatting message");
  SysFreeString(text);
  EXPECT_EQ(common->SetLocaleID(1031), S_OK);
  EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
  EXPECT_EQ(lcid, 1031u);
}

// A client's road: the present filter's window with the raised alarms, an acknowledgement through
// an alarm object seen in a later window; group acknowledgements; a group's properties.
TEST_F(ServerRun, ClientRoadGroupAcknowledgementsAndGroupProperties) {
  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  KvComPtr<IAlarmFilter> f;
  ASSERT_EQ(s->GetPresentFilter(&f), S_OK);
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {20, 1}, 50), S_OK);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(eventually([&] { return sink->rec.last().items.size() == 10; }, 20000, 20));
  ASSERT_TRUE(sink->rec.last().items[2].alarm);
  BSTR opr = SysAllocString(u"ROAD");
  EXPECT_EQ(sink->rec.last().items[2].alarm->AcknowledgeEx(opr), S_OK);
  EXPECT_TRUE(eventually([&] {
    CALL c = sink->rec.last();
    return c.items.size() == 10 && c.items[2].of(1)->num == 2;
  }, 20000, 20));

  // A child acknowledges its own group's alarms, the root every other.
  KvComPtr<IAlarmGroup> root;
  ASSERT_EQ(s->GetAlarmRoot(&root), S_OK);
  KvComPtr<IEnumAlarmGroup> e;
  ASSERT_EQ(root->GroupEnum(&e), S_OK);
  KvComPtr<IUnknown> info_u, plant_u;
  ASSERT_EQ(e->Item(2, &info_u), S_OK);
  ASSERT_EQ(e->Item(1, &plant_u), S_OK);
  KvComPtr<IAlarmGroup> info, plant;
  ASSERT_EQ(info_u->QueryInterface(IID_IAlarmGroup, (void **)&info), S_OK);
  ASSERT_EQ(plant_u->QueryInterface(IID_IAlarmGroup, (void **)&plant), S_OK);
  EXPECT_EQ(info->GroupAcknowledge(opr), S_OK);
  for (int i = 5; i < 10; i++)
    EXPECT_TRUE(eventually([&] { return occ(seqs[i]).find("state=2") != std::string::npos; }, 20000, 20)) << i;
  EXPECT_NE(occ(seqs[0]).find("state=3"), std::string::npos);
  EXPECT_EQ(root->GroupAcknowledge(opr), S_OK);
  for (int i = 0; i < 5; i++)
    EXPECT_TRUE(eventually([&] { return occ(seqs[i]).find("state=2") != std::string::npos; }, 20000, 20)) << i;
  SysFreeString(opr);

  // A group's properties go to its property sink once, as it names them.
  KvComPtr<IConnectionPointContainer> gc;
  ASSERT_EQ(plant->QueryInterface(IID_IConnectionPointContainer, (void **)&gc), S_OK);
  KvComPtr<IConnectionPoint> gp;
  ASSERT_EQ(gc->FindConnectionPoint(IID_IFWPropertyNotifySink, &gp), S_OK);
  KvComObject<CFWSink> *fw = nullptr;
  KvComObject<CFWSink>::CreateInstance(&fw);
  KvComPtr<IFWPropertyNotifySink> keep(fw);
  DWORD gcookie = 0;
  ASSERT_EQ(gp->Advise(keep.get(), &gcookie), S_OK);
  KvComPtr<IFWPropertyConnectionPoint> fwc;
  ASSERT_EQ(plant->QueryInterface(IID_IFWPropertyConnectionPoint, (void **)&fwc), S_OK);
  std::vector<LONG> ids = {1, 2, 3, 21, 28};
  LONG made = 0;
  EXPECT_EQ(fwc->SetObservedProperties(gcookie, 100, 5, ids.data(), &made), S_OK);
  EXPECT_EQ(made, 1);
  {
    std::lock_guard<std::mutex> l(fw->mu);
    EXPECT_EQ(fw->calls, 1);
    EXPECT_TRUE(fw->group_given);
    EXPECT_EQ(fw->fields, 5);
    ASSERT_EQ(fw->values.size(), 5u);
    EXPECT_EQ(fw->values[0].second.num, 0);
    EXPECT_EQ(fw->values[1].second.num, 0);
    EXPECT_EQ(fw->values[2].second.text, "PLANT");
    EXPECT_EQ(fw->values[3].second.text, "PLANT");
    EXPECT_EQ(fw->values[4].second.text, "Plant alarms");
  }
  EXPECT_EQ(fwc->ObserveAllProperties(gcookie, 0), S_OK);
  EXPECT_EQ(fwc->ObserveAllProperties(gcookie + 1, 0), E_FAIL);
  ULONG n = 0;
  LONG *back = nullptr;
  EXPECT_EQ(fwc->GetObservedProperties(gcookie, &n, &back), S_OK);
  EXPECT_EQ(std::vector<LONG>(back, back + n), ids);
  CoTaskMemFree(back);
  EXPECT_EQ(fwc->GetObservedProperties(gcookie + 1, &n, &back), E_FAIL);
  EXPECT_EQ(gp->Unadvise(gcookie), S_OK);
  // The root has no title: it takes any request and sends nothing.
  KvComPtr<IFWPropertyConnectionPoint> rfw;
  ASSERT_EQ(root->QueryInterface(IID_IFWPropertyConnectionPoint, (void **)&rfw), S_OK);
  EXPECT_EQ(rfw->SetObservedProperties(77, 100, 5, ids.data(), &made), S_OK);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
  EXPECT_TRUE(threads_are(0));
}

}  // namespace

namespace {

using namespace ahtest;

// Two client processes (the test and a peer) on one Alerthub: the peer killed while its window is
// pushed is unadvised (its update thread ends) while the test's own window goes on and its heart
// beats are answered.
TEST_F(ServerRun, AKilledClientGoesWithItsSinksAndThreads) {
  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  KvComPtr<IAlarmFilter> f;
  ASSERT_EQ(s->GetPresentFilter(&f), S_OK);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {20}, 20), S_OK);
  KvComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(s->QueryInterface(IID_IConnectionPointContainer, (void **)&cpc), S_OK);
  KvComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IServerShutdown, &cp), S_OK);
  KvComObject<CShutdownSink> *sd = nullptr;
  KvComObject<CShutdownSink>::CreateInstance(&sd);
  KvComPtr<IServerShutdown> keep(sd);
  DWORD beat = 0;
  ASSERT_EQ(cp->Advise(keep.get(), &beat), S_OK);

  kvkit::Child peer;
  ASSERT_TRUE(peer.start({ALERTHUB_CLIENT}));
  std::string l = peer.line(30000);
  ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  EXPECT_TRUE(threads_are(2));
  EXPECT_TRUE(eventually([&] { std::string w = peer.call("windows"); return w != "OK 0" && w.rfind("OK", 0) == 0; },
                         20000, 20));
  EXPECT_EQ(peer.call("heartbeat"), "OK 0x00000000");
  peer.kill();
  auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(threads_are(1));
  auto gone = std::chrono::steady_clock::now() - killed;
  std::printf("the killed client's update thread was gone after %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(gone).count());
  EXPECT_EQ(s->GetStatusEx(beat), S_OK);
  size_t before = sink->rec.count();
  EXPECT_TRUE(eventually([&] { return sink->rec.count() > before + 3; }, 20000, 20));
  EXPECT_EQ(cp->Unadvise(beat), S_OK);
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
  EXPECT_TRUE(threads_are(0));
}

// A second Alerthub started while one runs says so and ends with 1, leaving the first's entries
// and LocalServer32; SIGTERM then ends the first in order, with its socket and entries gone.
TEST_F(ServerRun, ASecondHubFailsAndTermEndsTheFirstInOrder) {
  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  auto e = app.env("U1", "D1", kvhome());
  for (auto &[k, v] : env)
    if (!v.empty()) e[k] = v;
  kvkit::Program second;
  ASSERT_TRUE(second.start({kHub}, e));
  EXPECT_EQ(second.wait_exit(20000), 1);
  EXPECT_NE(second.output().find("another KVAlarmServer runs"), std::string::npos) << second.output();
  EXPECT_NE(kvkit::slurp(env["KVEVENTLOG"]).find("another KVAlarmServer runs"), std::string::npos);
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kServerLs), kHub);
  HRESULT hr = E_FAIL;
  KvComPtr<IAlarmServer> again = make_server(&hr);
  EXPECT_EQ(hr, S_OK);
  again = nullptr;
  s = nullptr;
  auto published = [&] {
    std::error_code ec;
    int n = 0;
    for (const auto &f : std::filesystem::directory_iterator(env["KVCOMDIR"], ec)) {
      std::string name = f.path().filename().string();
      n += name.rfind("srv-", 0) == 0 || f.path().extension() == ".entry";
    }
    return n;
  };
  EXPECT_GT(published(), 0);
  ::kill(hub.pid(), SIGTERM);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
  EXPECT_EQ(published(), 0);
}

// Alerthub gives up on a call into a client's sink after 3 s.
class ServerShortCalls : public ServerRun {
 protected:
  void SetUp() override {
    hub_env["KVCOM_CALL_TIMEOUT"] = "3000";
    ServerRun::SetUp();
  }
};

// This process makes 70 FireUpdate calls at once, each of which calls its sink, and the sink does
// not answer: Alerthub's workers kept by them are only this connection's share, so another
// client's activation and heart beat are answered within a second meanwhile; once Alerthub's calls
// into the sink have timed out, every FireUpdate comes back (those of the share failed) and this
// client is served again.
TEST_F(ServerShortCalls, AClientHoldingItsSinksLeavesTheOthersServed) {
  constexpr int kCalls = 70;
  kvkit::Child other;
  ASSERT_TRUE(other.start({ALERTHUB_CLIENT, "hold", "later"}));
  ASSERT_EQ(other.line(30000), "WAITING");
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  std::mutex mu;
  std::condition_variable cv;
  bool freed = false;
  std::atomic<int> in_sink{0}, back{0}, failed{0};
  sink->rec.during = [&] {
    in_sink++;
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(60), [&] { return freed; });
  };
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_NE(cookie, 0u);
  ASSERT_EQ(observe(f.get(), cookie, {20}), S_OK);
  std::vector<std::thread> calls;
  auto free_all = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      freed = true;
    }
    cv.notify_all();
    for (std::thread &t : calls) t.join();
    calls.clear();
  };
  struct Guard {
    std::function<void()> end;
    ~Guard() { end(); }
  } guard{free_all};
  for (int i = 0; i < kCalls; i++)
    calls.emplace_back([&] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (f->FireUpdate(cookie) != S_OK) failed++;
      back++;
      CoUninitialize();
    });
  // The connection's share of Alerthub's workers (16) is in the sink.
  ASSERT_TRUE(eventually([&] { return in_sink.load() >= 16; }, 10000, 10)) << in_sink.load();

  other.send("activate");
  std::string l = other.line(30000);
  ASSERT_EQ(l.rfind("READY ", 0), 0u) << l;
  EXPECT_LT(std::stoll(l.substr(l.rfind(' ') + 1)), 1000) << "activation took (ms): " << l;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(other.call("heartbeat", 30000), "OK 0x00000000");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(back.load(), 0) << "the calls were done before the other client was looked at";

  // Alerthub's calls into the sink time out: the FireUpdate calls come back failed, then all.
  EXPECT_TRUE(eventually([&] { return failed.load() >= 16; }, 20000, 10)) << failed.load();
  free_all();
  EXPECT_EQ(back.load(), kCalls);
  std::printf("%d in the sink, other client's activation %s ms, %d of %d calls failed, all back after %lld ms\n",
              in_sink.load(), l.substr(l.rfind(' ') + 1).c_str(), failed.load(), kCalls,
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                  .count());
  // Served again: a sink that answers gets its window of ten alarms.
  auto again = make_sink<CKvSink>();
  DWORD c2 = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(again.get()), IID_IWindowNotifySinkKV722);
  ASSERT_NE(c2, 0u);
  ASSERT_EQ(observe(f.get(), c2, {20}), S_OK);
  EXPECT_TRUE(fired_total(f.get(), c2, again->rec, 10));
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(c2), S_OK);
  EXPECT_EQ(other.call("heartbeat", 30000), "OK 0x00000000");
  other.send("quit");
}

}  // namespace

namespace {

using namespace ahtest;

// The Python client (standard library only) on the same road as the C++ one: refused while
// Alerthub has no group list, then browsing, observing and acknowledging.
TEST_F(ServerHeld, APythonClientIsRefusedThenBrowsesObservesAndAcknowledges) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  kvkit::Child py;
  ASSERT_TRUE(py.start({"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/alarm/server/tests/alerthub_client.py",
                        std::string(KV_SOURCE_DIR) + "/platform/com/tests", "refused-first"}));
  ASSERT_EQ(py.line(60000), "REFUSED");
  ASSERT_EQ(warden.call("srv hold off"), "OK");
  EXPECT_EQ(py.line(60000), "OK");
  EXPECT_EQ(py.wait_exit(30000), 0);
  EXPECT_NE(occ(seqs[0]).find("state=2"), std::string::npos) << occ(seqs[0]);
  EXPECT_TRUE(threads_are(0));
}

}  // namespace

}  // namespace alerthub_server_test
