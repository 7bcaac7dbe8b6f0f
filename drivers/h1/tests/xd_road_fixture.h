// xd_road_fixture.h: Xtidrv between real processes. A Kvapp with a requester task in the test
// process, h1plc on the loopback, an XTI map naming it for every device's MAC, and Xtidrv started
// through `kvkern task`. Tests change cfg_ (devices and data sets) before start().
#pragma once

#include <signal.h>

#include <fstream>
#include <map>
#include <set>

#include "dataset.h"
#include "h1_fixture.h"
#include "xd_fixture.h"

namespace xdt {

constexpr uint32_t kMine = tag(T_MBX, 3), kDevStatus = tag(T_ANA, 0);
// Heads as a requester writes them: element size, PLC byte order and bit order, marker.
constexpr uint16_t kWordW0 = 0x2000 | 0x300 | 3, kByteW0 = 0x1000 | 0x300 | 3;

class XtidrvRoad : public ::testing::Test {
 protected:
  XtidrvRoad() : app_("KXR", app_def(), "kvxr") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
    std::filesystem::create_directories(app_.app_dir() + "/ct");
    cfg_.devices.resize(1);
    cfg_.devices[0].mac = h1t::kMac;
    cfg_.devices[0].status = kDevStatus;
    cfg_.devices[0].sets = {{kDec1, tag(T_DIG, 0), "DS_WORDS", 1, 10, 0, 8},
                            {kDec1, tag(T_DIG, 1), "DS_BYTES", 2, 0, 4, 16}};
  }
  ~XtidrvRoad() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  // object.ct names every configured data set; xtidrv.ct from cfg_; the XTI map sends every
  // device's MAC to h1plc unless `stations` places it elsewhere (or names another station).
  void write_tables() {
    ctgen::CtFile o(0x200);
    auto& t = o.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32");
    std::map<std::string, uint32_t> names;  // the table is sorted by name
    for (const Dev& d : cfg_.devices)
      for (const Set& s : d.sets) names[s.name] = s.ctrl;
    for (const auto& [name, ctrl] : names) t.row({name, ctgen::Value(), "", ctrl});
    o.write(app_.app_dir() + "/ct/object.ct");
    build(cfg_).write(app_.app_dir() + "/D1/ct/xtidrv.ct");
  }
  bool start(kvkit::Program& p, const std::string& args = "-d1", const std::string& second_ms = "100",
             const std::map<std::string, std::string>& stations = {}, int connect_s = 20, bool failing_ok = false) {
    write_tables();
    if (!plc_.start({std::string(KV_BIN_DIR) + "/h1plc"})) return false;
    std::string l = plc_.line();
    if (l.rfind("PORT ", 0) != 0) return false;
    plc_port_ = l.substr(5);
    std::string map = dir_.path + "/xti.map";
    std::ofstream m(map);
    listen_port_ = h1t::free_port();
    m << "listen 127.0.0.1:" << listen_port_ << "\nconnect_timeout " << connect_s << "\n";
    std::set<std::string> macs;
    for (const Dev& d : cfg_.devices) {
      if (d.mac.empty() || !macs.insert(d.mac).second) continue;
      auto s = stations.find(d.mac);
      m << "plc " << d.mac << " " << (s != stations.end() ? s->second : "127.0.0.1:" + l.substr(5)) << "\n";
    }
    for (const auto& [mac, at] : stations)
      if (macs.insert(mac).second) m << "plc " << mac << " " << at << "\n";
    m.close();
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", app_.name(), "U1", "XTIDRV", "-d", "D1",
                                  "-a", args, "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_BIN_DIR) + "/xtidrv"};
    auto env = app_.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    env["KVDRV_SECOND_MS"] = second_ms;
    env["KVXTIMAP"] = map;
    // With failing_ok a task already showing a failed connect (2) has started as well.
    return p.start(a, env) && kvkit::eventually([&] { return status() == 1 || (failing_ok && status() == 2); }, 20000);
  }
  int stop() {
    kvkit::Program k;
    if (!k.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", app_.name(), "U1", "XTIDRV", "1"})) return -1;
    return k.wait_exit(20000);
  }
  // Waits until a PLC has confirmed n connections and has none in the making: the kept
  // connections the threads open at their start, before a test breaks the PLC or the address.
  static bool kept_up(kvkit::Child& plc, int n = 2) {
    std::string want = " conns=" + std::to_string(n) + " accepted=" + std::to_string(n);
    return kvkit::eventually([&] {
      std::string s = plc.call("stats", 8000);
      return s.size() >= want.size() && s.compare(s.size() - want.size(), want.size(), want) == 0;
    }, 30000);
  }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  std::string message() {
    char buf[256] = {};
    KV_MSGVAL v{buf, sizeof buf - 1, 0};
    uint32_t t = tag(T_TEXT, 0);
    if (kv_read(me_, &t, 1, &v) != 0) return "";
    return std::string(buf, strnlen(buf, v.len < sizeof buf ? v.len : sizeof buf - 1));
  }
  int send(int kind, uint32_t ctrl, uint16_t word0, uint16_t count, uint16_t start, const h1sim::Bytes& data = {},
           uint16_t code = DS_CODE_WHOLE) {
    h1sim::Bytes b(8);
    DS_HEAD_REC h{word0, count, start, code};
    ds_put_head(b.data(), h);
    b.insert(b.end(), data.begin(), data.end());
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = uint16_t(b.size());
    m.SrcTag = kMine;
    m.Type = uint16_t(kind);
    m.User2 = ctrl;
    return kv_write_mbx(me_, kReq, &m);
  }
  // A nonzero value on a control tag: a read of the whole data set with its own head.
  int trigger(uint32_t ctrl) {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.i = 1;
    return kv_write(me_, &ctrl, 1, &v);
  }
  int count(uint32_t mbx) {
    uint16_t n = 0;
    return kv_count_mbx(me_, mbx, &n) == 0 ? n : -1;
  }
  bool recv(MBXMSG* h, h1sim::Bytes* body, uint32_t mbx = kDec1) {
    if (!kvkit::eventually([&] { return count(mbx) > 0; }, 20000)) return false;
    body->assign(8192, 0);
    h->body = body->data();
    h->size = uint16_t(body->size());
    if (kv_read_mbx(me_, mbx, h, 0) != 0) return false;
    body->resize(h->len);
    return true;
  }
  static int code_of(const h1sim::Bytes& b) { return b.size() >= 10 ? b[8] | b[9] << 8 : -1; }

  Cfg cfg_;
  kvkit::TestApp app_;
  kvkit::TempDir dir_{"xtidrv"};
  kvkit::Child plc_;
  int16_t me_ = -1;
  uint16_t listen_port_ = 0;
  std::string plc_port_;      // h1plc's port  // where Xtidrv's listener takes the PLCs' calls
};

}  // namespace xdt
