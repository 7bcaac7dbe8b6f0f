// A chart in history mode following the data task as processes on Rowvault (SQLite and
// PostgreSQL): the subgroups stored by the data task arrive as records, in storing order, and
// become the chart's points; a transaction whose first rows the chart missed is read from the
// database, a transaction missed whole makes the chart reload; a frozen chart drops the records
// and catches up when unfrozen; fewer subgroups are shown without a reload, more with one; a pan
// holds the chart; a restarted data task makes the chart register again and catch up.
#include <ctime>

#include "chart_plant.h"

namespace chart_follow_test {

namespace {

using namespace chartplant;

class ChartFollow : public ChartTest {};

// The points of the X-bar, range and p calculations after g subgroups: the means and ranges of
// what was fed, one subgroup each, newest first.
void expect_points(ChartTest* t, const Points& x, const Points& r, const Points& pc, int g) {
  ASSERT_EQ(x.shown.size(), size_t(g));
  ASSERT_EQ(r.shown.size(), size_t(g));
  ASSERT_EQ(pc.shown.size(), size_t(g));
  for (int i = 0; i < g; i++) {
    const int sg = g - 1 - i;
    SCOPED_TRACE("subgroup " + std::to_string(sg));
    EXPECT_EQ(x.shown[size_t(i)].first, sg * SIZE + 1);
    EXPECT_EQ(x.shown[size_t(i)].last, (sg + 1) * SIZE);
    EXPECT_EQ(x.shown[size_t(i)].qty, SIZE);
    EXPECT_NEAR(x.shown[size_t(i)].value, mean_of(sg), 1e-9);
    double lo = 1e9, hi = -1e9;
    int fails = 0;
    for (int k = sg * SIZE; k < (sg + 1) * SIZE; k++) {
      lo = std::min(lo, bore_value(k));
      hi = std::max(hi, bore_value(k));
      fails += k % 4 == 1 ? 1 : 0;
    }
    EXPECT_NEAR(r.shown[size_t(i)].value, hi - lo, 1e-9);
    EXPECT_NEAR(pc.shown[size_t(i)].value, double(fails) / SIZE, 1e-9);
  }
  (void)t;
}

TEST_P(ChartFollow, RecordsInStoringOrderMissedRowsAndMissedTransactions) {
  write_config({chart_def("XBAR", "PC")}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  EXPECT_TRUE(has(chart("XBAR"), "lock=1 ")) << chart("XBAR");
  // Three subgroups, each transaction followed as it is stored.
  ASSERT_NO_FATAL_FAILURE(feed(0, 3 * SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_XBARR).shown.size() == 3; }, 30000, 20));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_P).shown.size() == 3; }, 30000, 20));
  expect_points(this, points("XBAR", CALC_XBARR), points("XBAR", CALC_RANGE), points("XBAR", CALC_P), 3);
  EXPECT_EQ(points("XBAR", CALC_XBARR).total, 10);
  // The data task keeps them as one stored run; each point of the chart is one subgroup of it.
  EXPECT_EQ(rows("SELECT T.CALC_TRAN, T.FIRST_TRAN, T.LAST_TRAN FROM MEAS_INST I, MEAS_TRAN T WHERE "
                 "I.CALC_INST = T.CALC_INST AND I.CALC_ID = 1"),
            (std::vector<std::vector<std::string>>{{"1", "1", "15"}}));
  for (const Point& x : points("XBAR", CALC_XBARR).shown) EXPECT_EQ(x.run, 1);
  EXPECT_EQ(traced("Fetching XBARR BORE"), 1);

  // The first row of transaction 16 (its characteristic row) missed: the transaction is read from
  // the database when its last row arrives.
  ASSERT_EQ(graph_->cmd("skip XBAR 1"), "0");
  ASSERT_NO_FATAL_FAILURE(feed(15, 16, "XBAR"));
  EXPECT_EQ(graph_->cmd("tran XBAR 16"), "1 1");
  EXPECT_EQ(traced("Error Tran IDs/Record Received"), 0);
  // Transaction 17 missed whole: the rows of 18 make the chart reload, which takes what is stored.
  ASSERT_EQ(graph_->cmd("skip XBAR 2"), "0");
  ASSERT_NO_FATAL_FAILURE(feed(16, 17));
  ASSERT_NO_FATAL_FAILURE(feed(17, 18, "XBAR"));
  EXPECT_EQ(traced("Error Tran IDs/Record Received"), 1);
  EXPECT_EQ(traced("Fetching XBARR BORE"), 2);
  // The chart goes on: the fourth subgroup (16 to 20) is its newest point.
  ASSERT_NO_FATAL_FAILURE(feed(18, 20, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_P).shown.size() == 4; }, 30000, 20));
  expect_points(this, points("XBAR", CALC_XBARR), points("XBAR", CALC_RANGE), points("XBAR", CALC_P), 4);
}

