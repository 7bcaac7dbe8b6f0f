// Test plant of the historian client: a Kvapp in a temporary directory with its own kernel
// application, the historian stand-in as a process of its own, and client tasks run in forked
// processes (the library keeps its state per process, as a task does). Everything is removed at
// the end, also when a test fails.
//
// Kernel application: domains SHARED (root) and USER (parent SHARED); user U0 in SHARED (the
// stand-in), U1 in USER (the clients); data type 1 HISTMBX (one shared mailbox: the historian's
// request mailbox, tag 1:0) and type 2 REPLY (four mailboxes per instance: 2:0 .. 2:3). The
// global object 10 is defined in SHARED's global.ct only, unless the plant is made without it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "histkit.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace hsplant {

namespace fs = std::filesystem;

constexpr uint32_t HISTMBX = 0x00000001u;  // 1:0
inline uint32_t reply_mbx(int i) { return (uint32_t(i) << 16) | 2u; }

using kvkit::lines_with;
using kvkit::Result;
using kvkit::slurp;

// The value of "key=" in a log line ("" when absent).
inline std::string field(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return "";
  p += key.size() + 2;
  size_t e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

struct PlantDef {
  bool histmbx_object = true;  // global object 10 in SHARED's global.ct
  uint32_t maxmbx = 64;        // mailbox memory in 64 KiB heaps
};

class Plant {
 public:
  explicit Plant(PlantDef def = {}) : app_("HSC", definition(def), "hsplant") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    fs::create_directories(app() + "/ct");
    fs::create_directories(home() + "/msg/en");
    std::ofstream(home() + "/msg/en/hslib.txt") << "HSIPC_HSINVSTMT invalid statement handle\n"
                                                   "HSIPC_HSTIMEDOUT the historian did not answer in time\n"
                                                   "HSIPC_KVERROR kernel failure\n";
    ctgen::CtFile dom(0x200);
    dom.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]").row({"SHARED", ""}).row({"USER", "SHARED"});
    dom.write(app() + "/ct/domain.ct");
    histkit::GlobalObjects shared{{20, ctgen::tagref(2, 3)}};
    if (def.histmbx_object) shared.push_back({10, HISTMBX});
    histkit::write_global_objects(app() + "/shared/ct/global.ct", shared, 1);
    histkit::write_global_objects(app() + "/user/ct/global.ct", {{11, ctgen::tagref(2, 1)}}, 1);
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  bool ok() const { return app_.ok(); }
  const std::string& name() const { return app_.name(); }
  const std::string& dir() const { return app_.dir(); }
  const std::string& app() const { return app_.app_dir(); }
  std::string home() const { return dir() + "/home"; }
  // The text of every daily log file below the Kvapp (the clients' logs).
  std::string client_logs() const {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(app(), ec))
      if (e.is_regular_file() && e.path().extension() == ".log") all += slurp(e.path().string());
    return all;
  }

  // The environment of a task of this plant.
  std::map<std::string, std::string> env(const std::string& user, const std::string& domain) const {
    return app_.env(user, domain, home());
  }
  // Sets the environment of a task of this plant (in a child process).
  void task_env(const std::string& user, const std::string& domain) const { kvkit::apply_env(env(user, domain)); }

 private:
  static KVA_DEF definition(const PlantDef& def) {
    KVA_DEF d;
    d.app_dir = "kvapp";
    d.prog_dir = "home";
    d.domains = {{"SHARED", ""}, {"USER", "SHARED"}};
    d.users = {{"U0", "SHARED"}, {"U1", "USER"}};
    d.types = {{"HISTMBX", KV_MAILBOX, 1, 0, 0}, {"REPLY", KV_MAILBOX, 4, 0, 1}};
    d.maxmbx = def.maxmbx;
    return d;
  }

  kvkit::TestApp app_;
};

// The historian stand-in, running a script as user U0 of domain SHARED; killed and reaped at the
// end.
class Stub : public histkit::Stub {
 public:
  Stub(const Plant& p, const std::string& script, std::vector<std::string> args = {})
      : histkit::Stub(p.dir(), script, p.env("U0", "SHARED"), args) {
    EXPECT_TRUE(ready()) << "the stand-in did not start: " << output();
  }
  // Waits (at most ms) until the log holds n lines with the text.
  bool wait_for(const std::string& text, size_t n = 1, int ms = 10000) const { return wait_lines(text, n, ms); }
};

using kvkit::parse_report;
using kvkit::Report;

// A client task in a child process of its own: registered as `task` of user U1 in domain USER,
// it runs fn and reports. The child is killed when it has not finished within limit_s seconds;
// the result then holds "child=hung" (or "child=failed" when it died).
class Client : public kvkit::TaskChild {
 public:
  Client(const Plant& p, const std::string& task, std::function<void(int16_t, Report&)> fn)
      : TaskChild(p.env("U1", "USER"), task, "historian client test", fn) {}
  Result result(int limit_s = 40) { return ReportingChild::result(limit_s); }
};

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace hsplant
