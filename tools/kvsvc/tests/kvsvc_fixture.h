// kvsvc_fixture.h: a private registry, run directory and event log per test, the test service's
// entries, and `kvsvc` runs; every supervisor a test started is stopped and reaped at its end.
#pragma once
#include "kvreg.h"
#include "kvsvc.h"
#include "kvsvc_ipc.h"
#include "kvtestkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

// Gives each test its own registry, run directory and event log below one temporary directory,
// passed on through environment variables that child processes inherit. make_service writes an
// entry and notes its name, kvsvc runs the command line tool, and state asks the supervisor
// directly. The test program is steered and observed through files in its own directory, such as
// go and stopok. TearDown uses the noted names to release and stop what still runs, and clears the
// variables last because the stop requests need them.
class SvcTest : public ::testing::Test {
 protected:
  kvkit::TempDir tmp{"kvsvc"};
  // Filled by make_service, once per call, so a name may appear twice; the second round in
  // TearDown then finds the service inactive and does nothing.
  std::vector<std::string> started;

  void SetUp() override {
    ASSERT_FALSE(tmp.path.empty());
    mkdir((tmp.path + "/reg").c_str(), 0700);
    setenv("KVREGISTRY", (tmp.path + "/reg").c_str(), 1);
    setenv("KVSVC_RUNDIR", (tmp.path + "/run").c_str(), 1);
    setenv("KVEVENTLOG", (tmp.path + "/events.log").c_str(), 1);
    // Supervisors leave the kvsvc that starts them: make them our children, so we reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    for (const std::string &name : started) {
      std::string dir = svc_dir(name);
      // A service may still be waiting for go or stopok. Both files are written before the stop,
      // since a service that is still starting refuses it and one without stopok would not finish
      // it.
      touch(dir + "/go");
      touch(dir + "/stopok");
      std::string out;
      // Up to three tries, because a service just released by go may still be START_PENDING at the
      // first one.
      for (int i = 0; i < 3 && kvsvc_request(name, "STATUS", nullptr, nullptr) != ERROR_SERVICE_NOT_ACTIVE; i++) {
        kvsvc({"stop", name, "5000"}, &out);
      }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reaps direct children and adopted supervisors alike. A negative result means no child is
    // left, 0 means some still run; the 10 second limit keeps one stuck process from hanging the
    // test run.
    while (std::chrono::steady_clock::now() < end) {
      pid_t p = waitpid(-1, nullptr, WNOHANG);
      if (p < 0) break;
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    unsetenv("KVREGISTRY");
    unsetenv("KVSVC_RUNDIR");
    unsetenv("KVEVENTLOG");
  }

  std::string svc_dir(const std::string &name) { return tmp.path + "/" + name; }

  static void touch(const std::string &path) { std::ofstream(path) << "1"; }
  static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  static std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits (bounded) for a condition.
  template <class F>
  static bool eventually(F f, int ms = 15000) {
    // The condition is tested before the clock, so it runs at least once and a condition already
    // true costs no sleep.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!f()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The test service's entry: its steering directory first, then `extra` arguments.
  void make_service(const std::string &name, const std::vector<std::string> &extra, DWORD start = SERVICE_DEMAND_START,
                    const char *deps = nullptr, const char *account = nullptr) {
    mkdir(svc_dir(name).c_str(), 0777);
    // mkdir's mode is cut by the umask, so chmod sets it again: a service running under another
    // account must be able to write here.
    chmod(svc_dir(name).c_str(), 0777);
    SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    std::string prog = std::string(KV_TEST_BIN_DIR) + "/kvsvc_testsvc";
    SC_HANDLE h = CreateService(scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                SERVICE_ERROR_NORMAL, prog.c_str(), nullptr, nullptr, deps, account, nullptr);
    ASSERT_NE(h, nullptr) << GetLastError();
    CloseServiceHandle(h);
    CloseServiceHandle(scm);
    // A REG_MULTI_SZ ends each string with a NUL and the list with one more: {"slow"} becomes
    // dir\0slow\0\0. An empty string in extra would read as the end of the list.
    std::string list = svc_dir(name) + '\0';
    for (const std::string &a : extra) list += a + '\0';
    list += '\0';
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\" + name).c_str(), 0,
                           KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    RegSetValueEx(key, "Arguments", 0, REG_MULTI_SZ, (const BYTE *)list.data(), (DWORD)list.size());
    RegCloseKey(key);
    started.push_back(name);
  }

  // Runs kvsvc; its exit code, its output in *out.
  int kvsvc(const std::vector<std::string> &args, std::string *out) {
    kvkit::Program p;
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/kvsvc"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv)) return -1;
    int rc = p.wait_exit(60000);
    *out = p.output();
    return rc;
  }

  // The request's result is dropped; the preset STOPPED is what the caller sees when no status
  // gets filled in.
  DWORD state(const std::string &name) {
    SERVICE_STATUS st{};
    st.dwCurrentState = SERVICE_STOPPED;
    kvsvc_request(name, "STATUS", &st, nullptr);
    return st.dwCurrentState;
  }
};
