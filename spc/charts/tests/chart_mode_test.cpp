// What a chart shows besides the data task's subgroups, as processes on Rowvault (SQLite and
// PostgreSQL): an ad hoc chart computing its own subgroups and run rules from the transactions; a
// chart without a plan showing the one calculation its tags choose (a Pareto chart of every
// characteristic); the chart-info statistics of the subgroups shown; a time range given as a
// time text and as a number of the graphics run-time; and two graphics run-times, each receiving
// only the messages of the charts it opened.
#include <cmath>
#include <ctime>

#include "chart_plant.h"
#include "spcchart.h"

namespace chart_mode_test {

namespace {

using namespace chartplant;

const uint32_t INFO_GRAND = tag(T_MSG, 5), INFO_PBAR = tag(T_MSG, 6), INFO_P = tag(T_MSG, 7), INFO_CP = tag(T_MSG, 8);
const uint32_t TEND = tag(T_MSG, 10), TSTART = tag(T_FLT, 10), SSTART = tag(T_MSG, 11), SEND = tag(T_FLT, 11);
constexpr int OUTLIER = 2;

class ChartMode : public ChartTest {
 protected:
  std::string configured_ = "1";
  std::string charts_configured() override { return configured_; }
};

TEST_P(ChartMode, AdHocComputesItsSubgroupsAndRulesAChartWithoutPlanItsOneCalculation) {
  configured_ = "2";
  ChartCfg adhoc = chart_def("ADHOC", "PC", 1);
  ChartCfg pareto = chart_def("PAR", "", 0, CALC_PARETO, "");
  pareto.bar = {bar_rec(6)};
  write_config({adhoc, pareto}, {ginfo_def("ADHOC"), ginfo_def("PAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("ADHOC"));
  ASSERT_TRUE(open("PAR"));
  // Ad hoc: the plan's calculations run in the chart; the keys are not locked.
  EXPECT_TRUE(has(chart("ADHOC"), "state=1 adhoc=1 ")) << chart("ADHOC");
  EXPECT_TRUE(has(chart("ADHOC"), " lock=0 ")) << chart("ADHOC");
  // Without a plan: one calculation, PARETO of every characteristic, its size the bar size.
  EXPECT_TRUE(has(chart("PAR"), "plan= ")) << chart("PAR");
  EXPECT_TRUE(has(chart("PAR"), "calcs=18:*:")) << chart("PAR");
  EXPECT_TRUE(has(chart("PAR"), ":1:6")) << chart("PAR");  // one subgroup calculation of a bar chart

  ASSERT_NO_FATAL_FAILURE(feed(0, 4 * SIZE, "ADHOC", OUTLIER));
  ASSERT_TRUE(until_chart("PAR", " last=20 ")) << chart("PAR");
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    Points x = points("ADHOC", CALC_XBARR);
    ASSERT_EQ(x.shown.size(), 4u) << graph_->cmd("points ADHOC 1");
    for (int i = 0; i < 4; i++) {
      const int g = 3 - i;
      EXPECT_EQ(x.shown[size_t(i)].first, g * SIZE + 1) << g;
      EXPECT_NEAR(x.shown[size_t(i)].value, mean_of(g, OUTLIER), 1e-9) << g;
      // Only the outlier's subgroup lies beyond the plan's control limits.
      EXPECT_EQ(x.shown[size_t(i)].violated != "-", g == OUTLIER) << g << " " << x.shown[size_t(i)].violated;
    }
    // The Pareto chart's one subgroup holds the newest transactions of its bar size.
    Points pc = points("PAR", CALC_PARETO);
    ASSERT_EQ(pc.shown.size(), 1u) << graph_->cmd("points PAR 18");
    EXPECT_EQ(pc.shown[0].first, 15);
    EXPECT_EQ(pc.shown[0].last, 20);
  };
  check("followed");
  // A reload computes the same from the stored transactions.
  EXPECT_EQ(graph_->cmd("reload ADHOC"), "0");
  EXPECT_EQ(graph_->cmd("reload PAR"), "0");
  check("reloaded");
  // The data task's own subgroups agree.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM MEAS_MNTR"), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_P(ChartMode, ChartInfoOfTheSubgroupsShownAndATimeRangeAsTextAndAsNumber) {
  ChartCfg c = chart_def("XBAR", "PC");
  c.hdr.tend_tag = TEND;
  c.hdr.tstart_tag = TSTART;
  c.hdr.sstart_tag = SSTART;
  c.hdr.send_tag = SEND;
  c.cinfo = {info_rec(CALC_GRANDX, INFO_GRAND), info_rec(CALC_POINTSBAR, INFO_PBAR), info_rec(CALC_P, INFO_P),
             info_rec(CALC_CP, INFO_CP)};
  write_config({c}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR"));
  for (int g = 0; g < 3; g++) {
    if (g) {
      ASSERT_TRUE(next_second());
    }
    ASSERT_NO_FATAL_FAILURE(feed(g * SIZE, (g + 1) * SIZE, "XBAR"));
  }
  ASSERT_TRUE(kvkit::eventually([&] { return points("XBAR", CALC_XBARR).shown.size() == 3; }, 30000, 20));

  // The statistics of the three subgroups shown: the mean of the means, the mean of the points, no
  // characteristic statistic on a dimension, and the capability of BORE within its plan limits.
  auto info = [&](uint32_t t) { return std::strtod(p().read_text(t).c_str(), nullptr); };
  auto expect_info = [&](int from, int to) {
    double means = 0, sum = 0, ss = 0;
    for (int g = from; g < to; g++) means += mean_of(g) / (to - from);
    for (int k = from * SIZE; k < to * SIZE; k++) sum += bore_value(k);
    const double m = sum / ((to - from) * SIZE);
    for (int k = from * SIZE; k < to * SIZE; k++) ss += (bore_value(k) - m) * (bore_value(k) - m);
    const double sigma = std::sqrt(ss / ((to - from) * SIZE));
    EXPECT_NEAR(info(INFO_GRAND), means, 1e-6);
    EXPECT_NEAR(info(INFO_PBAR), means, 1e-6);
    EXPECT_EQ(p().read_text(INFO_P), "");
    EXPECT_NEAR(info(INFO_CP), (10.1 - 9.9) / (6 * sigma), 1e-4);
  };
  ASSERT_TRUE(kvkit::eventually([&] { return std::fabs(info(INFO_GRAND) - (mean_of(0) + mean_of(1) + mean_of(2)) / 3) < 1e-6; },
                                30000, 20))
      << p().read_text(INFO_GRAND);
  expect_info(0, 3);

  // The shown range: the oldest subgroup's time as a time text, the newest one's as the task's
  // numeric time.
  auto tran_time = [&](int id) {
    return std::atol(one("SELECT MAX(DIMN_TIME) FROM DIMN_TRAN WHERE DIMN_TRAN = " + std::to_string(id)).c_str());
  };
  EXPECT_EQ(graph_->cmd("reload XBAR"), "0");
  char text[SPC_TIME_TEXT] = "";
  int32_t numeric = 0;
  spc_time2str(tran_time(5), text, nullptr);
  spc_time2str(tran_time(15), nullptr, &numeric);
  EXPECT_EQ(p().read_text(SSTART), text);
  EXPECT_EQ(p().read_dbl(SEND), double(numeric));

  // The time range of the second subgroup: its end as a time text (the end tag is a message tag),
  // its start as a number of the graphics run-time (the start tag is not). The chart holds and
  // shows that subgroup only; the number is rewritten as a time text.
  char end[SPC_TIME_TEXT] = "", start[SPC_TIME_TEXT] = "";
  spc_time2str(tran_time(10), end, nullptr);
  spc_time2str(tran_time(6), start, nullptr);
  std::string e = end;
  for (char& ch : e)
    if (ch == ' ') ch = '_';
  const std::string number = std::to_string(int64_t(tran_time(6)) + CHRT_TIME_BASE);
  EXPECT_EQ(graph_->cmd("time XBAR " + e + " " + number), "0 6 10 [" + std::string(end) + "] [" + start + "]");
  EXPECT_TRUE(has(chart("XBAR"), "state=2 ")) << chart("XBAR");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "6-10");
  expect_info(1, 2);
  // The base number itself is the start of 1970: no time; without times there is no range.
  EXPECT_EQ(graph_->cmd("time XBAR - " + std::to_string(CHRT_TIME_BASE)), "0 0 0 [] []");
  EXPECT_EQ(graph_->cmd("unfreeze XBAR"), "1");
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");
  expect_info(0, 3);
}

// Two graphics run-times, in the instances of U1 and U2, open a chart each with the same reply
// mailbox: each chart's messages go to the instance of the run-time that opened it.
TEST_P(ChartMode, TwoGraphicsRunTimesReceiveTheirOwnChartsMessages) {
  configured_ = "2";
  write_config({chart_def("ONE", "PC"), chart_def("TWO", "PC")}, {ginfo_def("ONE"), ginfo_def("TWO")});
  ASSERT_NO_FATAL_FAILURE(start(false));
  const int16_t other = p().register_task("GFX2", "D2", "U2");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(open("ONE", 10, REPLY));
  ASSERT_TRUE(open("TWO", 10, REPLY, other));
  EXPECT_TRUE(has(chart("ONE"), " gtask=" + std::to_string(p().peer()) + " ")) << chart("ONE");
  EXPECT_TRUE(has(chart("TWO"), " gtask=" + std::to_string(other) + " ")) << chart("TWO");
  // The next message of a run-time's instance other than the charts' drawing (pens and labels).
  auto take_in = [&](int16_t task, RawMsg* m, int ms) {
    return kvkit::eventually(
        [&] {
          uint8_t b[65536];
          MBXMSG h{};
          h.body = b;
          h.size = 65535;
          while (kv_read_mbx(task, REPLY, &h, 0) == 0)
            if (h.Type != GMSG_PENS && h.Type != GMSG_BAR_LABELS) {
              m->type = h.Type;
              return true;
            }
          return false;
        },
        ms, 5);
  };
  RawMsg m;
  EXPECT_EQ(graph_->cmd("gsend ONE 77"), "0");
  ASSERT_TRUE(take_in(p().peer(), &m, 15000));
  EXPECT_EQ(m.type, 77);
  EXPECT_EQ(graph_->cmd("gsend TWO 88"), "0");
  ASSERT_TRUE(take_in(other, &m, 15000));
  EXPECT_EQ(m.type, 88);
  EXPECT_EQ(graph_->cmd("gsend ONE 78"), "0");
  ASSERT_TRUE(take_in(p().peer(), &m, 15000));
  EXPECT_EQ(m.type, 78);
  EXPECT_FALSE(take_in(other, &m, 5000));
  EXPECT_FALSE(take_in(p().peer(), &m, 0));
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartMode, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_mode_test
