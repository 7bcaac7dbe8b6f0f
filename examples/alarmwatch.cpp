// alarmwatch: a small client of the alarm server, as an operator's screen would use it. It makes
// the alarm server object, takes the present filter, observes its window and prints every change
// of it with the time; it acknowledges each alarm it has not seen before, after a delay, and can
// print the present-alarm report on a printer when the first new alarm is shown. It runs until
// SIGTERM, SIGINT, the end of its standard input with -i, or the server's shutdown request; a
// server lost without one (its heart beat fails) is made and observed again once it is back.
//
//   alarmwatch [-a MS | -n] [-o OPERATOR] [-w ITEMS] [-b MS] [-p PRINTER] [-q] [-i] [-t SECONDS]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvalarmserver.h"
#include "kvcom.h"

namespace {

// Observed properties, in the order they are printed.
enum : LONG {
  P_AID = 20, P_SEQ = 31, P_STATUS = 9, P_OPERATOR = 27, P_MESSAGE = 7, P_LOGBOOK = 30, P_VAR1 = 23, P_TAG = 19,
  P_PRIORITY = 16, P_INITIAL = 13, P_STATE = 1, P_GROUP = 21,
};

struct OPTIONS {
  long ack_ms = 2000;  // -1: never
  std::string op = "OPERATOR";
  ULONG items = 10;
  DWORD buffer_ms = 100;
  std::string printer;
  bool quiet = false;
  bool watch_input = false;
  long start_s = 30;
};

using Clock = std::chrono::steady_clock;

// What the window sink hands to the main thread: alarms to acknowledge, the first-shown report.
struct STATE {
  std::mutex mu;
  std::condition_variable cv;
  struct Due {
    Clock::time_point at;
    LONG aid, seq;
    KvComPtr<IAlarm> alarm;
  };
  std::vector<Due> due;
  std::map<std::pair<LONG, LONG>, bool> seen;  // (AID, SEQ) of every alarm shown
  bool print_now = false;
  bool printed = false;
  std::string last;  // the window as last printed
};

OPTIONS g_opt;
STATE g_state;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_shutdown{false};
std::mutex g_out;

void on_signal(int) { g_stop = true; }

// "HH:MM:SS.mmm " of the wall clock.
std::string stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  char b[32];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld ", t.tm_hour, t.tm_min, t.tm_sec, long(ts.tv_nsec / 1000000));
  return b;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> l(g_out);
  std::fputs((stamp() + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", unsigned(hr));
  return b;
}

// A call's result in words: "done", or "failed" with its code.
std::string result(HRESULT hr) { return hr == S_OK ? "done" : "failed (" + hex(hr) + ")"; }

// The VT_ARRAY|VT_VARIANT elements of a safe array; empty for anything else (the data come from
// another process: nothing is read before its type and bounds are known).
std::vector<const VARIANT*> elements(SAFEARRAY* sa) {
  std::vector<const VARIANT*> out;
  VARTYPE vt = 0;
  if (!sa || FAILED(SafeArrayGetVartype(sa, &vt)) || vt != VT_VARIANT) return out;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(sa, 1, &lo)) || FAILED(SafeArrayGetUBound(sa, 1, &hi)) || hi < lo) return out;
  VARIANT* d = nullptr;
  if (FAILED(SafeArrayAccessData(sa, reinterpret_cast<void**>(&d))) || !d) return out;
  for (LONG i = 0; i <= hi - lo; i++) out.push_back(&d[i]);
  SafeArrayUnaccessData(sa);
  return out;
}

const VARIANT* inner(const VARIANT* v, size_t n, std::vector<const VARIANT*>* out) {
  if (!v || v->vt != (VT_ARRAY | VT_VARIANT)) return nullptr;
  *out = elements(v->parray);
  return out->size() == n ? v : nullptr;
}

std::string text_of(const VARIANT& v) {
  if (v.vt == VT_BSTR) return kvcom_bstr_to_ansi(v.bstrVal);
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  return "";
}

// One alarm of a window: its position, object and values by property.
struct ITEM {
  KvComPtr<IAlarm> alarm;
  std::map<LONG, std::string> values;
  LONG num(LONG id) const {
    auto it = values.find(id);
    return it == values.end() ? -1 : std::atol(it->second.c_str());
  }
  std::string val(LONG id) const {
    auto it = values.find(id);
    return it == values.end() || it->second.empty() ? "-" : it->second;
  }
  // The message with its fields $VA1$ .. $VA4$ replaced by the alarm's variable texts, as a
  // viewer shows it.
  std::string message() const {
    std::string m = val(P_MESSAGE), out;
    for (size_t i = 0; i < m.size(); i++) {
      if (m.compare(i, 3, "$VA") == 0 && i + 4 < m.size() && m[i + 3] >= '1' && m[i + 3] <= '4' && m[i + 4] == '$') {
        auto it = values.find(P_VAR1 + (m[i + 3] - '1'));
        if (it != values.end()) out += it->second;
        i += 4;
      } else {
        out += m[i];
      }
    }
    return out;
  }
};

