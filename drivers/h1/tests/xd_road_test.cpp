// Xtidrv between real processes: started through `kvkern task`, it serves buffered reads and
// writes of a peer task in the test process against h1plc on the loopback.
#include <fstream>

#include "h1_fixture.h"
#include "dataset.h"
#include "xd_fixture.h"

namespace {

using namespace xdt;
constexpr uint32_t kMine = tag(T_MBX, 3), kDevStatus = tag(T_ANA, 0);

class XtidrvRoad : public ::testing::Test {
 protected:
  XtidrvRoad() : app_("KXR", app_def(), "kvxr") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
    std::filesystem::create_directories(app_.app_dir() + "/ct");
    ctgen::CtFile o(0x200);
    auto& t = o.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32");
    t.row({"DS_BYTES", ctgen::Value(), "", tag(T_DIG, 1)});
    t.row({"DS_WORDS", ctgen::Value(), "", tag(T_DIG, 0)});
    o.write(app_.app_dir() + "/ct/object.ct");
    Cfg c;
    c.devices.resize(1);
    c.devices[0].mac = h1t::kMac;
    c.devices[0].status = kDevStatus;
    c.devices[0].sets = {{kDec1, tag(T_DIG, 0), "DS_WORDS", 1, 10, 0, 8}, {kDec1, tag(T_DIG, 1), "DS_BYTES", 2, 0, 4, 16}};
    build(c).write(app_.app_dir() + "/D1/ct/xtidrv.ct");
  }
  ~XtidrvRoad() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  bool start(kvkit::Program& p, const std::string& args = "-d1", const std::string& second_ms = "100") {
    if (!plc_.start({std::string(KV_BIN_DIR) + "/h1plc"})) return false;
    std::string l = plc_.line();
    if (l.rfind("PORT ", 0) != 0) return false;
    std::string map = dir_.path + "/xti.map";
    std::ofstream(map) << "listen 127.0.0.1:" << h1t::free_port() << "\nplc " << h1t::kMac << " 127.0.0.1:"
                       << l.substr(5) << "\nconnect_timeout 20\n";
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", app_.name(), "U1", "XTIDRV", "-d", "D1",
                                  "-a", args, "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_BIN_DIR) + "/xtidrv"};
    auto env = app_.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    env["KVDRV_SECOND_MS"] = second_ms;
    env["KVXTIMAP"] = map;
    return p.start(a, env) && kvkit::eventually([&] { return status() == 1; }, 20000);
  }
  int stop() {
    kvkit::Program k;
    if (!k.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", app_.name(), "U1", "XTIDRV", "1"})) return -1;
    return k.wait_exit(20000);
  }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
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
  int count(uint32_t mbx) {
    uint16_t n = 0;
    return kv_count_mbx(me_, mbx, &n) == 0 ? n : -1;
  }
  bool recv(MBXMSG* h, h1sim::Bytes* body) {
    if (!kvkit::eventually([&] { return count(kDec1) > 0; }, 20000)) return false;
    body->assign(8192, 0);
    h->body = body->data();
    h->size = uint16_t(body->size());
    if (kv_read_mbx(me_, kDec1, h, 0) != 0) return false;
    body->resize(h->len);
    return true;
  }

  kvkit::TestApp app_;
  kvkit::TempDir dir_{"xtidrv"};
  kvkit::Child plc_;
  int16_t me_ = -1;
};

constexpr uint16_t kWordW0 = 0x2000 | 0x300 | 3, kByteW0 = 0x1000 | 0x300 | 3;

TEST_F(XtidrvRoad, ReadsAndWritesReachThePlc) {
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  ASSERT_EQ(plc_.call("mem 1 10 0 0102030405060708090A0B0C0D0E0F10", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  MBXMSG h{};
  h1sim::Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_READ_ANSWER);
  ASSERT_EQ(b.size(), 8u + 16u);
  EXPECT_EQ(ds_get_head(b.data()).count, 8);
  EXPECT_EQ(b[8], 1);
  EXPECT_EQ(b[23], 0x10);

  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 3, 5, {0xAA, 0xBB, 0xCC}), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER);
  EXPECT_EQ(plc_.call("get 2 0 5 3", 8000), "DATA AABBCC");

  // A bit write reads the word, sets the bit and writes the word back.
  ASSERT_EQ(plc_.call("mem 1 10 4 F000", 8000), "OK");
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 0), kWordW0, 1, 2, {0x00, 0x01}, 0x103), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER) << p.output();
  EXPECT_EQ(plc_.call("get 1 10 4 2", 8000), "DATA F008");

  // An encoded write lands in the device's control area (block 10 from word 1).
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 0), kWordW0 | DS_W0_ENCODED, 1, 3, {0x12, 0x34}, 0x600), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER) << p.output();
  EXPECT_EQ(plc_.call("get 1 10 2 6", 8000), "DATA 4457000A0003");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, ASmallPipeAnswersLargerRequestsWith485) {
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1 -m1")) << p.output();
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 1500, 4, h1sim::Bytes(1500, 7)), 0);
  MBXMSG h{};
  h1sim::Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE) << p.output();
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(b[8] | b[9] << 8, 485);
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, AFailedReadReportsItsCodeUntilTheNextGoodOne) {
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  ASSERT_EQ(plc_.call("err 1 5", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  MBXMSG h{};
  h1sim::Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_READ);
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(b[8] | b[9] << 8, 305);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 305; }, 10000));
  ASSERT_EQ(plc_.call("err 1 0", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_READ_ANSWER);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0; }, 10000));
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, FailedWritesAndConnectsAreAnsweredWithTheirCodes) {
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1 -c")) << p.output();
  ASSERT_EQ(plc_.call("err 2 7", 8000), "OK");
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 1, 4, {1}), 0);
  MBXMSG h{};
  h1sim::Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE);
  ASSERT_GE(b.size(), 10u);
  EXPECT_EQ(b[8] | b[9] << 8, 307);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 307; }, 10000));
  // No PLC any more: the read cannot connect; with -c the next read gets the same code at once.
  plc_.call("quit", 2000);
  EXPECT_EQ(plc_.wait_exit(10000), 0);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    EXPECT_EQ(h.Type & 0xF, DS_ERR_READ);
    ASSERT_GE(b.size(), 10u);
    int code = b[8] | b[9] << 8;
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 100);
    if (i == 0) {
      EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == code; }, 10000));
    }
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, ASecondReadStillInThePipeIsDropped) {
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "500")) << p.output();  // answers may take 5 s
  ASSERT_EQ(plc_.call("fault delay 1500", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  // While the PLC holds the first, the second waits in the pipe and the third finds it there.
  ASSERT_TRUE(kvkit::eventually([&] { return plc_.call("stats", 8000).find("frames=0 ") == std::string::npos; }, 10000));
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return count(kReq) == 0; }, 10000));
  EXPECT_TRUE(kvkit::eventually([&] { return count(kDec1) == 2; }, 20000)) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(count(kDec1), 2);
}

}  // namespace
