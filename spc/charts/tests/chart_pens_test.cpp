// The pens messages of charts in a graph task (the IPC peer after the real set-up) that follows a
// data task on Rowvault (SQLite and PostgreSQL), drawn by the chart peer chartsim (sim/chartsim),
// which opens the displays and dumps every message it takes: a redraw of 200 points in batches
// with the values and limits the history tables hold and the empty points drawn as nothing, a new
// point sent alone, a violating point recoloured with and without a pen setting, a chart whose
// limits are the centre and the upper limit only, a Pareto chart without cells and with three;
// and the SVG chartsim draws of a live chart, panned and closed from chartsim's input.
#include <cmath>

#include "chart_plant.h"
#include "chartdump.h"
#include "chartsim_plant.h"

namespace chart_pens_test {

namespace {

using namespace chartplant;
using chartdump::Message;
using chartdump::Set;

// Fails tags of two more characteristics for the Pareto chart.
const uint32_t DENT = tag(T_LNG, 8), CHIP = tag(T_LNG, 9);

class ChartPens : public ChartTest {
 protected:
  std::string charts_configured() override { return configured_; }

  // The plant's configuration, its plan changed by `edit`.
  template <class Edit>
  void configure(const std::vector<ChartCfg>& charts, const std::vector<SPCCT_GINFO>& infos, Edit edit) {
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

  std::vector<Message> dump(const std::string& chart) {
    return chartdump::read_file(sim_dir() + "/" + std::string(DISPLAY) + "-" + chart + ".dump");
  }

  // The redraws of the chart's dump after event `after`: from code 1 to code 10, every pens and
  // points message between.
  std::vector<std::vector<Message>> redraws(const std::string& chart, long after = 0) {
    std::vector<std::vector<Message>> all;
    std::vector<Message> cur;
    bool in = false;
    for (const Message& m : dump(chart)) {
      if (m.seq <= after || (m.kind != "PENS" && m.kind != "POINTS")) continue;
      if (m.kind == "PENS" && m.code == GMSG_CODE_BEGIN) {
        cur.clear();
        in = true;
      }
      if (!in) continue;
      cur.push_back(m);
      if (m.kind == "PENS" && m.code == GMSG_CODE_DONE) {
        all.push_back(cur);
        in = false;
      }
    }
    return all;
  }
  // The first redraw after `after` that `want` accepts.
  template <class Want>
  bool redraw(const std::string& chart, std::vector<Message>* out, Want want, long after = 0) {
    return kvkit::eventually(
        [&] {
          for (const std::vector<Message>& r : redraws(chart, after))
            if (want(r)) {
              *out = r;
              return true;
            }
          return false;
        },
        30000, 20);
  }
  // The first single point (code 8) of the chart whose statistic is near `value`.
  bool new_point(const std::string& chart, double value, Set* out) {
    return kvkit::eventually(
        [&] {
          for (const Message& m : chartdump::pens_of(dump(chart), GMSG_CODE_POINT))
            if (m.sets.size() == 1 && m.sets[0].size() == GMSG_NPENS && std::fabs(m.sets[0][1].value - value) < 1e-9) {
              *out = m.sets[0];
              return true;
            }
          return false;
        },
        30000, 20);
  }
  static std::vector<int64_t> codes(const std::vector<Message>& r) {
    std::vector<int64_t> v;
    for (const Message& m : r) v.push_back(m.code);
    return v;
  }
  static std::vector<int> lens(const std::vector<Message>& r) {
    std::vector<int> v;
    for (const Message& m : r) v.push_back(m.len);
    return v;
  }
  static std::vector<Set> history(const std::vector<Message>& r) { return chartdump::history_sets(r); }
  static std::vector<uint32_t> attrs(const Set& s) {
    std::vector<uint32_t> v;
    for (const chartdump::Pen& p : s) v.push_back(p.attr);
    return v;
  }
  // The last n history sets of a redraw are drawn points.
  static auto holding(size_t n) {
    return [n](const std::vector<Message>& r) {
      std::vector<Set> h = history(r);
      if (h.size() < n) return false;
      for (size_t i = h.size() - n; i < h.size(); i++)
        if (h[i].size() != GMSG_NPENS || h[i][1].attr == 0) return false;
      return true;
    };
  }

  // The mean of the BORE values stored for subgroup g, and the X-bar limits of the history row
  // in force (LCL, UCL, CENTER).
  double stored_mean(int g) {
    return std::strtod(one("SELECT AVG(DIMN_VAL) FROM DIMN_TRAN D, DIMN_MST M WHERE D.DIMN_ID = M.DIMN_ID AND "
                           "M.DIMN_NAME = 'BORE' AND D.DIMN_TRAN BETWEEN " +
                           std::to_string(g * SIZE + 1) + " AND " + std::to_string((g + 1) * SIZE))
                           .c_str(),
                       nullptr);
  }
  std::vector<double> stored_limits() {
    auto r = rows("SELECT H.LCL, H.UCL, H.CENTER FROM MEAS_HIST H, MEAS_INST I WHERE H.CALC_INST = I.CALC_INST AND "
                  "I.CALC_ID = 1 ORDER BY H.CALC_HIST DESC");
    std::vector<double> v;
    if (!r.empty())
      for (const std::string& f : r[0]) v.push_back(std::strtod(f.c_str(), nullptr));
    return v;
  }

  std::string configured_ = "1";
};

// The attributes of a point with the centre and both control limits given.
const std::vector<uint32_t> FULL = {0, 0x181, 0, 0, 0, 2, 3, 4, 4, 3, 4, 4};

// 200 points shown, three of them fed: codes 1, 11 and 5, two batches of 95 sets, one of 10 and
// the last point again with code 10; the 197 empty points draw nothing, the three fed ones carry
// the stored means and limits. The next subgroup goes out alone with code 8.
TEST_P(ChartPens, TwoHundredPointsInBatchesAndANewPoint) {
  write_config({fixed_axis(chart_def("XBAR", "PC"))}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(feed(0, 3 * SIZE));
  ASSERT_TRUE(kvkit::eventually([&] { return one("SELECT COUNT(*) FROM MEAS_HIST") != "0"; }, 30000, 20));
  ASSERT_TRUE(open_sim({"XBAR"}, 200));
  std::vector<Message> r;
  ASSERT_TRUE(redraw("XBAR", &r, holding(3))) << p().trace("sg");
  EXPECT_EQ(codes(r), (std::vector<int64_t>{1, 11, 5, 6225929, 6225929, 655369, 10}));
  EXPECT_EQ(lens(r), (std::vector<int>{680, 60, 680, 59336, 59336, 6296, 680}));
  for (const Message& m : r) EXPECT_EQ(m.names, (std::vector<std::string>{DISPLAY, "XBAR", ""})) << m.line;
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[1].points, 199);
  ASSERT_EQ(r[2].sets.size(), 1u);
  for (int i = 0; i < GMSG_NPENS; i++) {
    const chartdump::Pen& s = r[2].sets[0][size_t(i)];
    EXPECT_EQ(s.number, i);
    EXPECT_EQ(s.low, 9.9);
    EXPECT_EQ(s.high, 10.1);
    EXPECT_EQ(s.end, GMSG_PEN_END);
  }
  std::vector<Set> h = history(r);
  ASSERT_EQ(h.size(), 200u);
  for (size_t i = 0; i < 197; i++) EXPECT_EQ(attrs(h[i]), std::vector<uint32_t>(GMSG_NPENS, 0)) << i;
  const std::vector<double> lim = stored_limits();
  ASSERT_EQ(lim.size(), 3u);
  for (int g = 0; g < 3; g++) {
    SCOPED_TRACE("subgroup " + std::to_string(g));
    const Set& s = h[size_t(197 + g)];
    EXPECT_NEAR(s[1].value, stored_mean(g), 1e-9);
    EXPECT_NEAR(s[1].value, mean_of(g), 1e-9);
    EXPECT_EQ(s[0].value, SIZE);
    EXPECT_NEAR(s[9].value, lim[0], 1e-9);
    EXPECT_NEAR(s[6].value, lim[1], 1e-9);
    EXPECT_NEAR(s[5].value, lim[2], 1e-9);
    EXPECT_EQ(attrs(s), FULL);
    EXPECT_EQ(s[1].colour, 8u);
  }
  // Code 10 repeats the newest point.
  ASSERT_EQ(r[6].sets.size(), 1u);
  EXPECT_EQ(r[6].sets[0][1].value, h.back()[1].value);
  EXPECT_EQ(attrs(r[6].sets[0]), FULL);
  EXPECT_TRUE(kvkit::eventually([&] { return traced("Chart drawn: XBARR BORE") > 0; }, 30000, 20));

  // The fourth subgroup: one set with code 8, the new mean and the limits.
  ASSERT_NO_FATAL_FAILURE(feed(3 * SIZE, 4 * SIZE, "XBAR"));
  Set n;
  ASSERT_TRUE(new_point("XBAR", mean_of(3), &n)) << p().trace("sg");
  EXPECT_NEAR(n[1].value, stored_mean(3), 1e-9);
  EXPECT_EQ(attrs(n), FULL);
}

// A subgroup beyond the upper limit: pen 1 loses its colour, or takes that of the chart's pen
// setting of kind 1 with its attributes; the same after a reload, from the stored violations.
TEST_P(ChartPens, ViolationWithAndWithoutAPenSetting) {
  configured_ = "2";
  ChartCfg styled = fixed_axis(chart_def("XBARK", "PC"));
  styled.style = {SPCCT_STYLE{1, {13, 2, 0x200}}, SPCCT_STYLE{8, {6, 5, 0}}};
  write_config({fixed_axis(chart_def("XBAR", "PC")), styled}, {ginfo_def("XBAR"), ginfo_def("XBARK")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"XBAR", "XBARK"}, 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBARK"));
  ASSERT_NO_FATAL_FAILURE(feed(SIZE, 2 * SIZE, "XBARK", 1));
  ASSERT_GT(mean_of(1, 1), 10.03);
  Set plain, marked, first;
  ASSERT_TRUE(new_point("XBAR", mean_of(1, 1), &plain)) << p().trace("sg");
  ASSERT_TRUE(new_point("XBARK", mean_of(1, 1), &marked)) << p().trace("sg");
  EXPECT_EQ(plain[1].colour, 0u);
  EXPECT_EQ(plain[1].attr, 0x181u);
  EXPECT_EQ(marked[1].colour, 13u);
  EXPECT_EQ(marked[1].attr, 0x202u);
  // The zone lines take the setting of kind 8.
  for (int i : {7, 8, 10, 11}) {
    EXPECT_EQ(marked[size_t(i)].attr, 5u) << i;
    EXPECT_EQ(marked[size_t(i)].colour, 6u) << i;
  }
  // The subgroup before it is drawn as usual.
  ASSERT_TRUE(new_point("XBARK", mean_of(0), &first));
  EXPECT_EQ(first[1].colour, 8u);
  EXPECT_EQ(first[1].attr, 0x181u);

  // Reloaded: the stored violation marks the point again.
  const long before = dump("XBARK").back().seq;
  EXPECT_EQ(graph_->cmd("reload XBARK"), "0");
  std::vector<Message> r;
  ASSERT_TRUE(redraw("XBARK", &r, holding(2), before)) << p().trace("sg");
  std::vector<Set> h = history(r);
  ASSERT_EQ(h.size(), 10u);
  EXPECT_NEAR(h[9][1].value, mean_of(1, 1), 1e-9);
  EXPECT_EQ(h[9][1].colour, 13u);
  EXPECT_EQ(h[9][1].attr, 0x202u);
  EXPECT_EQ(h[8][1].colour, 8u);
}

// The plan gives the centre and the upper limit only (limit flags 5): pens 5 to 8 are drawn, the
// lower limit and its zones are not.
TEST_P(ChartPens, CentreAndUpperLimitOnly) {
  configure({fixed_axis(chart_def("XBAR", "PC"))}, {ginfo_def("XBAR")}, [](PlanCfg& plan) { set(plan.calcs[0].lcl, ""); });
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"XBAR"}, 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, SIZE, "XBAR"));
  Set s;
  ASSERT_TRUE(new_point("XBAR", mean_of(0), &s)) << p().trace("sg");
  EXPECT_EQ(attrs(s), (std::vector<uint32_t>{0, 0x181, 0, 0, 0, 2, 3, 4, 4, 0, 0, 0}));
  EXPECT_NEAR(s[6].value, 10.03, 1e-9);
  EXPECT_NEAR(s[7].value, 10.03 - 0.01, 1e-9);
  EXPECT_NEAR(s[8].value, 10.03 - 0.02, 1e-9);
}

// A Pareto chart without data has no cells: codes 1, 11 (no points), 5 and the one set of 10.
// Fails of 5, 3 and 2 on three characteristics: four sets, the empty cell first (the whole
// stack), then the cells from the last.
TEST_P(ChartPens, ParetoWithoutCellsAndWithThree) {
  ChartCfg par = chart_def("PAR", "", 0, CALC_PARETO, "");
  par.bar = {bar_rec(12, "PARLABELS")};
  configure({par}, {ginfo_def("PAR")}, [](PlanCfg& plan) {
    plan.items.push_back(item(DORC_CHAR, "DENT", SIZE));
    plan.items.push_back(item(DORC_CHAR, "CHIP", SIZE));
  });
  AppCfg app = line_app();
  for (const auto& [name, fails] : {std::pair<const char*, uint32_t>{"DENT", DENT}, {"CHIP", CHIP}}) {
    SPCCT_COLLCTL c = coll_rec(DORC_CHAR, name);
    c.value_tag = NOTAG;
    c.fails_tag = fails;
    app.coll.push_back(c);
  }
  p().write_spc(spcapp({app}), "spcapp", "D1");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"PAR"}, 10));
  std::vector<Message> r;
  ASSERT_TRUE(redraw("PAR", &r, [](const std::vector<Message>&) { return true; })) << p().trace("sg");
  EXPECT_EQ(codes(r), (std::vector<int64_t>{1, 11, 5, 10}));
  EXPECT_EQ(lens(r), (std::vector<int>{680, 60, 680, 680}));
  EXPECT_EQ(r[1].points, 0);
  ASSERT_EQ(r[2].sets.size(), 1u);
  EXPECT_EQ(r[2].sets[0][0].attr, 0x101u);
  EXPECT_EQ(r[2].sets[0][1].attr, 0x20u);

  const int scratch[] = {1, 1, 1, 1, 1}, dent[] = {1, 1, 1, 0, 0}, chip[] = {1, 1, 0, 0, 0};
  if (!feed_) feed_ = std::make_unique<Feeder>(p());
  for (int k = 0; k < SIZE; k++) {
    ASSERT_EQ(feed_->sample({{BORE, bore_value(k)}, {FAILS, scratch[k]}, {DEFECTS, 1}, {DENT, dent[k]}, {CHIP, chip[k]}}, CTRIG),
              "0");
    ASSERT_EQ(feed_->pulse({KIT_ACCEPT}), "0");
  }
  auto five = [](const std::vector<Message>& m) {
    std::vector<Set> h = history(m);
    return h.size() == 4 && h[3].size() == GMSG_NPENS && h[3][1].value == 5;
  };
  ASSERT_TRUE(redraw("PAR", &r, five)) << p().trace("sg") << graph_->cmd("bars PAR");
  EXPECT_EQ(codes(r), (std::vector<int64_t>{1, 11, 5, 4 * 65536 + 9, 10}));
  EXPECT_EQ(r[1].points, 3);
  std::vector<Set> h = history(r);
  const double pen0[] = {10, 8, 5, 0}, pen1[] = {0, 2, 3, 5};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i][0].value, pen0[i]);
    EXPECT_EQ(h[i][1].value, pen1[i]);
    EXPECT_EQ(attrs(h[i]), (std::vector<uint32_t>{0x101, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// The SVG chartsim draws of a live chart: the statistic's polyline holds the stored means, the
// limit lines the stored limits, the fed violation is marked; a PAN and a CLOSE of chartsim's
// input reach the chart.
TEST_P(ChartPens, SvgOfALiveChartPannedAndClosed) {
  write_config({chart_def("XBAR", "PC")}, {ginfo_def("XBAR")});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(open_sim({"XBAR"}, 10));
  ASSERT_NO_FATAL_FAILURE(feed(0, 3 * SIZE, "XBAR", 1));
  std::vector<double> means;
  for (int g = 0; g < 3; g++) means.push_back(stored_mean(g));
  const std::vector<double> lim = stored_limits();
  ASSERT_EQ(lim.size(), 3u);
  const std::string svg_path = sim_dir() + "/" + std::string(DISPLAY) + "-XBAR.svg";
  std::vector<cstest::Element> svg;
  auto statistic = [&] {
    std::vector<cstest::Element> s = cstest::with_class(svg, "statistic");
    return s.size() == 1 ? cstest::numbers(s[0]["data-values"]) : std::vector<double>{};
  };
  ASSERT_TRUE(kvkit::eventually(
      [&] {
        svg = cstest::svg_elements(kvkit::slurp(svg_path));
        std::vector<double> v = statistic();
        return v.size() == 3 && std::fabs(v[2] - means[2]) < 1e-9;
      },
      30000, 20))
      << kvkit::slurp(svg_path);
  ASSERT_FALSE(svg.empty());
  EXPECT_EQ(svg[0]["data-kind"], "line");
  EXPECT_EQ(svg[0]["data-points"], "9");
  const std::vector<double> drawn = statistic();
  for (size_t g = 0; g < 3; g++) EXPECT_NEAR(drawn[g], means[g], 1e-9) << g;
  EXPECT_EQ(cstest::with_class(svg, "statistic")[0]["data-from"], "7");
  // The limit lines over the three points, at the stored limits.
  std::map<std::string, double> limits;
  for (const cstest::Element& e : cstest::with_class(svg, "limit")) {
    limits[e["data-role"]] = std::strtod(e["data-value"].c_str(), nullptr);
    EXPECT_EQ(e["data-from"], "7") << e["data-role"];
    EXPECT_EQ(e["data-to"], "9") << e["data-role"];
  }
  ASSERT_EQ(limits.count("lcl") + limits.count("ucl") + limits.count("centre"), 3u);
  EXPECT_NEAR(limits["lcl"], lim[0], 1e-9);
  EXPECT_NEAR(limits["ucl"], lim[1], 1e-9);
  EXPECT_NEAR(limits["centre"], lim[2], 1e-9);
  EXPECT_EQ(limits.count("lsl") + limits.count("usl") + limits.count("nominal"), 0u);
  // The fed violation (subgroup 1, the middle point) is marked, the others are not.
  std::vector<cstest::Element> viol = cstest::with_class(svg, "point violation");
  ASSERT_EQ(viol.size(), 1u);
  EXPECT_EQ(viol[0]["data-index"], "8");
  EXPECT_EQ(viol[0]["data-colour"], "0");
  EXPECT_EQ(cstest::with_class(svg, "point").size(), 2u);

  // PAN and CLOSE from chartsim's input.
  EXPECT_EQ(sim_call("pan DISP XBAR 2"), "OK pan DISP XBAR - 2");
  ASSERT_TRUE(until_chart("XBAR", " offset=2 ")) << chart("XBAR");
  EXPECT_EQ(sim_call("close DISP XBAR"), "OK close DISP XBAR -");
  ASSERT_TRUE(until_chart("XBAR", "state=0 ")) << chart("XBAR");
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartPens, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_pens_test
