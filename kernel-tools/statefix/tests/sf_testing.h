// Test support for Statefix: a unique live application that is always deleted, an
// installation directory with the message file, task processes driven through pipes, the
// statefix program run with bounded waits, and snapshots taken in this process.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestenv.h"
#include "kvtestkit.h"
#include "kvmsg.h"
#include "statefix.h"

namespace sftest {

namespace fs = std::filesystem;

inline std::string unique_name(const char* prefix) { return kvkit::unique_name(prefix); }

// A temporary directory, removed at the end.
struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/sfXXXXXX";
    path = mkdtemp(t) ? t : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// An installation directory (KVHOME) with the message file and a bin directory.
struct Home : TempDir {
  Home() {
    fs::create_directories(path + "/msg/en");
    fs::create_directories(path + "/bin");
    fs::copy_file(STATEFIX_MSG, path + "/msg/en/statefix.txt");
  }
  void script(const std::string& text) { std::ofstream(path + "/bin/statefix.run") << text; }
};

using kvkit::scrub;

// Domains D1 (root) and D2; users U1 and U2 in D1 (instances 0 and 1) and U3 in D2 (2).
inline KVA_DEF app_def(const std::string& name, const std::string& dir) {
  KVA_DEF d;
  d.name = name;
  d.app_dir = dir;
  d.prog_dir = "/opt/korvane";
  d.domains = {{"D1", ""}, {"D2", "D1"}};
  d.users = {{"U1", "D1"}, {"U2", "D1"}, {"U3", "D2"}};
  d.types = {{"DIG", KV_DIGITAL, 8, 0, 0}, {"ANA", KV_ANALOG, 8, 0, 1}};
  return d;
}

struct App {
  std::string name, dir;
  int slot = -1;
  App(const std::string& dir_, const char* prefix = "SF") : name(unique_name(prefix)), dir(dir_) {
    std::string err;
    slot = kvkit::create_app(app_def(name, dir), &err);
    EXPECT_GE(slot, 0) << err;
  }
  ~App() { scrub(name, slot); }
};

inline std::string bin(const char* prog) { return std::string(KV_BIN_DIR) + "/" + prog; }
inline std::string helper() { return std::string(KV_TEST_BIN_DIR) + "/sf_task"; }

// A task process (the helper) of the application, for one user.
class Task : public kvkit::Child {
 public:
  Task(const std::string& app, const std::string& user, const std::string& domain)
      : Child({helper()}, {{"KVNAME", app}, {"KVUSER", user}, {"KVDOMAIN", domain}}) {}
  std::string reply(int ms = 5000) { return line(ms); }
  long num(const std::string& cmd, int ms = 5000) {
    std::string r = call(cmd, ms);
    return r.size() > 2 && r[0] == '=' ? std::atol(r.c_str() + 2) : -99999;
  }
};


// The statefix program running with its arguments and environment.
class Prog {
 public:
  Prog(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2];
    if (pipe(out) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);  // no terminal: nobody answers a key prompt
      dup2(null, 0);
      dup2(out[1], 1);
      close(out[0]), close(out[1]);
      for (auto& [k, v] : env) {
        if (v.empty()) unsetenv(k.c_str());
        else setenv(k.c_str(), v.c_str(), 1);
      }
      std::string p = bin("statefix");
      std::vector<char*> av{const_cast<char*>(p.c_str())};
      for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execv(p.c_str(), av.data());
      _exit(127);
    }
    close(out[1]);
    fd_ = out[0];
  }
  ~Prog() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  pid_t pid() const { return pid_; }
  // Wait for the end (bounded); the exit status, or -1 when it was still running and killed.
  int finish(int ms, bool expect_running = false) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    bool done = false;
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left > 100 ? 100 : left) > 0) {
        char b[4096];
        ssize_t n = read(fd_, b, sizeof b);
        if (n > 0) {
          out_.append(b, size_t(n));
          continue;
        }
        if (n == 0) {  // output closed: the program ends
          done = waitpid(pid_, &st, 0) == pid_;
          break;
        }
      }
    }
    if (!done) {
      // Keep what it wrote so far.
      pollfd p{fd_, POLLIN, 0};
      char b[4096];
      ssize_t n;
      while (poll(&p, 1, 0) > 0 && (n = read(fd_, b, sizeof b)) > 0) out_.append(b, size_t(n));
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      if (!expect_running) ADD_FAILURE() << "statefix did not end within " << ms << " ms; output:\n" << out_;
    }
    pid_ = -1;
    return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& out() const { return out_; }
  // Read the output while it runs until a text has appeared n times (bounded).
  bool wait_output(const std::string& text, int n, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto seen = [&] {
      int k = 0;
      for (size_t p = out_.find(text); p != std::string::npos; p = out_.find(text, p + 1)) k++;
      return k >= n;
    };
    while (!seen()) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char b[4096];
      ssize_t got = read(fd_, b, sizeof b);
      if (got <= 0) return seen();
      out_.append(b, size_t(got));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

struct Outcome {
  int status = -1;  // exit status, -1 when it had to be killed
  std::string out;  // standard output
};

inline Outcome run_statefix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                        int ms = 30000) {
  Prog p(args, env);
  Outcome r;
  r.status = p.finish(ms);
  r.out = p.out();
  return r;
}

