// The raw-data display of a chart and the edit session on it, as processes on Rowvault (SQLite and
// PostgreSQL): the data task collects 15 samples of application LINE (three subgroups, the second
// with an outlier), a graph task (the IPC peer, traced at level 7) shows them, and the test plays
// the operator and the graphics run-time through the chart's tags: the data cursor, the pages of
// raw values and aux columns, the run-rule row, the display settings, and edit sessions whose
// stores land in DIMN_TRAN, CHAR_TRAN, DIMN_AUX and MEAS_NOTE.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "chart_plant.h"
#include "spcchart.h"

namespace chart_edit_test {

namespace {

using namespace chartplant;

// The control chart record's edit and axis tags, the chart info's cursor.
const uint32_t EDIT = tag(T_MSG, 2), STORED = tag(T_MSG, 3), YLOW = tag(T_FLT, 3), YHIGH = tag(T_FLT, 4),
               YMARGIN = tag(T_ANA, 1), CURSOR = tag(T_ANA, 2);
// The cursor control record.
const uint32_t CVALUE = tag(T_FLT, 5), CCOUNT = tag(T_LNG, 3), CLSL = tag(T_FLT, 6), CUSL = tag(T_FLT, 7),
               CLCL = tag(T_FLT, 8), CUCL = tag(T_FLT, 9), CCENTRE = tag(T_FLT, 10), CTIME = tag(T_MSG, 4),
               PAGE = tag(T_ANA, 3), RULE = tag(T_MSG, 5), RSCROLL = tag(T_ANA, 4), CLASS = tag(T_MSG, 6),
               CAUSE = tag(T_MSG, 7), COMMENT = tag(T_TEXT, 3);
// Two raw-data rows: R1 with every tag, a fixed aux column OPERATOR and a free one; R2 with its
// value, transaction and aux page tags and one fixed column BATCH.
const uint32_t R1VAL = tag(T_FLT, 11), R1NAME = tag(T_MSG, 8), R1TIME = tag(T_LNG, 4), R1QTY = tag(T_LNG, 5),
               R1TRAN = tag(T_LNG, 6), R1AUXPG = tag(T_ANA, 5), R2VAL = tag(T_FLT, 12), R2TRAN = tag(T_LNG, 7),
               R2AUXPG = tag(T_ANA, 6), OPVAL = tag(T_MSG, 10), FREENAME = tag(T_MSG, 11), FREEVAL = tag(T_MSG, 12),
               R2BATCH = tag(T_MSG, 13);
// The bar chart record.
const uint32_t DFREQ = tag(T_MSG, 14), FLOW = tag(T_LNG, 8), FHIGH = tag(T_FLT, 2), HLOW = tag(T_FLT, 14),
               HHIGH = tag(T_FLT, 0), CMARGIN = tag(T_ANA, 7), BARSIZE = tag(T_ANA, 8);
constexpr int OUTLIER = 1;

SPCCT_DATACTL data_rec(const std::string& row, uint32_t value, uint32_t name, uint32_t time, uint32_t qty,
                       uint32_t tran, uint32_t auxpage, const std::string& display = DISPLAY) {
  SPCCT_DATACTL r = rec<SPCCT_DATACTL>();
  r.value_tag = value;
  r.name_tag = name;
  r.time_tag = time;
  r.qty_tag = qty;
  r.tran_tag = tran;
  r.auxpage_tag = auxpage;
  set(r.row, row);
  set(r.display, display);
  return r;
}

SPCCT_CAUXCTL aux_rec(const std::string& row, uint32_t name, uint32_t value, const std::string& def_name,
                      const std::string& display = DISPLAY) {
  SPCCT_CAUXCTL r = rec<SPCCT_CAUXCTL>();
  r.name_tag = name;
  r.value_tag = value;
  set(r.def_name, def_name);
  set(r.row, row);
  set(r.display, display);
  return r;
}

// A chart of plan PC on DISP with the edit, cursor, raw-data and bar chart tags above; raw-data
// and aux records of another display are left out of it.
ChartCfg edit_chart(const std::string& name, int16_t type, const std::string& dorc) {
  ChartCfg c = chart_def(name, "PC", 0, type, dorc);
  SPCCT_CHARTCTL& cc = c.cctl[0];
  cc.edit_tag = EDIT;
  cc.stored_tag = STORED;
  cc.ylow_tag = YLOW;
  cc.yhigh_tag = YHIGH;
  cc.ymargin_tag = YMARGIN;
  SPCCT_CURSCTL r = rec<SPCCT_CURSCTL>();
  r.value_tag = CVALUE;
  r.count_tag = CCOUNT;
  r.lsl_tag = CLSL;
  r.usl_tag = CUSL;
  r.nominal_tag = NOTAG;
  r.lcl_tag = CLCL;
  r.ucl_tag = CUCL;
  r.centre_tag = CCENTRE;
  r.time_tag = CTIME;
  r.page_tag = PAGE;
  r.rule_tag = RULE;
  r.rscroll_tag = RSCROLL;
  r.class_tag = CLASS;
  r.cause_tag = CAUSE;
  r.comment_tag = COMMENT;
  set(r.def_class, "TOOLING");
  set(r.display, DISPLAY);
  c.curs = {r};
  c.data = {data_rec("R1", R1VAL, R1NAME, R1TIME, R1QTY, R1TRAN, R1AUXPG),
            data_rec("R9", NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, "OTHER"),
            data_rec("R2", R2VAL, NOTAG, NOTAG, NOTAG, R2TRAN, R2AUXPG)};
  c.caux = {aux_rec("R1", NOTAG, OPVAL, "OPERATOR"), aux_rec("R1", FREENAME, FREEVAL, ""),
            aux_rec("R1", NOTAG, NOTAG, "SHIFT", "OTHER"), aux_rec("R2", NOTAG, R2BATCH, "BATCH")};
  SPCCT_BARCTL b = rec<SPCCT_BARCTL>();
  for (uint32_t* t : {&b.flowtxt_tag, &b.fhightxt_tag, &b.hlowtxt_tag, &b.hhightxt_tag, &b.clear_tag}) *t = NOTAG;
  b.freq_tag = DFREQ;
  b.flow_tag = FLOW;
  b.fhigh_tag = FHIGH;
  b.hlow_tag = HLOW;
  b.hhigh_tag = HHIGH;
  b.margin_tag = CMARGIN;
  b.barsize_tag = BARSIZE;
  b.def_barsize = 10;
  c.bar = {b};
  return c;
}

SPCCT_GINFO edit_ginfo(const std::string& chart) {
  SPCCT_GINFO g = ginfo_def(chart);
  g.cursor_tag = CURSOR;
  return g;
}

SPCCT_AUXDEF aux_def(const std::string& name, int16_t type, int16_t len) {
  SPCCT_AUXDEF d = rec<SPCCT_AUXDEF>();
  d.type = type;
  d.len = len;
  set(d.name, name);
  set(d.column, name);
  return d;
}

class ChartEdit : public ChartTest {
 protected:
  std::string configured_ = "1";
  std::string charts_configured() override { return configured_; }

