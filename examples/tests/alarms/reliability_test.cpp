// Alerthub under its clients, all real processes on the kernel: what a client did survives a
// restart of Alerthub that comes before the logger's next tick; a flood of 30 000 alarms reaches
// three windows of 1000 while a fourth client's status call is answered within a second; ten
// clients killed one by one during updates leave the others receiving and Alerthub with the threads
// and descriptors it had before them.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "alerthub_clients.h"

namespace reliability_test {

namespace {

using namespace ahtest;
using Clock = std::chrono::steady_clock;

const std::string kWatch = std::string(KV_BIN_DIR) + "/alarmwatch";

class CStatusSink : public KvComObjectRoot, public IServerShutdown {
 public:
  KVCOM_BEGIN_QI_MAP(CStatusSink)
  KVCOM_QI_ENTRY(IServerShutdown)
  KVCOM_END_QI_MAP()
  HRESULT ShutdownRequest(BSTR) override { return S_OK; }
};

// The client program of the demo, its output collected.
struct Watcher {
  kvkit::Program p;
  explicit Watcher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {kWatch};
    argv.insert(argv.end(), args.begin(), args.end());
    p.start(argv, env);
  }
  bool watching(int ms = 30000) {
    return eventually([&] { return p.output().find("watching the present alarms") != std::string::npos; }, ms, 20);
  }
  // Totals of the windows printed so far, in order.
  std::vector<long> totals() {
    std::vector<long> out;
    const std::string& o = p.output();
    for (size_t at = 0; (at = o.find(" window total=", at)) != std::string::npos; at++)
      out.push_back(std::atol(o.c_str() + at + 14));
    return out;
  }
  long last_total() {
    auto t = totals();
    return t.empty() ? -1 : t.back();
  }
  size_t windows() { return totals().size(); }
};

// Alerthub running on the logger stand-in, COM up in this process; the clients' environment.
class Reliable : public HubRun {
 protected:
  bool com = false;
  std::vector<std::unique_ptr<Watcher>> watchers;

  void SetUp() override {
    HubRun::SetUp();
    if (HasFatalFailure()) return;
    start_hub_for_clients(&com);
  }
  void TearDown() override {
    watchers.clear();
    if (com) CoUninitialize();
    HubRun::TearDown();
    EXPECT_FALSE(hub.running());
    EXPECT_EQ(hub.output().find("Sanitizer"), std::string::npos) << hub.output();
  }
  Watcher& watch(const std::vector<std::string>& args) {
    watchers.push_back(std::make_unique<Watcher>(args, env));
    return *watchers.back();
  }
  KvComPtr<IAlarmServer> server() {
    CLSID clsid;
    KvComPtr<IAlarmServer> s;
    eventually(
        [&] {
          return CLSIDFromProgID(u"KV.AlarmServer", &clsid) == S_OK &&
                 CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void **)&s) == S_OK && s;
        },
        30000, 20);
    return s;
  }
  // Alerthub's threads other than its call pool's workers (which never end), and its descriptors
  // (what they are, when asked).
  int threads() {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(hub.pid()) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && kvkit::slurp(dir + "/" + e->d_name + "/comm").rfind("kvcom-pool", 0) != 0) n++;
      closedir(d);
    }
    return n;
  }
  int descriptors(std::string *what = nullptr) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(hub.pid()) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char to[256] = "";
        ssize_t k = readlink((dir + "/" + e->d_name).c_str(), to, sizeof to - 1);
        std::string target(to, size_t(k > 0 ? k : 0));
        // The kernel library keeps a process descriptor of each task process it has looked at.
        if (target == "anon_inode:[pidfd]") continue;
        n++;
        if (what) *what += std::string(e->d_name) + " -> " + target + "\n";
      }
      closedir(d);
    }
    return n;
  }
};

// ---- an acknowledgement and a logbook entry, then Alerthub stopped before the next tick ----

