// Repairs with real processes: the statefix program (-a -r) on a live application whose
// tasks are killed, hang or hold the lock; and the termination safeguards in this process.
#include "sf_testing.h"

namespace repair_test {

using namespace sftest;
using namespace kvshm;

namespace {

std::map<std::string, std::string> env_for(const Home& h, const App& a, const char* second = "20") {
  return {{"KVHOME", h.path}, {"KVAPP", a.dir}, {"KVNAME", a.name}, {"STATEFIX_SECOND_MS", second}, {"KVPATH", ""}};
}

// The live task record of an id, read (or changed) from this process.
struct Attached {
  UGD* u = nullptr;
  explicit Attached(const App& a) {
    u = ker_find_app(a.name.c_str());
    if (u) ker_open_mutexes();
  }
  ~Attached() {
    if (u) ker_release_app();
  }
  TASKREC* task(int id) { return &ker_instance(id >> 8)->task[id & 0xFF]; }
};

// `statefix -a -r` on the application with a dump file; the outcome, and the report into *rep.
Outcome repair_run(const Home& home, const Live& live, std::string* rep) {
  std::string dump = live.dir.path + "/dump.txt";
  Outcome r = run_statefix({"-a", "-r", dump}, env_for(home, live.app));
  *rep = slurp(dump);
  return r;
}

bool process_ended(pid_t pid) {
  char state = 0;
  ker_proc_start(uint32_t(pid), &state);
  return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace

// A task dies holding the lock while no task waits for it (a waiter would take the lock over from
// the dead holder by itself, in the kernel): the repair takes the lock away and cleans up.
TEST(SfRepair, TaskKilledHoldingTheLock) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "A"}, {"U1", "B"}, {"U1", "C"}}));
  ASSERT_TRUE(live.sleep_in_read(3, "1:0"));
  ASSERT_EQ(live.task(1).num("lock"), 0);
  live.task(1).kill();  // A dies holding the lock

  std::string dump = live.dir.path + "/dump.txt";
  Outcome r = run_statefix({"-a", "-r", "-d", dump}, env_for(home, live.app));
  EXPECT_EQ(r.status, 1) << r.out;  // repaired, nothing remains
  std::string rep = slurp(dump);
  for (const char* l : {"(ERROR) Task 0:1 (A) holds lock but is dead\n",
                        "(ERROR) Task 0:1 (A) is marked active but actually dead\n", "REPAIR ACTIONS:\n",
                        "NOTE: There were 3 repair action(s) attempted, all successful\n",
                        "  1. (REPAIR) Cleaning up task 0:1 (A)\n", "  2. (REPAIR) Taking lock away from task 0:1 (A)\n",
                        "  3. (REPAIR) Deactivating task 0:1 (A)\n"})
    EXPECT_TRUE(contains(rep, l)) << l << "\nin:\n" << rep;
  EXPECT_TRUE(contains(r.out, "Repairing slot")) << r.out;
  {
    Attached at(live.app);
    ASSERT_TRUE(at.u);
    EXPECT_EQ(at.task(0x001)->stat & ST_REG, 0);
    EXPECT_EQ(uint32_t(at.task(0x001)->pid), 0u);  // packed fields are read by value
    EXPECT_EQ(uint32_t(at.u->lockid), 0u);
  }
  // The lock is free for the others.
  EXPECT_EQ(live.task(2).num("lock"), 0);
  EXPECT_EQ(live.task(2).num("unlock"), 0);
  // The application is sound again: the sleeper still sleeps, and a new scan finds nothing.
  EXPECT_TRUE(live.task(3).quiet(50));
  Outcome again = run_statefix({"-a", "-d"}, env_for(home, live.app));
  EXPECT_EQ(again.status, 0) << again.out;
}

// With a task queued for the lock, the kernel gives the dead holder's lock to it by itself; the
// repair cleans up the dead task's record.
TEST(SfRepair, DeadHolderWithAWaiterIsTakenOverByTheKernel) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "A"}, {"U1", "B"}}));
  ASSERT_EQ(live.task(1).num("lock"), 0);
  live.task(2).send("lock");  // queued behind A
  ASSERT_TRUE(wait_req(live.app, 0x002, RQ_LOCK));
  live.task(1).kill();
  EXPECT_EQ(live.task(2).reply(5000), "= 0 0");  // B has the lock now
  EXPECT_EQ(live.task(2).num("unlock"), 0);
  std::string dump = live.dir.path + "/dump.txt";
  Outcome r = run_statefix({"-a", "-r", "-d", dump}, env_for(home, live.app));
  EXPECT_EQ(r.status, 1) << r.out;
  std::string rep = slurp(dump);
  EXPECT_FALSE(contains(rep, "holds lock but is dead")) << rep;
  for (const char* l : {"(ERROR) Task 0:1 (A) is marked active but actually dead\n",
                        "  1. (REPAIR) Cleaning up task 0:1 (A)\n", "  2. (REPAIR) Deactivating task 0:1 (A)\n"})
    EXPECT_TRUE(contains(rep, l)) << l << "\nin:\n" << rep;
  EXPECT_EQ(live.task(2).num("lock"), 0);
  EXPECT_EQ(live.task(2).num("unlock"), 0);
}

