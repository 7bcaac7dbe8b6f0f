// The operator's selection and mode tags of a chart, written as the graphics run-time writes them,
// with the data task, the feeder, a graph task, chartsim (which opens the chart's display) and
// Rowvault as processes (SQLite and PostgreSQL): the number of subgroups directly and by zooming,
// freezing and clearing; stepping through the chart's calculations and choosing one by type and
// name, the chart-info types, ad hoc and as monitored; a chart without a plan changing its one
// calculation, refusing ad hoc, showing a time range and registering again under a new sub-name.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "chart_plant.h"

namespace chart_trig_test {

namespace {

using namespace chartplant;

const uint32_t ADHOC = tag(T_MSG, 2), TYPE = tag(T_MSG, 3), NAME = tag(T_MSG, 4), SUBG = tag(T_MSG, 5),
               INFO_TYPE = tag(T_MSG, 6), INFO_OUT = tag(T_MSG, 7), TEND = tag(T_MSG, 8);
const uint32_t NUMSUBG = tag(T_LNG, 5), SCROLL = tag(T_ANA, 5), ZOOM = tag(T_ANA, 6), FREEZE = tag(T_DIG, 5),
               CLEAR = tag(T_DIG, 6);

class ChartTrig : public ChartTest {
 protected:
  void SetUp() override {
    ChartTest::SetUp();
    graph_trace_ = SPC_SEV_TEST;  // the handlers' trace lines at level 7
  }
  // The same value again is a change too (a forced write).
  int force(uint32_t t, int v) { return kvkit::write_int(p().peer(), t, v, true); }
  bool until_traced(const std::string& part, int n) {
    return kvkit::eventually([&] { return traced(part) == n; }, 30000, 20);
  }
  std::string shown(const std::string& name) {
    std::string c = chart(name);
    size_t at = c.find(" shown=");
    return at == std::string::npos ? "" : c.substr(at + 7);
  }
  bool until_shown(const std::string& name, const std::string& want) {
    return kvkit::eventually([&] { return shown(name) == want; }, 30000, 20);
  }
  bool until_points(const std::string& name, int type, size_t n) {
    return kvkit::eventually([&] { return points(name, type).shown.size() == n; }, 30000, 20);
  }
  // The chart's type, name and ad hoc tags, holding X-bar of BORE as monitored when it opens.
  void choice_tags(ChartCfg* c) {
    c->hdr.type_tag = TYPE;
    c->hdr.dorc_tag = NAME;
    c->hdr.adhoc_tag = ADHOC;
    ASSERT_EQ(p().write_text(TYPE, "XBARR"), 0);
    ASSERT_EQ(p().write_text(NAME, "BORE"), 0);
    ASSERT_EQ(p().write_text(ADHOC, "NO"), 0);
  }
};

double range_of(int g) {
  double lo = 1e9, hi = -1e9;
  for (int k = g * SIZE; k < (g + 1) * SIZE; k++) {
    lo = std::min(lo, bore_value(k));
    hi = std::max(hi, bore_value(k));
  }
  return hi - lo;
}

// The SCRATCH fails of the feed (ChartTest::feed) per sample of subgroup g.
double p_of(int g) {
  int fails = 0;
  for (int k = g * SIZE; k < (g + 1) * SIZE; k++) fails += k % 4 == 1 ? 1 : 0;
  return double(fails) / SIZE;
}

TEST_P(ChartTrig, NumberOfSubgroupsZoomFreezeAndClear) {
  ChartCfg c = chart_def("XBAR", "PC");
  c.hdr.numsubg_tag = NUMSUBG;
  c.bar = {bar_rec(0)};
  c.bar[0].clear_tag = CLEAR;
  SPCCT_GINFO g = ginfo_def("XBAR");
  g.zoom_tag = ZOOM;
  g.freeze_tag = FREEZE;
  write_config({c}, {g});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"XBAR"}, 10)) << chart("XBAR");
  ASSERT_NO_FATAL_FAILURE(feed(0, 3 * SIZE, "XBAR"));
  ASSERT_TRUE(until_points("XBAR", CALC_XBARR, 3));

  // The number of subgroups, then zoom in (halved, toward zero), out (doubled) and reset (the
  // number the display was opened with); every step shows in the chart's tag and its points.
  struct Step {
    uint32_t tag;
    int value;
    int numsubg;
    const char* trace;
  };
  const Step steps[] = {{NUMSUBG, 25, 25, "The chart shows 25 subgroups"},
                        {ZOOM, 1, 12, "ZOOM IN (12)"},
                        {ZOOM, -1, 24, "ZOOM OUT (24)"},
                        {ZOOM, 0, 10, "Zoom reset"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.trace);
    ASSERT_EQ(kvkit::write_int(p().peer(), s.tag, s.value), 0);
    ASSERT_TRUE(until_chart("XBAR", " numsubg=" + std::to_string(s.numsubg) + " ")) << chart("XBAR");
    EXPECT_TRUE(until_int(NUMSUBG, s.numsubg));
    EXPECT_TRUE(until_traced(s.trace, 1)) << p().trace("sg");
    EXPECT_EQ(points("XBAR", CALC_XBARR).total, s.numsubg);
    EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "11-15 6-10 1-5");
  }
  // A second reset only traces, and sets the same number again.
  ASSERT_EQ(force(ZOOM, 0), 0);
  ASSERT_TRUE(until_traced("ZOOM message ignored", 1)) << p().trace("sg");
  EXPECT_TRUE(until_traced("The chart shows 10 subgroups", 2));
  EXPECT_EQ(traced("Zoom reset"), 1);
  EXPECT_TRUE(has(chart("XBAR"), " numsubg=10 ")) << chart("XBAR");
  // A zoom beyond the bounds is refused like any number of subgroups out of range.
  ASSERT_EQ(kvkit::write_int(p().peer(), NUMSUBG, 2), 0);
  ASSERT_TRUE(until_chart("XBAR", " numsubg=2 "));
  ASSERT_EQ(kvkit::write_int(p().peer(), ZOOM, 1), 0);
  EXPECT_TRUE(until_traced("Number of subgroups 1 refused: 2 to 10000", 1)) << p().trace("sg");
  ASSERT_EQ(kvkit::write_int(p().peer(), NUMSUBG, 10000), 0);
  ASSERT_TRUE(until_chart("XBAR", " numsubg=10000 "));
  ASSERT_EQ(kvkit::write_int(p().peer(), ZOOM, -1), 0);
  EXPECT_TRUE(until_traced("Number of subgroups 20000 refused: 2 to 10000", 1)) << p().trace("sg");
  EXPECT_TRUE(has(chart("XBAR"), " numsubg=10000 ")) << chart("XBAR");
  EXPECT_TRUE(until_int(NUMSUBG, 10000));
  ASSERT_EQ(kvkit::write_int(p().peer(), ZOOM, 0), 0);
  ASSERT_TRUE(until_chart("XBAR", " numsubg=10 ")) << chart("XBAR");

  // Freeze 1 holds the live chart, which stops following; 1 again is ignored; 0 makes it live and
  // it catches up.
  ASSERT_EQ(kvkit::write_int(p().peer(), FREEZE, 1), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=2 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), " zoom=1 ")) << chart("XBAR");
  ASSERT_EQ(force(FREEZE, 1), 0);
  ASSERT_TRUE(until_traced("MODE message ignored", 1)) << p().trace("sg");
  EXPECT_TRUE(has(chart("XBAR"), "state=2 ")) << chart("XBAR");
  ASSERT_NO_FATAL_FAILURE(feed(15, 16));
  EXPECT_TRUE(graph_->until("uptodate XBAR", "-1", 30000));
  EXPECT_TRUE(has(chart("XBAR"), " last=15 ")) << chart("XBAR");
  ASSERT_EQ(kvkit::write_int(p().peer(), FREEZE, 0), 0);
  ASSERT_TRUE(until_chart("XBAR", "state=1 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), " last=16 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), " zoom=0 ")) << chart("XBAR");
  EXPECT_EQ(p().read_int(FREEZE), 0);

  // Clear empties every calculation; the next subgroup is the chart's only point.
  ASSERT_EQ(kvkit::write_int(p().peer(), CLEAR, 1), 0);
  ASSERT_TRUE(until_traced("Chart cleared", 1)) << p().trace("sg");
  for (int type : {CALC_XBARR, CALC_RANGE, CALC_P}) {
    Points x = points("XBAR", type);
    EXPECT_EQ(x.total, 10) << type;
    EXPECT_TRUE(x.shown.empty()) << type << " " << ranges(x);
  }
  ASSERT_NO_FATAL_FAILURE(feed(16, 4 * SIZE, "XBAR"));
  ASSERT_TRUE(until_points("XBAR", CALC_XBARR, 1));
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "16-20");
  EXPECT_NEAR(points("XBAR", CALC_XBARR).shown[0].value, mean_of(3), 1e-9);
}

