// Tests of the statistics by calculation type on real transaction records held in memory: each
// routine's worked values, its failures and warnings, the repairs of the constant, the attribute
// tolerance, offset and scale (the stored limits and nominal back in the units of the data), the
// averages over subgroups, exclusion by an assignable cause, and the drivers that store points.
#include <cmath>
#include <string>
#include <vector>

#include "stat_kit.h"

namespace stat_test {

namespace {

using Stats = StatKit;

// One subgroup of the values (one transaction each), computed alone.
struct Case {
  const char* what;
  int16_t type;
  std::vector<double> values;
  int rc;
  double value;
  const char* detail = "";  // part of the detail text
  double constant = 0, offset = 0, scale = 0, lsl = 0, usl = 0, nominal = 0;
  uint8_t limit_flags = 0;
  int sample_sigma = 0;
};

TEST_F(Stats, OneSubgroupOfEachType) {
  const double sq2 = std::sqrt(2.0);
  // Normalised limits and nominal: offset 1, scale 2 store x as (x - 1) / 2.
  const Case cases[] = {
      {"XBARR mean of 2 4 9", CALC_XBARR, {2, 4, 9}, 0, 5},
      {"AVG", CALC_AVG, {2, 4}, 0, 3},
      {"SPLIT", CALC_SPLIT, {2, 4}, 0, 3},
      {"MOVAVG", CALC_MOVAVG, {2, 4}, 0, 3},
      {"STDDEV of 2 4", CALC_STDDEV, {2, 4}, 0, sq2},
      {"STDDEV of one value", CALC_STDDEV, {3}, -1, 0, "No values"},
      {"RMS of 2 4", CALC_RMS, {2, 4}, 0, 1},
      {"RANGE", CALC_RANGE, {3, 1, 2}, 0, 2},
      {"MOVRNG", CALC_MOVRNG, {3, 7}, 0, 4},
      {"MINIMUM", CALC_MINIMUM, {3, 1, 2}, 0, 1},
      {"MAXIMUM", CALC_MAXIMUM, {3, 1, 2}, 0, 3},
      {"INDIV of two values", CALC_INDIV, {2, 4}, 100, 3, "More than one value"},
      {"INDIV", CALC_INDIV, {2}, 0, 2},
      {"EWMA with constant 0 runs with 1", CALC_EWMA, {4, 8}, 0, 8},
      {"EWMA 0.5 from 0", CALC_EWMA, {4, 8}, 0, 5, "", 0.5},
      // Nominal 6 stored as 2.5: (8 - 6) x 0.5 + 6.
      {"EWMA from the nominal", CALC_EWMA, {8}, 0, 7, "", 0.5, 1, 2, 0, 0, 2.5, LIM_NOMINAL},
      // sigma of 5 7 with divisor n is 1: (10 - 4) / (2 x 3 x 1).
      {"CP", CALC_CP, {5, 7}, 0, 1.0, "", 0, 0, 0, 4, 10},
      {"CP of 1 3", CALC_CP, {1, 3}, 0, 1.0, "", 0, 0, 0, 0, 6},
      // LSL 4 and USL 10 stored as 1.5 and 4.5.
      {"CP with offset and scale", CALC_CP, {5, 7}, 0, 1.0, "", 0, 1, 2, 1.5, 4.5},
      // The mean 6 is nearer LSL: (6 - 4) / (3 x 1).
      {"CPK", CALC_CPK, {5, 7}, 0, 2.0 / 3.0, "", 0, 0, 0, 4, 10},
      {"CPK with offset and scale", CALC_CPK, {5, 7}, 0, 2.0 / 3.0, "", 0, 1, 2, 1.5, 4.5},
      // With -D sigma divides by n - 1: sqrt(2).
      {"CP with the sample sigma", CALC_CP, {5, 7}, 0, 1.0 / sq2, "", 3, 0, 0, 4, 10, 0, 0, 1},
      {"CP of one value with the sample sigma", CALC_CP, {5}, -1, 0, "No values", 3, 0, 0, 4, 10, 0, 0, 1},
      {"CP of no spread", CALC_CP, {5, 5}, -1, 0, "sigma 0", 3, 0, 0, 4, 10},
      // 1 1 4: mean 2, sigma sqrt 2, third moments 6 -> 6 / (3 x 2 sqrt 2); fourth 18 / (3 x 4) - 3.
      {"SKEWNESS", CALC_SKEWNESS, {1, 1, 4}, 0, 1 / sq2},
      {"SKEWNESS of no spread", CALC_SKEWNESS, {2, 2}, -1, 0, "skewness"},
      {"KURTOSIS", CALC_KURTOSIS, {1, 1, 4}, 0, -1.5},
      {"KURTOSIS of no spread", CALC_KURTOSIS, {2, 2}, -1, 0, "No values"},
      {"MEAN of logarithms", CALC_MEAN, {1, std::exp(1.0)}, 0, 0.5},
      {"MEAN of a value 0", CALC_MEAN, {0, 1}, -1, 0, "No values"},
      {"MEAN of a negative value", CALC_MEAN, {-1}, -1, 0, "No values"},
      {"MODE", CALC_MODE, {1, 2}, 100, 0},
      {"MEDIAN", CALC_MEDIAN, {1, 2}, 100, 0},
      {"HIST", CALC_HIST, {1, 2}, 0, 0, "", 0, 1, 2},
      {"PARETO", CALC_PARETO, {1, 2}, 0, 0, "", 0, 1, 2},
      {"PARETO_DEFECTS", CALC_PARETO_DEFECTS, {1, 2}, 0, 0, "", 0, 1, 2},
      {"a type outside the map", 33, {1}, -1, 0},
  };
  int32_t id = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    spc_sample_sigma = k.sample_sigma;
    CALC_REC* c = stat_calc(k.type, int32_t(k.values.size()));
    c->constant = k.constant;
    c->offset = k.offset;
    c->scale = k.scale;
    c->lsl = k.lsl;
    c->usl = k.usl;
    c->nominal = k.nominal;
    c->limit_flags = k.limit_flags;
    id = subgroups(c, id, {k.values});
    STAT_RESULT r;
    clear_msg();
    int rc = stat_calc_subg(c->subgs, 1, &r, 0);
    EXPECT_EQ(rc, k.rc);
    EXPECT_NEAR(r.value, k.value, 1e-9);
    EXPECT_NE(std::string(stat_detail()).find(k.detail), std::string::npos) << stat_detail();
    if (rc != -1) {
      double norm = k.scale != 0 ? (r.value - k.offset) / k.scale : r.value - k.offset;
      EXPECT_NEAR(r.norm, norm, 1e-9);
      // Nothing is walked for the types computed by no routine.
      bool walked = k.type < CALC_HIST || k.type > CALC_PARETO_DEFECTS;
      if (k.type == CALC_MODE || k.type == CALC_MEDIAN) walked = false;
      EXPECT_EQ(r.nvalues, walked ? int32_t(k.values.size()) : 0);
      EXPECT_EQ(r.nsubgs, walked ? 1 : 0);
    }
    // A result other than 0 is reported with the type's keyword, the name and the detail text.
    if (rc != 0 && k.type <= CALC_TYPE_MAX) {
      EXPECT_EQ(msg().rfind("Calculation ", 0), 0u) << msg();
      EXPECT_NE(msg().find(std::string(" of D1: ") + stat_detail()), std::string::npos) << msg();
    }
    // The stored point is the normalised value; a failure marks the subgroup invalid.
    SUBG_CALC* s = c->subgs;
    EXPECT_EQ(stat_calc_subgs(s, 1, 0), k.rc);
    if (k.rc == -1) {
      EXPECT_TRUE(s->status & SUBG_INVALID);
      EXPECT_EQ(s->qty, -1);
      EXPECT_EQ(s->nvalues, -1);
    } else {
      EXPECT_NEAR(s->value, r.norm, 1e-9);
      EXPECT_EQ(s->offset, k.offset);
      EXPECT_EQ(s->scale, k.scale);
    }
    calc_free(&obj_->calcs, c);
  }
  EXPECT_EQ(std::string(stat_detail()), "");  // the last case failed without a text of its own
}

TEST_F(Stats, TheConstantsRepairedInTheCalculationItself) {
  struct {
    int16_t type;
    double given, kept;
  } cases[] = {{CALC_EWMA, 0.0, 1.0},  {CALC_EWMA, -0.2, 1.0}, {CALC_EWMA, 1.5, 1.0}, {CALC_EWMA, 0.3, 0.3},
               {CALC_CP, 0.0, 3.0},    {CALC_CPK, 0.0, 3.0},   {CALC_CP, 4.0, 4.0},   {CALC_CPK, -1.0, -1.0}};
  int32_t id = 1;
  for (const auto& k : cases) {
    CALC_REC* c = stat_calc(k.type, 2);
    c->constant = k.given;
    c->usl = 10;
    id = subgroups(c, id, {{5, 7}});
    STAT_RESULT r;
    stat_calc_subg(c->subgs, 1, &r, 0);
    EXPECT_EQ(c->constant, k.kept) << k.type << " " << k.given;
    stat_calc_subgs(c->subgs, 1, 0);
    EXPECT_EQ(c->subgs->constant, k.kept);
    calc_free(&obj_->calcs, c);
  }
}

TEST_F(Stats, AttributeCountsFractionsAndTheQuantityTolerance) {
  struct {
    const char* what;
    int16_t type;
    const char* name;
    int32_t size;
    int rc;
    double value;
    const char* detail;
  } cases[] = {
      // Two transactions of 50 with 2 and 3 defective units (ids 3) and 4 + 6 defects (id 3),
      // 1 + 1 defects of characteristic 4.
      {"P: 5 of 100", CALC_P, "D1", 100, 0, 0.05, ""},
      {"P: 100 off 60 by more than 25 %", CALC_P, "D1", 60, 100, 0.05, "25 percent"},
      {"P: 100 within 25 % of 80", CALC_P, "D1", 80, 0, 0.05, ""},
      {"NP", CALC_NP, "D1", 100, 0, 5, ""},
      {"NP: 100 off 89 by more than 10 %", CALC_NP, "D1", 89, 100, 5, "10 percent"},
      {"C", CALC_C, "D1", 100, 0, 10, ""},
      {"C of every characteristic", CALC_C, "*", 100, 0, 12, ""},
      {"U", CALC_U, "D1", 100, 0, 0.10, ""},
      {"NP of every characteristic", CALC_NP, "*ALL", 100, 0, 5, ""},
  };
  TRAN_REC* a = tran(1, {}, 50);
  chr(a, 3, 2, 4);
  chr(a, 4, 0, 1);
  TRAN_REC* b = tran(2, {}, 50);
  chr(b, 3, 3, 6);
  chr(b, 4, 0, 1);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    CALC_REC* c = calc(k.type, k.name, k.size);
    c->dorc_id = 3;
    subg(c, 1, 2);
    STAT_RESULT r;
    EXPECT_EQ(stat_calc_subg(c->subgs, 1, &r, 0), k.rc);
    EXPECT_NEAR(r.value, k.value, 1e-12);
    EXPECT_EQ(r.qty, 100);
    EXPECT_EQ(r.nvalues, 0);  // attributes count no values; none is no failure
    EXPECT_NE(std::string(stat_detail()).find(k.detail), std::string::npos) << stat_detail();
  }
  // No characteristic values at all: counts of 0, and a U or P over no quantity fails.
  CALC_REC* c = calc(CALC_C, "D1", 1);
  c->dorc_id = 9;
  tran(3, {}, 1);
  subg(c, 3, 3);
  STAT_RESULT r;
  EXPECT_EQ(stat_calc_subg(c->subgs, 1, &r, 0), 0);
  EXPECT_EQ(r.value, 0);
  CALC_REC* u = calc(CALC_U, "D1", 0);
  tran(4, {}, 0);
  subg(u, 4, 4);
  EXPECT_EQ(stat_calc_subg(u->subgs, 1, &r, 0), -1);
}

