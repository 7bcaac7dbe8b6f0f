// Xtidrv against a PLC that fails: killed and started again, answering late, or answering
// what cannot be right. Each failure shows on the reply, the device status tag and the task's
// status; the next good answer clears them, without a restart of Xtidrv.
#include "kvmutate.h"
#include "xd_road_fixture.h"

namespace xd_fault_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

class XtidrvFaults : public XtidrvRoad {
 protected:
  // One read of a data set's first word (DS_WORDS: control tag 0): its data in hex, or the
  // error code as "E<code>".
  std::string read_word(uint32_t ctrl = tag(T_DIG, 0)) {
    if (send(DS_READ, ctrl, kWordW0, 1, 0) != 0) return "send failed";
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b)) return "no answer";
    if ((h.Type & 0xF) != DS_READ_ANSWER) return "E" + std::to_string(code_of(b));
    return h1sim::hex(b.data() + 8, b.size() - 8);
  }
  // One write of DS_WORDS' first word: "OK" or the error code as "E<code>".
  std::string write_word(const Bytes& value) {
    if (send(DS_WRITE, tag(T_DIG, 0), kWordW0, 1, 0, value) != 0) return "send failed";
    MBXMSG h{};
    Bytes b;
    if (!recv(&h, &b)) return "no answer";
    return (h.Type & 0xF) == DS_WRITE_ANSWER ? "OK" : "E" + std::to_string(code_of(b));
  }
  int device_status() { return kvkit::read_int(me_, kDevStatus); }
  // Started, the kept connections up, and a first read of 1111 served.
  bool served(kvkit::Program& p) {
    return start(p) && kept_up(plc_) && plc_.call("mem 1 10 0 1111", 8000) == "OK" && read_word() == "1111";
  }
  // A new PLC on the killed one's port.
  bool plc_again(kvkit::Child& again) {
    return again.start({std::string(KV_BIN_DIR) + "/h1plc", "127.0.0.1:" + plc_port_}) && again.line() == "PORT " + plc_port_;
  }
  // DS_OTHER (control tag DIG 2, area 1 block 11) beside DS_WORDS; started with both kept
  // connections up.
  bool start_two(kvkit::Program& p) {
    cfg_.devices[0].sets.push_back({kDec1, tag(T_DIG, 2), "DS_OTHER", 1, 11, 0, 8});
    return start(p) && kept_up(plc_);
  }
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
  ASSERT_TRUE(served(p)) << p.output() << plc_.call("stats", 8000);
  plc_.kill();
  std::string a = read_word();
  expect_failed(a, p);
  EXPECT_LT(std::stoi(a.substr(1)), 100) << "a connection error";
  kvkit::Child again;
  ASSERT_TRUE(plc_again(again));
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

