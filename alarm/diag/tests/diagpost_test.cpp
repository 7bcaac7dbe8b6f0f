// Diagpost as a process of its own on the kernel: the test task plays the driver (it writes the
// frames and watches the triggers) and the alarm logger (it reads the logger mailbox and sends
// acknowledgements). CT files are written with ctgen.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ctgen.h"
#include "dgmsg.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvmutate.h"
#include "kvtestplant.h"

namespace diagpost_test {

namespace {

using kvkit::eventually;

enum { T_STAT = 1, T_TEXT, T_REPLY, T_AMBX, T_LMBX, T_RTRIG, T_LTRIG, T_ACKT, T_PURGE, T_ZONE, T_FWD, T_RMBX };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF def(uint32_t maxmbx = 64) {
  KVA_DEF d = kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0},
                         {"TEXT", KV_MESSAGE, 4, 1024, 0},
                         {"REPLY", KV_MESSAGE, 4, 256, 0},
                         {"AMBX", KV_MAILBOX, 2, 0, 0},
                         {"LMBX", KV_MAILBOX, 1, 0, 0},
                         {"RTRIG", KV_ANALOG, 4, 0, 0},
                         {"LTRIG", KV_ANALOG, 4, 0, 0},
                         {"ACKT", KV_LONG, 4, 0, 0},
                         {"PURGE", KV_ANALOG, 4, 0, 0},
                         {"ZONE", KV_MESSAGE, 4, 200, 0},
                         {"FWD", KV_MAILBOX, 2, 0, 0},
                         {"RMBX", KV_MAILBOX, 1, 0, 0}},
                        "D1", "U1");
  d.maxmbx = maxmbx;
  return d;
}

constexpr const char* kSysFields =
    "pre:char[8] task:char[116] stat:u32 pad1:char[20] prog:char[128] pad2:char[256] drv:char[128]";
constexpr const char* kDiagFields =
    "reply:u32 ackmbx:u32 logmbx:u32 rtrig:u32 ltrig:u32 acktag:u32 purge:u32 zone:u32 zones:char[48] fwd:u32";

