// The test plant of the viewer's tests: a Kvapp with a kernel application of its own (status and
// message tags, the two mailboxes, the operator tag, display lines with their colours, operator
// tags and logbook lines), its global.ct, an installation directory with the keyword maps, the
// writer of alertpane.ct, and Alertpane and the logger stand-in as processes of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avmsg.h"
#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace avt {

using kvkit::eventually;

enum {
  T_STAT = 1, T_TEXT, T_ASEC, T_AMBX, T_VMBX, T_OPER, T_LINE, T_FG, T_BG, T_THIRD, T_CTRL, T_FILT, T_ENTRY, T_DISP,
};
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

// Elements of CTRL, the views' operator tags.
enum { C_SCROLL, C_UPDATE, C_ACK, C_SEL, C_GRPACK, C_STATUS, C_PRIO, C_SORT, C_LOGBOOK };

inline KVA_DEF def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0},
                         {"TEXT", KV_MESSAGE, 4, 1024, 0},
                         {"ASEC", KV_ANALOG, 1, 0, 0},
                         {"AMBX", KV_MAILBOX, 1, 0, 0},
                         {"VMBX", KV_MAILBOX, 1, 0, 0},
                         {"OPER", KV_MESSAGE, 1, 16, 0},
                         {"LINE", KV_MESSAGE, 10, 256, 0},
                         {"FG", KV_ANALOG, 10, 0, 0},
                         {"BG", KV_ANALOG, 10, 0, 0},
                         {"THIRD", KV_ANALOG, 10, 0, 0},
                         {"CTRL", KV_ANALOG, 16, 0, 0},
                         {"FILT", KV_MESSAGE, 2, 80, 0},
                         {"ENTRY", KV_MESSAGE, 4, 256, 0},
                         {"DISP", KV_MESSAGE, 4, 256, 0}},
                        "D1", "U1");
}

// The VIEW table's header block and its records, the LOGBOOK table's.
constexpr const char* kViewHeader =
    "scroll:u32 update:u32 ack:u32 sel:u32 grpack:u32 bclr:u16 grp:u32 defgrp:char[48] area:u32 defarea:char[48] "
    "stat:u32 defstat:u16 prio:u32 defprio:u16 sort:u32 defsort:u16 fmt:char[10] bgclr:u16";
constexpr const char* kViewLines = "text:u32 name:char[48] dims:char[16] fg:u32 bg:u32 third:u32 count:u16";
constexpr const char* kLogbookHeader = "trigger:u32";
constexpr const char* kLogbookRec =
    "entry:u32 disp:u32 ename:char[48] dname:char[48] edims:char[16] ddims:char[16] ecount:u16 dcount:u16";

// A view with every operator tag, one run of `lines` display lines from LINE[0].
inline ctgen::Table& add_view(ctgen::CtFile& f, const std::string& name, int lines = 4) {
  ctgen::Table& v = f.table(0, name);
  v.header(kViewHeader);
  v.header_values({tag(T_CTRL, C_SCROLL), tag(T_CTRL, C_UPDATE), tag(T_CTRL, C_ACK), tag(T_CTRL, C_SEL),
                   tag(T_CTRL, C_GRPACK), 7, tag(T_FILT, 0), "", tag(T_FILT, 1), "", tag(T_CTRL, C_STATUS), 0,
                   tag(T_CTRL, C_PRIO), 0, tag(T_CTRL, C_SORT), 0, "LINEFMT", 3});
  v.fields(kViewLines);
  v.row({tag(T_LINE, 0), "LINE[0]", "10", tag(T_FG, 0), tag(T_BG, 0), tag(T_THIRD, 0), lines});
  return v;
}

inline ctgen::Table& add_logbook(ctgen::CtFile& f, int entries = 2, int displays = 2) {
  ctgen::Table& l = f.table(1, "LOGBOOK");
  l.header(kLogbookHeader);
  l.header_values({tag(T_CTRL, C_LOGBOOK)});
  l.fields(kLogbookRec);
  l.row({tag(T_ENTRY, 0), tag(T_DISP, 0), "ENTRY[0]", "DISP[0]", "4", "4", entries, displays});
  return l;
}

inline const char* kWardenConfig =
    "lan 2\n"
    "asec global 10\n"
    "group G1 ack fg=1,2,3 bg=4,5,6 \"First\"\n"
    "group G2 ack\n"
    "group G3 noack\n"
    "group G4 ack\n"
    "group G5 ack\n"
    "alarm 100 group=G1 priority=3 area=A1 \"Level high\"\n"
    "alarm 200 group=G2 \"Pump\"\n"
    "alarm 300 group=G5 \"Door\"\n";

