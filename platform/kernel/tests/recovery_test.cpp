// A task process that dies never freezes its application: SIGKILL on a task holding the RTDB
// lock, holding it into a change wait, queued for it, or holding lock and critical section. The
// other tasks read and write again within a bound, and the killed task's name registers again
// at once. A stop or a deletion ends the lock waits too.
#include "kvk_testing.h"
#include "kvshm.h"

namespace recovery_test {

using namespace kvtest;
using namespace kvshm;

namespace {

// What the victim does before it is killed; `bystander` is a second live task that may take
// part (it holds the lock for the queued case).
struct KillCase {
  const char* what;
  std::vector<std::string> victim_cmds;     // answered before the kill
  std::string victim_last;                  // sent, not answered (blocks), "" none
  std::vector<std::string> holder_before;   // the bystander's calls before the victim's
  std::vector<std::string> holder_after;    // the bystander's calls after the kill
};

constexpr int kBoundMs = 2000;

}  // namespace

TEST(KernelRecovery, AKilledTaskNeverFreezesTheOthers) {
  const std::string lng = tag(5, 0), lng1 = tag(5, 1);
  const KillCase cases[] = {
      {"holding the lock", {"lock", "lock"}, "", {}, {}},
      {"holding the lock into a change wait", {"lock"}, "cwait 0 " + lng1, {}, {"write " + lng1 + " 77"}},
      {"queued for the lock", {}, "lock", {"lock"}, {"unlock"}},
      {"holding lock and critical section", {"lock"}, "crithang", {}, {}},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.what);
    App a;
    Proc victim(a.name, "U1"), holder(a.name, "U1"), other(a.name, "U3", "D2"), reader(a.name, "U1");
    ASSERT_TRUE(registered({{&victim, "VICTIM"}, {&holder, "HOLDER"}, {&other, "OTHER"}, {&reader, "READER"}}));
    for (const std::string& cmd : c.holder_before) ASSERT_EQ(holder.num(cmd), 0) << cmd;
    for (const std::string& cmd : c.victim_cmds) ASSERT_EQ(victim.num(cmd), 0) << cmd;
    if (!c.victim_last.empty()) {
      victim.send(c.victim_last);
      // It blocks (waits) or, for the critical section, answers and stays inside.
      if (c.victim_last == "crithang") ASSERT_EQ(Proc::result(victim.reply()), 0);
      else ASSERT_TRUE(victim.quiet(150));
    }
    victim.kill();
    for (const std::string& cmd : c.holder_after) EXPECT_EQ(holder.num(cmd, kBoundMs), 0) << cmd;
    // Every other task reads and writes again, within the bound.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(other.num("write " + lng + " 5", kBoundMs), 0);
    EXPECT_EQ(reader.call("read " + lng, kBoundMs), "= 0 0 5");
    EXPECT_EQ(holder.num("write " + lng + " 6", kBoundMs), 0);
    EXPECT_EQ(other.call("read " + lng, kBoundMs), "= 0 0 6");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(kBoundMs));
    // The lock works as before: taken, nested, handed over.
    EXPECT_EQ(reader.num("lock", kBoundMs), 0);
    other.send("lock");
    EXPECT_TRUE(other.quiet(100));
    EXPECT_EQ(reader.num("unlock"), 0);
    EXPECT_EQ(Proc::result(other.reply(kBoundMs)), 0);
    EXPECT_EQ(other.num("unlock"), 0);
    // The killed task starts again under its name, in its slot, without any repair.
    Proc again(a.name, "U1");
    EXPECT_EQ(again.num("reg VICTIM"), 1);
    EXPECT_EQ(again.num("lock", kBoundMs), 0);
    EXPECT_EQ(again.num("unlock"), 0);
    EXPECT_EQ(again.num("write " + lng + " 8", kBoundMs), 0);
  }
}

// The dead holder's record shows what a repair would leave: the lock taken away (errno 25,
// lock count 0), the lock with the waiter; the record stays registered for Statefix to see.
TEST(KernelRecovery, TakeOverFromADeadHolderKeepsTheRecord) {
  App a;
  Proc victim(a.name, "U1"), waiter(a.name, "U1");
  long vid = victim.num("reg VICTIM"), wid = waiter.num("reg WAITER");
  ASSERT_GT(vid, 0);
  ASSERT_GT(wid, 0);
  ASSERT_EQ(victim.num("lock"), 0);
  waiter.send("lock");
  ASSERT_TRUE(waiter.quiet(100));
  victim.kill();
  EXPECT_EQ(Proc::result(waiter.reply(kBoundMs)), 0);
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  INSTREC* in = kp<INSTREC>(u->inst_tab);
  TASKREC* v = &in[0].task[vid & 0xFF];
  TASKREC* w = &in[0].task[wid & 0xFF];
  EXPECT_EQ(+u->lockid, ka(w));
  EXPECT_EQ(+v->err, E_LOCKLOST);
  EXPECT_EQ(+v->lkct, 0);
  EXPECT_EQ(+v->stat & ST_REG, ST_REG);
  EXPECT_EQ(+u->linkid, 0u);
  EXPECT_EQ(+in[0].Sleep, 0u);
  ker_release_app();
  EXPECT_EQ(waiter.num("unlock"), 0);
}

