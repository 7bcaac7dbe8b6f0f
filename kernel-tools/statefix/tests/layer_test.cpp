// What Statefix needs of the shared-memory layer: a bounded entry into a critical section
// that another process holds, and the registering process's identity.
#include "sf_testing.h"

using namespace sftest;
using namespace kvshm;

TEST(SfLayer, TimedEntryIntoAHeldSection) {
  Live live;
  ASSERT_GE(live.app.slot, 0);
  live.start("U1", "PILOT");
  live.start("U1", "HANGER");
  live.task(1).send("crithang");
  ASSERT_EQ(live.task(1).reply(), "= 0 0");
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
  ASSERT_GE(live.app.slot, 0);
  live.start("U1", "PILOT");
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
