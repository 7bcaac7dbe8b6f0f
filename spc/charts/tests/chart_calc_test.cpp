// The operator's changes to a chart's calculation through its calc tag set, with the data task,
// the feeder, a graph task, chartsim (opening the charts) and Rowvault (SQLite and PostgreSQL) as
// processes: a control limit of an ad hoc chart taken by every point with data, the rules applied
// again and the chart refreshed, a limit that is no number refused; the same change refused on a
// chart in history mode, which cannot suspend its calculation either; rule filters and enable
// texts the keyword maps do not know; and an ad hoc chart's calculation suspended, changed and
// resumed (the subgroups rebuilt, the data fetched again, the statistics, limits and rules
// computed), and suspended, changed and discarded.
#include <cmath>

#include "chart_plant.h"

namespace chart_calc_test {

namespace {

using namespace chartplant;

// The ad hoc chart's calc tag set (suspend, size, limits trigger, the nine double values, and the
// run-rule row), its chart-info tag, and the tags of the chart in history mode.
const uint32_t A_SUSPEND = tag(T_ANA, 3), A_SIZE = tag(T_LNG, 3), A_LIMITS = tag(T_DIG, 4), A_LCL = tag(T_FLT, 3),
               A_UCL = tag(T_FLT, 4), A_CENTRE = tag(T_FLT, 5), A_LSL = tag(T_FLT, 6), A_USL = tag(T_FLT, 7),
               A_NOMINAL = tag(T_FLT, 8), A_OFFSET = tag(T_FLT, 9), A_SCALE = tag(T_FLT, 10), A_CNST = tag(T_FLT, 11),
               A_RNAME = tag(T_MSG, 2), A_ENABLE = tag(T_MSG, 3), A_SEQ = tag(T_ANA, 4), A_FILTER = tag(T_MSG, 4),
               A_INFO = tag(T_MSG, 5);
const uint32_t H_UCL = tag(T_FLT, 12), H_SUSPEND = tag(T_ANA, 5);
constexpr int OUTLIER = 2;

SPCCT_CCALCCTL calc_tags() {
  SPCCT_CCALCCTL r = rec<SPCCT_CCALCCTL>();
  for (uint32_t* t : {&r.suspend_tag, &r.size_tag, &r.limits_tag, &r.lcl_tag, &r.ucl_tag, &r.centre_tag, &r.lsl_tag,
                      &r.usl_tag, &r.nominal_tag, &r.offset_tag, &r.scale_tag, &r.cnst_tag, &r.rscroll_tag,
                      &r.rname_tag, &r.renable_tag, &r.rseq_tag, &r.rfilter_tag})
    *t = NOTAG;
  return r;
}

ChartCfg adhoc_chart() {
  ChartCfg c = chart_def("ADHOC", "PC", 1);
  SPCCT_CCALCCTL r = calc_tags();
  r.suspend_tag = A_SUSPEND;
  r.size_tag = A_SIZE;
  r.limits_tag = A_LIMITS;
  r.lcl_tag = A_LCL;
  r.ucl_tag = A_UCL;
  r.centre_tag = A_CENTRE;
  r.lsl_tag = A_LSL;
  r.usl_tag = A_USL;
  r.nominal_tag = A_NOMINAL;
  r.offset_tag = A_OFFSET;
  r.scale_tag = A_SCALE;
  r.cnst_tag = A_CNST;
  r.rname_tag = A_RNAME;
  r.renable_tag = A_ENABLE;
  r.rseq_tag = A_SEQ;
  r.rfilter_tag = A_FILTER;
  c.ccalc = {r};
  // The grand mean of the points shown: rewritten whenever the chart is refreshed.
  SPCCT_CINFOCTL info = rec<SPCCT_CINFOCTL>();
  info.type_tag = NOTAG;
  info.out_tag = A_INFO;
  info.def_type = CALC_GRANDX;
  c.cinfo = {info};
  return c;
}

ChartCfg history_chart() {
  ChartCfg c = chart_def("HIST", "PC");
  SPCCT_CCALCCTL r = calc_tags();
  r.ucl_tag = H_UCL;
  r.suspend_tag = H_SUSPEND;
  c.ccalc = {r};
  return c;
}

class ChartCalc : public ChartTest {
 protected:
  std::string charts_configured() override { return "2"; }
  // The two charts opened by chartsim, the graphics run-time's stand-in, once the graph task runs.
  void SetUp() override {
    ChartTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_config({adhoc_chart(), history_chart()}, {ginfo_def("ADHOC"), ginfo_def("HIST")});
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(open_sim({"ADHOC", "HIST"}, 10)) << chart("ADHOC") << "\n" << chart("HIST");
  }
  // Once the graph task has taken the change of the tag, the pass that handles it ends before the
  // graph task answers its next command.
  bool handled(uint32_t t) {
    return kvkit::eventually([&] { return kvkit::taken(p().peer(), graph_->task(), {t}); }, 30000, 5) &&
           graph_->cmd("charts") != "TIMEOUT";
  }
  bool put(uint32_t t, double v) { return p().write_dbl(t, v) == 0 && handled(t); }
  bool put_int(uint32_t t, int v) { return p().write_int(t, v) == 0 && handled(t); }
  bool put_text(uint32_t t, const std::string& v) { return p().write_text(t, v) == 0 && handled(t); }
  std::string calc(const std::string& chart) { return graph_->cmd("calc " + chart + " " + std::to_string(CALC_XBARR)); }
  bool calc_has(const std::string& chart, const std::string& part) { return has(calc(chart), part); }
  // Which points violate a rule, newest first: "+" violating, "-" not.
  std::string violations(const std::string& chart) {
    std::string s;
    for (const Point& x : points(chart, CALC_XBARR).shown) s += x.violated == "-" ? "-" : "+";
    return s;
  }
  // "lcl=.. ucl=.. centre=.." of the X-bar calculation.
  std::string limits(const std::string& chart) {
    const std::string c = calc(chart);
    const size_t at = c.find("lcl="), end = c.find(" lsl=");
    return at == std::string::npos || end == std::string::npos ? c : c.substr(at, end - at);
  }
  size_t traced_from() { return p().trace("sg").size(); }
  std::string since(size_t from) { return p().trace("sg").substr(from); }
};

TEST_P(ChartCalc, LiveChangesOfAnAdHocChartAndRefusalsInHistoryMode) {
  ASSERT_NO_FATAL_FAILURE(feed(0, 4 * SIZE, "ADHOC", OUTLIER));
  ASSERT_TRUE(until_chart("HIST", " last=20 ")) << chart("HIST");
  ASSERT_TRUE(kvkit::eventually([&] { return points("HIST", CALC_XBARR).shown.size() == 4; }, 30000, 20));
  // Only the outlier's subgroup lies beyond the plan's UCL; the tags show the plan's values.
  EXPECT_EQ(violations("ADHOC"), "-+--");
  EXPECT_EQ(p().read_dbl(A_UCL), 10.03);
  EXPECT_EQ(p().read_text(A_FILTER), "EITHER");
  EXPECT_EQ(p().read_text(A_ENABLE), "YES");

  // A lower UCL: every point with data takes it, the rules find the subgroups above it, and the
  // refresh writes the chart info again over what stood there.
  ASSERT_EQ(p().write_text(A_INFO, "stale"), 0);
  ASSERT_TRUE(put(A_UCL, 10.002));
  EXPECT_TRUE(calc_has("ADHOC", " ucl=10.002 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " own=9.97/10.002/10,9.97/10.002/10,9.97/10.002/10,9.97/10.002/10")) << calc("ADHOC");
  EXPECT_EQ(violations("ADHOC"), "-+-+");
  EXPECT_NEAR(std::strtod(p().read_text(A_INFO).c_str(), nullptr),
              (mean_of(0, OUTLIER) + mean_of(1, OUTLIER) + mean_of(2, OUTLIER) + mean_of(3, OUTLIER)) / 4, 1e-9)
      << p().read_text(A_INFO);
  EXPECT_EQ(p().read_dbl(A_UCL), 10.002);
  // A value that is no finite number is refused: it would go into every point and rule.
  size_t from = traced_from();
  ASSERT_TRUE(put(A_LCL, std::nan("")));
  EXPECT_EQ(p().read_dbl(A_LCL), 9.97);
  EXPECT_TRUE(calc_has("ADHOC", " lcl=9.97 ")) << calc("ADHOC");
  EXPECT_TRUE(has(since(from), "LCL: not a finite number, refused")) << since(from);

  // In history mode the chart shows what the data task stored: the UCL is refused and written
  // back, and the calculation cannot be suspended.
  from = traced_from();
  ASSERT_TRUE(put(H_UCL, 10.002));
  EXPECT_EQ(p().read_dbl(H_UCL), 10.03);
  EXPECT_TRUE(calc_has("HIST", " ucl=10.03 ")) << calc("HIST");
  EXPECT_TRUE(has(since(from), "Change to As-Mon Chart Prohibited")) << since(from);
  ASSERT_TRUE(put_int(H_SUSPEND, 2));
  EXPECT_TRUE(has(since(from), "Calculation BORE: only an ad hoc chart computes its limits or suspends it"))
      << since(from);
  EXPECT_TRUE(calc_has("HIST", "suspend=0 pending=0 ")) << calc("HIST");
  EXPECT_TRUE(has(chart("HIST"), "state=1 ")) << chart("HIST");

  // A filter the map does not know is refused and the filter in force written back; LOWER is taken
  // and the rules, applied again, find nothing below the LCL.
  ASSERT_TRUE(put_text(A_FILTER, "SIDEWAYS"));
  EXPECT_EQ(p().read_text(A_FILTER), "EITHER");
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/1/0 ")) << calc("ADHOC");
  ASSERT_TRUE(put_text(A_FILTER, "LOWER"));
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/1/2 ")) << calc("ADHOC");
  EXPECT_EQ(violations("ADHOC"), "----");
  // A sequence is truncated; an enable text the map does not know disables the rule.
  ASSERT_TRUE(put_int(A_SEQ, 7));
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/7/2 ")) << calc("ADHOC");
  ASSERT_TRUE(put_text(A_ENABLE, "MAYBE"));
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/0/7/2 ")) << calc("ADHOC");
}

TEST_P(ChartCalc, SuspendedChangedAndResumedOrDiscarded) {
  ASSERT_NO_FATAL_FAILURE(feed(0, 4 * SIZE, "ADHOC", OUTLIER));
  EXPECT_EQ(violations("ADHOC"), "-+--");
  const int fetched = traced("Fetching XBARR BORE");

  // Suspended: the chart is held, the rules are saved, the changes wait in the tags.
  size_t from = traced_from();
  ASSERT_TRUE(put_int(A_SUSPEND, 2));
  EXPECT_TRUE(has(since(from), "The XBARR calculation of BORE is suspended")) << since(from);
  EXPECT_TRUE(has(chart("ADHOC"), "state=2 ")) << chart("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", "suspend=1 pending=0 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " saved=3SIGMA/1/1/0 ")) << calc("ADHOC");
  ASSERT_TRUE(put(A_CENTRE, 10.001));
  ASSERT_TRUE(put_int(A_SIZE, 4));
  ASSERT_TRUE(put_text(A_FILTER, "UPPER"));
  EXPECT_TRUE(calc_has("ADHOC", "suspend=1 pending=11 size=5 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " centre=10 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/1/0 saved=3SIGMA/1/1/1 ")) << calc("ADHOC");
  EXPECT_EQ(p().read_dbl(A_CENTRE), 10.001);
  EXPECT_EQ(p().read_int(A_SIZE), 4);
  // A size the type does not take is refused at once.
  ASSERT_TRUE(put_int(A_SIZE, 0));
  EXPECT_EQ(p().read_int(A_SIZE), 5);
  EXPECT_TRUE(has(since(from), "Invalid subgroup size for a calculation of type XBARR")) << since(from);
  ASSERT_TRUE(put_int(A_SIZE, 4));
  // Suspending once more keeps what was noted and saved.
  ASSERT_TRUE(put_int(A_SUSPEND, 3));
  EXPECT_TRUE(calc_has("ADHOC", "suspend=1 pending=11 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " saved=3SIGMA/1/1/1 own=")) << calc("ADHOC");
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched);

  // Resumed: the subgroups are rebuilt in fours and fetched again, their statistics computed
  // under the new centre, and the rule, now looking above only, finds the outlier's subgroup.
  from = traced_from();
  ASSERT_TRUE(put_int(A_SUSPEND, 0));
  EXPECT_TRUE(has(since(from), "The XBARR calculation of BORE is resumed")) << since(from);
  EXPECT_TRUE(has(chart("ADHOC"), "state=1 ")) << chart("ADHOC");
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched + 1);
  EXPECT_TRUE(calc_has("ADHOC", "suspend=0 pending=0 size=4 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " centre=10.001 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/1/1 saved= own=9.97/10.03/10.001,")) << calc("ADHOC");
  Points x = points("ADHOC", CALC_XBARR);
  EXPECT_EQ(ranges(x), "17-20 13-16 9-12 5-8 1-4");
  ASSERT_EQ(x.shown.size(), 5u);
  double sum = 0;
  for (int k = 12; k < 16; k++) sum += bore_value(k, OUTLIER);
  EXPECT_NEAR(x.shown[1].value, sum / 4, 1e-9);
  EXPECT_EQ(violations("ADHOC"), "-+---");

  // New limits asked for while suspended are computed on resuming; their trigger is then free.
  ASSERT_TRUE(put_int(A_SUSPEND, 2));
  from = traced_from();
  ASSERT_TRUE(put_int(A_LIMITS, 1));
  EXPECT_TRUE(has(since(from), "Calculation BORE is suspended: its limits are computed when it is resumed"))
      << since(from);
  EXPECT_EQ(p().read_int(A_LIMITS), 1);
  EXPECT_TRUE(calc_has("ADHOC", "pending=5 ")) << calc("ADHOC");
  ASSERT_TRUE(put_int(A_SUSPEND, 0));
  EXPECT_TRUE(has(since(from), "New control limits for the XBARR calculation of BORE")) << since(from);
  EXPECT_EQ(p().read_int(A_LIMITS), 0);
  EXPECT_FALSE(calc_has("ADHOC", " ucl=10.03 ")) << calc("ADHOC");
  const std::string computed = limits("ADHOC");

  // Suspended, changed and discarded with 1: the tags show the calculation again, nothing is
  // computed, the chart is live.
  ASSERT_TRUE(put_int(A_SUSPEND, 2));
  ASSERT_TRUE(put(A_CENTRE, 10.02));
  ASSERT_TRUE(put_text(A_FILTER, "BOTH"));
  from = traced_from();
  ASSERT_TRUE(put_int(A_SUSPEND, 1));
  EXPECT_TRUE(has(since(from), "The XBARR calculation of BORE is resumed: its changes are discarded")) << since(from);
  EXPECT_TRUE(has(chart("ADHOC"), "state=1 ")) << chart("ADHOC");
  EXPECT_EQ(limits("ADHOC"), computed);
  EXPECT_NEAR(p().read_dbl(A_CENTRE), std::strtod(computed.substr(computed.rfind('=') + 1).c_str(), nullptr), 1e-6)
      << computed;
  EXPECT_EQ(p().read_text(A_FILTER), "UPPER");
  EXPECT_TRUE(calc_has("ADHOC", "suspend=0 pending=0 ")) << calc("ADHOC");
  EXPECT_TRUE(calc_has("ADHOC", " rules=3SIGMA/1/1/1 saved= ")) << calc("ADHOC");
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched + 1);

  // Resumed with nothing noted: the tags, which show the calculation, are taken, nothing is
  // computed again.
  const std::string before = graph_->cmd("points ADHOC 1");
  from = traced_from();
  ASSERT_TRUE(put_int(A_SUSPEND, 0));
  EXPECT_TRUE(has(since(from), "The XBARR calculation of BORE is resumed")) << since(from);
  EXPECT_EQ(limits("ADHOC"), computed);
  EXPECT_EQ(graph_->cmd("points ADHOC 1"), before);
  EXPECT_EQ(traced("Fetching XBARR BORE"), fetched + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartCalc, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_calc_test
