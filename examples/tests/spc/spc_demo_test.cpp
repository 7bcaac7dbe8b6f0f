// The demo with its SPC road, through the run script, on SQLite and PostgreSQL: every sample of the
// plant became one SPC transaction with the model's values (the pH, in control with one shift, and
// the temperature); the control limits stored when the calc-limits trigger went out equal the
// test's own computation from the model's values of the subgroups before it; the subgroups beyond
// those limits are stored as violations (mask rows, rule history), none before the limits and none
// before the shift; the summary prints every one stored, and chartsim draws them as such in its
// picture, which holds the chart's subgroup values, the limit lines labelled with their names and
// values, an axis of the subgroups' times, the violating points in the violation pen's colour and
// a legend; a Ctrl-C in the middle keeps
// every committed SPC row, leaves no transaction cut in two, and nothing behind. The rows come
// from the road's own dump (DEMO_SPC_ROWS), written while the database is still there.
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "demo_script.h"
#include "simplant.h"

namespace spc_demo_test {

namespace {

using namespace demo;

constexpr int SIZE = 5;        // the pH's subgroup size (plan TANKPLAN)
constexpr int XPOINTS = 10;    // subgroups the pH's limits are computed from, at most
constexpr int TPOINTS = 25;    // single values the temperature's limits are computed from, at most
constexpr double A2 = 0.577, D4 = 2.114, E2 = 2.659;  // control-chart factors of n = 5 and n = 2
enum { XBARR = 1, RANGE = 5, INDIV = 10 };

// The SPC's rows as the road wrote them: table name, then the columns.
struct Rows {
  std::map<std::string, std::vector<std::vector<std::string>>> t;
  static Rows read(const std::string& path) {
    Rows r;
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      std::vector<std::string> c;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, '\t');) c.push_back(x);
      if (c.size() > 1) r.t[c[0]].push_back(std::vector<std::string>(c.begin() + 1, c.end()));
    }
    return r;
  }
  const std::vector<std::vector<std::string>>& of(const std::string& name) { return t[name]; }
};

long num(const std::string& s) { return std::atol(s.c_str()); }
double dbl(const std::string& s) { return std::atof(s.c_str()); }

double value_at(long sample, const std::string& dimn) {
  return dimn == "PH" ? sim_plant_ph(uint32_t(sample)) : sim_plant_at(uint32_t(sample)).temp;
}

// One calculation as stored: its instance, its runs and its histories.
struct Calc {
  long inst = -1;
  struct Run {
    long first, last, hist, size;
  };
  std::vector<Run> runs;
  std::map<long, std::vector<std::string>> hist;  // CALC_HIST -> RULE_HIST, LCL, UCL, CENTER, FLAGS
};

Calc calc_of(Rows& rows, int type, const std::string& dimn) {
  Calc c;
  for (auto& r : rows.of("MEAS_INST"))
    if (num(r[1]) == type && r[2] == dimn) c.inst = num(r[0]);
  for (auto& r : rows.of("MEAS_TRAN"))
    if (num(r[0]) == c.inst) c.runs.push_back({num(r[2]), num(r[3]), num(r[4]), num(r[5])});
  for (auto& r : rows.of("MEAS_HIST"))
    if (num(r[0]) == c.inst) c.hist[num(r[1])] = std::vector<std::string>(r.begin() + 2, r.end());
  return c;
}

// Every transaction 1..last holds the pH and the temperature of its sample, with its first row
// (flag 1) and its last dimension value (flag 2).
void expect_transactions(Rows& rows, long last) {
  std::map<long, std::vector<std::vector<std::string>>> by_tran;
  for (auto& r : rows.of("DIMN_TRAN")) by_tran[num(r[0])].push_back(r);
  ASSERT_EQ(long(by_tran.size()), last) << "one transaction a sample";
  for (auto& [tran, vals] : by_tran) {
    SCOPED_TRACE("transaction " + std::to_string(tran));
    ASSERT_EQ(vals.size(), 2u);
    long flags = 0;
    for (auto& v : vals) {
      EXPECT_NEAR(dbl(v[2]), value_at(tran, v[1]), 1e-9) << v[1];
      flags |= num(v[3]);
    }
    EXPECT_EQ(flags & 3, 3) << "its first and its last row";
  }
}

