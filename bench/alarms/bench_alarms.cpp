// bench_alarms: how fast alarms travel from the plant to a client of Alerthub, against what the
// kernel carries between two processes, all in one run on one kernel application.
//
//   floor    records per second of the kernel's mailbox round trip between two task processes in
//            blocks of 126 alarm records (500 bytes each), the block the logger answers in;
//   road     records per second from the tag change the logger stand-in alarms on to the window
//            event of a client connected to Alerthub (this process) that shows them all, for 100,
//            1 000 and 10 000 alarms raised by one change;
//   latency  of one alarm from its tag change to the client's window (median, 95 %), against one
//            mailbox round trip of one alarm record.
//
// It prints the ratios; the target is that 1 000 alarms reach at least 1/50 of the floor. The
// client's window is updated every 10 ms (its buffer time), which the latency includes.
//
//   bench_alarms [-r ROUNDS]      ROUNDS of each road size (default 3)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ctgen.h"
#include "kvalarmserver.h"
#include "kvapp.h"
#include "kvcom.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace {

using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_ASEC, T_POLL, T_REQ, T_RSP, T_TRIG, T_BOX };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
enum { E_WARDEN = 0, E_HUB = 1 };

constexpr int kRecords = 126, kRecordSize = 500;
const int kSizes[] = {100, 1000, 10000};  // alarms raised by one change of TRIG[0..2]; TRIG[3] one

double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_alarms: %s\n", why.c_str());
  return 1;
}

// The window's total as the client's sink last got it.
class CTotalSink : public KvComObjectRoot, public IWindowNotifySinkKV722 {
 public:
  KVCOM_BEGIN_QI_MAP(CTotalSink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_END_QI_MAP()
  HRESULT OnWindowChanged(ULONG, ULONG total, SAFEARRAY**, SAFEARRAY**) override {
    std::lock_guard<std::mutex> l(mu);
    last = long(total);
    cv.notify_all();
    return S_OK;
  }
  // Waits (at most ms) until the window shows `total` alarms.
  bool wait_total(long total, int ms) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return last == total; });
  }
  std::mutex mu;
  std::condition_variable cv;
  long last = -1;
};

// Reaps `pid`, which is to end by itself within `ms`; one that does not is killed.
void reap(pid_t pid, int ms) {
  int st = 0;
  if (kvkit::eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms, 5)) return;
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
}

// The wait, at most `ms`, for the next message in mailbox `mbx` of `task` into `m`: false when
// none came in time, when the kernel refused, or when `alive` says the other side is gone.
template <class Alive>
bool read_within(int16_t task, uint32_t mbx, MBXMSG& m, int ms, Alive alive) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    MBXMSG r = m;
    if (kv_read_mbx(task, mbx, &r, 0) == 0) {
      m = r;
      return true;
    }
    if (kv_get_errno(task) != KV_E_MBXEMPTY || !alive()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    int pos = 0;
    KV_VALUE v{};
    // A slice times out while the other side is only slow; the overall limit decides.
    if (kv_change_wait_for(task, &mbx, 1, &pos, &v, uint32_t(std::min<long long>(left, 100))) < 0 &&
        kv_get_errno(task) != KV_E_TIMEOUT)
      return false;
  }
}

// Mailbox round trips between this process (task BENCH) and a child task: `size`-byte messages;
// the time of each round trip in ms. A round trip that takes longer than the limit ends the
// measurement (fewer times than asked); the child ends when its parent stops asking.
std::vector<double> mailbox_rounds(kvkit::TestApp& app, int16_t me, size_t size, int rounds) {
  constexpr int kRoundTripLimitMs = 10000, kEchoSilenceMs = 20000;
  std::vector<double> out;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    int id = kv_register_task_in("ECHO", "mailbox echo", app.name().c_str(), "D1", "U1");
    if (id < 0) _exit(1);
    std::vector<char> body(size);
    uint32_t in = tag(T_BOX, 1), back = tag(T_BOX, 0);
    int rc = 0;
    for (int i = 0; i < rounds + 10 && rc == 0; i++) {
      MBXMSG m{body.data(), uint16_t(body.size()), 0, 0, 0, 0, 0, 0};
      if (!read_within(int16_t(id), in, m, kEchoSilenceMs, [&] { return getppid() == parent; })) {
        rc = 2;
        break;
      }
      MBXMSG r{body.data(), uint16_t(body.size()), uint16_t(body.size()), 0, 1, 0, 0, int16_t(id)};
      if (kv_write_mbx(int16_t(id), back, &r) < 0) rc = 3;
    }
    kv_exit_task(int16_t(id));
    _exit(rc);
  }
  if (child < 0) return out;
  bool done = true, reaped = false;
  std::vector<char> body(size, 'a');
  uint32_t to = tag(T_BOX, 1), from = tag(T_BOX, 0);
  for (int i = 0; i < rounds + 10; i++) {
    auto t0 = Clock::now();
    MBXMSG m{body.data(), uint16_t(body.size()), uint16_t(body.size()), 0, 1, 0, 0, me};
    MBXMSG r{body.data(), uint16_t(body.size()), 0, 0, 0, 0, 0, 0};
    auto alive = [&] {
      int st = 0;
      reaped = waitpid(child, &st, WNOHANG) == child;
      return !reaped;
    };
    if (kv_write_mbx(me, to, &m) < 0 || !read_within(me, from, r, kRoundTripLimitMs, alive)) {
      done = false;
      break;
    }
    if (i >= 10) out.push_back(since_ms(t0));
  }
  if (reaped) return out;
  if (!done) kill(child, SIGKILL);
  reap(child, 5000);
  return out;
}

