// The network link driven by the test against pelkstn as a process: sends and replies, refusals,
// a long reply cut to the frame, freezing and release, the drop's share of the sockets, the
// listening socket; the statistics at their ticks; and the pure rules (timers across the wrap,
// the freeze rule, the cut of messages and dumps, the debug log's rewind).
#include <cstdlib>
#include <cstring>

#include "dravik.h"
#include "dravik_fixture.h"
#include "kvclock.h"
#include "kvmsg.h"

namespace link_test {

namespace {

using namespace drvt;
using Bytes = std::vector<uint8_t>;

// A second of 100 ms, set before the clock reads it.
const bool kShortSecond = [] { return setenv("KVDRV_SECOND_MS", "100", 1) == 0; }();

int g_end_code = -1;
void record_end(DRAVIK*, int code) { g_end_code = code; }

std::string hex(const Bytes& b) {
  std::string s;
  char t[3];
  for (uint8_t c : b) {
    std::snprintf(t, sizeof t, "%02X", c);
    s += t;
  }
  return s;
}

class Link : public ::testing::Test {
 protected:
  Kvapp k;
  Config c;
  kvkit::Child stn;
  DRAVIK d;
  pelkb::Template rd = pelkb::read_template(kA, 1, 100, {{pelkb::OBJ_WORD}}, 1);
  pelkb::Template rdb = pelkb::read_template(kB, 2, 10, {{pelkb::OBJ_WORD}}, 1);
  pelkb::Template logon = pelkb::session_template(kA, 1, false, 1);
  pelkb::Template diag = pelkb::diag_read_template(kA, 1, 1);

  void SetUp() override { ASSERT_TRUE(kShortSecond); }
  void TearDown() override {
    drv_net_close(&d);
    if (d.log) std::fclose(d.log);
    d.log = nullptr;
    stn.kill();
  }

  // The station simulator and the driver's network on sockets first..last.
  void open(int first, int last, bool unsol) {
    c.tables[0].first = uint16_t(first);
    c.tables[0].last = uint16_t(last);
    pelkb::Dct r, u;
    r.rows = {{1, KV_ANALOG, {tag(T_AN, 0)}, rd.bytes()},
              {2, KV_ANALOG, {tag(T_AN, 2)}, rdb.bytes()},
              {1, KV_LONG, {tag(T_LG, 0)}, logon.bytes()},
              {1, KV_MESSAGE, {tag(T_TEXT, 3)}, diag.bytes()}};
    c.dct.clear();
    c.dct[pelkb::dct_name('R', 1, "rda")] = r.bytes();
    std::vector<int> ports = pelkb::free_udp_ports(3);
    c.map.listen = {{16, ports[0]}};
    c.stations = {{kA.text(), ports[1]}, {kB.text(), ports[2]}};
    k.write(c);
    setenv("KVQPOSTMAP", k.path("qpost.map").c_str(), 1);
    ASSERT_TRUE(stn.start({std::string(KV_BIN_DIR) + "/pelkstn", "-a", k.app.app_dir()}));
    ASSERT_EQ(stn.line(10000).rfind("READY 2 stations", 0), 0u);
    setenv("KVHOME", k.home.c_str(), 1);
    unsetenv("KVPATH");
    ASSERT_GT(msg_init("DRAVIK"), 0);
    d.task = k.me;
    d.com = 7;
    d.driver = "QNET";
    d.app = k.app.app_dir();
    d.status_tag = tag(T_STAT, 4);
    d.msg_tag = tag(T_TEXT, 4);
    d.on_end = record_end;
    d.lport = 1;
    d.net.first = first;
    d.net.last = last;
    d.unsol = unsol;
    for (const pelkb::Station& s : c.tables[0].stations) {
      DRV_STATION st{};
      st.cls = s.cls;
      st.status_tag = s.status_tag;
      st.lsta = s.lsta;
      st.drop = s.drop;
      d.stations.push_back(st);
    }
    g_end_code = -1;
    drv_net_open(&d);
    ASSERT_EQ(g_end_code, -1);
    ASSERT_EQ(k.errtext(), "");  // no error-message tag configured in this record
    ASSERT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 4)), "HALVORN AUTOMATION Pelk Driver V6.1");
  }
  std::string cmd(const std::string& s) { return stn.call(s, 5000); }

  int send(const pelkb::Template& t, uint16_t seq, uint16_t lsta = 1) {
    Bytes b = t.bytes();
    return drv_net_send(&d, b.data(), int(b.size()), seq, lsta);
  }
  // The next frame within ms; false when none came.
  bool receive(DRV_REPLY* r, bool* unsol, int ms = 5000) {
    return kvkit::eventually([&] { return drv_net_receive(&d, r, unsol); }, ms, 2);
  }
  int states(int state) {
    int n = 0;
    for (int i = 0; i <= d.net.nsock; i++) n += d.net.skt[i].state == state;
    return n;
  }
};

