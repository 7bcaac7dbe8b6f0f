// Alertpane against the logger stand-in, both real processes on a kernel application, with the
// test process as a third task reading their tags: the register and unregister messages, the
// binding (groups in several messages, a message out of place, a logger restart, a logger killed
// and started again, a jittery beat, a logger that said it stops, a logger started after the
// viewer), the lists held afterwards, counts that disagree with the length, the stop during a
// bind wait, and the acknowledgement and logbook messages the operator tags produce.
#include <chrono>

#include "av_plant.h"

namespace exchange_test {

using avt::Plant;
using kvkit::eventually;
using avt::tag;
using avt::Viewer;
using avt::Warden;

namespace {

std::string stop_and_wait(Viewer& v, int* code) {
  EXPECT_EQ(v.stop(), 0);
  *code = v.prog.wait_exit(10000);
  return v.out();
}

}  // namespace

TEST(Exchange, RegisterBindInPiecesAndUnregister) {
  Plant p;
  Warden w(p);
  ASSERT_EQ(w.ready, "READY 5 groups 3 alarms");
  ASSERT_EQ(w.call("view split 3"), "OK");
  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  ASSERT_EQ(w.call("raise 300"), "OK seq=2");
  ASSERT_EQ(w.call("logbook 2 OP1 checked the door"), "OK");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 1 Logbook entries")) << v.out();
  EXPECT_EQ(v.count("LOG: Processing line 0: checked the door"), 1) << v.out();
  int16_t id = v.id();

  std::string r = w.wait_received("VIEW type=1");
  char reg[96];
  std::snprintf(reg, sizeof reg, "VIEW type=1 src=%d srctag=%u len=0 count=0", int(id), unsigned(tag(avt::T_VMBX)));
  EXPECT_EQ(kvkit::lines_with(r, reg).size(), 1u) << r;

  // Five groups in two messages, 3 and 2, joined into one list.
  EXPECT_EQ(v.count("MBX: Received 3 Groups"), 1) << v.out();
  EXPECT_EQ(v.count("MBX: Received 2 Groups"), 1) << v.out();
  for (const char* g : {"G1", "G2", "G3", "G4", "G5"}) EXPECT_EQ(v.count(std::string("MBX: Received Group ") + g), 1) << g;
  EXPECT_EQ(v.count("MBX: Received 3 Alarms"), 1) << v.out();
  for (const char* a : {"AID: 100", "AID: 200", "AID: 300"}) EXPECT_EQ(v.count(a), 1) << a;
  EXPECT_EQ(v.count("MBX: Received 2 Active Alarms"), 1) << v.out();
  EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 1);
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer running");

  // A change of the model brings the lists anew.
  ASSERT_EQ(w.call("raise 200"), "OK seq=3");
  EXPECT_TRUE(v.shows("MBX: Received 3 Active Alarms")) << v.out();

  int code = 0;
  std::string out = stop_and_wait(v, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(kvkit::sanitizer_clean(out)) << out;
  r = w.wait_received("VIEW type=2");
  char unreg[96];
  std::snprintf(unreg, sizeof unreg, "VIEW type=2 src=%d srctag=%u len=0 count=0", int(id), unsigned(tag(avt::T_VMBX)));
  EXPECT_EQ(kvkit::lines_with(r, unreg).size(), 1u) << r;
  EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 0);
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer stopped");
  EXPECT_EQ(kv_find_task(p.me, "ALERTPANE"), -1);
}