// A PLC that sends an answer twice, or any stray data: the next request on that connection is
// never answered with them. The connection goes, and the request is answered from a new one.
TEST_F(XtidrvFaults, AnAnswerSentTwiceIsNeverTakenForTheNextOne) {
  kvkit::Program p;
  ASSERT_TRUE(start_two(p)) << p.output() << plc_.call("stats", 8000);
  ASSERT_EQ(plc_.call("mem 1 10 0 AAAA", 8000), "OK");
  ASSERT_EQ(plc_.call("mem 1 11 0 CCCC", 8000), "OK");
  ASSERT_EQ(plc_.call("fault twice", 8000), "OK");
  EXPECT_EQ(read_word(), "AAAA");
  EXPECT_EQ(write_word({0xAB, 0xCD}), "OK");  // its acknowledgement comes twice too
  ASSERT_EQ(plc_.call("fault none", 8000), "OK");
  EXPECT_EQ(read_word(tag(T_DIG, 2)), "CCCC") << "another data set's bytes";
  EXPECT_EQ(write_word({0x12, 0x34}), "OK");
  EXPECT_EQ(plc_.call("get 1 10 0 2", 8000), "DATA 1234");
  EXPECT_EQ(read_word(), "1234");
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Seeded faults of the PLC's answers, from answers sent twice and dropped connections to damaged
// headers: a read either fails or carries the PLC's memory of its own data set, never another's.
TEST_F(XtidrvFaults, SeededFaultyAnswersNeverGiveAWrongValue) {
  kvkit::Program p;
  ASSERT_TRUE(start_two(p)) << p.output() << plc_.call("stats", 8000);
  const uint32_t ctrl[2] = {tag(T_DIG, 0), tag(T_DIG, 2)};
  const int block[2] = {10, 11};
  int good = 0, rounds = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(50); round++, rounds++) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
      std::string want[2];
      for (int k = 0; k < 2; k++) {
        char mem[48];
        unsigned v = unsigned(rng.below(0x10000));
        std::snprintf(mem, sizeof mem, "mem 1 %d 0 %04X", block[k], v);
        ASSERT_EQ(plc_.call(mem, 8000), "OK");
        char w[8];
        std::snprintf(w, sizeof w, "%04X", v);
        want[k] = w;
      }
      int k = int(rng.below(2));
      std::string fault;
      switch (rng.below(7)) {
        case 0: fault = "twice"; break;
        case 1: fault = "close 1"; break;
        case 2: fault = "oversize " + std::to_string(1 + rng.below(4)); break;
        case 3: fault = "split " + std::to_string(1 + rng.below(5)); break;
        case 4: fault = rng.chance(50) ? "short" : "wrongop"; break;
        case 5: {  // a damaged header in front of the right data
          Bytes a = {'S', '5', 16, 1, 3, 6, 0x0F, 3, 0, 0xFF, 7, 0, 0, 0, 0, 0};
          for (int n = 1 + int(rng.below(2)); n > 0; n--) a[rng.below(9)] = rng.byte();
          Bytes data;
          ASSERT_TRUE(h1sim::unhex(want[k], &data));
          a.insert(a.end(), data.begin(), data.end());
          ASSERT_EQ(plc_.call("answer " + h1sim::hex(a), 8000), "OK");
          break;
        }
        default: break;
      }
      ASSERT_EQ(plc_.call("fault " + (fault.empty() ? std::string("none") : fault), 8000), "OK");
      std::string got = read_word(ctrl[k]);
      ASSERT_TRUE(got == want[k] || (got.size() > 1 && got[0] == 'E')) << got << " for " << want[k] << " (" << fault << ")";
      if (got == want[k]) good++;
      ASSERT_EQ(plc_.call("fault none", 8000), "OK");
      ASSERT_EQ(plc_.call("answer", 8000), "OK");
    }
  }
  EXPECT_GT(good, rounds / 3);
  ASSERT_TRUE(p.running()) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A PLC restarted under kept connections: the first read and write find their connections dead
// and are sent again on new ones, so they succeed.
TEST_F(XtidrvFaults, TheFirstReadAndWriteAfterAPlcRestartSucceed) {
  kvkit::Program p;
  ASSERT_TRUE(served(p)) << p.output() << plc_.call("stats", 8000);
  plc_.kill();
  kvkit::Child again;
  ASSERT_TRUE(plc_again(again));
  ASSERT_EQ(again.call("mem 1 10 0 4242", 8000), "OK");
  EXPECT_EQ(read_word(), "4242") << p.output();
  EXPECT_EQ(write_word({0x56, 0x78}), "OK") << p.output();
  EXPECT_EQ(again.call("get 1 10 0 2", 8000), "DATA 5678");
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Both kept connections fail at the start (nothing listens yet): the status shows it; once the
// PLC is there, a good read clears it although the write function has not been used since.
TEST_F(XtidrvFaults, TheDeviceStatusFollowsTheLastExchange) {
  uint16_t port = h1t::free_port();
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "100", {{h1t::kMac, "127.0.0.1:" + std::to_string(port)}}, 20, true)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return device_status() != 0; }, 10000)) << device_status();
  kvkit::Child plc;
  ASSERT_TRUE(plc.start({std::string(KV_BIN_DIR) + "/h1plc", "127.0.0.1:" + std::to_string(port)}));
  ASSERT_EQ(plc.line(), "PORT " + std::to_string(port));
  ASSERT_EQ(plc.call("mem 1 10 0 2468", 8000), "OK");
  EXPECT_EQ(read_word(), "2468") << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return device_status() == 0; }, 10000)) << device_status();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_fault_test
