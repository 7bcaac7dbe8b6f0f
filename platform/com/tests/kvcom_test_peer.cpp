// The peer program of the local-server tests. With -Embedding it is the probe's local server (it
// ends at once without registering when KVPROBE_EXIT_AT_ONCE is set, and at SIGTERM; it registers
// only once the file KVPROBE_GO_FILE names exists, when set; it serves the probe under the class
// KVPROBE_CLASS names, when set); without, a client driven by lines on standard input that answers
// each with one line.

#include "kvcom_probe.h"

#include "kvcom_local.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sstream>
#include <thread>

#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// In sanitized builds a server told to stop (SIGTERM) first looks for memory it lost, and leaves a
// file "leaked-<pid>" in KVCOMDIR when it found some, for the test to see.
int stop_server()
{
  int code = 0;
#if defined(__SANITIZE_ADDRESS__)
  if (__lsan_do_recoverable_leak_check()) {
    code = 9;
    std::string f = kvcom_dir() + "/leaked-" + std::to_string(getpid());
    std::FILE *fp = std::fopen(f.c_str(), "w");
    if (fp)
      std::fclose(fp);
  }
#endif
  return code;
}

int serve()
{
  if (getenv("KVPROBE_EXIT_AT_ONCE"))
    return 3;
  // The test learns the pid first (and plants what it wants under names made of it).
  if (const char *go = getenv("KVPROBE_GO_FILE"))
    for (int i = 0; i < 2000 && ::access(go, F_OK) != 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGTERM is taken by this thread alone (every thread made later inherits the mask).
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  kvvalue_register_class();
  IUnknown *cf = nullptr;
  if (FAILED(KvClassFactory<CKvProbe>::Create(IID_IUnknown, reinterpret_cast<void **>(&cf))))
    return 1;
  CLSID clsid = CLSID_KvProbe;
  if (const char *c = getenv("KVPROBE_CLASS"))
    if (!kvcom_guid_from_text(c, &clsid))
      return 1;
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(clsid, cf, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 1;
  int sig = 0;
  while (sigwait(&term, &sig) != 0) {
  }
  _exit(stop_server()); // the other threads still serve: no exit handlers
}

// With -Sta the server runs as a single-threaded server does: its main thread enters a
// single-threaded apartment, registers the class, and runs the message loop until the module's
// shutdown monitor posts WM_QUIT (KVPROBE_MONITOR_MS after the last object went; default 300). It
// then leaves "sta-<pid>" in KVCOMDIR, with the number of messages its loop dispatched.
KVCOM_OBJMAP_ENTRY g_sta_map[] = {KVCOM_OBJECT_ENTRY(CLSID_KvProbe, CKvProbe, 0) KVCOM_OBJECT_MAP_END};

int serve_sta()
{
  if (FAILED(CoInitialize(nullptr)))
    return 1;
  KvComModule module;
  if (FAILED(module.Init(g_sta_map, nullptr)))
    return 1;
  const char *ms = getenv("KVPROBE_MONITOR_MS");
  module.m_monitor_ms = ms && std::atoi(ms) > 0 ? DWORD(std::atoi(ms)) : 300;
  if (FAILED(module.StartMonitor(GetCurrentThreadId())) ||
      FAILED(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE)))
    return 1;
  long dispatched = 0;
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    dispatched++;
  }
  module.RevokeClassObjects();
  std::string f = kvcom_dir() + "/sta-" + std::to_string(getpid());
  if (std::FILE *fp = std::fopen(f.c_str(), "w")) {
    std::fprintf(fp, "%ld\n", dispatched);
    std::fclose(fp);
  }
  module.Term();
  CoUninitialize();
  _exit(stop_server()); // as serve(): what is left for the exit is not looked at twice
}

