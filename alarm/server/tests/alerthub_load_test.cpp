// Alerthub under load from client processes: many clients changing their observations at once
// leave it answering, with no update thread behind, and stopping in order.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "alerthub_clients.h"

namespace alerthub_load_test {

namespace {

using namespace ahtest;

const std::string kRounds = std::string(KV_SOURCE_DIR) + "/alarm/server/tests/alerthub_rounds.py";
const std::string kWatch = std::string(KV_SOURCE_DIR) + "/alarm/server/tests/alerthub_watch.py";
const std::string kComTests = std::string(KV_SOURCE_DIR) + "/platform/com/tests";

long long ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Six client processes at once, each four times: two sinks advised on the present filter, 16
// observation changes sent without waiting, both unadvised, gone. Every client finishes, a new
// client is answered within a second afterwards, no update thread is left, and SIGTERM ends
// Alerthub in order.
TEST_F(FilterRun, ClientsChangingTheirObservationsAtOnceLeaveItServingAndStoppable) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  constexpr int kClients = 6;
  const int before = update_threads();
  auto t0 = std::chrono::steady_clock::now();
  // Never more update threads than each client's two cookies and the two it has just unadvised
  // (whose threads end as their last update comes back).
  std::atomic<bool> running{true};
  std::atomic<int> most{0};
  std::thread watch([&] {
    while (running) {
      int n = update_threads();
      if (n > most) most = n;
      std::this_thread::yield();
    }
  });
  std::vector<kvkit::Child> clients(kClients);
  for (kvkit::Child &c : clients) EXPECT_TRUE(c.start({"/usr/bin/python3", kRounds, kComTests, "4"}));
  for (kvkit::Child &c : clients) EXPECT_EQ(c.line(std::max<long long>(1000, 120000 - ms_since(t0))), "OK");
  for (kvkit::Child &c : clients) EXPECT_EQ(c.wait_exit(20000), 0);
  // A failed update says why in the log.
  if (HasFailure()) {
    std::string l = log();
    for (size_t at = l.find("hr =="); at != std::string::npos; at = l.find("hr ==", at + 1))
      std::printf("%s\n", l.substr(l.rfind('\n', at) + 1, l.find('\n', at) - l.rfind('\n', at) - 1).c_str());
  }
  const long long rounds_ms = ms_since(t0);
  running = false;
  watch.join();
  EXPECT_LE(most.load(), before + 4 * kClients);

  kvkit::Child other;
  ASSERT_TRUE(other.start({ALERTHUB_CLIENT, "hold"}));
  std::string l = other.line(30000);
  ASSERT_EQ(l.rfind("READY ", 0), 0u) << l;
  EXPECT_LT(std::stoll(l.substr(l.rfind(' ') + 1)), 1000) << "activation took (ms): " << l;
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(other.call("heartbeat", 30000), "OK 0x00000000");
  EXPECT_LT(ms_since(t1), 1000);
  other.send("quit");
  EXPECT_EQ(other.wait_exit(20000), 0);

  EXPECT_TRUE(threads_are(before)) << update_threads();
  std::printf("%d clients x 4 rounds in %lld ms, at most %d update threads, new client made its object in %s ms\n",
              kClients, rounds_ms, most.load(), l.substr(l.rfind(' ') + 1).c_str());
  ::kill(hub.pid(), SIGTERM);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
  EXPECT_EQ(hub_text(), "STOP");
}

}  // namespace

}  // namespace alerthub_load_test