std::string warden_config() {
  std::string c = "lan 1\nperiod 1000\nasec global 10\npoll POLL\nsrvreq SRVREQ\nsrvrsp SRVRSP\n"
                  "group BENCH noack \"Benchmark alarms\"\n";
  uint32_t aid = 1;
  for (int k = 0; k < 4; k++) {
    int n = k < 3 ? kSizes[k] : 1;
    for (int i = 0; i < n; i++, aid++)
      c += "alarm " + std::to_string(aid) + " tag=TRIG[" + std::to_string(k) + "] above=0 group=BENCH \"Alarm " +
           std::to_string(aid) + "\"\n";
  }
  return c;
}

int run(int rounds) {
  KVA_DEF def = kvkit::app_def({{"STATUS", KV_ANALOG, 2, 0, 0},
                                {"TEXT", KV_MESSAGE, 2, 80, 0},
                                {"ASEC", KV_ANALOG, 1, 0, 0},
                                {"POLL", KV_LONG, 1, 0, 0},
                                {"SRVREQ", KV_MAILBOX, 1, 0, 0},
                                {"SRVRSP", KV_MAILBOX, 1, 0, 1},
                                {"TRIG", KV_LONG, 4, 0, 0},
                                {"BOX", KV_MAILBOX, 2, 0, 0}});
  def.maxmbx = 64;
  kvkit::TestApp app("ALB", def, "benchalarms");
  if (!app.ok()) return fail("no kernel application: " + app.error());
  const std::string dir = app.dir();
  std::map<std::string, std::string> env = {{"KVREGISTRY", dir + "/registry"}, {"KVCOMDIR", dir + "/com"},
                                            {"KVSVC_RUNDIR", dir + "/run"}, {"KVEVENTLOG", dir + "/events.log"}};
  for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  std::filesystem::create_directories(dir + "/registry");
  int16_t me = int16_t(app.register_task("BENCH", "the benchmark", "D1", "U1"));
  if (me < 0) return fail("cannot register");

  ctgen::CtFile g(0x200);
  g.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
  g.write(app.app_dir() + "/d1/ct/global.ct");
  ctgen::CtFile s(0x200);
  s.table(0, "ALSRV").fields("req:u32 rsp:u32 poll:u32").row({tag(T_REQ), tag(T_RSP), tag(T_POLL)});
  s.write(app.app_dir() + "/d1/ct/al_srv.ct");
  std::ofstream(app.path("warden.cfg")) << warden_config();
  if (app.define_task("U1", "D1", "WARDEN", "", tag(T_STAT, E_WARDEN), tag(T_TEXT, E_WARDEN)) < 0 ||
      app.define_task("U1", "D1", "ALERTHUB", "", tag(T_STAT, E_HUB), tag(T_TEXT, E_HUB)) < 0)
    return fail("cannot define the task entries");
  const std::string bin = KV_BIN_DIR, home = std::string(KV_SOURCE_DIR) + "/kvhome";
  kvkit::Program reg;
  if (!reg.start({bin + "/alerthub", "-RegServer"}, env) || reg.wait_exit(20000) != 0)
    return fail("Alerthub is not registered: " + reg.output());

  // The floor first, while nothing else runs.
  std::vector<double> block = mailbox_rounds(app, me, size_t(kRecords) * kRecordSize + 16, 200);
  std::vector<double> one = mailbox_rounds(app, me, kRecordSize + 16, 1000);
  if (block.size() < 100 || one.size() < 500) return fail("the mailbox round trips did not complete");
  double block_ms = percentile(block, 0.5), one_ms = percentile(one, 0.5);
  double floor_rate = kRecords / (block_ms / 1000.0);

  kvkit::Child warden;
  if (!warden.start({bin + "/warden"}, app.env("U1", "D1", app.app_dir())) || warden.line(30000).rfind("READY", 0) != 0)
    return fail("the logger stand-in did not start");
  kvkit::Program hub;
  auto he = app.env("U1", "D1", home);
  for (auto& [k, v] : env) he[k] = v;
  if (!hub.start({bin + "/alerthub"}, he)) return fail("Alerthub did not start");
  if (!kvkit::eventually([&] { return kvkit::read_int(me, tag(T_STAT, E_HUB)) == 1; }, 30000, 20))
    return fail("Alerthub is not running: " + hub.output());

  int rc = 0;
  {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvps_register_KVALARMSERVERLib();
    CLSID clsid;
    KvComPtr<IAlarmServer> server;
    kvkit::eventually(
        [&] {
          return CLSIDFromProgID(u"KV.AlarmServer", &clsid) == S_OK &&
                 CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void**)&server) == S_OK;
        },
        30000, 20);
    KvComPtr<IAlarmFilter> f;
    KvComObject<CTotalSink>* sink = nullptr;
    KvComObject<CTotalSink>::CreateInstance(&sink);
    KvComPtr<IWindowNotifySinkKV722> keep(sink);
    KvComPtr<IConnectionPointContainer> c;
    KvComPtr<IConnectionPoint> cp;
    KvComPtr<IWindowConnectionPoint> wc;
    KvComPtr<IAlarmWindow> w;
    DWORD cookie = 0;
    LONG ids[] = {20}, made = 0;
    if (!server || server->GetPresentFilter(&f) != S_OK || f->QueryInterface(IID_IConnectionPointContainer, (void**)&c) != S_OK ||
        c->FindConnectionPoint(IID_IWindowNotifySinkKV722, &cp) != S_OK || cp->Advise(keep.get(), &cookie) != S_OK ||
        f->QueryInterface(IID_IAlarmWindow, (void**)&w) != S_OK || w->PutItemsNumber(10) != S_OK ||
        f->QueryInterface(IID_IWindowConnectionPoint, (void**)&wc) != S_OK ||
        wc->SetObservedProperties(cookie, 10, 1, ids, &made) != S_OK || !sink->wait_total(0, 30000)) {
      rc = fail("the client does not observe the present alarms");
    }
    auto set = [&](int k, int32_t v) {
      uint32_t t = tag(T_TRIG, k);
      return kv_write(me, &t, 1, &v) == 0;
    };
    std::printf("floor: mailbox round trip of %d records (%d bytes): median %.3f ms, %.0f records/s\n", kRecords,
                kRecords * kRecordSize, block_ms, floor_rate);
    std::printf("       mailbox round trip of one record: median %.3f ms\n", one_ms);
    double rate_1000 = 0;
    for (int k = 0; k < 3 && rc == 0; k++) {
      std::vector<double> ms;
      for (int r = 0; r < rounds && rc == 0; r++) {
        auto t0 = Clock::now();
        if (!set(k, 1) || !sink->wait_total(kSizes[k], 120000)) rc = fail("the alarms did not reach the window");
        ms.push_back(since_ms(t0));
        if (!set(k, 0) || !sink->wait_total(0, 120000)) rc = fail("the alarms did not leave the window");
      }
      if (rc) break;
      double med = percentile(ms, 0.5), rate = kSizes[k] / (med / 1000.0);
      if (kSizes[k] == 1000) rate_1000 = rate;
      std::printf("road:  %5d alarms by one change: median %8.1f ms, %8.0f records/s, 1/%.1f of the floor\n", kSizes[k],
                  med, rate, floor_rate / rate);
    }
    if (rc == 0) {
      std::vector<double> ms;
      for (int r = 0; r < 30 && rc == 0; r++) {
        auto t0 = Clock::now();
        if (!set(3, 1) || !sink->wait_total(1, 30000)) rc = fail("the alarm did not reach the window");
        ms.push_back(since_ms(t0));
        if (!set(3, 0) || !sink->wait_total(0, 30000)) rc = fail("the alarm did not leave the window");
      }
      if (rc == 0) {
        double med = percentile(ms, 0.5), p95 = percentile(ms, 0.95);
        std::printf("latency: one alarm, tag change to window: median %.1f ms, 95 %% %.1f ms = %.0f and %.0f mailbox round trips\n",
                    med, p95, med / one_ms, p95 / one_ms);
        bool met = rate_1000 * 50 >= floor_rate;
        std::printf("target: 1000 alarms at least 1/50 of the floor: %s (1/%.1f)\n", met ? "met" : "NOT met",
                    floor_rate / rate_1000);
      }
    }
    if (cp) cp->Unadvise(cookie);
    wc.reset();
    w.reset();
    cp.reset();
    c.reset();
    f.reset();
    server.reset();
    keep.reset();
    CoUninitialize();
  }
  kv_signal_task(me, "ALERTHUB", 1);
  if (hub.wait_exit(20000) != 0) std::fprintf(stderr, "bench_alarms: Alerthub: %s\n", hub.output().c_str());
  warden.send("quit");
  if (!warden.reaped(5000)) warden.kill();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  if (argc == 3 && !std::strcmp(argv[1], "-r") && std::atoi(argv[2]) > 0 && std::atoi(argv[2]) <= 100)
    rounds = std::atoi(argv[2]);
  else if (argc != 1) {
    std::fprintf(stderr, "usage: bench_alarms [-r ROUNDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return run(rounds);
}
