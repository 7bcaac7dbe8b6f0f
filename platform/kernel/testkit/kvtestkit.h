// Test kit shared by every directory whose tests run on the kernel: application names that tell
// the test process that made them, the clean-up of applications left by test processes that
// died, creation that waits (bounded) for a free slot, complete removal, temporary directories,
// child processes driven line by line through pipes with bounded waits, programs run with their
// output collected, and work done in a child process of its own.
//
// The kernel has 32 application slots for the whole machine, and `ctest -j` runs many test
// processes at once: every fixture creates through kvkit::create_app and removes through
// kvkit::scrub, so that a busy moment is waited out and nothing is left behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvapp.h"

namespace kvkit {

// The name in a slot's main section ("" when the slot is free or unreadable).
inline std::string slot_name(int slot) {
  char mn[32];
  std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", slot);
  int fd = shm_open(mn, O_RDONLY, 0);
  if (fd < 0) return "";
  char nm[17] = {};
  ssize_t n = pread(fd, nm, 16, 170);
  close(fd);
  return n == 16 ? std::string(nm) : std::string();
}

// Test application names are a prefix of one to three capital letters, the test process's id,
// "_" and a number: the process that made one can be told from the name alone. Returns the
// prefix and the id.
inline bool parse_test_name(const std::string& nm, std::string* prefix, int* pid) {
  size_t i = 0;
  while (i < 3 && i < nm.size() && nm[i] >= 'A' && nm[i] <= 'Z') i++;
  if (i == 0) return false;
  size_t p0 = i;
  long p = 0;
  for (; i < nm.size() && nm[i] >= '0' && nm[i] <= '9' && i - p0 < 8; i++) p = p * 10 + (nm[i] - '0');
  if (i == p0 || i >= nm.size() || nm[i] != '_') return false;
  size_t n0 = ++i;
  while (i < nm.size() && nm[i] >= '0' && nm[i] <= '9') i++;
  if (i == n0 || i != nm.size() || p <= 0) return false;
  if (prefix) *prefix = nm.substr(0, p0);
  if (pid) *pid = int(p);
  return true;
}

// Remove every object of the application, whatever state it was left in. The slot's main
// section goes only while it still carries this name: a parallel test may own the slot by now.
inline void scrub(const std::string& name, int slot) {
  std::string err;
  kva_delete(name, &err);
  for (const std::string& o : kva_objects(name, -1)) shm_unlink(("/" + o).c_str());
  if (slot >= 0 && slot_name(slot) == name) {
    char mn[32];
    std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", slot);
    shm_unlink(mn);
  }
}

// Nothing of the application is left: no object of its name, and its slot, when taken, belongs
// to someone else.
inline bool app_gone(const std::string& name, int slot) {
  if (!kva_objects(name, -1).empty()) return false;
  return slot < 0 || slot_name(slot) != name;
}

// Applications of one prefix whose test process has died (a crash, a kill) hold their slots for
// good: remove them. Called before this process names its first application of that prefix, so
// one that carries this process's own id is a leftover of a dead process whose id came again.
inline void reap_dead_test_apps(const std::string& prefix) {
  for (int s = 0; s < 32; s++) {
    std::string nm = slot_name(s), pfx;
    int pid = 0;
    if (!parse_test_name(nm, &pfx, &pid) || pfx != prefix) continue;
    if (pid == int(getpid()) || (::kill(pid_t(pid), 0) < 0 && errno == ESRCH)) scrub(nm, s);
  }
}

// A name no other test uses. The prefix is one to three capital letters, one per test
// directory (no digits: they would run into the process id).
inline std::string unique_name(const std::string& prefix) {
  static std::mutex mu;
  static std::set<std::string> reaped;
  static std::atomic<int> n{0};
  {
    std::lock_guard<std::mutex> l(mu);
    if (reaped.insert(prefix).second) reap_dead_test_apps(prefix);
  }
  char b[17];
  std::snprintf(b, sizeof b, "%.3s%d_%d", prefix.c_str(), int(getpid()), n++);
  return b;
}

// How long a creation waits for one of the 32 slots to come free.
constexpr int kSlotWaitMs = 60000;

inline bool wait_for_slot(const std::chrono::steady_clock::time_point& since, int wait_ms = kSlotWaitMs) {
  if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(wait_ms)) return false;
  usleep(20000 + unsigned(getpid() % 8) * 5000);
  return true;
}