// The sink a client advises on the event source: counts events, checks that those of each firing
// thread come once and in order, and calls back into the source for the "callback" ones.
class CEventSink : public KvComObjectRoot, public IKvProbe {
public:
  KVCOM_BEGIN_QI_MAP(CEventSink)
    KVCOM_QI_ENTRY(IKvProbe)
  KVCOM_END_QI_MAP()
  std::mutex mu;
  long events = 0, disorder = 0, callbacks = 0;
  LONG last[256];
  IKvProbe *source = nullptr; // the client's reference, under mu: events may come in while it lets go
  // Takes the source away (the caller releases it); events after it call back no more.
  IKvProbe *take_source()
  {
    std::lock_guard<std::mutex> lock(mu);
    IKvProbe *s = source;
    source = nullptr;
    return s;
  }
  CEventSink()
  {
    for (LONG &l : last)
      l = -1;
  }
  HRESULT Echo(BSTR text, VARIANT *value, BSTR *text_out, VARIANT *out) override
  {
    *text_out = nullptr;
    VariantInit(out);
    if (!value || value->vt != VT_I4 || !text)
      return E_INVALIDARG;
    static const char kCallback[] = "callback";
    bool callback = SysStringLen(text) == 8;
    for (int i = 0; callback && i < 8; i++)
      callback = text[i] == OLECHAR(kCallback[i]);
    {
      std::lock_guard<std::mutex> lock(mu);
      events++;
      unsigned th = unsigned(value->lVal) >> 24;
      LONG seq = value->lVal & 0xFFFFFF;
      if (seq <= last[th])
        disorder++;
      last[th] = seq;
    }
    IKvProbe *src = nullptr;
    if (callback) {
      std::lock_guard<std::mutex> lock(mu);
      src = source;
      if (src)
        src->AddRef();
    }
    if (src) {
      LONG n = 0;
      HRESULT hr = src->Live(&n);
      src->Release();
      if (hr == S_OK && n == 1) {
        std::lock_guard<std::mutex> lock(mu);
        callbacks++;
      }
    }
    return S_OK;
  }
  HRESULT Live(LONG *count) override { return *count = 0, E_NOTIMPL; }
  HRESULT Wait(LONG) override { return E_NOTIMPL; }
  HRESULT Caller(LONG *uid) override { return *uid = 0, E_NOTIMPL; }
  HRESULT CallBack(IKvProbe *, LONG) override { return E_NOTIMPL; }
  HRESULT Fail(LONG) override { return E_NOTIMPL; }
  HRESULT Keep(IKvProbe *) override { return E_NOTIMPL; }
  HRESULT Poke(LONG *result) override { return *result = 0, E_NOTIMPL; }
  HRESULT Where(LONG *thread) override { return *thread = 0, E_NOTIMPL; }
};

// A sink that does not answer the server's calls until it is freed (at most 20 s): a client that
// holds the server's workers.
class CStuckSink : public KvComObjectRoot, public IKvProbe {
public:
  KVCOM_BEGIN_QI_MAP(CStuckSink)
    KVCOM_QI_ENTRY(IKvProbe)
  KVCOM_END_QI_MAP()
  std::mutex mu;
  std::condition_variable cv;
  bool freed = false;
  int entered = 0; // calls that reached the sink
  HRESULT CallBack(IKvProbe *, LONG) override
  {
    std::unique_lock<std::mutex> lock(mu);
    entered++;
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return freed; });
    return S_OK;
  }
  HRESULT Echo(BSTR, VARIANT *, BSTR *text_out, VARIANT *out) override
  {
    *text_out = nullptr;
    VariantInit(out);
    return E_NOTIMPL;
  }
  HRESULT Live(LONG *count) override { return *count = 0, E_NOTIMPL; }
  HRESULT Wait(LONG) override { return E_NOTIMPL; }
  HRESULT Caller(LONG *uid) override { return *uid = 0, E_NOTIMPL; }
  HRESULT Fail(LONG) override { return E_NOTIMPL; }
  HRESULT Keep(IKvProbe *) override { return E_NOTIMPL; }
  HRESULT Poke(LONG *result) override { return *result = 0, E_NOTIMPL; }
  HRESULT Where(LONG *thread) override { return *thread = 0, E_NOTIMPL; }
};

