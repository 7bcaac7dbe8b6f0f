// The logger's diagnostic-interface messages, sent by the test task into the logger's own
// mailbox: logons and alarm requests recorded, ADD, ACK, RETURN and DELETE in the model, an
// acknowledgement by command sent back to the ADD's acknowledge mailbox (and none for one the
// PLC sent itself), messages of the wrong size or request refused, configurations refused.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "dgmsg.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace diag_test {

namespace {

using kvkit::eventually;

enum { T_STAT = 1, T_TEXT, T_ASEC, T_DMBX, T_AMBX, T_LEVEL };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 2, 0, 0},
                         {"TEXT", KV_MESSAGE, 2, 80, 0},
                         {"ASEC", KV_ANALOG, 1, 0, 0},
                         {"DMBX", KV_MAILBOX, 1, 0, 0},
                         {"AMBX", KV_MAILBOX, 2, 0, 0},
                         {"LEVEL", KV_FLOAT, 1, 0, 0}},
                        "D1", "U1");
}

const char* kConfig =
    "asec global 10\n"
    "diagmbx DMBX\n"
    "diagaid 500\n"
    "group PLC ack \"PLC diagnostics\"\n"
    "alarm 500 group=PLC \"PLC $VA1$\"\n";

struct Plant {
  explicit Plant(const std::string& config = kConfig) {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("OBSERVER", "the diagnostic interface", "D1", "U1"));
    EXPECT_GE(me, 0);
    ctgen::CtFile f(0x200);
    f.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
    f.write(app.app_dir() + "/d1/ct/global.ct");
    std::ofstream(app.path("warden.cfg")) << config;
    EXPECT_GE(app.define_task("U1", "D1", "WARDEN", "-p 60000", tag(T_STAT), tag(T_TEXT)), 0);
    auto env = app.env("U1", "D1", app.app_dir());
    env["TZ"] = "UTC";
    EXPECT_TRUE(w.start({std::string(KV_BIN_DIR) + "/warden"}, env));
    ready = w.line(10000);
  }
  ~Plant() {
    w.send("quit");
    if (!w.reaped(5000)) w.kill();
  }
  int send(const void* body, uint16_t len, uint32_t srctag, uint16_t type = 0) {
    MBXMSG m{};
    m.body = const_cast<void*>(body);
    m.size = m.len = len;
    m.SrcTag = srctag;
    m.Type = type;
    m.SrcTsk = int16_t(me % 7);  // as the interface writes it; the kernel stamps the real sender
    return kv_write_mbx(me, tag(T_DMBX), &m);
  }
  int alarm(uint32_t req, uint32_t record, uint32_t errid, uint32_t time = 0, const char* comment = "Pump failure") {
    diag_alarm_msg a{};
    a.Request = req;
    a.TaskId = uint32_t(me);
    a.Record = req == DG_REQ_DELETE ? req : record;
    a.ErrID = errid;
    a.Time = time;
    std::strncpy(a.Comment, comment, 47);
    a.Area = 3;
    std::strncpy(a.Instance, "P-01", sizeof a.Instance);
    std::strncpy(a.Type, "0000ABCD", sizeof a.Type);
    return send(&a, sizeof a, req == DG_REQ_DELETE ? tag(T_DMBX) : tag(T_AMBX, 0));
  }
  std::string listing(const std::string& cmd) {
    w.send(cmd);
    std::string s;
    for (int i = 0; i < 10000; i++) {
      std::string l = w.line(10000);
      if (l == "END" || l == "TIMEOUT" || l == "EOF") return s;
      s += l + "\n";
    }
    return s;
  }
  // Waits until a listing holds the text n times; all of it.
  std::string wait_for(const std::string& cmd, const std::string& part, int n = 1) {
    std::string r;
    eventually([&] { return int(kvkit::lines_with(r = listing(cmd), part).size()) >= n; }, 10000, 20);
    return r;
  }
  // The acknowledgements waiting in AMBX[0], taken.
  std::vector<diag_ack_msg> acks() {
    std::vector<diag_ack_msg> got;
    for (;;) {
      diag_ack_msg a{};
      MBXMSG m{};
      m.body = &a;
      m.size = sizeof a;
      if (kv_read_mbx(me, tag(T_AMBX, 0), &m, 0) != 0) {
        kv_get_errno(me);
        return got;
      }
      EXPECT_EQ(m.len, sizeof a);
      got.push_back(a);
    }
  }

  kvkit::TestApp app{"WDC", def(), "wardendiag"};
  int16_t me = -1;
  kvkit::Child w;
  std::string ready;
};

}  // namespace

