// The pens messages of charts in a graph task (the IPC peer after the real set-up) that follows a
// data task on Rowvault (SQLite and PostgreSQL), read from the mailbox the charts' OPEN named:
// a redraw of 200 points in batches with the values and limits the history tables hold and the
// empty points drawn as nothing, a new point sent alone, a violating point recoloured with and
// without a pen setting, a chart whose limits are the centre and the upper limit only, and a bar
// chart without cells.
#include <cmath>
#include <map>

#include "chart_plant.h"
#include "spckit_pens.h"

namespace {

using namespace chartplant;
using PenSet = std::vector<GMSG_PEN>;

class ChartPens : public ChartTest {
 protected:
  std::string charts_configured() override { return configured_; }

  // The plant's configuration with the plan changed by `edit` before it is written.
  template <class Edit>
  void write_config_with(const std::vector<ChartCfg>& charts, const std::vector<SPCCT_GINFO>& infos, Edit edit) {
    write_config(charts, infos);
    PlanCfg plan = chart_plan();
    edit(plan);
    p().write_spc(spcplan({plan}), "spcplan");
  }
  // A fixed y axis: a new point is sent alone, whatever the data.
  static ChartCfg fixed_axis(ChartCfg c) {
    set(c.cctl[0].def_ylow, "9.9");
    set(c.cctl[0].def_yhigh, "10.1");
    return c;
  }

  // Every pens message that arrived, by chart name.
  void pump() {
    for (PensMsg& m : drain_pens(p(), REPLY)) got_[m.names[1]].push_back(m);
  }
  // The first complete redraw of the chart (code 1 to code 10) that `want` accepts; what came
  // before it and the redraw itself are taken out.
  template <class Want>
  bool redraw(const std::string& chart, std::vector<PensMsg>* out, Want want, int ms = 30000) {
    return kvkit::eventually(
        [&] {
          pump();
          std::vector<PensMsg>& v = got_[chart];
          for (size_t b = 0; b < v.size(); b++) {
            if (v[b].code != GMSG_CODE_BEGIN) continue;
            size_t e = b;
            while (e < v.size() && v[e].code != GMSG_CODE_DONE) e++;
            if (e == v.size()) return false;
            std::vector<PensMsg> r(v.begin() + long(b), v.begin() + long(e) + 1);
            if (!want(r)) continue;
            *out = r;
            v.erase(v.begin(), v.begin() + long(e) + 1);
            return true;
          }
          return false;
        },
        ms, 20);
  }
  // The first single point (code 8) of the chart whose statistic is near `value`.
  bool new_point(const std::string& chart, double value, PenSet* out, int ms = 30000) {
    return kvkit::eventually(
        [&] {
          pump();
          for (const PensMsg& m : got_[chart])
            if (m.code == GMSG_CODE_POINT && m.ok && m.pens.size() == 1 && std::fabs(m.pens[0][1].value - value) < 1e-9) {
              *out = m.pens[0];
              return true;
            }
          return false;
        },
        ms, 20);
  }
  static std::vector<int32_t> codes(const std::vector<PensMsg>& m) {
    std::vector<int32_t> v;
    for (const PensMsg& x : m) v.push_back(x.code);
    return v;
  }
  static std::vector<int> lens(const std::vector<PensMsg>& m) {
    std::vector<int> v;
    for (const PensMsg& x : m) v.push_back(x.len);
    return v;
  }
  static std::vector<uint16_t> attrs(const PenSet& set) {
    std::vector<uint16_t> v;
    for (const GMSG_PEN& p : set) v.push_back(p.attr);
    return v;
  }
  // The last `n` history sets of a redraw hold `n` points (oldest first).
  static auto holding(size_t n) {
    return [n](const std::vector<PensMsg>& r) {
      std::vector<PenSet> h = history_sets(r);
      if (h.size() < n) return false;
      for (size_t i = h.size() - n; i < h.size(); i++)
        if (h[i][1].attr == 0) return false;
      return true;
    };
  }
  // The mean of the BORE values stored for a subgroup, and the X-bar limits of the history row
  // in force.
  double stored_mean(int g) {
    return std::strtod(one("SELECT AVG(DIMN_VAL) FROM DIMN_TRAN WHERE DIMN_TRAN BETWEEN " + std::to_string(g * SIZE + 1) +
                           " AND " + std::to_string((g + 1) * SIZE))
                           .c_str(),
                       nullptr);
  }
  std::vector<std::string> stored_limits() {
    auto r = rows("SELECT H.LCL, H.UCL, H.CENTER FROM MEAS_HIST H, MEAS_INST I WHERE H.CALC_INST = I.CALC_INST AND "
                  "I.CALC_ID = 1 ORDER BY H.CALC_HIST DESC");
    return r.empty() ? std::vector<std::string>{} : r[0];
  }