// kva_create that waits out a moment when every slot is taken (the kernel answers
// KVA_E_NOSLOT at once).
inline int create_app(const KVA_DEF& def, std::string* err, int wait_ms = kSlotWaitMs) {
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    int slot = kva_create(def, err);
    if (slot != KVA_E_NOSLOT || !wait_for_slot(since, wait_ms)) return slot;
  }
}

// A temporary directory, removed with its contents at the end.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& stem = "kvt") {
    std::string t = "/tmp/" + stem + "-XXXXXX";
    if (mkdtemp(t.data())) path = t;
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Puts the environment into this process (a child about to run a program or be a task); a value
// "" unsets the variable.
inline void apply_env(const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) {
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
}

// A child forked to die with the test process (PR_SET_PDEATHSIG set in it before `child` runs;
// `child` never returns). The signal is sent when the thread that forked ends, not the process: a
// program started from a test's worker thread would be killed as soon as that thread returns,
// perhaps before it even runs. So every such fork is made by one thread that lives as long as the
// process. The main thread lasts as long as the process and forks itself, as it always did (the
// leak checker of a sanitized child needs the stacks of a child forked from the main thread). The
// child's pid, or -1.
inline pid_t fork_with_test(const std::function<void()>& child) {
  if (gettid() == getpid()) {
    const pid_t p = fork();
    if (p == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      child();
      _exit(127);
    }
    return p;
  }
  struct Forker {
    pid_t owner;
    std::mutex one;  // one fork at a time
    std::mutex m;
    std::condition_variable cv;
    const std::function<void()>* job = nullptr;
    pid_t pid = -1;
  };
  // One per process: a child of the kit that starts programs of its own has none of its parent's
  // threads, and its copies of their locks may be held. Never freed: the thread waits for work
  // until the process ends.
  static std::atomic<Forker*> current{nullptr};
  Forker* f = current.load();
  while (!f || f->owner != getpid()) {
    Forker* n = new Forker;
    n->owner = getpid();
    if (!current.compare_exchange_strong(f, n)) {
      delete n;
      continue;
    }
    f = n;
    std::thread([n] {
      std::unique_lock<std::mutex> l(n->m);
      for (;;) {
        n->cv.wait(l, [n] { return n->job != nullptr; });
        const pid_t p = fork();
        if (p == 0) {
          prctl(PR_SET_PDEATHSIG, SIGKILL);
          (*n->job)();
          _exit(127);
        }
        n->pid = p;
        n->job = nullptr;
        n->cv.notify_all();
      }
    }).detach();
  }
  std::lock_guard<std::mutex> g(f->one);
  std::unique_lock<std::mutex> l(f->m);
  f->job = &child;
  f->cv.notify_all();
  f->cv.wait(l, [f] { return f->job == nullptr; });
  return f->pid;
}

// In a forked child: the environment applied and the program argv[0] run; exit code 127 when it
// cannot be run.
[[noreturn]] inline void exec_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  apply_env(env);
  std::vector<char*> av;
  for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  execv(av[0], av.data());
  _exit(127);
}

