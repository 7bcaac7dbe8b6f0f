// Test support: unique applications that are always deleted, and task processes driven
// through pipes with bounded waits.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvkernel.h"

namespace kvtest {

// Test application names are one to three capital letters, the test process's id, "_" and a
// number, so that the process that made one can be told from the name alone.
inline bool parse_test_name(const char* nm, int* pid) {
  int i = 0;
  while (i < 3 && nm[i] >= 'A' && nm[i] <= 'Z') i++;
  if (i == 0) return false;
  long p = 0;
  int digits = 0;
  for (; nm[i] >= '0' && nm[i] <= '9' && digits < 8; i++, digits++) p = p * 10 + (nm[i] - '0');
  if (digits == 0 || nm[i++] != '_' || !(nm[i] >= '0' && nm[i] <= '9')) return false;
  while (nm[i] >= '0' && nm[i] <= '9') i++;
  if (nm[i] != 0) return false;
  *pid = int(p);
  return p > 0;
}

inline void scrub(const std::string& name, int slot);

// Applications left by a test process that died before its clean-up (a crash, a kill) hold
// one of the 32 slots for good: remove those whose creating test process is gone (the kernel's
// own tests, whose names begin with "K"; other directories name theirs apart). Called once,
// before this process names its first application, so an application that carries this
// process's own id is a leftover of a dead process whose id was given again.
inline void reap_dead_test_apps() {
  for (int s = 0; s < 32; s++) {
    char mn[32];
    std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", s);
    int fd = shm_open(mn, O_RDONLY, 0);
    if (fd < 0) continue;
    char nm[17] = {};
    ssize_t n = pread(fd, nm, 16, 170);
    close(fd);
    int pid = 0;
    if (n != 16 || nm[0] != 'K' || !parse_test_name(nm, &pid)) continue;
    if (pid == int(getpid()) || (::kill(pid_t(pid), 0) < 0 && errno == ESRCH)) scrub(nm, s);
  }
}

// A name no other test uses; the prefix is one to three capital letters (no digits: they
// would run into the process id).
inline std::string unique_name(const char* prefix) {
  static std::atomic<int> n{0};
  static const bool reaped = (reap_dead_test_apps(), true);
  (void)reaped;
  char b[17];
  std::snprintf(b, sizeof b, "%.3s%d_%d", prefix, int(getpid()), n++);
  int pid = 0;
  EXPECT_TRUE(parse_test_name(b, &pid) && pid == int(getpid())) << "test application name " << b;
  return b;
}

// Remove every object of the application, whatever state it was left in.
inline void scrub(const std::string& name, int slot) {
  std::string err;
  kva_delete(name, &err);
  for (const std::string& o : kva_objects(name, -1)) shm_unlink(("/" + o).c_str());
  if (slot >= 0) {
    char mn[32];
    std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", slot);
    // Only our own section: another test may own the slot by now.
    int fd = shm_open(mn, O_RDONLY, 0);
    if (fd >= 0) {
      char nm[17] = {};
      if (pread(fd, nm, 16, 170) == 16 && name == nm) shm_unlink(mn);
      close(fd);
    }
  }
}

// Nothing of the application is left: no object of its name, and its slot's main section, when
// there is one, belongs to someone else (a parallel test may take the slot at once).
inline bool app_gone(const std::string& name, int slot) {
  if (!kva_objects(name, -1).empty()) return false;
  char mn[32];
  std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", slot);
  int fd = shm_open(mn, O_RDONLY, 0);
  if (fd < 0) return true;
  char nm[17] = {};
  bool theirs = pread(fd, nm, 16, 170) == 16 && name != nm;
  close(fd);
  return theirs;
}

// The standard test application: domains D1 (root) and D2 (child), users U1 and U2 in D1 and
// U3 in D2, and data types of every kind.
inline KVA_DEF standard_def(const std::string& name) {
  KVA_DEF d;
  d.name = name;
  d.app_dir = "/tmp/kvapp-" + name;
  d.prog_dir = "/opt/korvane";
  d.domains = {{"D1", ""}, {"D2", "D1"}};
  d.users = {{"U1", "D1"}, {"U3", "D2"}, {"U2", "D1"}};
  d.types = {
      {"DIG", KV_DIGITAL, 8, 0, 0},   // type 1
      {"ANA", KV_ANALOG, 8, 0, 1},    // type 2, per instance
      {"FLT", KV_FLOAT, 4, 0, 0},     // type 3
      {"MSG", KV_MESSAGE, 4, 120, 0}, // type 4
      {"LNG", KV_LONG, 4, 0, 0},      // type 5
      {"MBX", KV_MAILBOX, 4, 0, 1},   // type 6, per instance
      {"SMB", KV_MAILBOX, 2, 0, 0},   // type 7, shared
  };
  return d;
}

// The 32 slots are shared by every test of the machine running at the same time; when all
// are taken for a moment, wait (bounded) for one to come free. The kernel itself answers
// KVA_E_NOSLOT at once.
constexpr int kSlotWaitMs = 60000;

inline bool wait_for_slot(const std::chrono::steady_clock::time_point& since) {
  if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(kSlotWaitMs)) return false;
  usleep(20000 + unsigned(getpid() % 8) * 5000);
  return true;
}

