// The alarm task in its host process, the logger stand-in warden and a test task, all on one
// kernel application: the set-up and its gate, signal 15, the responses, a logger killed and
// started again and a jittery beat, the lists the COM threads read, the acknowledgements and
// logbook entries queued through a full mailbox and a stop.
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvdalsrv.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace altask_task_test {

namespace {

using kvkit::eventually;

enum { T_STAT = 1, T_TEXT, T_ASEC, T_POLL, T_REQ, T_RSP, T_FILL };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
enum { E_WARDEN = 0, E_HUB = 1 };

KVA_DEF def() {
  KVA_DEF d = kvkit::app_def({{"STATUS", KV_ANALOG, 3, 0, 0},
                              {"TEXT", KV_MESSAGE, 3, 80, 0},
                              {"ASEC", KV_ANALOG, 1, 0, 0},
                              {"POLL", KV_LONG, 1, 0, 0},
                              {"SRVREQ", KV_MAILBOX, 1, 0, 0},
                              {"SRVRSP", KV_MAILBOX, 1, 0, 1},
                              {"FILL", KV_MAILBOX, 1, 0, 0}},
                             "D1", "U1");
  // Mailbox memory of 16 heaps of 64 KiB, which a test can fill quickly.
  d.maxmbx = 16;
  return d;
}

const char* kConfig =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "srvreq SRVREQ\n"
    "srvrsp SRVRSP\n"
    "group PLANT ack \"Plant alarms\"\n"
    "group INFO noack \"Information\"\n"
    "alarm 100 group=PLANT area=TANKS priority=5 \"Level high\"\n"
    "alarm 200 group=PLANT \"Pump failed\"\n";

const char* kNoGroups =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "srvreq SRVREQ\n"
    "srvrsp SRVRSP\n";

// The logger after its restart: other groups.
const char* kSite =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "srvreq SRVREQ\n"
    "srvrsp SRVRSP\n"
    "group SITE ack \"Site alarms\"\n"
    "alarm 100 group=SITE \"Level high\"\n";

class AlarmTask : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("TESTER", "the test task", "D1", "U1"));
    ASSERT_GE(me, 0);
    ctgen::CtFile g(0x200);
    g.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
    g.write(app.app_dir() + "/d1/ct/global.ct");
    write_al_srv(12);
    std::ofstream(app.path("warden.cfg")) << kConfig;
    ASSERT_GE(app.define_task("U1", "D1", "WARDEN", "-p 100", tag(T_STAT, E_WARDEN), tag(T_TEXT, E_WARDEN)), 0);
    ASSERT_GE(app.define_task("U1", "D1", "ALERTHUB", "-l5", tag(T_STAT, E_HUB), tag(T_TEXT, E_HUB)), 0);
  }
  void TearDown() override {
    if (host.pid() > 0) {
      kv_signal_task(me, "ALERTHUB", 1);
      if (!host.reaped(10000)) host.kill();
    }
    if (warden.pid() > 0) {
      warden.send("quit");
      if (!warden.reaped(5000)) warden.kill();
    }
  }
  // al_srv.ct with records of that size (12 is right): request, response, poll trigger.
  void write_al_srv(int recsize) {
    ctgen::CtFile f(0x200);
    if (recsize == 12) f.table(0, "ALSRV").fields("req:u32 rsp:u32 poll:u32").row({tag(T_REQ), tag(T_RSP), tag(T_POLL)});
    else f.table(0, "ALSRV").fields("req:u32 rsp:u32 poll:u32 x:u32").row({tag(T_REQ), tag(T_RSP), tag(T_POLL), 0});
    f.write(app.app_dir() + "/d1/ct/al_srv.ct");
  }
  // The stand-in with these arguments (none: its task entry's, "-p 100").
  void start_warden(std::vector<std::string> args = {}) {
    args.insert(args.begin(), std::string(KV_BIN_DIR) + "/warden");
    ASSERT_TRUE(warden.start(args, app.env("U1", "D1", app.app_dir())));
    std::string l = warden.line(10000);
    ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  }
  // Starts the host; its set-up result.
  std::string start_host() {
    auto env = app.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    if (!host.start({ALTASK_HOST}, env)) return "no host";
    return hline(20000);
  }
  // The host's next answer (its other output skipped).
  std::string hline(int ms = 20000) {
    for (;;) {
      std::string l = host.line(ms);
      if (l == "TIMEOUT" || l == "EOF") return l;
      if (l.rfind("= ", 0) == 0) return l.substr(2);
    }
  }
  std::string hcall(const std::string& cmd, int ms = 20000) {
    host.send(cmd);
    return hline(ms);
  }
  std::string wcall(const std::string& cmd) { return warden.call(cmd, 20000); }
  std::string log() { return kvkit::slurp(app.app_dir() + "/" + app.name() + "/D1/U1/log/ALERTHUB.log"); }
  size_t log_count(const std::string& part) { return kvkit::lines_with(log(), part).size(); }
  bool log_has(const std::string& part, int ms = 10000) {
    return eventually([&] { return log_count(part) > 0; }, ms, 20);
  }
  // The request lines the stand-in received, of one id.
  size_t received(int id) {
    warden.send("srv received");
    size_t n = 0;
    for (std::string l; (l = warden.line(10000)) != "END";) {
      if (l == "TIMEOUT" || l == "EOF") break;
      if (l.find("REQ id=" + std::to_string(id) + " ") == 0) n++;
    }
    return n;
  }
  int ticks() {
    std::string s = wcall("state");
    size_t at = s.find("ticks=");
    return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 6);
  }
  bool wait_ticks(int n) {
    int from = ticks();
    return eventually([&] { return ticks() >= from + n; }, 20000, 20);
  }
  void poll() { kvkit::write_int(me, tag(T_POLL), 0, true); }
  bool active_is(const std::string& want, int ms = 10000) {
    return eventually([&] { return hcall("active") == want; }, ms, 20);
  }
  std::string dump() {
    warden.send("dump");
    std::string s;
    for (std::string l; (l = warden.line(10000)) != "END";) {
      if (l == "TIMEOUT" || l == "EOF") break;
      s += l + "\n";
    }
    return s;
  }
  // The stand-in ticks no more, and the task is done with the last tick: nothing is sent until
  // the ticks come back. A poll written after the task took the tick is read only once that
  // tick's callbacks have returned (the trigger dispatch runs them before it reads on).
  bool quiet_ticks() {
    if (wcall("silence on") != "OK") return false;
    int16_t hub = int16_t(kv_find_task(me, "ALERTHUB"));
    if (hub < 0 || !eventually([&] { return kvkit::taken(me, hub, {tag(T_ASEC)}); }, 10000)) return false;
    poll();
    return eventually([&] { return kvkit::taken(me, hub, {tag(T_POLL)}); }, 10000);
  }
  int hub_status() { return kvkit::read_int(me, tag(T_STAT, E_HUB)); }
  std::string hub_text() { return kvkit::read_text(me, tag(T_TEXT, E_HUB)); }

  kvkit::TestApp app{"ATK", def(), "altask"};
  int16_t me = -1;
  kvkit::Child warden, host;
};

}  // namespace