struct Plant {
  explicit Plant(uint32_t maxmbx = 64) : app{"DGP", def(maxmbx), "diagpost"} {
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("OBSERVER", "the test task", "D1", "U1"));
    EXPECT_GE(me, 0);
    ctgen::CtFile sys;
    sys.table(0, "SYS").fields(kSysFields).row({"", "WARDEN", tag(T_STAT, 1), "", "warden", "", ""});
    sys.write(app.app_dir() + "/d1/ct/sys.ct");
    kvkit::write_int(me, tag(T_STAT, 1), 1);  // the logger runs
  }
  // One row per record: its own triggers, acknowledge tag and purge tag.
  void write_diag(int rows, const char* zones = "1,3,5-7", bool bad_first = false, bool zone_tag = false,
                  bool mbx_reply = false) {
    ctgen::CtFile f;
    ctgen::Table& t = f.table(0, "DIAGPOST").fields(kDiagFields);
    // A first row whose acknowledge tag is no long analog: the row is left out.
    if (bad_first) {
      t.row({tag(T_REPLY, 3), tag(T_AMBX, 1), tag(T_LMBX), tag(T_RTRIG, 3), tag(T_LTRIG, 3), tag(T_RTRIG, 2),
             KV_NOTAG, KV_NOTAG, "", KV_NOTAG});
    }
    for (int i = 0; i < rows; i++) {
      t.row({mbx_reply ? tag(T_RMBX, i) : tag(T_REPLY, i), tag(T_AMBX, i), tag(T_LMBX), tag(T_RTRIG, i), tag(T_LTRIG, i), tag(T_ACKT, i),
             tag(T_PURGE, i), zone_tag ? tag(T_ZONE, i) : KV_NOTAG, zones, tag(T_FWD, i)});
    }
    f.write(app.app_dir() + "/d1/ct/diagpost.ct");
  }
  std::map<std::string, std::string> env() {
    auto e = app.env("U1", "D1", app.app_dir());
    e["KVPATH"] = std::string(KV_SOURCE_DIR) + "/kvhome";
    return e;
  }
  // Messages waiting in the logger mailbox, taken.
  std::vector<std::vector<uint8_t>> take_logger() {
    std::vector<std::vector<uint8_t>> got;
    const uint32_t mbx = tag(T_LMBX);
    for (;;) {
      uint16_t n = 0;
      if (kv_count_mbx(me, mbx, &n) != 0 || n == 0) return got;
      std::vector<uint8_t> b(512);
      MBXMSG m{};
      m.body = b.data();
      m.size = uint16_t(b.size());
      if (kv_read_mbx(me, mbx, &m, 0) != 0) return got;
      b.resize(m.len);
      got.push_back(b);
    }
  }
  // The requests that reached the logger until `n` have come (bounded).
  std::vector<uint32_t> requests(size_t n, int ms = 10000) {
    std::vector<uint32_t> req;
    eventually([&] {
      for (auto& b : take_logger()) {
        uint32_t r = 0;
        if (b.size() >= 4) std::memcpy(&r, b.data(), 4);
        req.push_back(r);
        last.push_back(b);
      }
      return req.size() >= n;
    }, ms, 10);
    return req;
  }
  int get(uint32_t t) { return kvkit::read_int(me, t); }
  int send_frame(int r, const std::vector<uint8_t>& frame) {
    std::vector<char> buf(frame.begin(), frame.end());
    buf.resize(256);
    KV_VALUE v{};
    v.msg = {buf.data(), 256, uint16_t(frame.size())};
    uint32_t t = tag(T_REPLY, r);
    return kv_forced_write(me, &t, 1, &v);
  }
  int send_ack(int r, const void* body, uint16_t len) {
    MBXMSG m{};
    m.body = const_cast<void*>(body);
    m.size = m.len = len;
    return kv_write_mbx(me, tag(T_AMBX, r), &m);
  }

  kvkit::TestApp app;
  int16_t me = -1;
  std::vector<std::vector<uint8_t>> last;
};

// Diagpost as a process, its console collected.
struct Diagpost {
  Diagpost(Plant& p, const std::string& args) : p_(p) {
    EXPECT_GE(p.app.define_task("U1", "D1", "DIAGPOST", args, tag(T_STAT, 0), tag(T_TEXT, 0)), 0);
    EXPECT_TRUE(prog.start({std::string(KV_BIN_DIR) + "/diagpost"}, p.env()));
  }
  ~Diagpost() {
    if (prog.running()) {
      kv_signal_task(p_.me, "DIAGPOST", KV_SIG_TERM);
      prog.wait_exit(10000);
    }
  }
  bool shows(const std::string& part, int ms = 10000) {
    return eventually([&] { return prog.output().find(part) != std::string::npos; }, ms, 10);
  }
  kvkit::Program prog;
  Plant& p_;
};

std::vector<uint8_t> frame(uint8_t resp, uint16_t mmi, uint8_t status, uint8_t result, uint8_t sbits) {
  diag_reply_msg m{};
  m.Resp = resp, m.MMI = mmi, m.Elem = 1, m.Status = status, m.Result = result, m.SBits = sbits;
  m.ErrID = 0x42;
  std::vector<uint8_t> b(DIAG_BODY_SIZE);
  std::memcpy(b.data(), &m, sizeof m);
  size_t len = DIAG_FIXED_SIZE;
  for (const char* t : {"Pump failure", "P-01", "f", "a"}) diag_reply_add_text(b.data(), b.size(), &len, t, std::strlen(t));
  b.resize(len);
  return b;
}

}  // namespace

