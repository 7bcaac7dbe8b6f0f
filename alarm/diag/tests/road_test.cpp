// A diagnostic alarm's whole road, every party a process of its own: the driver stand-in
// (diagplc) writes the PLC's frame, Diagpost sends the alarm request, the logger stand-in (warden)
// raises it, the viewer (alertpane) shows its line, the operator's single acknowledgement goes
// back through the logger to Diagpost, which writes the message number on the driver's
// acknowledge tag. The test task reads the tags and talks to the stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace road_test {

namespace {

using kvkit::eventually;

enum {
  T_STAT = 1, T_TEXT, T_ASEC, T_LMBX, T_VMBX, T_OPER, T_LINE, T_FG, T_BG, T_THIRD, T_CTRL, T_FILT,
  T_REPLY, T_AMBX, T_RTRIG, T_LTRIG, T_ACKT,
};
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
// Status tags: 0 Diagpost, 1 the logger, 2 the driver, 3 the viewer.
enum { S_DIAG, S_WARDEN, S_DRIVER, S_VIEWER };
// The view's operator tags (elements of CTRL).
enum { C_SCROLL, C_UPDATE, C_ACK, C_SEL, C_GRPACK, C_STATUS, C_PRIO, C_SORT };

KVA_DEF def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0},
                         {"TEXT", KV_MESSAGE, 4, 1024, 0},
                         {"ASEC", KV_ANALOG, 1, 0, 0},
                         {"LMBX", KV_MAILBOX, 1, 0, 0},
                         {"VMBX", KV_MAILBOX, 1, 0, 0},
                         {"OPER", KV_MESSAGE, 1, 16, 0},
                         {"LINE", KV_MESSAGE, 4, 256, 0},
                         {"FG", KV_ANALOG, 4, 0, 0},
                         {"BG", KV_ANALOG, 4, 0, 0},
                         {"THIRD", KV_ANALOG, 4, 0, 0},
                         {"CTRL", KV_ANALOG, 16, 0, 0},
                         {"FILT", KV_MESSAGE, 2, 80, 0},
                         {"REPLY", KV_MESSAGE, 2, 256, 0},
                         {"AMBX", KV_MAILBOX, 2, 0, 0},
                         {"RTRIG", KV_ANALOG, 2, 0, 0},
                         {"LTRIG", KV_ANALOG, 2, 0, 0},
                         {"ACKT", KV_LONG, 2, 0, 0}},
                        "D1", "U1");
}

constexpr const char* kWardenConfig =
    "lan 2\n"
    "asec global 10\n"
    "diagmbx global 64\n"
    "diagaid 500\n"
    "group PLC ack fg=1,2,3 bg=4,5,6 \"PLC diagnostics\"\n"
    "alarm 500 group=PLC priority=2 \"PLC $VA1$ at $VA2$\"\n";

struct Road {
  Road() {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("OBSERVER", "the test task", "D1", "U1"));
    EXPECT_GE(me, 0);
    const std::string ct = app.app_dir() + "/d1/ct/";
    ctgen::CtFile g(0x200);
    g.table(0, "GLOBAL")
        .fields("object:u32 tag:u32")
        .row({10, tag(T_ASEC)})
        .row({64, tag(T_LMBX)})
        .row({66, tag(T_VMBX)})
        .row({67, tag(T_OPER)});
    g.write(ct + "global.ct");
    std::ofstream(app.path("warden.cfg")) << kWardenConfig;

