// Tests of the control limits: each chart type on a small example worked by hand from the
// textbook formulas, computed through the statistics of the stored points (real transaction
// records in memory) and lim_compute; the limits stored normalised under offset and scale; the
// factors missing, the types without limits, invalid and excluded subgroups, and no data.
#include <cmath>
#include <string>
#include <vector>

#include "spcfact.h"
#include "spckit.h"
#include "stat_kit.h"

namespace limit_test {

namespace {

class Limits : public StatKit {
 protected:
  void SetUp() override {
    StatKit::SetUp();
    fact_load_builtin(&spc_fact_list);
  }
  void TearDown() override {
    fact_free_all(&spc_fact_list);
    StatKit::TearDown();
  }
  // The points of c computed, then its limits: lim_compute's result.
  int limits(CALC_REC* c, int32_t wanted = 0) {
    int rc = stat_calc_subgs(c->subgs, 0, 0);
    EXPECT_NE(rc, -1);
    return lim_compute(obj_, c->subgs, c, wanted);
  }
  // Attribute subgroups, oldest first: (quantity, fails, defects) in one transaction each.
  struct Attr {
    int32_t qty;
    int16_t fails;
    uint32_t defects;
  };
  void attr_subgroups(CALC_REC* c, int32_t from, const std::vector<Attr>& groups) {
    c->dorc_id = 3;
    int32_t id = from;
    for (const Attr& a : groups) {
      TRAN_REC* t = tran(id, {}, a.qty);
      chr(t, 3, a.fails, a.defects);
      subg(c, id, id);
      id++;
    }
  }
};

struct Expect {
  double lcl, centre, ucl;
};

void expect_limits(const CALC_REC* c, Expect e, double offset = 0, double scale = 0) {
  auto norm = [&](double x) { return scale != 0 ? (x - offset) / scale : x - offset; };
  EXPECT_NEAR(c->lcl, norm(e.lcl), 1e-9);
  EXPECT_NEAR(c->centre, norm(e.centre), 1e-9);
  EXPECT_NEAR(c->ucl, norm(e.ucl), 1e-9);
}

TEST_F(Limits, XbarAndRange) {
  // Size 5, A2 = 0.577. Subgroups with means 10, 12, 11 and ranges 2, 3, 4:
  // x̿ = 11, R̄ = 3, limits 11 ∓ 0.577 x 3 = 11 ∓ 1.731.
  for (double scale : {0.0, 2.0}) {
    SCOPED_TRACE(scale);
    CALC_REC* c = stat_calc(CALC_XBARR, 5);
    c->offset = scale ? 1 : 0;
    c->scale = scale;
    subgroups(c, scale ? 100 : 1, {{9, 10, 10, 10, 11}, {10.5, 12, 12, 12, 13.5}, {9, 11, 11, 11, 13}});
    EXPECT_EQ(limits(c), 0);
    expect_limits(c, {9.269, 11, 12.731}, c->offset, scale);
  }
  // RANGE, size 2 (D3 = 0, D4 = 3.267): ranges 1 and 3, R̄ = 2, LCL 0 x 2, UCL 3.267 x 2.
  CALC_REC* r = stat_calc(CALC_RANGE, 2);
  subgroups(r, 200, {{5, 6}, {5, 8}});
  EXPECT_EQ(limits(r), 0);
  expect_limits(r, {0, 2, 6.534});
}

TEST_F(Limits, XbarAndStandardDeviation) {
  // Size 2: s of two values is |a - b| / sqrt 2. {9, 11} and {11, 13}: means 10 and 12, s = sqrt 2
  // each. X̄-S: x̿ = 11 ∓ A3 s̄ = 11 ∓ 2.659 x 1.41421 = 11 ∓ 3.76040.
  CALC_REC* x = stat_calc(CALC_XBARS, 2);
  subgroups(x, 1, {{9, 11}, {11, 13}});
  EXPECT_EQ(limits(x), 0);
  expect_limits(x, {11 - 2.659 * std::sqrt(2.0), 11, 11 + 2.659 * std::sqrt(2.0)});
  // S chart: centre s̄ = sqrt 2, LCL B3 s̄ = 0, UCL B4 s̄ = 3.267 x 1.41421 = 4.62024.
  CALC_REC* s = stat_calc(CALC_STDDEV, 2);
  subgroups(s, 10, {{9, 11}, {11, 13}});
  EXPECT_EQ(limits(s), 0);
  expect_limits(s, {0, std::sqrt(2.0), 3.267 * std::sqrt(2.0)});
  // Size 6 (B3 = 0.030, B4 = 1.970): 1..6 and 2..7 have s = sqrt 3.5 = 1.87083 each.
  CALC_REC* s6 = stat_calc(CALC_STDDEV, 6);
  subgroups(s6, 20, {{1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6, 7}});
  EXPECT_EQ(limits(s6), 0);
  expect_limits(s6, {0.030 * std::sqrt(3.5), std::sqrt(3.5), 1.970 * std::sqrt(3.5)});
}

TEST_F(Limits, IndividualsAndMovingRange) {
  // Points 10, 12, 11: moving ranges 2 and 1, MR̄ = 1.5; E2 (size 2) = 2.659: 11 ∓ 3.9885.
  // Under offset 1 and scale 2 the points are stored as 4.5, 5.5, 5: the moving ranges are still
  // taken in the units of the data, as the centre is.
  for (double scale : {0.0, 2.0}) {
    SCOPED_TRACE(scale);
    CALC_REC* c = stat_calc(CALC_INDIV, 1);
    c->offset = scale ? 1 : 0;
    c->scale = scale;
    subgroups(c, scale ? 100 : 1, {{10}, {12}, {11}});
    EXPECT_EQ(limits(c), 0);
    expect_limits(c, {11 - 3.9885, 11, 11 + 3.9885}, c->offset, scale);
  }
  // Moving range of span 2 over the values 10, 12, 11: windows [10 12] and [12 11], ranges 2 and
  // 1, centre 1.5, LCL D3 x 1.5 = 0, UCL D4 x 1.5 = 3.267 x 1.5 = 4.9005.
  CALC_REC* m = stat_calc(CALC_MOVRNG, 2);
  tran(300, {10});
  tran(301, {12});
  tran(302, {11});
  subg(m, 300, 301);
  subg(m, 301, 302);
  EXPECT_EQ(limits(m), 0);
  expect_limits(m, {0, 1.5, 4.9005});
}

// Points of an individuals chart stored while the offset and scale changed: each is taken back to
// the units of its data with its own snapshot, for the centre and for the moving ranges alike.
TEST_F(Limits, IndividualsRestoredEachWithItsOwnOffsetAndScale) {
  // Data 10, 12, 11 stored under (offset, scale) (0, 0), (1, 2), (3, 4): as 10, 5.5, 2. In data
  // units the centre is 11, the moving ranges 2 and 1 (MR̄ 1.5): 11 ∓ 2.659 x 1.5 = 11 ∓ 3.9885,
  // stored normalised under the calculation's offset and scale now, (2, 0.5).
  struct Point {
    double value, offset, scale, stored;
  };
  const Point points[] = {{10, 0, 0, 10}, {12, 1, 2, 5.5}, {11, 3, 4, 2}};
  CALC_REC* c = stat_calc(CALC_INDIV, 1);
  int32_t id = 1;
  for (const Point& p : points) {
    c->offset = p.offset;
    c->scale = p.scale;
    tran(id, {p.value});
    SUBG_CALC* s = subg(c, id, id);
    id++;
    ASSERT_EQ(stat_calc_subgs(s, 1, 0), 0);
    EXPECT_DOUBLE_EQ(s->value, p.stored);
  }
  STAT_RESULT mr{};
  EXPECT_EQ(lim_mean_mr(c->subgs, 0, &mr), 0);
  EXPECT_DOUBLE_EQ(mr.value, 1.5);
  c->offset = 2;
  c->scale = 0.5;
  EXPECT_EQ(lim_compute(obj_, c->subgs, c, 0), 0);
  expect_limits(c, {11 - 3.9885, 11, 11 + 3.9885}, 2, 0.5);
}

TEST_F(Limits, AttributeCharts) {
  // p: fractions 5/50 = 0.1 and 10/50 = 0.2: p̄ = 0.15, n̄ = 50,
  // 3 sqrt(0.15 x 0.85 / 50) = 0.15149, UCL 0.30149, LCL below 0 becomes 0.
  CALC_REC* p = calc(CALC_P, "D1", 50);
  attr_subgroups(p, 1, {{50, 5, 0}, {50, 10, 0}});
  EXPECT_EQ(limits(p), 0);
  double sp = 3 * std::sqrt(0.15 * 0.85 / 50);
  expect_limits(p, {0, 0.15, 0.15 + sp});
  // np: counts 5 and 10 of 50: np̄ = 7.5, p̄ = 0.15, 3 sqrt(7.5 x 0.85) = 7.57463: UCL 15.07463, LCL 0.
  CALC_REC* np = calc(CALC_NP, "D1", 50);
  attr_subgroups(np, 10, {{50, 5, 0}, {50, 10, 0}});
  EXPECT_EQ(limits(np), 0);
  expect_limits(np, {0, 7.5, 7.5 + 3 * std::sqrt(7.5 * 0.85)});
  // np with counts 20 and 30 of 100: np̄ = 25, p̄ = 0.25, 3 sqrt(25 x 0.75) = 12.99038: 12.00962 .. 37.99038.
  CALC_REC* np2 = calc(CALC_NP, "D1", 100);
  attr_subgroups(np2, 20, {{100, 20, 0}, {100, 30, 0}});
  EXPECT_EQ(limits(np2), 0);
  expect_limits(np2, {25 - 3 * std::sqrt(18.75), 25, 25 + 3 * std::sqrt(18.75)});
  // c: counts 1, 0, 2: c̄ = 1, UCL 1 + 3 sqrt 1 = 4, LCL 1 - 3 = -2 becomes 0.
  CALC_REC* c = calc(CALC_C, "D1", 1);
  attr_subgroups(c, 30, {{1, 0, 1}, {1, 0, 0}, {1, 0, 2}});
  EXPECT_EQ(limits(c), 0);
  expect_limits(c, {0, 1, 4});
  // c with counts 16 and 9: c̄ = 12.5, 3 sqrt 12.5 = 10.6066: 1.8934 .. 23.1066.
  CALC_REC* c2 = calc(CALC_C, "D1", 1);
  attr_subgroups(c2, 40, {{1, 0, 16}, {1, 0, 9}});
  EXPECT_EQ(limits(c2), 0);
  expect_limits(c2, {12.5 - 3 * std::sqrt(12.5), 12.5, 12.5 + 3 * std::sqrt(12.5)});
  // u: 4 defects in 2 units (u = 2) and 2 in 2 (u = 1): ū = 1.5, n̄ = 2,
  // 3 sqrt(1.5 / 2) = 2.59808: UCL 4.09808, LCL 0.
  CALC_REC* u = calc(CALC_U, "D1", 2);
  attr_subgroups(u, 50, {{2, 0, 4}, {2, 0, 2}});
  EXPECT_EQ(limits(u), 0);
  expect_limits(u, {0, 1.5, 1.5 + 3 * std::sqrt(0.75)});
  // Under offset and scale the stored limits are the normalised hand values.
  CALC_REC* us = calc(CALC_U, "D1", 2);
  us->offset = 0.5;
  us->scale = 0.25;
  attr_subgroups(us, 60, {{2, 0, 4}, {2, 0, 2}});
  EXPECT_EQ(limits(us), 0);
  expect_limits(us, {0, 1.5, 1.5 + 3 * std::sqrt(0.75)}, 0.5, 0.25);
}

TEST_F(Limits, FailuresKeepTheLimits) {
  const Expect kept{1, 2, 3};
  auto keep = [&](CALC_REC* c) {
    c->lcl = kept.lcl;
    c->centre = kept.centre;
    c->ucl = kept.ucl;
  };
  struct {
    const char* what;
    int16_t type;
    int32_t size;
    const char* msg;  // the last text in the message buffer
  } cases[] = {
      {"AVG has no limits", CALC_AVG, 2, "No control limits are defined for calculation type 3"},
      {"EWMA has no limits", CALC_EWMA, 2, "calculation type 9"},
      {"XBARR of size 30: no A2", CALC_XBARR, 30, "Control-chart factor A2 for subgroup size 30 not found"},
      {"STDDEV of size 30: both traced, the upper last", CALC_STDDEV, 30, "factor B4 for subgroup size 30"},
      {"RANGE of size 1", CALC_RANGE, 1, "factor D4 for subgroup size 1"},
  };
  int32_t id = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CALC_REC* c = stat_calc(k.type, k.size);
    keep(c);
    id = subgroups(c, id, {{1, 2}, {3, 5}});
    clear_msg();
    EXPECT_EQ(limits(c), -1);
    EXPECT_NE(msg().find(k.msg), std::string::npos) << msg();
    expect_limits(c, kept);
  }
  // INDIV looks E2 up for size 2 whatever its own size: a table without it fails.
  FACT_REC* e2 = nullptr;
  ASSERT_EQ(fact_find(spc_fact_list, "E2", &e2), 0);
  cfg_free_factor(&spc_fact_list, e2);
  CALC_REC* i = stat_calc(CALC_INDIV, 1);
  keep(i);
  subgroups(i, 100, {{1}, {2}});
  clear_msg();
  EXPECT_EQ(limits(i), -1);
  EXPECT_NE(msg().find("factor E2 for subgroup size 2"), std::string::npos) << msg();
  expect_limits(i, kept);
  // A factor that is no number (spcfact is outside input) gives no limits.
  FACT_REC* a2 = nullptr;
  FACT_SIZE* a2_2 = nullptr;
  ASSERT_EQ(fact_find(spc_fact_list, "A2", &a2), 0);
  ASSERT_EQ(fact_find_size(a2, 2, &a2_2), 0);
  a2_2->rec.value = NAN;
  CALC_REC* n = stat_calc(CALC_XBARR, 2);
  keep(n);
  subgroups(n, 150, {{1, 2}, {3, 4}});
  EXPECT_EQ(limits(n), -1);
  expect_limits(n, kept);
  // No subgroup of positive quantity: no data is a failure, not limits of (0 - offset) / scale.
  CALC_REC* e = stat_calc(CALC_XBARR, 2);
  e->offset = 1;
  e->scale = 2;
  keep(e);
  subgroups(e, 200, {{1, 2}, {3, 4}});
  stat_calc_subgs(e->subgs, 0, 0);
  for (SUBG_CALC* s = e->subgs; s; s = s->next) s->qty = 0;
  EXPECT_EQ(lim_compute(obj_, e->subgs, e, 0), -1);
  expect_limits(e, kept);
  CALC_REC* ec = calc(CALC_C, "D1", 1);
  keep(ec);
  attr_subgroups(ec, 300, {{0, 0, 0}});
  stat_calc_subgs(ec->subgs, 0, 0);
  EXPECT_EQ(lim_compute(obj_, ec->subgs, ec, 0), -1);
  expect_limits(ec, kept);
  // Null arguments.
  LIMIT_REC lim;
  EXPECT_EQ(lim_compute(nullptr, e->subgs, e, 0), -1);
  EXPECT_EQ(lim_compute(obj_, nullptr, e, 0), -1);
  EXPECT_EQ(lim_compute(obj_, e->subgs, nullptr, 0), -1);
  EXPECT_EQ(lim_calc_by_type(e->subgs, e, 0, nullptr), -1);
  lim_set(nullptr, nullptr, 0, 0);
  lim_clear(nullptr);
  lim_clear(&lim);
  EXPECT_EQ(lim.ucl, 0);
}

TEST_F(Limits, InvalidAndExcludedSubgroups) {
  // XBARR size 2, newest first: {7, 9} (mean 8, R 2), {1} failing as a subgroup of one value is
  // marked invalid by STDDEV below, {3, 5} (mean 4, R 2).
  CALC_REC* c = stat_calc(CALC_XBARR, 2);
  subgroups(c, 1, {{3, 5}, {1, 1}, {7, 9}});
  ASSERT_EQ(stat_calc_subgs(c->subgs, 0, 0), 0);
  SUBG_CALC* mid = c->subgs->next;
  mid->qty = -1;  // as a failed statistic leaves it
  mid->status |= SUBG_INVALID;
  // The averages leave it out: x̿ = 6, R̄ = 2, 6 ∓ A2(2) x 2 = 6 ∓ 1.880 x 2.
  EXPECT_EQ(lim_compute(obj_, c->subgs, c, 0), 0);
  expect_limits(c, {6 - 3.76, 6, 6 + 3.76});
  // Wanted counts the subgroups visited: wanted 2 uses the newest alone (8 ∓ 3.76).
  EXPECT_EQ(lim_compute(obj_, c->subgs, c, 2), 0);
  expect_limits(c, {8 - 3.76, 8, 8 + 3.76});

  // INDIV: the invalid point enters the moving ranges with the value it holds. Points 10, (4), 12:
  // moving ranges 6 and 8, MR̄ = 7; the centre from 10 and 12 alone = 11: 11 ∓ 2.659 x 7.
  CALC_REC* i = stat_calc(CALC_INDIV, 1);
  subgroups(i, 20, {{10}, {4}, {12}});
  ASSERT_EQ(stat_calc_subgs(i->subgs, 0, 0), 0);
  i->subgs->next->qty = -1;
  EXPECT_EQ(lim_compute(obj_, i->subgs, i, 0), 0);
  expect_limits(i, {11 - 2.659 * 7, 11, 11 + 2.659 * 7});
  // An assignable cause under the exclusion option: the point leaves the moving ranges and the
  // averages. Points 10, 12 (moving range 2): 11 ∓ 2.659 x 2.
  i->subgs->next->qty = 1;
  i->flags |= CALC_EXCLUDE;
  cause(i->subgs->next, 3, 1);
  EXPECT_EQ(lim_compute(obj_, i->subgs, i, 0), 0);
  expect_limits(i, {11 - 2.659 * 2, 11, 11 + 2.659 * 2});
  // lim_mean_mr warns when the list ends before the wanted number.
  STAT_RESULT r;
  EXPECT_EQ(lim_mean_mr(i->subgs, 5, &r), 100);
  EXPECT_EQ(lim_mean_mr(i->subgs, 3, &r), 0);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(lim_mean_mr(i->subgs, 1, &r), -1);  // one point has no moving range
}

// The trace lines of a statistic and a limit computation at trace level 7.
class LimitTrace : public ::testing::Test {
 protected:
  void TearDown() override { fact_free_all(&spc_fact_list); }
  spckit::Plant p;
  spckit::SpcTask t{p};
};

TEST_F(LimitTrace, LinesOfTheComputation) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  fact_load_builtin(&spc_fact_list);
  spc_trace_open(task, 7);
  SPC_REC* list = nullptr;
  SPC_REC* obj = nullptr;
  ASSERT_EQ(spc_rec_create(&list, &obj), 0);
  obj->task = task;
  TRAN_MGR* mgr = tmgr_create();
  obj->tinst = tmgr_attach_inst(mgr, nullptr, 1, 1);
  CALC_REC* c = nullptr;
  ASSERT_EQ(calc_create(&obj->calcs, &c, obj), 0);
  c->type = CALC_INDIV;
  c->size = 1;
  c->dorc_id = 7;
  std::snprintf(c->name, sizeof c->name, "BORE");
  for (int32_t id = 1; id <= 3; id++) {
    TRAN_REC* tr = tran_new();
    tr->id = id;
    tr->qty = 1;
    TVAL_DATA d{};
    d.dimn = 10.0 + id;
    tran_set_value(tr, 7, TRAN_KIND_DIMN, d, 1, 0, 0);
    if (id == 3) tran_set_value(tr, 7, TRAN_KIND_DIMN, d, 2, 0, 0);  // two values: a warning
    tmgr_attach_tran(obj->tinst, tr);
    SUBG_CALC* s = nullptr;
    subg_new_calc(&c->subgs, &s, LIST_HEAD, c);
    s->first_tran = s->last_tran = id;
    subg_ref_trans(s);
  }
  EXPECT_EQ(stat_calc_subgs(c->subgs, 0, 0), 100);
  EXPECT_EQ(lim_compute(obj, c->subgs, c, 0), 0);
  c->type = CALC_XBARR;
  c->size = 40;
  EXPECT_EQ(lim_compute(obj, c->subgs, c, 0), -1);
  spc_trace_close();
  std::string tr = p.trace("sd");
  auto has = [&](const std::string& s) { return tr.find(s) != std::string::npos; };
  EXPECT_TRUE(has("Calc=13.000000: Norm=13.000000 Qty=1 Cnt=2 Num=1 <Warning>")) << tr;
  EXPECT_TRUE(has("Calc=11.000000: Norm=11.000000 Qty=1 Cnt=1 Num=1")) << tr;
  // Points 11, 12, 13: moving ranges 1 and 1, 12 ∓ 2.659 x 1.
  EXPECT_TRUE(has("Calculation INDIV of BORE: More than one value for an individual: their mean is used")) << tr;
  EXPECT_TRUE(has("LCL=9.341000 <12.000000> UCL=14.659000: Qty=3 Cnt=0 Num=3")) << tr;
  EXPECT_TRUE(has("Control-chart factor A2 for subgroup size 40 not found")) << tr;
  EXPECT_TRUE(has("LCL=0.000000 <0.000000> UCL=0.000000: Qty=0 Cnt=0 Num=0 <ERROR>")) << tr;
  while (obj->calcs) calc_free(&obj->calcs, obj->calcs);
  obj->tinst = nullptr;  // the test's own manager holds it, not the task's
  tmgr_free(mgr);
  while (list) spc_rec_free(&list, list);
}

}  // namespace

}  // namespace limit_test
