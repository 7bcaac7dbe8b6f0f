// The PLC network layer against the simulated stations as a real process: every kind of request
// template of a small DCT set, the diagnostic session, unsolicited frames, refusals, and each
// fault of the simulator as the layer sees it.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvclock.h"
#include "kvmutate.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "pelkbuild.h"
#include "pelkdiag.h"
#include "qpdtgr.h"
#include "qpnet.h"

namespace pelkstn_test {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using pelkb::Addr;
using pelkb::Object;
using pelkb::Template;

// A second of 100 ms: template time-outs of 1 s become 100 ms. Set before the clock reads it.
const bool kShortSecond = [] { return setenv("KVDRV_SECOND_MS", "100", 1) == 0; }();

int fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

const Addr kA{1, 2, 0, 1, 0, 0};
const Addr kB{1, 3, 0, 0, 0, 0};
const Addr kGone{1, 5, 0, 0, 0, 0};  // in the map, but nobody listens there

// The frame a driver sends for a template: its bytes from 16 on, the values put in by the caller.
Bytes frame_of(const Template& t) {
  Bytes b = t.bytes();
  return Bytes(b.begin() + pelkb::T_FRAME, b.begin() + pelkb::T_FRAME + t.length());
}

uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b.at(at) | b.at(at + 1) << 8); }
void put16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}

