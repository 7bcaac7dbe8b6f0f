// What Statefix needs of the shared-memory layer: a bounded entry into a critical section
// that another process holds, the registering process's identity, a task deactivated while
// it slept, and the removal of every object of an application.
#include "sf_testing.h"

namespace layer_test {

using namespace sftest;
using namespace kvshm;

TEST(SfLayer, TimedEntryIntoAHeldSection) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "HANGER"}}));
  ASSERT_TRUE(live.hang_in_section(1));
  ASSERT_TRUE(ker_find_app(live.app.name.c_str()));
  ker_open_mutexes();
  uint32_t t0 = sf_ticks();
  EXPECT_EQ(ker_enter_critical_timed(-1, 100), 1);
  uint32_t spent = sf_ticks() - t0;
  EXPECT_GE(spent, 90u);
  EXPECT_LT(spent, 2000u);
  EXPECT_EQ(uint32_t(ker_attached()->crit_err_code), 0u) << "a timeout is no malfunction of the section";
  // Its holder dies inside: the next entry takes the abandoned section over.
  live.task(1).kill();
  EXPECT_EQ(ker_enter_critical_timed(-1, 1000), 0);
  EXPECT_EQ(uint32_t(ker_attached()->crit_owner_pid), ker_getpid());
  EXPECT_EQ(uint32_t(ker_attached()->crit_nest), 1u);
  ker_leave_critical(-1);
  ker_release_app();
}

TEST(SfLayer, RegistrationRecordsTheProcess) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}}));
  int id = live.start("U1", "ONE");
  pid_t pid = live.task(1).pid();
  uint64_t start = ker_proc_start(uint32_t(pid));
  ASSERT_NE(start, 0u);
  {
    ASSERT_TRUE(ker_find_app(live.app.name.c_str()));
    const TASKREC& t = ker_instance(id >> 8)->task[id & 0xFF];
    EXPECT_EQ(uint32_t(t.pid), uint32_t(pid));
    EXPECT_EQ(uint64_t(t.reg_start), start);
    ker_release_app();
  }
  EXPECT_TRUE(sf_proc_exists(uint32_t(pid), start));
  EXPECT_FALSE(sf_proc_exists(uint32_t(pid), start + 1)) << "another process under the same id";
  EXPECT_EQ(live.task(1).num("exit"), 0);
  {
    ASSERT_TRUE(ker_find_app(live.app.name.c_str()));
    EXPECT_EQ(uint64_t(ker_instance(id >> 8)->task[id & 0xFF].reg_start), 0u);
    ker_release_app();
  }
  // A process that has ended is gone even before its parent reaps it.
  pid_t z = fork();
  if (z == 0) _exit(0);
  char state = 0;
  for (int i = 0; i < 200 && state != 'Z'; i++) {
    usleep(5000);
    ker_proc_start(uint32_t(z), &state);
  }
  EXPECT_EQ(state, 'Z');
  EXPECT_FALSE(sf_proc_exists(uint32_t(z)));
  int st;
  waitpid(z, &st, 0);
  EXPECT_EQ(ker_proc_start(uint32_t(z)), 0u);
  EXPECT_EQ(ker_proc_start(0), 0u);
}

// A queued task that a repair deactivates and wakes returns from its lock call without the
// lock, instead of queueing itself again where nobody would ever wake it.
TEST(SfLayer, DeactivatedSleeperDoesNotTakeTheLock) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}}));
  int holder = live.start("U1", "HOLDER");
  int sleeper = live.start("U1", "SLEEPER");
  ASSERT_EQ(live.task(1).num("lock"), 0);
  live.task(2).send("lock");
  ASSERT_TRUE(wait_req(live.app, sleeper, RQ_LOCK));
  {
    UGD* u = ker_find_app(live.app.name.c_str());
    ASSERT_TRUE(u);
    ker_open_mutexes();
    ASSERT_EQ(ker_enter_critical(-1), 0);
    TASKREC* t = &ker_instance(0)->task[sleeper & 0xFF];
    EXPECT_TRUE(ker_unqueue(t));
    ker_deregister(t);
    ker_leave_critical(-1);
    EXPECT_EQ(ker_wake_task(-3, int16_t(sleeper)), 0);
    ker_release_app();
  }
  EXPECT_EQ(live.task(2).reply(5000).substr(0, 4), "= -1");
  EXPECT_EQ(live.task(1).num("unlock"), 0);
  {
    UGD* u = ker_find_app(live.app.name.c_str());
    ASSERT_TRUE(u);
    EXPECT_EQ(uint32_t(u->lockid), 0u);
    EXPECT_EQ(uint32_t(u->linkid), 0u);
    ker_release_app();
  }
  (void)holder;
}

TEST(SfLayer, UnlinkEveryObjectOfAnApplication) {
  TempDir d;
  App a(d.path);
  ASSERT_GE(a.slot, 0);
  std::vector<std::string> before = kva_objects(a.name, -1);
  EXPECT_GE(before.size(), 2u);  // segments and the SYNC object, besides the main section
  uint32_t maxsegs;
  {
    UGD* u = ker_find_app(a.name.c_str());
    ASSERT_TRUE(u);
    maxsegs = u->maxsegs;
    ker_release_app();
  }
  // Another application's section in the slot is never touched.
  EXPECT_EQ(ker_unlink_app("SOMEONE_ELSE", a.slot, maxsegs), 0);
  EXPECT_NE(ker_find_app(a.name.c_str()), nullptr);
  ker_release_app();
  EXPECT_EQ(ker_unlink_app(a.name.c_str(), a.slot, maxsegs), 0);
  EXPECT_TRUE(kva_objects(a.name, -1).empty());
  EXPECT_EQ(ker_find_app(a.name.c_str()), nullptr);
  int err = 0;
  EXPECT_EQ(ker_unlink_app(a.name.c_str(), a.slot, maxsegs, &err), 0) << "nothing left is no failure";
  EXPECT_EQ(err, 0);
}

}  // namespace layer_test
