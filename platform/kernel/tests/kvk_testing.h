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
#include "kvtestkit.h"

namespace kvtest {

using kvkit::app_gone;
using kvkit::create_app;
using kvkit::kSlotWaitMs;
using kvkit::scrub;
using kvkit::wait_for_slot;

using kvkit::unique_name;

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
class Proc : public kvkit::Child {
 public:
  Proc(const std::string& app, const std::string& user, const std::string& domain = "D1",
       const std::string& prog = helper_path(), std::vector<std::string> args = {}) {
    args.insert(args.begin(), prog);
    start(args, {{"KVNAME", app}, {"KVUSER", user}, {"KVDOMAIN", domain}, {"KVAPP", "/tmp/kvapp-" + app}});
  }
  std::string reply(int ms = 5000) { return line(ms); }
  // The result number of a reply "= r e ...".
  static long result(const std::string& r) { return r.size() > 2 && r[0] == '=' ? std::atol(r.c_str() + 2) : -99999; }
  static int err(const std::string& r) {
    long a; int e;
    return std::sscanf(r.c_str(), "= %ld %d", &a, &e) == 2 ? e : -99999;
  }
  long num(const std::string& cmd, int ms = 5000) { return result(call(cmd, ms)); }
};

// Registers each task process under its name; every id must be above 0 (0 is the run manager's).
inline ::testing::AssertionResult registered(std::initializer_list<std::pair<Proc*, const char*>> tasks) {
  for (const auto& [proc, name] : tasks) {
    long id = proc->num(std::string("reg ") + name);
    if (id <= 0) return ::testing::AssertionFailure() << "registering " << name << " gave " << id;
  }
  return ::testing::AssertionSuccess();
}

inline std::string tag(int type, int elem) { return std::to_string(type) + ":" + std::to_string(elem); }

}  // namespace kvtest