inline int create_app(const KVA_DEF& def, std::string* err) {
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    int slot = kva_create(def, err);
    if (slot != KVA_E_NOSLOT || !wait_for_slot(since)) return slot;
  }
}

struct App {
  std::string name;
  int slot = -1;
  explicit App(const KVA_DEF& def) : name(def.name) {
    std::string err;
    slot = create_app(def, &err);
    EXPECT_GE(slot, 0) << err;
  }
  explicit App(const char* prefix = "K") : App(standard_def(unique_name(prefix))) {}
  ~App() { scrub(name, slot); }
};

inline std::string helper_path() { return std::string(KV_TEST_BIN_DIR) + "/kvk_helper"; }

// A task process: the helper program with its standard input and output on pipes.
class Proc {
 public:
  Proc(const std::string& app, const std::string& user, const std::string& domain = "D1",
       const std::string& prog = helper_path(), std::vector<std::string> args = {}) {
    int in[2], out[2];
    if (pipe(in) < 0 || pipe(out) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]); close(in[1]); close(out[0]); close(out[1]);
      setenv("KVNAME", app.c_str(), 1);
      setenv("KVUSER", user.c_str(), 1);
      setenv("KVDOMAIN", domain.c_str(), 1);
      setenv("KVAPP", ("/tmp/kvapp-" + app).c_str(), 1);
      std::vector<char*> av{const_cast<char*>(prog.c_str())};
      for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execv(prog.c_str(), av.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Proc() { kill(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    ssize_t w = write(to_, l.data(), l.size());
    (void)w;
  }
  // The next reply line, or "TIMEOUT".
  std::string reply(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return "TIMEOUT";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t n = read(from_, b, sizeof b);
      if (n <= 0) return "EOF";
      buf_.append(b, size_t(n));
    }
  }
  std::string call(const std::string& cmd, int ms = 5000) {
    send(cmd);
    return reply(ms);
  }
  // The result number of a reply "= r e ...".
  static long result(const std::string& r) { return r.size() > 2 && r[0] == '=' ? std::atol(r.c_str() + 2) : -99999; }
  static int err(const std::string& r) {
    long a; int e;
    return std::sscanf(r.c_str(), "= %ld %d", &a, &e) == 2 ? e : -99999;
  }
  long num(const std::string& cmd, int ms = 5000) { return result(call(cmd, ms)); }
  bool quiet(int ms) {  // nothing arrives within ms
    std::string r = reply(ms);
    if (r == "TIMEOUT") return true;
    buf_ = r + "\n" + buf_;
    return false;
  }
  pid_t pid() const { return pid_; }
  void kill(int sig = SIGKILL) {
    if (pid_ > 0) {
      ::kill(pid_, sig);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

inline std::string tag(int type, int elem) { return std::to_string(type) + ":" + std::to_string(elem); }

}  // namespace kvtest
