// Xtidrv between real processes: started through `kvkern task`, it serves buffered reads and
// writes of a peer task in the test process against h1plc on the loopback.
#include "xd_road_fixture.h"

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
