// Xtidrv between real processes: started through `kvkern task`, it serves buffered reads and
// writes of a peer task in the test process against h1plc on the loopback.
#include <poll.h>

#include <chrono>

#include "xd_road_fixture.h"

namespace xd_road_test {

namespace {

using namespace xdt;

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

namespace {

using namespace xdt;

// A station that takes the TCP connection and never answers the transport's connect request.
struct SilentStation {
  int fd = -1;
  uint16_t port = 0;
  explicit SilentStation(const char* ip = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    socklen_t l = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) == 0)
      port = ntohs(sa.sin_port);
  }
  ~SilentStation() { close(fd); }
  bool called() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
};

TEST_F(XtidrvRoad, AStopEndsAThreadStuckInAConnect) {
  SilentStation silent;
  ASSERT_NE(silent.port, 0);
  // Connects may take 60 s (scaled); the threads get 2 s to end before their endpoints are shut.
  // The kept connections are opened when the threads start: they are stuck before any request.
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "100", {{h1t::kMac, "127.0.0.1:" + std::to_string(silent.port)}}, 600)) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] { return silent.called(); }, 10000));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  // A console signal closes with status 4; the stuck threads keep it there for 2 s.
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 4 && message() == "Xtidrv: closing the connections"; }, 20000))
      << status() << " " << message();
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(p.output().find("Device threads did not end in time"), std::string::npos) << p.output();
}

// `kvkern stop` of the whole application ends Xtidrv with a kept connection to each of its
// functions and an inbound connection of a second device: every thread ends, every connection
// is closed.
TEST_F(XtidrvRoad, AKernelStopEndsEveryThreadAndConnection) {
  const char* mac2 = "08000601A2B4";
  Dev in = cfg_.devices[0];
  in.name = "PLC2";
  in.mac = mac2;
  in.mode[0] = in.mode[1] = 4;  // nothing answers at its address: it only calls in
  in.status = kNone;
  in.sets = {{kDec2, tag(T_DIG, 2), "DS_IN", 1, 10, 0, 8}};
  cfg_.devices.push_back(in);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d7", "100", {{mac2, "127.0.0.5:9"}})) << p.output();
  ASSERT_TRUE(kept_up(plc_)) << plc_.call("stats", 8000) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] {
    return plc_.call("connect " + std::to_string(listen_port_) + " 127.0.0.5 RECV2 LOCAL", 8000) == "CONNECTED";
  }, 20000)) << p.output();
  ASSERT_EQ(plc_.call("send S 3 1 10 0 1 CAFE", 8000).rfind("ACK ", 0), 0u) << p.output();
  kvkit::Program k;
  ASSERT_TRUE(k.start({std::string(KV_BIN_DIR) + "/kvkern", "stop", app_.name()}));
  EXPECT_EQ(k.wait_exit(20000), 0) << k.output();
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_NE(p.output().find("Back from disconnect_receive()"), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("Back from Mci_MT_Exit() (0)"), std::string::npos) << p.output();
  EXPECT_EQ(p.output().find("Device threads did not end in time"), std::string::npos) << p.output();
  EXPECT_EQ(plc_.call("wait_conns 0 20000", 30000), "OK");
  EXPECT_NE(plc_.call("send S 3 1 10 0 1 BEEF", 8000).rfind("ACK ", 0), 0u) << "the inbound connection is closed";
  EXPECT_EQ(status(), 0);
}

// Mode 2 keeps a connection: each function connects when its thread starts, before any request,
// and the first requests travel on those connections.
TEST_F(XtidrvRoad, AKeptConnectionOpensWhenItsThreadStarts) {
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  // Both transport connections confirmed (the PLC counts a connection before it confirms it).
  ASSERT_TRUE(kvkit::eventually([&] { return plc_.call("stats", 8000) == "STATS frames=0 conns=2 accepted=2"; }, 30000))
      << plc_.call("stats", 8000) << p.output();
  ASSERT_EQ(plc_.call("mem 1 10 0 0A0B", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 1, 0), 0);
  MBXMSG h{};
  h1sim::Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_READ_ANSWER);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(b[8], 0x0A);
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 1, 4, {0x5A}), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER);
  EXPECT_EQ(plc_.call("get 2 0 4 1", 8000), "DATA 5A");
  EXPECT_EQ(plc_.call("stats", 8000), "STATS frames=2 conns=2 accepted=2");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, AListenerWaitingForADeviceEndsAfterItsBound) {
  // The kept connections connect to a silent station for 60 s (scaled) and hold the device's
  // connect lock; a call of that device makes the listener wait for it.
  SilentStation silent("127.0.0.5");  // the device's calls come from its own address
  ASSERT_NE(silent.port, 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d7", "100", {{h1t::kMac, "127.0.0.5:" + std::to_string(silent.port)}}, 600)) << p.output();
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 8, 0), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return silent.called(); }, 10000));
  std::string call = "connect " + std::to_string(listen_port_) + " 127.0.0.5 RECV2 LOCAL";
  // Each call waits for an answer that does not come while the listener waits.
  ASSERT_TRUE(kvkit::eventually([&] {
    plc_.call(call, 8000);
    return p.output().find("Found a match") != std::string::npos;
  }, 30000)) << p.output();
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_NE(p.output().find("disconnect_listen() returned -1"), std::string::npos) << p.output();
}

}  // namespace

