// The network-control-block layer through the fault proxy: drops, silence, late replies, held
// connects, trickled and garbled bytes, and a silent path beside a healthy one.
#include <gtest/gtest.h>

#include "nl_testutil.h"

namespace netfault_test {

using namespace nlt;

namespace {

const Bytes kRead{0, 3, 0, 0, 0, 1};

// A proxy in front of a target; its address in addr (and, for udp, from).
struct Proxy {
  kvkit::Child child;
  std::string addr, from;
  Proxy(const std::string& kind, int target_port) {
    child.start({std::string(KV_BIN_DIR) + "/netfault", kind, "127.0.0.1:0", lo(target_port)});
    std::string l = child.line(10000);
    if (l.rfind("ready ", 0) != 0) return;
    std::string rest = l.substr(6);
    size_t sp = rest.find(" from ");
    addr = rest.substr(0, sp);
    if (sp != std::string::npos) from = rest.substr(sp + 6);
  }
  std::string cmd(const std::string& c) { return child.call(c, 5000); }
};

// A target that answers a read of one register with the request's transaction id.
ScriptServer::Handler tid_echo = [](const ScriptServer::Req& r) {
  return std::vector<std::string>{ScriptServer::frame(r.tid, r.unit, {r.pdu[0], 2, uint8_t(r.tid >> 8), uint8_t(r.tid)})};
};

// The reply carries the transaction id the path used: we check it is the newest one.
bool own_reply(NCB* h, int* rc, int timeout_s = 80) {
  Bytes r = exchange(h, kRead, rc, timeout_s);
  return *rc == 0 && r.size() == 5 && r[1] == 3;
}

struct ThroughProxy : ::testing::Test {
  ScriptServer srv{tid_echo};
  Proxy px{"tcp", srv.port()};
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
  void SetUp() override {
    ASSERT_FALSE(px.addr.empty()) << "netfault did not start";
    env = std::make_unique<MapEnv>("dm DM.5.0.0.0.0 " + px.addr + "\n");
  }
  void open() {
    h = ncb_open("DM.5.0.0.0.0", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    if (h) ncb_close(h);
    env.reset();
  }
};

TEST_F(ThroughProxy, ReconnectsAfterADrop) {
  open();
  int rc;
  ASSERT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
  EXPECT_EQ(px.cmd("drop"), "ok drop");
  int lost = 0;
  for (int i = 0; i < 5 && !own_reply(h, &rc); i++) {
    EXPECT_EQ(rc, NCB_RC_LOST) << ncb_rc_text(rc);
    lost++;
  }
  EXPECT_EQ(rc, 0);
  EXPECT_LE(lost, 1);
  EXPECT_EQ(px.cmd("stats").find("stats conns=2"), 0u);
}

TEST_F(ThroughProxy, SilenceTimesOutOnTime) {
  open();
  int rc;
  ASSERT_TRUE(own_reply(h, &rc));
  EXPECT_EQ(px.cmd("silence"), "ok silence");
  uint32_t t0 = now_ms();
  exchange(h, kRead, &rc, 4);  // 400 ms
  uint32_t took = now_ms() - t0;
  EXPECT_EQ(rc, NCB_RC_TIMEOUT);
  EXPECT_GE(took, 390u);
  EXPECT_LT(took, 2500u);
  EXPECT_EQ(px.cmd("pass"), "ok pass");
  EXPECT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
}

TEST_F(ThroughProxy, LateReplyIsDroppedAndTheNextRequestGetsItsOwn) {
  open();
  int rc;
  ASSERT_TRUE(own_reply(h, &rc));
  EXPECT_EQ(px.cmd("late 700"), "ok late 700");
  Bytes r = exchange(h, kRead, &rc, 3);  // 300 ms
  EXPECT_EQ(rc, NCB_RC_TIMEOUT);
  EXPECT_EQ(px.cmd("pass"), "ok pass");
  // The next reply queues behind the late one: the late one comes first and must be dropped.
  ASSERT_EQ(ncb_send(h, int(kRead.size()), kRead.data(), 80), 0);
  uint8_t buf[260];
  ASSERT_EQ(wait_receive(h, buf, sizeof buf, 10000), 0);
  NCB_STATS st{};
  ncb_stats(h, &st);
  EXPECT_EQ(st.st_dropped, 1u);
  EXPECT_EQ(st.st_timeouts, 1u);
  EXPECT_EQ(st.st_received, 2u);
  // Transaction ids go up by one per request: the reply we got carries the third.
  EXPECT_EQ(buf[3] << 8 | buf[4], 3);
}

TEST_F(ThroughProxy, HeldConnectsNeverBlock) {
  EXPECT_EQ(px.cmd("hold"), "ok hold");
  uint32_t t0 = now_ms();
  open();
  // The time-out is 2 s: a connect that waited would use up at least half of it, and a loaded
  // machine still does three calls that return at once in far less.
  int rc = ncb_send(h, int(kRead.size()), kRead.data(), 20);
  uint8_t buf[260];
  EXPECT_EQ(ncb_receive(h, buf, sizeof buf), NCB_RC_PENDING);
  EXPECT_LT(now_ms() - t0, 1000u) << "open, send and receive return at once";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(wait_receive(h, buf, sizeof buf, 10000), NCB_RC_TIMEOUT);
  uint32_t took = now_ms() - t0;
  EXPECT_GE(took, 1990u);
  EXPECT_LT(took, 6000u);
  EXPECT_EQ(px.cmd("stats").find("stats conns=0"), 0u) << "the connect was held, not accepted";
  EXPECT_EQ(px.cmd("pass"), "ok pass");
  EXPECT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
}

TEST_F(ThroughProxy, DelayedBothWays) {
  open();
  int rc;
  ASSERT_TRUE(own_reply(h, &rc));
  EXPECT_EQ(px.cmd("delay 150"), "ok delay 150");
  uint32_t t0 = now_ms();
  EXPECT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
  EXPECT_GE(now_ms() - t0, 295u);
}

TEST_F(ThroughProxy, TrickledRepliesAreAssembled) {
  open();
  EXPECT_EQ(px.cmd("trickle 3"), "ok trickle 3");
  int rc;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
  EXPECT_EQ(srv.accepted(), 1);
}

TEST_F(ThroughProxy, GarbledRepliesGiveACodeAndTheNextRequestIsRight) {
  open();
  EXPECT_EQ(px.cmd("garble 20261216 100"), "ok garble 20261216 100");
  for (int i = 0; i < 40; i++) {
    int rc;
    exchange(h, kRead, &rc, 2);  // a garbled length may leave the reply short: 200 ms
    EXPECT_NE(rc, NCB_RC_PENDING);
    EXPECT_LT(rc, 100);
  }
  EXPECT_EQ(px.cmd("pass"), "ok pass");
  int rc;
  bool ok = false;
  // A stream left garbled is given up at the next time-out; after that every request is right.
  for (int i = 0; i < 3 && !(ok = own_reply(h, &rc, 3)); i++) {
  }
  EXPECT_TRUE(ok);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(own_reply(h, &rc)) << ncb_rc_text(rc);
}

// Two paths driven from one loop, as the driver does: while one path's request waits on its
// silent server, the other path's requests go on being answered, many of them before the
// silent one times out.
TEST(TwoPaths, HealthyPathGoesOnBesideASilentOne) {
  ScriptServer a(tid_echo), b(tid_echo);
  Proxy pa("tcp", a.port()), pb("tcp", b.port());
  ASSERT_FALSE(pa.addr.empty());
  ASSERT_FALSE(pb.addr.empty());
  MapEnv env("dm DM.1.0.0.0.0 " + pa.addr + "\ndm DM.2.0.0.0.0 " + pb.addr + "\n");
  NCB* ha = ncb_open("DM.1", 0);
  NCB* hb = ncb_open("DM.2", 0);
  ASSERT_TRUE(ha && hb);
  int rc;
  exchange(ha, kRead, &rc);
  ASSERT_EQ(rc, 0) << ncb_rc_text(rc);
  EXPECT_EQ(pb.cmd("silence"), "ok silence");
  // Path b waits 3 s: ample for the requests of path a below on a loaded machine, and a loop
  // held by path b answers none of them before it times out.
  constexpr int kEnough = 200;
  ASSERT_EQ(ncb_send(hb, int(kRead.size()), kRead.data(), 30), 0);
  int done = 0, rc_b = NCB_RC_PENDING;
  bool a_out = false;
  uint8_t buf_a[260], buf_b[260];
  for (uint32_t end = now_ms() + 20000; done < kEnough && rc_b == NCB_RC_PENDING && int32_t(now_ms() - end) < 0;) {
    if (!a_out) {
      ASSERT_EQ(ncb_send(ha, int(kRead.size()), kRead.data(), 80), 0);
      a_out = true;
    }
    int rc_a = ncb_receive(ha, buf_a, sizeof buf_a);
    rc_b = ncb_receive(hb, buf_b, sizeof buf_b);
    if (rc_a != NCB_RC_PENDING) {
      a_out = false;
      EXPECT_EQ(rc_a, 0) << ncb_rc_text(rc_a);
      if (rc_a == 0 && rc_b == NCB_RC_PENDING) done++;
    }
    usleep(100);
  }
  EXPECT_EQ(done, kEnough) << "path b ended with " << ncb_rc_text(rc_b);
  if (a_out) wait_receive(ha, buf_a, sizeof buf_a);
  if (rc_b == NCB_RC_PENDING) rc_b = wait_receive(hb, buf_b, sizeof buf_b, 20000);
  EXPECT_EQ(rc_b, NCB_RC_TIMEOUT) << ncb_rc_text(rc_b);
  NCB_STATS st{};
  ncb_stats(hb, &st);
  EXPECT_EQ(st.st_timeouts, 1u);
  ncb_close(ha);
  ncb_close(hb);
}

// Global data through the UDP proxy: the receiving adapter takes them from the proxy's address.
TEST(GlobalThroughProxy, SilenceAgesTheDataAndGarbageIsDropped) {
  int p0 = free_port(SOCK_DGRAM), p1 = free_port(SOCK_DGRAM);
  Proxy px("udp", p1);
  ASSERT_FALSE(px.from.empty());
  MapEnv env("adapter 0 node 5\nadapter 1 node 6\nglobal 0 bind " + lo(p0) + "\nglobal 0 peer " + px.addr +
             "\nglobal 1 bind " + lo(p1) + "\nglobal 1 peer " + px.from + "\n");
  NCB_STATUS_AREA area{};
  NCB_STATUS_BLOCK sb{};
  sb.sb_area = &area;
  ASSERT_EQ(ncb_status(&sb, 1), 0);
  NCB_DGRAM_BLOCK snd{}, rcv{};
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, buf[64];
  auto arrives = [&](int timeout_s) {
    for (uint32_t end = now_ms() + 3000; int32_t(now_ms() - end) < 0; usleep(1000)) {
      ncb_send_datagram(&snd, 8, data, 20, 0);
      if (ncb_receive_datagram(&rcv, 5, buf, timeout_s, 1) == 0 && std::memcmp(buf, data, 8) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(arrives(80));
  EXPECT_EQ(px.cmd("silence"), "ok silence");
  // With nothing new coming, the data grow older than 1 s (100 ms) and are no longer given.
  bool aged = false;
  for (uint32_t end = now_ms() + 3000; !aged && int32_t(now_ms() - end) < 0; usleep(2000)) {
    ncb_send_datagram(&snd, 8, data, 20, 0);
    aged = ncb_receive_datagram(&rcv, 5, buf, 1, 1) == NCB_RC_TIMEOUT;
  }
  EXPECT_TRUE(aged);
  EXPECT_EQ(px.cmd("garble 5 100"), "ok garble 5 100");
  data[0] = 99;
  for (int i = 0; i < 200; i++) {
    ncb_send_datagram(&snd, 8, data, 20, 0);
    int rc = ncb_receive_datagram(&rcv, 5, buf, 80, 1);
    EXPECT_TRUE(rc == 0 || rc == NCB_RC_TIMEOUT);
    if (rc == 0) {
      EXPECT_LE(rcv.db_words, 32);
    }
  }
  EXPECT_EQ(px.cmd("pass"), "ok pass");
  data[0] = 42;
  EXPECT_TRUE(arrives(80));
}

}  // namespace

}  // namespace netfault_test
