// Xtidrv's data between real processes: writes of every element size and byte order land in
// the PLC's own order, reads answer with the data set's element size, data sets of a device type
// without element sizes are refused, and a full pipe answers or drops by the reply mailbox.
#include "xd_road_fixture.h"

namespace xd_data_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

constexpr const char* kMac2 = "08000601A2B4";

// Device 1 (type 0): words of block 10, bytes, words of block 300 (area 0x78, block 44).
// Device 2 (type 2, counting from 1): longs of area 27 and words of block 11.
void two_devices(Cfg* c) {
  c->devices[0].sets = {{kDec1, tag(T_DIG, 0), "DS_WORDS", 1, 10, 0, 8},
                        {kDec1, tag(T_DIG, 1), "DS_BYTES", 2, 0, 4, 16},
                        {kDec1, tag(T_DIG, 2), "DS_BIG", 1, 300, 0, 4}};
  Dev d;
  d.name = "PLC2";
  d.type = 2;
  d.mac = kMac2;
  d.sets = {{kDec1, tag(T_DIG, 3), "DS_LONGS", 27, 0, 1, 4}, {kDec1, tag(T_DIG, 4), "DS_T2WORDS", 1, 11, 1, 4}};
  c->devices.push_back(d);
}

struct WriteCase {
  const char* what;
  uint32_t ctrl;
  uint16_t word0, code, count, start;
  Bytes data;
  const char* get;   // h1plc's "get <area> <block> <offset> <n>"
  const char* want;  // its answer
};

TEST_F(XtidrvRoad, WritesOfEveryElementSizeAndByteOrderLandInPlcOrder) {
  two_devices(&cfg_);
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  const uint32_t words = tag(T_DIG, 0), bytes = tag(T_DIG, 1), big = tag(T_DIG, 2), longs = tag(T_DIG, 3),
                 t2words = tag(T_DIG, 4);
  ASSERT_EQ(plc_.call("mem 1 10 12 ABCD", 8000), "OK");
  // Codes of whole elements of the request's size convert; 0xC00 takes the data set's own layout.
  const WriteCase cases[] = {
      {"words, host order", words, 0x2003, 0x600, 2, 0, {0x34, 0x12, 0x78, 0x56}, "get 1 10 0 4", "DATA 12345678"},
      {"words, PLC order", words, 0x2103, 0x600, 1, 2, {0x12, 0x34}, "get 1 10 4 2", "DATA 1234"},
      {"a long into words", words, 0x4003, 0x800, 1, 4, {0x44, 0x33, 0x22, 0x11}, "get 1 10 8 4", "DATA 11223344"},
      {"the high byte of a word", words, 0x1003, 0x400, 1, 6, {0x11}, "get 1 10 12 2", "DATA 11CD"},
      {"the low byte of a word", words, 0x1003, 0x408, 1, 6, {0x22}, "get 1 10 12 2", "DATA 1122"},
      {"the data set's own layout", words, 0x2103, DS_CODE_WHOLE, 1, 7, {0xBE, 0xEF}, "get 1 10 14 2", "DATA BEEF"},
      {"a word into bytes", bytes, 0x2003, 0x600, 1, 4, {0x34, 0x12}, "get 2 0 4 2", "DATA 1234"},
      {"bytes", bytes, 0x1303, 0x400, 3, 8, {0xAA, 0xBB, 0xCC}, "get 2 0 8 3", "DATA AABBCC"},
      {"words of block 300", big, 0x2103, 0x600, 2, 1, {0xDE, 0xAD, 0xBE, 0xEF}, "get 120 44 2 4", "DATA DEADBEEF"},
      {"a long, host order", longs, 0x4C03, 0x800, 1, 1, {0x78, 0x56, 0x34, 0x12}, "get 27 0 0 4", "DATA 12345678"},
      {"a long, PLC order", longs, 0x4D03, 0x800, 1, 2, {0xCA, 0xFE, 0xF0, 0x0D}, "get 27 0 4 4", "DATA CAFEF00D"},
      {"words into a long", longs, 0x2C03, 0x800, 2, 3, {0x34, 0x12, 0x78, 0x56}, "get 27 0 8 4", "DATA 12345678"},
      {"words counted from 1", t2words, 0x2C03, 0x600, 2, 1, {0x34, 0x12, 0x78, 0x56}, "get 1 11 0 4", "DATA 12345678"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(DS_WRITE, c.ctrl, c.word0, c.count, c.start, c.data, c.code), 0);
    MBXMSG h{};
    Bytes b;
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER) << code_of(b);
    EXPECT_EQ(plc_.call(c.get, 8000), c.want);
  }

  // Whole elements of the data set's layout announced by a head of smaller ones: too short.
  ASSERT_EQ(send(DS_WRITE, words, 0x1003, 1, 0, {0x7F}), 0);
  {
    MBXMSG h{};
    Bytes b;
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE);
    EXPECT_EQ(code_of(b), DS_E_SHORT);
    EXPECT_EQ(plc_.call("get 1 10 0 2", 8000), "DATA 1234");
  }

  // Reads with the data sets' own heads: the count is in the data set's elements, the data as
  // the PLC holds them.
  struct ReadCase {
    uint32_t ctrl;
    int count;
    const char* get;
  } reads[] = {{words, 8, "get 1 10 0 16"}, {bytes, 16, "get 2 0 4 16"}, {big, 4, "get 120 44 0 8"},
               {longs, 4, "get 27 0 0 16"}, {t2words, 4, "get 1 11 0 8"}};
  for (const ReadCase& r : reads) {
    SCOPED_TRACE(r.get);
    ASSERT_EQ(trigger(r.ctrl), 0);
    MBXMSG h{};
    Bytes b;
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    ASSERT_EQ(h.Type & 0xF, DS_READ_ANSWER) << code_of(b);
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(ds_get_head(b.data()).count, r.count);
    EXPECT_EQ("DATA " + h1sim::hex(b.data() + 8, b.size() - 8), plc_.call(r.get, 8000));
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, DataSetsWithoutElementSizeAreRefusedWith58) {
  // A device type above 5 gives its word areas no element size.
  cfg_.devices[0].type = 6;
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  ASSERT_EQ(trigger(tag(T_DIG, 0)), 0);
  MBXMSG h{};
  Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_READ);
  EXPECT_EQ(code_of(b), DS_E_ELEMSIZE);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == DS_E_ELEMSIZE; }, 10000));
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 0), kWordW0, 1, 0, {1, 2}), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE);
  EXPECT_EQ(code_of(b), DS_E_ELEMSIZE);
  EXPECT_EQ(plc_.call("stats", 8000).find("frames=0 ") != std::string::npos, true) << "nothing reached the PLC";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvRoad, AFullPipeAnswers485OrDropsWhenTheReplyMailboxIsFull) {
  cfg_.devices[0].sets.push_back({kDec2, tag(T_DIG, 5), "DS_FULL", 2, 1, 0, 16});
  // The full set's reply mailbox already holds as many messages as a reply mailbox may.
  Bytes one(2, 0);
  MBXMSG filler{};
  filler.body = one.data();
  filler.size = filler.len = 2;
  for (int i = 0; i < DS_MAX_WAITING; i++) ASSERT_EQ(kv_write_mbx(me_, kDec2, &filler), 0) << i;
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1 -m1", "1000")) << p.output();
  // The PLC holds every answer for 5 s: the first write waits in the link, the second in the
  // pipe (1 KB), and the third and fourth find no room.
  ASSERT_EQ(plc_.call("fault delay 5000", 8000), "OK");
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 300, 0, Bytes(300, 1)), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return plc_.call("stats", 8000).find("frames=0 ") == std::string::npos; }, 10000));
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 300, 0, Bytes(300, 2)), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count(kReq) == 0; }, 10000));
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 5), kByteW0, 600, 0, Bytes(600, 3)), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count(kReq) == 0; }, 10000));
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 2; }, 10000)) << message();
  EXPECT_NE(message().find("472"), std::string::npos) << message();
  EXPECT_EQ(count(kDec2), DS_MAX_WAITING);  // no answer for the full mailbox
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 600, 0, Bytes(600, 4)), 0);
  // Its 485 may come before or after the first write's answer.
  MBXMSG h{};
  Bytes b;
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    if ((h.Type & 0xF) != DS_WRITE_ANSWER) break;
  }
  EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE);
  EXPECT_EQ(code_of(b), 485);
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
  EXPECT_EQ(count(kDec2), DS_MAX_WAITING);
}

}  // namespace