TEST(Diagpost, FramesBecomeAlarmRequestsAndAcksReachTheDriver) {
  Plant p;
  p.write_diag(1);
  Diagpost d(p, "-d2");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  // At start: the logon message, the zone mask and the logon trigger.
  EXPECT_EQ(p.requests(1), std::vector<uint32_t>{DG_REQ_LOGON});
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));
  EXPECT_EQ(uint32_t(p.get(tag(T_ACKT, 0))), 0xABEA00EAu);

  // A new record, acknowledged and returned: ADD, ACK, RETURN, then the read trigger.
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 4)), 0);
  EXPECT_EQ(p.requests(3), (std::vector<uint32_t>{DG_REQ_ADD, DG_REQ_ACK, DG_REQ_RETURN}));
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_RTRIG, 0)) == 1; }, 10000, 10));
  ASSERT_FALSE(p.last.empty());
  diag_alarm_msg a{};
  ASSERT_EQ(p.last.back().size(), sizeof a);
  std::memcpy(&a, p.last.back().data(), sizeof a);
  EXPECT_EQ(a.ErrID, 0x42u);
  EXPECT_STREQ(a.Comment, "Pump failure");

  // The forwarded copy: 135 bytes, the record index in User2.
  uint16_t n = 0;
  EXPECT_EQ(kv_count_mbx(p.me, tag(T_FWD, 0), &n), 0);
  EXPECT_EQ(n, 1);

  // An acknowledgement short of its record is logged, not acted on; the next good one is.
  const uint8_t shortack[8] = {};
  ASSERT_EQ(p.send_ack(0, shortack, sizeof shortack), 0);
  EXPECT_TRUE(d.shows("too short"));
  EXPECT_EQ(uint32_t(p.get(tag(T_ACKT, 0))), 0xABEA00EAu);
  diag_ack_msg ack{1, 0, 7, (1u << 16) + 5};
  ASSERT_EQ(p.send_ack(0, &ack, sizeof ack), 0);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_ACKT, 0)) == 5; }, 10000, 10));

  // No connection: DELETE, then a new logon (zone mask, logon trigger).
  kvkit::write_int(p.me, tag(T_LTRIG, 0), 0);
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 0, 0, 2, 4)), 0);
  EXPECT_EQ(p.requests(1), std::vector<uint32_t>{DG_REQ_DELETE});
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));

  // A frame cut inside its fixed part is logged; the next good one is served.
  kvkit::write_int(p.me, tag(T_RTRIG, 0), 0);
  ASSERT_EQ(p.send_frame(0, {DIAG_RESP_LOGON, 3}), 0);
  EXPECT_TRUE(d.shows("Short diagnostic message"));
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_LOGON, 3, 0, 0, 0)), 0);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_RTRIG, 0)) == 1; }, 10000, 10));

  // The purge tag: 1 purges, 1 again is ignored, 0 logs on again.
  kvkit::write_int(p.me, tag(T_PURGE, 0), 1);
  EXPECT_EQ(p.requests(1), std::vector<uint32_t>{DG_REQ_DELETE});
  kvkit::write_int(p.me, tag(T_PURGE, 0), 1, true);
  EXPECT_TRUE(d.shows("Ignoring purge-tag change"));
  kvkit::write_int(p.me, tag(T_LTRIG, 0), 0);
  kvkit::write_int(p.me, tag(T_PURGE, 0), 0);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));

  ASSERT_EQ(kv_signal_task(p.me, "DIAGPOST", KV_SIG_TERM), 0);
  EXPECT_EQ(d.prog.wait_exit(10000), 0) << d.prog.output();
  EXPECT_TRUE(kvkit::sanitizer_clean(d.prog.output())) << d.prog.output();
}

