// Xtidrv's inbound side between real processes: h1plc calls the listener from its station's
// address and sends frames of its own; the matching device's receive thread acknowledges them
// and sends the part that falls into a data set as an unsolicited message (kind 7).
#include "xd_road_fixture.h"

namespace xd_inbound_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

// The PLC's own calls come from this address; the map names it for the device's MAC.
constexpr const char* kFrom = "127.0.0.5";

class XtidrvInbound : public XtidrvRoad {
 protected:
  // Nothing answers at the devices' own addresses: their reads and writes connect per request,
  // so no kept connection fails at the start.
  bool start_inbound(kvkit::Program& p, const std::string& args = "-d1") {
    std::map<std::string, std::string> at;
    for (Dev& d : cfg_.devices) {
      d.mode[0] = d.mode[1] = 4;
      if (!d.mac.empty()) at[d.mac] = std::string(kFrom) + ":9";
    }
    return start(p, args, "100", at);
  }
  // Calls until the listener answers (it starts listening a moment after the start-up).
  std::string call(const std::string& calling, const std::string& until = "CONNECTED") {
    std::string got;
    kvkit::eventually([&] {
      got = plc_.call("connect " + std::to_string(listen_port_) + " " + kFrom + " " + calling + " LOCAL", 8000);
      return got == until;
    }, 20000);
    return got;
  }
  // The next unsolicited message of a mailbox: start, count and data.
  bool unsolicited(uint32_t mbx, int* start, int* count, std::string* data) {
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b, mbx) || (h.Type & 0xF) != DS_UNSOLICITED || b.size() < 8) return false;
    DS_HEAD_REC head = ds_get_head(b.data());
    *start = head.start;
    *count = head.count;
    *data = h1sim::hex(b.data() + 8, b.size() - 8);
    return true;
  }
};