  // Plan PC with a c chart of SCRATCH and a second rule of the X-bar chart (LIMIT1 of spcudrr, as
  // 3SIGMA one point beyond the control limits); four aux fields
  // (OPERATOR a text of 8, BATCH a text of 10, SHIFT 16-bit, WEIGHT a double); the configured
  // cause BURR of class TOOLING (assignable).
  void write_edit_config(const std::vector<ChartCfg>& charts) {
    std::vector<SPCCT_GINFO> infos;
    for (const ChartCfg& c : charts) infos.push_back(edit_ginfo(get(c.hdr.chart)));
    p().write_globals("D1", spc_globals(), {{10u, HIST_MBX}, {11u, tag(T_ANA, 15)}, {42u, REQUEST}, {41u, REPLY}});
    PlanCfg plan = chart_plan();
    plan.calcs.push_back(pcalc(CALC_C, "SCRATCH"));
    plan.rules.push_back(prule(CALC_XBARR, "BORE", "LIMIT1", 1));
    p().write_spc(spcplan({plan}), "spcplan");
    p().write_spc(spcapp({line_app()}), "spcapp", "D1");
    p().write_spc(spcgraph(charts), "spcgraph", "D1");
    p().write_spc(spcginfo(infos), "spcginfo", "D1");
    p().write_spc(spcudaux({aux_def("OPERATOR", 3, 8), aux_def("BATCH", 3, 10), aux_def("SHIFT", 1, 0),
                            aux_def("WEIGHT", 2, 0)}),
                  "spcudaux");
    SPCCT_CAUSE burr = rec<SPCCT_CAUSE>();
    burr.number = 1;
    set(burr.code, "BURR");
    set(burr.cls, "TOOLING");
    p().write_spc(spcudcc({burr}), "spcudcc");
    SPCCT_RULEDEF limit1 = rec<SPCCT_RULEDEF>();
    limit1.count = limit1.window = 1;
    limit1.seq = 6;
    limit1.type = 0;
    limit1.zone = 3;
    set(limit1.name, "LIMIT1");
    set(limit1.longname, "One point outside");
    p().write_spc(spcudrr({limit1}), "spcudrr");
  }
  // The data task with its application, then a graph task traced at level 7.
  void start_edit() {
    ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
    ASSERT_EQ(p().write_int(BARSIZE, 10), 0);
    start_task();
    ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
    graph_ = std::make_unique<Peer>(p(), std::vector<std::string>{ipcpeer(), "-TGRAPH", "-L7"});
    ASSERT_TRUE(graph_->ok());
    graph_->cmd("auto 1");
    ASSERT_EQ(graph_->cmd("setup"), configured_);
    ASSERT_TRUE(graph_->until("state", "1 0/1/0/0", 30000)) << p().trace("sg");
    // chartsim plays the graphics run-time: it opens and closes the displays, and the charts'
    // messages go to its reply mailbox.
    ASSERT_TRUE(open_sim({}, 10));
  }
  bool show(const std::string& chart) {
    const std::string cmd = "open " + std::string(DISPLAY) + " " + chart + " - 10";
    if (sim_call(cmd) != "OK " + cmd) return false;
    return until_chart(chart, "state=1 ");
  }
  bool close(const std::string& chart) {
    const std::string cmd = "close " + std::string(DISPLAY) + " " + chart;
    if (sim_call(cmd) != "OK " + cmd + " -") return false;
    return until_chart(chart, "state=0 ");
  }
  // The operator's writes: forced, so that writing the value a tag holds is a change too.
  void put(uint32_t t, double v) {
    KV_VALUE x;
    std::memset(&x, 0, sizeof x);
    switch (kvkit::tag_kind(t)) {
      case KV_FLOAT: x.f = v; break;
      case KV_LONG: x.l = int32_t(v); break;
      default: x.i = int16_t(v); break;
    }
    ASSERT_EQ(kv_forced_write(p().peer(), &t, 1, &x), 0);
  }
  void put(uint32_t t, const std::string& v) { ASSERT_EQ(kvkit::write_text(p().peer(), t, v, true), 0); }
  std::string display(const std::string& chart) { return graph_->cmd("rows " + chart); }
  bool until_rows(const std::string& chart, const std::string& part, int ms = 30000) {
    return kvkit::eventually([&] { return has(display(chart), part); }, ms, 20);
  }
  bool until_dbl(uint32_t t, double v, int ms = 30000) {
    return kvkit::eventually([&] { return std::fabs(p().read_dbl(t) - v) < 1e-9; }, ms, 10);
  }
  // The field (0 type, 1 name, 2 instance, 3 dorc id, 4 flags, 5 subgroups, 6 size) of the chart's
  // calculation of that type.
  std::string calc_field(const std::string& chart, int type, int field) {
    std::string c = this->chart(chart);
    size_t at = c.find("calcs=");
    if (at == std::string::npos) return "";
    // The list ends at the next field of the answer.
    std::string list = c.substr(at + 6);
    list = list.substr(0, list.find(' ')) + ",";
    for (size_t s = 0, e; (e = list.find(',', s)) != std::string::npos; s = e + 1) {
      std::vector<std::string> f;
      std::string one = list.substr(s, e - s) + ":";
      for (size_t a = 0, b; (b = one.find(':', a)) != std::string::npos; a = b + 1) f.push_back(one.substr(a, b - a));
      if (f.size() > size_t(field) && f[0] == std::to_string(type)) return f[size_t(field)];
    }
    return "";
  }
  // The newest subgroup's value of the chart's calculation of that type.
  double newest(const std::string& chart, int type) {
    Points pts = points(chart, type);
    return pts.shown.empty() ? -1 : pts.shown[0].value;
  }
  // Opens the edit session and waits for it.
  void begin(const std::string& chart) {
    put(EDIT, "YES");
    ASSERT_TRUE(until_rows(chart, "edit=1 ")) << display(chart);
  }
  // Closes it with store: the edits-stored tag's answer, once the pass is committed.
  std::string end(const std::string& chart) {
    EXPECT_EQ(p().write_text(STORED, ""), 0);
    put(EDIT, "NO");
    EXPECT_TRUE(kvkit::eventually([&] { return !p().read_text(STORED).empty(); }, 30000, 10)) << p().trace("sg");
    EXPECT_TRUE(until_rows(chart, "edit=0 ")) << display(chart);
    return p().read_text(STORED);
  }
  // Waits until the task has run every handler of the tags written before (a pass after them).
  void fence(const std::string& chart) {
    static int m = 60;
    m = m == 60 ? 70 : 60;
    put(YMARGIN, m);
    ASSERT_TRUE(until_rows(chart, " ym=" + std::to_string(m) + " ")) << display(chart);
  }
  // Samples 0..14, the chart following, the subgroups shown.
  void feed_all(const std::string& chart, int type) {
    ASSERT_NO_FATAL_FAILURE(feed(0, 15, chart, OUTLIER));
    ASSERT_TRUE(kvkit::eventually([&] { return points(chart, type).shown.size() == 3; }, 30000, 20))
        << graph_->cmd("points " + chart + " " + std::to_string(type));
  }
  std::string bore_id() { return one("SELECT DIMN_ID FROM DIMN_MST WHERE TRIM(DIMN_NAME) = 'BORE'"); }
  // The cells of a histogram chart as the chart holds them ("cells" of the IPC peer).
  struct Cell {
    int count = 0;
    double low = 0, high = 0;
  };
  std::vector<Cell> hist_cells(const std::string& chart) {
    std::vector<Cell> out;
    std::istringstream in(graph_->cmd("cells " + chart));
    std::string type, w;
    in >> type;
    while (in >> w) {
      Cell c;
      if (std::sscanf(w.c_str(), "%d:%lf..%lf", &c.count, &c.low, &c.high) == 3) out.push_back(c);
    }
    return out;
  }
};

// The cursor of a line chart: the subgroup, its limits, count and time, its run rules, its pages of
// raw values (a page beyond the last shows the last) and a row's aux columns (a fixed one, and a
// free one paging through the other aux fields); an empty subgroup clears every row. Then the
// display settings: the y axis automatic while both limits are 0, the y rescale back to 100 at
// each change, -150 taken as 150; the histogram range and the frequency axis alike.
TEST_P(ChartEdit, LineChartCursorPagesRulesAuxColumnsAndAxes) {
  write_edit_config({edit_chart("XE", CALC_XBARR, "BORE")});
  ASSERT_NO_FATAL_FAILURE(start_edit());
  ASSERT_TRUE(show("XE"));
  ASSERT_NO_FATAL_FAILURE(feed_all("XE", CALC_XBARR));
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("XE", "subg=6-10 ")) << display("XE");
  EXPECT_NEAR(p().read_dbl(CVALUE), mean_of(1, OUTLIER), 1e-9);
  EXPECT_NEAR(p().read_dbl(CLCL), 9.97, 1e-9);
  EXPECT_NEAR(p().read_dbl(CUCL), 10.03, 1e-9);
  EXPECT_NEAR(p().read_dbl(CCENTRE), 10.0, 1e-9);
  EXPECT_EQ(p().read_int(CCOUNT), SIZE);
  EXPECT_FALSE(p().read_text(CTIME).empty());
  EXPECT_EQ(p().read_int(PAGE), 0);
  // Page 0: the first two values of the subgroup, with name, time, quantity and transaction.
  EXPECT_NEAR(p().read_dbl(R1VAL), bore_value(5, OUTLIER), 1e-9);
  EXPECT_EQ(p().read_text(R1NAME), "BORE");
  EXPECT_GT(p().read_int(R1TIME), 0);
  EXPECT_EQ(p().read_int(R1QTY), 1);
  EXPECT_EQ(p().read_int(R1TRAN), 6);
  EXPECT_EQ(p().read_int(R2TRAN), 7);
  // The outlier violates both rules: the two rule rows show their long names.
  const std::string first_rule = p().read_text(RULE);
  put(RSCROLL, 1);
  ASSERT_TRUE(until_rows("XE", " rule=1 ")) << display("XE") << graph_->cmd("points XE 1");
  const std::string second_rule = p().read_text(RULE);
  EXPECT_TRUE((first_rule == "3SIGMA" && second_rule == "One point outside") ||
              (first_rule == "One point outside" && second_rule == "3SIGMA"))
      << first_rule << "/" << second_rule;
  put(RSCROLL, 5);
  fence("XE");
  EXPECT_TRUE(has(display("XE"), " rule=1 ")) << display("XE");
  // R1's free column shows the first aux field its fixed one does not; R2 has no free column.
  EXPECT_TRUE(has(display("XE"), ":0[OPERATOR=;BATCH=] ")) << display("XE");
  EXPECT_TRUE(has(display("XE"), ":0[BATCH=] |")) << display("XE");
  EXPECT_EQ(p().read_text(FREENAME), "BATCH");
  put(R1AUXPG, 7);
  ASSERT_TRUE(until_rows("XE", ":2[OPERATOR=;WEIGHT=] ")) << display("XE");
  EXPECT_EQ(p().read_text(FREENAME), "WEIGHT");
  EXPECT_EQ(p().read_int(R1AUXPG), 2);
  put(R1AUXPG, 1);
  ASSERT_TRUE(until_rows("XE", ":1[OPERATOR=;SHIFT=] ")) << display("XE");
  put(R2AUXPG, 3);
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(R2AUXPG) == 0; }, 30000, 10));
  EXPECT_TRUE(has(display("XE"), ":0[BATCH=] |")) << display("XE");

  // The newest subgroup; page 9 is page 2, which holds the fifth value and clears R2.
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("XE", "subg=11-15 ")) << display("XE");
  EXPECT_EQ(p().read_text(RULE), "");
  EXPECT_EQ(p().read_int(R1TRAN), 11);
  put(PAGE, 9);
  ASSERT_TRUE(until_rows("XE", " page=2 ")) << display("XE");
  EXPECT_EQ(p().read_int(PAGE), 2);
  EXPECT_EQ(p().read_int(R1TRAN), 15);
  EXPECT_NEAR(p().read_dbl(R1VAL), bore_value(14, OUTLIER), 1e-9);
  EXPECT_EQ(p().read_int(R2TRAN), 0);
  EXPECT_TRUE(has(display("XE"), " -:0[BATCH=] |")) << display("XE");
  put(PAGE, -3);
  ASSERT_TRUE(until_rows("XE", " page=0 ")) << display("XE");
  EXPECT_EQ(p().read_int(PAGE), 0);
  EXPECT_EQ(p().read_int(R1TRAN), 11);

  // An empty subgroup: no count, no values; the cursor stops at the last subgroup of the chart.
  put(CURSOR, 5);
  ASSERT_TRUE(until_rows("XE", "subg=0-0 ")) << display("XE");
  EXPECT_EQ(p().read_int(CCOUNT), 0);
  EXPECT_EQ(p().read_int(R1TRAN), 0);
  EXPECT_TRUE(has(display("XE"), "| -:0[OPERATOR=;BATCH=] -:0[BATCH=] |")) << display("XE");
  put(CURSOR, 50);
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(CURSOR) == 9; }, 30000, 10));

  // The y axis: automatic while both limits are 0 (an automatic axis holds the range drawn, so
  // both are written 0 to go back to it); each change puts the y rescale back to 100.
  put(YLOW, 2);
  ASSERT_TRUE(until_rows("XE", " yl=2 ")) << display("XE");
  auto autoset = [&] {
    std::string r = display("XE");
    size_t at = r.find(" auto=");
    return at == std::string::npos ? -1 : std::atoi(r.c_str() + at + 6);
  };
  EXPECT_EQ(autoset() & 1, 0) << display("XE");
  EXPECT_EQ(p().read_int(YMARGIN), 100);
  put(YMARGIN, 50);
  ASSERT_TRUE(until_rows("XE", " ym=50 ")) << display("XE");
  put(YLOW, 0);
  ASSERT_TRUE(until_rows("XE", " ym=100 ")) << display("XE");
  EXPECT_EQ(p().read_int(YMARGIN), 100);
  EXPECT_EQ(autoset() & 1, 0) << display("XE");
  put(YHIGH, 0);
  EXPECT_TRUE(kvkit::eventually([&] { return (autoset() & 1) == 1; }, 30000, 10)) << display("XE");
  put(YMARGIN, 50);
  ASSERT_TRUE(until_rows("XE", " ym=50 ")) << display("XE");
  put(YHIGH, 5);
  ASSERT_TRUE(until_rows("XE", " yh=5")) << display("XE");
  EXPECT_EQ(autoset() & 1, 0) << display("XE");
  EXPECT_TRUE(has(display("XE"), " ym=100 ")) << display("XE");
  EXPECT_EQ(p().read_int(YMARGIN), 100);
  put(YMARGIN, -150);
  ASSERT_TRUE(until_rows("XE", " ym=150 ")) << display("XE");
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(YMARGIN) == 150; }, 30000, 10));
  // The histogram range and its cell rescale, the frequency axis in whole numbers.
  put(CMARGIN, -32768);
  ASSERT_TRUE(until_rows("XE", " cm=32767 ")) << display("XE");
  put(HLOW, 9.5);
  ASSERT_TRUE(until_rows("XE", " hl=9.5 ")) << display("XE");
  EXPECT_EQ(autoset() & 4, 0) << display("XE");
  EXPECT_TRUE(has(display("XE"), " cm=100 ")) << display("XE");
  put(HLOW, 0);
  ASSERT_TRUE(until_rows("XE", " hl=0 ")) << display("XE");
  EXPECT_EQ(autoset() & 4, 4) << display("XE");
  put(FHIGH, 7.9);
  ASSERT_TRUE(until_rows("XE", " fh=7 ")) << display("XE");
  EXPECT_EQ(autoset() & 2, 0) << display("XE");
  put(FHIGH, 0);
  ASSERT_TRUE(until_rows("XE", " fh=0 ")) << display("XE");
  EXPECT_EQ(autoset() & 2, 2) << display("XE");
  put(DFREQ, "YES");
  ASSERT_TRUE(until_rows("XE", " df=1 ")) << display("XE");
  put(DFREQ, "MAYBE");
  ASSERT_TRUE(until_rows("XE", " df=0 ")) << display("XE");
}

