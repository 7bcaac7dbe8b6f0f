// Xtidrv's address tags and a silent PLC between real processes: a MAC or IP change moves every
// function of the device to another h1plc at its next request, an invalid text changes nothing,
// and one device's silent PLC never holds up another device, not even across a MAC change.
#include <chrono>

#include "xd_road_fixture.h"

namespace xd_address_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

constexpr const char* kMac2 = "08000601A2B4";

class XtidrvAddress : public XtidrvRoad {
 protected:
  // A second PLC on its own loopback address (its calls come from there).
  bool start_second() {
    if (!plc2_.start({std::string(KV_BIN_DIR) + "/h1plc", "127.0.0.2:0"})) return false;
    std::string l = plc2_.line();
    if (l.rfind("PORT ", 0) != 0) return false;
    port2_ = l.substr(5);
    return true;
  }
  void set_text(uint32_t t, const std::string& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", s.c_str());
    KV_MSGVAL v{buf, uint16_t(s.size() + 1), uint16_t(s.size())};
    ASSERT_EQ(kv_write(me_, &t, 1, &v), 0);
  }
  // One read of DS_WORDS' first word: its data in hex, or the error code as "E<code>".
  std::string read_word(uint32_t ctrl = tag(T_DIG, 0), uint32_t mbx = kDec1) {
    if (send(DS_READ, ctrl, kWordW0, 1, 0) != 0) return "send failed";
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b, mbx)) return "no answer";
    if ((h.Type & 0xF) != DS_READ_ANSWER) return "E" + std::to_string(code_of(b));
    return h1sim::hex(b.data() + 8, b.size() - 8);
  }
  kvkit::Child plc2_;
  std::string port2_;
};

TEST_F(XtidrvAddress, AMacChangeMovesEveryFunctionToTheNewPlc) {
  cfg_.devices[0].mac_tag = kMacTag;
  set_text(kMacTag, h1t::kMac);
  ASSERT_TRUE(start_second());
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "100", {{kMac2, "127.0.0.2:" + port2_}})) << p.output();
  ASSERT_TRUE(kept_up(plc_)) << plc_.call("stats", 8000);
  ASSERT_EQ(plc_.call("mem 1 10 0 1111", 8000), "OK");
  ASSERT_EQ(plc2_.call("mem 1 10 0 2222", 8000), "OK");
  EXPECT_EQ(read_word(), "1111") << p.output();

  set_text(kMacTag, kMac2);
  EXPECT_TRUE(kvkit::eventually([&] { return read_word() == "2222"; }, 20000)) << p.output();
  ASSERT_EQ(send(DS_WRITE, tag(T_DIG, 1), kByteW0, 2, 0, {0xAB, 0xCD}, 0x400), 0);
  MBXMSG h{};
  Bytes b;
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_WRITE_ANSWER);
  EXPECT_EQ(plc2_.call("get 2 0 0 2", 8000), "DATA ABCD");
  EXPECT_EQ(plc_.call("get 2 0 0 2", 8000), "DATA 0000");
  // The receive side takes calls of the new station, no longer of the old one.
  std::string cmd = "connect " + std::to_string(listen_port_);
  EXPECT_TRUE(kvkit::eventually([&] { return plc2_.call(cmd + " 127.0.0.2 RECV2 LOCAL", 8000) == "CONNECTED"; }, 20000));
  EXPECT_EQ(plc2_.call("send S 3 1 10 0 1 BEEF", 8000).rfind("ACK ", 0), 0u);
  ASSERT_TRUE(recv(&h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_UNSOLICITED);
  EXPECT_EQ(plc_.call(cmd + " 127.0.0.1 RECV2 LOCAL", 8000), "REFUSED");

  // Not an address: posted, nothing changes.
  set_text(kMacTag, "08000601XYZ0");
  EXPECT_TRUE(kvkit::eventually([&] { return message().find("Invalid MAC address") != std::string::npos; }, 10000))
      << message();
  EXPECT_EQ(read_word(), "2222");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvAddress, ASilentPlcHoldsUpNoOtherDeviceNorAMacChange) {
  // Device A on h1plc (to fall silent), device B on the second PLC; A's MAC comes from a tag.
  cfg_.devices[0].mac_tag = kMacTag;
  set_text(kMacTag, h1t::kMac);
  Dev b;
  b.name = "PLCB";
  b.mac = kMac2;
  b.sets = {{kDec2, tag(T_DIG, 5), "DS_B", 1, 10, 0, 8}};
  cfg_.devices.push_back(b);
  ASSERT_TRUE(start_second());
  ASSERT_EQ(plc2_.call("mem 1 10 0 BBBB", 8000), "OK");
  kvkit::Program p;
  // A whole second: answers may take 10 s.
  ASSERT_TRUE(start(p, "-d1", "1000", {{kMac2, "127.0.0.2:" + port2_}})) << p.output();
  ASSERT_TRUE(kept_up(plc_) && kept_up(plc2_)) << plc_.call("stats", 8000) << plc2_.call("stats", 8000);
  ASSERT_EQ(read_word(), "0000") << p.output();
  ASSERT_EQ(plc_.call("fault silence", 8000), "OK");
  ASSERT_EQ(send(DS_READ, tag(T_DIG, 0), kWordW0, 1, 0), 0);  // A's read thread now waits
  ASSERT_TRUE(kvkit::eventually([&] { return plc_.call("stats", 8000).find("frames=2 ") != std::string::npos; }, 10000))
      << plc_.call("stats", 8000);
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < 3; i++) {
    auto t0 = clock::now();
    EXPECT_EQ(read_word(tag(T_DIG, 5), kDec2), "BBBB");
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
  }
  // A moves to B's PLC: the read stuck on the silent one ends at once, B goes on.
  auto t0 = clock::now();
  set_text(kMacTag, kMac2);
  EXPECT_EQ(read_word(tag(T_DIG, 5), kDec2), "BBBB");
  MBXMSG h{};
  Bytes data;
  ASSERT_TRUE(recv(&h, &data)) << p.output();
  EXPECT_EQ(h.Type & 0xF, DS_ERR_READ);
  EXPECT_LT(clock::now() - t0, std::chrono::seconds(8)) << "the answer limit is 10 s";
  // The cut read shows on A's status tag and the task's message; the next good read clears them.
  int code = code_of(data);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == code; }, 10000)) << code;
  EXPECT_TRUE(kvkit::eventually([&] {
    return message() == "Read failed (error " + std::to_string(code) + ") for data set DS_WORDS";
  }, 10000)) << message();
  EXPECT_EQ(status(), 2);
  EXPECT_TRUE(kvkit::eventually([&] { return read_word() == "BBBB"; }, 20000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000));
  EXPECT_EQ(message(), "Xtidrv: running");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(30000), 0) << p.output();
}