namespace {

using namespace xdt;

class XtidrvDisable : public XtidrvRoad {
 protected:
  int set(uint32_t t, int v) {
    KV_VALUE x;
    std::memset(&x, 0, sizeof x);
    x.i = int16_t(v);
    return kv_write(me_, &t, 1, &x);
  }
  // Sends requests until one is answered with the wanted kind (a tag change reaches the driver
  // in its own time): its code, or -1.
  int answer_until(int kind, int want) {
    int code = -1;
    bool got = kvkit::eventually([&] {
      if (send(kind, tag(T_DIG, kind == DS_READ ? 0 : 1), kind == DS_READ ? kWordW0 : kByteW0, 1, 4, {9}) != 0) return false;
      MBXMSG h{};
      h1sim::Bytes b;
      if (!recv(&h, &b)) return false;
      code = (h.Type & 0xF) == want ? code_of(b) : -1;
      return (h.Type & 0xF) == want;
    }, 20000);
    return got ? (code < 0 ? 0 : code) : -1;
  }
};

TEST_F(XtidrvDisable, DisableTagsAnswer350And351) {
  const uint32_t off_read = tag(T_ANA, 1), off_write = tag(T_ANA, 2);
  cfg_.devices[0].disable[0] = off_read;
  cfg_.devices[0].disable[1] = off_write;
  ASSERT_EQ(set(off_read, 1), 0);  // already set at start-up: taken at the first wait
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  EXPECT_EQ(answer_until(DS_READ, DS_ERR_READ), 350) << p.output();
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 0);
  ASSERT_EQ(set(off_read, 0), 0);
  EXPECT_EQ(answer_until(DS_READ, DS_READ_ANSWER), 0) << p.output();
  ASSERT_EQ(set(off_read, 256), 0);  // any nonzero value, not only its low byte
  EXPECT_EQ(answer_until(DS_READ, DS_ERR_READ), 350) << p.output();

  EXPECT_EQ(answer_until(DS_WRITE, DS_WRITE_ANSWER), 0) << p.output();
  ASSERT_EQ(set(off_write, 1), 0);
  EXPECT_EQ(answer_until(DS_WRITE, DS_ERR_WRITE), 351) << p.output();
  // A disabled write also shows on the device status tag; a disabled read does not.
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 351; }, 10000));
  ASSERT_EQ(set(off_write, 0), 0);
  EXPECT_EQ(answer_until(DS_WRITE, DS_WRITE_ANSWER), 0) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0; }, 10000));
  EXPECT_EQ(plc_.call("get 2 0 4 1", 8000), "DATA 09");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

namespace {

using namespace xdt;

size_t lines_with(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t p = out.find(text); p != std::string::npos; p = out.find(text, p + 1)) n++;
  return n;
}

TEST_F(XtidrvDisable, ThreeFailedWaitsHoldStatus2ForFifteenGoodOnes) {
  // The receive function's disable tag: each change is one good wait, logged at level 5.
  const uint32_t waits = tag(T_ANA, 3);
  cfg_.devices[0].disable[2] = waits;
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d5")) << p.output();
  const std::string logged = "Disable tag changed to";
  ASSERT_TRUE(kvkit::eventually([&] { return lines_with(p.output(), logged) == 1; }, 10000)) << p.output();
  // A request for a tag that is no data set ends its wait with 62.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(send(DS_READ, tag(T_DIG, 9), kWordW0, 1, 0), 0);
    ASSERT_TRUE(kvkit::eventually([&] { return lines_with(p.output(), "error 462") == size_t(i + 1); }, 10000))
        << p.output();
  }
  EXPECT_EQ(status(), 2);
  for (int i = 1; i <= 15; i++) {
    ASSERT_EQ(set(waits, i), 0);
    ASSERT_TRUE(kvkit::eventually([&] { return lines_with(p.output(), logged) == size_t(i + 1); }, 10000))
        << p.output();
    if (i < 15) {
      EXPECT_EQ(status(), 2) << i;
    }
  }
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_road_test