TEST_F(AlarmTask, SetUpGateSignal15AndResponses) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  // The set-up's log lines, in order.
  std::vector<std::string> want = {"Setting up all handles", "CTs have been loaded", "Srr ActRsp Object has been created.",
                                   "Srr ActReq Object has been created.", "Srr ActReq Object has been created.",
                                   "Srr LBRequest Object has been created.", "Srr AckAlarm Object has been created.",
                                   "Registerd for DTP callbacks", "Registerd for Logbook DTP callbacks"};
  std::string text = log();
  size_t at = 0;
  for (const std::string& w : want) {
    size_t f = text.find(w, at);
    ASSERT_NE(f, std::string::npos) << w << " in\n" << text;
    at = f + w.size();
  }
  EXPECT_EQ(hcall("wait 10000"), "1");
  EXPECT_EQ(hcall("groups"), "n=2 PLANT INFO");
  EXPECT_TRUE(log_has("RspID 51 received (RSP_GROUP_LIST)"));
  EXPECT_TRUE(eventually([&] { return hub_text() == "Running"; }));
  EXPECT_EQ(hub_status(), 1);

  // Signal 15 while the stand-in reads nothing: a new set-up, status RUN, the gate shut.
  ASSERT_EQ(wcall("srv hold on"), "OK");
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_TRUE(eventually([&] { return hub_text() == "RUN" && log_count("Setting up all handles") == 2; }));
  EXPECT_EQ(hub_status(), 1);
  EXPECT_EQ(hcall("wait 300"), "0");
  // A second set-up before the list came: still one gate, opened by the list that comes.
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_TRUE(eventually([&] { return log_count("Registerd for Logbook DTP callbacks") == 3; }));
  EXPECT_EQ(hcall("gate"), "0");
  ASSERT_EQ(wcall("srv hold off"), "OK");
  EXPECT_EQ(hcall("wait 10000"), "1");
  EXPECT_EQ(hcall("groups"), "n=2 PLANT INFO");

  // A response id the task does not know is logged as ignored.
  ASSERT_EQ(wcall("srv id 57"), "OK");
  poll();
  EXPECT_TRUE(log_has("RspID 57 received (<UNKNOWN>) -- Ignored"));
  ASSERT_EQ(wcall("srv id off"), "OK");

  // A logger whose group list is empty: the list empties and the gate still opens.
  warden.send("quit");
  ASSERT_TRUE(warden.reaped(10000));
  std::ofstream(app.path("warden.cfg")) << kNoGroups;
  start_warden();
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_TRUE(eventually([&] { return log_count("Setting up all handles") == 4; }));
  EXPECT_EQ(hcall("wait 10000"), "1");
  EXPECT_EQ(hcall("groups"), "n=0");
  EXPECT_EQ(hcall("running"), "1");
}

