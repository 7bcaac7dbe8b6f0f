// Damaged input at Xtidrv's inbound side, seeded and bounded: frames a PLC sends on its receive
// connection and connect requests at the listener. Xtidrv never crashes or reads past what came,
// and the next good frame on a good connection is delivered.
#include <poll.h>

#include "kvmutate.h"
#include "xd_road_fixture.h"

namespace xd_mutate_test {

namespace {

using namespace xdt;
using h1sim::Bytes;

constexpr const char* kFrom = "127.0.0.5";

class XtidrvMutate : public XtidrvRoad {
 protected:
  std::string call() {
    std::string got;
    kvkit::eventually([&] {
      got = plc_.call("connect " + std::to_string(listen_port_) + " " + kFrom + " RECV2 LOCAL", 8000);
      return got == "CONNECTED";
    }, 20000);
    return got;
  }
  // A good frame on a good connection still arrives whole.
  void good_frame_arrives(kvkit::Program& p) {
    if (call() != "CONNECTED") {
      ADD_FAILURE() << p.output();
      return;
    }
    EXPECT_EQ(plc_.call("send S 3 1 10 1 2 C0DEF00D", 8000).rfind("ACK ", 0), 0u);
    EXPECT_TRUE(kvkit::eventually([&] {
      MBXMSG h{};
      Bytes b;
      if (!recv(&h, &b)) return false;
      return (h.Type & 0xF) == DS_UNSOLICITED && h1sim::hex(b) == h1sim::hex(b.data(), 8) + "C0DEF00D";
    }, 20000)) << p.output();
  }
  // Raw bytes to the listener from a connection of our own, then a moment for its answer.
  void raw_to_listener(const Bytes& bytes) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, kFrom, &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(listen_port_);
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      (void)!::write(s, bytes.data(), bytes.size());
      pollfd q{s, POLLIN, 0};
      poll(&q, 1, 300);
    }
    close(s);
  }
};

TEST_F(XtidrvMutate, DamagedFramesAndConnectRequestsLeaveTheNextGoodOneWhole) {
  std::map<std::string, std::string> at = {{h1t::kMac, std::string(kFrom) + ":9"}};
  cfg_.devices[0].mode[0] = cfg_.devices[0].mode[1] = 4;  // nothing answers at the device's address
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1", "100", at)) << p.output();
  Bytes frame = {0x53, 0x35, 0x10, 0x01, 0x03, 0x03, 0x03, 0x08, 0x01, 0x0A, 0x00, 0x01, 0x00, 0x02, 0xFF, 0x02,
                 0x11, 0x22, 0x33, 0x44};
  const Bytes request = h1sim::cr(0x1111, "RECV2", "LOCAL", 11);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(2); round++) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
      if (call() != "CONNECTED") FAIL() << p.output();
      Bytes bad = kvmut::mutated(frame, rng, 4, 6000);
      std::string answer = plc_.call("sendhex " + h1sim::hex(bad), 8000);
      EXPECT_TRUE(answer.rfind("ACK ", 0) == 0 || answer == "CLOSED" || answer == "NOANSWER") << answer;
      raw_to_listener(kvmut::mutated(request, rng, 4, 600));
      ASSERT_TRUE(p.running()) << p.output();
      // Whatever the damaged frame gave is taken out; then a good one.
      for (MBXMSG h{}; count(kDec1) > 0;) {
        Bytes b;
        ASSERT_TRUE(recv(&h, &b));
      }
      good_frame_arrives(p);
    }
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace xd_mutate_test