// What a p chart lists (characteristic values with defectives) and a c chart (by defects); the
// cursor of a histogram and a Pareto chart on the cells built from their data: the values of the
// cursor's cell, and beyond the last cell a histogram shows the last cell's upper bound, a Pareto
// chart 0; the run-rule row of a bar chart is always row 0. The bar size: the one in force again changes nothing, another one starts every
// bar chart calculation again with it, one beyond the largest number of subgroups is refused.
TEST_P(ChartEdit, CountChartsBarChartCursorsAndTheBarSize) {
  configured_ = "4";
  write_edit_config({edit_chart("PE", CALC_P, "SCRATCH"), edit_chart("CE", CALC_C, "SCRATCH"),
                     edit_chart("HE", CALC_HIST, "BORE"), edit_chart("PAE", CALC_PARETO, "*")});
  ASSERT_NO_FATAL_FAILURE(start_edit());
  ASSERT_TRUE(show("PE"));
  ASSERT_NO_FATAL_FAILURE(feed_all("PE", CALC_P));
  // Samples 1, 5, 9 and 13 have a defective: transactions 6 and 10 in the middle subgroup.
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("PE", "subg=6-10 ")) << display("PE");
  EXPECT_EQ(p().read_int(R1TRAN), 6);
  EXPECT_EQ(p().read_int(R2TRAN), 10);
  EXPECT_NEAR(p().read_dbl(R1VAL), 1, 1e-9);
  EXPECT_EQ(p().read_text(R1NAME), "SCRATCH");
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("PE", "subg=11-15 ")) << display("PE");
  EXPECT_EQ(p().read_int(R1TRAN), 14);
  EXPECT_EQ(p().read_int(R2TRAN), 0);
  ASSERT_TRUE(close("PE"));

  // Every sample has one defect: the c chart lists all five, two a page.
  ASSERT_TRUE(show("CE"));
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("CE", "subg=6-10 ")) << display("CE");
  EXPECT_EQ(p().read_int(R1TRAN), 6);
  EXPECT_EQ(p().read_int(R2TRAN), 7);
  put(PAGE, 9);
  ASSERT_TRUE(until_rows("CE", " page=2 ")) << display("CE");
  EXPECT_EQ(p().read_int(R1TRAN), 10);
  EXPECT_EQ(p().read_int(R2TRAN), 0);
  ASSERT_TRUE(close("CE"));

  // The histogram of the ten newest values in the chart's ten cells: every value but the outlier
  // in the first, the outlier alone on the last cell's upper bound.
  ASSERT_TRUE(show("HE"));
  ASSERT_EQ(graph_->cmd("bars HE").rfind("0 ", 0), 0u);
  const std::vector<Cell> cells = hist_cells("HE");
  ASSERT_EQ(cells.size(), 10u) << graph_->cmd("cells HE");
  EXPECT_EQ(cells[0].count, 9);
  EXPECT_EQ(cells[9].count, 1);
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("HE", " cell=0 ")) << display("HE");
  EXPECT_TRUE(has(display("HE"), "subg=6-15 ")) << display("HE");
  EXPECT_NEAR(p().read_dbl(CVALUE), cells[0].low, 1e-9);
  EXPECT_EQ(p().read_int(R1TRAN), 6);
  EXPECT_EQ(p().read_int(R2TRAN), 7);
  put(PAGE, 9);
  ASSERT_TRUE(until_rows("HE", " page=4 ")) << display("HE");
  EXPECT_EQ(p().read_int(R1TRAN), 15);
  EXPECT_EQ(p().read_int(R2TRAN), 0);
  put(CURSOR, 9);
  ASSERT_TRUE(until_rows("HE", " cell=9 ")) << display("HE");
  EXPECT_NEAR(p().read_dbl(CVALUE), cells[9].low, 1e-9);
  EXPECT_EQ(p().read_int(R1TRAN), 8);
  EXPECT_NEAR(p().read_dbl(R1VAL), 10.5, 1e-9);
  EXPECT_EQ(p().read_int(R2TRAN), 0);
  // Beyond the last cell the cursor has none: the last cell's upper bound, no values.
  put(CURSOR, 20);
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(CURSOR) == 10; }, 30000, 10)) << display("HE");
  EXPECT_TRUE(has(display("HE"), " cell=- ")) << display("HE");
  EXPECT_NEAR(p().read_dbl(CVALUE), cells[9].high, 1e-9);
  EXPECT_EQ(p().read_int(R1TRAN), 0);
  put(RSCROLL, 2);
  fence("HE");
  EXPECT_TRUE(has(display("HE"), " rule=0 ")) << display("HE");
  EXPECT_EQ(p().read_text(RULE), "");

  // The bar size in force, again: nothing is fetched; a new one (negative: its absolute value)
  // starts the three bar chart calculations again.
  ASSERT_EQ(calc_field("HE", CALC_HIST, 6), "10");
  const int fetched = traced("Fetching ");
  put(BARSIZE, 10);
  fence("HE");
  EXPECT_EQ(traced("Fetching "), fetched);
  put(BARSIZE, -25);
  ASSERT_TRUE(kvkit::eventually([&] { return calc_field("HE", CALC_HIST, 6) == "25"; }, 30000, 20)) << chart("HE");
  EXPECT_EQ(calc_field("HE", CALC_PARETO, 6), "25");
  EXPECT_EQ(calc_field("HE", CALC_PARETO_DEFECTS, 6), "25");
  EXPECT_EQ(traced("Fetching "), fetched + 3);
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(BARSIZE) == 25; }, 30000, 10));
  put(BARSIZE, 20000);
  ASSERT_TRUE(kvkit::eventually([&] { return traced("Bar size 20000 refused: 1 to 10000") == 1; }, 30000, 20));
  EXPECT_TRUE(kvkit::eventually([&] { return p().read_int(BARSIZE) == 25; }, 30000, 10));
  EXPECT_EQ(calc_field("HE", CALC_HIST, 6), "25");
  ASSERT_TRUE(close("HE"));

  // A Pareto chart: SCRATCH's one cell lists the values of its window with a defective; beyond
  // that cell the cursor shows 0 and no values.
  ASSERT_TRUE(show("PAE"));
  ASSERT_EQ(graph_->cmd("bars PAE").rfind("0 ", 0), 0u);
  const std::string pareto = graph_->cmd("cells PAE");
  ASSERT_EQ(pareto.rfind("18 SCRATCH=", 0), 0u) << pareto;
  const int scratch_count = std::atoi(pareto.c_str() + std::string("18 SCRATCH=").size());
  EXPECT_GT(scratch_count, 0);
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("PAE", " cell=0 ")) << display("PAE");
  EXPECT_NEAR(p().read_dbl(CVALUE), scratch_count, 1e-9);
  // The transactions of the bar chart's window that have a defective (samples 1, 5, 9, 13).
  int first = 0, last = 0;
  const std::string shown = display("PAE");
  ASSERT_EQ(std::sscanf(shown.c_str() + shown.find("subg=") + 5, "%d-%d", &first, &last), 2) << shown;
  std::vector<int> with_fails;
  for (int t : {2, 6, 10, 14})
    if (t >= first && t <= last) with_fails.push_back(t);
  ASSERT_GE(with_fails.size(), 3u) << shown;
  EXPECT_EQ(p().read_int(R1TRAN), with_fails[0]);
  EXPECT_EQ(p().read_int(R2TRAN), with_fails[1]);
  put(PAGE, 1);
  ASSERT_TRUE(until_rows("PAE", " page=1 ")) << display("PAE");
  EXPECT_EQ(p().read_int(R1TRAN), with_fails[2]);
  put(CURSOR, 5);
  ASSERT_TRUE(kvkit::eventually([&] { return p().read_int(CURSOR) == 1; }, 30000, 10)) << display("PAE");
  EXPECT_NEAR(p().read_dbl(CVALUE), 0, 1e-9);
  EXPECT_EQ(p().read_int(R1TRAN), 0);
}