struct Limits {
  double lcl, centre, ucl;
};

// The limits of the first history that has them, and the last transaction of the run before it.
bool first_limits(const Calc& c, Limits* l, long* before) {
  for (auto& [id, h] : c.hist) {
    if (h[2].empty()) continue;
    *l = {dbl(h[1]), dbl(h[3]), dbl(h[2])};
    *before = 0;
    for (auto& r : c.runs)
      if (r.hist < id) *before = std::max(*before, r.last);
    return true;
  }
  return false;
}

// The pH's subgroups of five up to `last`, each as its mean and range, the newest last.
std::vector<std::pair<double, double>> ph_subgroups(long last) {
  std::vector<std::pair<double, double>> g;
  for (long a = 1; a + SIZE - 1 <= last; a += SIZE) {
    double sum = 0, lo = 1e300, hi = -1e300;
    for (long k = a; k < a + SIZE; k++) {
      double v = value_at(k, "PH");
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    g.push_back({sum / SIZE, hi - lo});
  }
  return g;
}

// The limits of the three calculations equal the textbook's from the values before the trigger.
void expect_limits(Rows& rows, Limits* xlim, long* xbefore) {
  Calc x = calc_of(rows, XBARR, "PH"), r = calc_of(rows, RANGE, "PH"), i = calc_of(rows, INDIV, "TEMP");
  ASSERT_GT(x.inst, 0);
  ASSERT_GT(r.inst, 0);
  ASSERT_GT(i.inst, 0);
  Limits xl, rl, il;
  long xb = 0, rb = 0, ib = 0;
  ASSERT_TRUE(first_limits(x, &xl, &xb)) << "no limits stored for XBARR PH";
  ASSERT_TRUE(first_limits(r, &rl, &rb)) << "no limits stored for RANGE PH";
  ASSERT_TRUE(first_limits(i, &il, &ib)) << "no limits stored for INDIV TEMP";
  {
    auto g = ph_subgroups(xb);
    ASSERT_GE(g.size(), 2u);
    size_t from = g.size() > XPOINTS ? g.size() - XPOINTS : 0;
    double xbar = 0, rbar = 0;
    for (size_t k = from; k < g.size(); k++) {
      xbar += g[k].first;
      rbar += g[k].second;
    }
    xbar /= double(g.size() - from);
    rbar /= double(g.size() - from);
    EXPECT_NEAR(xl.centre, xbar, 1e-6);
    EXPECT_NEAR(xl.ucl, xbar + A2 * rbar, 1e-6);
    EXPECT_NEAR(xl.lcl, xbar - A2 * rbar, 1e-6);
  }
  {
    auto g = ph_subgroups(rb);
    size_t from = g.size() > XPOINTS ? g.size() - XPOINTS : 0;
    double rbar = 0;
    for (size_t k = from; k < g.size(); k++) rbar += g[k].second;
    rbar /= double(g.size() - from);
    EXPECT_NEAR(rl.centre, rbar, 1e-6);
    EXPECT_NEAR(rl.ucl, D4 * rbar, 1e-6);
    EXPECT_NEAR(rl.lcl, 0.0, 1e-9);
  }
  {
    long from = std::max(1L, ib - TPOINTS + 1);
    double mean = 0, mr = 0;
    for (long k = from; k <= ib; k++) mean += value_at(k, "TEMP");
    for (long k = from + 1; k <= ib; k++) mr += std::fabs(value_at(k, "TEMP") - value_at(k - 1, "TEMP"));
    mean /= double(ib - from + 1);
    mr /= double(ib - from);
    EXPECT_NEAR(il.centre, mean, 1e-6);
    EXPECT_NEAR(il.ucl, mean + E2 * mr, 1e-6);
    EXPECT_NEAR(il.lcl, mean - E2 * mr, 1e-6);
  }
  *xlim = xl;
  *xbefore = xb;
}

// The pH's subgroups after the limits that lie beyond them are stored as 3SIGMA violations (rule
// 1: bit 0 of mask word 0), those within them without; the subgroups before the shift break no
// rule at all, and some after it break the limits; the rule history of their runs holds the rule.
// Returns the last transactions of the violating subgroups.
std::set<long> expect_violations(Rows& rows, const Limits& l, long before, long last) {
  Calc x = calc_of(rows, XBARR, "PH");
  std::map<long, uint32_t> mask;  // last transaction -> mask word 0
  for (auto& r : rows.of("MEAS_MNTR")) {
    if (num(r[0]) != x.inst) continue;
    if (num(r[2]) == 0) mask[num(r[1])] = uint32_t(std::atoll(r[3].c_str()));
    EXPECT_FALSE(num(r[1]) <= long(SIM_PH_SHIFT_AT) && std::atoll(r[3].c_str()) != 0)
        << "a rule broken by the subgroup ending with " << r[1] << ", before the shift (mask word " << r[2] << ")";
  }
  auto g = ph_subgroups(last);
  std::set<long> beyond;
  for (size_t k = size_t(before / SIZE); k < g.size(); k++) {
    const long end = long(k + 1) * SIZE;
    const bool out = g[k].first > l.ucl || g[k].first < l.lcl;
    EXPECT_EQ(bool(mask[end] & 1u), out) << "subgroup ending with " << end << ": mean " << g[k].first;
    if (out) beyond.insert(end);
  }
  EXPECT_FALSE(beyond.empty()) << "the shift takes the pH beyond the limits of its first stretch";
  EXPECT_TRUE(beyond.empty() || *beyond.begin() > long(SIM_PH_SHIFT_AT)) << *beyond.begin();
  // The rule history that the violating subgroups' runs refer to holds 3SIGMA.
  std::set<long> rule_hists;
  for (auto& r : rows.of("MEAS_RULE"))
    if (num(r[0]) == x.inst && r[3] == "3SIGMA") rule_hists.insert(num(r[1]));
  for (long end : beyond) {
    for (auto& run : x.runs) {
      if (run.first <= end && end <= run.last) {
        EXPECT_TRUE(rule_hists.count(num(x.hist[run.hist][0]))) << "run of " << end;
      }
    }
  }
  return beyond;
}


// No calculation stores a violation for a subgroup whose run was calculated without control
// limits: a rule has no band to test before the limits are given.
void expect_no_violation_without_limits(Rows& rows) {
  std::map<std::pair<long, long>, bool> limited;  // (instance, history) -> its UCL is set
  for (auto& r : rows.of("MEAS_HIST")) limited[{num(r[0]), num(r[1])}] = r.size() > 4 && !r[4].empty();
  for (auto& m : rows.of("MEAS_MNTR")) {
    if (std::atoll(m[3].c_str()) == 0) continue;
    const long inst = num(m[0]), tran = num(m[1]);
    bool found = false;
    for (auto& t : rows.of("MEAS_TRAN")) {
      if (num(t[0]) != inst || tran < num(t[2]) || tran > num(t[3])) continue;
      found = true;
      const bool with_limits = limited[{inst, num(t[4])}];
      EXPECT_TRUE(with_limits) << "instance " << inst << ": a violation at transaction " << tran
                                              << " under history " << t[4] << ", which has no limits";
    }
    EXPECT_TRUE(found) << "instance " << inst << ": a violation at transaction " << tran << " outside every run";
  }
}

// The subgroups the summary prints as violating ("violated: N subgroups, ending with ..."), all
// calculations together.
long printed_violations(const std::string& out) {
  long n = 0;
  for (size_t at = out.find("    violated: "); at != std::string::npos; at = out.find("    violated: ", at + 1))
    n += num(out.substr(at + 14, 12));
  return n;
}

// The subgroups stored with a violation, all calculations together.
long stored_violations(Rows& rows) {
  std::set<std::pair<long, long>> v;
  for (auto& m : rows.of("MEAS_MNTR"))
    if (std::atoll(m[3].c_str()) != 0) v.insert({num(m[0]), num(m[1])});
  return long(v.size());
}

// chartsim's picture of the chart: the points of its statistic (window position and value), which
// of them it drew as violations and in which colour (the graphics run-time's number and the fill),
// its limit lines (role, value, last position drawn) with their labels, the ends of its axis and
// its legend.
struct Picture {
  std::map<long, double> values;
  std::set<long> violations;
  std::set<std::string> violation_colours, point_colours;  // "NUMBER FILL"
  struct Line {
    std::string role;
    double value;
    long to;
  };
  std::vector<Line> lines;
  struct Text {
    std::string cls, tag, text;
  };
  std::vector<Text> texts;  // every text but the chart's name and the value axis
  static std::string attr(const std::string& tag, const std::string& name) {
    const std::string key = " " + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = tag.find('"', at);
    return end == std::string::npos ? "" : tag.substr(at, end - at);
  }
  static Picture read(const std::string& path) {
    Picture p;
    std::ifstream f(path);
    std::string svg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
      size_t end = svg.find('>', at);
      if (end == std::string::npos) break;
      const std::string t = svg.substr(at, end - at + 1);
      const std::string cls = attr(t, "class");
      if (t.rfind("<text ", 0) == 0) {
        size_t close = svg.find("</text>", end);
        if (close == std::string::npos) break;
        p.texts.push_back({cls, t, svg.substr(end + 1, close - end - 1)});
        continue;
      }
      if (t.rfind("<polyline ", 0) != 0 && t.rfind("<rect ", 0) != 0 && t.rfind("<line ", 0) != 0) continue;
      const std::string colour = attr(t, "data-colour") + " " + attr(t, "fill");
      if (cls == "statistic") {
        long pos = num(attr(t, "data-from"));
        std::istringstream v(attr(t, "data-values"));
        for (double x; v >> x;) p.values[pos++] = x;
      } else if (cls == "point violation") {
        p.violations.insert(num(attr(t, "data-index")));
        p.violation_colours.insert(colour);
      } else if (cls == "point") {
        p.point_colours.insert(colour);
      } else if (cls == "limit") {
        p.lines.push_back({attr(t, "data-role"), dbl(attr(t, "data-value")), num(attr(t, "data-to"))});
      }
    }
    return p;
  }
  std::vector<Text> of(const std::string& cls) const {
    std::vector<Text> found;
    for (const Text& t : texts)
      if (t.cls == cls) found.push_back(t);
    return found;
  }
};