TEST(SfRepair, DeadTaskRegistrationIsCleanedUp) {
  struct Case {
    const char* what;
    bool asleep;
    std::vector<std::string> lines;
  } cases[] = {
      {"a task that died awake", false,
       {"  1. (REPAIR) Cleaning up task 0:1 (GONE)\n", "  2. (REPAIR) Deactivating task 0:1 (GONE)\n"}},
      {"a task that died asleep in a wait", true,
       {"  1. (REPAIR) Cleaning up task 0:1 (GONE)\n", "  2. (REPAIR) Unlinking task 0:1 (GONE) from sleep queue\n",
        "  3. (REPAIR) Deactivating task 0:1 (GONE)\n"}},
  };
  Home home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live live;
    ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "GONE"}, {"U1", "STAYS"}}));
    if (c.asleep) {
      ASSERT_TRUE(live.sleep_in_read(1, "1:0"));
    }
    live.task(1).kill();
    std::string dump = live.dir.path + "/dump.txt";
    Outcome r = run_statefix({"-a", "-r", dump}, env_for(home, live.app));
    EXPECT_EQ(r.status, 1) << r.out;
    std::string rep = slurp(dump);
    for (const std::string& l : c.lines) EXPECT_TRUE(contains(rep, l)) << l << "\nin:\n" << rep;
    EXPECT_FALSE(contains(rep, "(FAILED)")) << rep;
    {
      Attached at(live.app);
      ASSERT_TRUE(at.u);
      TASKREC* t = at.task(0x001);
      EXPECT_EQ(t->stat & ST_REG, 0);
      EXPECT_EQ(int(t->req), 0);  // packed fields are read by value
      EXPECT_EQ(uint32_t(t->link), 0u);
      EXPECT_EQ(ker_instance(0)->Active & 2u, 0u);
      EXPECT_EQ(uint32_t(ker_instance(0)->Sleep), 0u);
      EXPECT_EQ(uint32_t(at.u->linkid), 0u);
    }
    // The name registers again, in the same slot; the other task never noticed.
    Task again(live.app.name, "U1", "D1");
    EXPECT_EQ(again.num("reg GONE"), 0x001);
    EXPECT_EQ(live.task(2).num("read 1:0"), 0);
    Outcome clean = run_statefix({"-a"}, env_for(home, live.app));
    EXPECT_EQ(clean.status, 0) << clean.out;
  }
}

TEST(SfRepair, DeleteRtdbRemovesEveryObject) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "T1"}, {"U2", "PILOT"}, {"U2", "T2"}, {"U3", "PILOT"}}));
  ASSERT_TRUE(live.sleep_in_read(1, "1:0"));
  ASSERT_FALSE(kva_objects(live.app.name, live.app.slot).empty());
  live.task(0).kill();  // the run manager of instance 0 dies: the whole application goes

  std::string dump = live.dir.path + "/dump.txt";
  Outcome r = run_statefix({"-a", "-r", "-d", dump}, env_for(home, live.app));
  EXPECT_EQ(r.status, 1) << r.out;
  std::string rep = slurp(dump);
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:0 (PILOT) is dead but instance 0 is still running\n")) << rep;
  EXPECT_TRUE(contains(rep, "(INFO)  The application will be terminated\n")) << rep;
  // Instances 1, 2, then 0; every task process terminated; the RTDB last.
  size_t i1 = rep.find("(REPAIR) Killing instance 1\n"), i2 = rep.find("(REPAIR) Killing instance 2\n"),
         i0 = rep.find("(REPAIR) Killing instance 0\n"), del = rep.find("(REPAIR) Deleting RTDB\n");
  ASSERT_NE(i1, std::string::npos) << rep;
  ASSERT_NE(i2, std::string::npos) << rep;
  ASSERT_NE(i0, std::string::npos) << rep;
  ASSERT_NE(del, std::string::npos) << rep;
  EXPECT_LT(i1, i2);
  EXPECT_LT(i2, i0);
  EXPECT_LT(i0, del);
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 1:1 (T2) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 0:1 (T1) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(contains(rep, "all successful\n")) << rep;
  EXPECT_FALSE(contains(rep, "(FAILED)")) << rep;
  for (size_t k = 1; k < live.tasks.size(); k++) EXPECT_TRUE(live.task(k).reaped(3000)) << "task " << k;
  EXPECT_TRUE(kva_objects(live.app.name, -1).empty()) << ::testing::PrintToString(kva_objects(live.app.name, -1));
  EXPECT_EQ(ker_find_app(live.app.name.c_str()), nullptr);
}