using kvkit::slurp;

// Polls a condition until it holds or the bound runs out; bounds are generous because the
// suite runs on loaded machines and under the sanitizers.
template <class Pred>
inline bool wait_until(Pred pred, int ms = 30000, int step_ms = 20) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return true;
}

inline bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A process that has ended and been reaped: its id names nobody (for a while).
inline uint32_t dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  int st;
  waitpid(p, &st, 0);
  return uint32_t(p);
}

// Take a snapshot of the application in this process, inside its critical section.
inline bool snapshot(SF_RUN& r, const App& a, SF_CTX& out) {
  r.o.app_only = true;
  r.o.filt_dir = a.dir;
  r.o.filt_name = a.name;
  r.my_pid = ker_getpid();
  UGD* u = statefix_attach(r, a.slot);
  if (!u) return false;
  bool in = begin_critical_mode(r) == 0;
  statefix_snapshot(r, *r.ctx[a.slot], u, 2, 1, true);
  end_critical_mode(r);
  ker_release_app();
  out = *r.ctx[a.slot];
  return in;
}

// Wait (bounded) until a task is queued with the wait request: a task that blocks in the
// kernel answers only when it returns, so the test watches its record instead.
inline bool wait_req(const App& a, int id, uint16_t req, int ms = 5000) {
  for (int waited = 0; waited <= ms; waited += 5) {
    bool seen = false;
    if (UGD* u = ker_find_app(a.name.c_str())) {
      INSTREC* in = ker_instance(id >> 8);
      seen = in && in->task[id & 0xFF].req == req && (in->Sleep >> (id & 0xFF) & 1);
      (void)u;
      ker_release_app();
    }
    if (seen) return true;
    usleep(5000);
  }
  return false;
}

// A live application with its task processes.
struct Live {
  TempDir dir;
  App app{dir.path};
  std::vector<std::unique_ptr<Task>> tasks;
  std::vector<int> ids;  // the task id of each process, as it registered
  // Start a task process and register it; returns its task id.
  int start(const std::string& user, const std::string& name) {
    const char* dom = user == "U3" ? "D2" : "D1";
    tasks.push_back(std::make_unique<Task>(app.name, user, dom));
    long id = tasks.back()->num("reg " + name);
    EXPECT_GE(id, 0) << "registering " << name;
    ids.push_back(int(id));
    return int(id);
  }
  // The application exists and every task ({user, name}, in this order) has registered.
  bool up(const std::vector<std::pair<std::string, std::string>>& users_and_names) {
    if (app.slot < 0) return false;
    bool all = true;
    for (const auto& [user, name] : users_and_names) all = start(user, name) >= 0 && all;
    return all;
  }
  Task& task(size_t i) { return *tasks.at(i); }
  // Task i sleeps in a read of the tag until it changes (bounded wait until it is queued).
  bool sleep_in_read(size_t i, const std::string& tag) {
    task(i).send("cwait " + tag);
    return wait_req(app, ids.at(i), kvshm::RQ_READ);
  }
  // Task i enters the critical section and stays in it.
  ::testing::AssertionResult hang_in_section(size_t i) {
    task(i).send("crithang");
    std::string r = task(i).reply();
    if (r == "= 0 0") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "crithang answered \"" << r << "\"";
  }
};


}  // namespace sftest
