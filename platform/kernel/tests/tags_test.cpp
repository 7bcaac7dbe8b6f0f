// Tags across processes: values of every kind, who gets flagged by a write, one consistent
// snapshot over several tags, change reads and waits (no lost wake-up), waits that give up
// the RTDB lock, message texts of every length, and the state rules on live memory.
#include "kvk_check.h"
#include "kvk_testing.h"

namespace tags_test {

using namespace kvtest;

namespace {
// Tags of the standard definition.
const std::string DIG = "1:0", ANA = "2:1", FLT = "3:2", MSG = "4:3", LNG = "5:1", DIG2 = "1:5";
}  // namespace

TEST(KernelTags, ValuesOfEveryKindRoundTrip) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  struct Case {
    std::string tag, value, read;
  } cases[] = {
      {DIG, "5", "1"},  // digital values are 0 or 1
      {DIG, "0", "0"},
      {ANA, "-1234", "-1234"},
      {FLT, "2.5e-3", "0.0025"},
      {LNG, "-2000000000", "-2000000000"},
      {MSG, "pump 3 running", "14 pump 3 running"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(w.num("write " + c.tag + " " + c.value), 0) << c.tag;
    EXPECT_EQ(r.call("read " + c.tag), "= 0 0 " + c.read) << c.tag;
  }
  std::string bad = w.call("write 9:0 1");
  EXPECT_EQ(Proc::err(bad), 8);
  EXPECT_EQ(Proc::err(w.call("write 1:8 1")), 8);  // element beyond the count
  EXPECT_EQ(Proc::err(w.call("write 6:0 1")), 40); // a mailbox is written with the mailbox calls
  EXPECT_EQ(Proc::err(r.call("read 0:0")), 8);     // reference 0 names no tag
}

TEST(KernelTags, WritesFlagTheOtherTasksOnly) {
  App a;
  Proc w(a.name, "U1"), r1(a.name, "U1"), r2(a.name, "U3", "D2");
  long wid = w.num("reg WRITER");
  long id1 = r1.num("reg R1");
  ASSERT_GT(r2.num("reg R2"), 0);
  ASSERT_GT(wid, 0);
  struct Case {
    std::string cmd;
    bool flagged;  // for the readers
  } cases[] = {
      {"write " + LNG + " 7", true},
      {"write " + LNG + " 7", false},  // same value: no change
      {"fwrite " + LNG + " 7", true},  // forced: always
      {"write " + MSG + " abc", true},
      {"write " + MSG + " abc", false},
      {"write " + MSG + " abd", true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(w.num(c.cmd), 0) << c.cmd;
    std::string tg = c.cmd.substr(c.cmd.find(' ') + 1, 3);
    for (Proc* p : {&r1, &r2}) EXPECT_EQ(p->num("cread 0 " + tg) == 0, c.flagged) << c.cmd;
    EXPECT_EQ(Proc::err(w.call("cread 0 " + tg)), 11) << "the writer's own flag: " << c.cmd;
  }
  // A per-instance tag flags only the writer's instance.
  ASSERT_EQ(w.num("write " + ANA + " 3"), 0);
  EXPECT_EQ(r1.num("cread 0 " + ANA), 0);
  EXPECT_EQ(Proc::err(r2.call("cread 0 " + ANA)), 11);
  EXPECT_EQ(r2.call("read " + ANA), "= 0 0 0");  // its own copy
  // kv_test_chng sees what the other task has not read yet.
  ASSERT_EQ(w.num("write " + DIG + " 1"), 0);
  EXPECT_EQ(w.call("testchng " + std::to_string(id1) + " " + DIG), "= 0 0 1");
  EXPECT_EQ(r1.num("cread 0 " + DIG), 0);
  EXPECT_EQ(w.call("testchng " + std::to_string(id1) + " " + DIG), "= 0 0 0");
  EXPECT_EQ(Proc::err(w.call("testchng 300 " + DIG)), 41);
  // Own flags set and cleared by hand.
  EXPECT_EQ(r1.num("setchng " + DIG2), 0);
  EXPECT_EQ(r1.call("cread 0 " + DIG2), "= 0 0 0 0");
  EXPECT_EQ(r1.num("setchng " + DIG2), 0);
  EXPECT_EQ(r1.num("clrchng " + DIG2), 0);
  EXPECT_EQ(Proc::err(r1.call("cread 0 " + DIG2)), 11);
}

TEST(KernelTags, ChangeReadReportsTheNextFlaggedTagAtOrAfterThePosition) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  for (const char* t : {"1:1", "1:3", "1:6"}) ASSERT_EQ(w.num(std::string("write ") + t + " 1"), 0);
  std::string list = " 1:0 1:1 1:2 1:3 1:4 1:5 1:6";
  EXPECT_EQ(r.call("cread 2" + list), "= 0 0 3 1");  // at or after position 2
  EXPECT_EQ(r.call("cread 4" + list), "= 0 0 6 1");
  EXPECT_EQ(Proc::err(r.call("cread 4" + list)), 11);  // no wrap
  EXPECT_EQ(r.call("cread 0" + list), "= 0 0 1 1");
  EXPECT_EQ(Proc::err(r.call("cread 0" + list)), 11);  // each report cleared its flag
}

TEST(KernelTags, ChangeWaitWakesOnAChangeAndNeverMissesOne) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  r.send("cwait 0 " + LNG + " " + DIG);
  EXPECT_TRUE(r.quiet(200));
  ASSERT_EQ(w.num("write " + DIG + " 1"), 0);
  EXPECT_EQ(r.reply(), "= 0 0 1 1");
  // A change made between the reader's scan and its wait is not lost.
  EXPECT_EQ(Proc::err(r.call("cread 0 " + LNG)), 11);
  ASSERT_EQ(w.num("write " + LNG + " 99"), 0);
  EXPECT_EQ(r.call("cwait 0 " + LNG, 2000), "= 0 0 0 99");
  // Many round trips between two processes, each waiting for the other's write.
  Proc p1(a.name, "U1"), p2(a.name, "U1");
  ASSERT_TRUE(registered({{&p1, "PING"}, {&p2, "PONG"}}));
  p2.send("pingpong 5:2 5:3 2000 0");
  p1.send("pingpong 5:3 5:2 2000 1");
  EXPECT_EQ(p1.reply(30000), "= 0 0 4001");
  EXPECT_EQ(p2.reply(30000), "= 0 0 4000");
}

