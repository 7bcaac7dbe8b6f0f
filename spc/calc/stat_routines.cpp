// stat_routines.cpp: the statistic of each family of calculation types over the values of the
// walk: mean, standard deviations, extremes and range, EWMA, defects and defectives, higher
// moments, the mean of logarithms.
#include <cmath>
#include <cstring>

#include "spcmsg.h"
#include "spctask.h"
#include "stat_walk.h"

namespace {

constexpr int32_t MSG_NO_VALUES = 7381;
constexpr int32_t MSG_OFF_SIZE = 7383;
constexpr int32_t MSG_INDIV = 7385;
constexpr int32_t MSG_NO_SIGMA = 7386;

// The common exit for too few values: sets the detail text that the report will show and gives the
// failing result.
int no_values() {
  stat_set_detail(MSG_NO_VALUES);
  return -1;
}

// Σ (x - mean)^p over the walk into r (counts and quantity as the walk gives them).
double moment(SUBG_CALC* first, int16_t id, STAT_RESULT* r, const STAT_CTX* ctx, double mean, int p) {
  // A second pass over the same values: the mean must come from the same first subgroup, id and
  // context, or the deviations are meaningless.
  double sum = 0.0;
  stat_walk_dimn(first, id, r, ctx, [&](double x) { sum += std::pow(x - mean, p); });
  return sum;
}

// The sum of defects (1) or fails (0) of the counting characteristic values, the quantity of each
// subgroup checked against the size.
int attributes(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx, bool defects) {
  double sum = 0.0;
  int rc = 0;
  stat_walk(StatWalk{first, id, STAT_CHAR}, r, ctx,
            [&](TRAN_VAL* v) { sum += defects ? double(v->value.chr.def) : double(v->value.chr.fail); },
            [&](int32_t qty) {
              // An off-size quantity only warns: the sum goes on and the value is still delivered.
              // The text carries the tolerance in percent, such as 10 for 0.1.
              if (stat_check_qty(ctx, qty) == 100) {
                stat_set_detail(MSG_OFF_SIZE, {std::lround(ctx->tolerance * 100.0)});
                rc = 100;
              }
            });
  // The plain sum; for CALC_U and CALC_P post_process divides it by the quantity afterwards.
  r->value = sum;
  return rc;
}

}  // namespace

int stat_mean(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  double sum = 0.0;
  stat_walk_dimn(first, id, r, ctx, [&](double x) { sum += x; });
  if (r->nvalues == 0) return no_values();
  r->value = sum / r->nvalues;
  // More than one value for an individuals chart is a warning, with their mean still delivered.
  // The type is read from the owner, so the other statistics that call this routine for their mean
  // never get the warning.
  if (first->owner->type == CALC_INDIV && r->nvalues > 1) {
    stat_set_detail(MSG_INDIV);
    return 100;
  }
  return 0;
}

int stat_stddev(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  // The mean goes into a result of its own, so that r receives the counts of one walk only.
  STAT_RESULT mean{};
  if (stat_mean(first, id, &mean, ctx) == -1) return -1;
  double ss = moment(first, id, r, ctx, mean.value, 2);
  if (r->nvalues < 2) return no_values();
  // The divisor is n - 1, hence the demand for two values. For 2, 4, 6 the mean is 4, the squares
  // add up to 8, and the result is sqrt(8 / 2) = 2.
  r->value = std::sqrt(ss / (r->nvalues - 1));
  return 0;
}

int stat_sigma(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  STAT_RESULT mean{};
  if (stat_mean(first, id, &mean, ctx) == -1) return -1;
  double ss = moment(first, id, r, ctx, mean.value, 2);
  if (r->nvalues < 1) return no_values();
  // The global setting picks the divisor: for 2, 4, 6 sigma is 2 with n - 1 and 1.63 with n. A
  // single value passes with divisor n as sigma 0, which post_process then refuses.
  int32_t d = spc_sample_sigma == 1 ? r->nvalues - 1 : r->nvalues;
  // One value with the sample divisor has no spread to speak of: 0 / 0 is no sigma.
  if (d < 1) return no_values();
  r->value = std::sqrt(ss / d);
  return 0;
}

int stat_minimum(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  bool any = false;
  double m = 0.0;
  stat_walk_dimn(first, id, r, ctx, [&](double x) {
    // The flag makes the first value count whatever it is; compared with the starting 0, positive
    // values would never become the minimum.
    if (!any || x < m) m = x;
    any = true;
  });
  if (r->nvalues == 0) return no_values();
  r->value = m;
  return 0;
}

int stat_maximum(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  bool any = false;
  double m = 0.0;
  stat_walk_dimn(first, id, r, ctx, [&](double x) {
    if (!any || x > m) m = x;
    any = true;
  });
  if (r->nvalues == 0) return no_values();
  r->value = m;
  return 0;
}