// The logon message cannot go out while the mailbox memory is full; it is not counted as sent, so
// it goes before the first alarm request once there is room again.
TEST(Diagpost, ALogonThatCouldNotBeSentIsSentBeforeTheNextRequest) {
  Plant p(1);  // one heap of mailbox memory, easily filled
  p.write_diag(1);
  // Fill the memory with messages to a mailbox nobody reads, down to the smallest block.
  const uint32_t filler = tag(T_RMBX);
  std::vector<uint8_t> body(KV_MAXBODY);
  int stored = 0;
  for (uint32_t len : {KV_MAXBODY, 4096u, 256u, 16u, 1u}) {
    MBXMSG m{};
    m.body = body.data();
    m.size = m.len = uint16_t(len);
    while (kv_write_mbx(p.me, filler, &m) == 0) stored++;
    ASSERT_EQ(kv_get_errno(p.me), KV_E_MBXFULL);
  }
  ASSERT_GT(stored, 0);
  Diagpost d(p, "-d2");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 30000, 10)) << d.prog.output();
  EXPECT_TRUE(d.shows("Building logon message to alarm logger"));
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 30000, 10));
  EXPECT_TRUE(p.take_logger().empty());  // the start-up logon found no room

  // Room again: the next frame's requests follow a logon.
  for (int i = 0; i < stored; i++) {
    std::vector<uint8_t> b(KV_MAXBODY);
    MBXMSG m{};
    m.body = b.data();
    m.size = uint16_t(b.size());
    ASSERT_EQ(kv_read_mbx(p.me, filler, &m, 0), 0) << i;
  }
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 4)), 0);
  EXPECT_EQ(p.requests(4, 30000), (std::vector<uint32_t>{DG_REQ_LOGON, DG_REQ_ADD, DG_REQ_ACK, DG_REQ_RETURN}));
  // Sent once: the next frame's requests come alone.
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_RTRIG, 0)) == 1; }, 30000, 10));
  kvkit::write_int(p.me, tag(T_RTRIG, 0), 0);
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 4)), 0);
  EXPECT_EQ(p.requests(3, 30000), (std::vector<uint32_t>{DG_REQ_ADD, DG_REQ_ACK, DG_REQ_RETURN}));
  ASSERT_EQ(kv_signal_task(p.me, "DIAGPOST", KV_SIG_TERM), 0);
  EXPECT_EQ(d.prog.wait_exit(10000), 0) << d.prog.output();
  EXPECT_TRUE(kvkit::sanitizer_clean(d.prog.output())) << d.prog.output();
}

TEST(Diagpost, AFailedConfigurationEndsWithOne) {
  Plant p;  // no diagpost.ct
  Diagpost d(p, "");
  EXPECT_EQ(d.prog.wait_exit(10000), 1) << d.prog.output();
  EXPECT_EQ(kvkit::read_text(p.me, tag(T_TEXT, 0)).rfind("Cannot use a configuration table: ", 0), 0u)
      << kvkit::read_text(p.me, tag(T_TEXT, 0));
  EXPECT_LT(kv_find_task(p.me, "DIAGPOST"), 0);  // deregistered
}

TEST(Diagpost, UsageLines) {
  Plant p;
  p.write_diag(1);
  Diagpost d(p, "-?");
  EXPECT_EQ(d.prog.wait_exit(10000), 0);
  EXPECT_NE(d.prog.output().find("DIAGPOST: -dn (Set dbg level)\n        -aKVAPP (Set app path)\n"), std::string::npos)
      << d.prog.output();
  EXPECT_NE(d.prog.output().find("        -qn (Set quota for forwarding mbx.)\n"), std::string::npos);
  EXPECT_LT(kv_find_task(p.me, "DIAGPOST"), 0);  // deregistered
}