TEST(Exchange, MessagesOutOfPlaceDuringTheBinding) {
  struct Case {
    const char* inject;
    bool bound;
    const char* log;
  } cases[] = {
      {"active", true, "BND: Expecting ALARM Bind msg, received ACTIVE msg"},
      {"stopped", false, "BND: Expecting ALARM Bind msg, received UNKNOWN msg"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.inject);
    Plant p;
    Warden w(p);
    ASSERT_EQ(w.call(std::string("view inject ") + k.inject), "OK");
    ASSERT_EQ(w.call("raise 100"), "OK seq=1");
    Viewer v(p, "-d8");
    ASSERT_TRUE(v.shows(k.log)) << v.out();
    if (k.bound) {
      // The active list in the middle is dropped; the binding goes on and the list comes after it.
      ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms")) << v.out();
      EXPECT_EQ(v.count("AID: 300"), 1);
      EXPECT_TRUE(eventually([&] { return p.text(tag(avt::T_TEXT, 0)) == "Alarm viewer running"; }));
    } else {
      // Type 2 ends the binding: no definitions, the binding failure stays in the tags.
      EXPECT_TRUE(v.shows("The binding with the alarm logger got an unexpected message")) << v.out();
      // What followed the failed binding is no binding message: refused by type.
      EXPECT_TRUE(v.shows("Message of unknown type 9 from the alarm logger")) << v.out();
      EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 2);
      EXPECT_EQ(v.count("MBX: Received Alarm"), 0) << v.out();
      EXPECT_EQ(v.count("Logger has stopped"), 0) << v.out();
    }
  }
}

TEST(Exchange, ALoggerRestartRebindsCompletely) {
  Plant p;
  Warden w(p);
  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms")) << v.out();
  ASSERT_EQ(w.call("restart 0"), "OK");
  ASSERT_TRUE(v.shows("MBX: Logger has stopped !")) << v.out();
  std::string r = w.wait_received("VIEW type=1", 2);
  EXPECT_EQ(kvkit::lines_with(r, "VIEW type=1").size(), 2u) << r;
  // The second binding is complete: every group and definition again, the (now empty) list.
  ASSERT_TRUE(v.shows("MBX: Received 0 Active Alarms")) << v.out();
  EXPECT_EQ(v.count("MBX: Start the Binding Process"), 2);
  EXPECT_EQ(v.count("MBX: Received 5 Groups"), 2);
  EXPECT_EQ(v.count("MBX: Received 3 Alarms"), 2);
  EXPECT_EQ(v.count("AID: 200"), 2);
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer running");
}

// A logger killed (no stop message) and started again a while later knows the viewer no more:
// the viewer sees its beat come back, registers again and shows the alarms raised since (numbered
// on from the last run's).
TEST(Exchange, ALoggerKilledAndStartedAgainIsRegisteredWithAgain) {
  Plant p;
  auto w = std::make_unique<avt::Warden>(p, "-p 100");
  ASSERT_EQ(w->call("raise 100"), "OK seq=1");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms")) << v.out();
  // The viewer has seen the logger's beat for a while.
  ASSERT_TRUE(w->wait_ticks(3, 10000));
  w->kill();
  auto killed = std::chrono::steady_clock::now();
  // The logger stays away for longer than the viewer waits for its beat.
  eventually([&] { return std::chrono::steady_clock::now() - killed > std::chrono::milliseconds(1300); }, 5000, 20);
  w = std::make_unique<avt::Warden>(p, "-p 100", false);
  ASSERT_EQ(w->ready.rfind("READY", 0), 0u) << w->ready;
  ASSERT_TRUE(v.shows("MBX: Start the Binding Process", 2)) << v.out();
  ASSERT_EQ(w->call("raise 200"), "OK seq=2");
  ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms", 2)) << v.out();
  EXPECT_TRUE(eventually([&] { return !p.text(tag(avt::T_LINE, 0)).empty(); }, 10000, 20)) << v.out();
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer running");
}

