// The plant of the chart tests: Qualtrend's data task running an application LINE (location
// LINE1, subgroup SHIFT_A, plan PC: the dimension BORE in subgroups of five with X-bar and range
// charts and the 3SIGMA rule, the characteristic SCRATCH with a p chart) on Rowvault (SQLite and
// PostgreSQL), fed by the feeder task; a graph task (the IPC peer after the real set-up) whose
// charts the test opens, pans and closes with the graphics run-time's 72-byte messages on SPCGMBX,
// reading the chart's messages from a mailbox of its own; and the chart definitions of display
// DISP in spcgraph and spcginfo.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "spcgmsg.h"
#include "task_plant.h"

namespace chartplant {

using namespace taskplant;

// The calc-limits triggers of the application's X-bar and range calc tag sets (its other tags are
// those of the task plant's collecting application).
const uint32_t XLIMITS = tag(T_DIG, 2), RLIMITS = tag(T_DIG, 3);
// The graph task's mailboxes, the graphics run-time's request mailbox (object 42) and the mailbox
// its OPEN messages name for the chart's messages.
const uint32_t GMBX = tag(T_IMBX, 3), REQUEST = tag(T_IMBX, 6), REPLY = tag(T_IMBX, 5);
constexpr int SIZE = 5;
constexpr const char* DISPLAY = "DISP";

inline PlanCfg chart_plan() {
  PlanCfg p = plan_def("PC");
  p.items = {item(DORC_DIMN, "BORE", SIZE, "9.9", "10.1"), item(DORC_CHAR, "SCRATCH", SIZE)};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE");
  set(x.lcl, "9.97");
  set(x.ucl, "10.03");
  set(x.centre, "10.0");
  x.points = 5;
  p.calcs = {x, pcalc(CALC_RANGE, "BORE"), pcalc(CALC_P, "SCRATCH")};
  p.rules = {prule(CALC_XBARR, "BORE", "3SIGMA")};
  return p;
}

// The task plant's collecting application without LENGTH, which plan PC does not know, and with
// calc tag sets of its three calculations.
inline AppCfg line_app() {
  AppCfg a = collecting_app("LINE", "LINE1", "SHIFT_A", "PC");
  a.coll.erase(a.coll.begin() + 1);
  SPCCT_CALCCTL x = calc_rec(CALC_XBARR, "BORE", "M1");
  x.limits_tag = XLIMITS;
  SPCCT_CALCCTL r = calc_rec(CALC_RANGE, "BORE", "M2");
  r.limits_tag = RLIMITS;
  a.calc = {x, r, calc_rec(CALC_P, "SCRATCH", "M3")};
  a.mntr = {mntr_rec("3SIGMA", "M1")};
  return a;
}

// A chart of DISP on the plant's database and application keys, showing the calculation of that
// type and name, every tag unbound, one control chart record.
inline ChartCfg chart_def(const std::string& name, const std::string& plan, int16_t adhoc = 0,
                          int16_t type = CALC_XBARR, const std::string& dorc = "BORE") {
  ChartCfg c;
  SPCCT_CHARTDEF& h = c.hdr;
  for (uint32_t* t : {&h.adhoc_tag, &h.type_tag, &h.dorc_tag, &h.scroll_tag, &h.subg_tag, &h.plan_tag, &h.loc_tag,
                      &h.msg_tag, &h.numsubg_tag, &h.tstart_tag, &h.tend_tag, &h.sstart_tag, &h.send_tag})
    *t = NOTAG;
  h.db_mbx = HIST_MBX;
  h.def_adhoc = adhoc;
  h.def_type = type;
  set(h.session, SPC_ALIAS);
  set(h.display, DISPLAY);
  set(h.chart, name);
  set(h.def_dorc, dorc);
  set(h.def_subg, "SHIFT_A");
  set(h.def_plan, plan);
  set(h.def_loc, "LINE1");
  SPCCT_CHARTCTL cc = rec<SPCCT_CHARTCTL>();
  cc.edit_tag = cc.stored_tag = cc.ylow_tag = cc.yhigh_tag = cc.ymargin_tag = NOTAG;
  set(cc.display, DISPLAY);
  c.cctl = {cc};
  return c;
}

// A bar chart control record of that bar size with every tag unbound: the label object name and
// the histogram range's defaults given.
inline SPCCT_BARCTL bar_rec(int16_t size, const std::string& label = "", const std::string& hlow = "",
                            const std::string& hhigh = "") {
  SPCCT_BARCTL b = rec<SPCCT_BARCTL>();
  for (uint32_t* t : {&b.freq_tag, &b.flow_tag, &b.flowtxt_tag, &b.fhigh_tag, &b.fhightxt_tag, &b.hlow_tag, &b.hlowtxt_tag,
                      &b.hhigh_tag, &b.hhightxt_tag, &b.margin_tag, &b.barsize_tag, &b.clear_tag})
    *t = NOTAG;
  b.def_barsize = size;
  set(b.def_hlow, hlow);
  set(b.def_hhigh, hhigh);
  set(b.label, label);
  return b;
}

inline SPCCT_GINFO ginfo_def(const std::string& chart) {
  SPCCT_GINFO g = rec<SPCCT_GINFO>();
  g.enda_tag = g.endb_tag = g.cursor_tag = g.freeze_tag = g.zoom_tag = g.coffset_tag = NOTAG;
  g.use = 1;
  set(g.display, DISPLAY);
  set(g.chart, chart);
  return g;
}

// A chart info record: the statistic of that type written to `out`, its type tag unbound.
inline SPCCT_CINFOCTL info_rec(int16_t type, uint32_t out) {
  SPCCT_CINFOCTL r = rec<SPCCT_CINFOCTL>();
  r.type_tag = NOTAG;
  r.out_tag = out;
  r.def_type = type;
  return r;
}

// Waits for the clock to pass into the next second, so that the samples before and after have
// times of their own.
inline bool next_second() {
  const time_t now = std::time(nullptr);
  return kvkit::eventually([&] { return std::time(nullptr) > now; }, 5000, 10);
}

// The body of a message of the graphics run-time on SPCGMBX.
inline std::vector<uint8_t> gmsg(const std::string& chart, int32_t type, int32_t value,
                                 const std::string& display = DISPLAY, const std::string& qualifier = "") {
  GMSG_CHART m;
  std::memset(&m, 0, sizeof m);
  std::memcpy(m.display, display.data(), std::min(display.size(), sizeof m.display));
  std::memcpy(m.chart, chart.data(), std::min(chart.size(), sizeof m.chart));
  std::memcpy(m.qualifier, qualifier.data(), std::min(qualifier.size(), sizeof m.qualifier));
  m.type = type;
  m.value = value;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&m);
  return std::vector<uint8_t>(b, b + sizeof m);
}