class Restart : public Reliable {
 protected:
  std::string warden_config() override { return std::string(kConfig) + "alarm 101 group=PLANT \"Door open\"\n"; }
};

// ---- Alerthub killed: its client learns of it and comes back to the restarted one ----

// A server killed sends no shutdown request: alarmwatch's heart beat fails, it says so, makes the
// restarted server's objects and shows its window, the alarms standing and those raised after.
TEST_F(Restart, AKilledServerIsFoundLostByItsClientWhichComesBackToTheRestartedOne) {
  ASSERT_EQ(warden.call("raise 100").rfind("OK seq=", 0), 0u);
  Watcher &w = watch({"-n", "-b", "50"});
  ASSERT_TRUE(w.watching()) << w.p.output();
  ASSERT_TRUE(eventually([&] { return w.last_total() == 1; }, 20000, 20)) << w.p.output();
  hub.kill_now();
  ASSERT_TRUE(eventually([&] { return w.p.output().find("the alarm server is lost") != std::string::npos; }, 20000, 20))
      << w.p.output();
  ASSERT_TRUE(start_hub());
  ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();
  EXPECT_TRUE(eventually([&] { return kvkit::lines_with(w.p.output(), "watching the present alarms").size() == 2; }, 30000, 20))
      << w.p.output();
  size_t before = w.windows();
  ASSERT_EQ(warden.call("raise 101").rfind("OK seq=", 0), 0u);
  EXPECT_TRUE(eventually([&] { return w.windows() > before && w.last_total() == 2; }, 20000, 20)) << w.p.output();
}