// A logger killed and started again at once is back with its beat sooner than three of its
// periods, so its silence looks like no more than a late beat; but its task was registered anew:
// the viewer registers with it again, once, and shows the alarm raised since.
TEST(Exchange, ALoggerKilledAndStartedAgainAtOnceIsRegisteredWithOnce) {
  Plant p;
  avt::write_line_format(p, "$AID$|$MSG$");
  auto w = std::make_unique<avt::Warden>(p, "-p 1000");
  ASSERT_EQ(w->call("raise 100"), "OK seq=1");
  Viewer v(p, "-d8");
  ASSERT_TRUE(eventually([&] { return p.text(tag(avt::T_LINE, 0)) == "100|Level high"; }, 10000, 20)) << v.out();
  // The viewer has measured the logger's period.
  ASSERT_TRUE(w->wait_ticks(3));
  w->kill();
  w = std::make_unique<avt::Warden>(p, "-p 1000", false);
  ASSERT_EQ(w->ready.rfind("READY", 0), 0u) << w->ready;
  ASSERT_EQ(w->call("raise 200"), "OK seq=2");
  EXPECT_TRUE(eventually([&] { return p.text(tag(avt::T_LINE, 0)) == "200|Pump"; }, 15000, 20))
      << p.text(tag(avt::T_LINE, 0)) << "\n" << v.out();
  // Once: the beats that follow register no more.
  ASSERT_TRUE(w->wait_ticks(3));
  EXPECT_EQ(w->registrations(), 1u) << w->received();
  EXPECT_EQ(v.count("MBX: Start the Binding Process"), 2) << v.out();
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Alarm viewer running");
}

// A logger whose beat comes irregularly, a short interval and then one longer than the viewer's
// shortest silence and three of the short one, is the same logger all along: the viewer
// registers with it once.
TEST(Exchange, AJitteryBeatIsNoNewLogger) {
  Plant p;
  Warden w(p, "-p 1000");
  ASSERT_EQ(w.call("beat 100,1300"), "OK");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Start the Binding Process")) << v.out();
  ASSERT_TRUE(w.wait_ticks(6));
  EXPECT_EQ(w.registrations(), 1u) << w.received();
  EXPECT_EQ(v.count("MBX: Start the Binding Process"), 1) << v.out();
}

// A logger that says it stops and comes back as a new task: the register message sent on its stop
// message waits for it, and its new registration asks for no other.
TEST(Exchange, ALoggerThatSaidItStopsIsRegisteredWithOnceWhenItComesBack) {
  Plant p;
  auto w = std::make_unique<avt::Warden>(p, "-p 200");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Start the Binding Process")) << v.out();
  ASSERT_TRUE(w->wait_ticks(3));
  w.reset();  // stopped in order: deregistered
  // What a logger sends as it stops.
  MBXMSG h{};
  h.Type = VIEWMSG_LOGGER_STOPPED;
  ASSERT_EQ(kv_write_app_mbx(p.me, v.id(), tag(avt::T_VMBX), &h), 0);
  ASSERT_TRUE(v.shows("MBX: Logger has stopped !")) << v.out();
  w = std::make_unique<avt::Warden>(p, "-p 200", false);
  ASSERT_TRUE(v.shows("MBX: Start the Binding Process", 2)) << v.out();
  ASSERT_TRUE(w->wait_ticks(5));
  EXPECT_EQ(w->registrations(), 1u) << w->received();
  EXPECT_EQ(v.count("MBX: Start the Binding Process"), 2) << v.out();
  EXPECT_EQ(v.count("registering again"), 0) << v.out();
}

// A viewer started before the logger: its register message waits for the logger, whose binding
// makes it the logger the viewer knows, before any beat of it. Killed, its successor is
// registered with.
TEST(Exchange, TheLoggerThatBindsAViewerStartedFirstIsKnownWithoutABeat) {
  Plant p;
  avt::write_line_format(p, "$AID$|$MSG$");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("DPI: Registering Tags")) << v.out();
  auto w = std::make_unique<avt::Warden>(p, "-p 60000");  // no beat during the test
  ASSERT_EQ(w->call("raise 100"), "OK seq=1");
  ASSERT_TRUE(eventually([&] { return p.text(tag(avt::T_LINE, 0)) == "100|Level high"; }, 10000, 20)) << v.out();
  w->kill();
  w = std::make_unique<avt::Warden>(p, "-p 200");
  ASSERT_EQ(w->call("raise 200"), "OK seq=2");
  EXPECT_TRUE(eventually([&] { return p.text(tag(avt::T_LINE, 0)) == "200|Pump"; }, 15000, 20))
      << p.text(tag(avt::T_LINE, 0)) << "\n" << v.out();
  EXPECT_EQ(w->registrations(), 1u) << w->received();
}

