// warden as a real process on a kernel application of its own, its tags read by the test process
// as another task: the status tag, the A_SEC tick, the poll trigger after every change of the
// model (by command and by the alarm tags), silence and restart, the dump after each command,
// the stop, and configurations that cannot start.
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace warden_test {

namespace {

using kvkit::eventually;

enum { T_STAT = 1, T_TEXT, T_ASEC, T_POLL, T_LEVEL, T_DIGI, T_ARG };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

KVA_DEF def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 2, 0, 0},
                         {"TEXT", KV_MESSAGE, 2, 80, 0},
                         {"ASEC", KV_ANALOG, 1, 0, 0},
                         {"POLL", KV_LONG, 1, 0, 0},
                         {"LEVEL", KV_FLOAT, 2, 0, 0},
                         {"DIGI", KV_DIGITAL, 2, 0, 0},
                         {"ARGTXT", KV_MESSAGE, 1, 80, 0}},
                        "D1", "U1");
}

const char* kConfig =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "group PLANT ack fg=1,2,3 bg=4,5,6 third=7,8,9 \"Plant alarms\"\n"
    "group INFO noack \"Information\"\n"
    "alarm 100 tag=LEVEL[0] above=80 priority=5 group=PLANT area=TANKS args=LEVEL[0],ARGTXT \"Level high $VA1$\"\n"
    "alarm 200 tag=DIGI[1] state=1 priority=2 group=INFO area=PUMPS \"Pump running\"\n"
    "alarm 300 group=PLANT \"Manual alarm\"\n";

struct Plant {
  kvkit::TestApp app{"WDN", def(), "warden"};
  int16_t me = -1;

  explicit Plant(const std::string& config = kConfig) {
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("OBSERVER", "reads the logger's tags", "D1", "U1"));
    EXPECT_GE(me, 0);
    ctgen::CtFile f(0x200);
    f.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
    f.write(app.app_dir() + "/d1/ct/global.ct");
    std::ofstream(app.path("warden.cfg")) << config;
  }
  int get(uint32_t t) { return kvkit::read_int(me, t); }
};

// The logger in a process of its own, driven through its standard input.
class Warden {
 public:
  Warden(Plant& p, const std::string& start_args, std::vector<std::string> argv = {}) {
    signal(SIGPIPE, SIG_IGN);  // a logger that died must fail the test, not end it
    EXPECT_GE(p.app.define_task("U1", "D1", "WARDEN", start_args, tag(T_STAT), tag(T_TEXT)), 0);
    argv.insert(argv.begin(), std::string(KV_BIN_DIR) + "/warden");
    EXPECT_TRUE(c_.start(argv, p.app.env("U1", "D1", p.app.app_dir())));
    ready = c_.line(10000);
  }
  ~Warden() {
    c_.send("quit");
    if (!c_.reaped(5000)) c_.kill();
  }
  std::string call(const std::string& cmd, int ms = 10000) { return c_.call(cmd, ms); }
  // The lines of a dump up to its "END".
  std::string dump() {
    c_.send("dump");
    std::string s;
    for (int i = 0; i < 100000; i++) {
      std::string l = c_.line(10000);
      if (l == "TIMEOUT" || l == "EOF") return s + l;
      if (l == "END") return s;
      s += l + "\n";
    }
    return s;
  }
  void send(const std::string& cmd) { c_.send(cmd); }
  std::string line(int ms = 10000) { return c_.line(ms); }
  bool reaped(int ms) { return c_.reaped(ms); }
  // Killed at once: no orderly end.
  void kill() { c_.kill(); }

  std::string ready;

 private:
  kvkit::Child c_;
};

int count_lines(const std::string& text, const std::string& part) { return int(kvkit::lines_with(text, part).size()); }

}  // namespace

