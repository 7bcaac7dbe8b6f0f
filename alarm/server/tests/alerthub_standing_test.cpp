// Alerthub with a plant that stands still: alarms the logger held before Alerthub started, before
// a signal 15 or before the logger was killed and started again are shown to a new client at
// once, though the logger's model does not change. Then the filters' update threads of clients
// that pipeline their observations, the filters' trace lines by the task's levels, and the
// filter texts too large to take.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "alerthub_clients.h"

namespace alerthub_standing_test {

namespace {

using namespace ahtest;

constexpr int kStanding = 101;
const char *kLevel = "STATUS[2]";  // a free element: every alarm is active while it is above 5
constexpr long kFirstRaised = 1050;

// 101 alarms of one group that needs no acknowledgement (a return to normal ends them).
std::string standing_config(const std::string &group) {
  std::string c = "lan 3\nasec global 10\npoll POLL\nsrvreq SRVREQ\nsrvrsp SRVRSP\ngroup " + group + " noack \"Plant\"\n";
  for (int i = 0; i < kStanding; i++)
    c += "alarm " + std::to_string(1000 + i) + " group=" + group + " tag=" + kLevel + " above=5 \"Alarm " +
         std::to_string(i) + "\"\n";
  return c;
}

class Standing : public HubRun {
 protected:
  bool com = false;
  KvComPtr<IAlarmFilter> filter;
  KvComPtr<CKvSink> sink;
  DWORD cookie = 0;

  std::string warden_config() override { return standing_config("PLANT"); }
  void SetUp() override {
    HubRun::SetUp();
    if (HasFatalFailure()) return;
    define({"report", {}, "text", ""});
    // The plant's alarms stand before Alerthub starts; one of them was raised by hand before the
    // level rose, so the logger's order of raising is not the order of the AIDs.
    ASSERT_EQ(warden.call("raise " + std::to_string(kFirstRaised)).rfind("OK", 0), 0u);
    set_level(10);
    ASSERT_TRUE(occurrences_are(kStanding));
    start_hub_for_clients(&com);
  }
  void TearDown() override {
    leave();
    sink = KvComPtr<CKvSink>();
    if (com) CoUninitialize();
    HubRun::TearDown();
  }
  void set_level(int v) {
    uint32_t t = tag(T_STAT, 2);
    KV_VALUE val{};
    val.i = int16_t(v);
    ASSERT_EQ(kv_write(me, &t, 1, &val), 0);
  }
  bool occurrences_are(int n) {
    return eventually([&] {
      int k = 0;
      for (const std::string &l : dump()) k += l.rfind("OCC", 0) == 0;
      return k == n;
    }, 10000, 20);
  }
  // The client before leaves as a client should: its sink unadvised, its filter let go.
  void leave() {
    if (filter && cookie) {
      KvComPtr<IConnectionPointContainer> c;
      KvComPtr<IConnectionPoint> p;
      if (filter->QueryInterface(IID_IConnectionPointContainer, (void **)&c) == S_OK &&
          c->FindConnectionPoint(IID_IWindowNotifySinkKV722, &p) == S_OK)
        p->Unadvise(cookie);
    }
    cookie = 0;
    filter = KvComPtr<IAlarmFilter>();
  }
  // A new client: a filter of its own with a sink that observes the group name every 50 ms.
  void new_client() {
    leave();
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"KVAlarmServer.AlarmFilter", &clsid), S_OK);
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmFilter, (void **)&filter), S_OK);
    sink = make_sink<CKvSink>();
    KvComPtr<IConnectionPointContainer> c;
    KvComPtr<IConnectionPoint> p;
    ASSERT_EQ(filter->QueryInterface(IID_IConnectionPointContainer, (void **)&c), S_OK);
    ASSERT_EQ(c->FindConnectionPoint(IID_IWindowNotifySinkKV722, &p), S_OK);
    ASSERT_EQ(p->Advise(static_cast<IWindowNotifySinkKV722 *>(sink.get()), &cookie), S_OK);
    KvComPtr<IAlarmWindow> w;
    ASSERT_EQ(filter->QueryInterface(IID_IAlarmWindow, (void **)&w), S_OK);
    w->PutItemsNumber(200);
    KvComPtr<IWindowConnectionPoint> wc;
    ASSERT_EQ(filter->QueryInterface(IID_IWindowConnectionPoint, (void **)&wc), S_OK);
    LONG id = 21, made = 0;
    ASSERT_EQ(wc->SetObservedProperties(cookie, 50, 1, &id, &made), S_OK);
  }
  // Whether the new client's window shows n alarms (of that group), and how long it took.
  bool window_shows(int n, const std::string &group, const char *when) {
    auto from = std::chrono::steady_clock::now();
    bool ok = eventually([&] {
      CALL c = sink->rec.last();
      if (sink->rec.count() == 0 || c.total != ULONG(n) || c.items.size() != size_t(n)) return false;
      for (const ITEM &it : c.items)
        if (!it.of(21) || it.of(21)->text != group) return false;
      return true;
    }, 10000, 10);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    std::printf("%s: the new client's window showed %d alarms of %s after %lld ms\n", when, n, group.c_str(), ms);
    return ok;
  }
  // The group names a new alarm server object offers (its group list as it stands).
  std::vector<std::string> server_groups() {
    std::vector<std::string> out;
    CLSID clsid;
    KvComPtr<IAlarmServer> s;
    KvComPtr<IViewerConfiguration> vc;
    if (CLSIDFromProgID(u"KV.AlarmServer", &clsid) != S_OK ||
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void **)&s) != S_OK ||
        s->QueryInterface(IID_IViewerConfiguration, (void **)&vc) != S_OK)
      return {"<no server>"};
    BSTR name = kvcom_bstr_from_ansi("Group Name");
    ULONG count = 0, lo = 0, hi = 0;
    ULONG *values = nullptr;
    BSTR *keys = nullptr;
    if (vc->TypeRange(name, &count, &values, &keys, &lo, &hi) == S_OK) {
      for (ULONG i = 0; i < count; i++) {
        out.push_back(kvcom_bstr_to_ansi(keys[i]));
        SysFreeString(keys[i]);
      }
    }
    SysFreeString(name);
    CoTaskMemFree(keys);
    CoTaskMemFree(values);
    return out;
  }
  // The AIDs of the alarms a report of the client's filter prints.
  std::vector<long> printed_aids() {
    std::vector<long> aids;
    KvComPtr<IBasicPrint> bp;
    if (filter->QueryInterface(IID_IBasicPrint, (void **)&bp) != S_OK) return aids;
    LONG id = 20;
    std::filesystem::remove(out("report"));
    BSTR host = SysAllocString(u"\\\\"), name = SysAllocString(u"report");
    HRESULT hr = bp->SetPrintedProperties(1, &id);
    if (hr == S_OK) hr = bp->Print(host, name);
    SysFreeString(host);
    SysFreeString(name);
    if (hr != S_OK) return aids;
    std::stringstream ss(kvkit::slurp(out("report")));
    for (std::string l; std::getline(ss, l);) {
      size_t at = l.find_first_of("0123456789");
      if (at != std::string::npos && std::atol(l.c_str() + at) >= 1000) aids.push_back(std::atol(l.c_str() + at));
    }
    return aids;
  }
  // The AIDs of the logger's occurrences, in its order of raising.
  std::vector<long> logger_order() {
    std::vector<long> aids;
    for (const std::string &l : dump()) {
      size_t at = l.find(" aid=");
      if (l.rfind("OCC", 0) == 0 && at != std::string::npos) aids.push_back(std::atol(l.c_str() + at + 5));
    }
    return aids;
  }
  // The whole filtered list a report is printed from.
  size_t report_alarms() {
    KvComPtr<IBasicPrint> bp;
    if (filter->QueryInterface(IID_IBasicPrint, (void **)&bp) != S_OK) return 0;
    SAFEARRAY *data = nullptr;
    if (bp->GetAlarms(cookie, 0x4, &data) != S_OK || !data) return 0;
    size_t n = decode_items(data).size();
    SafeArrayDestroy(data);
    return n;
  }
};