// An edit session on the newest subgroup of an X-bar chart, with a second chart of the same
// application that shows the p chart: beginning twice shows the page again; ending without store
// stores nothing; ending with store writes the value, the aux values and the note, recomputes the
// subgroup in both charts (only the first shows the X-bar chart: only it is redrawn) and copies
// the note to the second. A full-length aux text is no change; a cause equal to the one stored
// with a new comment stores nothing; a cause that cannot be resolved is refused (7505) and the
// note in force shown again; moving the cursor stores and opens the session again; an ad hoc
// chart refuses a note (7501).
TEST_P(ChartEdit, SessionStoresValuesAuxValuesAndNotes) {
  configured_ = "2";
  write_edit_config({edit_chart("XE", CALC_XBARR, "BORE"), chart_def("X2", "PC", 0, CALC_P, "SCRATCH")});
  ASSERT_NO_FATAL_FAILURE(start_edit());
  ASSERT_TRUE(show("XE"));
  ASSERT_TRUE(show("X2"));
  ASSERT_NO_FATAL_FAILURE(feed_all("XE", CALC_XBARR));
  ASSERT_TRUE(kvkit::eventually([&] { return points("X2", CALC_XBARR).shown.size() == 3; }, 30000, 20));
  const std::string bore = bore_id();
  const std::string val11 = "SELECT DIMN_VAL FROM DIMN_TRAN WHERE DIMN_TRAN = 11 AND DIMN_ID = " + bore;
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("XE", "subg=11-15 ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  EXPECT_TRUE(until_chart("XE", "state=2 "));
  EXPECT_EQ(p().read_text(EDIT), "YES");
  // A second begin discards what was typed.
  put(R1VAL, 77);
  put(EDIT, "ON");
  ASSERT_TRUE(kvkit::eventually([&] { return traced("Already in Edit Session, Changes Discarded") == 1; }, 30000, 20));
  EXPECT_TRUE(until_dbl(R1VAL, bore_value(10, OUTLIER)));
  EXPECT_TRUE(has(display("XE"), "edit=1 "));
  // Ended without store (the chart let go): nothing stored, the edits-stored tag untouched.
  put(R1VAL, 77);
  ASSERT_EQ(p().write_text(STORED, ""), 0);
  ASSERT_EQ(graph_->cmd("unfreeze XE"), "1");
  EXPECT_TRUE(has(display("XE"), "edit=0 "));
  EXPECT_EQ(p().read_text(EDIT), "NO");
  EXPECT_EQ(p().read_text(STORED), "");
  EXPECT_NEAR(num(one(val11)), bore_value(10, OUTLIER), 1e-9);

  // Stored: the value, both aux columns of R1 (the fixed one with a text of its full length) and
  // a note of the configured cause, typed in lower case.
  const double before = newest("XE", CALC_XBARR);
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(R1VAL, 10.25);
  put(OPVAL, "ABCDEFGH");
  put(FREEVAL, "LOT42");
  put(CAUSE, "burr");
  put(CLASS, "tooling");
  put(COMMENT, "worn tool");
  EXPECT_EQ(end("XE"), "YES") << p().trace("sg");
  EXPECT_NEAR(num(one(val11)), 10.25, 1e-9);
  EXPECT_EQ(std::atoi(one("SELECT DIMN_FLAGS FROM DIMN_TRAN WHERE DIMN_TRAN = 11 AND DIMN_ID = " + bore).c_str()) & 12,
            12);
  EXPECT_EQ(one("SELECT TRIM(OPERATOR) FROM DIMN_AUX WHERE AUX_TRAN = 11"), "ABCDEFGH");
  EXPECT_EQ(one("SELECT TRIM(BATCH) FROM DIMN_AUX WHERE AUX_TRAN = 11"), "LOT42");
  const std::string inst = calc_field("XE", CALC_XBARR, 2), code = one("SELECT CODE_ID FROM CODE_MST WHERE TRIM(CODE_NAME) = 'BURR'"),
                    cls = one("SELECT CLASS_ID FROM CLASS_MST WHERE TRIM(CLASS_NAME) = 'TOOLING'");
  ASSERT_FALSE(code.empty());
  const auto note = rows("SELECT CALC_INST, CALC_TRAN, CODE_ID, CLASS_ID, ASSIGNABLE, TRIM(CALC_NOTE) FROM MEAS_NOTE");
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0], (std::vector<std::string>{inst, "15", code, cls, "1", "worn tool"}));
  EXPECT_TRUE(has(graph_->cmd("tvals XE 11"), " | OPERATOR=ABCDEFGH BATCH=LOT42")) << graph_->cmd("tvals XE 11");
  // Both charts computed the subgroup again; only XE shows the X-bar chart and is redrawn.
  const double after = before + (10.25 - bore_value(10, OUTLIER)) / SIZE;
  EXPECT_NEAR(newest("XE", CALC_XBARR), after, 1e-9);
  EXPECT_NEAR(newest("X2", CALC_XBARR), after, 1e-9);
  EXPECT_EQ(traced("Edits applied: chart XE redrawn"), 1);
  EXPECT_EQ(traced("Edits applied: chart X2"), 0);
  EXPECT_EQ(graph_->cmd("causes X2 1"), "15:" + code + ":" + cls + ":1:worn tool");
  EXPECT_TRUE(until_chart("XE", "state=1 "));

  // Nothing changed: stored (nothing to store), the full-length text kept whole.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  EXPECT_EQ(end("XE"), "YES");
  EXPECT_EQ(one("SELECT TRIM(OPERATOR) FROM DIMN_AUX WHERE AUX_TRAN = 11"), "ABCDEFGH");
  EXPECT_TRUE(has(graph_->cmd("tvals XE 11"), " OPERATOR=ABCDEFGH ")) << graph_->cmd("tvals XE 11");
  // A longer text is cut to the field's length.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(OPVAL, "ZYXWVUTSRQ");
  EXPECT_EQ(end("XE"), "YES");
  EXPECT_EQ(one("SELECT TRIM(OPERATOR) FROM DIMN_AUX WHERE AUX_TRAN = 11"), "ZYXWVUTS");
  // The cause stored (another case) with another comment: no change.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(CAUSE, "Burr");
  put(COMMENT, "another comment");
  EXPECT_EQ(end("XE"), "YES");
  EXPECT_EQ(one("SELECT TRIM(CALC_NOTE) FROM MEAS_NOTE"), "worn tool");
  // A cause nobody knows: refused, the note in force shown again.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(CAUSE, "NOPE");
  put(CLASS, "NONE");
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_EQ(traced("Cause NOPE of class NONE is not known: the note is kept"), 1);
  EXPECT_EQ(p().read_text(CAUSE), "BURR");
  EXPECT_EQ(p().read_text(CLASS), "TOOLING");
  EXPECT_EQ(one("SELECT COUNT(*) FROM MEAS_NOTE"), "1");

  // The cursor moved during a session: the session stores, moves and opens again.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(R2VAL, 10.5);
  ASSERT_EQ(p().write_text(STORED, ""), 0);
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("XE", "subg=6-10 ")) << display("XE");
  EXPECT_TRUE(has(display("XE"), "edit=1 ")) << display("XE");
  EXPECT_EQ(p().read_text(STORED), "YES");
  EXPECT_EQ(p().read_text(EDIT), "YES");
  EXPECT_TRUE(kvkit::eventually(
      [&] { return std::fabs(num(one("SELECT DIMN_VAL FROM DIMN_TRAN WHERE DIMN_TRAN = 12 AND DIMN_ID = " + bore)) - 10.5) < 1e-9; },
      30000, 50));
  EXPECT_EQ(end("XE"), "YES");

  // Stored while paging: the page shown is stored before the next is shown, and the subgroup is
  // computed again when the session ends, though nothing is left to store then.
  const double middle = points("XE", CALC_XBARR).shown.at(1).value;
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(R1VAL, 10.3);
  put(PAGE, 1);
  ASSERT_TRUE(until_rows("XE", " page=1 ")) << display("XE");
  EXPECT_EQ(end("XE"), "YES");
  EXPECT_NEAR(num(one("SELECT DIMN_VAL FROM DIMN_TRAN WHERE DIMN_TRAN = 6 AND DIMN_ID = " + bore)), 10.3, 1e-9);
  EXPECT_NEAR(points("XE", CALC_XBARR).shown.at(1).value, middle + (10.3 - bore_value(5, OUTLIER)) / SIZE, 1e-9);
  // A reload during the session: the rows find their values again among the transactions loaded
  // anew, and what is stored is what the chart holds.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(R1VAL, 10.31);
  ASSERT_EQ(graph_->cmd("reload XE"), "0");
  EXPECT_EQ(end("XE"), "YES");
  const std::string tran8 = graph_->cmd("tvals XE 8");
  const std::string stored8 = one("SELECT DIMN_VAL FROM DIMN_TRAN WHERE DIMN_TRAN = 8 AND DIMN_ID = " + bore);
  char held8[40];
  std::snprintf(held8, sizeof held8, "%.10g", num(stored8));
  EXPECT_TRUE(has(tran8, ":" + std::string(held8) + ":")) << tran8 << " / " << stored8;

  // An ad hoc chart has no stored subgroups to annotate.
  ASSERT_EQ(graph_->cmd("adhoc XE 1"), "0");
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("XE", "subg=11-15 ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(CAUSE, "BURR");
  put(CLASS, "TOOLING");
  put(COMMENT, "ad hoc");
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_EQ(traced("No cause can be given to a point of an ad hoc chart: the note is kept"), 1);
  EXPECT_EQ(p().read_text(CAUSE), "");
  EXPECT_EQ(p().read_text(COMMENT), "");
  EXPECT_EQ(one("SELECT COUNT(*) FROM MEAS_NOTE"), "1");
}