class PelkStn : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"pelkstn"};
  kvkit::Child stn;
  int listen_port = 0;
  int hdl = -1;
  NET_BLOCK cfg{};

  // The templates of the DCT set.
  Template rd = pelkb::read_template(kA, 1, 100, {{pelkb::OBJ_WORD}, {pelkb::OBJ_BYTE}, {pelkb::OBJ_BIT, 0x04}, {pelkb::OBJ_DWORD}}, 1);
  Template wr = pelkb::write_template(kA, 1, 200, {pelkb::OBJ_WORD}, 1);
  Template wrbit = pelkb::write_template(kA, 1, 103, {pelkb::OBJ_BIT, 0x02}, 1);
  Template rd200 = pelkb::read_template(kA, 1, 200, {{pelkb::OBJ_WORD}}, 1);
  Template mw = pelkb::multiwrite_template(kA, 1, 300, {{pelkb::OBJ_WORD}, {pelkb::OBJ_DWORD}, {pelkb::OBJ_BYTE}}, 1);
  Template dg = pelkb::diag_read_template(kA, 1, 1);
  Template logon = pelkb::session_template(kA, 1, false, 1);
  Template ack = pelkb::session_template(kA, 1, true, 1);
  Template rdb = pelkb::read_template(kB, 2, 10, {{pelkb::OBJ_WORD}}, 1);

  void SetUp() override {
    ASSERT_TRUE(kShortSecond);
    std::string app = dir.path;
    auto row = [](const Template& t, uint16_t kind, size_t ntags) {
      return pelkb::DctRow{1, kind, std::vector<uint32_t>(ntags, ctgen::tagref(3, 0)), t.bytes()};
    };
    pelkb::Dct r, w, e, u;
    r.rows = {row(rd, 1, 4), row(rd200, 1, 1), row(dg, 3, 1), row(rdb, 1, 1)};
    w.rows = {row(mw, 1, 3), row(logon, 4, 1)};
    e.rows = {row(wr, 1, 1), row(wrbit, 0, 1), row(ack, 4, 1)};
    u.rows = {row(pelkb::unsol_template(kA, 28), 3, 1)};
    r.write(app + "/dct/" + pelkb::dct_name('R', 1, "rda"));
    w.write(app + "/dct/" + pelkb::dct_name('W', 1, "wra"));
    e.write(app + "/dct/" + pelkb::dct_name('E', 1, "exa"));
    u.write(app + "/dct/" + pelkb::dct_name('U', 1, "una"));
    // Free ports are picked before the simulator binds them: another process may take one in
    // between, so a start that cannot bind is tried again with new ones.
    std::string ready;
    for (int attempt = 0; attempt < 3; attempt++) {
      std::vector<int> ports = pelkb::free_udp_ports(4);
      listen_port = ports[0];
      std::vector<pelkb::MapStation> st = {{kA.text(), ports[1]}, {kB.text(), ports[2]}, {kGone.text(), ports[3]}};
      pelkb::MapDriver d;
      d.name = "QNET5";
      d.base = 20;
      d.count = 6;
      d.listen = {{20, listen_port}};
      pelkb::MapDriver linked = d;
      linked.name = "LINKED";
      linked.listen.clear();
      linked.link = kA.text();
      pelkb::write_text(app + "/qpost.map", pelkb::map_text({d, linked}, st));
      setenv("KVQPOSTMAP", (app + "/qpost.map").c_str(), 1);
      ASSERT_TRUE(stn.start({std::string(KV_BIN_DIR) + "/pelkstn", "-a", app, "-s", kA.text(), "-s", kB.text()}));
      ready = stn.line(10000);
      if (ready.rfind("READY 2 stations", 0) == 0) break;
      stn.kill();
    }
    ASSERT_EQ(ready.rfind("READY 2 stations", 0), 0u) << ready;
    hdl = net_open("QNET5", &cfg);
    ASSERT_GE(hdl, 0);
  }
  void TearDown() override {
    if (hdl >= 0) net_close(hdl);
    stn.kill();
  }

  std::string cmd(const std::string& c) { return stn.call(c, 5000); }

  struct Sock {
    int h = -1;
    NET_BLOCK st{};
    NET_LOCAL local{};
    uint8_t sbuf[NET_BUF_SIZE], rbuf[NET_BUF_SIZE];
  };
  void attach(Sock& s, int no = -1) {
    s.st = cfg;
    s.h = net_attach(hdl, no, &s.st);
    ASSERT_GE(s.h, 0);
    ASSERT_EQ(net_localinfo(s.h, &s.local, &s.st), 0);
  }
  int send(Sock& s, const Addr& to, const Bytes& f, uint32_t timeout_ms) {
    DTGR_ADR a;
    dtgr5_init_def_adr(&a);
    a.kind = DTGR_ADR_KIND;
    dtgr5_init_srce_adr(&a, &s.local);
    dtgr5_init_adr(&a, to.text().c_str());
    int n = dtgr5_build(s.sbuf, sizeof s.sbuf, &a, f.data(), int(f.size()));
    return n < 0 ? -100 : net_sendrcv(s.h, s.sbuf, n, s.rbuf, sizeof s.rbuf, int(timeout_ms), &s.st);
  }
  // Sends and waits for the answer: the reply frame, or empty with the status block telling why.
  Bytes ask(Sock& s, const Addr& to, const Bytes& f, uint32_t timeout_ms = kvclock_scaled(10)) {
    if (send(s, to, f, timeout_ms) < 0) return {};
    int r = -2;
    kvkit::eventually([&] { return (r = net_query(s.h, &s.st)) != -2; }, 20000, 1);
    if (r < 0) return {};
    int n = 0;
    uint8_t* p = dtgr5_extract(s.rbuf, r, &n);
    return p ? Bytes(p, p + n) : Bytes{};
  }
  diag_reply_msg diag(const Bytes& f) {
    diag_reply_msg m{};
    std::memcpy(&m, f.data(), std::min(f.size(), sizeof m));
    return m;
  }
};