// Connections to a server's socket that never greet, as a careless or hostile local user opens
// them: n connected (each waits at most 2 s to be taken), all held until "unsilent".
int open_silent(int n, const std::string &sock, std::vector<int> *fds)
{
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  int made = 0, refused = 0;
  for (int i = 0; i < n && refused < 3; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      break;
    timeval tv = {2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
      ::close(fd);
      refused++; // a server that takes none any more is not waited for again and again
      continue;
    }
    refused = 0;
    fds->push_back(fd);
    made++;
  }
  return made;
}

// How many of the held connections the server has closed (one look at all of them).
int closed_by_server(const std::vector<int> &fds)
{
  std::vector<pollfd> p;
  for (int fd : fds)
    p.push_back({fd, POLLIN, 0});
  if (p.empty() || ::poll(p.data(), nfds_t(p.size()), 0) < 0)
    return 0;
  int n = 0;
  for (const pollfd &q : p)
    n += (q.revents & (POLLIN | POLLHUP | POLLERR)) != 0; // the server never writes to them
  return n;
}

std::string hex(HRESULT hr)
{
  char b[16];
  std::snprintf(b, sizeof b, "%08X", unsigned(hr));
  return b;
}

int client(bool sta, std::istream &input)
{
  CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  std::vector<IKvProbe *> held;
  IKvProbe *sink = nullptr;
  KvComObject<CKvProbe>::CreateInstance(IID_IKvProbe, reinterpret_cast<void **>(&sink));
  KvComObject<CEventSink> *event_sink = nullptr;
  KvComObject<CEventSink>::CreateInstance(&event_sink);
  event_sink->AddRef();
  IConnectionPointContainer *events = nullptr;
  IConnectionPoint *point = nullptr;
  DWORD advised = 0;
  KvComObject<CStuckSink> *stuck = nullptr;
  KvComObject<CStuckSink>::CreateInstance(&stuck);
  stuck->AddRef();
  std::vector<std::thread> holders;
  std::atomic<int> held_done{0}, held_failed{0};
  std::vector<int> silent;
  std::string line;
  while (std::getline(input, line)) {
    std::string out;
    std::istringstream words(line);
    std::string word, a, b;
    words >> word >> a >> b;
    if ((word == "hold" || word == "holdall") && !held.empty()) {
      // n calls at once, each making the server call the stuck sink: on the last connection, or
      // on every connection made so far.
      for (size_t at = word == "hold" ? held.size() - 1 : 0; at < held.size(); at++) {
        IKvProbe *p = held[at];
        for (int i = 0; i < std::atoi(a.c_str()); i++)
          holders.emplace_back([p, stuck, &held_done, &held_failed] {
            HRESULT hr = p->CallBack(static_cast<IKvProbe *>(stuck), 1);
            held_done++;
            if (FAILED(hr))
              held_failed++;
          });
      }
      out = "ok";
    } else if (word == "plant") {
      // A file of this user's at a path, with the rest of the line as its text.
      size_t at = line.find(a) + a.size() + 1;
      std::string text = at < line.size() ? line.substr(at) + "\n" : std::string();
      int fd = ::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      out = fd < 0 ? std::to_string(errno) : ::write(fd, text.data(), text.size()) == ssize_t(text.size()) ? "0" : "EIO";
      if (fd >= 0)
        ::close(fd);
    } else if (word == "silent") {
      out = std::to_string(open_silent(std::atoi(a.c_str()), b, &silent));
    } else if (word == "closed") {
      out = std::to_string(closed_by_server(silent)) + " " + std::to_string(silent.size());
    } else if (word == "unsilent") {
      for (int fd : silent)
        ::close(fd);
      silent.clear();
      out = "ok";
    } else if (word == "free") {
      {
        std::lock_guard<std::mutex> lock(stuck->mu);
        stuck->freed = true;
      }
      stuck->cv.notify_all();
      for (std::thread &t : holders)
        t.join();
      holders.clear();
      out = std::to_string(held_done) + " " + std::to_string(held_failed);
    } else if (word == "failed") {
      out = std::to_string(held_failed);
    } else if (word == "stuck") {
      std::lock_guard<std::mutex> lock(stuck->mu);
      out = std::to_string(stuck->entered);
    } else if (word == "live" && !held.empty()) {
      LONG n = 0;
      out = hex(held.back()->Live(&n));
    } else if (word == "symlink") {
      out = ::symlink(a.c_str(), b.c_str()) == 0 ? "0" : std::to_string(errno);
    } else if (word == "mkdir") {
      out = ::mkdir(a.c_str(), mode_t(std::strtol(b.c_str(), nullptr, 8))) == 0 ? "0" : std::to_string(errno);
      if (out == "0")
        ::chmod(a.c_str(), mode_t(std::strtol(b.c_str(), nullptr, 8)));
    } else if (line == "activate") {
      IKvProbe *p = nullptr;
      HRESULT hr = CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p));
      if (SUCCEEDED(hr))
        held.push_back(p);
      out = hex(hr);
    } else if (line == "where" && !held.empty()) {
      LONG tid = 0;
      HRESULT hr = held.back()->Where(&tid);
      out = hex(hr) + " " + std::to_string(tid);
    } else if (line == "caller" && !held.empty()) {
      LONG uid = -2;
      HRESULT hr = held.back()->Caller(&uid);
      out = hex(hr) + " " + std::to_string(uid);
    } else if (line == "keep" && !held.empty()) {
      out = hex(held.back()->Keep(sink));
    } else if (line == "callback" && !held.empty()) {
      out = hex(held.back()->CallBack(sink, 3));
    } else if (line == "events") {
      // Activates the event source and advises the sink on it.
      HRESULT hr = CoCreateInstance(CLSID_KvEvents, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPointContainer,
                                    reinterpret_cast<void **>(&events));
      if (SUCCEEDED(hr))
        hr = events->QueryInterface(IID_IKvProbe, reinterpret_cast<void **>(&event_sink->source));
      if (SUCCEEDED(hr))
        hr = events->FindConnectionPoint(IID_IKvProbe, &point);
      if (SUCCEEDED(hr))
        hr = point->Advise(static_cast<IKvProbe *>(event_sink), &advised);
      out = hex(hr) + " " + std::to_string(advised);
    } else if (line == "got") {
      std::lock_guard<std::mutex> lock(event_sink->mu);
      out = std::to_string(event_sink->events) + " " + std::to_string(event_sink->disorder) + " " +
            std::to_string(event_sink->callbacks);
    } else if (line == "unadvise" && point) {
      out = hex(point->Unadvise(advised));
    } else if (line == "release") {
      // Lets go of the event source without unadvising.
      if (IKvProbe *src = event_sink->take_source())
        src->Release();
      if (point)
        point->Release();
      if (events)
        events->Release();
      point = nullptr;
      events = nullptr;
      out = "ok";
    } else {
      out = "?";
    }
    std::cout << out << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(stuck->mu);
    stuck->freed = true;
  }
  stuck->cv.notify_all();
  for (std::thread &t : holders)
    t.join();
  stuck->Release();
  for (IKvProbe *p : held)
    p->Release();
  sink->Release();
  if (IKvProbe *src = event_sink->take_source())
    src->Release();
  if (point)
    point->Release();
  if (events)
    events->Release();
  event_sink->Release();
  return 0;
}

// "--as <user>" first: the peer runs as that user (the test runs as root).
bool become(const char *user)
{
  passwd *pw = getpwnam(user);
  return pw && setgroups(0, nullptr) == 0 && setgid(pw->pw_gid) == 0 && setuid(pw->pw_uid) == 0;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc > 2 && std::strcmp(argv[1], "--as") == 0 && !become(argv[2]))
    return 2;
  kvprobe_register_marshalling();
  bool sta = false;
  std::string script;
  for (int i = 1; i < argc; i++) {
    sta = sta || std::strcmp(argv[i], "-Sta") == 0;
    // "-c a;b": the client runs these commands instead of reading its standard input.
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc)
      script = argv[++i];
  }
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "-Embedding") == 0)
      return sta ? serve_sta() : serve();
  if (!script.empty()) {
    for (char &c : script)
      if (c == ';')
        c = '\n';
    std::istringstream in(script);
    return client(sta, in);
  }
  return client(sta, std::cin);
}
