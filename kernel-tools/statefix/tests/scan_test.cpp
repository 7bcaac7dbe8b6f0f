// Scans of live applications with real task processes: a healthy application with several
// tasks at work reports nothing fatal; an idle application stays alive however long the
// per-second checks run; a holder that never leaves the critical section is frozen.
#include "sf_testing.h"

namespace scan_test {

using namespace sftest;
using namespace kvshm;

namespace {

// A run that watches only the test's application and writes its report to a file.
struct Scanner {
  TempDir dir;
  SF_RUN r;
  std::string file;
  explicit Scanner(const App& a) {
    r.o.app_only = true;
    r.o.filt_dir = a.dir;
    r.o.filt_name = a.name;
    r.my_pid = ker_getpid();
    r.title = "test";
    file = dir.path + "/dump.txt";
    r.dump_path = file;
  }
  int scan(uint32_t n, bool always = true) {
    int res = statefix_scan(r, n, always);
    sf_close_dump(r);
    return res;
  }
  std::string text() { return slurp(file); }
};

}  // namespace

TEST(SfScan, HealthyApplicationAtWork) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "SLEEPER"}, {"U1", "HOLDER"}, {"U1", "BUSY"},
                       {"U2", "PILOT"}, {"U2", "READER"}, {"U3", "PILOT"}, {"U3", "WRITER"}}));
  ASSERT_TRUE(live.sleep_in_read(1, "1:1"));  // asleep in a change wait
  ASSERT_EQ(live.task(2).num("lock"), 0);  // holds the RTDB lock, within the limit
  // Three tasks make kernel calls; they queue behind the lock.
  for (int i = 0; i < 300; i++) live.task(3).send("read 1:0");
  for (int i = 0; i < 100; i++) live.task(5).send("read 2:0");
  for (int i = 0; i < 100; i++) live.task(7).send("write 1:2 " + std::to_string(i % 2));
  for (int id : {0x003, 0x101, 0x201}) ASSERT_TRUE(wait_req(live.app, id, RQ_LOCK)) << id;

  Scanner s(live.app);
  int res = s.scan(1);
  EXPECT_EQ(res & (SR_NOAPP | SR_ERRORS | SR_REMAIN), 0) << s.text();
  EXPECT_EQ(res & (SR_STARTED | SR_RUNNING), SR_STARTED | SR_RUNNING);
  std::string rep = s.text();
  EXPECT_FALSE(contains(rep, "(FATAL)")) << rep;
  EXPECT_FALSE(contains(rep, "(ERROR)")) << rep;
  EXPECT_TRUE(contains(rep, "EVENTS DETECTED:\n")) << rep;
  EXPECT_TRUE(contains(rep, "Lock ->  0:2  (the RTDB is locked and 3 task(s) have locks pending)\n")) << rep;
  EXPECT_TRUE(contains(rep, "Link ->  0:1 /R")) << rep;

  // The holder lets go: the others run through their calls while the next scan looks on.
  EXPECT_EQ(live.task(2).num("unlock"), 0);
  res = s.scan(2);
  EXPECT_EQ(res & (SR_NOAPP | SR_ERRORS | SR_REMAIN), 0) << s.text();
  for (int i = 0; i < 300; i++) ASSERT_EQ(live.task(3).reply(10000).substr(0, 3), "= 0");
  for (int i = 0; i < 100; i++) ASSERT_EQ(live.task(5).reply(10000).substr(0, 3), "= 0");
  for (int i = 0; i < 100; i++) ASSERT_EQ(live.task(7).reply(10000).substr(0, 3), "= 0");

  // A quiet scan has nothing to report unless asked to.
  res = s.scan(3, false);
  EXPECT_EQ(res, 0) << s.text();
  res = s.scan(4);
  EXPECT_EQ(res, 0);
  rep = s.text();
  EXPECT_FALSE(contains(rep, "(FATAL)")) << rep;
  EXPECT_FALSE(contains(rep, "(ERROR)")) << rep;
  EXPECT_FALSE(contains(rep, "SCAN 3. [")) << rep;
  EXPECT_TRUE(contains(rep, "SCAN 4. [")) << rep;
  EXPECT_TRUE(contains(rep, "] NO ERRORS WERE DETECTED\n")) << rep;
  EXPECT_TRUE(contains(rep, "Lock ->  null (the RTDB is not locked and no task has a lock pending)\n")) << rep;
  // The header goes once, before the first report.
  EXPECT_EQ(rep.find("STATEFIX: test\n"), rep.rfind("STATEFIX: test\n"));
  EXPECT_NE(rep.find("STATEFIX: test\n"), std::string::npos);
}