TEST_F(PelkStn, ReadsAndWritesFromTheStationsMemory) {
  Sock s;
  attach(s);
  ASSERT_EQ(cmd("set " + kA.text() + " 100 u16 1234"), "OK");
  ASSERT_EQ(cmd("set " + kA.text() + " 102 u8 0x5A"), "OK");
  ASSERT_EQ(cmd("set " + kA.text() + " 103 u8 0x0C"), "OK");
  ASSERT_EQ(cmd("set " + kA.text() + " 104 f32 2.5"), "OK");
  Bytes f = frame_of(rd);
  Bytes r = ask(s, kA, f);
  ASSERT_EQ(r.size(), f.size()) << "ext " << s.st.ext;
  EXPECT_EQ(r[0], pelkb::RESP_READ);
  std::vector<int> o = rd.offsets();
  EXPECT_EQ(get16(r, size_t(o[0])), 1234);
  EXPECT_EQ(r[size_t(o[1])], 0x5A);
  EXPECT_EQ(r[size_t(o[2])] & 0x04, 0x04);
  float v = 0;
  std::memcpy(&v, &r[size_t(o[3])], 4);
  EXPECT_EQ(v, 2.5f);

  // A write, read back through another template and by command.
  f = frame_of(wr);
  put16(f, size_t(wr.offsets()[0]), 777);
  EXPECT_EQ(ask(s, kA, f), Bytes{pelkb::RESP_ACK});
  EXPECT_EQ(cmd("get " + kA.text() + " 200 u16"), "OK 777");
  r = ask(s, kA, frame_of(rd200));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(get16(r, size_t(rd200.offsets()[0])), 777);

  // A bit write changes its mask's bit only.
  f = frame_of(wrbit);
  f[size_t(wrbit.offsets()[0])] = 0x02;
  EXPECT_EQ(ask(s, kA, f), Bytes{pelkb::RESP_ACK});
  EXPECT_EQ(cmd("get " + kA.text() + " 103 u8"), "OK 14");

  // A write of several objects.
  f = frame_of(mw);
  o = mw.offsets();
  put16(f, size_t(o[0]), 0xBEEF);
  uint32_t d = 0x12345678;
  std::memcpy(&f[size_t(o[1])], &d, 4);
  f[size_t(o[2])] = 9;
  EXPECT_EQ(ask(s, kA, f), Bytes{pelkb::RESP_ACK});
  EXPECT_EQ(cmd("get " + kA.text() + " 300 hex 7"), "OK EFBE7856341209");

  // Other stations have memories of their own; a frame made from no template is refused.
  r = ask(s, kB, frame_of(rdb));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(get16(r, size_t(rdb.offsets()[0])), 0);
  f = frame_of(rd);
  f[5] = 0x77;
  EXPECT_EQ(ask(s, kA, f), (Bytes{pelkb::RESP_REFUSE, 3}));
  EXPECT_EQ(cmd("stats " + kA.text()).rfind("OK rx=", 0), 0u);
  std::string last = "OK ";
  for (uint8_t c : f) {
    char x[3];
    std::snprintf(x, sizeof x, "%02X", c);
    last += x;
  }
  EXPECT_EQ(cmd("last " + kA.text()), last) << "the request as the station received it";
}

TEST_F(PelkStn, DiagnosticSessionAndMessages) {
  Sock s;
  attach(s);
  // Reading before a logon: no connection.
  Bytes f = frame_of(dg);
  diag_reply_msg m = diag(ask(s, kA, f));
  EXPECT_EQ(m.Resp, DIAG_RESP_MSG);
  EXPECT_EQ(+m.MMI, 0);
  EXPECT_EQ(m.Status, 8);

  // Logon with a zone mask: a session number.
  f = frame_of(logon);
  put16(f, pelkb::F_ZONE, 0x00EA);
  Bytes r = ask(s, kA, f);
  m = diag(r);
  EXPECT_EQ(m.Resp, DIAG_RESP_LOGON);
  EXPECT_EQ(+m.ObjTyp, 0);
  EXPECT_EQ(+m.MMI, 1);
  EXPECT_EQ(m.Status, 0);
  EXPECT_EQ(cmd("session " + kA.text()).rfind("OK mmi=1 zone=0x00EA", 0), 0u);

  // Nothing waiting, then a message with its texts.
  f = frame_of(dg);
  f[pelkb::F_MMI] = 1;
  m = diag(ask(s, kA, f));
  EXPECT_EQ(m.Resp, DIAG_RESP_MSG);
  EXPECT_EQ(m.Result, DIAG_RESULT_NONE);
  EXPECT_EQ(+m.MMI, 1);
  ASSERT_EQ(cmd("diag " + kA.text() + " errid=5 msg=9 sbits=4 class=3 type=70000 sdate=" +
                std::to_string(diag_pack_time(2026, 12, 16, 6, 30, 0)) + " comment=hello instance=DB1 file=f.awl prog=OB1"),
            "OK");
  r = ask(s, kA, f);
  m = diag(r);
  EXPECT_EQ(m.Result, DIAG_RESULT_NEW);
  EXPECT_EQ(+m.MMI, 1);
  EXPECT_EQ(+m.ErrID, 5);
  EXPECT_EQ(+m.Msg, 9);
  EXPECT_EQ(m.SBits, 4);
  EXPECT_EQ(+m.Type, 70000u);
  EXPECT_EQ(+m.SDate, diag_pack_time(2026, 12, 16, 6, 30, 0));
  const char* want[] = {"hello", "DB1", "f.awl", "OB1"};
  for (int i = 0; i < 4; i++) {
    const uint8_t* t = nullptr;
    size_t n = 0;
    ASSERT_TRUE(diag_reply_text(r.data(), r.size(), i, &t, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t), n), want[i]);
  }
  {
    const uint8_t* t = nullptr;
    size_t n = 9;
    EXPECT_FALSE(diag_reply_text(r.data(), r.size() - 1, 3, &t, &n)) << "a text cut by the end of the frame";
    EXPECT_EQ(n, 0u);
  }
  // A read with another session number: log on again.
  f[pelkb::F_MMI] = 2;
  m = diag(ask(s, kA, f));
  EXPECT_EQ(+m.MMI, 0);
  EXPECT_EQ(m.Status, 8);

  // Acknowledging message 5 through the acknowledge row, then the logoff.
  f = frame_of(ack);
  put16(f, pelkb::F_ACKNO, 5);
  m = diag(ask(s, kA, f));
  EXPECT_EQ(m.Resp, DIAG_RESP_LOGON);
  EXPECT_EQ(+m.ObjTyp, 2);
  EXPECT_EQ(+m.MMI, 1);
  EXPECT_EQ(cmd("session " + kA.text()), "OK mmi=1 zone=0x00EA waiting=0 acked=1 5");
  f = frame_of(ack);
  f.resize(10);
  f[pelkb::F_SESSION1] = 0;
  f[pelkb::F_SESSION2] = 1;
  m = diag(ask(s, kA, f));
  EXPECT_EQ(m.Resp, DIAG_RESP_LOGON);
  EXPECT_EQ(+m.ObjTyp, 1);
  EXPECT_EQ(cmd("session " + kA.text()).rfind("OK mmi=0", 0), 0u);
  // The next logon gets the next session number.
  f = frame_of(logon);
  EXPECT_EQ(+diag(ask(s, kA, f)).MMI, 2);
}

