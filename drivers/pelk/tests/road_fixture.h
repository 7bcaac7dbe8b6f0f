// The driver on its road: pelkstn and dravik as processes of their own over the test Kvapp, the
// test process writing triggers and values and reading what the driver wrote. Tests set the
// configuration (c) and start both; the fixture stops and reaps them.
#pragma once

#include <memory>

#include "dravik_fixture.h"
#include "kvclock.h"

namespace drvt {

using Bytes = std::vector<uint8_t>;

inline std::string hex(const Bytes& b) {
  std::string s;
  char t[3];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02X", x);
    s += t;
  }
  return s;
}

class Road : public ::testing::Test {
 protected:
  Kvapp k;
  Config c;
  kvkit::Child stn;
  std::unique_ptr<Driver> drv;
  std::string second_ms = "10";  // the scaled second of the driver and the station
  bool unsol = false;             // a listening socket (socket 16) for unsolicited frames
  int listen_port = 0;

  Road() { c.dct.clear(); }
  void TearDown() override {
    if (drv) {
      k.stop();
      EXPECT_EQ(drv->wait(), 0) << drv->out();
      drv.reset();
    }
    stn.kill();
  }
  // A table file of the logical port 1.
  void table(char kind, const std::string& three, const pelkb::Dct& d) { c.dct[pelkb::dct_name(kind, 1, three)] = d.bytes(); }

  // Writes the files, starts the station simulator and the driver, waits until it runs.
  void start(const std::vector<std::string>& args = {"7"}, const std::map<std::string, std::string>& extra = {}) {
    std::vector<int> ports = pelkb::free_udp_ports(3);
    listen_port = ports[0];
    if (unsol) c.map.listen = {{16, ports[0]}};
    c.stations = {{kA.text(), ports[1]}, {kB.text(), ports[2]}};
    k.write(c);
    start_station();
    std::map<std::string, std::string> env = k.env(extra);
    env["KVDRV_SECOND_MS"] = second_ms;
    drv = std::make_unique<Driver>(args, env);
    ASSERT_TRUE(kvkit::eventually([&] { return k.text() == key_text("RUNNING"); }, 20000)) << k.text() << drv->out();
    // The statistics tick after it: the first one finishes every table (done tags 1) once.
    kvkit::write_text(k.me, tag(T_TEXT, 0), "");
    ASSERT_TRUE(kvkit::eventually([&] { return k.text() == key_text("RUNNING"); }, 20000)) << k.text() << drv->out();
  }
  void start_station() {
    ASSERT_TRUE(stn.start({std::string(KV_BIN_DIR) + "/pelkstn", "-a", k.app.app_dir(), "-m", k.path("qpost.map")},
                          {{"KVDRV_SECOND_MS", second_ms}}));
    ASSERT_EQ(stn.line(10000).rfind("READY", 0), 0u);
  }
  std::string cmd(const std::string& s) { return stn.call(s, 5000); }
  // A number of the station's "stats" answer (rx, tx, ...).
  long stat(const pelkb::Addr& a, const std::string& key) {
    std::string s = cmd("stats " + a.text());
    size_t p = s.find(key + "=");
    return p == std::string::npos ? -1 : std::atol(s.c_str() + p + key.size() + 1);
  }
  long get(const pelkb::Addr& a, int at, const std::string& type) {
    std::string s = cmd("get " + a.text() + " " + std::to_string(at) + " " + type);
    return s.rfind("OK ", 0) == 0 ? std::atol(s.c_str() + 3) : -99999;
  }
  void set(const pelkb::Addr& a, int at, const std::string& type, const std::string& v) {
    ASSERT_EQ(cmd("set " + a.text() + " " + std::to_string(at) + " " + type + " " + v), "OK");
  }
  // A trigger: a forced write of 1 by the test task.
  void fire(uint32_t trig) { ASSERT_EQ(kvkit::write_int(k.me, trig, 1, true), 0); }
  int num(uint32_t t) { return kvkit::read_int(k.me, t); }
  bool until(const std::function<bool()>& f, int ms = 10000) { return kvkit::eventually(f, ms); }
  // The key's text with " LSTA n", as errors are posted.
  static std::string lsta(const std::string& key, int n) { return key_text(key) + " LSTA " + std::to_string(n); }
};

}  // namespace drvt
