// Damaged answers and damaged frames from the simulated PLC: every one gives a result and,
// unless it was taken as good, a dropped connection; nothing is read past a buffer (the
// sanitized build checks that); the next exchange on a fresh connection works.
#include <future>

#include "h1_fixture.h"
#include "kvmutate.h"

namespace h1_mutate_test {

namespace {

using h1t::Bytes;
using h1t::H1Test;
using h1t::pattern;

// Each round passes one damaged copy of a sound message through the driver and then a sound one,
// so that anything left over from the damage shows in the second exchange. The first test damages
// the simulated PLC's answer to a fetch, the second a frame arriving on a connection the driver
// accepted. Error codes decide what must follow: below 100 and from 200 to 299 the connection has
// to be down. Since 0 also lies in that range, success is tested first.
bool frame_error(int rc) { return rc < 100 || (rc >= 200 && rc < 300); }

TEST_F(H1Test, DamagedAnswers) {
  ASSERT_EQ(cmd("mem 1 10 0 " + h1sim::hex(pattern(8))), "OK");
  Bytes good = h1sim::ack_header('S', 6, 0);
  Bytes data = pattern(8);
  good.insert(good.end(), data.begin(), data.end());
  ASSERT_EQ(h1_connect(&dev, H1_F_READ), 0);
  int taken = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(10); round++) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
      Bytes bad = kvmut::mutated(good, rng, 4, 6000);
      ASSERT_EQ(cmd("answer " + (bad.empty() ? std::string("-") : h1sim::hex(bad))), "OK");
      H1_TRANSFER t;
      int rc = do_fetch(1, 10, 0, 4, 2, &t);
      (rc == 0 ? taken : refused)++;
      if (rc == 0) {
        // Changed data bytes cannot be told from real ones, so the content is not compared. The
        // length must stay within the 8 bytes asked for and in whole elements: 6 bytes would give
        // a count of 3.
        EXPECT_LE(t.len, 8);
        EXPECT_EQ(t.len % 2, 0);
        EXPECT_EQ(t.count, t.len / 2);
      } else if (frame_error(rc)) {
        EXPECT_EQ(dev.ep[0], -1) << rc;
      } else {
        EXPECT_GT(rc, 300) << rc;  // the PLC's error in a sound acknowledgement
      }
      ASSERT_EQ(cmd("answer"), "OK");
      // A taken answer or an error from the PLC may leave the connection up; the fetch below then
      // shows that no stray bytes remain on it.
      if (dev.ep[0] == -1) {
        ASSERT_EQ(h1_connect(&dev, H1_F_READ), 0);
      }
      ASSERT_EQ(do_fetch(1, 10, 0, 4, 2, &t), 0);
      EXPECT_EQ(Bytes(t.data, t.data + t.len), data);
    }
  }
  // The damage reached both sides of the checks.
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
  std::printf("damaged answers: %d taken, %d refused\n", taken, refused);
}

TEST_F(H1Test, DamagedInboundFrames) {
  H1_DEVICE listener{};
  make_device(&listener, 0);
  auto accept = [&] {
    // H1Listen waits for a caller, so it runs on its own thread while this one makes the simulator
    // connect.
    std::future<int> got = std::async(std::launch::async, [&] {
      H1_CALL call;
      H1_CALLER caller;
      int r = H1Listen(&listener, &caller, &call);
      return r ? r : h1accept(&listener, &dev, &call);
    });
    // Connecting before the listening endpoint exists could be refused.
    EXPECT_TRUE(h1t::wait_until([&] { return listener.ep[2] != -1; }, 5000));
    EXPECT_EQ(cmd("connect " + std::to_string(listen_port) + " 127.0.0.5 RECV01 KVLOCAL1"), "CONNECTED");
    EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return got.get();
  };
  auto receive = [&](const Bytes& frame, H1_MATCH* m, std::string* says) {
    // The simulator reports the driver's reply to the frame, so h1receive has to run while sendhex
    // waits.
    std::future<int> rc = std::async(std::launch::async, [&] { return h1receive(&dev, m); });
    *says = cmd("sendhex " + h1sim::hex(frame));
    EXPECT_EQ(rc.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return rc.get();
  };
  h1sim::Request r;
  r.op = 3;
  r.area = 1;
  r.block = 10;
  r.count = 4;
  Bytes good = h1sim::request_header(r);
  Bytes data = pattern(8);
  good.insert(good.end(), data.begin(), data.end());
  const std::string ack = "ACK " + h1sim::hex(H1_RECEIVE_ACK, H1_HDR);
  ASSERT_EQ(accept(), 0);
  int taken = 0, refused = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(10); round++) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
      Bytes bad = kvmut::mutated(good, rng, 4, 6000);
      if (bad.empty()) continue;  // nothing to send
      H1_MATCH m;
      std::string says;
      int rc = receive(bad, &m, &says);
      (rc == 0 ? taken : refused)++;
      if (rc == 0) {
        EXPECT_EQ(says, ack);
        EXPECT_LE(m.data_len, uint32_t(H1_BUF_SIZE - H1_HDR));
        EXPECT_EQ(m.data_len, uint32_t(m.count) * m.elem_size);
      } else {
        EXPECT_TRUE(frame_error(rc)) << rc;
        EXPECT_EQ(says, "CLOSED");
        EXPECT_EQ(dev.ep[2], -1);
        // The listener outlives the dropped connection and takes the next call.
        ASSERT_EQ(accept(), 0);
      }
      ASSERT_EQ(receive(good, &m, &says), 0);
      EXPECT_EQ(says, ack);
      EXPECT_EQ(Bytes(m.data, m.data + m.data_len), data);
    }
  }
  // Without both outcomes one branch above would have gone untested.
  EXPECT_GT(refused, 0);
  EXPECT_GT(taken, 0);
  std::printf("damaged frames: %d taken, %d refused\n", taken, refused);
  free_device(&listener);
}

}  // namespace

}  // namespace h1_mutate_test