TEST_F(AlarmTask, ActiveListAcknowledgementsAndLogbook) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(hcall("wait 10000"), "1");
  // Every answer followed at once by an active list: both are taken, none is left waiting.
  ASSERT_EQ(wcall("srv backtoback on"), "OK");
  ASSERT_EQ(wcall("raise 100"), "OK seq=1");
  ASSERT_EQ(wcall("raise 200"), "OK seq=2");
  EXPECT_TRUE(active_is("n=2 1:3:100 2:3:200"));
  uint16_t waiting = 99;
  EXPECT_TRUE(eventually([&] { return kv_count_mbx(me, tag(T_RSP), &waiting) == 0 && waiting == 0; })) << waiting;
  ASSERT_EQ(wcall("srv backtoback off"), "OK");

  // Ticks of A_SEC with nothing queued send nothing.
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(received(REQ_ACKNOWLEDGE_ALARM), 0u);
  EXPECT_EQ(received(REQ_INSERT_LOGBK_ENTRY), 0u);

  // Without ticks the queues hold what the COM threads give them.
  ASSERT_TRUE(quiet_ticks());
  std::string ticks_then = wcall("state");
  EXPECT_EQ(hcall("ackrec OPERATOR1234 2:11 3:12 5:13"), "OK 3");
  EXPECT_EQ(hcall("acks"), "n=1 12/1012/OPERATOR");
  EXPECT_EQ(hcall("ackrec - 2:14 4:15"), "OK 2");
  EXPECT_EQ(hcall("acks"), "n=1 12/1012/OPERATOR");
  EXPECT_EQ(hcall("ackex ME 1"), "OK 1");
  EXPECT_EQ(hcall("ack 2"), "OK 1");
  EXPECT_EQ(hcall("acks"), "n=3 12/1012/OPERATOR 1/100/ME 2/200/");
  std::string long_text(170, 'x');
  long_text.replace(0, 5, "first");
  EXPECT_EQ(hcall("logbook 100 1 JOE " + long_text), "OK");
  EXPECT_EQ(hcall("entries"), "n=1 1/100/JOE/" + long_text.substr(0, 160)) << ticks_then << " / " << wcall("state") << "\n" << log();

  // The ticks send both; the stand-in acknowledges and writes the logbook line.
  ASSERT_EQ(wcall("silence off"), "OK");
  EXPECT_TRUE(eventually([&] { return hcall("acks") == "n=0" && hcall("entries") == "n=0"; }));
  EXPECT_TRUE(eventually([&] {
    std::string d = dump();
    return d.find("seq=1 aid=100 state=2") != std::string::npos && d.find("operator=\"ME\"") != std::string::npos &&
           d.find(long_text.substr(0, 160)) != std::string::npos;
  })) << dump();
  // The poll after the change brings the logbook list: the entry under its AID and SEQ, all 160
  // characters of it.
  EXPECT_TRUE(eventually([&] { return hcall("lbget 100 1") == long_text.substr(0, 160); })) << hcall("lbget 100 1");
  EXPECT_EQ(hcall("lbget 100 2"), "none");
  EXPECT_EQ(hcall("lbcount"), "1");

  // A new logbook list replaces the old one: the logger restarts without its occurrences.
  ASSERT_EQ(wcall("restart 0"), "OK");
  ASSERT_EQ(wcall("raise 200"), "OK seq=3");
  ASSERT_EQ(wcall("logbook 3 ANN second line"), "OK");
  EXPECT_TRUE(eventually([&] { return hcall("lbget 200 3") == "second line"; }));
  EXPECT_EQ(hcall("lbget 100 1"), "none");
  EXPECT_EQ(hcall("lbcount"), "1");

  // An active list without records leaves no list at all.
  ASSERT_EQ(wcall("restart 0"), "OK");
  poll();
  EXPECT_TRUE(active_is("none"));
}