namespace alerthub_load_test {

namespace {

using namespace ahtest;

// The resident memory of a process in kB, less its threads' stacks (anonymous mappings of the
// stack size): those come with the threads its COM workers grow by under load, up to their bound,
// not with what it keeps. 0 when it cannot be read.
long kept_kb(pid_t pid) {
  std::string status = kvkit::slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  long total = std::atol(status.c_str() + at + 6);
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  const long stack_kb = stack.rlim_cur == RLIM_INFINITY ? -1 : long(stack.rlim_cur / 1024);
  std::istringstream in(kvkit::slurp("/proc/" + std::to_string(pid) + "/smaps"));
  long size = 0;
  bool anonymous = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string first, perms, off, dev, inode, path;
    w >> first;
    if (first.back() != ':') {
      w >> perms >> off >> dev >> inode >> path;
      anonymous = path.empty();
    } else if (first == "Size:") {
      w >> size;
    } else if (first == "Rss:" && anonymous && size == stack_kb) {
      long kb = 0;
      w >> kb;
      total -= kb;
    }
  }
  return total;
}

// A sink that keeps only the total and the counts of the last window, none of its alarm objects
// (a client that holds them keeps them alive in Alerthub).
class CCountSink : public KvComObjectRoot, public IWindowNotifySinkKV722 {
 public:
  KVCOM_BEGIN_QI_MAP(CCountSink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_END_QI_MAP()
  std::mutex mu;
  size_t calls = 0;
  ULONG total = 0;
  std::vector<long> info;
  HRESULT OnWindowChanged(ULONG, ULONG t, SAFEARRAY **pinfo, SAFEARRAY **) override {
    std::vector<long> v;
    for (const VARIANT *e : elements(pinfo ? *pinfo : nullptr)) v.push_back(e->vt == VT_I4 ? e->lVal : -1);
    std::lock_guard<std::mutex> l(mu);
    calls++;
    total = t;
    info = v;
    return S_OK;
  }
  // The window's counts: info[0] is 1000, then the alarms by state 0 to 5, then the others.
  bool shows(ULONG at_least, int state) {
    std::lock_guard<std::mutex> l(mu);
    return calls && total >= at_least && info.size() == 8 && info[1 + state] == long(total);
  }
  bool empty() {
    std::lock_guard<std::mutex> l(mu);
    return calls && total == 0;
  }
  ULONG last_total() {
    std::lock_guard<std::mutex> l(mu);
    return total;
  }
};

// Alarms by the thousand go through Alerthub, raised, returned and acknowledged, while clients
// watch (this process, a client process that gives back the alarm objects of each window, and a
// Python one that keeps every one it is shown): what Alerthub keeps does not grow with them.
using AlarmCycles = FilterRun;

TEST_F(AlarmCycles, MemoryStaysLevelOverCyclesOfThousandsOfAlarms) {
  constexpr int kCycles = 20, kAlarms = 3000;
  std::vector<kvkit::Child> others(2);
  ASSERT_TRUE(others[0].start({ALERTHUB_CLIENT}));
  ASSERT_TRUE(others[1].start({"/usr/bin/python3", kWatch, kComTests}));
  for (kvkit::Child &c : others) {
    std::string l = c.line(30000);
    ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  }
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CCountSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  window(f.get())->PutItemsNumber(10);
  ASSERT_EQ(observe(f.get(), cookie, {20, 9}, 20), S_OK);
  auto shows = [&](const std::function<bool()> &test) { return eventually(test, 60000, 5); };
  BSTR op = kvcom_bstr_from_ansi("LOADTEST");
  long third = 0, last = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int cycle = 1; cycle <= kCycles; cycle++) {
    SCOPED_TRACE(cycle);
    std::string l = warden.call("flood " + std::to_string(kAlarms), 20000);
    ASSERT_EQ(l.rfind("OK flood 3000", 0), 0u) << l;
    ASSERT_TRUE(shows([&] { return sink->shows(kAlarms, 3); })) << sink->last_total();
    for (int aid = 101; aid <= 110; aid++) ASSERT_EQ(warden.call("clear " + std::to_string(aid)), "OK");
    ASSERT_TRUE(shows([&] { return sink->shows(kAlarms, 1); })) << sink->last_total();
    ASSERT_EQ(f->Acknowledge(op, nullptr), S_OK);
    ASSERT_TRUE(shows([&] { return sink->empty(); })) << sink->last_total();
    if (cycle == 3) third = kept_kb(hub.pid());
    if (cycle == kCycles) last = kept_kb(hub.pid());
  }
  SysFreeString(op);
  for (kvkit::Child &c : others) EXPECT_NE(c.call("windows", 5000), "OK 0");
  std::printf("%d cycles of %d alarms in %lld ms; Alerthub's memory after the third %ld kB, after the last %ld kB\n",
              kCycles, kAlarms, ms_since(t0), third, last);
  ASSERT_GT(third, 0);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps freed memory in quarantine (up to 256 MB) to catch late uses:
  // what it holds says nothing of what Alerthub keeps. The cycles still run, under its checks.
  std::printf("sanitized build: the memory bound is not checked\n");
#else
  EXPECT_LE(last, third + third / 10);
#endif
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
  for (kvkit::Child &c : others) c.send("quit");
}

}  // namespace

}  // namespace alerthub_load_test