TEST(Diagpost, LoggerStopsAndStartsQuotaAndABadFirstRow) {
  Plant p;
  p.write_diag(1, "2-2", true);
  Diagpost d(p, "-d2 -q1");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  EXPECT_TRUE(d.shows("ignoring row"));
  // The second row became record 0: its tags get the logon (zone 2 only).
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));
  EXPECT_EQ(uint32_t(p.get(tag(T_ACKT, 0))), 0xABEA0004u);
  EXPECT_EQ(p.requests(1), std::vector<uint32_t>{DG_REQ_LOGON});

  // The logger stops: requests are not sent; the driver still reads on.
  kvkit::write_int(p.me, tag(T_STAT, 1), 0);
  EXPECT_TRUE(d.shows("Alarm logger has stopped."));
  kvkit::write_int(p.me, tag(T_RTRIG, 0), 0);
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 1, 7)), 0);
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_RTRIG, 0)) == 1; }, 10000, 10));
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 1)), 0);
  EXPECT_TRUE(d.shows("Not Sent ACK to logger"));
  // -q1: the second frame finds the forwarding mailbox at its quota.
  EXPECT_TRUE(d.shows("exceeds quota (1 >= 1)"));
  uint16_t n = 0;
  EXPECT_EQ(kv_count_mbx(p.me, tag(T_FWD, 0), &n), 0);
  EXPECT_EQ(n, 1);
  // No alarm request went out (the logon message is sent whatever the logger's state).
  for (auto& b : p.take_logger()) EXPECT_EQ(b.size(), DG_LOGON_SIZE);

  // It starts again: every PLC is logged on again, the logon message goes before the next request.
  kvkit::write_int(p.me, tag(T_LTRIG, 0), 0);
  kvkit::write_int(p.me, tag(T_STAT, 1), 1);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 6)), 0);
  EXPECT_EQ(p.requests(3), (std::vector<uint32_t>{DG_REQ_LOGON, DG_REQ_ADD, DG_REQ_RETURN}));
}

TEST(Diagpost, ASysCtWithoutTheLoggerRow) {
  Plant p;
  ctgen::CtFile sys;
  sys.table(0, "SYS").fields(kSysFields).row({"", "OTHER", tag(T_STAT, 2), "", "other", "", ""});
  sys.write(p.app.app_dir() + "/d1/ct/sys.ct");
  p.write_diag(1);
  Diagpost d(p, "-d2");
  // Reported, and the task runs on; the logger counts as down.
  EXPECT_TRUE(d.shows("sys.ct holds no records, or no row of the alarm logger"));
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  ASSERT_EQ(p.send_frame(0, frame(DIAG_RESP_MSG, 3, 0, 2, 7)), 0);
  EXPECT_TRUE(d.shows("Not Sent ADD to logger"));
}

namespace {
// sys.ct with the logger and the driver DRAVIK1 (driver number 7, status STATUS[2]); qn__.ct
// maps the read trigger of record r (RTRIG[r]) to port 1 of driver 7.
void write_driver_tables(Plant& p, int records) {
  ctgen::CtFile sys;
  sys.table(0, "SYS")
      .fields(kSysFields)
      .row({"", "WARDEN", tag(T_STAT, 1), "", "warden", "", ""})
      .row({"", "DRAVIK1", tag(T_STAT, 2), "", "bin/Dravik -x", "", "7"});
  sys.write(p.app.app_dir() + "/d1/ct/sys.ct");
  ctgen::CtFile qn;
  qn.table(83, "SPORTS").header("pad:char[8] drv:i16").header_values({"", 7}).fields("pad:char[6] port:i16").row({"", 1});
  for (int r = 0; r < records; r++) {
    const uint32_t rt = tag(T_RTRIG, r);
    qn.table(95, "_RW" + std::to_string(r))
        .header("pad:char[14] type:u16 elem:u16")
        .header_values({"", rt & 0xFFFF, rt >> 16})
        .fields("pad:char[6] port:i16")
        .row({"", 1});
  }
  qn.write(p.app.app_dir() + "/ct/qn__.ct");
}

// The driver's stand-in: a task DRAVIK1 that takes every change of the acknowledge tags (or
// none) until STATUS[3] is 9.
struct Driver {
  Driver(Plant& p, bool takes)
      : child(p.env(), "DRAVIK1", "driver stand-in", [takes](int16_t id, kvkit::Report&) {
          const uint32_t acks[2] = {tag(T_ACKT, 0), tag(T_ACKT, 1)};
          while (kvkit::read_int(id, tag(T_STAT, 3)) != 9) {
            int pos = 0;
            KV_VALUE v{};
            if (takes) kv_change_read(id, acks, 2, &pos, &v);
            kvkit::sleep_ms(5);
          }
        }) {}
  kvkit::TaskChild child;
};
}  // namespace