TEST_F(PelkStn, UnsolicitedFramesAndRefusals) {
  NET_BLOCK lst = cfg;
  int l = net_attach(hdl, 20, &lst);
  ASSERT_GE(l, 0);
  uint8_t buf[NET_BUF_SIZE];
  ASSERT_EQ(net_receive(l, buf, sizeof buf, -1, &lst), 0);
  ASSERT_EQ(cmd("unsol " + kA.text() + " FC00414243"), "OK");
  int r = -2;
  ASSERT_TRUE(kvkit::eventually([&] { return (r = net_query(l, &lst)) != -2; }, 5000, 1));
  ASSERT_GT(r, 0);
  int n = 0;
  uint8_t* p = dtgr_req_adr(buf, r, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + n), (Bytes{0xFC, 0x00, 'A', 'B', 'C'}));
  EXPECT_EQ(dtgr_sender_net(buf, r), kA.net);
  EXPECT_EQ(dtgr_sender_station(buf, r), kA.station);
  EXPECT_EQ(dtgr_sender_port(buf, r), kA.gate);
  EXPECT_EQ(dtgr_sender_module(buf, r), kA.module);
  EXPECT_EQ(dtgr_sender_channel(buf, r), kA.channel);
  EXPECT_EQ(cmd("unsol " + kA.text() + " FC NOSUCH"), "ERR unsol: no listening port");

  Sock s;
  attach(s);
  ASSERT_EQ(cmd("refuse " + kA.text() + " 1 0xFD 3"), "OK");
  ASSERT_EQ(cmd("refuse " + kB.text() + " 1 0xFF 7"), "OK");
  EXPECT_EQ(ask(s, kA, frame_of(rd)), (Bytes{0xFD, 3}));
  EXPECT_EQ(ask(s, kB, frame_of(rdb)), (Bytes{0xFF, 7}));
  EXPECT_EQ(ask(s, kA, frame_of(rd))[0], pelkb::RESP_READ) << "refused once only";
  net_detach(l, &lst);
}