// The logger killed and started again at once, with other groups: its beat is back sooner than
// three of its periods, so its silence looks like no more than a late beat; but its task was
// registered anew: the task asks it for its lists again, once, and holds its groups and the alarm
// raised since.
TEST_F(AlarmTask, ALoggerKilledAndStartedAgainAtOnceIsAskedForItsListsOnce) {
  start_warden({"-p", "1000"});
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(hcall("wait 10000"), "1");
  ASSERT_EQ(hcall("groups"), "n=2 PLANT INFO");
  // The task has measured the logger's period.
  ASSERT_TRUE(wait_ticks(3));
  warden.kill();
  std::ofstream(app.path("warden.cfg")) << kSite;
  start_warden({"-p", "1000"});
  ASSERT_EQ(wcall("raise 100"), "OK seq=1");
  EXPECT_TRUE(eventually([&] { return hcall("groups") == "n=1 SITE"; }, 15000, 20)) << hcall("groups") << "\n" << log();
  EXPECT_TRUE(active_is("n=1 1:3:100"));
  // Once: the beats that follow ask no more.
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(received(REQ_GROUP_LIST), 1u);
  EXPECT_EQ(log_count("asking for its lists again"), 1u) << log();
}

// The task started before the logger: its group-list request waits for the logger, whose answer
// makes it the logger the task knows, before any beat of it. Killed, its successor is asked for
// its lists.
TEST_F(AlarmTask, TheLoggerThatAnswersATaskStartedFirstIsKnownWithoutABeat) {
  ASSERT_EQ(start_host(), "SETUP 0");
  start_warden({"-p", "60000"});  // no beat during the test
  ASSERT_EQ(hcall("wait 10000"), "1");
  ASSERT_EQ(hcall("groups"), "n=2 PLANT INFO");
  warden.kill();
  std::ofstream(app.path("warden.cfg")) << kSite;
  start_warden({"-p", "200"});
  EXPECT_TRUE(eventually([&] { return hcall("groups") == "n=1 SITE"; }, 15000, 20)) << hcall("groups") << "\n" << log();
  EXPECT_EQ(received(REQ_GROUP_LIST), 1u);
}

