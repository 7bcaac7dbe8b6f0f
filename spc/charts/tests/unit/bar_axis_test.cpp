// Tests of the bar-chart axes in memory: the margin that widens an axis range, the y axis of a
// histogram, a Pareto chart and a line chart with the tags it writes, and the axis records,
// labels and titles sent into a mailbox of the test's peer task.
#include <cmath>

#include "bar_kit.h"
#include "bar_msgs.h"
#include "spcdorc.h"
#include "spcutil.h"

namespace bar_axis_test {

namespace {

using namespace spckit;

const uint32_t YLOW = tag(T_FLT, 2), YHIGH = tag(T_FLT, 3), YHIGH16 = tag(T_ANA, 2), TYPE = tag(T_ANA, 3);
const uint32_t SSTART = tag(T_FLT, 4), SEND = tag(T_FLT, 5), ENDA = tag(T_DIG, 0), ENDB = tag(T_DIG, 1);
const uint32_t GMBX = tag(T_IMBX, 3), REPLY = tag(T_IMBX, 5);

TEST(BarScaleAxis, WidensByTheMarginAndOpensAnEmptyRange) {
  struct Case {
    int16_t percent;
    double low, high, want_low, want_high;
  };
  const Case cases[] = {
      {120, 0, 10, -1, 11},   {100, 0, 10, 0, 10},    {0, 0, 10, 0, 10},      {50, 0, 10, 2.5, 7.5},
      {50, 4, 4, 3.5, 4.5},   {100, 4, 4, 4, 4},      {0, 4, 4, 4, 4},
      // An empty range below 0 opens downward and upward alike; one at 0 by 1.
      {50, -4, -4, -4.5, -3.5}, {120, -8, -8, -9, -7}, {50, 0, 0, -1, 1}, {100, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    double low = c.low, high = c.high;
    EXPECT_EQ(bar_scale_axis(c.percent, &low, &high), 0);
    EXPECT_DOUBLE_EQ(low, c.want_low) << c.percent << " on " << c.low << ".." << c.high;
    EXPECT_DOUBLE_EQ(high, c.want_high) << c.percent << " on " << c.low << ".." << c.high;
  }
  double x = 1;
  EXPECT_EQ(bar_scale_axis(120, nullptr, &x), 0);
  EXPECT_EQ(x, 1);
}

class BarAxis : public BarKit {
 protected:
  void SetUp() override {
    BarKit::SetUp();
    t_->gmbx = GMBX;
    chart_->gmbx_reply = REPLY;
    chart_->gtask = uint16_t(p_.peer());
    g_->ylow_tag.tag = YLOW;
    g_->yhigh_tag.tag = YHIGH;
  }
  barmsgs::Bars sent() { return barmsgs::take_all(p_, REPLY); }
};

TEST_F(BarAxis, HistogramAndParetoYAxisFromTheirCounts) {
  struct Case {
    int16_t type;
    std::vector<int32_t> counts;
    double want_high;
  };
  // A histogram: the largest count plus one, and a fifth of that, at least 1, above; a Pareto
  // chart: the sum of its counts, kept beyond 16 bits.
  const std::vector<Case> cases = {{CALC_HIST, {1, 3, 2}, 5},
                                   {CALC_HIST, {9, 0}, 12},
                                   {CALC_HIST, {}, 7},
                                   {CALC_PARETO, {9, 5, 5, 2}, 21},
                                   {CALC_PARETO_DEFECTS, {30000, 10000}, 40000},
                                   {CALC_HIST, {40000}, 48001}};
  g_->autoset = GINFO_AUTO_Y;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.type) + " " + std::to_string(k.want_high));
    while (chart_->calcs) calc_free(&chart_->calcs, chart_->calcs);
    CALC_REC* c = shown(k.type);
    double low = 0;
    for (int32_t n : k.counts) {
      cell(c, n, low, low + 1, k.type == CALC_HIST ? DIMN : int16_t(11 + low));
      low += 1;
    }
    g_->ylow = -3;
    ASSERT_EQ(bar_display(chart_), 0);
    EXPECT_EQ(g_->ylow, 0);
    EXPECT_EQ(g_->yhigh, k.want_high);
    EXPECT_EQ(p_.read_dbl(YHIGH), k.want_high);
    sent();
  }
}