TEST(SfRepair, LockHeldTooLong) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool holder_survives;
    std::vector<std::string> lines;
  } cases[] = {
      {"the lock is taken away", {"-a", "-r", "-l1"}, true,
       {"  1. (REPAIR) Taking lock away from task 0:1 (H)\n", "  2. (REPAIR) Giving lock to task 0:2 (W)\n"}},
      {"with -k the holder is killed", {"-a", "-r", "-k", "-l1"}, false,
       {"  1. (REPAIR) Killing task 0:1 (H) (SIGTERM)\n", "  2. (REPAIR) Cleaning up task 0:1 (H)\n",
        "  3. (REPAIR) Taking lock away from task 0:1 (H)\n", "  4. (REPAIR) Giving lock to task 0:2 (W)\n",
        "  5. (REPAIR) Deactivating task 0:1 (H)\n"}},
  };
  Home home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Live live;
    ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "H"}, {"U1", "W"}}));
    ASSERT_EQ(live.task(1).num("lock"), 0);
    live.task(2).send("lock");
    ASSERT_TRUE(wait_req(live.app, 0x002, RQ_LOCK));
    usleep(100 * 1000);  // five Statefix seconds of a 20 ms clock
    std::string dump = live.dir.path + "/dump.txt";
    std::vector<std::string> args = c.args;
    args.push_back(dump);
    Outcome r = run_statefix(args, env_for(home, live.app));
    EXPECT_EQ(r.status, 1) << r.out;
    std::string rep = slurp(dump);
    EXPECT_TRUE(contains(rep, "(ERROR) Task 0:1 (H) has held lock too long\n     (")) << rep;
    for (const std::string& l : c.lines) EXPECT_TRUE(contains(rep, l)) << l << "\nin:\n" << rep;
    EXPECT_EQ(live.task(2).reply(5000), "= 0 0");  // the waiter goes on
    if (c.holder_survives) {
      // The former holder learns of it: it no longer holds the lock it gives back.
      EXPECT_EQ(live.task(1).num("unlock"), -1);
      Attached at(live.app);
      EXPECT_EQ(at.task(0x001)->stat & ST_REG, ST_REG);
    } else {
      EXPECT_TRUE(live.task(1).reaped(3000));
    }
    EXPECT_EQ(live.task(2).num("unlock"), 0);
  }
}

// A task with the kernel's O/S-error mark is terminated, but only when its process id still
// names the process that registered.
TEST(SfRepair, TerminatesOnlyTheProcessThatRegistered) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "BAD"}, {"U1", "OTHER"}}));
  pid_t bystander = -1;
  {
    Attached at(live.app);
    ASSERT_TRUE(at.u);
    // Start times count clock ticks: a bystander started in the tick in which OTHER registered
    // would pass for OTHER itself. Start it again until its start time differs (bounded).
    const uint64_t other_start = at.task(0x002)->reg_start;
    for (int tries = 0; tries < 400; tries++) {
      bystander = fork();
      if (bystander == 0) {
        for (;;) pause();
      }
      if (ker_proc_start(uint32_t(bystander)) != other_start) break;
      kill(bystander, SIGKILL);
      waitpid(bystander, nullptr, 0);
      bystander = -1;
      usleep(5000);
    }
    ASSERT_GT(bystander, 0);
    at.task(0x001)->stat |= ST_OSERR;
    // OTHER's process id now names an unrelated process (as if the system had given it out again).
    at.task(0x002)->stat |= ST_OSERR;
    at.task(0x002)->pid = uint32_t(bystander);
  }
  std::string dump = live.dir.path + "/dump.txt";
  Outcome r = run_statefix({"-a", "-r", dump}, env_for(home, live.app));
  EXPECT_EQ(r.status, 1) << r.out;
  std::string rep = slurp(dump);
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:1 (BAD) generated an O/S error\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 0:1 (BAD) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:2 (OTHER) is marked active but actually dead\n")) << rep;
  EXPECT_FALSE(contains(rep, "Killing task 0:2")) << rep;
  EXPECT_TRUE(live.task(1).reaped(3000));
  EXPECT_FALSE(process_ended(bystander)) << "an unrelated process was killed";
  EXPECT_FALSE(process_ended(live.task(2).pid()));
  kill(bystander, SIGKILL);
  int st;
  waitpid(bystander, &st, 0);
}