std::vector<ITEM> decode(SAFEARRAY* sa) {
  std::vector<ITEM> out;
  for (const VARIANT* e : elements(sa)) {
    std::vector<const VARIANT*> triple;
    if (!inner(e, 3, &triple)) continue;
    ITEM it;
    if (triple[1]->vt == VT_UNKNOWN && triple[1]->punkVal)
      triple[1]->punkVal->QueryInterface(IID_IAlarm, reinterpret_cast<void**>(&it.alarm));
    std::vector<const VARIANT*> pairs;
    if (triple[2]->vt == (VT_ARRAY | VT_VARIANT)) pairs = elements(triple[2]->parray);
    for (const VARIANT* p : pairs) {
      std::vector<const VARIANT*> pair;
      if (inner(p, 2, &pair) && pair[0]->vt == VT_I4) it.values[pair[0]->lVal] = text_of(*pair[1]);
    }
    out.push_back(std::move(it));
  }
  return out;
}

class CWindowSink : public KvComObjectRoot, public IWindowNotifySinkKV722 {
 public:
  KVCOM_BEGIN_QI_MAP(CWindowSink)
  KVCOM_QI_ENTRY(IWindowNotifySinkKV722)
  KVCOM_END_QI_MAP()
  HRESULT OnWindowChanged(ULONG ref, ULONG total, SAFEARRAY**, SAFEARRAY** items) override {
    std::vector<ITEM> list = decode(items ? *items : nullptr);
    std::string head = "window total=" + std::to_string(total) + " ref=" + std::to_string(ref) +
                       " items=" + std::to_string(list.size());
    if (!g_opt.quiet) {
      for (const ITEM& it : list)
        head += "\n    alarm " + it.val(P_AID) + " seq " + it.val(P_SEQ) + " | " + it.val(P_STATUS) + " | operator " +
                it.val(P_OPERATOR) + " | " + it.message() + " | logbook " + it.val(P_LOGBOOK);
    }
    std::lock_guard<std::mutex> l(g_state.mu);
    // The server fires after every buffer time; only a window that changed is printed.
    if (head != g_state.last) say(head);
    g_state.last = head;
    for (const ITEM& it : list) {
      auto key = std::make_pair(it.num(P_AID), it.num(P_SEQ));
      if (key.first < 0 || g_state.seen.count(key)) continue;
      g_state.seen[key] = true;
      if (!g_state.printed && !g_opt.printer.empty()) g_state.print_now = true;
      if (g_opt.ack_ms >= 0 && it.alarm && it.val(P_STATUS).find("Unack") != std::string::npos)
        g_state.due.push_back({Clock::now() + std::chrono::milliseconds(g_opt.ack_ms), key.first, key.second, it.alarm});
    }
    g_state.cv.notify_all();
    return S_OK;
  }
};

class CShutdownSink : public KvComObjectRoot, public IServerShutdown {
 public:
  KVCOM_BEGIN_QI_MAP(CShutdownSink)
  KVCOM_QI_ENTRY(IServerShutdown)
  KVCOM_END_QI_MAP()
  HRESULT ShutdownRequest(BSTR reason) override {
    say("the alarm server shuts down: " + kvcom_bstr_to_ansi(reason));
    g_shutdown = true;
    g_state.cv.notify_all();
    return S_OK;
  }
};

template <class T, class I>
KvComPtr<I> make() {
  KvComObject<T>* p = nullptr;
  KvComObject<T>::CreateInstance(&p);
  return KvComPtr<I>(static_cast<I*>(p));
}

KvComPtr<IConnectionPoint> point(IUnknown* o, REFIID iid) {
  KvComPtr<IConnectionPointContainer> c;
  KvComPtr<IConnectionPoint> p;
  if (o->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&c)) == S_OK)
    c->FindConnectionPoint(iid, &p);
  return p;
}