TEST_F(Restart, AnAcknowledgementAndALogbookEntryOutliveAStopBeforeTheNextTick) {
  std::string l = warden.call("raise 100");
  ASSERT_EQ(l.rfind("OK seq=", 0), 0u) << l;
  long seq = std::stol(l.substr(7));
  {
    KvComPtr<IAlarmServer> s = server();
    ASSERT_TRUE(s);
    KvComPtr<IAlarmFilter> f;
    ASSERT_EQ(s->GetPresentFilter(&f), S_OK);
    auto sink = make_sink<CKvSink>();
    DWORD cookie = 0;
    KvComPtr<IConnectionPointContainer> c;
    KvComPtr<IConnectionPoint> cp;
    ASSERT_EQ(f->QueryInterface(IID_IConnectionPointContainer, (void **)&c), S_OK);
    ASSERT_EQ(c->FindConnectionPoint(IID_IWindowNotifySinkKV722, &cp), S_OK);
    ASSERT_EQ(cp->Advise(static_cast<IWindowNotifySinkKV722 *>(sink.get()), &cookie), S_OK);
    KvComPtr<IWindowConnectionPoint> wc;
    ASSERT_EQ(f->QueryInterface(IID_IWindowConnectionPoint, (void **)&wc), S_OK);
    KvComPtr<IAlarmWindow> win;
    ASSERT_EQ(f->QueryInterface(IID_IAlarmWindow, (void **)&win), S_OK);
    ASSERT_EQ(win->PutItemsNumber(10), S_OK);
    LONG ids[] = {20, 31}, made = 0;
    ASSERT_EQ(wc->SetObservedProperties(cookie, 50, 2, ids, &made), S_OK);
    ASSERT_TRUE(eventually([&] { return sink->rec.count() && sink->rec.last().items.size() == 1; }, 20000, 20));
    KvComPtr<IAlarm> alarm;
    for (const ITEM &it : sink->rec.last().items)
      if (it.of(31) && it.of(31)->num == seq) alarm = it.alarm;
    ASSERT_TRUE(alarm);

    // From here on the logger does not tick: Alerthub holds what the client does for the next
    // tick, and its stop must hand it over all the same.
    ASSERT_EQ(warden.call("silence on"), "OK");
    std::string ticks = warden.call("state");
    BSTR op = SysAllocString(u"OPERATOR"), text = SysAllocString(u"level gauge checked on site");
    EXPECT_EQ(alarm->AcknowledgeEx(op), S_OK);
    EXPECT_EQ(alarm->set_LogEntry(100, LONG(seq), op, text), S_OK);
    SysFreeString(op);
    SysFreeString(text);
    EXPECT_NE(occ(uint32_t(seq)).find("state=3"), std::string::npos) << "sent without a tick: " << occ(uint32_t(seq));
    cp->Unadvise(cookie);
    ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 1), 0);
    ASSERT_EQ(hub.wait_exit(20000), 0) << hub.output();
    auto upto = [](const std::string &s) { return s.substr(0, s.find(" changes")); };
    EXPECT_EQ(upto(warden.call("state")), upto(ticks)) << "the logger ticked meanwhile";
  }
  // The logger has both, by OPERATOR.
  std::string o = occ(uint32_t(seq));
  EXPECT_NE(o.find("state=2"), std::string::npos) << o;
  EXPECT_NE(o.find("operator=\"OPERATOR\""), std::string::npos) << o;
  bool entry = false;
  for (const std::string &d : dump()) entry = entry || d.find("level gauge checked on site") != std::string::npos;
  EXPECT_TRUE(entry);

  ASSERT_EQ(warden.call("silence off"), "OK");
  ASSERT_TRUE(start_hub());
  ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();

  // A new client sees the alarm acknowledged by OPERATOR with its logbook entry.
  Watcher &w = watch({"-n", "-b", "50"});
  ASSERT_TRUE(w.watching()) << w.p.output();
  // The next change of the plant: the client's window shows it beside the alarm it took at once.
  ASSERT_EQ(warden.call("raise 101").rfind("OK seq=", 0), 0u);
  // The line of an alarm in the client's window, or "".
  auto line_of = [&](const std::string& head) {
    const std::string& o = w.p.output();
    size_t at = o.rfind(head);
    return at == std::string::npos ? std::string() : o.substr(at, o.find('\n', at) - at);
  };
  const std::string acked = "alarm 100 seq " + std::to_string(seq) + " | Acknowledged | operator OPERATOR | Level high | logbook ";
  EXPECT_TRUE(eventually([&] { return line_of(acked).find("level gauge checked on site") != std::string::npos; }, 30000,
                         20))
      << w.p.output();
  EXPECT_TRUE(eventually(
      [&] { return line_of("alarm 101 seq ").find(" | Active (Unack) | operator - | Door open | logbook") != std::string::npos; },
      30000, 20))
      << w.p.output();
}

// ---- 30 000 alarms at once: three windows of 1000, and a fourth client's status calls ----

TEST_F(Reliable, ThirtyThousandAlarmsReachThreeWindowsWhileStatusIsAnsweredWithinASecond) {
  const long kAlarms = 30000;
  for (int i = 0; i < 3; i++) watch({"-n", "-q", "-w", "1000", "-b", "200"});
  for (auto &w : watchers) ASSERT_TRUE(w->watching()) << w->p.output();

  KvComPtr<IAlarmServer> s = server();
  ASSERT_TRUE(s);
  KvComPtr<IConnectionPointContainer> c;
  KvComPtr<IConnectionPoint> cp;
  ASSERT_EQ(s->QueryInterface(IID_IConnectionPointContainer, (void **)&c), S_OK);
  ASSERT_EQ(c->FindConnectionPoint(IID_IServerShutdown, &cp), S_OK);
  KvComObject<CStatusSink> *sd = nullptr;
  KvComObject<CStatusSink>::CreateInstance(&sd);
  KvComPtr<IServerShutdown> keep(sd);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(keep.get(), &cookie), S_OK);

  std::string l = warden.call("flood " + std::to_string(kAlarms), 30000);
  ASSERT_EQ(l.rfind("OK flood 30000", 0), 0u) << l;
  auto all_there = [&] {
    for (auto &w : watchers)
      if (w->last_total() != kAlarms) return false;
    return true;
  };
  long calls = 0, slowest = 0;
  bool arrived = eventually(
      [&] {
        auto t0 = Clock::now();
        HRESULT hr = s->GetStatusEx(cookie);
        long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        calls++;
        slowest = std::max(slowest, ms);
        EXPECT_EQ(hr, S_OK);
        EXPECT_LT(ms, 1000) << "a status call took " << ms << " ms";
        return all_there();
      },
      50000, 20);
  for (auto &w : watchers) EXPECT_EQ(w->last_total(), kAlarms) << w->p.output().substr(0, 2000);
  EXPECT_TRUE(arrived);
  EXPECT_GE(calls, 3);
  std::printf("%ld status calls while the list arrived, the slowest %ld ms\n", calls, slowest);
  // Every window holds 1000 of them.
  for (auto &w : watchers)
    EXPECT_NE(w->p.output().find("window total=30000 ref=0 items=1000"), std::string::npos);
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
}