TEST(Diagpost, ADriverThatTakesEachValueAndThenStops) {
  Plant p;
  write_driver_tables(p, 2);
  p.write_diag(2);
  kvkit::write_int(p.me, tag(T_STAT, 2), 1);  // the driver runs
  ASSERT_GE(p.app.define_task("U1", "D1", "DRAVIK1", "", tag(T_STAT, 2), tag(T_TEXT, 2)), 0);
  Driver drv(p, true);
  ASSERT_TRUE(eventually([&] { return kv_find_task(p.me, "DRAVIK1") >= 0; }, 10000, 10));
  Diagpost d(p, "-d4");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  EXPECT_TRUE(d.shows("Record 1: Driver task="));
  // A driver that takes each value: both logons go through without a pacing complaint.
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 1)) == 1; }, 10000, 10));
  EXPECT_EQ(d.prog.output().find("is not being read by driver"), std::string::npos) << d.prog.output();

  // The driver stopping: one DELETE per record of that driver.
  p.take_logger();
  kvkit::write_int(p.me, tag(T_STAT, 2), 0);
  EXPECT_TRUE(d.shows("has stopped - purging messages."));
  EXPECT_EQ(p.requests(2), (std::vector<uint32_t>{DG_REQ_DELETE, DG_REQ_DELETE}));
  kvkit::write_int(p.me, tag(T_STAT, 3), 9);
}

TEST(Diagpost, ADriverThatNeverTakesIsWaitedForAndAStopEndsTheWait) {
  Plant p;
  write_driver_tables(p, 1);
  p.write_diag(1);
  kvkit::write_int(p.me, tag(T_STAT, 2), 1);
  ASSERT_GE(p.app.define_task("U1", "D1", "DRAVIK1", "", tag(T_STAT, 2), tag(T_TEXT, 2)), 0);
  Driver drv(p, false);
  ASSERT_TRUE(eventually([&] { return kv_find_task(p.me, "DRAVIK1") >= 0; }, 10000, 10));
  const auto t0 = std::chrono::steady_clock::now();
  Diagpost d(p, "-d2");
  // The start-up logon waits for the zone mask to be taken: 5 s, logged, then written anyway.
  EXPECT_TRUE(d.shows("Ack(Set-Zone) Tag is not being read by driver", 20000)) << d.prog.output();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));
  // A stop during the wait ends it at once.
  diag_ack_msg ack{1, 0, 7, 9};
  ASSERT_EQ(p.send_ack(0, &ack, sizeof ack), 0);
  EXPECT_TRUE(d.shows("Triggering ACK for message # 9"));
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(kv_signal_task(p.me, "DIAGPOST", KV_SIG_TERM), 0);
  EXPECT_EQ(d.prog.wait_exit(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(3000));
  EXPECT_EQ(p.get(tag(T_ACKT, 0)), 9);  // written anyway
  kvkit::write_int(p.me, tag(T_STAT, 3), 9);
}

TEST(Diagpost, AZoneListChangePurgesAndLogsOnWithTheNewMask) {
  Plant p;
  p.write_diag(1, "", false, true);
  kvkit::write_text(p.me, tag(T_ZONE, 0), "3-20");
  Diagpost d(p, "-d2");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  EXPECT_TRUE(eventually([&] { return uint32_t(p.get(tag(T_ACKT, 0))) == 0xABEAFFF8u; }, 10000, 10));
  p.requests(1);  // the logon message
  kvkit::write_int(p.me, tag(T_LTRIG, 0), 0);
  kvkit::write_text(p.me, tag(T_ZONE, 0), "1,3,5-7");
  EXPECT_EQ(p.requests(1), std::vector<uint32_t>{DG_REQ_DELETE});
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_LTRIG, 0)) == 1; }, 10000, 10));
  EXPECT_EQ(uint32_t(p.get(tag(T_ACKT, 0))), 0xABEA00EAu);
}