namespace alerthub_load_test {

namespace {

using namespace ahtest;

// The object's identity (its IUnknown), for comparing.
const void *identity(IAlarm *a) {
  KvComPtr<IUnknown> u;
  if (a) a->QueryInterface(IID_IUnknown, (void **)&u);
  return u.get();
}

// An alarm that stays in the window is shown by one alarm object from update to update, which
// follows the alarm's state: acknowledged through it once, it queues nothing more; an alarm that
// left the window and comes back gets an object of its own.
TEST_F(FilterRun, AnAlarmKeepsItsObjectWhileItStaysInTheWindow) {
  KvComPtr<IAlarmFilter> f = make_filter();
  ASSERT_TRUE(f);
  auto sink = make_sink<CKvSink>();
  DWORD cookie = advise(f.get(), static_cast<IWindowNotifySinkKV722 *>(sink.get()), IID_IWindowNotifySinkKV722);
  ASSERT_EQ(observe(f.get(), cookie, {20, 9}), S_OK);
  window(f.get())->PutItemsNumber(3);
  ASSERT_EQ(f->Sort(20, 1), S_OK);
  ASSERT_TRUE(fired_total(f.get(), cookie, sink->rec, 10));
  CALL first = sink->rec.last();
  ASSERT_EQ(first.items.size(), 3u);
  ASSERT_EQ(f->FireUpdate(cookie), S_OK);
  CALL second = sink->rec.last();
  ASSERT_EQ(second.items.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(identity(first.items[i].alarm.get()), identity(second.items[i].alarm.get())) << i;

  BSTR op = kvcom_bstr_from_ansi("OPK");
  ASSERT_EQ(first.items[0].alarm->AcknowledgeEx(op), S_OK);
  ASSERT_TRUE(eventually([&] {
    return f->FireUpdate(cookie) == S_OK && sink->rec.last().items.size() == 3 &&
           sink->rec.last().items[0].of(9)->text == "Acknowledged";
  }, 20000, 20));
  CALL acked = sink->rec.last();
  EXPECT_EQ(identity(acked.items[0].alarm.get()), identity(first.items[0].alarm.get()));
  int before = requests_of(7);  // the acknowledgement requests the logger received
  ASSERT_EQ(first.items[0].alarm->AcknowledgeEx(op), S_OK);  // its record is the acknowledged one now
  ASSERT_EQ(first.items[1].alarm->AcknowledgeEx(op), S_OK);
  EXPECT_TRUE(eventually([&] { return occ(seqs[1]).find("state=2") != std::string::npos; }, 20000, 20));
  EXPECT_EQ(requests_of(7), before + 1);
  SysFreeString(op);

  // Scrolled away and back: new objects.
  window(f.get())->PutReferencePoint(5);
  ASSERT_EQ(f->FireUpdate(cookie), S_OK);
  window(f.get())->PutReferencePoint(0);
  ASSERT_EQ(f->FireUpdate(cookie), S_OK);
  CALL back = sink->rec.last();
  ASSERT_EQ(back.items.size(), 3u);
  EXPECT_NE(identity(back.items[2].alarm.get()), identity(first.items[2].alarm.get()));
  EXPECT_EQ(point(f.get(), IID_IWindowNotifySinkKV722)->Unadvise(cookie), S_OK);
}

}  // namespace

}  // namespace alerthub_load_test