// ---- ten clients killed one by one during updates ----

class Killed : public Reliable {
 protected:
  std::string warden_config() override {
    std::string c = kConfig;
    for (int i = 1; i <= 40; i++) c += "alarm " + std::to_string(200 + i) + " group=PLANT \"Alarm " + std::to_string(i) + "\"\n";
    return c;
  }
};

TEST_F(Killed, TenClientsKilledOneByOneLeaveTheOthersReceivingAndNothingBehind) {
  // The client that stays; Alerthub's numbers with it only.
  Watcher &stay = watch({"-n", "-q", "-b", "50"});
  ASSERT_TRUE(stay.watching()) << stay.p.output();
  ASSERT_TRUE(eventually([&] { return stay.last_total() == 0; }, 20000, 20));
  std::string fds_then;
  int threads0 = threads(), fds0 = descriptors(&fds_then);
  ASSERT_GT(threads0, 0);

  std::vector<Watcher *> doomed;
  for (int i = 0; i < 10; i++) doomed.push_back(&watch({"-n", "-q", "-b", "50"}));
  for (Watcher *w : doomed) ASSERT_TRUE(w->watching()) << w->p.output();
  long raised = 0;
  auto raise = [&] {
    std::string r = warden.call("raise " + std::to_string(201 + raised % 40));
    if (r.rfind("OK", 0) == 0) raised++;
    return r;
  };
  // Each living client sees the total the logger has now.
  auto all_see = [&](size_t from) {
    return eventually(
        [&] {
          if (stay.last_total() != raised) return false;
          for (size_t i = from; i < doomed.size(); i++)
            if (doomed[i]->last_total() != raised) return false;
          return true;
        },
        20000, 20);
  };
  ASSERT_EQ(raise().rfind("OK", 0), 0u);
  ASSERT_TRUE(all_see(0));
  for (size_t i = 0; i < doomed.size(); i++) {
    // Killed in the middle of updates: alarms are coming in as it dies.
    raise();
    ::kill(doomed[i]->p.pid(), SIGKILL);
    raise();
    EXPECT_EQ(doomed[i]->p.wait_exit(10000), 128 + SIGKILL);
    raise();
    EXPECT_TRUE(all_see(i + 1)) << "after client " << i << " was killed: total " << raised << ", the one that stays saw "
                                << stay.last_total();
  }
  EXPECT_TRUE(eventually([&] { return threads() == threads0 && descriptors() == fds0; }, 20000, 50))
      << "threads " << threads() << " (first " << threads0 << "), descriptors " << descriptors() << " (first " << fds0
      << ")\nthen:\n" << fds_then << "now:\n" << [&] { std::string w; descriptors(&w); return w; }();
  EXPECT_TRUE(stay.p.running());
}

}  // namespace

}  // namespace reliability_test