TEST_F(Stats, AListOfSubgroupsWithOneFailingAmongThem) {
  CALC_REC* c = stat_calc(CALC_STDDEV, 2);
  c->lcl = 0.5;
  c->ucl = 3.5;
  c->centre = 2;
  c->offset = 1;
  c->scale = 0.5;
  c->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
  subgroups(c, 1, {{1, 3}, {5}, {2, 6}});  // newest first: {2 6}, {5}, {1 3}
  EXPECT_EQ(stat_calc_subgs(c->subgs, 0, 0), -1);
  SUBG_CALC* s = c->subgs;
  // sd of 2 6 is 2 sqrt 2; stored (x - 1) / 0.5.
  EXPECT_NEAR(s->value, (2 * std::sqrt(2.0) - 1) / 0.5, 1e-9);
  EXPECT_EQ(s->nvalues, 2);
  EXPECT_EQ(s->qty, 2);
  EXPECT_EQ(s->lcl, 0.5);
  EXPECT_EQ(s->ucl, 3.5);
  EXPECT_EQ(s->limit_flags, LIM_LCL | LIM_UCL | LIM_CENTRE);
  EXPECT_EQ(s->status, 0);
  EXPECT_EQ(s->next->qty, -1);
  EXPECT_TRUE(s->next->status & SUBG_INVALID);
  EXPECT_NEAR(s->next->next->value, (std::sqrt(2.0) - 1) / 0.5, 1e-9);
  // Wanted 2 stops before the oldest; a warning of one makes the whole 100.
  CALC_REC* m = stat_calc(CALC_INDIV, 1);
  subgroups(m, 10, {{1}, {2, 3}, {4}});
  EXPECT_EQ(stat_calc_subgs(m->subgs, 2, 0), 100);
  EXPECT_EQ(m->subgs->next->value, 2.5);
  EXPECT_EQ(m->subgs->next->next->value, 0);  // not computed
  // The exclusion option in force marks every stored point with the excluded flag.
  m->flags |= CALC_EXCLUDE;
  EXPECT_EQ(stat_calc_subgs(m->subgs, 1, 0), 0);
  EXPECT_EQ(m->subgs->status, SUBG_EXCLUDED);
  EXPECT_EQ(stat_calc_subgs(nullptr, 0, 0), -1);
}

