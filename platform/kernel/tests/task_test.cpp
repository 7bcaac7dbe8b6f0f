// Task calls across real processes: registration codes, slots after exit, the serial of each
// registration, the task info record, the RTDB lock hand-over, a critical-section holder killed
// inside, signals and the termination test.
#include "kvk_testing.h"
#include "kvshm.h"

namespace task_test {

using namespace kvtest;
using namespace kvshm;

TEST(KernelTask, RegistrationCodes) {
  App a;
  Proc p(a.name, "U1");
  struct Case {
    std::string cmd;
    long want;
  } cases[] = {
      {"regin T1 - D1 U1", -10},
      {"regin T1 " + a.name + " D1 U_1_x", -5},
      {"regin '' " + a.name + " D1 U1", -13},
      {"regin T1 " + a.name + " D1 ''", -14},
      {"regin T1 NOSUCHAPP D1 U1", -4},
      {"regin T1 " + a.name + " D2 U1", -5},  // U1 is a user of D1 only
      {"regin T1 " + a.name + " d1 u1", 1},   // names compare without case; slot 0 is the run manager's
      {"regin t1 " + a.name + " D1 U1", -22},
      {"regin T2 " + a.name + " D2 U3", 2 * 256 + 1},  // U3 is instance 2: instances go through the domains in order
  };
  for (const Case& c : cases) EXPECT_EQ(p.num(c.cmd), c.want) << c.cmd;
  // Blanks inside a name (checked before anything is attached).
  EXPECT_EQ(kv_register_task_in("T1", "d", a.name.c_str(), "D1", "U 1"), -10);
  EXPECT_EQ(kv_register_task_in("T1", "d", a.name.c_str(), "D\t1", "U1"), -10);
  EXPECT_EQ(kv_register_task_in("T1", "d", "A B", "D1", "U1"), -10);
  for (int i = 2; i <= 30; i++) ASSERT_EQ(p.num("regin X" + std::to_string(i) + " " + a.name + " D1 U1"), i);
  EXPECT_EQ(p.num("regin LAST " + a.name + " D1 U1"), -12);
}

TEST(KernelTask, ReRegistrationTakesTheSameSlot) {
  App a;
  Proc p(a.name, "U2");
  long id = p.num("reg ALPHA");
  long beta = p.num("reg BETA");
  ASSERT_EQ(id, 1 * 256 + 1);
  ASSERT_EQ(beta, 1 * 256 + 2);
  EXPECT_EQ(p.num("use " + std::to_string(id)), 0);
  EXPECT_EQ(p.num("exit"), 0);
  EXPECT_EQ(p.num("term"), 1);  // no longer a task of this process
  Proc q(a.name, "U2");
  EXPECT_EQ(q.num("reg alpha"), id);
  // The old process cannot act under the id that another process holds now.
  EXPECT_EQ(p.num("lock"), -1);
}

// Each registration of a name takes a new serial, though the id stays the same: after an exit in
// the same process and after a process was killed; the same registration keeps its serial.
TEST(KernelTask, EachRegistrationTakesANewSerial) {
  App a;
  Proc obs(a.name, "U1"), p(a.name, "U1");
  ASSERT_TRUE(registered({{&obs, "OBSERVER"}}));
  long id = -1;
  auto serial = [&] {
    std::string r = obs.call("serial ALPHA");
    unsigned long s = 0;
    int e = 0;
    EXPECT_EQ(std::sscanf(r.c_str(), "= %ld %d %lu", &id, &e, &s), 3) << r;
    return uint32_t(s);
  };
  ASSERT_EQ(obs.call("serial ALPHA"), "= -1 " + std::to_string(KV_E_NOTASK) + " 0");
  long alpha = p.num("reg ALPHA");
  ASSERT_GT(alpha, 0);
  uint32_t first = serial();
  EXPECT_EQ(id, alpha);
  EXPECT_NE(first, 0u);
  EXPECT_EQ(obs.call("serial alpha"), obs.call("serial ALPHA"));  // names compare without case
  EXPECT_EQ(serial(), first);
  EXPECT_EQ(obs.num("find ALPHA"), alpha);

  EXPECT_EQ(p.num("exit"), 0);
  EXPECT_EQ(obs.num("serial ALPHA"), -1);
  ASSERT_EQ(p.num("reg ALPHA"), alpha);
  uint32_t second = serial();
  EXPECT_EQ(id, alpha);
  EXPECT_NE(second, first);

  p.kill();
  Proc q(a.name, "U1");
  ASSERT_EQ(q.num("reg ALPHA"), alpha);
  uint32_t third = serial();
  EXPECT_EQ(id, alpha);
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
}

TEST(KernelTask, TaskInfoAndEnvironment) {
  App a;
  std::string err;
  uint32_t st = make_tag(2, 3), mt = make_tag(4, 1);
  int id = kva_define_task(a.name, "U3", "", "WORKER", "-d5 -x", st, mt, &err);
  ASSERT_EQ(id, 2 * 256 + 1) << err;
  Proc p(a.name, "U3", "D2");
  ASSERT_EQ(p.num("reg WORKER"), id);
  std::string r = p.call("info");
  EXPECT_EQ(r, "= 0 0 2:3 4:1 [/tmp/kvapp-" + a.name + "] [/opt/korvane] [-d5 -x] [WORKER]");
  EXPECT_EQ(p.call("env KVUSER"), "= 1 0 [U3]");
  EXPECT_EQ(p.call("env KV_NO_SUCH_NAME"), "= 0 0 []");
  EXPECT_EQ(p.call("env KVAPP"), "= 1 0 [/tmp/kv]");  // cut to the buffer
  EXPECT_EQ(p.num("find WORKER"), id);
  EXPECT_EQ(p.num("find NOBODY"), -1);
}

TEST(KernelTask, LockIsHandedOverThroughTheSleepQueue) {
  App a;
  Proc p1(a.name, "U1"), p2(a.name, "U1");
  long id1 = p1.num("reg ONE"), id2 = p2.num("reg TWO");
  ASSERT_GT(id1, 0);
  ASSERT_GT(id2, 0);
  EXPECT_EQ(p1.num("lock"), 0);
  EXPECT_EQ(p1.num("lock"), 0);  // nests
  p2.send("lock");
  EXPECT_TRUE(p2.quiet(300));
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  ker_open_mutexes();
  INSTREC* in = kp<INSTREC>(u->inst_tab);
  TASKREC* t1 = &in[0].task[id1 & 0xFF];
  TASKREC* t2 = &in[0].task[id2 & 0xFF];
  EXPECT_EQ(+u->lockid, ka(t1));
  EXPECT_EQ(+t1->lkct, 2);
  EXPECT_EQ(+t2->req, RQ_LOCK);
  EXPECT_EQ(+u->linkid, ka(t2));
  EXPECT_EQ(+in[0].Sleep & t2->taskbit, t2->taskbit);
  EXPECT_EQ(+in[0].Lock & t2->taskbit, t2->taskbit);
  EXPECT_EQ(p1.num("unlock"), 0);
  EXPECT_TRUE(p2.quiet(200));  // still nested
  EXPECT_EQ(p1.num("unlock"), 0);
  EXPECT_EQ(Proc::result(p2.reply()), 0);
  EXPECT_EQ(+u->lockid, ka(t2));
  EXPECT_EQ(+t2->req, 0);
  EXPECT_EQ(+u->linkid, 0u);
  EXPECT_EQ(+in[0].Sleep, 0u);
  // Unlock without the lock, then a clean release.
  std::string r = p1.call("unlock");
  EXPECT_EQ(Proc::result(r), -1);
  EXPECT_EQ(Proc::err(r), 23);
  EXPECT_EQ(p2.num("unlock"), 0);
  EXPECT_EQ(+u->lockid, 0u);
  EXPECT_EQ(+t2->lkct, 0);
  ker_release_app();
}

TEST(KernelTask, HolderKilledInsideTheCriticalSection) {
  App a;
  Proc p1(a.name, "U1"), p2(a.name, "U1");
  ASSERT_TRUE(registered({{&p1, "ONE"}, {&p2, "TWO"}}));
  EXPECT_EQ(p1.num("crithang"), 0);
  p2.send("crit");
  EXPECT_TRUE(p2.quiet(200));  // blocked behind the holder
  p1.kill();
  EXPECT_EQ(Proc::result(p2.reply()), 0);
  EXPECT_EQ(p2.num("lock"), 0);
  EXPECT_EQ(p2.num("unlock"), 0);
}

TEST(KernelTask, SignalsAreDeliveredAndMasked) {
  App a;
  Proc s(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&s, "SENDER"}, {&r, "RECEIVER"}}));
  EXPECT_EQ(Proc::err(r.call("getsig")), 33);
  EXPECT_EQ(s.num("sig RECEIVER 5"), 0);
  EXPECT_EQ(Proc::err(r.call("getsig")), 33);  // only signals 0 and 1 are allowed at first
  EXPECT_EQ(r.num("mask 5 0"), 1);               // was blocked
  EXPECT_EQ(r.num("mask 7 0"), 1);
  EXPECT_EQ(s.num("sig RECEIVER 7"), 0);
  EXPECT_EQ(r.num("getsig"), 5);                 // the lowest first
  EXPECT_EQ(r.num("getsig"), 7);
  EXPECT_EQ(Proc::err(r.call("getsig")), 33);
  EXPECT_EQ(Proc::err(s.call("sig NOBODY 5")), 41);
  // An allowed signal ends a wait; a blocked one does not.
  EXPECT_EQ(r.num("mask 9 1"), 1);
  r.send("wait");
  EXPECT_TRUE(r.quiet(200));
  EXPECT_EQ(s.num("sig RECEIVER 9"), 0);
  EXPECT_TRUE(r.quiet(300));
  EXPECT_EQ(s.num("sig RECEIVER 5"), 0);
  std::string w = r.reply();
  EXPECT_EQ(Proc::result(w), -1);
  EXPECT_EQ(Proc::err(w), 34);
  EXPECT_EQ(r.num("getsig"), 5);
  EXPECT_EQ(r.num("mask 9 0"), 1);
  EXPECT_EQ(r.num("getsig"), 9);  // stayed pending while blocked
}