TEST(SfScan, IdleApplicationIsNotFrozen) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "IDLE"}, {"U1", "WAITER"}}));
  ASSERT_TRUE(live.sleep_in_read(2, "1:3"));
  Scanner s(live.app);
  // Far more per-second checks than the frozen limit (50 with the default lock limit), with
  // no kernel call at all in between: idle, never frozen.
  ASSERT_EQ(sf_frozen_checks(s.r.o), 50u);
  for (int i = 0; i < 120; i++) ASSERT_EQ(statefix_watch(s.r), 0) << "check " << i;
  EXPECT_EQ(s.r.slot_state[live.app.slot], SS_ATTACHED);
  uint32_t t0 = sf_ticks();
  int res = s.scan(1);
  EXPECT_LT(sf_ticks() - t0, 1500u) << "an idle section is entered at once";
  EXPECT_EQ(res & (SR_ERRORS | SR_REMAIN | SR_NOAPP), 0) << s.text();
  EXPECT_FALSE(contains(s.text(), "frozen")) << s.text();
}

TEST(SfScan, HolderThatNeverLeavesIsFrozen) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "HANGER"}}));
  ASSERT_TRUE(live.hang_in_section(1));
  Scanner s(live.app);
  // Before the limit the application is only waiting, and a scan does not block behind the
  // holder: it gives up critical mode after the back-off.
  for (int i = 0; i < 10; i++) ASSERT_EQ(statefix_watch(s.r), i == 0 ? 0 : SR_WAITING) << "check " << i;
  uint32_t t0 = sf_ticks();
  int res = s.scan(1);
  EXPECT_LT(sf_ticks() - t0, 5000u);
  EXPECT_FALSE(contains(s.text(), "frozen")) << s.text();
  EXPECT_EQ(res & SR_NOAPP, 0);
  int w = 0;
  for (int i = 0; i < 60 && !(w & SR_FROZEN); i++) w = statefix_watch(s.r);
  ASSERT_EQ(w, SR_FROZEN);
  EXPECT_EQ(s.r.slot_state[live.app.slot], SS_FROZEN);
  res = s.scan(2);
  EXPECT_EQ(res & SR_ERRORS, SR_ERRORS);
  std::string rep = s.text();
  EXPECT_TRUE(contains(rep, "(FATAL) The application is frozen\n")) << rep;
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:1 (HANGER) is hogging the critical section\n")) << rep;
  EXPECT_TRUE(contains(rep, "(INFO)  The application will be terminated\n")) << rep;
  EXPECT_TRUE(contains(rep, "Critical section: held by task 0:1 (HANGER) (nest = 1)\n")) << rep;
}

// An owner that died inside the section does not freeze the application: the next entry
// takes the abandoned section over.
TEST(SfScan, DeadOwnerOfTheSectionIsNotFrozen) {
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "HANGER"}}));
  ASSERT_TRUE(live.hang_in_section(1));
  live.task(1).kill();
  Scanner s(live.app);
  for (int i = 0; i < 60; i++) ASSERT_EQ(statefix_watch(s.r) & SR_FROZEN, 0) << "check " << i;
  int res = s.scan(1);
  std::string rep = s.text();
  EXPECT_FALSE(contains(rep, "frozen")) << rep;
  // What remains is the dead task's registration.
  EXPECT_TRUE(contains(rep, "(ERROR) Task 0:1 (HANGER) is marked active but actually dead\n")) << rep;
  EXPECT_EQ(res & SR_ERRORS, SR_ERRORS);
}

}  // namespace scan_test