int stat_range(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  STAT_RESULT lo{}, hi{};
  // The result can be ignored, as the comparison of counts below also catches an empty walk.
  stat_minimum(first, id, &lo, ctx);
  int rc = stat_maximum(first, id, &hi, ctx);
  *r = hi;
  // Both walks must have seen the same values, subgroups and quantity, otherwise the two extremes
  // do not belong together.
  if (lo.nvalues != hi.nvalues || lo.nsubgs != hi.nsubgs || lo.qty != hi.qty || hi.nvalues == 0) return no_values();
  r->value = std::fabs(hi.value - lo.value);
  return rc;
}

int stat_ewma(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  const CALC_REC* c = first->owner;
  // The nominal is kept normalised; the average runs in the units of the data.
  double z = (c->limit_flags & LIM_NOMINAL) ? stat_data_units(c->nominal, c->offset, c->scale) : 0.0;
  double lambda = c->constant;
  StatWalk w{first, id, STAT_DIMN};
  w.test_exclusion = false;
  w.set_cursor = true;
  // Each value moves the average by the fraction lambda of its distance, so the order of the walk
  // matters. From 10 with lambda 0.2, the values 12 and 11 give 10.4 and then 10.52. With lambda 1
  // the result is simply the last value.
  stat_walk(w, r, ctx, [&](TRAN_VAL* v) { z = (v->value.dimn - z) * lambda + z; }, [](int32_t) {});
  if (r->nvalues == 0) return no_values();
  r->value = z;
  return 0;
}

int stat_defects(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  return attributes(first, id, r, ctx, true);
}

int stat_defectives(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  return attributes(first, id, r, ctx, false);
}

int stat_log_mean(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  double sum = 0.0;
  // A value at or below 0 gives minus infinity or no number here; stat_calc_subg finds that in the
  // result and fails the subgroup.
  stat_walk_dimn(first, id, r, ctx, [&](double x) { sum += std::log(x); });
  if (r->nvalues == 0) return no_values();
  // The mean stays a logarithm, as it is not raised back to the units of the data.
  r->value = sum / r->nvalues;
  return 0;
}

int stat_rms(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  int rc = stat_stddev(first, id, r, ctx);
  if (rc == -1) return -1;
  if (r->nvalues == 0) return no_values();
  // Turns the n - 1 divisor of stat_stddev into n, so this is the spread about the mean, not the
  // root of the mean square of the raw values. For 2, 4, 6: 2 * sqrt(2 / 3) = 1.63. As stat_stddev
  // needs two values, so does this.
  r->value = r->value * std::sqrt(double(r->nvalues - 1) / r->nvalues);
  return rc;
}

int stat_skewness(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  STAT_RESULT mean{}, sigma{};
  if (stat_mean(first, id, &mean, ctx) == -1 || stat_rms(first, id, &sigma, ctx) == -1) return -1;
  double s3 = moment(first, id, r, ctx, mean.value, 3);
  if (r->nvalues == 0) return no_values();
  // Equal values have no spread, and the division below would be by 0.
  if (sigma.value == 0.0) {
    stat_set_detail(MSG_NO_SIGMA);
    return -1;
  }
  // For 1, 1, 4 the mean is 2, sigma is sqrt(2) and the cubes add up to 6: 6 / (3 * 2.83) = 0.71,
  // positive for the long upper tail.
  r->value = s3 / (r->nvalues * std::pow(sigma.value, 3));
  return 0;
}

int stat_kurtosis(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx) {
  STAT_RESULT mean{}, sigma{};
  if (stat_mean(first, id, &mean, ctx) == -1 || stat_rms(first, id, &sigma, ctx) == -1) return -1;
  double s4 = moment(first, id, r, ctx, mean.value, 4);
  // The three walks must agree on the number of values; a sigma of 0 is reported as missing values
  // here, unlike in stat_skewness.
  if (r->nvalues == 0 || r->nvalues != mean.nvalues || r->nvalues != sigma.nvalues || sigma.value == 0.0)
    return no_values();
  // Subtracting 3 puts the normal distribution at 0. For 1, 1, 4 the fourth powers add up to 18
  // and sigma^4 is 4: 18 / 12 - 3 = -1.5.
  r->value = s4 / (r->nvalues * std::pow(sigma.value, 4)) - 3.0;
  return 0;
}

int stat_mode(SUBG_CALC*, int16_t, STAT_RESULT* r, STAT_CTX*) {
  stat_clear_result(r);
  return 100;
}

int stat_median(SUBG_CALC*, int16_t, STAT_RESULT* r, STAT_CTX*) {
  stat_clear_result(r);
  return 100;
}