TEST_F(Stats, ExclusionByAnAssignableCause) {
  CALC_REC* c = stat_calc(CALC_AVG, 1);
  subgroups(c, 1, {{1}, {2}, {9}});  // newest first: 9, 2, 1
  SUBG_CALC* newest = c->subgs;
  cause(newest, 4, 1);
  cause(newest->next, 5, 0);  // not assignable
  struct {
    uint8_t flags;
    int32_t exclusion, wanted;
    int expect_excluded;
    double mean;
  } cases[] = {
      {0, 1, 2, 0, 5.5},              // option off: nothing excluded
      {CALC_EXCLUDE, 0, 2, 1, 5.5},   // option on, exclusion not asked for
      {CALC_EXCLUDE, 1, 2, 1, 1.5},   // the excluded one does not count towards wanted
      {CALC_EXCLUDE, 1, 0, 1, 1.5},
  };
  for (const auto& k : cases) {
    c->flags = k.flags;
    EXPECT_EQ(stat_is_excluded(newest), k.expect_excluded);
    EXPECT_EQ(stat_is_excluded(newest->next), 0);
    STAT_RESULT r;
    EXPECT_EQ(stat_calc_subg(newest, k.wanted, &r, k.exclusion), 0);
    EXPECT_NEAR(r.value, k.mean, 1e-12) << int(k.flags) << " " << k.exclusion;
  }
  EXPECT_EQ(stat_is_excluded(nullptr), -1);
  SUBG_CALC orphan{};
  EXPECT_EQ(stat_is_excluded(&orphan), -1);
  // A cause of code 0 excludes nothing.
  c->flags = CALC_EXCLUDE;
  newest->causes->code_id = 0;
  EXPECT_EQ(stat_is_excluded(newest), 0);
}