  std::string configured_ = "1";
  std::map<std::string, std::vector<PensMsg>> got_;
};

// 200 points shown, three of them fed: codes 1, 11 and 5, two batches of 95 sets, one of 10 and
// the last point again with code 10; the 197 empty points draw nothing, the three fed ones carry
// the stored means and limits. The next subgroup goes out alone with code 8.
TEST_P(ChartPens, TwoHundredPointsInBatchesAndANewPoint) {
  write_config({fixed_axis(chart_def("XBAR", "PC"))}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(feed(0, 3 * SIZE));
  ASSERT_TRUE(kvkit::eventually([&] { return one("SELECT COUNT(*) FROM MEAS_HIST") != "0"; }, 30000, 20));
  ASSERT_TRUE(open("XBAR", 200));
  std::vector<PensMsg> r;
  ASSERT_TRUE(redraw("XBAR", &r, holding(3))) << p().trace("sg");
  EXPECT_EQ(codes(r), (std::vector<int32_t>{1, 11, 5, 6225929, 6225929, 655369, 10}));
  EXPECT_EQ(lens(r), (std::vector<int>{680, 60, 680, 59336, 59336, 6296, 680}));
  for (const PensMsg& m : r) {
    EXPECT_TRUE(m.ok) << m.code;
    EXPECT_EQ(m.names[0], DISPLAY);
    EXPECT_EQ(m.names[2], "");
  }
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[1].points, 199);
  for (int i = 0; i < GMSG_NPENS; i++) {
    EXPECT_EQ(r[2].pens[0][size_t(i)].number, i);
    EXPECT_EQ(double(r[2].pens[0][size_t(i)].low), 9.9);
    EXPECT_EQ(double(r[2].pens[0][size_t(i)].high), 10.1);
  }
  std::vector<PenSet> h = history_sets(r);
  ASSERT_EQ(h.size(), 200u);
  for (size_t i = 0; i < 197; i++) EXPECT_EQ(attrs(h[i]), std::vector<uint16_t>(GMSG_NPENS, 0)) << i;
  const std::vector<std::string> lim = stored_limits();
  ASSERT_EQ(lim.size(), 3u);
  for (int g = 0; g < 3; g++) {
    SCOPED_TRACE("subgroup " + std::to_string(g));
    const PenSet& s = h[size_t(197 + g)];
    EXPECT_NEAR(s[1].value, stored_mean(g), 1e-9);
    EXPECT_NEAR(s[1].value, mean_of(g), 1e-9);
    EXPECT_EQ(double(s[0].value), SIZE);
    EXPECT_NEAR(s[9].value, std::strtod(lim[0].c_str(), nullptr), 1e-9);
    EXPECT_NEAR(s[6].value, std::strtod(lim[1].c_str(), nullptr), 1e-9);
    EXPECT_NEAR(s[5].value, std::strtod(lim[2].c_str(), nullptr), 1e-9);
    // Centre and both limits given, no specification limits on the chart's calculation.
    EXPECT_EQ(attrs(s), (std::vector<uint16_t>{0, 0x181, 0, 0, 0, 2, 3, 4, 4, 3, 4, 4}));
    EXPECT_EQ(s[1].colour, 8);
  }
  EXPECT_EQ(std::memcmp(r[6].pens[0].data(), h.back().data(), sizeof(GMSG_PEN) * GMSG_NPENS), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return traced("Chart drawn: XBARR BORE") > 0; }, 30000, 20));

  // The fourth subgroup: one set with code 8, the new mean and the limits.
  ASSERT_NO_FATAL_FAILURE(feed(3 * SIZE, 4 * SIZE, "XBAR"));
  PenSet n;
  ASSERT_TRUE(new_point("XBAR", mean_of(3), &n)) << p().trace("sg");
  EXPECT_NEAR(n[1].value, stored_mean(3), 1e-9);
  EXPECT_EQ(attrs(n), (std::vector<uint16_t>{0, 0x181, 0, 0, 0, 2, 3, 4, 4, 3, 4, 4}));
}