// A logger whose beat comes irregularly, a short interval and then one longer than the task's
// shortest silence and three of the short one, is the same logger all along: the task asks for
// its group list once, at its set-up.
TEST_F(AlarmTask, AJitteryBeatIsNoNewLogger) {
  start_warden({"-p", "1000"});
  ASSERT_EQ(wcall("beat 100,1300"), "OK");
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(hcall("wait 10000"), "1");
  ASSERT_TRUE(wait_ticks(6));
  EXPECT_EQ(received(REQ_GROUP_LIST), 1u);
  EXPECT_EQ(log_count("asking for its lists again"), 0u) << log();
}

TEST_F(AlarmTask, FullMailboxKeepsAcknowledgementsUntilThereIsRoom) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(wcall("raise 100"), "OK seq=1");
  ASSERT_TRUE(active_is("n=1 1:3:100"));
  // The answers to the start's requests (the lists asked for once the group list came) are taken
  // before the memory fills: one taken afterwards would make room for the acknowledgement.
  ASSERT_TRUE(eventually([&] {
    uint16_t n = 1;
    return wcall("srv").find(" queued=0") != std::string::npos && kv_count_mbx(me, tag(T_RSP), &n) == 0 && n == 0;
  }, 10000, 20)) << wcall("srv");
  // The logger reads nothing, and the mailbox memory fills up.
  ASSERT_EQ(wcall("srv hold on"), "OK");
  std::vector<uint8_t> body(60000, 0x55);
  int filled = 0;
  for (size_t size : {size_t(60000), size_t(4000), size_t(1000), size_t(200), size_t(40), size_t(8)})
    for (;;) {
      MBXMSG h{};
      h.body = body.data();
      h.size = h.len = uint16_t(size);
      if (kv_write_mbx(me, tag(T_FILL), &h) != 0) {
        ASSERT_EQ(kv_get_errno(me), KV_E_MBXFULL);
        break;
      }
      filled++;
    }
  ASSERT_GT(filled, 0);
  EXPECT_EQ(hcall("ack 1"), "OK 1");
  ASSERT_TRUE(wait_ticks(3));
  EXPECT_EQ(hcall("acks"), "n=1 1/100/") << log();  // kept, not lost
  EXPECT_TRUE(log_has("acknowledgements wait for room in the logger's mailbox"));
  // Room again: the next tick sends it, and the logger acknowledges once it reads again.
  std::vector<uint8_t> in(63488);
  for (int i = 0; i < filled; i++) {
    MBXMSG h{};
    h.body = in.data();
    h.size = uint16_t(in.size());
    ASSERT_EQ(kv_read_mbx(me, tag(T_FILL), &h, 0), 0);
  }
  EXPECT_TRUE(eventually([&] { return hcall("acks") == "n=0"; }));
  ASSERT_EQ(wcall("srv hold off"), "OK");
  EXPECT_TRUE(eventually([&] { return dump().find("state=2") != std::string::npos; })) << dump();
}

