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
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace dtptest {

// Data types of the test application, numbered from 1.
enum { T_DIG = 1, T_ANA, T_FLT, T_MSG, T_LNG, T_MBX, T_BIG };
constexpr int kBigElems = 5000;
constexpr int kMsgCapacity = 120;
constexpr int kElems = 64;

inline uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
inline std::string tag_text(uint32_t t) { return std::to_string(t & 0xFFFF) + ":" + std::to_string(t >> 16); }

inline std::string unique_name() { return kvkit::unique_name("DT"); }

constexpr const char* kTaskName = "DTPTEST";

// The application, and the test process as task kTaskName in it.
struct KernelApp {
 private:
  kvkit::TestApp app_{"DT", definition(), "kvdtp"};

 public:
  const std::string& name = app_.name();
  const std::string& dir = app_.app_dir();
  const int slot = app_.slot();
  int16_t task = -1;

  KernelApp() {
    EXPECT_TRUE(app_.ok()) << app_.error();
    if (!app_.ok()) return;
    int id = app_.register_task(kTaskName, "trigger library test", "D1", "U1");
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
    int id = app_.register_task(tname, "trigger library test", "D1", "U1");
    EXPECT_GE(id, 0) << tname;
    return int16_t(id);
  }

 private:
  static KVA_DEF definition() {
    return kvkit::app_def({
        {"DIG", KV_DIGITAL, kElems, 0, 0}, {"ANA", KV_ANALOG, kElems, 0, 0},
        {"FLT", KV_FLOAT, kElems, 0, 0},   {"MSG", KV_MESSAGE, 8, uint16_t(kMsgCapacity), 0},
        {"LNG", KV_LONG, kElems, 0, 0},    {"MBX", KV_MAILBOX, 4, 0, 0},
        {"BIG", KV_ANALOG, kBigElems, 0, 0},
    });
  }
};

// A peer task process (kvdtp_peer), always killed and reaped.
class Peer : public kvkit::Child {
 public:
  Peer(const KernelApp& app, const std::string& tname) : Child({KVDTP_PEER, app.name, "D1", "U1", tname}) { ready = reply(); }
  // The next line, "TIMEOUT" or "EOF".
  std::string reply(int ms = 10000) { return line(ms); }
  std::string call(const std::string& cmd, int ms = 10000) { return Child::call(cmd, ms); }
  void stop() { kill(); }

  std::string ready;  // the registration answer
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