// An operator acknowledges an alarm while the logger is down (killed); the logger says it stops
// and is started again: the viewer takes back the acknowledgement the ended run never read, so
// the new run never gets it, and the operator's acknowledgement of the alarm's new occurrence is
// the one it gets.
TEST(Exchange, AnAcknowledgementQueuedForAnEndedLoggerRunIsTakenBack) {
  Plant p;
  auto w = std::make_unique<avt::Warden>(p, "-p 100");
  ASSERT_EQ(w->call("raise 100"), "OK seq=1");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms")) << v.out();
  ASSERT_TRUE(w->wait_ticks(3, 10000));
  w->kill();
  kvkit::write_text(p.me, tag(avt::T_OPER), "OPER1");
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 1, true);
  ASSERT_TRUE(v.shows("ACK: Single ACK on AID 100, seq ")) << v.out();
  // What a logger sends as it stops.
  MBXMSG h{};
  h.Type = VIEWMSG_LOGGER_STOPPED;
  ASSERT_EQ(kv_write_app_mbx(p.me, v.id(), tag(avt::T_VMBX), &h), 0);
  ASSERT_TRUE(v.shows("ACK: 1 acknowledgements in 1 messages for the logger's ended run dropped")) << v.out();
  w = std::make_unique<avt::Warden>(p, "-p 100", false);
  ASSERT_EQ(w->ready.rfind("READY", 0), 0u) << w->ready;
  ASSERT_TRUE(v.shows("MBX: Start the Binding Process", 2)) << v.out();
  ASSERT_EQ(w->call("raise 100"), "OK seq=2");
  ASSERT_TRUE(v.shows("MBX: Received 1 Active Alarms", 2)) << v.out();
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 2, true);
  ASSERT_TRUE(v.shows("ACK: Single ACK on AID 100, seq ", 2)) << v.out();
  std::string r = w->wait_received("ACK aid=100 seq=2");
  EXPECT_EQ(kvkit::lines_with(r, "ACK aid=100 seq=2 bind=0 op=\"OPER1\"").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "ACK aid=100 seq=1").size(), 0u) << r;
}

TEST(Exchange, CountsThatDisagreeWithTheLengthAreRefused) {
  Plant p;
  Warden w(p);
  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  ASSERT_EQ(w.call("view miscount 1"), "OK");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 2 Active Alarms")) << v.out();
  EXPECT_TRUE(v.shows("Message of type 4 from the alarm logger refused: count 2 does not fit its length 88")) << v.out();
  EXPECT_TRUE(v.shows("Message of type 5 from the alarm logger refused: count 1 does not fit its length 0")) << v.out();
  EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 2);
  // The viewer goes on: with honest counts the next lists are taken.
  ASSERT_EQ(w.call("view miscount off"), "OK");
  ASSERT_EQ(w.call("raise 200"), "OK seq=2");
  EXPECT_TRUE(v.shows("MBX: Received 2 Active Alarms", 2)) << v.out();
  EXPECT_TRUE(v.shows("MBX: Received 0 Logbook entries")) << v.out();
  EXPECT_EQ(v.count("refused"), 2) << v.out();
}