// A subgroup beyond the upper limit: pen 1 loses its colour, or takes that of the chart's pen
// setting of kind 1 with its attributes; the same after a reload, from the stored violations.
TEST_P(ChartPens, ViolationWithAndWithoutAPenSetting) {
  configured_ = "2";
  ChartCfg styled = fixed_axis(chart_def("XBARK", "PC"));
  styled.style = {SPCCT_STYLE{1, {13, 2, 0x200}}, SPCCT_STYLE{8, {6, 5, 0}}};
  write_config({fixed_axis(chart_def("XBAR", "PC")), styled}, {ginfo_def("XBAR"), ginfo_def("XBARK")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  ASSERT_TRUE(open("XBARK", 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBAR"));
  ASSERT_NO_FATAL_FAILURE(feed(SIZE, 2 * SIZE, "XBAR", 1));
  ASSERT_GT(mean_of(1, 1), 10.03);
  PenSet plain, styled_set;
  ASSERT_TRUE(new_point("XBAR", mean_of(1, 1), &plain)) << p().trace("sg");
  ASSERT_TRUE(new_point("XBARK", mean_of(1, 1), &styled_set)) << p().trace("sg");
  EXPECT_EQ(plain[1].colour, 0);
  EXPECT_EQ(plain[1].attr, 0x181);
  EXPECT_EQ(styled_set[1].colour, 13);
  EXPECT_EQ(styled_set[1].attr, 0x202);
  // The zone lines take the setting of kind 8.
  for (int i : {7, 8, 10, 11}) {
    EXPECT_EQ(styled_set[size_t(i)].attr, 5) << i;
    EXPECT_EQ(styled_set[size_t(i)].colour, 6) << i;
  }
  // The subgroup before it is drawn as usual.
  PenSet first;
  ASSERT_TRUE(new_point("XBARK", mean_of(0), &first));
  EXPECT_EQ(first[1].colour, 8);
  EXPECT_EQ(first[1].attr, 0x181);

  EXPECT_EQ(graph_->cmd("reload XBARK"), "0");
  std::vector<PensMsg> r;
  ASSERT_TRUE(redraw("XBARK", &r, holding(2))) << p().trace("sg");
  std::vector<PenSet> h = history_sets(r);
  ASSERT_EQ(h.size(), 10u);
  EXPECT_NEAR(h[9][1].value, mean_of(1, 1), 1e-9);
  EXPECT_EQ(h[9][1].colour, 13);
  EXPECT_EQ(h[8][1].colour, 8);
}

// The plan gives the centre and the upper limit only (limit flags 5): pens 5 to 8 are drawn, the
// lower limit and its zones are not.
TEST_P(ChartPens, CentreAndUpperLimitOnly) {
  write_config_with({fixed_axis(chart_def("XBAR", "PC"))}, {ginfo_def("XBAR")},
                    [](PlanCfg& plan) { set(plan.calcs[0].lcl, ""); });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("XBAR", 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBAR"));
  PenSet s;
  ASSERT_TRUE(new_point("XBAR", mean_of(0), &s)) << p().trace("sg");
  EXPECT_EQ(attrs(s), (std::vector<uint16_t>{0, 0x181, 0, 0, 0, 2, 3, 4, 4, 0, 0, 0}));
  EXPECT_NEAR(s[6].value, 10.03, 1e-9);
  EXPECT_NEAR(s[7].value, 10.03 - 0.01, 1e-9);
  EXPECT_NEAR(s[8].value, 10.03 - 0.02, 1e-9);
}

// A Pareto chart without data has no cells: codes 1, 11 (no points), 5 and the one set of 10.
TEST_P(ChartPens, BarChartWithoutCells) {
  ChartCfg c = chart_def("PAR", "", 0, CALC_PARETO, "*");
  write_config({c}, {ginfo_def("PAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open("PAR", 10));
  std::vector<PensMsg> r;
  ASSERT_TRUE(redraw("PAR", &r, [](const std::vector<PensMsg>&) { return true; })) << p().trace("sg");
  EXPECT_EQ(codes(r), (std::vector<int32_t>{1, 11, 5, 10}));
  EXPECT_EQ(lens(r), (std::vector<int>{680, 60, 680, 680}));
  EXPECT_EQ(r[1].points, 0);
  // The set-up carries the bar attributes.
  EXPECT_EQ(r[2].pens[0][0].attr, 0x101);
  EXPECT_EQ(r[2].pens[0][1].attr, 0x20);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartPens, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace
