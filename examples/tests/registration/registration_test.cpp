// The COM servers' registration words on a busy machine: `-RegServer` and `-UnregServer` of
// Alerthub, Alertcfg and Datagate, each run in a registry of its own beside a busy loop on the
// processor it runs on (the one Datagate pins itself to), must end with 0 within a bound meant
// for two loaded processors. A registration makes hundreds of keys and values; the test watches
// the registry directory and asks that each hive file be replaced at most once per run, since
// every replacement waits for the disk and a disk busy with other writers made hundreds of them
// take 20 to 30 s. What was registered must be in the hive afterwards, and gone after the
// unregistration.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kvtestkit.h"

namespace registration_test {

namespace {

constexpr int kBoundMs = 10000;

struct Server {
  const char *prog;
  const char *appid;  // the AppID its registration makes
};

const Server kServers[] = {
    {"alerthub", "{B779AED0-153B-11d3-BB05-00609704670A}"},
    {"alertcfg", "{BBF3C9A8-63C7-11D4-91A1-000102353ED5}"},
    {"datagate", "{262A7A0C-401E-4804-8314-906400D05946}"},
};

void PrintTo(const Server &s, std::ostream *os) { *os << s.prog; }

// The lowest processor the test may use: where Datagate pins itself, and where the busy loop and
// the registration both run.
int lowest_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

void pin_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// A process that spins on one processor until it is killed.
struct BusyLoop {
  pid_t pid = -1;
  explicit BusyLoop(int cpu) {
    pid = fork();
    if (pid == 0) {
      pin_to(cpu);
      for (;;) asm volatile("" ::: "memory");
    }
  }
  ~BusyLoop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
    }
  }
};

std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Registration : public ::testing::TestWithParam<Server> {
 protected:
  kvkit::TempDir dir{"kvregtest"};
  std::string reg, com;
  int watch_fd = -1;

  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    reg = dir.path + "/reg";
    com = dir.path + "/com";
    ASSERT_EQ(::mkdir(reg.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(com.c_str(), 0755), 0);
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    ASSERT_GE(inotify_add_watch(watch_fd, reg.c_str(), IN_MOVED_FROM), 0);
  }
  void TearDown() override {
    if (watch_fd >= 0) ::close(watch_fd);
  }

  // The hive files replaced since the last call, with how often each was: a hive is replaced by
  // renaming a new file of a name of its own ("<hive>.reg.XXXXXX") over it, so that each
  // replacement is one rename from a name never seen before (equal events in a row are merged).
  std::map<std::string, int> replaced() {
    std::map<std::string, int> out;
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(watch_fd, buf, sizeof buf);
      if (n <= 0) break;
      for (char *p = buf; p < buf + n;) {
        auto *ev = reinterpret_cast<inotify_event *>(p);
        std::string name = ev->len ? ev->name : "";
        size_t dot = name.rfind(".reg.");
        if (dot != std::string::npos) out[name.substr(0, dot + 4)]++;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return out;
  }

  // Runs the server with one word beside a busy loop on its processor: its exit code, the time it
  // took in *ms.
  int run(const std::string &word, long *ms, std::string *output) {
    int cpu = lowest_cpu();
    BusyLoop busy(cpu);
    kvkit::Program p;
    auto start = std::chrono::steady_clock::now();
    if (!p.start({"/usr/bin/taskset", "-c", std::to_string(cpu), std::string(KV_BIN_DIR) + "/" + GetParam().prog, word},
                 {{"KVREGISTRY", reg}, {"KVCOMDIR", com}}))
      return -2;
    int rc = p.wait_exit(kBoundMs);
    *ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    *output = p.output();
    return rc;
  }
};

TEST_P(Registration, EndsPromptlyBesideABusyLoopAndReplacesEachHiveOnce) {
  long ms = 0;
  std::string out;
  ASSERT_EQ(run("-RegServer", &ms, &out), 0) << GetParam().prog << " -RegServer after " << ms << " ms: " << out;
  std::map<std::string, int> files = replaced();
  ASSERT_FALSE(files.empty()) << "the registration wrote no hive";
  for (const auto &f : files) {
    EXPECT_EQ(f.second, 1) << GetParam().prog << " -RegServer replaced " << f.first << " " << f.second << " times";
  }
  std::string hive = read_text(reg + "/HKEY_CLASSES_ROOT.reg");
  EXPECT_NE(hive.find("[HKEY_CLASSES_ROOT\\CLSID\\"), std::string::npos) << hive;
  EXPECT_NE(hive.find("[HKEY_CLASSES_ROOT\\TypeLib\\"), std::string::npos) << hive;
  const std::string appid = std::string("[HKEY_CLASSES_ROOT\\AppID\\") + GetParam().appid + "]";
  EXPECT_NE(hive.find(appid), std::string::npos) << hive;

  ASSERT_EQ(run("-UnregServer", &ms, &out), 0) << GetParam().prog << " -UnregServer after " << ms << " ms: " << out;
  files = replaced();
  for (const auto &f : files) {
    EXPECT_EQ(f.second, 1) << GetParam().prog << " -UnregServer replaced " << f.first << " " << f.second << " times";
  }
  hive = read_text(reg + "/HKEY_CLASSES_ROOT.reg");
  EXPECT_EQ(hive.find("[HKEY_CLASSES_ROOT\\TypeLib\\"), std::string::npos) << hive;
  EXPECT_EQ(hive.find(appid), std::string::npos) << hive;
}

INSTANTIATE_TEST_SUITE_P(Servers, Registration, ::testing::ValuesIn(kServers),
                         [](const ::testing::TestParamInfo<Server> &i) { return std::string(i.param.prog); });

}  // namespace

}  // namespace registration_test