// Statefix never terminates itself, and a termination that fails is reported as failed, as
// is the deletion of an RTDB whose processes could not all be terminated.
TEST(SfRepair, FailedTerminationIsReported) {
  EXPECT_EQ(sf_terminate(ker_getpid(), ker_proc_start(ker_getpid())), 1);
  EXPECT_EQ(sf_terminate(0, 0), 1);
  EXPECT_EQ(sf_terminate(dead_pid(), 0), 1);

  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "T0"}}));
  // This process registers a task of its own and marks it with an O/S error in slot 0 of
  // instance 1: the instance is to be terminated, with this process in it.
  int me = kv_register_task_in("PILOT", "test process", live.app.name.c_str(), "D1", "U2");
  ASSERT_EQ(me, 0x100);
  live.start("U2", "PEER");
  {
    Attached at(live.app);
    at.task(0x100)->stat |= ST_OSERR;
  }
  TempDir d;
  SF_RUN r;
  r.o.app_only = true;
  r.o.filt_dir = live.app.dir;
  r.o.filt_name = live.app.name;
  r.o.repair = true;
  r.my_pid = ker_getpid();
  r.dump_path = d.path + "/dump.txt";
  int res = statefix_scan(r, 1, true);
  sf_close_dump(r);
  EXPECT_EQ(res & (SR_REPAIRED | SR_ERRORS), SR_REPAIRED | SR_ERRORS);
  std::string rep = slurp(r.dump_path);
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing instance 1\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 1:0 (PILOT) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(contains(rep, "(FAILED) Killing task 1:0 failed (error = 1)\n")) << rep;
  EXPECT_TRUE(contains(rep, "(FAILED) Killing instance 1 failed\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 1:1 (PEER) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(live.task(2).reaped(3000));

  // The run manager of instance 0 dies: the application is to go, but this process, a task
  // of it again, lives on.
  ASSERT_EQ(kv_register_task_in("PILOT", "test process", live.app.name.c_str(), "D1", "U2"), 0x100);
  live.task(0).kill();
  res = statefix_scan(r, 2, true);
  sf_close_dump(r);
  rep = slurp(r.dump_path);
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:0 (PILOT) is dead but instance 0 is still running\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 0:1 (T0) (SIGTERM)\n")) << rep;
  EXPECT_TRUE(contains(rep, "(REPAIR) Deleting RTDB\n")) << rep;
  EXPECT_TRUE(contains(rep, "(FAILED) Deleting RTDB failed (error = 16)\n")) << rep;
  EXPECT_TRUE(live.task(1).reaped(3000));
  EXPECT_FALSE(kva_objects(live.app.name, -1).empty()) << "the RTDB stays while a process of it lives";
  EXPECT_EQ(res & SR_ERRORS, SR_ERRORS);
  // This process was a task of an instance the scan terminated: nothing deregisters it, so it
  // lets go of the application itself, and later tests of this process can make their own.
  ker_hold_app(-2);  // its two registrations
  if (ker_attached()) ker_release_app();
}

// A task of an abandoned instance that stops in order on SIGTERM gets to do so: the scan leaves
// the critical section while the task deregisters in its grace second, so it is not killed.
TEST(SfRepair, AbandonedInstanceTasksStopInOrderOnSigterm) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "A"}, {"U2", "PILOT"}, {"U2", "B"}}));
  ASSERT_EQ(live.task(3).num("stoponterm B"), 0);
  live.task(2).kill();  // instance 1 loses its run manager
  std::string rep;
  Outcome r = repair_run(home, live, &rep);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(rep, "(REPAIR) Killing task 1:1 (B) (SIGTERM)\n")) << rep;
  EXPECT_FALSE(contains(rep, "(FAILED)")) << rep;
  EXPECT_EQ(live.task(3).wait_exit(3000), 0) << "the task was not let stop in order";
  // Instance 0 runs on untouched.
  EXPECT_EQ(live.task(1).num("read 1:0"), 0);
}

// A task killed while the lock count said it held one: cleaning its record up also clears what
// the count made fatal, so the scan ends as repaired (1), and the next scan finds nothing.
TEST(SfRepair, FatalCountsThatTheCleanupRepairsLeaveNoErrors) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "A"}, {"U1", "B"}}));
  live.task(1).kill();
  {
    Attached at(live.app);
    ASSERT_TRUE(at.u);
    at.task(0x001)->lkct = 1;  // as a kill in the middle of a lock call can leave it
  }
  std::string rep;
  Outcome r = repair_run(home, live, &rep);
  EXPECT_TRUE(contains(rep, "does not hold lock but lock count = 1")) << rep;
  EXPECT_EQ(r.status, 1) << r.out << rep;
  Outcome again = run_statefix({"-a"}, env_for(home, live.app));
  EXPECT_EQ(again.status, 0) << again.out;
}

}  // namespace repair_test
