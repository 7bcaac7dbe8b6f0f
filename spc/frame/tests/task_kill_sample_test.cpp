// The data task killed while a sample waits for it (the plant wrote the sample's values and set the
// accept trigger, and the task died before it reset the trigger): the task started again takes the
// sample, stored once. When the killed run had stored that sample already (it died after the commit,
// before the reset), the sample's tags still hold exactly the values of its transaction: the new run
// resets the trigger and stores nothing. A sample that differs from the last transaction in one
// value only is a new one and is stored.
#include <cmath>
#include <cstdlib>
#include <string>

#include "task_plant.h"

namespace task_kill_sample_test {

namespace {

using namespace taskplant;

// An application that reads its collect tags when its accept trigger is set (no collect trigger).
AppCfg accepting_app() {
  AppCfg a = collecting_app("WAI", "LINE1", "SHIFT_A", "PR");
  a.hdr.ctrig_tag = NOTAG;
  return a;
}

// The values of a sample: LENGTH (no binary fraction), and the defects of the characteristic with
// one fail.
struct Sample {
  double length;
  int defects;
};

// One kill of the data task and what the plant leaves waiting until it runs again.
struct Round {
  const char* what;
  Sample waiting;
  bool stored;            // a new transaction of the waiting sample
  int rows_with_length;   // transactions that hold its LENGTH afterwards
};

const Round kRounds[] = {
    {"a new sample", {54.1, 4}, true, 1},
    // The state the killed run leaves when it dies after the commit, before the reset.
    {"the sample of the last transaction", {54.1, 4}, false, 1},
    {"a sample that differs from the last transaction in its defects only", {54.1, 5}, true, 2},
    {"a sample that differs from the last transaction in a dimension only", {54.1 + 1e-12, 5}, true, 1},
};

const std::string kTaken = "the sample that waited when collection started is taken";
const std::string kStored = "stored before: it is not stored again";

using TaskKillSample = TaskDb;

TEST_P(TaskKillSample, TheSampleWaitingWhenTheTaskStartsAgainIsStoredOnce) {
  PlanCfg plan = plan_def("PR");
  plan.items = {item(DORC_DIMN, "BORE", 1), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", 1)};
  plan.calcs = {pcalc(CALC_INDIV, "LENGTH")};
  p().write_spc(spcplan({plan}), "spcplan");
  AppCfg a = accepting_app();
  a.calc = {calc_rec(CALC_INDIV, "LENGTH", "M1")};
  p().write_spc(spcapp({a}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  auto transactions = [&] { return std::atoi(one("SELECT COUNT(DISTINCT DIMN_TRAN) FROM DIMN_TRAN").c_str()); };
  // Transactions whose LENGTH is this value (the query shows 15 digits: closer than the rounds'
  // values are to each other).
  auto with_length = [&](double length) {
    int n = 0;
    for (auto& r : rows("SELECT DIMN_VAL FROM DIMN_TRAN T, DIMN_MST D WHERE T.DIMN_ID = D.DIMN_ID AND "
                        "RTRIM(D.DIMN_NAME) = 'LENGTH'"))
      n += !r.empty() && std::abs(std::strtod(r[0].c_str(), nullptr) - length) < 1e-13;
    return n;
  };
  int runs = 0;
  // A run is up once it says so in its trace (its state tag still shows the killed run's enable).
  auto up = [&] {
    start_task();
    ++runs;
    return kvkit::eventually([&] { return count(p().trace("sd"), "SPC task running") == runs; }, 60000, 20);
  };
  auto feed = [&](Feeder& f, const Sample& s) {
    return f.sample({{BORE, 1.0}, {LENGTH, s.length}, {FAILS, 1}, {DEFECTS, double(s.defects)}}, KIT_ACCEPT);
  };

  ASSERT_TRUE(up()) << p().trace("sd");
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  {
    Feeder f(p());
    ASSERT_TRUE(f.ok());
    for (int n = 1; n <= 3; n++) ASSERT_EQ(feed(f, {50.1 + n, n}), "0") << n << "\n" << p().trace("sd");
    EXPECT_EQ(f.quit(), 0);
  }
  ASSERT_EQ(transactions(), 3);
  int expected = 3, taken = 0, held = 0;
  for (const Round& r : kRounds) {
    SCOPED_TRACE(r.what);
    task_->kill_now();
    task_.reset();
    // What the plant leaves while no data task runs: the sample's values, then the trigger.
    ASSERT_EQ(p().write_dbl(BORE, 1.0), 0);
    ASSERT_EQ(p().write_dbl(LENGTH, r.waiting.length), 0);
    ASSERT_EQ(p().write_int(FAILS, 1), 0);
    ASSERT_EQ(p().write_int(DEFECTS, r.waiting.defects), 0);
    ASSERT_EQ(p().write_text(CSTAT, "NODATA"), 0);
    ASSERT_EQ(p().write_int(KIT_ACCEPT, 1), 0);
    ASSERT_TRUE(up()) << p().trace("sd");
    // The sample is taken and committed, or found stored, before the task runs.
    EXPECT_EQ(p().read_int(KIT_ACCEPT), 0) << p().trace("sd");
    expected += r.stored;
    (r.stored ? taken : held)++;
    EXPECT_EQ(p().read_text(CSTAT), "ACCEPT");
    EXPECT_EQ(transactions(), expected) << p().trace("sd");
    EXPECT_EQ(with_length(r.waiting.length), r.rows_with_length);
    const std::string trace = p().trace("sd");
    EXPECT_EQ(count(trace, kTaken), taken) << trace;
    EXPECT_EQ(count(trace, kStored), held) << trace;
  }

  // The run goes on: the next sample is taken as always.
  Feeder f(p());
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(feed(f, {60.1, 1}), "0") << p().trace("sd");
  EXPECT_EQ(transactions(), expected + 1);
  EXPECT_EQ(f.quit(), 0);
  EXPECT_EQ(stop_task(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskKillSample, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& i) { return std::string(backend_name(i.param)); });

}  // namespace

}  // namespace task_kill_sample_test
