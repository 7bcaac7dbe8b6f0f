// Test support for the trigger library: a kernel application of its own (unique name, always
// deleted with every shared-memory object it made, also when the test fails), the test process
// registered as a task in it, peer task processes driven through pipes with bounded waits, and a
// watchdog that ends a wait that lasts too long.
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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvdtp.h"
#include "kvkernel.h"

namespace dtptest {

// Data types of the test application, numbered from 1.
enum { T_DIG = 1, T_ANA, T_FLT, T_MSG, T_LNG, T_MBX, T_BIG };
constexpr int kBigElems = 5000;
constexpr int kMsgCapacity = 120;
constexpr int kElems = 64;

inline uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
inline std::string tag_text(uint32_t t) { return std::to_string(t & 0xFFFF) + ":" + std::to_string(t >> 16); }

inline std::string unique_name() {
  static std::atomic<int> n{0};
  char b[17];
  std::snprintf(b, sizeof b, "DT%d_%d", int(getpid()) % 1000000, n++);
  return b;
}

constexpr const char* kTaskName = "DTPTEST";

// The application, and the test process as task kTaskName in it.
struct KernelApp {
  std::string name = unique_name();
  std::string dir;
  int slot = -1;
  int16_t task = -1;
  std::vector<int16_t> extra;

  KernelApp() {
    // What a crashed run of these tests left behind: applications of ours whose test process
    // (named in the application's name) and tasks are all gone.
    for (const auto& [stale_slot, stale_name] : kva_stale()) {
      int pid = 0;
      if (std::sscanf(stale_name.c_str(), "DT%d_", &pid) == 1 && pid > 0 && kill(pid, 0) < 0 && errno == ESRCH) {
        std::string e;
        kva_reclaim(stale_name, &e);
      }
    }
    char tmpl[] = "/tmp/kvdtp-XXXXXX";
    if (mkdtemp(tmpl)) dir = tmpl;
    KVA_DEF d;
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {
        {"DIG", KV_DIGITAL, kElems, 0, 0}, {"ANA", KV_ANALOG, kElems, 0, 0},
        {"FLT", KV_FLOAT, kElems, 0, 0},   {"MSG", KV_MESSAGE, 8, uint16_t(kMsgCapacity), 0},
        {"LNG", KV_LONG, kElems, 0, 0},    {"MBX", KV_MAILBOX, 4, 0, 0},
        {"BIG", KV_ANALOG, kBigElems, 0, 0},
    };
    std::string err;
    slot = kva_create(d, &err);
    EXPECT_GE(slot, 0) << err;
    if (slot < 0) return;
    int id = kv_register_task_in(kTaskName, "trigger library test", name.c_str(), "D1", "U1");
    EXPECT_GE(id, 0);
    task = int16_t(id);
  }

  // The task through which the watchdog signals (registered once).
  int16_t watchdog_task() {
    if (wd < 0) wd = add_task("WATCHDOG");
    return wd;
  }
  int16_t wd = -1;

  // One more task id of the test process.
  int16_t add_task(const char* tname) {
    int id = kv_register_task_in(tname, "trigger library test", name.c_str(), "D1", "U1");
    EXPECT_GE(id, 0) << tname;
    if (id >= 0) extra.push_back(int16_t(id));
    return int16_t(id);
  }

  ~KernelApp() {
    for (int16_t t : extra) kv_exit_task(t);
    if (task >= 0) kv_exit_task(task);
    std::string err;
    kva_delete(name, &err);
    for (const std::string& o : kva_objects(name, -1)) shm_unlink(("/" + o).c_str());
    if (slot >= 0) {
      char mn[32];
      std::snprintf(mn, sizeof mn, "/KVNT_KV000%03d", slot);
      int fd = shm_open(mn, O_RDONLY, 0);
      if (fd >= 0) {
        char nm[17] = {};
        if (pread(fd, nm, 16, 170) == 16 && name == nm) shm_unlink(mn);
        close(fd);
      }
    }
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// A peer task process (kvdtp_peer), always killed and reaped.
class Peer {
 public:
  Peer(const KernelApp& app, const std::string& tname) {
    int in[2], out[2];
    if (pipe(in) < 0) return;
    if (pipe(out) < 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      execl(KVDTP_PEER, KVDTP_PEER, app.name.c_str(), "D1", "U1", tname.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready = reply();
  }
  ~Peer() { stop(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    if (write(to_, l.data(), l.size()) < 0) return;
  }
  // The next line, "TIMEOUT" or "EOF".
  std::string reply(int ms = 10000) {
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
  std::string call(const std::string& cmd, int ms = 10000) {
    send(cmd);
    return reply(ms);
  }
  // True when a line has arrived (it is kept for reply()).
  bool answered(int ms) {
    std::string r = reply(ms);
    if (r == "TIMEOUT") return false;
    buf_ = r + "\n" + buf_;
    return true;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
  }

  std::string ready;  // the registration answer

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

inline const std::string kOk = "= 0 0";

// Ends a blocking call that lasts longer than its bound: after `ms` it sends the termination
// signal to the test task through a task of its own, and remembers that it had to.
class Watchdog {
 public:
  Watchdog(KernelApp& app, int ms) : wd_(app.watchdog_task()) {
    th_ = std::thread([this, ms] {
      std::unique_lock<std::mutex> l(mu_);
      if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [this] { return done_; })) {
        fired = true;
        kv_signal_task(wd_, kTaskName, KV_SIG_TERM);
      }
    });
  }
  ~Watchdog() { disarm(); }
  void disarm() {
    {
      std::lock_guard<std::mutex> l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }
  std::atomic<bool> fired{false};

 private:
  int16_t wd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;
};

// A context destroyed at the end of the scope.
struct Ctx {
  KVDTP_CTX* c = nullptr;
  explicit Ctx(uint16_t size = 80, int mode = 0) {
    c = kvdtp_create(size);
    EXPECT_NE(c, nullptr);
    if (c) kvdtp_set_priority_mode(c, mode);
  }
  ~Ctx() {
    if (c) {
      EXPECT_EQ(kvdtp_destroy(c), 0);
    }
  }
  operator KVDTP_CTX*() const { return c; }
  KVDTP_CTX* operator->() const { return c; }
};

}  // namespace dtptest
