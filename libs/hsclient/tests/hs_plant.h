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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace hsplant {

namespace fs = std::filesystem;

constexpr uint32_t HISTMBX = 0x00000001u;  // 1:0
inline uint32_t reply_mbx(int i) { return (uint32_t(i) << 16) | 2u; }

using kvkit::Result;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l))
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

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
  explicit Plant(PlantDef def = {}) {
    name_ = kvkit::unique_name("HSC");
    std::string tmpl = (fs::temp_directory_path() / "hsplant-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    app_ = dir_ + "/kvapp";
    home_ = dir_ + "/home";
    fs::create_directories(app_ + "/ct");
    fs::create_directories(home_ + "/msg/en");
    std::ofstream(home_ + "/msg/en/hslib.txt") << "HSIPC_HSINVSTMT invalid statement handle\n"
                                                  "HSIPC_HSTIMEDOUT the historian did not answer in time\n"
                                                  "HSIPC_KVERROR kernel failure\n";
    ctgen::CtFile dom(0x200);
    dom.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]").row({"SHARED", ""}).row({"USER", "SHARED"});
    dom.write(app_ + "/ct/domain.ct");
    ctgen::CtFile glob(0x200);
    auto& t = glob.table(1, "GLOBAL").fields("object:u32 tag:u32");
    t.row({20, ctgen::tagref(2, 3)});
    if (def.histmbx_object) t.row({10, HISTMBX});
    glob.write(app_ + "/shared/ct/global.ct");
    ctgen::CtFile uglob(0x200);
    uglob.table(1, "GLOBAL").fields("object:u32 tag:u32").row({11, ctgen::tagref(2, 1)});
    uglob.write(app_ + "/user/ct/global.ct");

    KVA_DEF d;
    d.name = name_;
    d.app_dir = app_;
    d.prog_dir = home_;
    d.domains = {{"SHARED", ""}, {"USER", "SHARED"}};
    d.users = {{"U0", "SHARED"}, {"U1", "USER"}};
    d.types = {{"HISTMBX", KV_MAILBOX, 1, 0, 0}, {"REPLY", KV_MAILBOX, 4, 0, 1}};
    d.maxmbx = def.maxmbx;
    std::string err;
    slot_ = kvkit::create_app(d, &err);
    EXPECT_GE(slot_, 0) << err;
  }
  ~Plant() {
    kvkit::scrub(name_, slot_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  bool ok() const { return slot_ >= 0; }
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  const std::string& app() const { return app_; }
  const std::string& home() const { return home_; }
  // The text of every daily log file below the Kvapp (the clients' logs).
  std::string client_logs() const {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(app_, ec))
      if (e.is_regular_file() && e.path().extension() == ".log") all += slurp(e.path().string());
    return all;
  }

  // Sets the environment of a task of this plant (in a child process).
  void task_env(const std::string& user, const std::string& domain) const {
    setenv("KVNAME", name_.c_str(), 1);
    setenv("KVAPP", app_.c_str(), 1);
    setenv("KVUSER", user.c_str(), 1);
    setenv("KVDOMAIN", domain.c_str(), 1);
    setenv("KVHOME", home_.c_str(), 1);
    unsetenv("KVPATH");
  }

 private:
  std::string name_, dir_, app_, home_;
  int slot_ = -1;
};

// The historian stand-in, running a script; killed and reaped at the end.
class Stub {
 public:
  Stub(const Plant& p, const std::string& script, std::vector<std::string> args = {}) {
    static std::atomic<int> n{0};
    std::string tag = std::to_string(n++);
    log_ = p.dir() + "/stub" + tag + ".log";
    std::string spath = p.dir() + "/stub" + tag + ".txt";
    std::ofstream(spath) << script;
    std::vector<std::string> av = {std::string(KV_BIN_DIR) + "/hsstub", "-s", spath, "-o", log_, "-t", "60"};
    av.insert(av.end(), args.begin(), args.end());
    int out[2];
    if (pipe(out) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      p.task_env("U0", "SHARED");
      std::vector<char*> argv;
      for (auto& a : av) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    from_ = out[0];
    // Ready once it has registered and found its mailbox.
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd pf{from_, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      char b[256];
      ssize_t k = read(from_, b, sizeof b);
      if (k <= 0) break;
      got.append(b, size_t(k));
    }
    ready_ = got.rfind("ready ", 0) == 0;
    EXPECT_TRUE(ready_) << "the stand-in did not start: " << got;
  }
  ~Stub() { stop(); }
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  bool ready() const { return ready_; }
  std::string log() const { return slurp(log_); }
  std::vector<std::string> requests(const std::string& fnc) const { return lines_with(log(), "fnc=" + fnc + " "); }
  // Waits (at most ms) until the log holds n lines with the text.
  bool wait_for(const std::string& text, size_t n = 1, int ms = 10000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (lines_with(log(), text).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (from_ >= 0) close(from_);
    from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1;
  bool ready_ = false;
  std::string log_;
};

using kvkit::parse_report;
using kvkit::Report;

// A client task in a child process of its own: registered as `task` of user U1 in domain USER,
// it runs fn and reports. The child is killed when it has not finished within limit_s seconds;
// the result then holds "child=hung" (or "child=failed" when it died).
class Client : public kvkit::ReportingChild {
 public:
  Client(const Plant& p, const std::string& task, std::function<void(int16_t, Report&)> fn)
      : ReportingChild([&](Report& rep) {
          p.task_env("U1", "USER");
          int id = kv_register_task(task.c_str(), "historian client test");
          if (id < 0) {
            rep.set("register", id);
            return;
          }
          fn(int16_t(id), rep);
          rep.set("child", "done");
          kv_exit_task(int16_t(id));
        }) {}
  Result result(int limit_s = 40) { return ReportingChild::result(limit_s); }
};

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace hsplant