TEST(Warden, StatusTickAndPollTriggerSeenByAnotherTask) {
  Plant p;
  ASSERT_GE(p.me, 0);
  kvkit::write_text(p.me, tag(T_ARG), "Tank 1");
  Warden w(p, "-p 50");
  ASSERT_EQ(w.ready, "READY 2 groups 3 alarms");
  EXPECT_EQ(p.get(tag(T_STAT)), 1);
  EXPECT_EQ(kvkit::read_text(p.me, tag(T_TEXT)), "Alarm logger running");

  // A_SEC moves on every period, and every tick is a change for the other tasks.
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_ASEC)) >= 2; }));
  uint32_t asec = tag(T_ASEC);
  kv_clear_chng(p.me, &asec, 1);
  int pos = 0;
  KV_VALUE v{};
  EXPECT_EQ(kv_change_wait_for(p.me, &asec, 1, &pos, &v, 5000), 0);
  int before = p.get(tag(T_ASEC));
  ASSERT_TRUE(eventually([&] { return p.get(tag(T_ASEC)) >= before + 3; }));

  // Nothing changed yet: the poll trigger was never written.
  EXPECT_EQ(p.get(tag(T_POLL)), 0);
  EXPECT_EQ(w.call("raise 300"), "OK seq=1");
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 1; }));
  // The alarm tags: the level above its limit raises 100 with its arguments' values, the pump
  // state raises 200; back to normal they return.
  kvkit::write_int(p.me, tag(T_LEVEL), 90);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 2; }));
  std::string d = w.dump();
  EXPECT_EQ(count_lines(d, "aid=100 state=3 priority=5 group=PLANT area=TANKS"), 1) << d;
  EXPECT_EQ(count_lines(d, "vars=\"90\",\"Tank 1\",\"\",\"\""), 1) << d;
  kvkit::write_int(p.me, tag(T_DIGI, 1), 1);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 3; }));
  kvkit::write_int(p.me, tag(T_LEVEL), 50);
  kvkit::write_int(p.me, tag(T_DIGI, 1), 0);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 5; }));
  d = w.dump();
  EXPECT_EQ(count_lines(d, "aid=100 state=1"), 1) << d;  // waits for its acknowledgement
  EXPECT_EQ(count_lines(d, "aid=200"), 0) << d;          // its group needs none

  // Silence: no tick, no poll trigger, until it ends.
  ASSERT_EQ(w.call("silence on"), "OK");
  int quiet = p.get(tag(T_ASEC));
  EXPECT_EQ(w.call("raise 300"), "ERR alarm is active already");
  EXPECT_EQ(w.call("ack 1"), "OK");
  kvkit::sleep_ms(300);
  EXPECT_LE(p.get(tag(T_ASEC)), quiet + 1);  // a tick under way when it began may land
  EXPECT_EQ(p.get(tag(T_POLL)), 5);
  ASSERT_EQ(w.call("silence off"), "OK");
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 6; }));
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_ASEC)) > quiet + 2; }));

  // A restart shows status 0 for its pause, then 1, and the logger starts without occurrences
  // but with the alarms whose tags are active.
  kvkit::write_int(p.me, tag(T_LEVEL), 95);
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_POLL)) == 7; }));
  w.send("restart 400");
  EXPECT_TRUE(eventually([&] { return p.get(tag(T_STAT)) == 0; }, 5000, 1));
  EXPECT_EQ(w.line(), "OK");
  EXPECT_EQ(p.get(tag(T_STAT)), 1);
  d = w.dump();
  EXPECT_EQ(count_lines(d, "OCC "), 1) << d;
  EXPECT_EQ(count_lines(d, "aid=100 state=3"), 1) << d;

  // The stop request: status 0, deregistered, exit.
  ASSERT_EQ(kv_signal_task(p.me, "WARDEN", KV_SIG_TERM), 0);
  EXPECT_TRUE(w.reaped(5000));
  EXPECT_EQ(p.get(tag(T_STAT)), 0);
  EXPECT_EQ(kv_find_task(p.me, "WARDEN"), -1);
}