    // The viewer: one view of 4 lines showing the AID, the state and the message text.
    home = app.dir() + "/home";
    std::filesystem::create_directories(home + "/msg/en");
    std::filesystem::create_directories(home + "/key/en");
    for (const char* k : {"al_sort", "al_sts"}) std::ofstream(home + "/key/en/" + k + ".key") << "* keyword map\n";
    {
      std::ofstream out(home + "/msg/en/al_fmt.txt");
      out << std::ifstream(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/al_fmt.txt").rdbuf();
      out << "LINEFMT \"$AID$|$STS$|$MSG$\"\n";
    }
    ctgen::CtFile v;
    ctgen::Table& view = v.table(0, "MAIN");
    view.header(
        "scroll:u32 update:u32 ack:u32 sel:u32 grpack:u32 bclr:u16 grp:u32 defgrp:char[48] area:u32 defarea:char[48] "
        "stat:u32 defstat:u16 prio:u32 defprio:u16 sort:u32 defsort:u16 fmt:char[10] bgclr:u16");
    view.header_values({tag(T_CTRL, C_SCROLL), tag(T_CTRL, C_UPDATE), tag(T_CTRL, C_ACK), tag(T_CTRL, C_SEL),
                        tag(T_CTRL, C_GRPACK), 7, tag(T_FILT, 0), "", tag(T_FILT, 1), "", tag(T_CTRL, C_STATUS), 0,
                        tag(T_CTRL, C_PRIO), 0, tag(T_CTRL, C_SORT), 0, "LINEFMT", 3});
    view.fields("text:u32 name:char[48] dims:char[16] fg:u32 bg:u32 third:u32 count:u16");
    view.row({tag(T_LINE, 0), "LINE[0]", "4", tag(T_FG, 0), tag(T_BG, 0), tag(T_THIRD, 0), 4});
    v.write(ct + "alertpane.ct");

    // Diagpost: two PLC ports of driver DRAVIK1 (driver number 7), the logger's mailbox shared
    // with the viewer.
    ctgen::CtFile sys;
    sys.table(0, "SYS")
        .fields("pre:char[8] task:char[116] stat:u32 pad1:char[20] prog:char[128] pad2:char[256] drv:char[128]")
        .row({"", "WARDEN", tag(T_STAT, S_WARDEN), "", "warden", "", ""})
        .row({"", "DRAVIK1", tag(T_STAT, S_DRIVER), "", "bin/dravik", "", "7"});
    sys.write(ct + "sys.ct");
    ctgen::CtFile qn;
    qn.table(83, "SPORTS").header("pad:char[8] drv:i16").header_values({"", 7}).fields("pad:char[6] port:i16").row({"", 1}).row({"", 2});
    for (int r = 0; r < 2; r++) {
      const uint32_t rt = tag(T_RTRIG, r);
      qn.table(95, "_RW" + std::to_string(r))
          .header("pad:char[14] type:u16 elem:u16")
          .header_values({"", rt & 0xFFFF, rt >> 16})
          .fields("pad:char[6] port:i16")
          .row({"", r + 1});
    }
    qn.write(app.app_dir() + "/ct/qn__.ct");
    ctgen::CtFile d;
    ctgen::Table& t = d.table(0, "DIAGPOST").fields(
        "reply:u32 ackmbx:u32 logmbx:u32 rtrig:u32 ltrig:u32 acktag:u32 purge:u32 zone:u32 zones:char[48] fwd:u32");
    for (int r = 0; r < 2; r++)
      t.row({tag(T_REPLY, r), tag(T_AMBX, r), tag(T_LMBX), tag(T_RTRIG, r), tag(T_LTRIG, r), tag(T_ACKT, r), KV_NOTAG,
             KV_NOTAG, "1,3,5-7", KV_NOTAG});
    d.write(ct + "diagpost.ct");

    EXPECT_GE(app.define_task("U1", "D1", "WARDEN", "-p 60000", tag(T_STAT, S_WARDEN), tag(T_TEXT, S_WARDEN)), 0);
    EXPECT_GE(app.define_task("U1", "D1", "DRAVIK1", "-r REPLY[0],RTRIG[0],LTRIG[0],ACKT[0] -r REPLY[1],RTRIG[1],LTRIG[1],ACKT[1]",
                              tag(T_STAT, S_DRIVER), tag(T_TEXT, S_DRIVER)),
              0);
    EXPECT_GE(app.define_task("U1", "D1", "ALERTPANE", "-d1", tag(T_STAT, S_VIEWER), tag(T_TEXT, S_VIEWER)), 0);
    EXPECT_GE(app.define_task("U1", "D1", "DIAGPOST", "-d2", tag(T_STAT, S_DIAG), tag(T_TEXT, S_DIAG)), 0);
  }
  ~Road() {
    if (diagpost.running()) {
      kv_signal_task(me, "DIAGPOST", KV_SIG_TERM);
      diagpost.wait_exit(10000);
    }
    if (viewer.running()) {
      kv_signal_task(me, "ALERTPANE", KV_SIG_TERM);
      viewer.wait_exit(10000);
    }
    for (kvkit::Child* c : {&plc, &warden}) {
      c->send("quit");
      if (!c->reaped(5000)) c->kill();
    }
  }
  std::map<std::string, std::string> env() {
    auto e = app.env("U1", "D1", app.app_dir());
    e["KVPATH"] = home + "," + std::string(KV_SOURCE_DIR) + "/kvhome";
    return e;
  }
  // The lines of a listing command ("diag received", "writes") until END.
  static std::string listing(kvkit::Child& c, const std::string& cmd) {
    c.send(cmd);
    std::string s;
    for (int i = 0; i < 10000; i++) {
      std::string l = c.line(10000);
      if (l == "END" || l == "TIMEOUT" || l == "EOF") break;
      s += l + "\n";
    }
    return s;
  }
  // Waits until the listing holds the text n times; all of it.
  static std::string wait_for(kvkit::Child& c, const std::string& cmd, const std::string& part, size_t n = 1) {
    std::string r;
    eventually([&] { return kvkit::lines_with(r = listing(c, cmd), part).size() >= n; }, 10000, 20);
    return r;
  }
  bool line0(const std::string& want) {
    return eventually([&] { return kvkit::read_text(me, tag(T_LINE, 0)) == want; }, 10000, 10);
  }