TEST(KernelTask, TestTermAfterStop) {
  App a;
  Proc p(a.name, "U1"), q(a.name, "U3", "D2");
  ASSERT_TRUE(registered({{&p, "ONE"}, {&q, "TWO"}}));
  EXPECT_EQ(p.num("term"), 0);
  EXPECT_EQ(p.num("term 0"), 0);  // the kernel runs
  q.send("wait");
  EXPECT_TRUE(q.quiet(200));
  std::string err;
  ASSERT_EQ(kva_stop(a.name, &err), 0) << err;
  std::string w = q.reply();
  EXPECT_EQ(Proc::result(w), -1);
  EXPECT_EQ(Proc::err(w), 27);
  EXPECT_EQ(p.num("term"), 1);
  EXPECT_EQ(q.num("term"), 1);
  EXPECT_EQ(p.num("getsig"), 1);
  EXPECT_EQ(p.num("term"), 1);  // taking signal 1 does not undo the stop
  ASSERT_EQ(kva_delete(a.name, &err), 0) << err;
  EXPECT_NE(p.num("term 0"), 0);  // the kernel is gone
}

TEST(KernelTask, ExitOfTheRunManagerSlotKeepsItRegistered) {
  App a;
  Proc p(a.name, "U1");
  EXPECT_EQ(p.num("reg PILOT"), 0);
  EXPECT_EQ(p.num("exit"), 0);
  EXPECT_EQ(p.num("term"), 0);
}

// A task may manage its own application (define a task, signal, stop): its process stays
// attached and its next kernel calls still work.
TEST(KernelTask, ManagingItsOwnApplicationKeepsTheTaskAttached) {
  App a;
  ASSERT_GE(a.slot, 0);
  int id = kv_register_task_in("SELF", "test", a.name.c_str(), "D1", "U1");
  ASSERT_GT(id, 0);
  int16_t me = int16_t(id);
  std::string err;
  const uint32_t lng = 5;  // type 5, element 0
  int32_t v = 42, back = 0;
  ASSERT_EQ(kv_write(me, &lng, 1, &v), 0);
  EXPECT_GT(kva_define_task(a.name, "U1", "", "LATER", "", 0, 0, &err), 0) << err;
  EXPECT_EQ(kva_signal(a.name, "U1", "SELF", 5, &err), 0) << err;
  ASSERT_NE(ker_attached(), nullptr);
  EXPECT_EQ(kv_read(me, &lng, 1, &back), 0);
  EXPECT_EQ(back, 42);
  EXPECT_EQ(kva_stop(a.name, &err), 0) << err;
  EXPECT_EQ(kv_test_term(me), 1);
  EXPECT_EQ(kv_exit_task(me), 0);
}

}  // namespace task_test