TEST(Warden, TheDumpAfterEachCommand) {
  Plant p;
  ASSERT_GE(p.me, 0);
  Warden w(p, "-p 60000");  // no tick during the steps
  ASSERT_EQ(w.ready, "READY 2 groups 3 alarms");
  const std::string none = "ack=0.000 normal=0.000";
  struct Step {
    std::string cmd, answer, dump;
  } steps[] = {
      {"time 1700000000.250", "OK", "MODEL lan=3 next_seq=1 changes=0 occurrences=0\n"},
      {"raise 300 a b", "OK seq=1",
       "MODEL lan=3 next_seq=2 changes=1 occurrences=1\n"
       "OCC lan=3 seq=1 aid=300 state=3 priority=0 group=PLANT area= initial=1700000000.250 " + none +
           " operator=\"\" logbook=0 vars=\"a\",\"b\",\"\",\"\"\n"},
      {"time 1700000001.005", "OK", ""},
      {"acknowledge 1 OPER", "OK",
       "MODEL lan=3 next_seq=2 changes=2 occurrences=1\n"
       "OCC lan=3 seq=1 aid=300 state=2 priority=0 group=PLANT area= initial=1700000000.250 ack=1700000001.005 "
       "normal=0.000 operator=\"OPER\" logbook=0 vars=\"a\",\"b\",\"\",\"\"\n"},
      {"logbook 1 OPER  Valve  checked by hand", "OK",
       "MODEL lan=3 next_seq=2 changes=3 occurrences=1\n"
       "OCC lan=3 seq=1 aid=300 state=2 priority=0 group=PLANT area= initial=1700000000.250 ack=1700000001.005 "
       "normal=0.000 operator=\"OPER\" logbook=1 vars=\"a\",\"b\",\"\",\"\"\n"
       "LOG seq=1 at=1700000001.005 operator=\"OPER\" text=\"Valve  checked by hand\"\n"},
      {"clear 300", "OK", "MODEL lan=3 next_seq=2 changes=4 occurrences=0\n"},
      {"flood 4", "OK flood 4 first=2 last=5", ""},
      {"silence on", "OK", ""},
      {"restart 0", "OK", "MODEL lan=3 next_seq=6 changes=9 occurrences=0\n"},
      {"ack 1", "ERR no such SEQ", "MODEL lan=3 next_seq=6 changes=9 occurrences=0\n"},
      {"raise 12345", "ERR no such AID", ""},
      {"raise 300 " + std::string(46, 'v'), "ERR text too long for its field", ""},
      {"raise 300", "OK seq=6", ""},
      {"ack 6 NINECHARS", "ERR text too long for its field", ""},
      {"logbook 6 OPER " + std::string(161, 'x'), "ERR text too long for its field", ""},
      {"flood 0", "ERR usage: flood N (1 to 100000)", ""},
      {"ack -1", "ERR usage: ack SEQ [OPERATOR]", ""},
      {"time 12.5", "ERR usage: time SECONDS[.mmm] | time real", ""},
      {"beat 5", "ERR usage: beat MS[,MS]... (10 to 60000 each, at most 64) | beat off", ""},
      {"beat 100,,200", "ERR usage: beat MS[,MS]... (10 to 60000 each, at most 64) | beat off", ""},
      {"beat 100,1100", "OK", ""},  // from the tick after the next, which the period keeps away
      {"beat off", "OK", ""},
      {"bogus " + std::string(100, 'b'), "ERR unknown command bogus", ""},
      {"state", "OK ticks=0 changes=10 silence=on", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cmd.substr(0, 40));
    EXPECT_EQ(w.call(s.cmd), s.answer);
    std::string d = w.dump();
    if (!s.dump.empty()) {
      EXPECT_EQ(d, s.dump);
    }
    if (s.cmd == "flood 4") {
      // The definitions in turn, each a new occurrence.
      EXPECT_EQ(count_lines(d, "OCC "), 4) << d;
      for (const char* want : {"seq=2 aid=100", "seq=3 aid=200", "seq=4 aid=300", "seq=5 aid=100"})
        EXPECT_EQ(count_lines(d, want), 1) << want << "\n" << d;
    }
  }
}