TEST(Diagpost, FramesFromTheDriverMailbox) {
  Plant p;
  p.write_diag(1, "", false, false, true);
  Diagpost d(p, "-d2 -q5");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  p.requests(1);  // the logon message
  auto f = frame(DIAG_RESP_MSG, 3, 0, 2, 0);
  MBXMSG m{};
  m.body = f.data();
  m.size = m.len = uint16_t(f.size());
  m.Type = DIAG_REPLY_TYPE;
  ASSERT_EQ(kv_write_mbx(p.me, tag(T_RMBX, 0), &m), 0);
  EXPECT_EQ(p.requests(3), (std::vector<uint32_t>{DG_REQ_ADD, DG_REQ_ACK, DG_REQ_RETURN}));
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_RTRIG, 0)) == 1; }, 10000, 10));
  uint16_t n = 9;
  EXPECT_EQ(kv_count_mbx(p.me, tag(T_RMBX, 0), &n), 0);
  EXPECT_EQ(n, 0);  // taken
  // -q5: of five more frames four fill the forwarding mailbox to its quota; the last is not
  // forwarded, and still served.
  for (int i = 0; i < 5; i++) ASSERT_EQ(kv_write_mbx(p.me, tag(T_RMBX, 0), &m), 0);
  EXPECT_EQ(p.requests(15).size(), 15u);
  EXPECT_TRUE(d.shows("exceeds quota (5 >= 5)"));
  EXPECT_EQ(kv_count_mbx(p.me, tag(T_FWD, 0), &n), 0);
  EXPECT_EQ(n, 5);
}

// Damaged frames into the reply mailbox and damaged acknowledgements: each is served or logged,
// and a good frame after them still gives its requests.
TEST(Diagpost, MutatedFramesAndAcknowledgements) {
  Plant p;
  p.write_diag(1, "", false, false, true);
  Diagpost d(p, "-d0");
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_STAT, 0)) == 1; }, 10000, 10)) << d.prog.output();
  const auto good = frame(DIAG_RESP_MSG, 3, 0, 2, 0);
  const diag_ack_msg ack{1, 0, 7, 3};
  const std::vector<uint8_t> good_ack(reinterpret_cast<const uint8_t*>(&ack), reinterpret_cast<const uint8_t*>(&ack) + sizeof ack);
  const uint32_t rmbx = tag(T_RMBX, 0), ambx = tag(T_AMBX, 0);
  int written = 0;
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int i = 0; i < kvmut::rounds(20); i++) {
      for (auto [mbx, src] : {std::pair{rmbx, &good}, std::pair{ambx, &good_ack}}) {
        std::vector<uint8_t> b = kvmut::mutated(*src, rng, 4, 600);
        MBXMSG m{};
        m.body = b.empty() ? nullptr : b.data();
        m.size = m.len = uint16_t(b.size());
        if (kv_write_mbx(p.me, mbx, &m) == 0) written++;
      }
    }
  }
  EXPECT_GT(written, 20);
  // Everything taken, then one good frame: its three requests still come.
  ASSERT_TRUE(eventually([&] {
    uint16_t a = 1, b = 1;
    kv_count_mbx(p.me, rmbx, &a);
    kv_count_mbx(p.me, ambx, &b);
    return a == 0 && b == 0;
  }, 30000, 20));
  p.take_logger();
  MBXMSG m{};
  m.body = const_cast<uint8_t*>(good.data());
  m.size = m.len = uint16_t(good.size());
  ASSERT_EQ(kv_write_mbx(p.me, rmbx, &m), 0);
  const std::vector<uint32_t> want{DG_REQ_ADD, DG_REQ_ACK, DG_REQ_RETURN};
  std::vector<uint32_t> got;
  EXPECT_TRUE(eventually([&] {
    for (uint32_t r : p.requests(0, 0)) got.push_back(r);
    return got.size() >= 3 && std::vector<uint32_t>(got.end() - 3, got.end()) == want;
  }, 10000, 20));
  ASSERT_EQ(kv_signal_task(p.me, "DIAGPOST", KV_SIG_TERM), 0);
  EXPECT_EQ(d.prog.wait_exit(10000), 0);
  EXPECT_TRUE(kvkit::sanitizer_clean(d.prog.output())) << d.prog.output();
}

}  // namespace diagpost_test