TEST_F(BarAxis, YAxisTagsWidenedByTheMarginAndClampedToTheirRange) {
  CALC_REC* c = shown(CALC_PARETO);
  cell(c, 30000, 0, 0, 11);
  cell(c, 10000, 0, 0, 12);
  g_->autoset = GINFO_AUTO_Y;
  g_->ymargin = 120;
  ASSERT_EQ(bar_display(chart_), 0);
  // The graph info keeps the range, the tags show it widened.
  EXPECT_EQ(g_->yhigh, 40000);
  EXPECT_DOUBLE_EQ(p_.read_dbl(YLOW), -4000);
  EXPECT_DOUBLE_EQ(p_.read_dbl(YHIGH), 44000);
  // A 16-bit tag gets the largest value it holds, not a wrapped one.
  g_->yhigh_tag.tag = YHIGH16;
  ASSERT_EQ(bar_display(chart_), 0);
  EXPECT_EQ(p_.read_int(YHIGH16), 32767);
  // An axis that is not automatic keeps the operator's range.
  g_->autoset = 0;
  g_->ylow = 1;
  g_->yhigh = 3;
  g_->ymargin = 150;
  g_->yhigh_tag.tag = YHIGH;
  ASSERT_EQ(bar_scale_yaxis(chart_), 0);
  EXPECT_DOUBLE_EQ(p_.read_dbl(YLOW), 0.5);
  EXPECT_DOUBLE_EQ(p_.read_dbl(YHIGH), 3.5);
  EXPECT_EQ(g_->ylow, 1);
  sent();

  EXPECT_EQ(bar_scale_yaxis(nullptr), -1);
  EXPECT_EQ(bar_display(nullptr), -1);
  g_->calc = nullptr;
  EXPECT_EQ(bar_display(chart_), -1);
  EXPECT_EQ(bar_send_labels(chart_, 0, 0), -1);
}

TEST_F(BarAxis, LineChartYAxisFromItsPointsAndTheLimitsDrawn) {
  tran(1, {10.0});
  tran(2, {10.0});
  CALC_REC* c = shown(CALC_XBARR);
  SUBG_CALC* old = subg(c, 1, 1);
  SUBG_CALC* now = subg(c, 2, 2);
  old->value = 9.9;
  now->value = 10.2;
  now->ucl = 10.5;
  now->lcl = 1.0;  // not drawn
  now->limit_flags = LIM_UCL;
  g_->autoset = GINFO_AUTO_Y;
  ASSERT_EQ(bar_display(chart_), 0);
  EXPECT_DOUBLE_EQ(g_->ylow, 9.9);
  EXPECT_DOUBLE_EQ(g_->yhigh, 10.5);
  // No label object: no time axis.
  EXPECT_EQ(sent().count, 0);
}

TEST_F(BarAxis, HistogramLabelsWithTheDecimalsOfTheFirstUpperBound) {
  CALC_REC* c = shown(CALC_HIST);
  cell(c, 1, 0.5, 1.25);
  cell(c, 2, 1.25, 2.0);
  std::snprintf(chart_->label, sizeof chart_->label, "BARLABELS_OF_THE_CHART");
  // Without a chart-type tag: a value axis from the lowest bound to the highest, no title.
  ASSERT_EQ(bar_send_labels(chart_, 0, 0), 0);
  barmsgs::Bars b = sent();
  EXPECT_TRUE(b.well_formed);
  EXPECT_EQ(b.line, "axis 0 0 2 0 | copy | notitle | axis 2 0.5 2 0 | copy");
  EXPECT_EQ(b.display, "DISP");
  EXPECT_EQ(b.object, "BARLABELS_OF_THE");
  EXPECT_EQ(b.src_tag, GMBX);
  EXPECT_EQ(b.src_task, int16_t(t_->task));

  // With one: labelled bars, their lower bounds and the last upper bound, numbered from the left
  // of the display.
  g_->type_tag.tag = TYPE;
  struct Case {
    uint32_t orient;
    const char* labels;
  };
  const Case cases[] = {
      {0, "label 0 0.50 | copy | label 1 1.25 | copy | label 2 2.00 | copy"},
      {3, "label 0 0.50 | copy | label 1 1.25 | copy | label 2 2.00 | copy"},
      {1, "label 2 0.50 | copy | label 1 1.25 | copy | label 0 2.00 | copy"},
      {2, "label 2 0.50 | copy | label 1 1.25 | copy | label 0 2.00 | copy"},
  };
  for (const Case& k : cases) {
    g_->orient = k.orient;
    ASSERT_EQ(bar_send_labels(chart_, 0, 0), 0);
    EXPECT_EQ(sent().line, "axis 0 0 2 2 | copy | title XXXXXXXXXXXXXXXX | " + std::string(k.labels)) << k.orient;
  }
}

TEST_F(BarAxis, HistogramLabelsOfAnEmptyRangeAndOfManyDecimals) {
  g_->type_tag.tag = TYPE;
  struct Case {
    std::vector<std::pair<double, double>> bounds;
    const char* labels;
  };
  const std::vector<Case> cases = {
      {{{0, 0}, {0, 0}, {5, 5}}, "label 0  | copy | label 1  | copy | label 2 5 | copy | label 3 5 | copy"},
      {{{0.5, 1.234567}, {1.234567, 2}}, "label 0 0.50000 | copy | label 1 1.23457 | copy | label 2 2.00000 | copy"},
      {{{-20, 0}, {0, 20}}, "label 0 -20 | copy | label 1 0 | copy | label 2 20 | copy"},
      {{{0, 1e-7}, {1e-7, 2e-7}}, "label 0 0 | copy | label 1 0 | copy | label 2 0 | copy"},
  };
  for (const Case& k : cases) {
    while (chart_->calcs) calc_free(&chart_->calcs, chart_->calcs);
    CALC_REC* c = shown(CALC_HIST);
    for (const auto& [lo, hi] : k.bounds) cell(c, 1, lo, hi);
    ASSERT_EQ(bar_send_labels(chart_, 0, 0), 0);
    const std::string n = std::to_string(k.bounds.size());
    EXPECT_EQ(sent().line, "axis 0 0 " + n + " 2 | copy | title XXXXXXXXXXXXXXXX | " + k.labels);
  }
}