TEST_F(Link, SendsAndTakesReplies) {
  open(16, 18, false);
  EXPECT_EQ(d.net.nsock, 2);
  EXPECT_EQ(states(DRV_SKT_FREE), 3);
  EXPECT_EQ(cmd("set " + kA.text() + " 100 u16 1234"), "OK");
  EXPECT_EQ(send(rd, 7), DRV_SENT);
  EXPECT_EQ(states(DRV_SKT_BUSY), 1);
  DRV_REPLY r;
  bool unsol = true;
  ASSERT_TRUE(receive(&r, &unsol));
  EXPECT_FALSE(unsol);
  EXPECT_EQ(r.seq, 7);
  EXPECT_EQ(r.cls, DRV_CLS_FRAME);
  EXPECT_EQ(r.frame[0], pelkb::RESP_READ);
  int off = rd.offsets()[0];
  EXPECT_EQ(r.frame[off] | r.frame[off + 1] << 8, 1234);
  EXPECT_EQ(states(DRV_SKT_FREE), 3);
  EXPECT_EQ(d.net.sent, 1u);
  EXPECT_EQ(d.net.received, 1u);
  EXPECT_EQ(d.net.bytes, uint32_t(r.len));
  // Nothing more is waiting.
  EXPECT_FALSE(drv_net_receive(&d, &r, &unsol));
}

TEST_F(Link, Refusals) {
  open(16, 18, false);
  struct Case {
    const char* code;
    int second;
    uint8_t cls;
  } cases[] = {{"0xFD", 3, 0x83}, {"0xFF", 7, 0x81}, {"0xFD", 1, 0x85}, {"0xFF", 9, 0x82}, {"0xFD", 4, 0x84}};
  uint16_t seq = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.second);
    EXPECT_EQ(cmd("refuse " + kA.text() + " 1 " + cs.code + " " + std::to_string(cs.second)), "OK");
    ASSERT_EQ(send(rd, seq), DRV_SENT);
    DRV_REPLY r;
    bool unsol = false;
    ASSERT_TRUE(receive(&r, &unsol));
    EXPECT_EQ(r.seq, seq);
    EXPECT_EQ(r.cls, cs.cls);
    EXPECT_EQ(r.frame[0], uint8_t(std::strtol(cs.code, nullptr, 16)));
    EXPECT_EQ(r.frame[1], cs.second);
    seq++;
  }
}

// A diagnostic reply keeps up to 255 bytes (its four texts); other frames are cut to 128 (the
// unsolicited ones below).
TEST_F(Link, DiagnosticReplyKeepsItsTexts) {
  open(16, 18, false);
  Bytes raw(255);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(i);
  raw[0] = 0xB2;
  ASSERT_EQ(cmd("diagraw " + kA.text() + " " + hex(raw)).rfind("OK", 0), 0u);
  ASSERT_EQ(send(logon, 1), DRV_SENT);
  DRV_REPLY r;
  bool unsol = false;
  ASSERT_TRUE(receive(&r, &unsol));
  ASSERT_EQ(r.frame[0], 0xB3);
  pelkb::Template dg = diag;
  Bytes b = dg.bytes();
  b[pelkb::T_MMI] = 1;  // the session the logon opened
  testing::internal::CaptureStdout();
  ASSERT_EQ(drv_net_send(&d, b.data(), int(b.size()), 2, 1), DRV_SENT);
  bool got = receive(&r, &unsol);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(r.seq, 2);
  EXPECT_EQ(r.len, 255);
  // The station puts its session number into bytes 3 and 4; the rest is the queued frame.
  EXPECT_EQ(Bytes(r.frame + 5, r.frame + 255), Bytes(raw.begin() + 5, raw.end()));
  EXPECT_EQ(out.find("Truncating"), std::string::npos) << out;
}

TEST_F(Link, SilentStationsFreezeBelowNsockAndAreReleased) {
  open(16, 18, false);
  EXPECT_EQ(cmd("silent " + kA.text() + " on"), "OK");
  EXPECT_EQ(cmd("silent " + kB.text() + " on"), "OK");
  DRV_REPLY r;
  bool unsol = false;
  // One drop holds at most all but one of the three sockets.
  EXPECT_EQ(send(rd, 1), DRV_SENT);
  EXPECT_EQ(send(rd, 2), DRV_SENT);
  EXPECT_EQ(send(rd, 3), DRV_NOSOCKET);
  EXPECT_EQ(d.net.no_socket, 1u);
  EXPECT_EQ(send(rdb, 4, 2), DRV_SENT);
  // Three time-outs: two sockets freeze (fewer than nsock were frozen), the third stays free.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(receive(&r, &unsol));
    EXPECT_EQ(r.cls, DRV_CLS_NETERR);
    EXPECT_EQ(r.frame[0], 0x80);  // the time-out's code
  }
  EXPECT_EQ(states(DRV_SKT_FROZEN), 2);
  EXPECT_EQ(states(DRV_SKT_FREE), 1);
  EXPECT_EQ(d.net.frozen, 2);
  EXPECT_EQ(d.net.frozen_peak, 2);
  EXPECT_EQ(d.net.recv_errors, 3u);
  // Released after the ten (short) seconds, not before.
  uint32_t t0 = kvclock_ms();
  drv_net_release(&d, t0);
  EXPECT_EQ(d.net.frozen, 2);
  ASSERT_TRUE(kvkit::eventually([&] { drv_net_release(&d, kvclock_ms()); return d.net.frozen == 0; }, 10000));
  EXPECT_GE(kvclock_ms() - t0, kvclock_scaled(10) - 300);
  EXPECT_EQ(states(DRV_SKT_FREE), 3);
}