TEST_F(Stats, AveragesOverSubgroups) {
  // Three subgroups of two values: means 2, 5, 9; ranges 2, 2, 4; standard deviations sqrt 2,
  // sqrt 2, 2 sqrt 2. Points stored under offset 1, scale 2.
  CALC_REC* c = stat_calc(CALC_XBARR, 2);
  c->offset = 1;
  c->scale = 2;
  subgroups(c, 1, {{1, 3}, {4, 6}, {7, 11}});
  ASSERT_EQ(stat_calc_subgs(c->subgs, 0, 0), 0);
  EXPECT_EQ(c->subgs->value, 4);  // (9 - 1) / 2
  struct {
    int16_t type;
    int32_t wanted;
    double value, norm;
    int32_t nvalues, qty;
  } cases[] = {
      {CALC_GRANDX, 0, 16.0 / 3, (16.0 / 3 - 1) / 2, 6, 6},
      {CALC_RBAR, 0, 8.0 / 3, (8.0 / 3 - 1) / 2, 6, 6},
      {CALC_SBAR, 0, 4 * std::sqrt(2.0) / 3, (4 * std::sqrt(2.0) / 3 - 1) / 2, 6, 6},
      {CALC_POINTSBAR, 0, 16.0 / 3, (16.0 / 3 - 1) / 2, 0, 6},
      {CALC_POINTSBAR, 2, 7, 3, 0, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.type);
    c->type = k.type;
    STAT_RESULT r;
    EXPECT_EQ(stat_calc_subg(c->subgs, k.wanted, &r, 0), 0);
    EXPECT_EQ(c->type, k.type);  // the type is restored
    EXPECT_NEAR(r.value, k.value, 1e-9);
    EXPECT_NEAR(r.norm, k.norm, 1e-9);
    EXPECT_EQ(r.nvalues, k.nvalues);
    EXPECT_EQ(r.qty, k.qty);
    EXPECT_EQ(r.nsubgs, k.wanted ? k.wanted : 3);
  }
  // A point stored under other offset and scale is taken back in its own units.
  c->subgs->offset = 0;
  c->subgs->scale = 0;
  c->subgs->value = 9;
  c->type = CALC_POINTSBAR;
  STAT_RESULT r;
  stat_calc_subg(c->subgs, 0, &r, 0);
  EXPECT_NEAR(r.value, 16.0 / 3, 1e-9);
  // The average of P over subgroups of characteristic data (type 28).
  CALC_REC* p = calc(CALC_P, "D1", 10);
  p->dorc_id = 3;
  TRAN_REC* a = tran(20, {}, 10);
  chr(a, 3, 1, 0);
  TRAN_REC* b = tran(21, {}, 10);
  chr(b, 3, 3, 0);
  subg(p, 20, 20);
  subg(p, 21, 21);
  p->type = CALC_PBAR;
  EXPECT_EQ(stat_calc_subg(p->subgs, 0, &r, 0), 0);
  EXPECT_NEAR(r.value, 0.2, 1e-12);
  EXPECT_EQ(p->type, CALC_PBAR);
}