TEST_P(ChartFollow, FrozenPannedFewerAndMoreSubgroupsAndARestartedDataTask) {
  write_config({chart_def("XBAR", "PC")}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, 2 * SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_P).shown.size() == 2; }, 30000, 20));

  // Frozen: the third subgroup's records are dropped; unfrozen, the chart reloads and shows it.
  EXPECT_EQ(graph_->cmd("freeze XBAR"), "2");
  ASSERT_NO_FATAL_FAILURE(feed(2 * SIZE, 3 * SIZE));
  ASSERT_TRUE(kvkit::eventually([&] { return one("SELECT MAX(LAST_TRAN) FROM INSP_TRAN") == "15"; }, 30000, 20));
  ASSERT_TRUE(graph_->until("pass", "0"));
  EXPECT_EQ(last_of("XBAR"), 10);
  EXPECT_EQ(points("XBAR", CALC_XBARR).shown.size(), 2u);
  EXPECT_EQ(graph_->cmd("unfreeze XBAR"), "1");
  EXPECT_EQ(last_of("XBAR"), 15);
  expect_points(this, points("XBAR", CALC_XBARR), points("XBAR", CALC_RANGE), points("XBAR", CALC_P), 3);
  const int fetched = traced("Fetching XBARR BORE");

  // 10 to 5 subgroups drops five points of each line chart without a reload; 5 to 10 reloads.
  EXPECT_EQ(graph_->cmd("numsubg XBAR 5"), "5");
  EXPECT_EQ(points("XBAR", CALC_XBARR).total, 5);
  EXPECT_EQ(points("XBAR", CALC_RANGE).total, 5);
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched);
  EXPECT_EQ(graph_->cmd("numsubg XBAR 10"), "10");
  EXPECT_EQ(points("XBAR", CALC_XBARR).total, 10);
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched + 1);

  // PAN 1 holds the chart one subgroup back; PAN 0 makes it live again.
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_PAN, 1), REPLY, -1), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=2 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), "offset=1 ")) << chart("XBAR");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "6-10 1-5");
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_PAN, 0), REPLY, -1), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=1 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), "offset=0 ")) << chart("XBAR");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");

  // CLOSE suspends the chart, its points emptied; the next OPEN reactivates it with its data.
  ASSERT_EQ(put_raw(gmsg("XBAR", GMSG_CLOSE, 0), REPLY, -1), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=0 ")) << chart("XBAR");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "");
  EXPECT_EQ(graph_->cmd("state"), "1 0/1/0/0");
  ASSERT_TRUE(open("XBAR", 4));
  EXPECT_TRUE(has(chart("XBAR"), "numsubg=10 ")) << chart("XBAR");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");
  expect_points(this, points("XBAR", CALC_XBARR), points("XBAR", CALC_RANGE), points("XBAR", CALC_P), 3);
  ASSERT_TRUE(graph_->until("state", "1 0/1/1/1", 30000)) << graph_->cmd("state");

  // While the data task is down, another collector stores transaction 16 of LINE1/SHIFT_A. The
  // restarted data task makes the graph task connect and register again; the chart, behind the
  // database, reloads, and then follows the new samples.
  const int before = traced("Fetching XBARR BORE");
  ASSERT_EQ(stop_task(), 0);
  {
    Peer other(p(), "DATA");
    ASSERT_TRUE(other.ok());
    // Without the set-up, which would make the graph task connect to it.
    for (const char* c : {"rcvmbx 9 2", "obj A1 app SPCDB LINE1 SHIFT_A", "db A1 8 0", "gtbl A1", "ids A1 1 1"})
      ASSERT_EQ(other.cmd(c), "0") << c;
    const std::string now = std::to_string(std::time(nullptr));
    char v[40];
    std::snprintf(v, sizeof v, "%.17g", bore_value(3 * SIZE));
    ASSERT_EQ(other.cmd("tval A1 d 1 1 " + std::string(v) + " " + now), "0");
    ASSERT_EQ(other.cmd("tval A1 c 1 1 0 1 " + now), "0");
    ASSERT_EQ(other.cmd("store A1 1"), "0 16");
    ASSERT_EQ(other.cmd("pass"), "0");
  }
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
  ASSERT_TRUE(kvkit::eventually([&] { return traced("Fetching XBARR BORE") > before; }, 60000, 50)) << p().trace("sg");
  ASSERT_TRUE(until_chart("XBAR", " last=16 ")) << chart("XBAR");
  ASSERT_TRUE(graph_->until("state", "1 0/1/1/1", 30000)) << graph_->cmd("state");
  ASSERT_NO_FATAL_FAILURE(feed(3 * SIZE + 1, 4 * SIZE, "XBAR"));
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_XBARR).shown.size() >= 4; }, 30000, 20))
      << graph_->cmd("points XBAR 1");
  Points x = points("XBAR", CALC_XBARR);
  EXPECT_EQ(x.shown[0].first, 16);
  EXPECT_EQ(x.shown[0].last, 20);
  EXPECT_NEAR(x.shown[0].value, mean_of(3), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartFollow, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_follow_test
