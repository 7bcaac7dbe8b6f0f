// Diagnostic sessions through the driver as a process, with a stand-in for Diagpost (a task of
// the test process registered as DIAGPOST) and pelkstn: replies into a mailbox (type 0x0D01,
// their whole length) and into a message tag paced by Diagpost's reading, logon and logoff by the
// zone-mask marker, the session number taken from the replies, every trigger taken in turn.
#include <chrono>
#include <cstring>

#include "dravik.h"
#include "pelkdiag.h"
#include "road_fixture.h"

namespace diag_test {

namespace {

using namespace drvt;

const uint32_t kLogonTrigger = tag(T_AN, 15), kMbxTrigger = tag(T_DG, 6), kTextTrigger = tag(T_DG, 7);
const uint32_t kAck = tag(T_LG, 1), kMbx = tag(T_MBX, 0), kText = tag(T_DTXT, 0);

class DravikDiag : public Road {
 protected:
  int16_t dp = -1;  // the stand-in
  DravikDiag() {
    pelkb::Dct m, t, lon, ack;
    m.read_trigger = kMbxTrigger;
    m.rows.push_back({1, KV_MESSAGE, {kMbx}, pelkb::diag_read_template(kA, 1, 300).bytes()});
    t.read_trigger = kTextTrigger;
    t.rows.push_back({1, KV_MESSAGE, {kText}, pelkb::diag_read_template(kA, 1, 300).bytes()});
    lon.write_trigger = kLogonTrigger;
    lon.rows.push_back({1, KV_LONG, {tag(T_LG, 0)}, pelkb::session_template(kA, 1, false, 300).bytes()});
    ack.rows.push_back({1, KV_LONG, {kAck}, pelkb::session_template(kA, 1, true, 300).bytes()});
    table('R', "dgm", m);
    table('R', "dgt", t);
    table('W', "lon", lon);
    table('E', "ack", ack);
  }
  void stand_in() {
    dp = int16_t(k.app.register_task("DIAGPOST", "diagnostic interface stand-in", "D1", "U1"));
    ASSERT_GE(dp, 0);
  }
  int16_t dravik() { return int16_t(kv_find_task(k.me, "DRAVIK1")); }
  // A trigger written by the stand-in, taken by the driver before the next one.
  void trigger(uint32_t t, int value = 1) {
    ASSERT_EQ(kvkit::write_int(dp >= 0 ? dp : k.me, t, value, true), 0);
    int16_t drv = dravik();
    EXPECT_TRUE(until([&] { return kvkit::taken(dp >= 0 ? dp : k.me, drv, {t}); })) << "trigger not taken";
  }
  std::string session() { return cmd("session " + kA.text()); }
  void logon(int mmi) {
    trigger(kLogonTrigger);
    ASSERT_TRUE(until([&] { return session().rfind("OK mmi=" + std::to_string(mmi) + " ", 0) == 0; })) << session();
  }
  // The message tag's bytes as written.
  Bytes raw(uint32_t t) {
    char b[256] = {};
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg.text = b;
    v.msg.size = sizeof b;
    if (kv_read(k.me, &t, 1, &v) != 0) return {};
    return Bytes(b, b + std::min<size_t>(v.msg.len, sizeof b));
  }
  static int errid(const Bytes& f) { return f.size() >= 13 ? f[11] | f[12] << 8 : -1; }
};

TEST_F(DravikDiag, RepliesIntoTheMailbox) {
  ASSERT_NO_FATAL_FAILURE(stand_in());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(logon(1));
  ASSERT_EQ(cmd("diag " + kA.text() + " errid=5 msg=9 sbits=1 comment=hello instance=i1 file=f.c prog=P1"), "OK");
  Bytes big(255);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7);
  big[0] = DIAG_RESP_MSG;
  big[7] = 0;  // good status
  ASSERT_EQ(cmd("diagraw " + kA.text() + " " + hex(big)), "OK");
  for (size_t want : {size_t(49), size_t(255)}) {
    SCOPED_TRACE(want);
    trigger(kMbxTrigger);
    uint16_t n = 0;
    ASSERT_TRUE(until([&] { return kv_count_mbx(dp, kMbx, &n) == 0 && n > 0; }));
    uint8_t body[DIAG_BODY_SIZE] = {};
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.size = sizeof body;
    ASSERT_EQ(kv_read_app_mbx(dp, dp, kMbx, &m, 0), 0);
    EXPECT_EQ(m.Type, DIAG_REPLY_TYPE);
    EXPECT_EQ(m.len, want);
    EXPECT_EQ(m.SrcTag, kMbx);
    EXPECT_EQ(m.User1, 0);
    EXPECT_EQ(m.User2, 0u);
    EXPECT_EQ(m.SrcTsk, dravik());
    diag_reply_msg r;
    std::memcpy(&r, body, sizeof r);
    EXPECT_EQ(r.Resp, DIAG_RESP_MSG);
    EXPECT_EQ(r.MMI & 0xFF, 1);
    if (want == 49) {
      uint16_t errid = r.ErrID;  // a copy: the field is packed
      EXPECT_EQ(errid, 5);
      const uint8_t* s = nullptr;
      size_t len = 0;
      ASSERT_TRUE(diag_reply_text(body, m.len, 3, &s, &len));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(s), len), "P1");
    } else {
      EXPECT_EQ(Bytes(body + 5, body + 255), Bytes(big.begin() + 5, big.end()));
    }
  }
  // The diagnostic read carried the session number of the logon's reply.
  std::string last = cmd("last " + kA.text());
  ASSERT_GE(last.size(), 13u);
  EXPECT_EQ(last.substr(3 + 8, 2), "01") << last;
}