// Killed and started again, the logger numbers its occurrences on from where its last run
// stopped (it keeps the number in the Kvapp), so that no (AID, SEQ) pair of that run is given to
// a new occurrence; so after an orderly end. A kept number it cannot read starts them from 1.
TEST(Warden, OccurrenceNumbersGoOnAcrossItsRuns) {
  Plant p;
  {
    Warden w(p, "");
    ASSERT_EQ(w.ready.rfind("READY", 0), 0u) << w.ready;
    EXPECT_EQ(w.call("raise 300"), "OK seq=1");
    EXPECT_EQ(w.call("flood 5"), "OK flood 5 first=2 last=6");
    w.kill();
  }
  {
    Warden w(p, "");
    ASSERT_EQ(w.ready.rfind("READY", 0), 0u) << w.ready;
    EXPECT_EQ(w.call("raise 300"), "OK seq=7");
  }
  {
    Warden w(p, "");
    EXPECT_EQ(w.call("raise 300"), "OK seq=8");
    EXPECT_EQ(w.call("restart 0"), "OK");
    EXPECT_EQ(w.call("raise 300"), "OK seq=9");
  }
  for (const char* kept : {"seven\n", "0\n", "99999999999\n", ""}) {
    SCOPED_TRACE(kept);
    std::ofstream(p.app.path("warden.seq"), std::ios::trunc) << kept;
    Warden w(p, "");
    ASSERT_EQ(w.ready.rfind("READY", 0), 0u) << w.ready;
    EXPECT_EQ(w.call("raise 300"), "OK seq=1");
  }
}

TEST(Warden, ConfigurationsThatCannotStart) {
  struct Case {
    std::string config, args, want;
  } cases[] = {
      {std::string(kConfig) + "alarm 400 group=NOPE\n", "", "warden.cfg: line 9: no group NOPE"},
      {std::string(kConfig) + "alarm 400 tag=NOTAG above=1 group=PLANT\n", "", "alarm 400: NOTAG is not a numeric tag"},
      {std::string(kConfig) + "alarm 400 tag=ARGTXT above=1 group=PLANT\n", "", "alarm 400: ARGTXT is not a numeric tag"},
      {"poll TEXT\n", "", "the poll trigger (TEXT) is not a numeric tag"},
      {"asec global 77\n", "", "A_SEC (global 77) is not a numeric tag"},
      {kConfig, "-p 5", "-p takes 10 to 60000 ms"},
      {kConfig, "-c /nonexistent/warden.cfg", "cannot read /nonexistent/warden.cfg"},
      {kConfig, "stray", "unexpected argument stray"},
      {std::string(kConfig) + "diagaid 9\n", "", "diagaid 9: no such alarm"},
      {std::string(kConfig) + "diagmbx global 10\n", "", "diagmbx needs diagaid"},
      {std::string(kConfig) + "diagmbx LEVEL\ndiagaid 300\n", "", "diagmbx (LEVEL) is not a mailbox"},
      {std::string(kConfig) + "diagaid 0\n", "", "line 9: diagaid takes an AID"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want);
    Plant p(k.config);
    ASSERT_GE(p.me, 0);
    ASSERT_GE(p.app.define_task("U1", "D1", "WARDEN", k.args, tag(T_STAT), tag(T_TEXT)), 0);
    kvkit::write_int(p.me, tag(T_STAT), 9);
    kvkit::Program prog;
    ASSERT_TRUE(prog.start({std::string(KV_BIN_DIR) + "/warden"}, p.app.env("U1", "D1", p.app.app_dir())));
    EXPECT_EQ(prog.wait_exit(10000), 1);
    EXPECT_NE(prog.output().find(k.want), std::string::npos) << prog.output();
    EXPECT_TRUE(kvkit::sanitizer_clean(prog.output())) << prog.output();
    EXPECT_EQ(p.get(tag(T_STAT)), 0);
    EXPECT_EQ(kv_find_task(p.me, "WARDEN"), -1);
  }
}

}  // namespace warden_test
