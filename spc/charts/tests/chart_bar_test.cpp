// Bar charts of a graph task following the data task, as processes on Rowvault (SQLite and
// PostgreSQL): the graph task asks the graphics run-time for its open chart displays at set-up
// and opens the charts it answers with; a histogram, a Pareto chart of quantities and one of
// fails build their cells from the transactions they hold and send their axes and labels to the
// mailbox the OPEN named; a line chart sends a time axis only when it has a label object. The
// test plays the graphics run-time; the cells and axes are built as the display refresh builds
// them (the peer's bars command).
#include <ctime>

#include "bar_msgs.h"
#include "chart_plant.h"
#include "spcutil.h"

namespace chart_bar_test {

namespace {

using namespace chartplant;

const uint32_t HTYPE = tag(T_ANA, 4), YLOW = tag(T_FLT, 6), YHIGH = tag(T_FLT, 7), ENDA = tag(T_DIG, 4),
               ENDB = tag(T_DIG, 5);

class ChartBar : public ChartTest {
 protected:
  std::string charts_configured() override { return "5"; }
  barmsgs::Bars sent() { return barmsgs::take_all(p(), REPLY); }
  std::string bars(const std::string& chart) { return graph_->cmd("bars " + chart); }
  // The cells and axes built and sent (the answer of bars), and the messages they sent: what
  // the chart sent before is taken first.
  barmsgs::Bars bars_sent(const std::string& chart, std::string* answer) {
    sent();
    *answer = bars(chart);
    return sent();
  }
};

TEST_P(ChartBar, OpenChartsAnsweredHistogramAndParetoCellsAxesAndLabels) {
  // A histogram of BORE over 0.5..2.0 whose type tag is bound, Pareto charts of the quantities
  // and of the fails of every characteristic, a line chart without label object and one with.
  ChartCfg hist = chart_def("HIST", "", 0, CALC_HIST, "BORE");
  hist.hdr.type_tag = HTYPE;
  hist.bar = {bar_rec(12, "HISTLABELS", "0.5", "2.0")};
  hist.cctl[0].ylow_tag = YLOW;
  hist.cctl[0].yhigh_tag = YHIGH;
  ChartCfg par = chart_def("PAR", "", 0, CALC_PARETO, "");
  par.bar = {bar_rec(12, "PARLABELS")};
  ChartCfg pard = chart_def("PARD", "", 0, CALC_PARETO_DEFECTS, "");
  pard.bar = {bar_rec(12, "PARLABELS")};
  ChartCfg xbarl = chart_def("XBARL", "PC");
  xbarl.bar = {bar_rec(0, "TIMES")};
  SPCCT_GINFO timed = ginfo_def("XBARL");
  timed.enda_tag = ENDA;
  timed.endb_tag = ENDB;
  write_config({hist, par, pard, chart_def("XBAR", "PC"), xbarl},
               {ginfo_def("HIST"), ginfo_def("PAR"), ginfo_def("PARD"), ginfo_def("XBAR"), timed});
  ASSERT_EQ(p().write_int(HTYPE, CALC_HIST), 0);
  ASSERT_NO_FATAL_FAILURE(start());

  // The set-up asked for the open chart displays; the graphics run-time answers with an OPEN per
  // display (two subgroups: the histogram's two cells).
  RawMsg req;
  ASSERT_TRUE(take_msg(p(), REQUEST, &req));
  EXPECT_EQ(req.type, GMSG_OPEN_CHARTS);
  EXPECT_EQ(req.len, 0);
  EXPECT_EQ(req.src_tag, GMBX);
  EXPECT_EQ(req.src_task, graph_->task());
  const std::vector<std::string> names = {"HIST", "PAR", "PARD", "XBAR", "XBARL"};
  for (const std::string& n : names) ASSERT_EQ(put_raw(gmsg(n, GMSG_OPEN, 2), REPLY, -1), 0);
  for (const std::string& n : names) ASSERT_TRUE(until_chart(n, "state=1 ")) << n << " " << chart(n);
  sent();

  // No data yet: empty cells over the range (y up to 2), no Pareto cells.
  EXPECT_EQ(bars("HIST"), "0 0 17 0..2 0:0.5..1.25 0:1.25..2");
  EXPECT_EQ(bars("PAR"), "0 0 18 0..0");

  // Five samples, two in the first cell and three in the second (the bound between them and the
  // high of the range in the second): the largest count 3 gives y 0..5.
  const double first[] = {0.5, 1.0, 1.25, 2.0, 1.5};
  const int fails[] = {1, 0, 2, 0, 1};
  for (int k = 0; k < 5; k++) ASSERT_NO_FATAL_FAILURE(sample(first[k], fails[k])) << k;
  for (const std::string& n : names) ASSERT_TRUE(until_chart(n, " last=5 ")) << n << " " << chart(n);
  std::string answer;
  barmsgs::Bars b = bars_sent("HIST", &answer);
  EXPECT_EQ(answer, "0 0 17 0..5 2:0.5..1.25 3:1.25..2");
  EXPECT_TRUE(b.well_formed);
  EXPECT_EQ(b.line,
            "axis 0 0 2 2 | copy | title XXXXXXXXXXXXXXXX | label 0 0.50 | copy | label 1 1.25 | copy | "
            "label 2 2.00 | copy");
  EXPECT_EQ(b.display, DISPLAY);
  EXPECT_EQ(b.object, "HISTLABELS");
  EXPECT_EQ(b.src_tag, GMBX);
  EXPECT_EQ(b.src_task, graph_->task());
  EXPECT_EQ(p().read_dbl(YLOW), 0.0);
  EXPECT_EQ(p().read_dbl(YHIGH), 5.0);

  // Seven more in the first cell: 9 and 3, y 0..12.
  for (int k = 5; k < 12; k++) ASSERT_NO_FATAL_FAILURE(sample(0.7, 0)) << k;
  for (const std::string& n : names) ASSERT_TRUE(until_chart(n, " last=12 ")) << n << " " << chart(n);
  EXPECT_EQ(bars("HIST"), "0 0 17 0..12 9:0.5..1.25 3:1.25..2");
  EXPECT_EQ(p().read_dbl(YHIGH), 12.0);

  // The Pareto charts: the quantities found defective, or the fails (one per sample), of SCRATCH,
  // their bars labelled with its name.
  b = bars_sent("PAR", &answer);
  EXPECT_EQ(answer, "0 0 18 0..4 SCRATCH=4");
  EXPECT_EQ(b.line, "axis 0 0 1 2 | copy | title XXXXXXXXXXXXXXXX | label 0 SCRATCH | copy");
  b = bars_sent("PARD", &answer);
  EXPECT_EQ(answer, "0 0 19 0..12 SCRATCH=12");
  EXPECT_EQ(b.line, "axis 0 0 1 2 | copy | title XXXXXXXXXXXXXXXX | label 0 SCRATCH | copy");
  EXPECT_EQ(b.object, "PARLABELS");
  // Reloaded from the database, the charts count the same.
  for (const char* n : {"HIST", "PAR"}) EXPECT_EQ(graph_->cmd(std::string("reload ") + n), "0") << n;
  EXPECT_EQ(bars("HIST"), "0 0 17 0..12 9:0.5..1.25 3:1.25..2");
  EXPECT_EQ(bars("PAR"), "0 0 18 0..4 SCRATCH=4");

  // A line chart without label object sends none; with one, a time axis from the oldest subgroup
  // shown to the newest, in local time.
  EXPECT_EQ(bars_sent("XBAR", &answer).count, 0);
  EXPECT_TRUE(has(answer, "0 0 1 ")) << answer;
  auto local = [&](int id) {
    int32_t n = 0;
    spc_time2str(std::atol(one("SELECT MAX(DIMN_TIME) FROM DIMN_TRAN WHERE DIMN_TRAN = " + std::to_string(id)).c_str()),
                 nullptr, &n);
    return barmsgs::num(n);
  };
  b = bars_sent("XBARL", &answer);
  EXPECT_TRUE(has(answer, "0 0 1 ")) << answer;
  EXPECT_EQ(b.line, "axis 0 0 1 1 | copy | notitle | axis " + local(5) + " " + local(10) + " 1 1 | copy");
  EXPECT_EQ(b.object, "TIMES");
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartBar, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_bar_test