TEST_F(Standing, AlarmsStandingBeforeTheStartASignal15AndALoggerRestartAreShownAtOnce) {
  // Alerthub started after the alarms: no change of the logger's model since.
  new_client();
  ASSERT_TRUE(window_shows(kStanding, "PLANT", "start")) << log();
  EXPECT_EQ(report_alarms(), size_t(kStanding));
  // A report of a filter that is not sorted lists the alarms as the logger sent them: in its
  // order of raising, which is not the order of the AIDs (the one raised by hand comes first, and
  // a level that changes while the logger looks at its alarms raises the later ones a scan earlier).
  std::vector<long> aids = printed_aids();
  std::vector<long> raised = logger_order();
  ASSERT_EQ(raised.size(), size_t(kStanding));
  EXPECT_EQ(raised.front(), kFirstRaised);
  EXPECT_EQ(aids, raised) << kvkit::slurp(out("report"));

  // The logger killed and started again (after a while, as a run manager does) with other alarms
  // standing: its poll trigger comes back with the value it had, which is no change.
  warden.kill();
  auto killed = std::chrono::steady_clock::now();
  std::ofstream(app.path("warden.cfg")) << standing_config("SITE");
  // The logger stays away for longer than Alerthub waits for its beat.
  eventually([&] { return std::chrono::steady_clock::now() - killed > std::chrono::milliseconds(1300); }, 5000, 20);
  ASSERT_TRUE(warden.start({std::string(KV_BIN_DIR) + "/warden"}, app.env("U1", "D1", app.app_dir())));
  std::string l;
  for (l = warden.line(10000); l.rfind("READY", 0) != 0 && l != "TIMEOUT" && l != "EOF";) l = warden.line(10000);
  ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  new_client();
  EXPECT_TRUE(window_shows(kStanding, "SITE", "logger restart")) << log();
  EXPECT_EQ(report_alarms(), size_t(kStanding));
  // The new logger's groups too.
  EXPECT_TRUE(eventually([&] { return server_groups() == std::vector<std::string>{"SITE"}; }, 5000, 20))
      << server_groups()[0];

  // Signal 15 while the logger says nothing of its changes: the new set-up shows what stands now.
  ASSERT_EQ(warden.call("silence on"), "OK");
  set_level(0);
  ASSERT_TRUE(occurrences_are(0));
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  new_client();
  EXPECT_TRUE(window_shows(0, "SITE", "signal 15, none standing")) << log();
  set_level(10);
  ASSERT_TRUE(occurrences_are(kStanding));
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  new_client();
  EXPECT_TRUE(window_shows(kStanding, "SITE", "signal 15")) << log();
  EXPECT_EQ(report_alarms(), size_t(kStanding));
  ASSERT_EQ(warden.call("silence off"), "OK");
}

}  // namespace

}  // namespace alerthub_standing_test