  kvkit::TestApp app{"DGR", def(), "diagroad"};
  int16_t me = -1;
  std::string home;
  kvkit::Child warden, plc;
  kvkit::Program viewer, diagpost;
};

}  // namespace

TEST(DiagRoad, AFrameBecomesALineAndItsAcknowledgementReachesThePlc) {
  Road r;
  ASSERT_TRUE(r.warden.start({std::string(KV_BIN_DIR) + "/warden"}, r.env()));
  ASSERT_EQ(r.warden.line(10000).rfind("READY", 0), 0u);
  ASSERT_TRUE(r.plc.start({std::string(KV_BIN_DIR) + "/diagplc"}, r.env()));
  ASSERT_EQ(r.plc.line(10000), "READY 2 records");
  ASSERT_TRUE(r.viewer.start({std::string(KV_BIN_DIR) + "/alertpane"}, r.env()));
  ASSERT_TRUE(eventually([&] { return kvkit::read_int(r.me, tag(T_STAT, S_VIEWER)) == 1; }, 10000, 10)) << r.viewer.output();
  ASSERT_TRUE(r.diagpost.start({std::string(KV_BIN_DIR) + "/diagpost"}, r.env()));
  ASSERT_TRUE(eventually([&] { return kvkit::read_int(r.me, tag(T_STAT, S_DIAG)) == 1; }, 10000, 10)) << r.diagpost.output();

  // Start-up: the logon reaches the logger, both PLCs get the zone mask and the logon trigger.
  EXPECT_NE(Road::wait_for(r.warden, "diag received", "LOGON").find("mark=0xDE1E7E name=\"None\""), std::string::npos);
  std::string w = Road::wait_for(r.plc, "writes", "rec=1 what=logon value=1");
  EXPECT_NE(w.find("WRITE rec=0 what=ack value=2884239594 zone=0x00EA"), std::string::npos) << w;
  EXPECT_NE(w.find("WRITE rec=1 what=ack value=2884239594 zone=0x00EA"), std::string::npos) << w;

  // The PLC's logon reply: Diagpost asks for the first message.
  ASSERT_EQ(r.plc.call("frame 1 resp=0xB3 mmi=4 result=0", 10000).rfind("OK", 0), 0u);
  Road::wait_for(r.plc, "writes", "rec=1 what=read value=1");

  // A new record on port 2 (record 1), neither acknowledged nor returned at the PLC: one ADD.
  ASSERT_EQ(r.plc.call("frame 1 mmi=4 result=2 sbits=7 errid=5 msg=9 area=3 comment=\"Pump failure\" instance=P-01", 10000)
                .rfind("OK", 0),
            0u);
  std::string got = Road::wait_for(r.warden, "diag received", "ALARM req=ADD");
  EXPECT_NE(got.find("record=1 errid=5"), std::string::npos) << got;
  ASSERT_TRUE(r.line0("500|ACTIVE|PLC Pump failure at P-01")) << kvkit::read_text(r.me, tag(T_LINE, 0)) << r.viewer.output();

  // The operator's single acknowledgement: the logger sends it back, SEQ 2^16 + 5 (record 1,
  // ErrID 5); Diagpost writes message number 5 on the driver's acknowledge tag of that port.
  ASSERT_EQ(kvkit::write_int(r.me, tag(T_CTRL, C_ACK), 1, true), 0);
  ASSERT_TRUE(r.line0("500|ACK|PLC Pump failure at P-01")) << kvkit::read_text(r.me, tag(T_LINE, 0));
  got = Road::wait_for(r.warden, "diag received", "ACKTO");
  EXPECT_NE(got.find("aid=500 seq=65541"), std::string::npos) << got;
  w = Road::wait_for(r.plc, "writes", "rec=1 what=ack value=5 number=5");
  EXPECT_NE(w.find("rec=1 what=ack value=5 number=5"), std::string::npos) << w << r.diagpost.output();
  EXPECT_EQ(kvkit::read_int(r.me, tag(T_ACKT, 1)), 5);
  EXPECT_NE(r.diagpost.output().find("Triggering ACK for message # 5"), std::string::npos);

  // The PLC reports the record returned: the acknowledged alarm ends, the line empties.
  ASSERT_EQ(r.plc.call("frame 1 mmi=4 result=1 sbits=6 errid=5", 10000).rfind("OK", 0), 0u);
  ASSERT_TRUE(r.line0("")) << kvkit::read_text(r.me, tag(T_LINE, 0));
  EXPECT_EQ(Road::listing(r.warden, "dump").find("OCC "), std::string::npos);
  // A driver that takes each value never made Diagpost wait.
  EXPECT_EQ(r.diagpost.output().find("is not being read by driver"), std::string::npos) << r.diagpost.output();

  // A driver that stops taking: the connection of port 1 is lost (DELETE, then the zone mask);
  // Diagpost waits 5 s for the driver to take it, logs that, and triggers the logon anyway.
  ASSERT_EQ(r.plc.call("take off", 10000), "OK");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(r.plc.call("frame 0 mmi=0 errid=3", 10000).rfind("OK", 0), 0u);
  Road::wait_for(r.warden, "diag received", "ALARM req=DELETE");
  ASSERT_TRUE(eventually([&] { return r.diagpost.output().find("Ack(Set-Zone) Tag is not being read") != std::string::npos; },
                         20000, 10))
      << r.diagpost.output();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
  ASSERT_EQ(r.plc.call("take on", 10000), "OK");
  w = Road::wait_for(r.plc, "writes", "WRITE rec=0 what=logon value=1", 2);
  EXPECT_EQ(kvkit::lines_with(w, "WRITE rec=0 what=ack value=2884239594 zone=0x00EA").size(), 2u) << w;

  // The next alarm of port 1 and its acknowledgement, taken at once again.
  ASSERT_EQ(r.plc.call("frame 0 mmi=3 result=2 sbits=7 errid=8 comment=Valve instance=V-02", 10000).rfind("OK", 0), 0u);
  ASSERT_TRUE(r.line0("500|ACTIVE|PLC Valve at V-02")) << kvkit::read_text(r.me, tag(T_LINE, 0)) << r.diagpost.output();
  ASSERT_EQ(kvkit::write_int(r.me, tag(T_CTRL, C_ACK), 1, true), 0);
  Road::wait_for(r.plc, "writes", "rec=0 what=ack value=8 number=8");
  EXPECT_EQ(kvkit::read_int(r.me, tag(T_ACKT, 0)), 8);

  // The driver stops: one DELETE per record of that driver.
  ASSERT_EQ(r.plc.call("status 0", 10000), "OK");
  got = Road::wait_for(r.warden, "diag received", "ALARM req=DELETE", 3);
  EXPECT_EQ(kvkit::lines_with(got, "ALARM req=DELETE").size(), 3u) << got;
  ASSERT_TRUE(r.line0("")) << kvkit::read_text(r.me, tag(T_LINE, 0));

  ASSERT_EQ(kv_signal_task(r.me, "DIAGPOST", KV_SIG_TERM), 0);
  EXPECT_EQ(r.diagpost.wait_exit(10000), 0);
  EXPECT_TRUE(kvkit::sanitizer_clean(r.diagpost.output())) << r.diagpost.output();
}

}  // namespace road_test
