// The rules of a master path against a scripted server: a reply counts only when it carries the
// request's transaction id, unit and function and has the shape the request asks for; time-outs
// come on time; a reply that does not fit, a busy path, a refused connect.
#include <gtest/gtest.h>

#include "nl_testutil.h"

namespace nl_master_rules_test {

using namespace nlt;

namespace {

const Bytes kRead{0, 3, 0, 0, 0, 1};  // one holding register

// Answers every read of one register with its transaction id as the value, before which the
// script for that request may put other frames (or hold the answer back).
struct Scripted : ::testing::Test {
  std::function<std::vector<std::string>(const ScriptServer::Req&, std::string)> script =
      [](const ScriptServer::Req&, std::string good) { return std::vector<std::string>{good}; };
  std::mutex mu;
  ScriptServer srv{[this](const ScriptServer::Req& r) {
    Bytes pdu{r.pdu[0], 2, uint8_t(r.tid >> 8), uint8_t(r.tid)};
    std::lock_guard<std::mutex> g(mu);
    return script(r, ScriptServer::frame(r.tid, r.unit, pdu));
  }};
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
  void SetUp() override {
    env = std::make_unique<MapEnv>("timeout 3\ndm DM.4.0.0.0.0 " + lo(srv.port()) + " unit 17\n");
    h = ncb_open("DM.4.0.0.0.0", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    ncb_close(h);
    env.reset();
  }
  void set_script(decltype(script) s) {
    std::lock_guard<std::mutex> g(mu);
    script = std::move(s);
  }
  NCB_STATS stats() {
    NCB_STATS s{};
    ncb_stats(h, &s);
    return s;
  }
  // One read; true when the reply is the value the server gives for its own transaction id.
  bool own_reply(int timeout_s = 80) {
    int rc = -1;
    Bytes r = exchange(h, kRead, &rc, timeout_s);
    return rc == 0 && r.size() == 5 && r[0] == 17 && r[1] == 3 && r[2] == 2;
  }
};

TEST_F(Scripted, OnlyTheAnswerToOurRequestCounts) {
  set_script([](const ScriptServer::Req& r, std::string good) {
    uint16_t t = r.tid;
    return std::vector<std::string>{
        ScriptServer::frame(uint16_t(t - 1), r.unit, {3, 2, 0xDE, 0xAD}),  // stale transaction
        ScriptServer::frame(t, uint8_t(r.unit + 1), {3, 2, 0xDE, 0xAD}),   // another unit
        ScriptServer::frame(t, r.unit, {4, 2, 0xDE, 0xAD}),                // another function
        good,
        good,  // a duplicate
    };
  });
  int rc = -1;
  Bytes r = exchange(h, kRead, &rc);
  ASSERT_EQ(rc, 0) << ncb_rc_text(rc);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_NE(r[3] << 8 | r[4], 0xDEAD);
  uint16_t first = uint16_t(r[3] << 8 | r[4]);
  set_script([](const ScriptServer::Req&, std::string good) { return std::vector<std::string>{good}; });
  r = exchange(h, kRead, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(uint16_t(r[3] << 8 | r[4]), uint16_t(first + 1)) << "the next request gets its own reply";
  EXPECT_EQ(stats().st_dropped, 4u);
  EXPECT_EQ(stats().st_received, 2u);
}

TEST_F(Scripted, SilenceTimesOutOnTimeAndTheLateReplyIsDropped) {
  std::string held;
  set_script([&held](const ScriptServer::Req&, std::string good) {
    if (held.empty()) {
      held = good;
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{held, good};  // the late one first
  });
  ASSERT_EQ(ncb_send(h, int(kRead.size()), kRead.data(), 0), 0);  // 0: the map's 3 s (300 ms)
  uint32_t t0 = now_ms();
  uint8_t buf[260];
  EXPECT_EQ(ncb_receive(h, buf, sizeof buf), NCB_RC_PENDING);
  EXPECT_EQ(h->ncb_retcode, NCB_RC_PENDING);
  EXPECT_EQ(wait_receive(h, buf, sizeof buf, 5000), NCB_RC_TIMEOUT);
  uint32_t took = now_ms() - t0;
  EXPECT_GE(took, 290u);
  EXPECT_LT(took, 2000u);
  EXPECT_TRUE(own_reply());
  EXPECT_EQ(stats().st_timeouts, 1u);
  EXPECT_EQ(stats().st_dropped, 1u);
  EXPECT_EQ(srv.accepted(), 1) << "a time-out keeps a clean connection";
}

TEST_F(Scripted, CancelledRequestsReplyIsDropped) {
  std::string held;
  set_script([&held](const ScriptServer::Req&, std::string good) {
    if (held.empty()) {
      held = good;
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{held, good};
  });
  ASSERT_EQ(ncb_send(h, int(kRead.size()), kRead.data(), 80), 0);
  for (uint32_t end = now_ms() + 5000; srv.requests() < 1 && int32_t(now_ms() - end) < 0;) {
    uint8_t buf[260];
    ncb_receive(h, buf, sizeof buf);
    usleep(200);
  }
  EXPECT_EQ(ncb_cancel(h), 0);
  uint8_t buf[260];
  EXPECT_EQ(ncb_receive(h, buf, sizeof buf), NCB_RC_NO_REQUEST);
  EXPECT_TRUE(own_reply());
  EXPECT_EQ(stats().st_dropped, 1u);
}

TEST_F(Scripted, BusyAndNoRoom) {
  ASSERT_EQ(ncb_send(h, int(kRead.size()), kRead.data(), 80), 0);
  EXPECT_EQ(ncb_send(h, int(kRead.size()), kRead.data(), 80), NCB_RC_BUSY);
  uint8_t buf[260];
  // The driver's buffer has room for 4 of the reply's 5 bytes: refused, nothing written past it.
  std::fill(buf, buf + sizeof buf, 0xEE);
  EXPECT_EQ(wait_receive(h, buf, 4), NCB_RC_NO_ROOM);
  EXPECT_EQ(h->ncb_retcode, NCB_RC_NO_ROOM);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_TRUE(own_reply());
}

TEST_F(Scripted, RepliesThatBreakTheRulesFailTheRequest) {
  struct Case {
    const char* what;
    std::function<std::string(const ScriptServer::Req&)> bad;
    int accepted_after;  // connections made when the next good request is through
  } cases[] = {
      {"byte count not what was asked", [](auto& r) { return ScriptServer::frame(r.tid, r.unit, {3, 4, 0, 0, 0, 0}); }, 1},
      {"byte count beyond the frame", [](auto& r) { return ScriptServer::frame(r.tid, r.unit, {3, 9, 0, 0}); }, 1},
      {"exception without its code", [](auto& r) { return ScriptServer::frame(r.tid, r.unit, {0x83}); }, 1},
      {"protocol id not 0", [](auto& r) { return ScriptServer::frame(r.tid, r.unit, {3, 2, 0, 0}, 1); }, 2},
      {"length field 0", [](auto& r) { return std::string("\0\1\0\0\0\0\0", 7) + std::string(1, char(r.unit)); }, 3},
  };
  for (const Case& c : cases) {
    set_script([&c](const ScriptServer::Req& r, std::string) { return std::vector<std::string>{c.bad(r)}; });
    int rc = -1;
    exchange(h, kRead, &rc);
    EXPECT_EQ(rc, NCB_RC_BAD_REPLY) << c.what;
    set_script([](const ScriptServer::Req&, std::string good) { return std::vector<std::string>{good}; });
    EXPECT_TRUE(own_reply()) << c.what;
    EXPECT_EQ(srv.accepted(), c.accepted_after) << c.what;
  }
}

TEST(MasterConnect, RefusedConnectionGivesItsCode) {
  int port = free_port();  // nothing listens there
  MapEnv env("dm DM.4.0.0.0.0 " + lo(port) + "\n");
  NCB* h = ncb_open("DM.4.0.0.0.0", 0);
  ASSERT_NE(h, nullptr);
  int rc = ncb_send(h, int(kRead.size()), kRead.data(), 80);
  uint8_t buf[260];
  if (rc == 0) rc = wait_receive(h, buf, sizeof buf);
  EXPECT_EQ(rc, NCB_RC_REFUSED) << ncb_rc_text(rc);
  EXPECT_LT(rc, 100);
  EXPECT_EQ(ncb_close(h), 0);
}

TEST(MasterConnect, ServerDropReconnectsAtTheNextRequest) {
  ScriptServer srv([](const ScriptServer::Req& r) {
    return std::vector<std::string>{ScriptServer::frame(r.tid, r.unit, {3, 2, 0, 1})};
  });
  MapEnv env("dm DM.4.0.0.0.0 " + lo(srv.port()) + "\n");
  NCB* h = ncb_open("DM.4.0.0.0.0", 0);
  ASSERT_NE(h, nullptr);
  int rc = -1;
  exchange(h, kRead, &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(srv.drop_all());
  for (uint32_t end = now_ms() + 5000; int32_t(now_ms() - end) < 0;) {
    exchange(h, kRead, &rc);
    if (rc == 0) break;
    EXPECT_EQ(rc, NCB_RC_LOST);  // at most the request that met the drop
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(srv.accepted(), 2);
  ncb_close(h);
}

}  // namespace

}  // namespace nl_master_rules_test