class Plant {
 public:
  explicit Plant(bool write_config = true) {
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("OBSERVER", "the test task", "D1", "U1"));
    EXPECT_GE(me, 0);
    ctgen::CtFile g(0x200);
    g.table(0, "GLOBAL")
        .fields("object:u32 tag:u32")
        .row({10, tag(T_ASEC)})
        .row({64, tag(T_AMBX)})
        .row({66, tag(T_VMBX)})
        .row({67, tag(T_OPER)});
    g.write(app.app_dir() + "/d1/ct/global.ct");
    home = app.dir() + "/home";
    for (const char* k : {"al_sort", "al_sts"}) {
      std::filesystem::create_directories(home + "/key/en");
      std::ofstream(home + "/key/en/" + k + ".key") << "* keyword map\n";
    }
    std::ofstream(app.path("warden.cfg")) << kWardenConfig;
    if (write_config) {
      ctgen::CtFile f;
      add_view(f, "MAIN");
      add_logbook(f);
      write(f);
    }
  }
  void write(const ctgen::CtFile& f) { f.write(app.app_dir() + "/d1/ct/alertpane.ct"); }
  std::map<std::string, std::string> env() {
    auto e = app.env("U1", "D1", app.app_dir());
    e["KVPATH"] = home + "," + std::string(KV_SOURCE_DIR) + "/kvhome";
    return e;
  }
  int get(uint32_t t) { return kvkit::read_int(me, t); }
  std::string text(uint32_t t) { return kvkit::read_text(me, t); }

  kvkit::TestApp app{"AVP", def(), "alertpane"};
  int16_t me = -1;
  std::string home;
};

// The lines of the plant's views show the format text: the shipped AL_FMT texts and the view's
// key with that text, in the installation directory that comes first.
inline void write_line_format(Plant& p, const std::string& format) {
  std::filesystem::create_directories(p.home + "/msg/en");
  std::ofstream out(p.home + "/msg/en/al_fmt.txt");
  out << std::ifstream(std::string(KV_SOURCE_DIR) + "/kvhome/msg/en/al_fmt.txt").rdbuf();
  out << "LINEFMT \"" << format << "\"\n";
}

// The logger stand-in, driven through its standard input.
class Warden {
 public:
  // Its task entry is defined with these arguments, or taken as it stands (a logger started
  // again).
  explicit Warden(Plant& p, const char* args = "-p 60000", bool define = true) {
    signal(SIGPIPE, SIG_IGN);
    if (define) {
      EXPECT_GE(p.app.define_task("U1", "D1", "WARDEN", args, tag(T_STAT, 1), tag(T_TEXT, 1)), 0);
    }
    EXPECT_TRUE(c_.start({std::string(KV_BIN_DIR) + "/warden"}, p.env()));
    ready = c_.line(10000);
  }
  // Killed without a word to anyone.
  void kill() { c_.kill(); }
  ~Warden() {
    c_.send("quit");
    if (!c_.reaped(5000)) c_.kill();
  }
  std::string call(const std::string& cmd) { return c_.call(cmd, 10000); }
  // Its A_SEC ticks so far (-1 when it does not answer).
  int ticks() {
    std::string s = call("state");
    size_t at = s.find("ticks=");
    return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 6);
  }
  // Waits until n more ticks have gone out.
  bool wait_ticks(int n, int ms = 20000) {
    int from = ticks();
    return from >= 0 && eventually([&] { return ticks() >= from + n; }, ms, 20);
  }
  // The register messages it received.
  size_t registrations() { return kvkit::lines_with(received(), "VIEW type=1 ").size(); }
  std::string received() {
    c_.send("view received");
    std::string s;
    for (int i = 0; i < 10000; i++) {
      std::string l = c_.line(10000);
      if (l == "END" || l == "TIMEOUT" || l == "EOF") return s;
      s += l + "\n";
    }
    return s;
  }
  // Waits until what the stand-in received holds the text (n times); all of it.
  std::string wait_received(const std::string& part, int n = 1, int ms = 10000) {
    std::string r;
    eventually([&] { return int(kvkit::lines_with(r = received(), part).size()) >= n; }, ms, 20);
    return r;
  }
  std::string ready;

 private:
  kvkit::Child c_;
};

// Alertpane as a process of its own, its console collected.
class Viewer {
 public:
  Viewer(Plant& p, const std::string& args) : p_(p) {
    EXPECT_GE(p.app.define_task("U1", "D1", "ALERTPANE", args, tag(T_STAT, 0), tag(T_TEXT, 0)), 0);
    EXPECT_TRUE(prog.start({std::string(KV_BIN_DIR) + "/alertpane"}, p.env()));
  }
  ~Viewer() {
    if (prog.running()) {
      stop();
      prog.wait_exit(5000);
    }
  }
  int stop() { return kv_signal_task(p_.me, "ALERTPANE", KV_SIG_TERM); }
  const std::string& out() { return prog.output(); }
  int count(const std::string& part) { return int(kvkit::lines_with(out(), part).size()); }
  bool shows(const std::string& part, int n = 1, int ms = 10000) {
    return eventually([&] { return count(part) >= n; }, ms, 10);
  }
  int16_t id() { return int16_t(kv_find_task(p_.me, "ALERTPANE")); }
  kvkit::Program prog;

 private:
  Plant& p_;
};

}  // namespace avt