// "YYYY-MM-DD HH:MM:SS" as seconds (-1 when it is not one).
long seconds_of(const std::string& t) {
  if (!is_date_time(t)) return -1;
  std::tm tm{};
  tm.tm_year = int(num(t.substr(0, 4))) - 1900;
  tm.tm_mon = int(num(t.substr(5, 2))) - 1;
  tm.tm_mday = int(num(t.substr(8, 2)));
  tm.tm_hour = int(num(t.substr(11, 2)));
  tm.tm_min = int(num(t.substr(14, 2)));
  tm.tm_sec = int(num(t.substr(17, 2)));
  return long(timegm(&tm));
}

// The chart PHX (X-bar of the pH, the newest 20 subgroups) as chartsim drew it last: its points
// are the subgroups' means, newest last; a point is drawn as a violation, in the colour of the
// chart's violation pen (12, light red), exactly when the data task stored a violation for its
// subgroup, the others in the point pen's (1, blue); its centre line and control limits at the
// newest point are the limits in force, each labelled with its name and value; its axis runs
// from the oldest subgroup's time to the newest's (the label object's times, within the run's
// logged rows); the legend names the point, the violation and the lines.
void expect_picture(Rows& rows, const std::string& svg, long last, const std::vector<Row>& logged) {
  Picture pic = Picture::read(svg);
  ASSERT_FALSE(pic.values.empty()) << svg;
  auto g = ph_subgroups(last);
  ASSERT_GE(g.size(), pic.values.size());
  EXPECT_EQ(pic.values.size(), std::min<size_t>(g.size(), 20));
  Calc x = calc_of(rows, XBARR, "PH");
  std::set<long> broken;  // last transactions of the subgroups with a violation stored
  for (auto& r : rows.of("MEAS_MNTR"))
    if (num(r[0]) == x.inst && std::atoll(r[3].c_str()) != 0) broken.insert(num(r[1]));
  size_t k = g.size() - pic.values.size();  // the subgroup (from 0) of the oldest point
  long newest = 0;
  for (auto& [at, v] : pic.values) {
    SCOPED_TRACE("point " + std::to_string(at) + " of subgroup " + std::to_string(k + 1));
    EXPECT_NEAR(v, g[k].first, 1e-9);
    EXPECT_EQ(pic.violations.count(at) == 1, broken.count(long(k + 1) * SIZE) == 1);
    newest = at;
    k++;
  }
  // (a long run shows only subgroups after the shift: every point then violates)
  EXPECT_FALSE(pic.violations.empty()) << svg;
  EXPECT_EQ(pic.violation_colours, (std::set<std::string>{"12 #ff5555"}));
  const bool in_control = pic.violations.size() < pic.values.size();
  EXPECT_EQ(pic.point_colours, in_control ? std::set<std::string>{"1 #0000aa"} : std::set<std::string>{});

  const std::vector<std::string>& h = x.hist.rbegin()->second;  // RULE_HIST, LCL, UCL, CENTER, FLAGS
  struct Want {
    const char *role, *name;
    double value;
  } want[] = {{"lcl", "LCL", dbl(h[1])}, {"ucl", "UCL", dbl(h[2])}, {"centre", "CL", dbl(h[3])}};
  std::vector<Picture::Text> labels = pic.of("limit-label");
  for (const Want& w : want) {
    SCOPED_TRACE(w.role);
    bool drawn = false;
    for (auto& l : pic.lines)
      if (l.role == w.role && l.to == newest) {
        drawn = true;
        EXPECT_NEAR(l.value, w.value, 1e-9);
      }
    EXPECT_TRUE(drawn) << "at the newest point";
    char text[64];
    std::snprintf(text, sizeof text, "%s %.3f", w.name, w.value);
    int n = 0;
    for (const Picture::Text& t : labels)
      if (Picture::attr(t.tag, "data-role") == w.role) {
        n++;
        EXPECT_EQ(t.text, text) << t.tag;
        EXPECT_NEAR(dbl(Picture::attr(t.tag, "data-value")), w.value, 1e-9) << t.tag;
      }
    EXPECT_EQ(n, 1) << "one label of the line";
  }
  EXPECT_EQ(labels.size(), 3u);

  std::vector<Picture::Text> ends = pic.of("axis-end");
  ASSERT_EQ(ends.size(), 2u) << svg;
  ASSERT_FALSE(logged.empty());
  const long first_logged = seconds_of(logged.front().time), last_logged = seconds_of(logged.back().time);
  long before = -1;
  for (const Picture::Text& e : ends) {
    SCOPED_TRACE(e.tag);
    EXPECT_EQ(Picture::attr(e.tag, "data-mode"), "1") << "the axis of times";
    EXPECT_EQ(e.text, Picture::attr(e.tag, "data-time"));
    long at = seconds_of(e.text);
    ASSERT_GE(at, 0);
    EXPECT_GE(at, first_logged - 2);
    EXPECT_LE(at, last_logged + 2);
    EXPECT_GE(at, before) << "the oldest end first";
    before = at;
  }
  ASSERT_EQ(pic.of("x-axis").size(), 1u);
  EXPECT_EQ(pic.of("x-axis")[0].text, "time of the subgroup");

  std::map<std::string, std::string> legend;  // what -> colour number
  for (const Picture::Text& t : pic.of("legend")) legend[Picture::attr(t.tag, "data-what")] = Picture::attr(t.tag, "data-colour");
  if (in_control) {
    EXPECT_EQ(legend["point"], "1");
  }
  EXPECT_EQ(legend["violation"], "12");
  EXPECT_TRUE(legend.count("centre") && legend.count("limit")) << svg;
}