// A child process with its standard input and output on pipes (standard error stays the
// test's), read line by line with bounded waits; always killed and reaped at the end. An
// environment value "" unsets the variable.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) { start(argv, env); }
  ~Child() { kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    if (argv.empty() || pid_ > 0) return false;
    int in[2], out[2];
    if (pipe(in) < 0) return false;
    if (pipe(out) < 0) {
      close(in[0]);
      close(in[1]);
      return false;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      exec_with(argv, env);
    }
    close(in[0]);
    close(out[1]);
    if (pid_ < 0) {
      close(in[1]);
      close(out[0]);
      return false;
    }
    to_ = in[1];
    from_ = out[0];
    return true;
  }

  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (to_ >= 0 && write(to_, l.data(), l.size()) < 0) return;
  }
  // The next line, "TIMEOUT" or "EOF".
  std::string line(int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || from_ < 0) return "TIMEOUT";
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
    return line(ms);
  }
  // True when a line arrives within ms; it stays for line().
  bool answered(int ms) {
    std::string l = line(ms);
    if (l == "TIMEOUT") return false;
    buf_ = l + "\n" + buf_;
    return true;
  }
  bool quiet(int ms) { return !answered(ms); }
  pid_t pid() const { return pid_; }
  // Kill the process (by default for good) and reap it.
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
  // Waits (bounded) for the process to end by itself: its exit code (128 + the signal that ended
  // it), or -1 when the time ran out (it is killed then).
  int wait_exit(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; i++) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        kill();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    kill();
    return -1;
  }
  // Reap a process that something else ended (bounded).
  bool reaped(int ms) {
    for (int i = 0; i < ms / 10 && pid_ > 0; i++) {
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      usleep(10000);
    }
    return pid_ <= 0;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// A program run as a process of its own with its standard output and error collected; killed
// and reaped at the end. It dies with the test process. An environment value "" unsets the
// variable.
class Program {
 public:
  Program() = default;
  ~Program() { kill_now(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    if (argv.empty() || pid_ > 0) return false;
    int out[2];
    if (pipe(out) < 0) return false;
    pid_ = fork_with_test([&] {
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      exec_with(argv, env);
    });
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      return false;
    }
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
    code_ = -1;
    return true;
  }

  // Everything the process wrote so far.
  const std::string& output() {
    drain();
    return out_;
  }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int exit_code() const { return code_; }

  // Waits for the process to end; its exit code (128 + the signal when a signal ended it), or
  // -1 when the time ran out (it is killed then).
  int wait_exit(int ms) {
    if (pid_ <= 0) return code_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      drain();
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        drain();
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
      }
      if (std::chrono::steady_clock::now() > end) {
        kill_now();
        return -1;
      }
      usleep(5000);
    }
  }

  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    drain();
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

 private:
  void drain() {
    if (from_ < 0) return;
    char b[4096];
    ssize_t n;
    while ((n = read(from_, b, sizeof b)) > 0) out_.append(b, size_t(n));
  }

  pid_t pid_ = -1;
  int from_ = -1;
  int code_ = -1;
  std::string out_;
};

// Runs fn in a child process of its own (for calls that must not touch the test process's own
// kernel state); the low byte of its result as a signed number, or -1 after ms.
template <class F>
int in_child(F fn, int ms = 5000) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn() & 0xFF);
  if (pid < 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? int(int8_t(WEXITSTATUS(st))) : -1;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    usleep(2000);
  }
}

// What a child process reports back: key=value lines (a newline inside a value becomes a space).
class Report {
 public:
  template <typename T>
  void set(const std::string& k, const T& v) {
    std::ostringstream o;
    o << v;
    std::string s = o.str();
    for (char& c : s)
      if (c == '\n') c = ' ';
    text_ += k + "=" + s + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

using Result = std::map<std::string, std::string>;

inline Result parse_report(const std::string& text) {
  Result r;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    size_t eq = l.find('=');
    if (eq != std::string::npos) r[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return r;
}

inline std::string dump(const Result& r) {
  std::string s;
  for (const auto& [k, v] : r) s += k + "=" + v + "\n";
  return s;
}

// Work done in a child process of its own (for example a client task of the test's
// application) that reports key=value lines through a pipe. The child dies with the test
// process; result() kills it when it has not finished in time ("child=hung", or "child=failed"
// when it died) and always reaps it.
class ReportingChild {
 public:
  explicit ReportingChild(const std::function<void(Report&)>& body) {
    int fd[2];
    if (pipe(fd) != 0) return;
    pid_ = fork_with_test([&] {
      close(fd[0]);
      Report rep;
      body(rep);
      const std::string& t = rep.text();
      size_t off = 0;
      while (off < t.size()) {
        ssize_t k = write(fd[1], t.data() + off, t.size() - off);
        if (k <= 0) break;
        off += size_t(k);
      }
      _exit(0);
    });
    close(fd[1]);
    if (pid_ < 0) {
      close(fd[0]);
      return;
    }
    from_ = fd[0];
  }
  ~ReportingChild() { result(1); }
  ReportingChild(const ReportingChild&) = delete;
  ReportingChild& operator=(const ReportingChild&) = delete;

  pid_t pid() const { return pid_; }

  // The child's report once it has ended, waiting at most limit_s seconds.
  Result result(int limit_s) {
    if (pid_ < 0) return done_;
    std::string out;
    bool hung = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd pf{from_, POLLIN, 0};
      if (left <= 0 || poll(&pf, 1, left) <= 0) {
        hung = true;
        ::kill(pid_, SIGKILL);
        break;
      }
      char b[4096];
      ssize_t k = read(from_, b, sizeof b);
      if (k <= 0) break;
      out.append(b, size_t(k));
    }
    close(from_);
    from_ = -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    done_ = parse_report(out);
    if (hung) done_["child"] = "hung";
    else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) done_["child"] = "failed";
    return done_;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  Result done_;
};

}  // namespace kvkit