int usage() {
  std::fprintf(stderr,
               "usage: alarmwatch [-a MS | -n] [-o OPERATOR] [-w ITEMS] [-b MS] [-p PRINTER] [-q] [-i] [-t SECONDS]\n"
               "  -a MS      acknowledge a new alarm after MS ms (default 2000); -n never\n"
               "  -o NAME    the operator who acknowledges (default OPERATOR)\n"
               "  -w ITEMS   alarms in the window (default 10)   -b MS  buffer time of updates (default 100)\n"
               "  -p NAME    print the present alarms on printer NAME when the first new alarm is shown\n"
               "  -q         print the window's totals only      -i     end with the end of standard input\n"
               "  -t SECONDS how long to try making the alarm server (default 30)\n");
  return 2;
}

bool number(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int parse(int argc, char** argv) {
  int c;
  long v = 0;
  while ((c = getopt(argc, argv, "a:no:w:b:p:qit:")) != -1) {
    switch (c) {
      case 'a': if (!number(optarg, 0, 3600000, &g_opt.ack_ms)) return usage(); break;
      case 'n': g_opt.ack_ms = -1; break;
      case 'o':
        if (!*optarg || std::strlen(optarg) > 8) return usage();  // the logger keeps 8 characters
        g_opt.op = optarg;
        break;
      case 'w': if (!number(optarg, 1, 100000, &v)) return usage(); g_opt.items = ULONG(v); break;
      case 'b': if (!number(optarg, 0, 60000, &v)) return usage(); g_opt.buffer_ms = DWORD(v); break;
      case 'p': g_opt.printer = optarg; break;
      case 'q': g_opt.quiet = true; break;
      case 'i': g_opt.watch_input = true; break;
      case 't': if (!number(optarg, 1, 3600, &g_opt.start_s)) return usage(); break;
      default: return usage();
    }
  }
  return optind == argc ? 0 : usage();
}

// The alarm server object: the server refuses while its alarm task is not up yet, so it is
// asked again until the time given.
KvComPtr<IAlarmServer> make_server() {
  CLSID clsid;
  KvComPtr<IAlarmServer> s;
  HRESULT hr = E_FAIL;
  auto end = Clock::now() + std::chrono::seconds(g_opt.start_s);
  while (!g_stop) {
    hr = CLSIDFromProgID(u"KV.AlarmServer", &clsid);
    if (hr == S_OK) hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, reinterpret_cast<void**>(&s));
    if (hr == S_OK && s) return s;
    if (Clock::now() >= end) break;
    std::unique_lock<std::mutex> l(g_state.mu);
    g_state.cv.wait_for(l, std::chrono::milliseconds(100));
  }
  say("cannot make the alarm server: " + hex(hr));
  return s;
}

void acknowledge(STATE::Due& d) {
  BSTR op = kvcom_bstr_from_ansi(g_opt.op.c_str());
  HRESULT hr = d.alarm->AcknowledgeEx(op);
  SysFreeString(op);
  say("acknowledged alarm " + std::to_string(d.aid) + " seq " + std::to_string(d.seq) + " as " + g_opt.op + ": " +
      result(hr));
}

void print_report(IAlarmFilter* f) {
  KvComPtr<IBasicPrint> p;
  HRESULT hr = f->QueryInterface(IID_IBasicPrint, reinterpret_cast<void**>(&p));
  // One line per alarm: its number and occurrence, time, state, priority, group, tag, level and
  // message.
  std::vector<LONG> ids = {P_AID, P_SEQ, P_INITIAL, P_STATE, P_PRIORITY, P_GROUP, P_TAG, P_VAR1, P_MESSAGE};
  if (hr == S_OK) hr = p->SetPrintedProperties(ULONG(ids.size()), ids.data());
  if (hr == S_OK) {
    BSTR host = SysAllocString(u"\\\\");
    BSTR name = kvcom_bstr_from_ansi(g_opt.printer.c_str());
    hr = p->Print(host, name);
    SysFreeString(host);
    SysFreeString(name);
  }
  say("printed the present alarms on " + g_opt.printer + ": " + result(hr));
}

// What the client holds of one alarm server: the server object with its shutdown sink, and the
// present filter with its observed window sink.
struct SESSION {
  KvComPtr<IAlarmServer> server;
  KvComPtr<IServerShutdown> shutdown;
  KvComPtr<IConnectionPoint> sp;
  DWORD scookie = 0;
  KvComPtr<IAlarmFilter> f;
  KvComPtr<IWindowNotifySinkKV722> sink;
  KvComPtr<IConnectionPoint> fp;
  DWORD cookie = 0;
};