TEST_F(XtidrvInbound, FramesInsideOverAndAroundADataSetAreCutToIt) {
  // DS_WORDS: area 1, block 10, words 0..7; DS_BYTES: area 2, bytes 4..19.
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p)) << p.output();
  ASSERT_EQ(call("RECV2"), "CONNECTED") << p.output();
  const std::string ack = "ACK " + h1sim::hex(H1_RECEIVE_ACK, H1_HDR);
  std::string frame30;
  for (int i = 0; i < 30; i++) frame30 += h1sim::hex(Bytes{uint8_t(i)});
  struct Case {
    const char* what;
    std::string send;
    int start, count;
    std::string data;
  } cases[] = {
      {"inside", "send S 3 1 10 2 3 010203040506", 2, 3, "010203040506"},
      {"over its start", "send S 3 2 0 2 4 A1A2A3A4", 4, 2, "A3A4"},
      {"over its end", "send S 3 2 0 18 5 B1B2B3B4B5", 18, 2, "B1B2"},
      {"around it", "send S 3 2 0 0 30 " + frame30, 4, 16, frame30.substr(8, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(plc_.call(c.send, 8000), ack);
    int start = -1, n = -1;
    std::string data;
    ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(data, c.data);
  }
  // A frame of another block is acknowledged and falls into nothing; the next one arrives.
  EXPECT_EQ(plc_.call("send S 3 1 11 0 2 C1C2C3C4", 8000), ack);
  EXPECT_EQ(plc_.call("send S 3 1 10 7 1 D1D2", 8000), ack);
  int start = -1, n = -1;
  std::string data;
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(start, 7);
  EXPECT_EQ(data, "D1D2");
  EXPECT_EQ(count(kDec1), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A frame that counts bytes of a word area: whole words are delivered as words; an odd byte
// would be lost (or the message empty), so that frame is refused and the refusal posted.
TEST_F(XtidrvInbound, AByteCountedFrameGivesAWordDataSetWholeWordsOrNothing) {
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p)) << p.output();
  ASSERT_EQ(call("RECV2"), "CONNECTED") << p.output();
  const std::string ack = "ACK " + h1sim::hex(H1_RECEIVE_ACK, H1_HDR);
  EXPECT_EQ(plc_.call("send S 3 1 10 2 4 01020304", 8000), ack);
  int start = -1, n = -1;
  std::string data;
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(start, 2);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(data, "01020304");
  EXPECT_EQ(plc_.call("send S 3 1 10 3 1 AB", 8000), ack);
  EXPECT_TRUE(kvkit::eventually([&] { return message().rfind("Receive failed (error 208) on device", 0) == 0; }, 10000)) << message();
  EXPECT_EQ(count(kDec1), 0) << "an empty message";
  EXPECT_EQ(plc_.call("send S 3 1 10 7 1 D1D2", 8000), ack);
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(data, "D1D2");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvInbound, StrangersAreRefusedTheFirstOfTwoDevicesWinsAndANewCallReplacesTheOld) {
  // Two devices of one MAC (written in lower case) and one receive TSAP.
  cfg_.devices[0].mac = "08000601a2b3";
  cfg_.devices[0].sets = {{kDec1, tag(T_DIG, 0), "DS_WORDS", 1, 10, 0, 8}};
  Dev twin = cfg_.devices[0];
  twin.name = "TWIN";
  twin.status = kNone;
  twin.sets = {{kDec2, tag(T_DIG, 1), "DS_TWIN", 1, 10, 0, 8}};
  cfg_.devices.push_back(twin);
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p)) << p.output();
  EXPECT_EQ(call("NOBODY", "REFUSED"), "REFUSED") << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return message().find("Inbound connection refused") != std::string::npos; }, 10000))
      << message();
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(call("RECV2"), "CONNECTED") << p.output();  // the second call replaces the first
    EXPECT_EQ(plc_.call("send S 3 1 10 0 1 " + std::string(round ? "BEEF" : "CAFE"), 8000).rfind("ACK ", 0), 0u);
    int start = -1, n = -1;
    std::string data;
    ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
    EXPECT_EQ(data, round ? "BEEF" : "CAFE");
  }
  EXPECT_EQ(count(kDec2), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvInbound, ADeviceWithoutAcknowledgementTakesRawData) {
  cfg_.devices[0].type = 3;
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p)) << p.output();
  ASSERT_EQ(plc_.call("noack 1", 8000), "OK");
  ASSERT_EQ(call("RECV2"), "CONNECTED") << p.output();
  // Without a header: area 0, taken by the first data set large enough, from its start.
  EXPECT_EQ(plc_.call("sendhex 0102030405060708", 8000), "SENT");
  int start = -1, n = -1;
  std::string data;
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(start, 0);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(data, "0102030405060708");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvInbound, ADisabledReceiveFunctionDropsFrames) {
  const uint32_t off = tag(T_ANA, 1);
  cfg_.devices[0].disable[2] = off;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = 1;
  ASSERT_EQ(kv_write(me_, &off, 1, &v), 0);
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p, "-d8")) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("Disable tag changed to 1") != std::string::npos; }, 10000));
  ASSERT_EQ(call("RECV2"), "CONNECTED") << p.output();
  // The frame is acknowledged inside the receive, and dropped just after it: the receive thread
  // must be back at its wait (it says so at trace level 8) before the function is enabled again.
  const std::string waiting = "receive_thread() - waiting on a connection";
  auto waits = [&] {
    size_t n = 0;
    for (size_t at = p.output().find(waiting); at != std::string::npos; at = p.output().find(waiting, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(kvkit::eventually([&] { return waits() >= 1; }, 10000)) << p.output();
  const size_t before = waits();
  EXPECT_EQ(plc_.call("send S 3 1 10 0 1 AAAA", 8000).rfind("ACK ", 0), 0u);  // taken, then dropped
  ASSERT_TRUE(kvkit::eventually([&] { return waits() > before; }, 10000)) << p.output();
  v.i = 0;
  ASSERT_EQ(kv_write(me_, &off, 1, &v), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("Disable tag changed to 0") != std::string::npos; }, 10000));
  EXPECT_EQ(plc_.call("send S 3 1 10 0 1 BBBB", 8000).rfind("ACK ", 0), 0u);
  int start = -1, n = -1;
  std::string data;
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(data, "BBBB");
  EXPECT_EQ(count(kDec1), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

namespace {

using namespace xdt;
using h1sim::Bytes;

// A device known by its IP address takes the calls from that address (a caller the XTI map
// does not know arrives with its IP address); after an IP change its connection is cut and
// only calls from the new address are taken.
TEST_F(XtidrvInbound, AnIpDeviceTakesCallsFromItsAddressAndAnIpChangeMovesThem) {
  cfg_.devices[0].mac = "";
  cfg_.devices[0].ip_tag = kIpTag;
  char ip[] = "127.0.0.7";
  uint32_t t = kIpTag;
  KV_MSGVAL v{ip, uint16_t(sizeof ip), uint16_t(sizeof ip - 1)};
  ASSERT_EQ(kv_write(me_, &t, 1, &v), 0);
  kvkit::Program p;
  ASSERT_TRUE(start_inbound(p)) << p.output();
  auto call_from = [&](const char* from, const std::string& until) {
    std::string got;
    kvkit::eventually([&] {
      got = plc_.call("connect " + std::to_string(listen_port_) + " " + from + " RECV2 LOCAL", 8000);
      return got == until;
    }, 20000);
    return got;
  };
  int start = -1, n = -1;
  std::string data;
  EXPECT_EQ(call_from("127.0.0.8", "REFUSED"), "REFUSED") << p.output();
  ASSERT_EQ(call_from("127.0.0.7", "CONNECTED"), "CONNECTED") << p.output();
  EXPECT_EQ(plc_.call("send S 3 1 10 0 1 CAFE", 8000).rfind("ACK ", 0), 0u);
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(data, "CAFE");

  char ip2[] = "127.0.0.8";
  KV_MSGVAL v2{ip2, uint16_t(sizeof ip2), uint16_t(sizeof ip2 - 1)};
  ASSERT_EQ(kv_write(me_, &t, 1, &v2), 0);
  // The connection from the old address is cut (frames acknowledged before the tag change
  // reached the driver were still delivered).
  int before_cut = 0;
  EXPECT_TRUE(kvkit::eventually([&] {
    if (plc_.call("send S 3 1 10 0 1 DEAD", 8000).rfind("ACK ", 0) != 0) return true;
    before_cut++;
    return false;
  }, 20000)) << p.output();
  for (int k = 0; k < before_cut; k++) {
    ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
    EXPECT_EQ(data, "DEAD");
  }
  EXPECT_EQ(call_from("127.0.0.7", "REFUSED"), "REFUSED") << p.output();
  ASSERT_EQ(call_from("127.0.0.8", "CONNECTED"), "CONNECTED") << p.output();
  EXPECT_EQ(plc_.call("send S 3 1 10 0 1 BEEF", 8000).rfind("ACK ", 0), 0u);
  ASSERT_TRUE(unsolicited(kDec1, &start, &n, &data)) << p.output();
  EXPECT_EQ(data, "BEEF") << "a frame of the cut connection was delivered";
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_inbound_test
