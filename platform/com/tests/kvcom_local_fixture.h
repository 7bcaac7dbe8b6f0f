// The fixture of the local-server tests: its own registry and COM directory, the probe's server
// registered as LocalServer32, and the servers it started stopped (and checked for lost memory)
// at the end.
#pragma once

#include "kvcom.h"
#include "kvcom_local.h"
#include "kvcom_probe.h"
#include "kvcom_wire.h"
#include "kvreg.h"
#include "kvtestkit.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace kvcomtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kPeer = std::string(KV_BIN_DIR) + "/kvcom_test_peer";
// The call time-out of the tests (ms): also what an activation waits for a started server, whose
// first start in a sanitized build on a loaded machine can take more than a second.
inline const char kCallTimeout[] = "5000";

inline bool wait_for(const std::function<bool()> &cond, int ms)
{
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string clsid_text()
{
  char t[39];
  kvcom_guid_to_text(CLSID_KvProbe, t);
  return t;
}

class LocalServer : public ::testing::Test {
protected:
  kvkit::TempDir dir{"kvcom"};
  std::string comdir;

  void SetUp() override
  {
    comdir = dir.path + "/com";
    setenv("KVREGISTRY", dir.path.c_str(), 1);
    setenv("KVCOMDIR", comdir.c_str(), 1);
    setenv("KVCOM_CALL_TIMEOUT", kCallTimeout, 1);
    kvprobe_register_marshalling();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    set_server(kPeer);
  }
  void TearDown() override
  {
    kill_servers();
    CoUninitialize();
    unsetenv("KVPROBE_EXIT_AT_ONCE");
    unsetenv("KVCOM_CALL_TIMEOUT");
    unsetenv("KVCOMDIR");
    unsetenv("KVREGISTRY");
  }

  void set_server(const std::string &command)
  {
    HKEY k;
    std::string key = "CLSID\\" + clsid_text() + "\\LocalServer32";
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(command.c_str()),
                            DWORD(command.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // The servers of this test's directory, by their socket files.
  std::vector<pid_t> server_pids()
  {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(comdir, ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("srv-", 0) == 0)
        pids.push_back(pid_t(std::atol(n.c_str() + 4)));
    }
    return pids;
  }
  pid_t entry_pid()
  {
    std::ifstream f(comdir + "/" + clsid_text() + ".entry");
    long pid = 0;
    f >> pid;
    return pid_t(pid);
  }
  // The servers are the test process's children; their reaper threads collect them. Each is told
  // to stop first (a sanitized server then reports memory it lost), then killed.
  void kill_servers()
  {
    for (pid_t p : server_pids())
      if (p != getpid() && ::kill(p, SIGTERM) == 0) {
        if (!wait_for([p] { return ::kill(p, 0) != 0; }, 5000))
          ::kill(p, SIGKILL);
        EXPECT_TRUE(wait_for([p] { return ::kill(p, 0) != 0; }, 5000));
        EXPECT_FALSE(fs::exists(comdir + "/leaked-" + std::to_string(p))) << "server " << p << " lost memory";
      }
  }

  IKvProbe *activate()
  {
    IKvProbe *p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_KvProbe, nullptr, CLSCTX_LOCAL_SERVER, IID_IKvProbe, reinterpret_cast<void **>(&p)),
              S_OK);
    return p;
  }
};

// A thread in a single-threaded apartment of its own that runs its message loop until WM_QUIT;
// `setup` runs on it first (inside the apartment), `teardown` after the loop.
class StaThread {
public:
  explicit StaThread(std::function<void()> setup, std::function<void()> teardown = nullptr)
  {
    std::promise<DWORD> started;
    std::future<DWORD> tid = started.get_future();
    thread_ = std::thread([&started, setup = std::move(setup), teardown = std::move(teardown), this] {
      EXPECT_EQ(CoInitialize(nullptr), S_OK);
      setup();
      started.set_value(GetCurrentThreadId());
      MSG m;
      while (GetMessage(&m, nullptr, 0, 0)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
        if (m.message == WM_USER + 1)
          user_messages_++;
        if (m.message == WM_USER + 2) {
          auto *job = reinterpret_cast<std::function<void()> *>(m.lParam);
          (*job)();
          delete job;
        }
      }
      if (teardown)
        teardown();
      CoUninitialize();
    });
    id_ = tid.get();
  }
  ~StaThread() { quit(); }
  DWORD id() const { return id_; }
  int user_messages() const { return user_messages_; }
  // Runs f on the thread, as a message of its loop, and waits for it to finish.
  void run(const std::function<void()> &f)
  {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    auto *job = new std::function<void()>([&] {
      f();
      done.set_value();
    });
    PostThreadMessage(id_, WM_USER + 2, 0, LPARAM(job));
    finished.wait();
  }
  void quit()
  {
    if (thread_.joinable()) {
      PostThreadMessage(id_, WM_QUIT, 0, 0);
      thread_.join();
    }
  }

private:
  std::thread thread_;
  DWORD id_ = 0;
  std::atomic<int> user_messages_{0};
};

// A raw connection to the running server, after the greeting.
inline int raw_connect(const std::string &sock)
{
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  KvWireWriter w;
  w.u32(KVWIRE_MAGIC);
  w.u16(KVWIRE_VERSION);
  w.u32(uint32_t(getpid()));
  std::vector<uint8_t> f = kvwire_frame(KVWIRE_HELLO, 1, w.data());
  if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != ssize_t(f.size())) {
    ::close(fd);
    return -1;
  }
  uint8_t reply[KVWIRE_HEADER + 6];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t k = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (k <= 0)
      break;
    got += size_t(k);
  }
  if (got != sizeof reply || reply[4] != KVWIRE_WELCOME) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a frame and reads until its reply (the body; empty when the connection ended first).
inline std::vector<uint8_t> raw_call(int fd, const std::vector<uint8_t> &frame, uint32_t id)
{
  ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  for (;;) {
    uint8_t head[KVWIRE_HEADER];
    KvWireHeader h;
    if (::recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head) || !kvwire_header(head, &h))
      return std::vector<uint8_t>();
    std::vector<uint8_t> body(h.length - 8);
    if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != ssize_t(body.size()))
      return std::vector<uint8_t>();
    if (h.kind == KVWIRE_REPLY && h.call == id)
      return body;
  }
}

struct VariantBox {
  VARIANT v;
  VariantBox() { VariantInit(&v); }
  ~VariantBox() { VariantClear(&v); }
};

} // namespace kvcomtest