// Entries the columns cannot hold and stores that fail: the edits-stored tag reads YES only when
// an open session stored all it was to store. A count below 0 or beyond the 16-bit defective
// count is refused and shown again; a defect count beyond 16 bits fits the int column; a
// dimension value or aux number that is not finite is refused; a note whose table is gone fails;
// aux entries for a value whose stored aux values could not be loaded are refused; a note for a
// point that is no stored subgroup is refused; ending a session that is not open reports 7504 and stores nothing; a chart
// closed during a session ends it without storing.
TEST_P(ChartEdit, RefusedEntriesAndFailedStores) {
  configured_ = "3";
  write_edit_config({edit_chart("PE", CALC_P, "SCRATCH"), edit_chart("CE", CALC_C, "SCRATCH"),
                     edit_chart("XE", CALC_XBARR, "BORE")});
  ASSERT_NO_FATAL_FAILURE(start_edit());
  ASSERT_TRUE(show("PE"));
  ASSERT_NO_FATAL_FAILURE(feed_all("PE", CALC_P));
  const std::string scratch = one("SELECT CHAR_ID FROM CHAR_MST WHERE TRIM(CHAR_NAME) = 'SCRATCH'");
  const std::string row14 = " FROM CHAR_TRAN WHERE CHAR_TRAN = 14 AND CHAR_ID = " + scratch;
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("PE", "subg=6-10 ")) << display("PE");
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("PE", "subg=11-15 ")) << display("PE");
  EXPECT_EQ(p().read_int(R1TRAN), 14);

  // No session: nothing stored, NO.
  EXPECT_EQ(end("PE"), "NO");
  EXPECT_EQ(traced("No edit session is open"), 1);
  // Counts the fail column cannot hold.
  for (double bad : {-1.0, 40000.0}) {
    ASSERT_NO_FATAL_FAILURE(begin("PE"));
    put(R1VAL, bad);
    EXPECT_EQ(end("PE"), "NO") << bad;
    EXPECT_TRUE(until_dbl(R1VAL, 1)) << bad;
    EXPECT_EQ(one("SELECT CHAR_FAIL" + row14), "1");
  }
  EXPECT_EQ(traced("Count -1 of SCRATCH refused: 0 to 32767"), 1);
  EXPECT_EQ(traced("Count 40000 of SCRATCH refused: 0 to 32767"), 1);
  ASSERT_NO_FATAL_FAILURE(begin("PE"));
  put(R1VAL, 3.7);
  EXPECT_EQ(end("PE"), "YES");
  EXPECT_EQ(one("SELECT CHAR_FAIL" + row14), "3");
  EXPECT_EQ(std::atoi(one("SELECT CHAR_FLAGS" + row14).c_str()) & 8, 8);
  EXPECT_TRUE(has(graph_->cmd("tvals PE 14"), ":1:3:1:")) << graph_->cmd("tvals PE 14");
  // The note table gone: the insert fails, NO.
  ASSERT_TRUE(kvkit::eventually([&] { return db_->sql("DROP TABLE INSP_NOTE") == 0; }, 30000, 200));
  ASSERT_NO_FATAL_FAILURE(begin("PE"));
  put(CAUSE, "BURR");
  put(CLASS, "TOOLING");
  put(COMMENT, "lost");
  EXPECT_EQ(end("PE"), "NO");
  EXPECT_EQ(traced("antr_insert failed"), 1);
  EXPECT_EQ(graph_->cmd("causes PE 14"), "");
  ASSERT_TRUE(close("PE"));

  // The c chart edits the defect count, an int column.
  ASSERT_TRUE(show("CE"));
  put(CURSOR, 1);
  ASSERT_TRUE(until_rows("CE", "subg=6-10 ")) << display("CE");
  ASSERT_NO_FATAL_FAILURE(begin("CE"));
  put(R1VAL, 40000);
  EXPECT_EQ(end("CE"), "YES");
  const std::string row6 = " FROM CHAR_TRAN WHERE CHAR_TRAN = 6 AND CHAR_ID = " + scratch;
  EXPECT_EQ(one("SELECT CHAR_DEF" + row6), "40000");
  EXPECT_EQ(one("SELECT CHAR_FAIL" + row6), "1");
  // Closed with a session open: it ends without storing.
  ASSERT_NO_FATAL_FAILURE(begin("CE"));
  put(R1VAL, 5);
  ASSERT_TRUE(close("CE"));
  EXPECT_EQ(p().read_text(EDIT), "NO");
  EXPECT_EQ(one("SELECT CHAR_DEF" + row6), "40000");

  // A dimension value that is no finite number.
  ASSERT_TRUE(show("XE"));
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("XE", "subg=11-15 ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(R1VAL, INFINITY);
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_TRUE(until_dbl(R1VAL, bore_value(10, OUTLIER)));
  EXPECT_EQ(traced("Value inf of BORE refused: not a finite number"), 1);
  EXPECT_NEAR(num(one("SELECT DIMN_VAL FROM DIMN_TRAN WHERE DIMN_TRAN = 11 AND DIMN_ID = " + bore_id())),
              bore_value(10, OUTLIER), 1e-9);
  // An aux number that is not finite is refused too.
  put(R1AUXPG, 2);
  ASSERT_TRUE(until_rows("XE", ":2[OPERATOR=;WEIGHT=] ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(FREEVAL, "inf");
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_EQ(traced("Value inf of WEIGHT refused: not a finite number"), 1);
  EXPECT_EQ(p().read_text(FREEVAL), "");
  put(R1AUXPG, 0);
  ASSERT_TRUE(until_rows("XE", ":0[OPERATOR=;BATCH=] ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(OPVAL, "KEPT");
  EXPECT_EQ(end("XE"), "YES");
  ASSERT_EQ(one("SELECT TRIM(OPERATOR) FROM DIMN_AUX WHERE AUX_TRAN = 11"), "KEPT");
  // Stored aux values that could not be loaded (their table gone since): an entry would write
  // the row without them, so it is not stored. (The reload's redraw puts the cursor on its
  // subgroup again, which loads the aux values.)
  ASSERT_TRUE(kvkit::eventually([&] { return db_->sql("DROP TABLE DIMN_AUX") == 0; }, 30000, 200));
  ASSERT_EQ(graph_->cmd("reload XE"), "0");
  put(CURSOR, 0);
  ASSERT_TRUE(until_rows("XE", "subg=11-15 ")) << display("XE");
  EXPECT_FALSE(has(graph_->cmd("tvals XE 11"), "OPERATOR=")) << graph_->cmd("tvals XE 11");
  // And an aux row that fails (R2's value has none stored): its value keeps no aux value in
  // memory either.
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(FREEVAL, "LOT7");
  put(R2BATCH, "LOT8");
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_EQ(traced("The aux values of transaction 11 are not loaded: the entries are not stored"), 1);
  EXPECT_FALSE(has(graph_->cmd("tvals XE 11"), "BATCH=")) << graph_->cmd("tvals XE 11");
  EXPECT_FALSE(has(graph_->cmd("tvals XE 12"), "BATCH=")) << graph_->cmd("tvals XE 12");
  EXPECT_EQ(p().read_text(R2BATCH), "");
  // A note for a point that is no stored subgroup.
  put(CURSOR, 5);
  ASSERT_TRUE(until_rows("XE", "subg=0-0 ")) << display("XE");
  ASSERT_NO_FATAL_FAILURE(begin("XE"));
  put(COMMENT, "empty point");
  EXPECT_EQ(end("XE"), "NO");
  EXPECT_EQ(traced("The note cannot be stored: the point is no stored subgroup of a calculation"), 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChartEdit, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace chart_edit_test
