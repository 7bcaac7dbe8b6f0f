// Xtidrv against a PLC that fails: killed and started again, answering late, or answering
// what cannot be right. Each failure shows on the reply, the device status tag and the task's
// status; the next good answer clears them, without a restart of Xtidrv.
#include "xd_road_fixture.h"

namespace xd_fault_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

class XtidrvFaults : public XtidrvRoad {
 protected:
  // One read of DS_WORDS' first word: its data in hex, or the error code as "E<code>".
  std::string read_word() {
    if (send(DS_READ, tag(T_DIG, 0), kWordW0, 1, 0) != 0) return "send failed";
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b)) return "no answer";
    if ((h.Type & 0xF) != DS_READ_ANSWER) return "E" + std::to_string(code_of(b));
    return h1sim::hex(b.data() + 8, b.size() - 8);
  }
  int device_status() { return kvkit::read_int(me_, kDevStatus); }
  // After a failure: the reply's code is on the device status tag, the task shows 2 and its
  // message names the failed read with that code.
  void expect_failed(const std::string& answer, kvkit::Program& p) {
    ASSERT_EQ(answer.substr(0, 1), "E") << answer;
    int code = std::stoi(answer.substr(1));
    EXPECT_TRUE(kvkit::eventually([&] { return device_status() == code; }, 10000)) << device_status();
    EXPECT_EQ(status(), 2) << p.output();
    std::string want = "Read failed (error " + std::to_string(code) + ") for data set DS_WORDS";
    EXPECT_TRUE(kvkit::eventually([&] { return message() == want; }, 10000)) << message();
  }
  void expect_recovered(kvkit::Program& p) {
    EXPECT_TRUE(kvkit::eventually([&] { return device_status() == 0; }, 10000)) << device_status();
    EXPECT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000)) << p.output();
    EXPECT_TRUE(kvkit::eventually([&] { return message() == "Xtidrv: running"; }, 10000)) << message();
  }
};

TEST_F(XtidrvFaults, APlcKilledAndStartedAgainIsServedAgain) {
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();
  ASSERT_TRUE(kept_up(plc_)) << plc_.call("stats", 8000);
  ASSERT_EQ(plc_.call("mem 1 10 0 1111", 8000), "OK");
  ASSERT_EQ(read_word(), "1111");
  plc_.kill();
  std::string a = read_word();
  expect_failed(a, p);
  EXPECT_LT(std::stoi(a.substr(1)), 100) << "a connection error";
  kvkit::Child again;
  ASSERT_TRUE(again.start({std::string(KV_BIN_DIR) + "/h1plc", "127.0.0.1:" + plc_port_}));
  ASSERT_EQ(again.line(), "PORT " + plc_port_);
  ASSERT_EQ(again.call("mem 1 10 0 4242", 8000), "OK");
  EXPECT_TRUE(kvkit::eventually([&] { return read_word() == "4242"; }, 20000)) << p.output();
  expect_recovered(p);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(XtidrvFaults, FaultyAnswersFailTheirRequestOnly) {
  kvkit::Program p;
  ASSERT_TRUE(start(p)) << p.output();  // answers may take 1 s
  ASSERT_TRUE(kept_up(plc_)) << plc_.call("stats", 8000);
  struct Case {
    const char* fault;
    const char* want;
  } cases[] = {
      {"delay 1500", "E40"},  // too late: never taken for the next request
      {"badheader", "E205"},
      {"short", "E204"},
      {"wrongop", "E205"},
      {"oversize 4", "E205"},
  };
  int value = 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    char mem[64];
    std::snprintf(mem, sizeof mem, "mem 1 10 0 %04X", value);
    ASSERT_EQ(plc_.call(mem, 8000), "OK");
    ASSERT_EQ(plc_.call(std::string("fault ") + c.fault, 8000), "OK");
    std::string a = read_word();
    EXPECT_EQ(a, c.want);
    expect_failed(a, p);
    value++;
    std::snprintf(mem, sizeof mem, "mem 1 10 0 %04X", value);
    ASSERT_EQ(plc_.call(mem, 8000), "OK");
    ASSERT_EQ(plc_.call("fault none", 8000), "OK");
    char want[8];
    std::snprintf(want, sizeof want, "%04X", value);
    EXPECT_EQ(read_word(), want);
    expect_recovered(p);
    value++;
  }
  // Pieces of an answer that come slowly but within the limit still make one answer.
  ASSERT_EQ(plc_.call("fault trickle 20", 8000), "OK");
  EXPECT_EQ(read_word().size(), 4u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_fault_test