// The BORE value of sample k (from 0): subgroup means alternate around 10.0 within one sigma, the
// subgroup `outlier` (when not -1) has one value far above.
inline double bore_value(int k, int outlier = -1) {
  static const double d[SIZE] = {-0.002, 0.001, 0.0, -0.001, 0.002};
  const int g = k / SIZE;
  if (g == outlier && k % SIZE == 2) return 10.5;
  return (g % 2 == 0 ? 10.004 : 9.996) + d[k % SIZE];
}

inline double mean_of(int g, int outlier = -1) {
  double s = 0;
  for (int k = g * SIZE; k < (g + 1) * SIZE; k++) s += bore_value(k, outlier);
  return s / SIZE;
}

// A subgroup calculation as the graph task shows it (points CHART TYPE).
struct Point {
  int first = 0, last = 0, qty = 0, run = 0, hist = 0;
  double value = 0;
  std::string violated;
};
struct Points {
  int total = -1;
  std::vector<Point> shown;  // newest first
};
inline Points parse_points(const std::string& answer) {
  Points p;
  std::istringstream in(answer);
  if (!(in >> p.total)) return p;
  for (std::string w; in >> w;) {
    Point x;
    char viol[64] = "";
    if (std::sscanf(w.c_str(), "%d-%d:%d:%lf:%d:%d:%63s", &x.first, &x.last, &x.qty, &x.value, &x.run, &x.hist, viol) == 7) {
      x.violated = viol;
      p.shown.push_back(x);
    }
  }
  return p;
}
inline std::string ranges(const Points& p) {
  std::string s;
  for (const Point& x : p.shown) s += (s.empty() ? "" : " ") + std::to_string(x.first) + "-" + std::to_string(x.last);
  return s;
}