// A registered name whose process lives is still refused; so is defining its entry.
TEST(KernelRecovery, ALiveTaskKeepsItsName) {
  App a;
  Proc p(a.name, "U1"), q(a.name, "U1");
  ASSERT_EQ(p.num("reg KEEP"), 1);
  EXPECT_EQ(q.num("reg KEEP"), -22);
  std::string err;
  EXPECT_EQ(kva_define_task(a.name, "U1", "", "KEEP", "", 0, 0, &err), KVA_E_BUSY);
  p.kill();
  // Dead now: the run manager may define the entry again, and the task registers in it.
  EXPECT_EQ(kva_define_task(a.name, "U1", "", "KEEP", "-x", 0, 0, &err), 1) << err;
  EXPECT_EQ(q.num("reg KEEP"), 1);
}

// Whether another task still runs, as a client that waits for its answers asks: a live task
// names its process; killed without deregistering it is registered but gone; started again under
// its name it is the same id with another process; an id nobody holds is no task.
TEST(KernelRecovery, AliveTellsARunningTaskFromAKilledOneAndItsNextRun) {
  App a;
  int16_t me = int16_t(kv_register_task_in("ASKER", "test", a.name.c_str(), "D1", "U1"));
  ASSERT_GT(me, 0);
  Proc p(a.name, "U1");
  long id = p.num("reg SERVER");
  ASSERT_GT(id, 0);
  uint32_t run = 0;
  EXPECT_EQ(kv_task_alive(me, int16_t(id), &run), 1);
  EXPECT_EQ(run, uint32_t(p.pid()));
  EXPECT_EQ(kv_task_alive(me, me, &run), 1);
  EXPECT_EQ(run, uint32_t(getpid()));
  p.kill();
  EXPECT_EQ(kv_task_alive(me, int16_t(id), &run), 0);
  EXPECT_EQ(run, 0u);
  Proc again(a.name, "U1");
  ASSERT_EQ(again.num("reg SERVER"), id);
  EXPECT_EQ(kv_task_alive(me, int16_t(id), nullptr), 1);
  EXPECT_EQ(kv_task_alive(me, int16_t(id), &run), 1);
  EXPECT_EQ(run, uint32_t(again.pid()));
  EXPECT_EQ(again.num("exit"), 0);
  EXPECT_EQ(kv_task_alive(me, int16_t(id), &run), -1);
  EXPECT_EQ(kv_get_errno(me), KV_E_NOTASK);
  EXPECT_EQ(kv_task_alive(me, -1, &run), -1);
  EXPECT_EQ(kv_exit_task(me), 0);
}

// A stop or a deletion wakes the tasks queued behind a holder that never lets go (errno 27); so
// does the stop request (signal 1) to one task.
TEST(KernelRecovery, StopAndDeleteEndTheLockWaits) {
  enum Mode { STOP, DELETE, SIGNAL };
  for (Mode m : {STOP, DELETE, SIGNAL}) {
    SCOPED_TRACE(m == STOP ? "stop" : m == DELETE ? "delete" : "signal 1");
    App a;
    Proc holder(a.name, "U1"), locker(a.name, "U1"), reader(a.name, "U3", "D2");
    ASSERT_TRUE(registered({{&holder, "HOLDER"}, {&locker, "LOCKER"}, {&reader, "READER"}}));
    ASSERT_EQ(holder.num("lock"), 0);
    locker.send("lock");
    reader.send("read " + tag(5, 0));
    ASSERT_TRUE(locker.quiet(100));
    ASSERT_TRUE(reader.quiet(50));
    std::string err;
    int rc = m == STOP ? kva_stop(a.name, &err) : m == DELETE ? kva_delete(a.name, &err) : kva_signal(a.name, "U1", "LOCKER", 1, &err);
    ASSERT_EQ(rc, 0) << err;
    std::vector<Proc*> woken = {&locker};
    if (m != SIGNAL) woken.push_back(&reader);
    for (Proc* p : woken) {
      std::string r = p->reply(kBoundMs);
      EXPECT_EQ(Proc::result(r), -1) << r;
      // After a deletion there is no task left to ask for its errno.
      if (m != DELETE) {
        EXPECT_EQ(Proc::err(r), KV_E_TERM) << r;
      }
    }
    if (m == SIGNAL) {
      EXPECT_TRUE(reader.quiet(100));  // not asked to stop: it waits on
    }
    if (m == STOP) {
      // Asked to stop before, a task waits for the lock a bounded time only.
      auto t0 = std::chrono::steady_clock::now();
      std::string r = locker.call("lock", 2 * int(STOP_LOCK_WAIT_MS));
      EXPECT_EQ(Proc::err(r), KV_E_TERM) << r;
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(STOP_LOCK_WAIT_MS - 100));
    }
    if (m != DELETE) {
      // The holder still has the lock and ends in order; a waiter left gets the lock.
      EXPECT_EQ(holder.num("unlock"), 0);
      if (m == SIGNAL) {
        EXPECT_EQ(reader.reply(kBoundMs), "= 0 0 0");
      }
      EXPECT_EQ(holder.num("exit"), 0);
    }
  }
}

}  // namespace recovery_test