namespace {

using namespace xdt;
using h1sim::Bytes;

// One frame carries 4104 bytes of data: a request for more is answered 485 and never reaches
// the PLC, one that just fits is served.
TEST_F(XtidrvRoad, ARequestLargerThanOneFrameIsAnsweredWith485) {
  cfg_.devices[0].sets.push_back({kDec1, tag(T_DIG, 5), "DS_BIG", 1, 20, 0, 2100});
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  const uint32_t big = tag(T_DIG, 5);
  struct Case {
    const char* what;
    int kind;
    uint16_t word0, count;
    size_t bytes;
  } cases[] = {
      {"read of 2053 words", DS_READ, kWordW0, 2053, 0},
      {"write of 2053 words", DS_WRITE, kWordW0, 2053, 4106},
      {"write of one byte with a longer body", DS_WRITE, kByteW0, 1, 4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(send(c.kind, big, c.word0, c.count, 0, Bytes(c.bytes, 0x11)), 0);
    MBXMSG h{};
    Bytes b;
    ASSERT_TRUE(recv(&h, &b)) << p.output();
    EXPECT_EQ(h.Type & 0xF, c.kind == DS_READ ? DS_ERR_READ : DS_ERR_WRITE);
    EXPECT_EQ(code_of(b), 485);
  }
  EXPECT_NE(plc_.call("stats", 8000).find("frames=0 "), std::string::npos) << "nothing reached the PLC";
  // A frame's worth goes through.
  ASSERT_EQ(send(DS_WRITE, big, kWordW0, 2052, 0, Bytes(4104, 0x22)), 0);
  MBXMSG h{};
  Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER) << code_of(b);
  ASSERT_EQ(send(DS_READ, big, kWordW0, 2052, 0), 0);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_READ_ANSWER) << code_of(b);
  EXPECT_EQ(b.size(), 8u + 4104u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A device type above 5 has no control area: an encoded write has nowhere to go.
TEST_F(XtidrvRoad, AnEncodedWriteWithoutControlAreaIsRefusedWith202) {
  cfg_.devices[0].type = 6;
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0 | DS_W0_ENCODED, 2, 4, {0x12, 0x34}, 0x600), 0);
  MBXMSG h{};
  Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_WRITE);
  EXPECT_EQ(code_of(b), H1_E_ENCODE);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == H1_E_ENCODE; }, 10000));
  EXPECT_TRUE(kvkit::eventually([&] { return message() == "Encoded write failed (error 202) for data set DS_BYTES"; },
                                10000))
      << message();
  EXPECT_EQ(status(), 2);
  EXPECT_NE(plc_.call("stats", 8000).find("frames=0 "), std::string::npos) << "nothing reached the PLC";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_data_test