TEST(KernelTags, MultiTagReadIsOneSnapshot) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  w.send("pairwrite 5:0 5:3 20000");
  r.send("pairread 5:0 5:3 20000");
  EXPECT_EQ(r.reply(30000), "= 0 0 0");
  EXPECT_EQ(w.reply(30000), "= 0 0 0");
}

TEST(KernelTags, WaitsUnderTheLockReleaseItAndRestoreTheNesting) {
  App a;
  Proc h(a.name, "U1"), w(a.name, "U1");
  long hid = h.num("reg HOLDER");
  ASSERT_GT(hid, 0);
  ASSERT_GT(w.num("reg WRITER"), 0);
  ASSERT_EQ(h.num("lock"), 0);
  ASSERT_EQ(h.num("lock"), 0);
  for (const char* wait : {"cwait 0 5:1", "wait"}) {
    if (std::string(wait) == "wait") {
      ASSERT_EQ(h.num("setwait 5:1"), 0);
    }
    h.send(wait);
    EXPECT_TRUE(h.quiet(200)) << wait;
    // The writer gets through: the lock was given up for the wait.
    ASSERT_EQ(w.num("fwrite 5:1 4", 2000), 0) << wait;
    EXPECT_EQ(Proc::result(h.reply()), 0) << wait;
    UGD* u = ker_find_app(a.name.c_str());
    ASSERT_NE(u, nullptr);
    TASKREC* t = &kp<INSTREC>(u->inst_tab)[0].task[hid & 0xFF];
    EXPECT_EQ(+t->lkct, 2) << wait;
    EXPECT_EQ(+u->lockid, ka(t)) << wait;
    EXPECT_TRUE(check_tasks(u).empty());
    ker_release_app();
    // And it is held again: another writer waits until both unlocks.
    w.send("fwrite 5:1 5");
    EXPECT_TRUE(w.quiet(200)) << wait;
    ASSERT_EQ(h.num("unlock"), 0);
    EXPECT_TRUE(w.quiet(100)) << wait;
    ASSERT_EQ(h.num("unlock"), 0);
    EXPECT_EQ(Proc::result(w.reply()), 0) << wait;
    ASSERT_EQ(h.num("lock"), 0);
    ASSERT_EQ(h.num("lock"), 0);
    if (std::string(wait) == "wait") {
      EXPECT_EQ(h.num("clrwait 5:1"), 0);
    } else {
      EXPECT_EQ(h.num("cread 0 5:1"), 0);  // the second write's flag
    }
  }
}

