// h1_fixture.h: what the link's tests share: the simulated PLC as a child process, an XTI map
// in a temporary directory pointing at it, the transport started once per process, and a
// device built as the loader builds one.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>

#include "h1link.h"
#include "h1plc_codec.h"
#include "kvtestkit.h"

namespace h1t {

using h1sim::Bytes;

#ifndef H1_TEST_SECOND_MS
#define H1_TEST_SECOND_MS "100"
#endif
// Every time limit's second is short in these tests (read once per process, so this runs
// before the first test).
inline const bool kShortSecond = [] {
  setenv("KVDRV_SECOND_MS", H1_TEST_SECOND_MS, 1);
  return true;
}();

constexpr const char* kMac = "08000601A2B3";
constexpr const char* kLocalTsap = "KVLOCAL1";

inline uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&sa), &l) == 0)
    port = ntohs(sa.sin_port);
  close(s);
  return port;
}

// The transport, started once per process with the station's TSAP. H1_TEST_LOG=<level>
// shows the link's log lines on the console.
inline const H1_STATION& station() {
  static DL_TASK task;
  static H1_STATION st = [] {
    const char* lv = std::getenv("H1_TEST_LOG");
    task.con_level = uint8_t(lv ? std::atoi(lv) : 0);
    task.version = 0x0503;
    H1_STATION s;
    std::memcpy(s.tsap, kLocalTsap, std::strlen(kLocalTsap));
    s.log = &task;
    return s;
  }();
  return st;
}

inline void start_transport() {
  static bool done = h1init(&station()) == 0;
  ASSERT_TRUE(done);
}

// The simulated PLC, its map, and one device of the test.
class H1Test : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"h1link"};
  kvkit::Child plc;
  uint16_t plc_port = 0;
  uint16_t listen_port = free_port();
  H1_DEVICE dev{};

  void SetUp() override {
    ASSERT_TRUE(plc.start({std::string(KV_BIN_DIR) + "/h1plc"}));
    std::string l = plc.line();
    ASSERT_EQ(l.rfind("PORT ", 0), 0u) << l;
    plc_port = uint16_t(std::atoi(l.c_str() + 5));
    write_map();
    start_transport();
    make_device(&dev, 0);
  }
  void TearDown() override {
    free_device(&dev);
    unsetenv("KVXTIMAP");
  }

  // The map: where the listener binds and the PLC (also as the caller 127.0.0.5).
  void write_map(const std::string& extra = "") {
    std::string path = dir.path + "/xti.map";
    std::ofstream(path, std::ios::trunc) << "listen 127.0.0.1:" << listen_port << "\n"
                                         << "plc " << kMac << " 127.0.0.1:" << plc_port << "\n"
                                         << "plc 08000601A2B4 127.0.0.5:" << plc_port << "\n"
                                         << "connect_timeout 20\n" << extra;
    setenv("KVXTIMAP", path.c_str(), 1);
  }

  static void make_device(H1_DEVICE* d, int type, const char* mac = kMac, const char* ip = "") {
    *d = H1_DEVICE{};
    std::snprintf(d->name, sizeof d->name, "PLC%d", type);
    d->dev_type = uint8_t(type);
    std::snprintf(d->mac, sizeof d->mac, "%s", mac);
    std::snprintf(d->ip, sizeof d->ip, "%s", ip);
    std::memcpy(d->tsap[0], "FETCH01", 7);
    std::memcpy(d->tsap[1], "WRITE01", 7);
    std::memcpy(d->tsap[2], "RECV01", 6);
    for (int f = 0; f < H1_FUNCS; f++) d->mode[f] = H1_MODE_KEPT;
    ASSERT_EQ(build_device(d), 0);
  }

  std::string cmd(const std::string& c, int ms = 8000) { return plc.call(c, ms); }

  // A fetch of count elements of size from area/block/start.
  int do_fetch(uint8_t area, uint8_t block, uint16_t start, uint16_t count, uint8_t size, H1_TRANSFER* t, uint16_t w0 = 0) {
    H1_PARAMS p;
    p.area = area;
    p.block = block;
    p.start = start;
    p.count = count;
    p.elem_size = size;
    p.word0 = w0;
    return fetch(&dev, &p, t);
  }
  int do_write(uint8_t area, uint8_t block, uint16_t start, const Bytes& data, uint8_t size) {
    H1_PARAMS p;
    p.area = area;
    p.block = block;
    p.start = start;
    p.count = uint16_t(data.size() / size);
    p.elem_size = size;
    if (!data.empty()) std::memcpy(dev.buf[H1_F_WRITE] + H1_HDR, data.data(), data.size());
    H1_TRANSFER t;
    return write(&dev, &p, &t);
  }
  void connect_all() {
    ASSERT_EQ(h1_connect(&dev, H1_F_READ), 0);
    ASSERT_EQ(h1_connect(&dev, H1_F_WRITE), 0);
  }
};

// Waits (bounded) until pred holds.
template <class P>
bool wait_until(P pred, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7);
  return b;
}

}  // namespace h1t