TEST_F(AlarmTask, AStopSendsWhatIsStillQueued) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(wcall("raise 100"), "OK seq=1");
  ASSERT_TRUE(active_is("n=1 1:3:100"));
  ASSERT_TRUE(quiet_ticks());
  EXPECT_EQ(hcall("ack 1"), "OK 1");
  EXPECT_EQ(hcall("logbook 100 1 KIM left at the stop"), "OK");
  EXPECT_EQ(hcall("acks"), "n=1 1/100/");
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 1), 0);
  EXPECT_EQ(hline(), "ENDED");
  EXPECT_TRUE(host.reaped(10000));
  EXPECT_EQ(hub_status(), 0);
  EXPECT_EQ(hub_text(), "STOP");
  EXPECT_TRUE(eventually([&] {
    std::string d = dump();
    return d.find("state=2") != std::string::npos && d.find("left at the stop") != std::string::npos;
  })) << dump();
}

TEST_F(AlarmTask, WrongRecordSizeInAlSrvCtFailsTheSetUp) {
  write_al_srv(16);
  ASSERT_EQ(start_host(), "SETUP -1");
  EXPECT_TRUE(log_has("CTs have been loaded"));
  EXPECT_TRUE(log_has("records of 16 bytes, not 12"));
  EXPECT_EQ(log_count("Registerd"), 0u);
  // The loop still runs, without callbacks; signal 15 tries again.
  EXPECT_TRUE(eventually([&] { return hcall("running") == "1"; }));
  start_warden();
  write_al_srv(12);
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_EQ(hcall("wait 10000"), "1");
  EXPECT_TRUE(log_has("Registerd for Logbook DTP callbacks"));
  // A set-up after signal 15 that fails ends the loop.
  write_al_srv(16);
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_EQ(hline(), "ENDED");
  EXPECT_TRUE(host.reaped(10000));
  EXPECT_EQ(hub_status(), 0);
}

TEST_F(AlarmTask, LookupsFromFourThreadsDuringRefills) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(wcall("flood 120"), "OK flood 120 first=1 last=120");
  for (int s = 1; s <= 120; s += 7) ASSERT_EQ(wcall("logbook " + std::to_string(s) + " OP line " + std::to_string(s)), "OK");
  ASSERT_TRUE(eventually([&] { return hcall("lbcount") == "18"; }));
  // The lists are refilled (polls) and the set-up is made again (signal 15, a new group list)
  // while four threads read them and queue acknowledgements and logbook entries.
  host.send("lookups 3000");
  std::string got;
  for (int i = 0; i < 3000; i++) {
    if (i % 3 == 0) poll();
    if (i % 25 == 2) kv_signal_task(me, "ALERTHUB", 15);
    got = host.line(20);
    if (got != "TIMEOUT") break;
  }
  while (got.rfind("= ", 0) != 0 && got != "EOF" && got != "TIMEOUT") got = host.line(30000);
  EXPECT_EQ(got.rfind("= lookups=12000 found=", 0), 0u) << got;
  EXPECT_NE(got, "= lookups=12000 found=0");
  EXPECT_GE(log_count("Setting up all handles"), 2u);
  EXPECT_EQ(hcall("wait 20000", 30000), "1") << wcall("srv state") << " groups asked " << received(REQ_GROUP_LIST) << "\n"
                                             << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
}

TEST_F(AlarmTask, AStopWaitsForTheCallsInProgress) {
  start_warden();
  ASSERT_EQ(start_host(), "SETUP 0");
  ASSERT_EQ(wcall("flood 50"), "OK flood 50 first=1 last=50");
  ASSERT_TRUE(eventually([&] { return hcall("active").rfind("n=50 ", 0) == 0; }));
  // Calls from four threads go on until the task is withdrawn; then they find no task.
  host.send("lookups 100000000");
  ASSERT_TRUE(host.quiet(300));
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 1), 0);
  // The calls' answer and the end of the service come from two threads, in either order.
  std::string a = hline(), b = hline();
  if (a == "ENDED") std::swap(a, b);
  EXPECT_EQ(a.rfind("lookups=", 0), 0u) << a;
  EXPECT_EQ(b, "ENDED");
  EXPECT_TRUE(host.reaped(10000));
}

}  // namespace altask_task_test
