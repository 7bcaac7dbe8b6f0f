// The main road of the SPC data task end to end, as processes on the kernel: a feeder task writes
// the samples of two dimensions and one characteristic into an application's tags, Qualtrend's
// data task collects and accepts them, stores them through Rowvault (SQLite and PostgreSQL),
// runs an X-bar, a range, an individuals and a p calculation with the built-in run rules, and a
// graph task registered for the application (the IPC peer) receives every stored record. The test
// computes the statistics and the limits from what it fed and compares them with the tags and
// the tables.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "task_plant.h"

namespace road_test {

namespace {

using namespace taskplant;

// The X-bar calc tag set: statistic, limits, calc-limits trigger, limits computed, violated rule,
// and its 3SIGMA run-rule row's violation tag.
const uint32_t XBAR = tag(T_FLT, 3), XLCL = tag(T_FLT, 4), XUCL = tag(T_FLT, 5), XCEN = tag(T_FLT, 6);
const uint32_t XLIMITS = tag(T_DIG, 2), XDONE = tag(T_MSG, 2), XRULE = tag(T_MSG, 3), XVIOL = tag(T_MSG, 4);
const uint32_t RANGE = tag(T_FLT, 7), INDIV = tag(T_FLT, 8), PFRAC = tag(T_FLT, 9);

constexpr int SUBGROUPS = 6, SIZE = 5, SAMPLES = SUBGROUPS * SIZE;
constexpr int OUTLIER = 3;  // the subgroup with a value far above the others

AppCfg road_app() {
  AppCfg a = collecting_app("ROAD", "LINE1", "SHIFT_A", "PR");
  SPCCT_CALCCTL x = calc_rec(CALC_XBARR, "BORE", "M1");
  x.stat_tag = XBAR;
  x.lcl_tag = XLCL;
  x.ucl_tag = XUCL;
  x.centre_tag = XCEN;
  x.limits_tag = XLIMITS;
  x.computed_tag = XDONE;
  x.viol_tag = XRULE;
  SPCCT_CALCCTL r = calc_rec(CALC_RANGE, "BORE", "M2"), i = calc_rec(CALC_INDIV, "LENGTH", "M3"),
                pc = calc_rec(CALC_P, "SCRATCH", "M4");
  r.stat_tag = RANGE;
  i.stat_tag = INDIV;
  pc.stat_tag = PFRAC;
  a.calc = {x, r, i, pc};
  SPCCT_MNTRCTL m = mntr_rec("3SIGMA", "M1");
  m.viol_tag = XVIOL;
  a.mntr = {m};
  return a;
}

PlanCfg road_plan() {
  PlanCfg p = plan_def("PR");
  p.items = {item(DORC_DIMN, "BORE", SIZE), item(DORC_DIMN, "LENGTH", 1), item(DORC_CHAR, "SCRATCH", SIZE)};
  SPCCT_PLANCALC x = pcalc(CALC_XBARR, "BORE");
  set(x.lcl, "9.97");
  set(x.ucl, "10.03");
  set(x.centre, "10.0");
  x.points = SUBGROUPS;
  p.calcs = {x, pcalc(CALC_RANGE, "BORE"), pcalc(CALC_INDIV, "LENGTH"), pcalc(CALC_P, "SCRATCH")};
  for (const char* rule : {"3SIGMA", "2OF3", "4OF5", "8CONS", "TREND"}) p.rules.push_back(prule(CALC_XBARR, "BORE", rule));
  return p;
}

// What is fed: subgroup means alternate within one sigma of the centre (no rule but 3SIGMA can
// fire), one value of the outlier subgroup lies far above.
struct Sample {
  double bore, length;
  int fails;
};
std::vector<Sample> samples() {
  const double d[SIZE] = {-0.002, 0.001, 0.0, -0.001, 0.002};
  std::vector<Sample> s;
  for (int k = 0; k < SAMPLES; k++) {
    int g = k / SIZE;
    double base = g % 2 == 0 ? 10.004 : 9.996;
    double bore = g == OUTLIER && k % SIZE == 2 ? 10.5 : base + d[k % SIZE];
    s.push_back({bore, 50.0 + 0.1 * (k % 7), k % 4 == 1 ? 1 : 0});
  }
  return s;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / double(v.size());
}
double range(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end()); }

using Road = TaskDb;

TEST_P(Road, SamplesThroughCollectionCalculationsRulesLimitsAndTheGraphTask) {
  p().write_spc(spcplan({road_plan()}), "spcplan");
  p().write_spc(spcapp({road_app()}), "spcapp", "D1");
  ASSERT_EQ(p().write_text(DISABLE, "NO"), 0);
  start_task();
  ASSERT_TRUE(until_int(STATE, 1, 60000)) << p().trace("sd");

  // The registered test client: a graph task's chart of the application's location.
  Peer graph(p(), "GRAPH");
  ASSERT_TRUE(graph.ok());
  ASSERT_EQ(graph.cmd("setup"), "0");
  ASSERT_TRUE(graph.until("state", "1 0/1/0/0", 30000));
  ASSERT_EQ(graph.cmd("obj C1 chart spcdb LINE1 SHIFT_A"), "0");
  ASSERT_EQ(graph.cmd("db C1 8 0"), "0");
  ASSERT_EQ(graph.cmd("hexev 1"), "0");
  ASSERT_EQ(graph.cmd("reg C1"), "0");
  ASSERT_NE(graph.event("cb C1 type=6", 30000), "");

  Feeder feed(p());
  ASSERT_TRUE(feed.ok());
  const std::vector<Sample> s = samples();
  std::vector<Record> recs;
  for (int k = 0; k < SAMPLES; k++) {
    const int32_t id = k + 1;
    ASSERT_EQ(feed.sample({{BORE, s[size_t(k)].bore}, {LENGTH, s[size_t(k)].length},
                           {FAILS, s[size_t(k)].fails}, {DEFECTS, 1}},
                          CTRIG),
              "0")
        << k;
    ASSERT_EQ(feed.pulse({KIT_ACCEPT}), "0") << k;
    EXPECT_EQ(p().read_text(CSTAT), "ACCEPT") << k;
    // The rows of this transaction reach the graph task after the pass's commit: when they are
    // there, the database has them.
    int rows_seen = 0;
    while (rows_seen < 3) {
      std::string ev = graph.event("cb C1 type=8", 30000);
      ASSERT_NE(ev, "") << "sample " << k << "\n" << p().trace("sd");
      Record r = parse_record(ev);
      recs.push_back(r);
      if ((r.kind == 0 || r.kind == 1) && r.i32(6) == id) rows_seen++;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM DIMN_TRAN WHERE DIMN_TRAN = " + std::to_string(id)), "2") << k;
    EXPECT_EQ(one("SELECT COUNT(*) FROM CHAR_TRAN WHERE CHAR_TRAN = " + std::to_string(id)), "1") << k;

    // Individuals at every sample, the subgrouped statistics at the end of each subgroup.
    EXPECT_DOUBLE_EQ(p().read_dbl(INDIV), s[size_t(k)].length) << k;
    if (k % SIZE != SIZE - 1) continue;
    std::vector<double> bores;
    int fails = 0;
    for (int j = k - SIZE + 1; j <= k; j++) {
      bores.push_back(s[size_t(j)].bore);
      fails += s[size_t(j)].fails;
    }
    EXPECT_NEAR(p().read_dbl(XBAR), mean(bores), 1e-9) << k;
    EXPECT_DOUBLE_EQ(p().read_dbl(RANGE), range(bores)) << k;
    EXPECT_DOUBLE_EQ(p().read_dbl(PFRAC), double(fails) / SIZE) << k;
    // The outlier's subgroup violates 3SIGMA, the next one does not.
    const int g = k / SIZE;
    EXPECT_EQ(p().read_text(XVIOL), g == OUTLIER ? "YES" : "NO") << k;
    EXPECT_EQ(p().read_text(XRULE), g == OUTLIER ? "3SIGMA" : "") << k;
  }

  // New limits from the stored subgroups: centre the mean of the means, A2 (0.577 for five)
  // times the mean range around it.
  ASSERT_EQ(p().write_text(XDONE, "NO"), 0);
  ASSERT_EQ(feed.pulse({XLIMITS}), "0");
  EXPECT_EQ(p().read_text(XDONE), "YES");
  double centre = 0, rbar = 0;
  for (int g = 0; g < SUBGROUPS; g++) {
    std::vector<double> b;
    for (int j = g * SIZE; j < (g + 1) * SIZE; j++) b.push_back(s[size_t(j)].bore);
    centre += mean(b) / SUBGROUPS;
    rbar += range(b) / SUBGROUPS;
  }
  EXPECT_NEAR(p().read_dbl(XCEN), centre, 1e-9);
  EXPECT_NEAR(p().read_dbl(XUCL), centre + 0.577 * rbar, 1e-9);
  EXPECT_NEAR(p().read_dbl(XLCL), centre - 0.577 * rbar, 1e-9);
  EXPECT_EQ(feed.quit(), 0);
  ASSERT_EQ(stop_task(), 0);
  // The last records of the pass that stopped: what is still on its way.
  for (const std::string& ev : graph.events())
    if (ev.rfind("cb C1 type=8", 0) == 0) recs.push_back(parse_record(ev));
  for (std::string ev; !(ev = graph.event("cb C1 type=8", 2000)).empty();) recs.push_back(parse_record(ev));

  // The transaction tables hold what was fed.
  auto dimn = rows("SELECT T.DIMN_TRAN, TRIM(M.DIMN_NAME), T.DIMN_SEQ, T.DIMN_QTY, T.DIMN_VAL FROM DIMN_TRAN T, DIMN_MST M "
                   "WHERE T.DIMN_ID = M.DIMN_ID ORDER BY T.DIMN_TRAN, TRIM(M.DIMN_NAME)");
  ASSERT_EQ(dimn.size(), size_t(2 * SAMPLES));
  for (int k = 0; k < SAMPLES; k++) {
    const auto& b = dimn[size_t(2 * k)];
    const auto& l = dimn[size_t(2 * k + 1)];
    ASSERT_EQ(b.size(), 5u);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(b[0] + "/" + b[1] + "/" + b[2] + "/" + b[3], std::to_string(k + 1) + "/BORE/1/1") << k;
    EXPECT_EQ(l[0] + "/" + l[1] + "/" + l[2] + "/" + l[3], std::to_string(k + 1) + "/LENGTH/1/1") << k;
    EXPECT_NEAR(num(b[4]), s[size_t(k)].bore, 1e-12) << k;
    EXPECT_NEAR(num(l[4]), s[size_t(k)].length, 1e-12) << k;
  }
  auto chars = rows("SELECT CHAR_TRAN, CHAR_QTY, CHAR_FAIL, CHAR_DEF FROM CHAR_TRAN ORDER BY CHAR_TRAN");
  ASSERT_EQ(chars.size(), size_t(SAMPLES));
  for (int k = 0; k < SAMPLES; k++)
    EXPECT_EQ(chars[size_t(k)], (std::vector<std::string>{std::to_string(k + 1), "1", std::to_string(s[size_t(k)].fails), "1"}))
        << k;

  // One run of subgroups per calculation (its size, the transactions 1 to 30) under its first
  // history row, which holds the plan's limits; the X-bar calculation's second history row holds
  // the limits computed.
  auto runs = rows("SELECT I.CALC_ID, T.CALC_TRAN, T.FIRST_TRAN, T.LAST_TRAN, T.CALC_HIST, T.CALC_SIZE FROM MEAS_INST I, "
                   "MEAS_TRAN T WHERE I.CALC_INST = T.CALC_INST ORDER BY I.CALC_ID, T.CALC_TRAN");
  using Row = std::vector<std::string>;
  EXPECT_EQ(runs, (std::vector<Row>{{"1", "1", "1", "30", "1", "5"}, {"5", "1", "1", "30", "1", "5"},
                                     {"10", "1", "1", "30", "1", "1"}}));
  auto pruns = rows("SELECT I.CALC_ID, T.CALC_TRAN, T.FIRST_TRAN, T.LAST_TRAN, T.CALC_HIST, T.CALC_SIZE FROM INSP_INST I, "
                    "INSP_TRAN T WHERE I.CALC_INST = T.CALC_INST");
  EXPECT_EQ(pruns, (std::vector<Row>{{"14", "1", "1", "30", "1", "5"}}));
  auto hist = rows("SELECT I.CALC_ID, H.CALC_HIST, H.LCL, H.UCL, H.CENTER FROM MEAS_INST I, MEAS_HIST H "
                   "WHERE I.CALC_INST = H.CALC_INST ORDER BY I.CALC_ID, H.CALC_HIST");
  ASSERT_EQ(hist.size(), 4u);
  EXPECT_EQ(hist[0][0] + "/" + hist[0][1], "1/1");
  EXPECT_NEAR(num(hist[0][2]), 9.97, 1e-12);
  EXPECT_NEAR(num(hist[0][3]), 10.03, 1e-12);
  EXPECT_NEAR(num(hist[0][4]), 10.0, 1e-12);
  EXPECT_EQ(hist[1][0] + "/" + hist[1][1], "1/2");
  EXPECT_NEAR(num(hist[1][2]), centre - 0.577 * rbar, 1e-9);
  EXPECT_NEAR(num(hist[1][3]), centre + 0.577 * rbar, 1e-9);
  EXPECT_NEAR(num(hist[1][4]), centre, 1e-9);
  EXPECT_EQ(hist[2], (Row{"5", "1", "", "", ""}));
  EXPECT_EQ(hist[3], (Row{"10", "1", "", "", ""}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM INSP_HIST"), "1");

  // The violation: reported, and its mask stored at the outlier subgroup's last transaction.
  std::string tr = p().trace("sd");
  EXPECT_EQ(count(tr, "violates rule"), 1) << tr;
  EXPECT_TRUE(has(tr, "The XBARR calculation of BORE violates rule 3SIGMA")) << tr;
  const std::string rule_id = one("SELECT RULE_ID FROM RULE_MST WHERE RULE_NAME LIKE '3SIGMA%'");
  ASSERT_FALSE(rule_id.empty()) << db_->query("SELECT * FROM RULE_MST");
  const int bit = std::atoi(rule_id.c_str()) - 1;
  auto masks = rows("SELECT CALC_TRAN, MASK_NUM, VIO_MASK FROM MEAS_MNTR");
  EXPECT_EQ(masks, (std::vector<Row>{{std::to_string((OUTLIER + 1) * SIZE), std::to_string(bit / 32),
                                      std::to_string(1L << (bit % 32))}}));

  // Every record reached the graph task, in the order of storing: transactions ascending, each
  // one's characteristic row before its dimension rows, a run never ahead of the transactions.
  std::map<int, int> kinds;
  int32_t last_tran = 0;
  int last_kind = -1;
  for (const Record& r : recs) {
    kinds[r.kind]++;
    if (r.kind == 0 || r.kind == 1) {
      const int32_t id = r.i32(6);
      EXPECT_GE(id, last_tran);
      if (id == last_tran) {
        EXPECT_FALSE(r.kind == 1 && last_kind == 0) << id;
      }
      last_tran = id;
      last_kind = r.kind;
    } else if (r.kind == 2 || r.kind == 3) {
      EXPECT_LE(r.i32(12), last_tran);
    }
  }
  EXPECT_EQ(kinds[0], 2 * SAMPLES);
  EXPECT_EQ(kinds[1], SAMPLES);
  EXPECT_EQ(kinds[6], 1);
  EXPECT_EQ(kinds[10], 4);
  EXPECT_EQ(kinds[11], 1);
  EXPECT_EQ(std::to_string(kinds[12]), one("SELECT COUNT(*) FROM MEAS_RULE"));
  EXPECT_EQ(graph.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, Road, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace road_test