// Makes the server object and observes its present filter; 0, or 1 after saying why not.
int connect(SESSION* s) {
  s->server = make_server();
  if (!s->server) return 1;
  s->shutdown = make<CShutdownSink, IServerShutdown>();
  s->sp = point(s->server.get(), IID_IServerShutdown);
  if (!s->sp || s->sp->Advise(s->shutdown.get(), &s->scookie) != S_OK) return say("cannot advise the shutdown sink"), 1;
  HRESULT hr = s->server->GetPresentFilter(&s->f);
  if (hr != S_OK || !s->f) return say("no present filter: " + hex(hr)), 1;
  s->sink = make<CWindowSink, IWindowNotifySinkKV722>();
  s->fp = point(s->f.get(), IID_IWindowNotifySinkKV722);
  if (!s->fp || s->fp->Advise(s->sink.get(), &s->cookie) != S_OK) return say("cannot advise the window sink"), 1;
  KvComPtr<IAlarmWindow> w;
  KvComPtr<IWindowConnectionPoint> wc;
  std::vector<LONG> ids = {P_AID, P_SEQ, P_STATUS, P_OPERATOR, P_MESSAGE, P_LOGBOOK, P_VAR1, P_VAR1 + 1, P_VAR1 + 2,
                           P_VAR1 + 3};
  if (g_opt.quiet) ids.resize(3);  // what the acknowledgement needs
  LONG made = 0;
  if (s->f->QueryInterface(IID_IAlarmWindow, reinterpret_cast<void**>(&w)) != S_OK || w->PutItemsNumber(g_opt.items) != S_OK ||
      s->f->QueryInterface(IID_IWindowConnectionPoint, reinterpret_cast<void**>(&wc)) != S_OK ||
      (hr = wc->SetObservedProperties(s->cookie, g_opt.buffer_ms, ULONG(ids.size()), ids.data(), &made)) != S_OK)
    return say("cannot observe the present filter: " + hex(hr)), 1;
  say("watching the present alarms (pid " + std::to_string(getpid()) + ")");
  s->f->FireUpdate(s->cookie);
  return 0;
}

// The heart beat: the server takes it while it and the connection to it live.
constexpr auto kBeat = std::chrono::seconds(1);

int run() {
  SESSION s;
  if (connect(&s)) return 1;

  std::thread input;
  if (g_opt.watch_input) {
    input = std::thread([] {
      char b[256];
      while (read(0, b, sizeof b) > 0) {
      }
      g_stop = true;
      g_state.cv.notify_all();
    });
    input.detach();
  }
  auto next_beat = Clock::now() + kBeat;
  while (!g_stop && !g_shutdown) {
    std::vector<STATE::Due> now;
    bool print = false;
    {
      std::unique_lock<std::mutex> l(g_state.mu);
      // A signal sets the flag without a notification: the wait is short.
      g_state.cv.wait_for(l, std::chrono::milliseconds(50));
      for (auto it = g_state.due.begin(); it != g_state.due.end();) {
        if (it->at <= Clock::now()) {
          now.push_back(std::move(*it));
          it = g_state.due.erase(it);
        } else {
          ++it;
        }
      }
      if (g_state.print_now) {
        g_state.print_now = false;
        g_state.printed = true;
        print = true;
      }
    }
    if (print) print_report(s.f.get());
    for (STATE::Due& d : now) acknowledge(d);
    if (Clock::now() < next_beat) continue;
    next_beat = Clock::now() + kBeat;
    HRESULT hr = s.server->GetStatusEx(s.scookie);
    if (hr == S_OK) continue;
    // A server that is killed sends no shutdown request: the failed heart beat tells. What it
    // held is gone with it; the restarted server is made and observed again.
    say("the alarm server is lost (heart beat " + hex(hr) + "): connecting again");
    {
      std::lock_guard<std::mutex> l(g_state.mu);
      g_state.due.clear();
      g_state.last.clear();
    }
    s = SESSION{};
    while (!g_stop && !g_shutdown && connect(&s)) s = SESSION{};
    next_beat = Clock::now() + kBeat;
  }
  {
    std::lock_guard<std::mutex> l(g_state.mu);
    g_state.due.clear();
  }
  if (!g_shutdown && s.fp && s.sp) {
    s.fp->Unadvise(s.cookie);
    s.sp->Unadvise(s.scookie);
  }
  say("alarmwatch stops");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = parse(argc, argv)) return rc;
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
    std::fprintf(stderr, "alarmwatch: COM does not start\n");
    return 1;
  }
  kvps_register_KVALARMSERVERLib();
  int rc = run();
  CoUninitialize();
  return rc;
}