TEST_F(XtidrvAddress, AnIpChangeMovesTheDeviceToTheNewAddress) {
  // A device known by its IP address only, from a tag; the two PLCs on 127.0.0.2 and 127.0.0.3.
  cfg_.devices[0].mac = "";
  cfg_.devices[0].ip_tag = kIpTag;
  set_text(kIpTag, "127.0.0.2");
  ASSERT_TRUE(start_second());
  kvkit::Child third;
  ASSERT_TRUE(third.start({std::string(KV_BIN_DIR) + "/h1plc", "127.0.0.3:0"}));
  std::string l = third.line();
  ASSERT_EQ(l.rfind("PORT ", 0), 0u);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "100", {{kMac2, "127.0.0.2:" + port2_}, {"08000601A2B5", "127.0.0.3:" + l.substr(5)}}))
      << p.output();
  ASSERT_TRUE(kept_up(plc2_)) << plc2_.call("stats", 8000);
  auto write_byte = [&](uint8_t v) {
    if (send(DS_WRITE, tag(T_DIG, 1), kByteW0, 1, 6, {v}) != 0) return -1;
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b)) return -1;
    return (h.Type & 0xF) == DS_WRITE_ANSWER ? 0 : code_of(b);
  };
  ASSERT_EQ(plc2_.call("mem 1 10 0 2222", 8000), "OK");
  ASSERT_EQ(third.call("mem 1 10 0 3333", 8000), "OK");
  EXPECT_EQ(read_word(), "2222") << p.output();
  EXPECT_EQ(write_byte(0x22), 0);
  EXPECT_EQ(plc2_.call("get 2 0 6 1", 8000), "DATA 22");

  // Reads and writes both move to the new address.
  set_text(kIpTag, "127.0.0.3");
  EXPECT_TRUE(kvkit::eventually([&] { return read_word() == "3333"; }, 20000)) << p.output();
  EXPECT_EQ(write_byte(0x33), 0);
  EXPECT_EQ(third.call("get 2 0 6 1", 8000), "DATA 33");
  EXPECT_EQ(plc2_.call("get 2 0 6 1", 8000), "DATA 22");

  set_text(kIpTag, "127.0.0");
  EXPECT_TRUE(kvkit::eventually([&] { return message().find("Invalid IP address") != std::string::npos; }, 10000))
      << message();
  EXPECT_EQ(read_word(), "3333");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_address_test