class SpcDemo : public ::testing::TestWithParam<const char*> {};

TEST_P(SpcDemo, TransactionsLimitsViolationsAndTheChart) {
  Place p;
  const std::string rows_file = p.tmp.path + "/spc.rows";
  // At 80 ms a sample the calc-limits trigger, written after sample 20, reaches the data task well
  // before the shift after sample 50, also on a busy machine. The run ends at sample 60, however
  // long a loaded machine takes for it (at most 150 s).
  Demo demo(GetParam(), 150, p.name, p.kvapp,
            {{"DEMO_ROADS", "spc"}, {"DEMO_PERIOD_MS", "80"}, {"DEMO_SPC_LIMITS_AT", "20"}, {"DEMO_SPC_ROWS", rows_file},
             {"DEMO_SAMPLES", "60"}});
  int rc = demo.wait_exit(240000);
  const std::string& out = demo.output();
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Stopping: PLANTSIM, CHARTSIM, spcgraph, spcdata, TABLELOG, ROWVAULT, PILOT"), std::string::npos)
      << out;
  const long last = last_sample(out);
  ASSERT_GE(last, 60) << out;
  EXPECT_NE(out.find("the SPC has stored a transaction for each of the " + std::to_string(last) + " samples"),
            std::string::npos)
      << out;
  Rows rows = Rows::read(rows_file);
  ASSERT_NO_FATAL_FAILURE(expect_transactions(rows, last));
  Limits xl{};
  long before = 0;
  ASSERT_NO_FATAL_FAILURE(expect_limits(rows, &xl, &before));
  EXPECT_GE(before, 20);
  // The trigger went out in time: the limits come from the stretch before the pH's shift.
  EXPECT_LE(before, long(SIM_PH_SHIFT_AT)) << "the limits were computed after the shift";
  std::set<long> beyond = expect_violations(rows, xl, before, last);
  EXPECT_NE(out.find("      rules broken: 3SIGMA by "), std::string::npos) << out;
  expect_no_violation_without_limits(rows);
  EXPECT_EQ(printed_violations(out), stored_violations(rows)) << out;
  // The picture: the chart's subgroup values, its limits, and the violations marked.
  const std::string svg = p.kvapp + "/run/TANK-PHX.svg";
  // The path follows on the same line, or on the next when the line would be too long.
  size_t drew = out.find("as the graphics run-time drew it:");
  ASSERT_NE(drew, std::string::npos) << out;
  size_t path = out.find_first_not_of(" \n", drew + 33);
  EXPECT_EQ(out.compare(path, svg.size() + 1, svg + "\n"), 0) << out;
  EXPECT_NE(out.find("the chart shows the last subgroup stored"), std::string::npos) << out;
  expect_picture(rows, svg, last, printed_rows(out));
  expect_nothing_left(p.name, out, p.kvapp);
}