TEST_F(Link, SendErrorsArePostedIntoTheStationStatus) {
  open(16, 18, false);
  EXPECT_EQ(cmd("down " + kA.text()), "OK");
  DRV_REPLY r;
  bool unsol = false;
  // Sent; the unreachable port comes back as the query's error.
  ASSERT_EQ(send(rd, 1), DRV_SENT);
  ASSERT_TRUE(receive(&r, &unsol));
  EXPECT_EQ(r.cls, DRV_CLS_NETERR);
  EXPECT_EQ(r.frame[0], 0x10);
  // An address the map does not know: SEND_BADPARA, status 1 in the station's status tag.
  pelkb::Template far = pelkb::read_template({1, 7, 0, 0, 0, 0}, 1, 10, {{pelkb::OBJ_WORD}}, 1);
  EXPECT_EQ(send(far, 2, 2), 0x81);
  EXPECT_EQ(kvkit::read_text(k.me, tag(T_TEXT, 4)), key_text("SEND_BADPARA") + " LSTA 2");
  EXPECT_EQ(kvkit::read_int(k.me, tag(T_STAT, 4)), 2);
  EXPECT_EQ(kvkit::read_int(k.me, tag(T_STAT, 3)), 1);
  EXPECT_EQ(d.net.send_errors, 1u);
}

TEST_F(Link, NoSendingSocketBesideTheListeningOne) {
  open(16, 16, true);
  EXPECT_EQ(d.net.nsock, 0);
  EXPECT_EQ(d.net.skt[0].state, DRV_SKT_LISTEN);
  d.debug = 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(send(rd, 1), DRV_NOSOCKET);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DRAVIK: com_send_qn - no free buffer for write."), std::string::npos) << out;
  d.debug = 0;
  // Unsolicited frames come in on it, a long one cut to two bytes and 127; it stays listening.
  Bytes big(200, 0x11);
  big[0] = 0xFC;
  for (const Bytes& f : {Bytes{0xFC, 0x01, 0x02}, big}) {
    ASSERT_EQ(cmd("unsol " + kA.text() + " " + hex(f)).rfind("OK", 0), 0u);
    DRV_REPLY r;
    bool unsol = false;
    testing::internal::CaptureStdout();
    bool got = receive(&r, &unsol);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(got);
    EXPECT_TRUE(unsol);
    EXPECT_EQ(r.seq, DRV_SEQ_UNSOL);
    EXPECT_EQ(r.len, std::min<size_t>(f.size(), 129));  // two bytes and a payload of 127
    EXPECT_EQ(Bytes(r.frame, r.frame + r.len), Bytes(f.begin(), f.begin() + r.len));
    EXPECT_EQ(Bytes(r.sender, r.sender + 6), (Bytes{0x20, kA.net, kA.station, kA.gate, kA.module, kA.channel}));
    EXPECT_EQ(d.net.skt[0].state, DRV_SKT_LISTEN);
  }
}

TEST_F(Link, StatisticsAtTheirTicks) {
  open(16, 18, false);
  d.debug = 1;
  d.log = std::fopen(k.path("stats.log").c_str(), "w");
  ASSERT_NE(d.log, nullptr);
  uint32_t now = kvclock_ms();
  auto text = [&] { return kvkit::read_text(k.me, tag(T_TEXT, 4)); };
  drv_statistics(&d, now);  // the first run acts at once
  EXPECT_EQ(text(), key_text("RUNNING"));
  kvkit::write_text(k.me, tag(T_TEXT, 4), "-");
  drv_statistics(&d, now + kvclock_scaled(10) - 1);
  EXPECT_EQ(text(), "-");
  drv_statistics(&d, now + kvclock_scaled(10));
  EXPECT_EQ(text(), key_text("RUNNING"));
  // The first report at the first tick 30 s after the network opened.
  d.net.sent = 5;
  d.net.received = 4;
  d.net.bytes = 600;
  d.net.frozen_peak = 1;
  uint32_t at = now + kvclock_scaled(40);
  drv_statistics(&d, at);
  EXPECT_EQ(text(), "5 sent 4 recv (0 response/s 10 Bytes/sec) SendErr 0 RecvErr 0");
  // The next one 60 s later, with the differences.
  d.net.bytes = 1200;
  drv_statistics(&d, at + kvclock_scaled(50));
  EXPECT_EQ(text(), key_text("RUNNING"));
  drv_statistics(&d, at + kvclock_scaled(60));
  EXPECT_EQ(text(), "5 sent 4 recv (0 response/s 10 Bytes/sec) SendErr 0 RecvErr 0");
  std::fflush(d.log);
  std::string log = kvkit::slurp(k.path("stats.log"));
  EXPECT_EQ(kvkit::lines_with(log, "Maximum frozen socket peek 1").size(), 1u) << log;
}