TEST_F(Stats, RecomputedUnderAStoredHistory) {
  CALC_REC* c = stat_calc(CALC_XBARR, 2);
  c->offset = 0;
  c->ucl = 99;
  subgroups(c, 1, {{2, 4}});
  CALC_HIST_REC h{};
  h.offset = 1;
  h.scale = 2;
  h.ucl = 7;
  h.state = CALC_EXCLUDE;
  h.limit_flags = LIM_UCL;
  SUBG_CALC* s = c->subgs;
  EXPECT_EQ(stat_calc_with_hist(s, &h, 1, 0), 0);
  EXPECT_EQ(s->owner, c);
  EXPECT_EQ(s->value, 1);  // (3 - 1) / 2
  EXPECT_EQ(s->ucl, 7);
  EXPECT_EQ(s->offset, 1);
  EXPECT_EQ(s->status, SUBG_EXCLUDED);
  EXPECT_EQ(s->limit_flags, LIM_UCL);
  EXPECT_EQ(c->ucl, 99);
  EXPECT_EQ(stat_calc_with_hist(s, nullptr, 1, 0), -1);
  EXPECT_EQ(stat_calc_with_hist(nullptr, &h, 1, 0), -1);
}

TEST_F(Stats, MovingTypesLeaveTheSearchCursorForTheNextWindow) {
  CALC_REC* c = stat_calc(CALC_MOVAVG, 2);
  for (int32_t id = 1; id <= 5; id++) tran(id, {double(id)});
  subg(c, 3, 4);
  STAT_RESULT r;
  EXPECT_EQ(stat_calc_subg(c->subgs, 1, &r, 0), 0);
  EXPECT_EQ(r.value, 3.5);
  ASSERT_NE(inst()->fwd, nullptr);
  EXPECT_EQ(inst()->fwd->id, 4);  // the successor of the window's first transaction
  CALC_REC* x = stat_calc(CALC_AVG, 2);
  subg(x, 1, 2);
  inst()->fwd = nullptr;
  stat_calc_subg(x->subgs, 1, &r, 0);
  EXPECT_EQ(inst()->fwd->id, 1);  // a subgrouped type leaves the search's own cursor
}

TEST_F(Stats, NullArgumentsAndEmptySubgroups) {
  STAT_RESULT r;
  EXPECT_EQ(stat_calc_subg(nullptr, 1, &r, 0), -1);
  CALC_REC* c = stat_calc(CALC_AVG, 1);
  SUBG_CALC* s = nullptr;
  subg_new_calc(&c->subgs, &s, LIST_HEAD, c);
  EXPECT_EQ(stat_calc_subg(s, 1, nullptr, 0), -1);
  EXPECT_EQ(stat_calc_subg(s, 1, &r, 0), -1);  // first transaction 0
  STAT_CTX ctx;
  stat_init_ctx(&ctx, 1, 0, 0);
  EXPECT_EQ(stat_check_qty(&ctx, 50), 0);  // no size: no check
  EXPECT_EQ(stat_check_qty(nullptr, 50), -1);
  // No transaction instance: nothing is gathered.
  tmgr_deref_inst(mgr_, obj_->tinst);
  obj_->tinst = nullptr;
  s->first_tran = 1;
  s->last_tran = 1;
  EXPECT_EQ(stat_calc_subg(s, 1, &r, 0), -1);
  EXPECT_EQ(r.nsubgs, 0);
}

}  // namespace

}  // namespace stat_test