// Each fault of the simulator, as the layer sees it.
TEST_F(PelkStn, FaultsAtTheLayer) {
  Sock s;
  attach(s);
  const std::string a = kA.text();
  const uint32_t tmo = kvclock_scaled(rd.timeout_s);  // the template's time
  auto timed_out = [&](const Bytes& f, const Addr& to = kA) {
    auto t0 = Clock::now();
    Bytes r = ask(s, to, f, tmo);
    auto took = Clock::now() - t0;
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(s.st.status, -1);
    EXPECT_EQ(s.st.ext, NET_X_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(tmo));
    EXPECT_LT(took, std::chrono::milliseconds(tmo + 3000));
  };

  // drop: one request unanswered, the next answered.
  ASSERT_EQ(cmd("drop " + a + " 1"), "OK");
  timed_out(frame_of(rd));
  EXPECT_FALSE(ask(s, kA, frame_of(rd)).empty());

  // slow: every answer delayed, still inside the time-out.
  ASSERT_EQ(cmd("slow " + a + " 40"), "OK");
  auto t0 = Clock::now();
  EXPECT_FALSE(ask(s, kA, frame_of(rd)).empty());
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(40));
  ASSERT_EQ(cmd("slow " + a + " 0"), "OK");

  // late: the answer comes after the time-out, while the next request is out; that one gets its
  // own answer.
  ASSERT_EQ(cmd("set " + a + " 200 u16 1"), "OK");
  ASSERT_EQ(cmd("late " + a + " " + std::to_string(tmo + 100)), "OK");
  timed_out(frame_of(rd200));
  ASSERT_EQ(cmd("set " + a + " 200 u16 2"), "OK");
  ASSERT_EQ(cmd("slow " + a + " 400"), "OK");
  uint32_t dropped = s.st.dropped;
  Bytes r = ask(s, kA, frame_of(rd200), kvclock_scaled(20));
  ASSERT_FALSE(r.empty()) << s.st.ext;
  EXPECT_EQ(get16(r, size_t(rd200.offsets()[0])), 2);
  EXPECT_EQ(s.st.dropped, dropped + 1) << "the late answer was dropped";
  ASSERT_EQ(cmd("slow " + a + " 0"), "OK");

  // duplicates: the second copy never answers the next request.
  ASSERT_EQ(cmd("dup " + a + " 1"), "OK");
  ASSERT_EQ(cmd("set " + a + " 200 u16 3"), "OK");
  EXPECT_EQ(get16(ask(s, kA, frame_of(rd200)), size_t(rd200.offsets()[0])), 3);
  ASSERT_EQ(cmd("set " + a + " 200 u16 4"), "OK");
  dropped = s.st.dropped;
  EXPECT_EQ(get16(ask(s, kA, frame_of(rd200)), size_t(rd200.offsets()[0])), 4);
  EXPECT_EQ(s.st.dropped, dropped + 1);

  // garbage: dropped by the layer, so the request times out; the next is answered.
  ASSERT_EQ(cmd("garbage " + a + " 1"), "OK");
  dropped = s.st.dropped;
  timed_out(frame_of(rd));
  EXPECT_EQ(s.st.dropped, dropped + 1);
  EXPECT_FALSE(ask(s, kA, frame_of(rd)).empty());

  // silence: no answer, and the network does not come up through a silent link station.
  ASSERT_EQ(cmd("silent " + a + " on"), "OK");
  timed_out(frame_of(rd));
  NET_BLOCK c2{};
  int h2 = net_open("LINKED", &c2);
  ASSERT_GE(h2, 0);
  NET_BLOCK st2 = c2;
  int k = net_attach(h2, -1, &st2);
  NET_LOCAL local{};
  EXPECT_EQ(net_localinfo(k, &local, &st2), -1);
  EXPECT_EQ(st2.ext, NET_X_TIMEOUT);
  ASSERT_EQ(cmd("silent " + a + " off"), "OK");
  // Each ask waits 30 ms (of the shortened second): asked again, as the driver does, on a busy machine.
  EXPECT_TRUE(kvkit::eventually([&] { return net_localinfo(k, &local, &st2) == 0; }, 10000, 1));
  net_close(h2);
  EXPECT_FALSE(ask(s, kA, frame_of(rd)).empty());

  // A station that is down: its port unreachable; up again, answered.
  ASSERT_EQ(cmd("down " + a), "OK");
  EXPECT_TRUE(ask(s, kA, frame_of(rd)).empty());
  EXPECT_EQ(s.st.ext, NET_X_UNREACH);
  ASSERT_EQ(cmd("up " + a), "OK");
  EXPECT_FALSE(ask(s, kA, frame_of(rd)).empty());
  // The same for a station the map knows and nobody serves, and one the map does not know.
  EXPECT_TRUE(ask(s, kGone, frame_of(rd)).empty());
  EXPECT_EQ(s.st.ext, NET_X_UNREACH);
  EXPECT_EQ(send(s, Addr{7, 7, 7, 7, 7, 7}, frame_of(rd), tmo), -1);
  EXPECT_EQ(s.st.ext, NET_X_BADADR);
  // One station's fault leaves the other alone.
  ASSERT_EQ(cmd("silent " + a + " on"), "OK");
  EXPECT_FALSE(ask(s, kB, frame_of(rdb)).empty());
}