TEST(DravikRules, TimerAcrossTheWrap) {
  struct Case {
    uint32_t now, ms, later;
    bool passed;
  } cases[] = {
      {1000, 10000, 10999, false},        {1000, 10000, 11000, true},
      {0xFFFFF000u, 10000, 0xFFFFFFFFu, false}, {0xFFFFF000u, 10000, 0x00001710u, true},
      {0xFFFFF000u, 10000, 0x00001000u, false}, {0xFFFFFFFFu, 60000, 60000 - 2, false},
      {0xFFFFFFFFu, 60000, 60000 - 1, true},  {5, 0, 5, true},
  };
  for (const Case& c : cases) {
    uint32_t dl = drv_timer(c.now, c.ms);
    EXPECT_EQ(drv_timer_passed(dl, c.later), c.passed) << c.now << " + " << c.ms << " at " << c.later;
  }
}

TEST(DravikRules, FreezeRule) {
  struct Case {
    int ext, frozen, nsock, sending, free_others;
    bool freeze;
  } cases[] = {
      {13, 0, 2, 3, 2, true},  {13, 1, 2, 3, 1, true}, {13, 2, 2, 3, 0, false}, {13, 1, 2, 3, 0, false},
      {11, 0, 2, 3, 2, false}, {20, 0, 2, 3, 2, false}, {1, 0, 1, 1, 0, true},  {13, 0, 0, 1, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(drv_should_freeze(c.ext, c.frozen, c.nsock, c.sending, c.free_others), c.freeze)
        << c.ext << " " << c.frozen << " " << c.nsock << " " << c.sending << " " << c.free_others;
}

TEST(DravikRules, MessagesAndDumpsAreCut) {
  std::string extra(200, 'x');
  std::string m = drv_message(nullptr, extra.c_str());
  EXPECT_EQ(m.size(), 127u);
  EXPECT_EQ(m.substr(124), "...");
  // Not inside a character of several bytes.
  std::string u;
  for (int i = 0; i < 80; i++) u += "\xC3\xA9";
  m = drv_message(nullptr, u.c_str());
  EXPECT_LE(m.size(), 127u);
  EXPECT_EQ((m.size() - 3) % 2, 0u);
  EXPECT_EQ(drv_message(nullptr, "abc"), "abc");
  // A dump of 510 bytes fits the line buffer with the mark.
  Bytes b(600, 0xAB);
  std::string dmp = drv_dump_text(b.data(), int(b.size()));
  EXPECT_LE(dmp.size(), 511u);
  EXPECT_EQ(dmp.substr(dmp.size() - 3), "..\n");
  EXPECT_EQ(dmp.find("ab ab") % 3, 0u);
  EXPECT_EQ(drv_dump_text(b.data(), 2), "ab ab \n");
  std::string sixteen = drv_dump_text(b.data(), 16);
  EXPECT_EQ(sixteen.size(), 49u);
  EXPECT_EQ(sixteen.back(), '\n');
}

TEST(DravikRules, DebugLogStartsAgainPastItsLimit) {
  kvkit::TempDir dir("dravik-log");
  DRAVIK d;
  d.app = dir.path;
  d.taskname = "DRAVIK1";
  d.debug = 1;
  drv_open_log(&d);
  ASSERT_NE(d.log, nullptr);
  std::string line(1000, 'a');
  drv_log(&d, "first line");
  for (int i = 0; i < 1030; i++) drv_log(&d, "%s", line.c_str());
  drv_log(&d, "last line");
  std::fclose(d.log);
  std::string log = kvkit::slurp(dir.path + "/log/DRAVIK1");
  EXPECT_LT(log.size(), 1024000u);
  EXPECT_EQ(log.find("first line"), std::string::npos);
  EXPECT_NE(log.find("last line"), std::string::npos);
  EXPECT_EQ(log.rfind("[", 0), 0u);
}

}  // namespace

}  // namespace link_test