TEST(KernelTags, ChangeWaitEndsOnStopAndOnAnAllowedSignal) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  EXPECT_EQ(r.num("mask 16 0"), 1);
  r.send("cwait 0 " + LNG);
  EXPECT_TRUE(r.quiet(200));
  EXPECT_EQ(w.num("sig READER 16"), 0);
  EXPECT_EQ(Proc::err(r.reply()), 34);
  EXPECT_EQ(r.num("getsig"), 16);
  // Signal 1 masked: the wait goes on through a stop; allowed again, it ends with 27.
  EXPECT_EQ(r.num("mask 1 1"), 0);
  r.send("cwait 0 " + LNG);
  std::string err;
  ASSERT_EQ(kva_stop(a.name, &err), 0);
  EXPECT_TRUE(r.quiet(300));
  ASSERT_EQ(w.num("write " + LNG + " 3"), 0);
  EXPECT_EQ(r.reply(), "= 0 0 0 3");
  EXPECT_EQ(r.num("mask 1 0"), 1);
  EXPECT_EQ(Proc::err(r.call("cwait 0 " + LNG)), 27);
  EXPECT_EQ(Proc::err(r.call("wait")), 27);
}

TEST(KernelTags, ChangeWaitWithATimeLimit) {
  App a;
  Proc h(a.name, "U1"), w(a.name, "U1");
  long hid = h.num("reg HOLDER");
  ASSERT_GT(hid, 0);
  ASSERT_GT(w.num("reg WRITER"), 0);
  // Nothing flagged: the wait gives up after its time, at once for 0.
  for (int ms : {0, 300}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Proc::err(h.call("cwaitfor " + std::to_string(ms) + " 0 " + LNG, 5000)), KV_E_TIMEOUT) << ms;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, ms) << ms;
    EXPECT_LT(took, ms + 2000) << ms;
  }
  // A change within the time ends it with the value; one flagged before counts with limit 0.
  h.send("cwaitfor 5000 0 " + DIG + " " + LNG);
  EXPECT_TRUE(h.quiet(200));
  ASSERT_EQ(w.num("write " + LNG + " 12"), 0);
  EXPECT_EQ(h.reply(), "= 0 0 1 12");
  ASSERT_EQ(w.num("write " + LNG + " 13"), 0);
  EXPECT_EQ(h.call("cwaitfor 0 0 " + LNG), "= 0 0 0 13");
  // Under the lock, nested twice: the lock is given up for the wait and held again after the
  // time-out, with its nesting; also when another task holds it as the time runs out.
  ASSERT_EQ(h.num("lock"), 0);
  ASSERT_EQ(h.num("lock"), 0);
  for (bool other_holds : {false, true}) {
    h.send("cwaitfor 400 0 " + LNG);
    EXPECT_TRUE(h.quiet(100)) << other_holds;
    if (other_holds) {
      ASSERT_EQ(w.num("lock", 2000), 0);
      EXPECT_TRUE(h.quiet(600));  // its time is up, but the lock is the writer's
      ASSERT_EQ(w.num("unlock"), 0);
    }
    EXPECT_EQ(Proc::err(h.reply()), KV_E_TIMEOUT) << other_holds;
    UGD* u = ker_find_app(a.name.c_str());
    ASSERT_NE(u, nullptr);
    TASKREC* t = &kp<INSTREC>(u->inst_tab)[0].task[hid & 0xFF];
    EXPECT_EQ(+t->lkct, 2) << other_holds;
    EXPECT_EQ(+u->lockid, ka(t)) << other_holds;
    EXPECT_EQ(+t->req, 0) << other_holds;
    EXPECT_TRUE(check_tasks(u).empty());
    ker_release_app();
  }
  w.send("fwrite " + LNG + " 5");
  EXPECT_TRUE(w.quiet(200));
  ASSERT_EQ(h.num("unlock"), 0);
  ASSERT_EQ(h.num("unlock"), 0);
  EXPECT_EQ(Proc::result(w.reply()), 0);
  // Without the lock after a time-out: nothing of the wait is left behind.
  EXPECT_EQ(h.call("cwaitfor 100 0 " + LNG), "= 0 0 0 5");
  EXPECT_EQ(Proc::err(h.call("cwaitfor 100 0 " + LNG)), KV_E_TIMEOUT);
  ASSERT_EQ(w.num("write " + LNG + " 6"), 0);
  EXPECT_EQ(h.call("cwait 0 " + LNG, 2000), "= 0 0 0 6");
}