TEST_F(DravikDiag, MessageTagWaitsUntilDiagpostHasRead) {
  second_ms = "100";  // five seconds of wait are 500 ms
  ASSERT_NO_FATAL_FAILURE(start({"7"}, {{"DRAVIKDBG", "1"}}));
  ASSERT_NO_FATAL_FAILURE(logon(1));
  for (int i = 1; i <= 4; i++) ASSERT_EQ(cmd("diag " + kA.text() + " errid=" + std::to_string(i) + " comment=m"), "OK");
  auto delays = [&] { return kvkit::lines_with(kvkit::slurp(k.path("log/DRAVIK1")), "delaying to prevent").size(); };
  trigger(kTextTrigger);
  ASSERT_TRUE(until([&] { return errid(raw(kText)) == 1; }));
  // Diagpost starts after the driver: it is found at the next reply and paces the ones after.
  ASSERT_NO_FATAL_FAILURE(stand_in());
  trigger(kTextTrigger);
  ASSERT_TRUE(until([&] { return errid(raw(kText)) == 2; }));
  EXPECT_EQ(delays(), 0u);
  // Unread by Diagpost: written after the five seconds.
  auto t0 = std::chrono::steady_clock::now();
  trigger(kTextTrigger);
  ASSERT_TRUE(until([&] { return errid(raw(kText)) == 3; }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 400);
  EXPECT_TRUE(until([&] { return delays() == 50u; })) << delays();
  EXPECT_EQ(raw(kText).size(), 33u + 2 + 3);
  // Read: the next one comes at once.
  int pos = 0;
  ASSERT_EQ(kv_change_read(dp, &kText, 1, &pos, nullptr), 0);
  trigger(kTextTrigger);
  ASSERT_TRUE(until([&] { return errid(raw(kText)) == 4; }));
  EXPECT_EQ(delays(), 50u);
}

TEST_F(DravikDiag, LogonAndLogoffByTheMarker) {
  ASSERT_NO_FATAL_FAILURE(stand_in());
  ASSERT_NO_FATAL_FAILURE(start());
  // A logoff without a session is declined: nothing goes out.
  trigger(kAck, int(diag_zone_value(0x0003)));
  EXPECT_FALSE(until([&] { return stat(kA, "rx") > 0; }, 300));
  // The logon carries the zone mask of the marker.
  ASSERT_NO_FATAL_FAILURE(logon(1));
  EXPECT_NE(session().find("zone=0x0003"), std::string::npos) << session();
  // A new mask logs the session off; the next logon takes it.
  trigger(kAck, int(diag_zone_value(0x0005)));
  ASSERT_TRUE(until([&] { return session().rfind("OK mmi=0 ", 0) == 0; })) << session();
  EXPECT_EQ(stat(kA, "rx"), 2);
  ASSERT_NO_FATAL_FAILURE(logon(2));
  EXPECT_NE(session().find("zone=0x0005"), std::string::npos) << session();
  // Any other value acknowledges that message number.
  trigger(kAck, 7);
  ASSERT_TRUE(until([&] { return session().find("acked=1 7") != std::string::npos; })) << session();
  trigger(kAck, 300);
  ASSERT_TRUE(until([&] { return session().find("acked=2 7 300") != std::string::npos; })) << session();
  EXPECT_EQ(session().rfind("OK mmi=2 ", 0), 0u) << session();
}

}  // namespace

namespace {

using namespace drvt;

// Response codes that the station puts first in a reply: 1 no data, 3 an unsolicited frame on a
// request socket, 0xFE a plain acknowledgement (finished, nothing posted or written).
TEST_F(DravikDiag, ResponseCodesOfAReply) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(logon(1));
  struct Case {
    const char* frame;
    const char* key;  // nullptr: nothing posted
    int status;
  } cases[] = {{"01", "ERRDTGR", 9}, {"FC0102", "BADUNSOL", 9}, {"FE", nullptr, 0}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.frame);
    kvkit::write_text(k.me, tag(T_TEXT, 1), "");
    kvkit::write_int(k.me, tag(T_STAT, 2), 5);
    kvkit::write_text(k.me, kText, "before");
    ASSERT_EQ(cmd("diagraw " + kA.text() + " " + cs.frame), "OK");
    trigger(kTextTrigger);
    ASSERT_TRUE(until([&] { return num(tag(T_STAT, 2)) == cs.status; }));
    EXPECT_EQ(k.errtext(), cs.key ? lsta(cs.key, 1) : "");
    EXPECT_EQ(kvkit::read_text(k.me, kText), "before");
  }
}

}  // namespace

}  // namespace diag_test