TEST_F(PelkStn, DriverSocketsAndCleanUp) {
  uint8_t blk[4] = {NET_IOCTL_SOCKETS, 0, 0, 0};
  ASSERT_EQ(net_ioctl(hdl, NET_IOCTL_GETDRV, blk, 4), 0);
  EXPECT_EQ(blk[2], 20);
  EXPECT_EQ(blk[3], 6);
  int before = fd_count();
  std::vector<Sock> socks(6);
  for (int i = 0; i < 6; i++) attach(socks[size_t(i)], 20 + i);
  EXPECT_EQ(fd_count(), before + 6);
  for (int i = 1; i < 6; i++) ASSERT_EQ(send(socks[size_t(i)], kA, frame_of(rd), 2000), 0);
  for (int i = 1; i < 6; i++) {
    EXPECT_EQ(net_flush(socks[size_t(i)].h, NET_FLUSH_ALL, &socks[size_t(i)].st), 0);
    EXPECT_EQ(net_query(socks[size_t(i)].h, &socks[size_t(i)].st), -2);
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(net_detach(socks[size_t(i)].h, &socks[size_t(i)].st), 0);
  EXPECT_EQ(fd_count(), before + 3);
  EXPECT_EQ(net_close(hdl), 0);
  hdl = -1;
  EXPECT_EQ(fd_count(), before);
}

TEST(PelkStnStart, RefusesWhatItCannotServe) {
  kvkit::TempDir dir("pelkstn");
  kvkit::Program p;
  ASSERT_TRUE(p.start({std::string(KV_BIN_DIR) + "/pelkstn", "-m", dir.path + "/none.map"}));
  EXPECT_EQ(p.wait_exit(10000), 1);
  EXPECT_NE(p.output().find("cannot open"), std::string::npos) << p.output();
  pelkb::write_text(dir.path + "/qpost.map", "driver Q\n");
  kvkit::Program q;
  ASSERT_TRUE(q.start({std::string(KV_BIN_DIR) + "/pelkstn", "-m", dir.path + "/qpost.map"}));
  EXPECT_EQ(q.wait_exit(10000), 1);
  EXPECT_NE(q.output().find("no station"), std::string::npos) << q.output();
  kvkit::Program u;
  ASSERT_TRUE(u.start({std::string(KV_BIN_DIR) + "/pelkstn", "-x"}));
  EXPECT_EQ(u.wait_exit(10000), 2);
}

}  // namespace

namespace {

// Damaged requests of every kind never take the simulator down nor change what it answers next.
TEST_F(PelkStn, DamagedRequestsLeaveTheStationServing) {
  Sock s;
  attach(s);
  ASSERT_EQ(cmd("set " + kA.text() + " 200 u16 4321"), "OK");
  const std::vector<Bytes> good = {frame_of(rd), frame_of(wr), frame_of(mw), frame_of(dg), frame_of(logon), frame_of(ack)};
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(40); round++) {
      Bytes f = kvmut::mutated(good[rng.below(good.size())], rng, 4, 300);
      if (send(s, kA, f, 2000) == 0) {
        kvkit::eventually([&] { return net_query(s.h, &s.st) != -2; }, 5000, 1);
      }
      net_flush(s.h, NET_FLUSH_ALL, &s.st);
    }
  }
  ASSERT_EQ(cmd("set " + kA.text() + " 200 u16 4321"), "OK") << "the simulator still runs";
  Bytes r = ask(s, kA, frame_of(rd200));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(get16(r, size_t(rd200.offsets()[0])), 4321);
}

}  // namespace

}  // namespace pelkstn_test