TEST_F(BarAxis, ParetoLabelsNameTheirCharacteristics) {
  ASSERT_EQ(dorc_attach(&chart_->dorc, dorc_new(DORC_CHAR, 11, "SCRATCH")), 0);
  ASSERT_EQ(dorc_attach(&chart_->dorc, dorc_new(DORC_DIMN, 12, "BORE")), 0);
  CALC_REC* c = shown(CALC_PARETO);
  cell(c, 4, 0, 0, 11);
  cell(c, 3, 0, 0, 12);  // a dimension of that id is no characteristic
  ASSERT_EQ(bar_send_labels(chart_, 0, 0), 0);
  EXPECT_EQ(sent().line,
            "axis 0 0 2 2 | copy | title XXXXXXXXXXXXXXXX | label 0 SCRATCH | copy | label 1  | copy");
  g_->orient = 2;
  ASSERT_EQ(bar_send_labels(chart_, 0, 0), 0);
  EXPECT_EQ(sent().line,
            "axis 0 0 2 2 | copy | title XXXXXXXXXXXXXXXX | label 2 SCRATCH | copy | label 1  | copy");
}

TEST_F(BarAxis, LineChartTimeAxisOnlyWithALabelObject) {
  tran(1, {10.0});
  tran(2, {10.0});
  CALC_REC* c = shown(CALC_XBARR);
  const time_t t_old = 1700000000, t_new = 1700003600;
  subg(c, 1, 1)->last_time = int32_t(t_old);
  subg(c, 2, 2)->last_time = int32_t(t_new);
  chart_->sstart_tag = SSTART;
  chart_->send_tag = SEND;
  ASSERT_EQ(bar_display(chart_), 0);
  EXPECT_EQ(sent().count, 0);

  int32_t old_local = 0, new_local = 0;
  spc_time2str(t_old, nullptr, &old_local);
  spc_time2str(t_new, nullptr, &new_local);
  std::snprintf(chart_->label, sizeof chart_->label, "TIMES");
  // Ends without their tags stay 0.
  ASSERT_EQ(bar_display(chart_), 0);
  barmsgs::Bars b = sent();
  EXPECT_EQ(b.line, "axis 0 0 1 1 | copy | notitle | axis 0 0 1 1 | copy");
  EXPECT_EQ(b.object, "TIMES");
  chart_->enda_tag = ENDA;
  chart_->endb_tag = ENDB;
  struct Case {
    uint32_t orient;
    int32_t a, b;
  };
  for (const Case& k : {Case{0, old_local, new_local}, Case{1, new_local, old_local}, Case{3, old_local, new_local}}) {
    g_->orient = k.orient;
    ASSERT_EQ(p_.write_dbl(SSTART, 0), 0);
    ASSERT_EQ(bar_send_labels(chart_, double(t_old), double(t_new)), 0);
    EXPECT_EQ(sent().line, "axis 0 0 1 1 | copy | notitle | axis " + barmsgs::num(k.a) + " " + barmsgs::num(k.b) +
                               " 1 1 | copy")
        << k.orient;
    // The shown range: from the oldest subgroup to the newest.
    EXPECT_EQ(p_.read_dbl(SSTART), double(old_local));
    EXPECT_EQ(p_.read_dbl(SEND), double(new_local));
  }
  // Another orientation writes no shown range.
  g_->orient = 7;
  ASSERT_EQ(p_.write_dbl(SSTART, 0), 0);
  ASSERT_EQ(bar_send_labels(chart_, double(t_old), double(t_new)), 0);
  EXPECT_EQ(sent().count, 5);
  EXPECT_EQ(p_.read_dbl(SSTART), 0);
}

TEST_F(BarAxis, SendersRefuseANullChart) {
  GMSG_BAR_AXIS a{};
  EXPECT_EQ(bar_send_axis(nullptr, &a, "X"), -1);
  EXPECT_EQ(bar_send_label(nullptr, 0, "X", "X"), -1);
  EXPECT_EQ(bar_send_title(nullptr, "X", "X"), -1);
  // A title is sent once, without a copy; an empty one is no title.
  EXPECT_EQ(bar_send_title(chart_, "T", "OBJ"), 0);
  EXPECT_EQ(bar_send_title(chart_, "", "OBJ"), 0);
  EXPECT_EQ(bar_send_label(chart_, -4, "A label longer than thirty-two characters", nullptr), 0);
  barmsgs::Bars b = sent();
  EXPECT_EQ(b.line, "title T | notitle | label -4 A label longer than thirty-two c | copy");
  EXPECT_EQ(b.object, "OBJ");
}

}  // namespace

}  // namespace bar_axis_test