TEST(Exchange, AStopDuringABindWaitEndsTheTaskWithinASecond) {
  Plant p;
  Warden w(p);
  ASSERT_EQ(w.call("view stall on"), "OK");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Waiting for message type 8")) << v.out();
  EXPECT_EQ(p.text(tag(avt::T_TEXT, 0)), "Binding to the alarm logger");
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(v.stop(), 0);
  int code = v.prog.wait_exit(5000);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(code, 0) << v.out();
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(p.get(tag(avt::T_STAT, 0)), 0);
  w.wait_received("VIEW type=2");
}

TEST(Exchange, AcknowledgementsAndLogbookEntriesFromTheOperatorTags) {
  Plant p;
  Warden w(p);
  ASSERT_EQ(w.call("raise 100"), "OK seq=1");
  ASSERT_EQ(w.call("raise 200"), "OK seq=2");
  ASSERT_EQ(w.call("raise 300"), "OK seq=3");
  Viewer v(p, "-d8");
  ASSERT_TRUE(v.shows("MBX: Received 3 Active Alarms")) << v.out();
  kvkit::write_text(p.me, tag(avt::T_OPER), "OPER1");

  // The selected line (scroll 0, selection 0) is the first alarm.
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 1, true);
  std::string r = w.wait_received("ACK aid=100");
  EXPECT_EQ(kvkit::lines_with(r, "VIEW type=6 src=").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "srctag=4294967295 len=20 count=1").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "ACK aid=100 seq=1 bind=0 op=\"OPER1\"").size(), 1u) << r;
  ASSERT_TRUE(v.shows("MBX: Received 3 Active Alarms", 2)) << v.out();
  // Acknowledged now: a second single ack sends nothing.
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_ACK), 2, true);
  ASSERT_TRUE(v.shows("DTP: process_ack", 2)) << v.out();
  // The group ack takes the two that are not acknowledged.
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_GRPACK), 1, true);
  r = w.wait_received("ACK aid=300");
  EXPECT_EQ(kvkit::lines_with(r, "VIEW type=6 src=").size(), 2u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "len=40 count=2").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "ACK aid=200 seq=2 bind=1").size(), 1u) << r;
  ASSERT_TRUE(v.shows("MBX: Received 3 Active Alarms", 3)) << v.out();
  // All acknowledged: the group ack goes out empty.
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_GRPACK), 2, true);
  r = w.wait_received("VIEW type=6 src=", 3);
  EXPECT_EQ(kvkit::lines_with(r, "srctag=4294967295 len=0 count=0").size(), 1u) << r;

  // A logbook entry of the non-empty entry lines only.
  kvkit::write_text(p.me, tag(avt::T_ENTRY, 0), "valve closed");
  kvkit::write_text(p.me, tag(avt::T_ENTRY, 1), "");
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_LOGBOOK), 1, true);
  r = w.wait_received("LOGBOOK seq=1");
  EXPECT_EQ(kvkit::lines_with(r, "VIEW type=5 src=").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "len=33 count=1").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "LOGBOOK seq=1 aid=100 lines=1 bytes=13 op=\"OPER1\"").size(), 1u) << r;
  EXPECT_EQ(kvkit::lines_with(r, "LINE \"valve closed\"").size(), 1u) << r;
  // The logger sends the logbooks back.
  EXPECT_TRUE(v.shows("LOG: Processing line 0: valve closed", 1)) << v.out();
  // ... and the selected alarm's logbook shows on the display lines, the rest of them empty.
  EXPECT_TRUE(eventually([&] { return p.text(tag(avt::T_DISP, 0)) == "valve closed"; }, 10000, 10));
  EXPECT_EQ(p.text(tag(avt::T_DISP, 1)), "");
  // The selection on the second alarm, which has no logbook: the display empties.
  kvkit::write_int(p.me, tag(avt::T_CTRL, avt::C_SEL), 1);
  EXPECT_TRUE(eventually([&] { return p.text(tag(avt::T_DISP, 0)).empty(); }, 10000, 10));
}

}  // namespace exchange_test