TEST_P(SpcDemo, CtrlCKeepsEveryCommittedSpcRowAndCutsNoTransaction) {
  Place p;
  const std::string rows_file = p.tmp.path + "/spc.rows";
  Demo demo(GetParam(), 60, p.name, p.kvapp, {{"DEMO_ROADS", "spc"}, {"DEMO_SPC_ROWS", rows_file}});
  ASSERT_TRUE(demo.wait_for([](const std::string& o) { return number_after(o, "| sample ") >= 40; }, 120000))
      << demo.output();
  demo.interrupt();
  int rc = demo.wait_exit(120000);
  const std::string& out = demo.output();
  EXPECT_EQ(rc, 130) << out;
  const long last = last_sample(out);
  ASSERT_GE(last, 40) << out;
  Rows rows = Rows::read(rows_file);
  ASSERT_FALSE(rows.of("DIMN_TRAN").empty()) << out;
  // The stop lets the SPC catch up: every sample is a whole transaction; the database stays until
  // the tasks have stopped, so the logger's rows are whole too.
  ASSERT_NO_FATAL_FAILURE(expect_transactions(rows, last));
  expect_complete(printed_rows(out), last, "the logged rows");
  expect_nothing_left(p.name, out, p.kvapp);
}

INSTANTIATE_TEST_SUITE_P(Backends, SpcDemo, ::testing::Values("sqlite", "postgres"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace

}  // namespace spc_demo_test