TEST(WardenDiag, AlarmRequestsChangeTheModelAndAcknowledgementsGoBack) {
  Plant p;
  ASSERT_EQ(p.ready.rfind("READY", 0), 0u) << p.ready;
  EXPECT_EQ(p.w.call("diag", 10000), "OK aid=500 mailbox=own logons=0 alarms=0 refused=0 open=0 acks=0 queued=0");

  diag_logon_msg logon = dg_logon(p.me);
  ASSERT_EQ(p.send(&logon, sizeof logon, tag(T_AMBX, 0)), 0);
  std::string got = p.wait_for("diag received", "LOGON");
  EXPECT_NE(got.find("LOGON src=" + std::to_string(p.me) + " srctag=" + std::to_string(tag(T_AMBX, 0)) + " task=" +
                     std::to_string(p.me) + " mark=0xDE1E7E name=\"None\""),
            std::string::npos)
      << got;

  // ADD: an occurrence of 500 with the frame's texts and time (seconds since 1980, here in UTC).
  ASSERT_EQ(p.alarm(DG_REQ_ADD, 1, 5, 1000000), 0);
  got = p.wait_for("diag received", "ALARM req=ADD");
  EXPECT_NE(got.find("record=1 errid=5 time=1000000 area=3 comment=\"Pump failure\" instance=\"P-01\" type=\"0000ABCD\""),
            std::string::npos)
      << got;
  std::string dump = p.listing("dump");
  EXPECT_NE(dump.find("aid=500 state=3"), std::string::npos) << dump;
  EXPECT_NE(dump.find("initial=316532800.000"), std::string::npos) << dump;
  EXPECT_NE(dump.find("vars=\"Pump failure\",\"P-01\",\"0000ABCD\",\"3\""), std::string::npos) << dump;

  // The same alarm again is refused; an ACK from the PLC acknowledges without an answer.
  ASSERT_EQ(p.alarm(DG_REQ_ADD, 1, 5), 0);
  p.wait_for("diag received", "refused: active already");
  ASSERT_EQ(p.alarm(DG_REQ_ACK, 1, 5), 0);
  p.wait_for("diag received", "ALARM req=ACK");
  dump = p.listing("dump");
  EXPECT_NE(dump.find("seq=1 aid=500 state=2"), std::string::npos) << dump;
  EXPECT_NE(dump.find("operator=\"PLC\""), std::string::npos) << dump;

  // A second alarm acknowledged by command: the acknowledgement goes to the ADD's mailbox, in
  // the sender's instance; SEQ carries the record index above the ErrID#.
  ASSERT_EQ(p.alarm(DG_REQ_ADD, 2, 7), 0);
  p.wait_for("diag received", "ALARM req=ADD", 2);
  ASSERT_EQ(p.w.call("ack 2 OPER1", 10000), "OK");
  std::vector<diag_ack_msg> acks;
  ASSERT_TRUE(eventually([&] {
    for (auto& a : p.acks()) acks.push_back(a);
    return !acks.empty();
  }, 10000, 10));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Command, DG_REQ_ACK);
  EXPECT_EQ(acks[0].AID, 500u);
  EXPECT_EQ(acks[0].SEQ, (2u << 16) + 7);

  // RETURN of the first: acknowledged and normal, it ends. DELETE ends every alarm of the task.
  ASSERT_EQ(p.alarm(DG_REQ_RETURN, 1, 5), 0);
  p.wait_for("diag received", "ALARM req=RETURN");
  dump = p.listing("dump");
  EXPECT_EQ(dump.find("seq=1 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("seq=2 aid=500 state=2"), std::string::npos) << dump;
  ASSERT_EQ(p.alarm(DG_REQ_DELETE, 0, 0), 0);
  p.wait_for("diag received", "ALARM req=DELETE");
  dump = p.listing("dump");
  EXPECT_EQ(dump.find("OCC"), std::string::npos) << dump;
  EXPECT_TRUE(p.acks().empty());  // nothing more went back
}

TEST(WardenDiag, MessagesOfTheWrongSizeOrRequestAreRefused) {
  Plant p;
  const uint8_t zero[200] = {};
  uint32_t unknown[33] = {77};
  struct {
    const char* what;
    const void* body;
    uint16_t len;
    uint16_t type;
    const char* line;
  } cases[] = {
      {"a body of neither size", zero, 50, 0, "len=50 refused: neither an alarm nor a logon message"},
      {"a logon-sized body without the logon request", zero, 100, 0, "len=100 refused: neither"},
      {"no body", nullptr, 0, 0, "len=0 refused: neither"},
      {"an alarm of an unknown request", unknown, 132, 0, "ALARM req=77"},
      {"a message type of no protocol", zero, 132, 7, "type=7 len=132 refused: no such message"},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(p.send(c.body, c.len, tag(T_AMBX, 0), c.type), 0) << c.what;
    std::string got = p.wait_for("diag received", "refused", ++n);
    EXPECT_NE(got.find(c.line), std::string::npos) << c.what << "\n" << got;
  }
  // ACK and RETURN for an alarm never added; then a good ADD is still served.
  ASSERT_EQ(p.alarm(DG_REQ_ACK, 0, 9), 0);
  ASSERT_EQ(p.alarm(DG_REQ_RETURN, 0, 9), 0);
  EXPECT_NE(p.wait_for("diag received", "refused: no such alarm", 2).find("req=RETURN"), std::string::npos);
  // Control characters of a text cannot break the recorded line.
  ASSERT_EQ(p.alarm(DG_REQ_ADD, 0, 9, 0, "two\nlines\""), 0);
  EXPECT_NE(p.wait_for("diag received", "ALARM req=ADD").find("comment=\"two.lines'\""), std::string::npos);
  EXPECT_NE(p.listing("dump").find("state=3"), std::string::npos);
  EXPECT_EQ(p.w.call("diag", 10000), "OK aid=500 mailbox=own logons=0 alarms=1 refused=7 open=1 acks=0 queued=0");
}

}  // namespace diag_test
