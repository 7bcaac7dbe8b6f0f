// The fixture of the tests that run Plusnet as a real process: started through `kvkern task` on
// a test Kvapp with a plusnet.ct written by ctgen and a netlib map beside it; the test process
// is the requester that writes into the PD mailbox and reads the answers.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "ctgen.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "nl_testutil.h"
#include "pn_testct.h"

namespace pnrun {

enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_MBX, T_IMBX };
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
inline std::string tag_text(int type, int elem) { return std::to_string(type) + ":" + std::to_string(elem); }
constexpr uint32_t kPd = tag(T_MBX, 0), kDec = tag(T_MBX, 1), kMine = tag(T_MBX, 2);
constexpr uint32_t kSet = tag(T_DIG, 0), kDevStatus = tag(T_ANA, 0);

class PlusnetRun : public ::testing::Test {
 protected:
  // One domain with two instances: the driver's (U1) and another requester's (U2).
  static KVA_DEF def() {
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                                {"TEXT", KV_MESSAGE, 2, 200, 0},
                                {"DIG", KV_DIGITAL, 32, 0, 0},
                                {"ANA", KV_ANALOG, 4, 0, 0},
                                {"MBX", KV_MAILBOX, 4, 0, 0},
                                {"IMBX", KV_MAILBOX, 1, 0, 1}});  // one per instance
    d.users.push_back({"U2", "D1"});
    return d;
  }
  PlusnetRun()
      : app_("KPR", def(), "kvpr") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
  }
  ~PlusnetRun() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  // plusnet.ct with one device (PLC1, node 7, route A 3) and the netlib map beside it; by
  // default the map has an adapter and a server for the master path that never answers, so the
  // first request stays outstanding and the buffered writes after it wait in the PD mailbox.
  void write_ct(bool decoders = true, unsigned set_count = 10) {
    pnt::Dev d;
    d.status = kDevStatus;
    d.sets = {{kDec, kSet, 4, 101, set_count}};
    write_ct(d, decoders);
  }
  void write_ct(const pnt::Dev& d, bool decoders = true) {
    std::vector<pnt::Decoder> dec;
    if (decoders) dec.push_back({kDec, 100});
    pnt::write_ct(app_.app_dir() + "/D1/ct/plusnet.ct", kPd, dec, {d});
    if (map_.empty()) map_ = "timeout 3600\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(silent_.port()) + "\n";
    std::ofstream(app_.app_dir() + "/netlib.map") << map_;
  }
  bool start(kvkit::Program& p, const std::string& args = "-d0") {
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", app_.name(), "U1", "PLUSNET", "-d", "D1",
                                  "-a", args, "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_BIN_DIR) + "/plusnet"};
    auto env = app_.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    env["KVDRV_SECOND_MS"] = "50";
    env["KVNETLIBMAP"] = app_.app_dir() + "/netlib.map";
    for (const auto& [k, v] : extra_env_) env[k] = v;
    kvkit::write_int(me_, kDevStatus, 77, true);
    return p.start(a, env);
  }
  int stop() {
    kvkit::Program k;
    if (!k.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", app_.name(), "U1", "PLUSNET", "1"})) return -1;
    return k.wait_exit(20000);
  }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  // Running and past the start-up purge: the connect has written 0 into the device's status tag
  // (77 before the start).
  bool running(int ms = 10000) {
    return kvkit::eventually([&] { return status() == 1 && kvkit::read_int(me_, kDevStatus) == 0; }, ms);
  }
  std::string text() { return kvkit::read_text(me_, tag(T_TEXT, 0)); }
  int put(int kind, uint32_t user2, uint16_t bits = 0, uint16_t len = 8, uint16_t code = 0) {
    std::vector<uint8_t> b(len, 0);
    if (len >= 8) b[0] = 3, b[1] = 0x20, b[2] = 1, b[4] = 101, b[6] = uint8_t(code), b[7] = uint8_t(code >> 8);
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = len;
    m.SrcTag = kMine;
    m.Type = uint16_t(bits | kind);
    m.User2 = user2;
    return kv_write_mbx(me_, kPd, &m);
  }
  int count(uint32_t mbx) {
    uint16_t n = 0;
    return kv_count_mbx(me_, mbx, &n) == 0 ? n : -1;
  }
  bool recv(uint32_t mbx, MBXMSG* h, std::vector<uint8_t>* body, int ms = 10000) {
    if (!kvkit::eventually([&] { return count(mbx) > 0; }, ms)) return false;
    body->assign(512, 0);
    h->body = body->data();
    h->size = uint16_t(body->size());
    if (kv_read_mbx(me_, mbx, h, 0) != 0) return false;
    body->resize(h->len);
    return true;
  }
  static uint16_t w(const std::vector<uint8_t>& b, size_t i) { return b.size() >= 2 * i + 2 ? uint16_t(b[2 * i] | b[2 * i + 1] << 8) : 0xFFFF; }

  kvkit::TestApp app_;
  int16_t me_ = -1;
  std::string map_;
  std::map<std::string, std::string> extra_env_;  // more of the driver's environment
  nlt::ScriptServer silent_{[](const nlt::ScriptServer::Req&) { return std::vector<std::string>{}; }};
};

inline bool listening(int port) {
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  bool ok = modbus_connect(c) == 0;
  modbus_close(c);
  modbus_free(c);
  return ok;
}

// Answers of failed requests: two 2-byte elements, the error first.
inline void expect_error_answer(const MBXMSG& h, const std::vector<uint8_t>& b, int kind, int error) {
  EXPECT_EQ(h.Type & 0xF, kind);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ((b[0] | b[1] << 8) & 0xF000, 0x2000);
  EXPECT_EQ(b[2] | b[3] << 8, 2);
  EXPECT_EQ(b[8] | b[9] << 8, error);
  EXPECT_EQ(b[10] | b[11] << 8, 0);
}

}  // namespace pnrun