TEST_P(ChartTrig, StepChooseByTypeAndNameChartInfoAndAdHoc) {
  ChartCfg c = chart_def("XBAR", "PC");
  ASSERT_NO_FATAL_FAILURE(choice_tags(&c));
  c.hdr.scroll_tag = SCROLL;
  c.cinfo = {info_rec(CALC_GRANDX, INFO_OUT)};
  c.cinfo[0].type_tag = INFO_TYPE;
  write_config({c}, {ginfo_def("XBAR")});
  ASSERT_EQ(p().write_text(INFO_TYPE, "GRANDX"), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"XBAR"}, 10)) << chart("XBAR");
  EXPECT_EQ(shown("XBAR"), "1:BORE");
  ASSERT_NO_FATAL_FAILURE(feed(0, 2 * SIZE, "XBAR"));
  ASSERT_TRUE(until_points("XBAR", CALC_XBARR, 2));
  auto info_value = [&] { return std::strtod(p().read_text(INFO_OUT).c_str(), nullptr); };
  const double grand = (mean_of(0) + mean_of(1)) / 2;
  ASSERT_TRUE(kvkit::eventually([&] { return std::fabs(info_value() - grand) < 1e-6; }, 30000, 20))
      << p().read_text(INFO_OUT);

  // Stepping wraps at both ends of the plan's calculations (X-bar, range, p); the tag is cleared.
  struct Scroll {
    int dir;
    const char* shown;
    const char* type;
    const char* name;
  };
  for (const Scroll& s : {Scroll{-1, "14:SCRATCH", "P", "SCRATCH"}, Scroll{1, "1:BORE", "XBARR", "BORE"},
                          Scroll{1, "5:BORE", "RANGE", "BORE"}}) {
    SCOPED_TRACE(s.shown);
    ASSERT_EQ(kvkit::write_int(p().peer(), SCROLL, s.dir), 0);
    ASSERT_TRUE(until_shown("XBAR", s.shown)) << chart("XBAR");
    EXPECT_TRUE(until_int(SCROLL, 0));
    EXPECT_TRUE(until_text(TYPE, s.type));
    EXPECT_TRUE(until_text(NAME, s.name));
  }

  // Types refused: not known, not chartable, none of the chart's calculations. The type tag shows
  // the type in force again and the chart goes on showing the range.
  struct Refused {
    const char* type;
    const char* trace;
  };
  for (const Refused& r : {Refused{"BOGUS", "Calculation type BOGUS is not known"},
                           Refused{"GRANDX", "Calculation type GRANDX is not known"},
                           Refused{"MOVAVG", "The chart has no calculation MOVAVG"}}) {
    SCOPED_TRACE(r.type);
    ASSERT_EQ(p().write_text(TYPE, r.type), 0);
    EXPECT_TRUE(until_traced(r.trace, 1)) << p().trace("sg");
    EXPECT_TRUE(until_text(TYPE, "RANGE"));
    EXPECT_EQ(shown("XBAR"), "5:BORE");
  }
  // A type the chart shows with the name of the name tag; a name of another type: the first
  // calculation of that name; a name the chart has not: nothing shown, both tags cleared.
  ASSERT_EQ(p().write_text(TYPE, "XBARR"), 0);
  ASSERT_TRUE(until_shown("XBAR", "1:BORE")) << chart("XBAR");
  ASSERT_EQ(p().write_text(NAME, "SCRATCH"), 0);
  ASSERT_TRUE(until_shown("XBAR", "14:SCRATCH")) << chart("XBAR");
  EXPECT_TRUE(until_text(TYPE, "P"));
  ASSERT_EQ(p().write_text(NAME, "NOPE"), 0);
  ASSERT_TRUE(until_shown("XBAR", "-")) << chart("XBAR");
  EXPECT_EQ(traced("The chart has no calculation NOPE"), 1);
  EXPECT_TRUE(until_text(NAME, ""));
  EXPECT_TRUE(until_text(TYPE, ""));
  EXPECT_TRUE(until_text(INFO_OUT, ""));
  // Nothing shown: a step shows the first calculation (the refresh clears the tag).
  ASSERT_EQ(kvkit::write_int(p().peer(), SCROLL, 1), 0);
  ASSERT_TRUE(until_shown("XBAR", "1:BORE")) << chart("XBAR");
  EXPECT_TRUE(until_int(SCROLL, 0));
  EXPECT_TRUE(until_text(NAME, "BORE"));

  // A chart-info type not known is written back; another type shows its statistic at once.
  ASSERT_EQ(p().write_text(INFO_TYPE, "BOGUS"), 0);
  EXPECT_TRUE(until_traced("Calculation type BOGUS is not known", 2));
  EXPECT_TRUE(until_text(INFO_TYPE, "GRANDX"));
  ASSERT_EQ(p().write_text(INFO_TYPE, "RBAR"), 0);
  const double rbar = (range_of(0) + range_of(1)) / 2;
  EXPECT_TRUE(kvkit::eventually([&] { return std::fabs(info_value() - rbar) < 1e-6; }, 30000, 20))
      << p().read_text(INFO_OUT) << " " << rbar;

  // Ad hoc: the chart computes the plan's calculations itself and its keys are open; then as
  // monitored again. A text the map does not know counts as NO.
  ASSERT_EQ(p().write_text(ADHOC, "YES"), 0);
  ASSERT_TRUE(until_chart("XBAR", " adhoc=1 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), " lock=0 ")) << chart("XBAR");
  EXPECT_TRUE(until_traced("The chart is ad hoc", 1));
  EXPECT_EQ(ranges(points("XBAR", CALC_XBARR)), "6-10 1-5");
  EXPECT_NEAR(points("XBAR", CALC_XBARR).shown[0].value, mean_of(1), 1e-9);
  EXPECT_EQ(p().read_text(ADHOC), "YES");
  ASSERT_EQ(p().write_text(ADHOC, "MAYBE"), 0);
  ASSERT_TRUE(until_chart("XBAR", " adhoc=0 ")) << chart("XBAR");
  EXPECT_TRUE(has(chart("XBAR"), " lock=1 ")) << chart("XBAR");
  EXPECT_TRUE(until_traced("The chart is as monitored", 1));
  EXPECT_TRUE(until_text(ADHOC, "NO"));
}

TEST_P(ChartTrig, WithoutPlanTheTagsChangeItsCalculationTimeRangeAndSubName) {
  ChartCfg c = chart_def("ONE", "");
  ASSERT_NO_FATAL_FAILURE(choice_tags(&c));
  c.hdr.subg_tag = SUBG;
  c.hdr.tend_tag = TEND;
  write_config({c}, {ginfo_def("ONE")});
  ASSERT_EQ(p().write_text(SUBG, "SHIFT_A"), 0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"ONE"}, 10)) << chart("ONE");
  EXPECT_EQ(shown("ONE"), "1:BORE");
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "ONE"));
  ASSERT_TRUE(next_second());
  ASSERT_NO_FATAL_FAILURE(feed(SIZE, 2 * SIZE, "ONE"));
  ASSERT_TRUE(until_points("ONE", CALC_XBARR, 2));

  // Ad hoc needs a plan: refused, the tag reads NO again.
  ASSERT_EQ(p().write_text(ADHOC, "YES"), 0);
  EXPECT_TRUE(until_traced("An ad hoc chart needs a plan", 1)) << p().trace("sg");
  EXPECT_TRUE(until_text(ADHOC, "NO"));
  EXPECT_TRUE(has(chart("ONE"), " adhoc=0 ")) << chart("ONE");

  // A time range to the end of the first subgroup holds the chart and shows that subgroup; an
  // empty one makes it live with all of them.
  const long t5 = std::atol(one("SELECT MAX(DIMN_TIME) FROM DIMN_TRAN WHERE DIMN_TRAN = 5").c_str());
  char end[SPC_TIME_TEXT] = "";
  spc_time2str(t5, end, nullptr);
  ASSERT_EQ(p().write_text(TEND, end), 0);
  ASSERT_TRUE(until_chart("ONE", "state=2 ")) << chart("ONE");
  EXPECT_TRUE(has(chart("ONE"), " range=0..5 ")) << chart("ONE");
  EXPECT_EQ(ranges(points("ONE", CALC_XBARR)), "1-5");
  EXPECT_TRUE(until_traced("Time range end " + std::string(end), 1)) << p().trace("sg");
  ASSERT_EQ(p().write_text(TEND, ""), 0);
  ASSERT_TRUE(until_chart("ONE", "state=1 ")) << chart("ONE");
  EXPECT_TRUE(has(chart("ONE"), " range=0..0 ")) << chart("ONE");
  EXPECT_EQ(ranges(points("ONE", CALC_XBARR)), "6-10 1-5");

  // Another type: the calculation shows the data task's subgroups of that type, those of its own
  // calculation instance.
  ASSERT_EQ(p().write_text(TYPE, "RANGE"), 0);
  ASSERT_TRUE(until_shown("ONE", "5:BORE")) << chart("ONE");
  ASSERT_TRUE(until_points("ONE", CALC_RANGE, 2));
  const std::string inst = one("SELECT CALC_INST FROM MEAS_INST WHERE CALC_ID = 5");
  EXPECT_TRUE(has(chart("ONE"), "calcs=5:BORE:" + inst + ":")) << inst << " " << chart("ONE");
  EXPECT_NEAR(points("ONE", CALC_RANGE).shown[0].value, range_of(1), 1e-9);
  EXPECT_NEAR(points("ONE", CALC_RANGE).shown[1].value, range_of(0), 1e-9);
  // A type of characteristic data: BORE is no characteristic, so nothing is shown until the name
  // tag names one.
  ASSERT_EQ(p().write_text(TYPE, "P"), 0);
  ASSERT_TRUE(until_shown("ONE", "14:BORE")) << chart("ONE");
  EXPECT_TRUE(points("ONE", CALC_P).shown.empty()) << graph_->cmd("points ONE 14");
  ASSERT_EQ(p().write_text(NAME, "SCRATCH"), 0);
  ASSERT_TRUE(until_shown("ONE", "14:SCRATCH")) << chart("ONE");
  ASSERT_TRUE(until_points("ONE", CALC_P, 2));
  EXPECT_NEAR(points("ONE", CALC_P).shown[0].value, p_of(1), 1e-9);
  EXPECT_NEAR(points("ONE", CALC_P).shown[1].value, p_of(0), 1e-9);

  // A new sub-name registers the chart again under it and reloads it: SHIFT_B has no data. Back
  // to SHIFT_A the chart shows its subgroups and follows the data task again.
  ASSERT_EQ(p().write_text(SUBG, "SHIFT_B"), 0);
  ASSERT_TRUE(until_traced("Sub-Name SHIFT_B: the chart is registered again", 1)) << p().trace("sg");
  EXPECT_TRUE(has(chart("ONE"), " last=0 ")) << chart("ONE");
  EXPECT_TRUE(points("ONE", CALC_P).shown.empty());
  ASSERT_EQ(p().write_text(SUBG, "SHIFT_A"), 0);
  ASSERT_TRUE(until_traced("Sub-Name SHIFT_A: the chart is registered again", 1)) << p().trace("sg");
  EXPECT_TRUE(has(chart("ONE"), " last=10 ")) << chart("ONE");
  EXPECT_EQ(points("ONE", CALC_P).shown.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(feed(2 * SIZE, 3 * SIZE, "ONE"));
  ASSERT_TRUE(until_points("ONE", CALC_P, 3));
  EXPECT_NEAR(points("ONE", CALC_P).shown[0].value, p_of(2), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartTrig, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_trig_test
