// The orderly stop of the data task that comes just after a sample's accept trigger: the sample is
// taken and stored before the task reports stopped, whether the stop finds the trigger not yet
// seen or the sample's store waiting for the historian's answer.
#include <signal.h>

#include <string>

#include "task_plant.h"

namespace stop_take_test {

namespace {

using namespace taskplant;

using StopTake = TaskDb;

// Who is held still (SIGSTOP) while the trigger is written and the stop comes: the data task
// itself (the stop is there before it sees the trigger), or the historian (the sample's store
// waits for its answer when the stop comes).
struct Held {
  const char* what;
  bool task;
};

TEST_P(StopTake, TheSampleAcceptedJustBeforeTheStopIsStored) {
  PlanCfg plan = plan_def("PS");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  plan.calcs = {pcalc(CALC_INDIV, "LENGTH")};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = collecting_app("STP", "LINE1", "SHIFT_A", "PS");
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);

  int fed = 0, runs = 0;
  for (const Held& held : {Held{"the data task", true}, Held{"the historian", false}}) {
    SCOPED_TRACE(held.what);
    start_task();
    // The state tag still shows the last run's enable: the new run is waited for by its trace.
    ++runs;
    ASSERT_TRUE(kvkit::eventually([&] { return count(p().trace("sd"), "SPC task running") == runs; }, 60000, 20))
        << p().trace("sd");
    ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
    Feeder feed(p());
    ASSERT_TRUE(feed.ok());
    // A sample taken in full first, so that the last one finds everything set up.
    ++fed;
    ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, 70.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
    ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0") << p().trace("sd");
    ++fed;
    ASSERT_EQ(feed.sample({{BORE, 1.0}, {LENGTH, 70.0 + fed}, {FAILS, 0}, {DEFECTS, 0}}, CTRIG), "0");
    const pid_t pid = held.task ? task_->pid() : db_->rowvault_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_TRUE(feed.num(KIT_ACCEPT, 1));
    // Held historian: the stop comes once the store's request waits in its mailbox.
    if (!held.task) {
      EXPECT_TRUE(kvkit::eventually([&] { return count_msgs(p(), HIST_MBX) > 0; }, 30000, 5)) << p().trace("sd");
    }
    db_->signal_stop("spcdata");
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    EXPECT_EQ(task_->wait_exit(60000), 0) << p().trace("sd");
    task_.reset();
    EXPECT_EQ(feed.quit(), 0);
    EXPECT_EQ(p().read_int(KIT_ACCEPT), 0) << "the last sample was never taken\n" << p().trace("sd");
    EXPECT_EQ(one("SELECT COUNT(*) FROM DIMN_TRAN WHERE DIMN_VAL = " + std::to_string(70 + fed)), "1")
        << "sample " << fed << " was not stored\n" << p().trace("sd");
  }
  std::string missing;
  for (int n = 1; n <= fed; n++)
    if (one("SELECT COUNT(*) FROM DIMN_TRAN WHERE DIMN_VAL = " + std::to_string(70 + n)) != "1")
      missing += " " + std::to_string(n);
  EXPECT_EQ(missing, "") << p().trace("sd");
}

INSTANTIATE_TEST_SUITE_P(Backends, StopTake, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace stop_take_test