// The wait for the armed tags with a time limit: it gives up after its time (at once for 0),
// ends with a change of an armed tag within it, and sees one flagged before it began.
TEST(KernelTags, ArmedWaitWithATimeLimit) {
  App a;
  Proc h(a.name, "U1"), w(a.name, "U1");
  ASSERT_GT(h.num("reg HOLDER"), 0);
  ASSERT_GT(w.num("reg WRITER"), 0);
  ASSERT_EQ(h.num("setwait " + LNG), 0);
  for (int ms : {0, 300}) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Proc::err(h.call("waitfor " + std::to_string(ms), 5000)), KV_E_TIMEOUT) << ms;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, ms) << ms;
    EXPECT_LT(took, ms + 2000) << ms;
  }
  h.send("waitfor 5000");
  EXPECT_TRUE(h.quiet(200));
  ASSERT_EQ(w.num("write " + LNG + " 12"), 0);
  EXPECT_EQ(Proc::result(h.reply()), 0);
  EXPECT_EQ(h.num("waitfor 0"), 0);  // still flagged: the wait does not take the flag
  ASSERT_EQ(h.num("clrchng " + LNG), 0);
  EXPECT_EQ(Proc::err(h.call("waitfor 100")), KV_E_TIMEOUT);
  ASSERT_EQ(h.num("clrwait " + LNG), 0);
}

TEST(KernelTags, MessageTextsOfEveryLength) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  std::string alpha;
  for (int i = 0; i < 130; i++) alpha += char('a' + i % 26);
  for (int n = 0; n <= 120; n++) {
    ASSERT_EQ(w.num("write " + MSG + " #" + std::to_string(n)), 0) << n;
    ASSERT_EQ(r.call("read " + MSG + " 120"), "= 0 0 " + std::to_string(n) + " " + alpha.substr(0, size_t(n))) << n;
  }
  // Longer than the tag holds: cut to its 120 bytes; a smaller buffer gets what fits.
  ASSERT_EQ(w.num("write " + MSG + " #130"), 0);
  EXPECT_EQ(r.call("read " + MSG + " 200"), "= 0 0 120 " + alpha.substr(0, 120));
  EXPECT_EQ(r.call("read " + MSG + " 10"), "= 0 0 10 " + alpha.substr(0, 10));
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(check_memory(u).empty());
  ker_release_app();
}

}  // namespace tags_test