// The data task, its feeder and a graph task, and the charts the test opens.
class ChartTest : public TaskDb {
 protected:
  void TearDown() override {
    // chartsim's displays close with it, before the graph task goes.
    if (sim_) {
      EXPECT_EQ(sim_call("quit"), "OK quit");
      EXPECT_EQ(sim_->wait_exit(15000), 0);
      sim_.reset();
    }
    if (feed_) feed_->quit();
    feed_.reset();
    if (graph_) graph_->quit();
    graph_.reset();
    TaskDb::TearDown();
  }
  void write_config(const std::vector<ChartCfg>& charts, const std::vector<SPCCT_GINFO>& infos) {
    p().write_globals("D1", spc_globals(), {{10u, HIST_MBX}, {11u, tag(T_ANA, 15)}, {42u, REQUEST}, {41u, REPLY}});
    p().write_spc(spcplan({chart_plan()}), "spcplan");
    p().write_spc(spcapp({line_app()}), "spcapp", "D1");
    p().write_spc(spcgraph(charts), "spcgraph", "D1");
    p().write_spc(spcginfo(infos), "spcginfo", "D1");
  }
  // The data task with its application enabled (with_data), then the graph task set up and
  // connected, its passes committed as the run loop commits them.
  void start(bool with_data = true) {
    if (with_data) {
      ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
      start_task();
      ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");
    }
    const std::vector<std::string> argv{ipcpeer(), "-TGRAPH", "-L" + std::to_string(graph_trace_)};
    graph_ = std::make_unique<Peer>(p(), argv);
    ASSERT_TRUE(graph_->ok());
    graph_->cmd("auto 1");
    ASSERT_EQ(graph_->cmd("setup"), charts_configured());
    if (with_data) {
      ASSERT_TRUE(graph_->until("state", "1 0/1/0/0", 30000)) << p().trace("sg");
    }
  }
  virtual std::string charts_configured() { return "1"; }
  // A message of the graphics run-time (the plant's peer task, or `from`) on the graph task's SPCGMBX.
  int put_raw(const std::vector<uint8_t>& body, uint32_t reply, int16_t from) {
    MBXMSG m{};
    m.body = const_cast<uint8_t*>(body.data());
    m.size = m.len = uint16_t(body.size());
    m.SrcTag = reply;
    return kv_write_app_mbx(from < 0 ? p().peer() : from, graph_->task(), GMBX, &m);
  }
  // OPEN of a chart of DISP; true once the chart is open.
  bool open(const std::string& chart, int32_t numsubg = 10, uint32_t reply = REPLY, int16_t from = -1) {
    if (put_raw(gmsg(chart, GMSG_OPEN, numsubg), reply, from) != 0) return false;
    return until_chart(chart, "state=1 ");
  }
  std::string chart(const std::string& name) { return graph_->cmd("chart " + name); }
  bool until_chart(const std::string& name, const std::string& part, int ms = 30000) {
    return kvkit::eventually([&] { return has(chart(name), part); }, ms, 20);
  }
  // One sample: BORE and the SCRATCH fails (one defect) collected and accepted.
  void sample(double bore, int fails = 0) {
    if (!feed_) feed_ = std::make_unique<Feeder>(p());
    ASSERT_EQ(feed_->sample({{BORE, bore}, {FAILS, fails}, {DEFECTS, 1}}, CTRIG), "0");
    ASSERT_EQ(feed_->pulse({KIT_ACCEPT}), "0");
  }
  Points points(const std::string& chart, int type) {
    return parse_points(graph_->cmd("points " + chart + " " + std::to_string(type)));
  }
  int32_t last_of(const std::string& name) {
    std::string c = chart(name);
    size_t at = c.find(" last=");
    return at == std::string::npos ? -1 : std::atoi(c.c_str() + at + 6);
  }
  // Samples from..to-1 fed, the chart following each one (when given).
  void feed(int from, int to, const std::string& following = "", int outlier = -1) {
    for (int k = from; k < to; k++) {
      ASSERT_NO_FATAL_FAILURE(sample(bore_value(k, outlier), k % 4 == 1 ? 1 : 0)) << k;
      if (following.empty()) continue;
      ASSERT_TRUE(until_chart(following, " last=" + std::to_string(k + 1) + " ")) << k << " " << chart(following);
    }
  }
  // chartsim, the graphics run-time's stand-in, drawing into sim_dir() these charts of DISP open
  // with that number of subgroups: true once the graph task has opened each of them for
  // chartsim's instance.
  bool open_sim(const std::vector<std::string>& names, int numsubg) {
    sim_ = std::make_unique<kvkit::Child>();
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/chartsim", "-o", sim_dir()};
    for (const std::string& n : names) argv.push_back(std::string(DISPLAY) + ":" + n + "::" + std::to_string(numsubg));
    if (!sim_->start(argv, p().env())) return false;
    const std::string ready = sim_->line(20000);
    if (ready.rfind("READY task=", 0) != 0) return false;
    const std::string task = ready.substr(11, ready.find(' ', 11) - 11);
    for (const std::string& n : names)
      if (!until_chart(n, "state=1 ") || !has(chart(n), " gtask=" + task + " ")) return false;
    return true;
  }
  // The lines of the graph task's trace with that text.
  int traced(const std::string& part) { return count(p().trace("sg"), part); }
  int graph_trace_ = 6;  // the graph task's trace level
  std::string sim_dir() { return p().dir() + "/charts"; }
  // A command of chartsim and its answer (its redraw lines passed over).
  std::string sim_call(const std::string& cmd) {
    sim_->send(cmd);
    for (;;) {
      std::string l = sim_->line(15000);
      if (l.rfind("DRAWN ", 0) != 0) return l;
    }
  }
  std::unique_ptr<Peer> graph_;
  std::unique_ptr<Feeder> feed_;
  std::unique_ptr<kvkit::Child> sim_;
};

}  // namespace chartplant
