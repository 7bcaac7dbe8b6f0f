// stat_calc.cpp: the dispatcher of the statistics by calculation type with its post-processing
// and reports, the averages over many subgroups, and the drivers that compute a list of subgroup
// calculations under the calculation's parameters or under a stored history's.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "spccause.h"
#include "spcmsg.h"
#include "stat_walk.h"

namespace {

constexpr int32_t MSG_NO_VALUES = 7381;
constexpr int32_t MSG_NO_SIGMA = 7384;
constexpr int32_t MSG_FAILED = 7305;
constexpr int STAT_TRACE = 7;

// One buffer for the whole module: stat_calc_subg empties it at its start, and a nested
// calculation run from stat_grand empties or overwrites it too, so the text belongs to the latest
// calculation only.
char g_detail[STAT_DETAIL_SIZE];

// The inverse of stat_data_units: value 10.5 with offset 10 and scale 0.5 gives 1.0. A scale of 0
// counts as no scaling, giving 0.5 here, so both directions must treat it alike.
double normalised(double value, double offset, double scale) {
  return scale != 0.0 ? (value - offset) / scale : value - offset;
}

// The types served by stat_grand, which sets the norm itself. The range test relies on CALC_GRANDX
// to CALC_POINTSBAR being adjacent in the enumeration.
bool averages(int16_t type) {
  return (type >= CALC_GRANDX && type <= CALC_POINTSBAR) || type == CALC_PBAR;
}

// A type without a routine gives null, which stat_calc_subg turns into a failure; it handles the
// histogram and Pareto types before it asks here.
STAT_FN routine_of(int16_t type) {
  switch (type) {
    case CALC_XBARR: case CALC_XBARS: case CALC_AVG: case CALC_SPLIT: case CALC_MOVAVG: case CALC_INDIV:
      return stat_mean;
    case CALC_STDDEV: return stat_stddev;
    case CALC_RANGE: case CALC_MOVRNG: return stat_range;
    case CALC_EWMA: return stat_ewma;
    case CALC_C: case CALC_U: return stat_defects;
    case CALC_NP: case CALC_P: return stat_defectives;
    case CALC_CP: case CALC_CPK: return stat_sigma;
    case CALC_GRANDX: case CALC_SBAR: case CALC_RBAR: case CALC_POINTSBAR: case CALC_PBAR: return stat_grand;
    case CALC_MINIMUM: return stat_minimum;
    case CALC_MAXIMUM: return stat_maximum;
    case CALC_KURTOSIS: return stat_kurtosis;
    case CALC_SKEWNESS: return stat_skewness;
    case CALC_RMS: return stat_rms;
    case CALC_MEAN: return stat_log_mean;
    case CALC_MODE: return stat_mode;
    case CALC_MEDIAN: return stat_median;
    default: return nullptr;
  }
}

// Capability ratios, divisions by the inspected quantity: the routine's result, or -1.
int post_process(SUBG_CALC* s, CALC_REC* c, STAT_RESULT* r, STAT_CTX* ctx, int16_t id, int rc) {
  switch (c->type) {
    case CALC_U: case CALC_P:
      // The routine left a plain sum in value; 6 defects over a quantity of 120 become 0.05 per
      // unit.
      if (r->qty <= 0) return -1;
      r->value /= r->qty;
      return rc;
    case CALC_CP: case CALC_CPK: {
      double sigma = r->value;
      if (sigma == 0.0) {
        stat_set_detail(MSG_NO_SIGMA);
        return -1;
      }
      // The tolerance limits (LSL, USL) are kept normalised, sigma and the mean are in data units.
      double lsl = stat_data_units(c->lsl, c->offset, c->scale);
      double usl = stat_data_units(c->usl, c->offset, c->scale);
      double k = c->constant;
      if (c->type == CALC_CP) {
        // With LSL 9, USL 11, k 3 and sigma 0.25 this is 2 / 1.5 = 1.33.
        r->value = (usl - lsl) / (2.0 * k * sigma);
        return rc;
      }
      // The mean needs a walk of its own, into its own result, so that r keeps the counts of the
      // sigma walk.
      STAT_RESULT mean{};
      if (stat_mean(s, id, &mean, ctx) == -1) return -1;
      double x = mean.value;
      // The limit nearer to the mean decides. With LSL 9, USL 11, k 3, sigma 0.25 and mean 10.2,
      // the upper distance 0.8 is the smaller one: 0.8 / 0.75 = 1.07. A mean outside the limits
      // gives a negative ratio.
      r->value = (usl - x > x - lsl) ? (x - lsl) / (k * sigma) : (usl - x) / (k * sigma);
      return rc;
    }
    default:
      return rc;
  }
}

void report(CALC_REC* c) {
  char key[17] = {};
  calc_type_dorc(c->type, key, sizeof key);
  SPC_REC* obj = c->owner;
  spc_report(obj ? obj->task : nullptr, obj ? &obj->msg_tag : nullptr,
             spc_msg_fmt(MSG_FAILED, {key, c->name, g_detail}), SPC_SEV_WARN);
}

const char* suffix(int rc) { return rc == -1 ? " <ERROR>" : rc == 100 ? " <Warning>" : ""; }

}  // namespace

// Text longer than 59 characters is cut, and the terminator is always written.
void stat_set_detail(int32_t n, std::initializer_list<MSG_ARG> args) {
  std::snprintf(g_detail, sizeof g_detail, "%s", spc_msg_fmt(n, args));
}
void stat_clear_detail() { g_detail[0] = '\0'; }
const char* stat_detail() { return g_detail; }

void stat_clear_result(STAT_RESULT* r) {
  if (r) std::memset(r, 0, sizeof *r);
}

void stat_init_ctx(STAT_CTX* ctx, int32_t wanted, int32_t size, int32_t exclusion) {
  if (!ctx) return;
  ctx->wanted = wanted;
  ctx->size = size;
  ctx->exclusion = exclusion;
  // The attribute types get their tolerance from stat_calc_subg after this call, so a later call
  // would wipe it.
  ctx->tolerance = 0.0;
}

int stat_check_qty(const STAT_CTX* ctx, int32_t qty) {
  if (!ctx) return -1;
  // A size below 1 switches the check off. With size 100 and tolerance 0.1, quantities 90 to 110
  // pass and 111 gives 100.
  if (ctx->size < 1) return 0;
  return std::fabs(double(qty) - ctx->size) > ctx->size * ctx->tolerance ? 100 : 0;
}

int stat_is_excluded(const SUBG_CALC* s) {
  if (!s || !s->owner) return -1;
  if (!(s->owner->flags & CALC_EXCLUDE)) return 0;
  const CAUSE_REC* c = s->causes;
  // Only the cause record that s->causes points to is looked at, and a code id of 0 counts as no
  // cause.
  return c && c->code_id != 0 && c->assignable == 1 ? 1 : 0;
}

// Works in two ways. When `as` is set, each subgroup is computed afresh as that basic type through
// stat_calc_subg and the results are averaged; for CALC_POINTSBAR `as` stays 0 and the points
// already stored are averaged.
int stat_grand(SUBG_CALC* first, int16_t, STAT_RESULT* r, STAT_CTX* ctx) {
  CALC_REC* c = first->owner;
  const int16_t type = c->type;
  int16_t as = 0;
  switch (type) {
    case CALC_GRANDX: as = CALC_AVG; break;
    case CALC_SBAR: as = CALC_STDDEV; break;
    case CALC_RBAR: as = CALC_RANGE; break;
    case CALC_PBAR: as = CALC_P; break;
    default: break;
  }
  double sum = 0.0, norm_sum = 0.0;
  int rc = 0;
  int32_t visited = 0;
  // stat_calc_subg picks the routine by the owner's type, so the calculation is switched for the
  // loop. Every exit from the loop must reach the line that restores the type, which is why a
  // failure breaks instead of returning.
  if (as) c->type = as;
  for (SUBG_CALC* s = first; s; s = s->next) {
    if (ctx->wanted >= 1 && visited >= ctx->wanted) break;
    // Skipped subgroups count too: `wanted` limits the subgroups visited, not those averaged.
    visited++;
    // A quantity at or below 0 also covers subgroups that stat_calc_subgs marked as failed with
    // -1.
    if ((ctx->exclusion == 1 && stat_is_excluded(s) == 1) || s->qty <= 0) continue;
    if (as) {
      STAT_RESULT one{};
      int one_rc = stat_calc_subg(s, 1, &one, ctx->exclusion);
      if (one_rc == -1) {
        rc = -1;
        break;
      }
      if (one_rc == 100) rc = 100;
      // The value is already post-processed, so each subgroup weighs the same: for CALC_PBAR, 2
      // fails of 100 and 6 of 200 average to (0.02 + 0.03) / 2 = 0.025, whatever their quantities.
      sum += one.value;
      // Each value is normalised by the offset and scale of its own subgroup, which may differ
      // from the calculation's present ones.
      norm_sum += normalised(one.value, s->offset, s->scale);
      r->nvalues += one.nvalues;
      r->qty += one.qty;
    } else {
      // The stored point, back in the units of the data it was computed from.
      sum += stat_data_units(s->value, s->offset, s->scale);
      norm_sum += s->value;
      r->qty += s->qty;
    }
    r->nsubgs++;
  }
  c->type = type;
  // When no subgroup was usable, value and norm stay 0 and the result is still 0; only nsubgs
  // shows it.
  if (r->nsubgs >= 1) {
    r->value = sum / r->nsubgs;
    r->norm = norm_sum / r->nsubgs;
  }
  return rc;
}

int stat_calc_subg(SUBG_CALC* s, int32_t wanted, STAT_RESULT* r, int32_t exclusion) {
  if (!s || !s->owner || !r) return -1;
  CALC_REC* c = s->owner;
  stat_clear_detail();
  stat_clear_result(r);
  STAT_CTX ctx;
  stat_init_ctx(&ctx, wanted, c->size, exclusion);
  // This exit comes before the report, so a subgroup without a first transaction fails silently
  // and with an empty detail text.
  if (s->first_tran == 0) return -1;
  const int16_t type = c->type;
  // Relies on the attribute types lying between CALC_C and CALC_P in the enumeration.
  const bool attribute = type >= CALC_C && type <= CALC_P;
  int16_t id = c->dorc_id;
  if (attribute && c->name[0] == '*') id = 0;
  // Constants that cannot serve are repaired in the calculation itself.
  if (type == CALC_EWMA && (c->constant <= 0.0 || c->constant > 1.0)) c->constant = 1.0;
  // With 3.0 the Cp denominator becomes the usual six sigma.
  if ((type == CALC_CP || type == CALC_CPK) && c->constant == 0.0) c->constant = 3.0;
  // The counts not divided by quantity get the tighter tolerance: with size 200, 180 to 220 passes
  // here, against 150 to 250 for the ratios below.
  if (type == CALC_C || type == CALC_NP) ctx.tolerance = 0.1;
  if (type == CALC_U || type == CALC_P) ctx.tolerance = 0.25;

  int rc;
  // These types have no single statistic; they succeed with a value of 0.
  if (type == CALC_HIST || type == CALC_PARETO || type == CALC_PARETO_DEFECTS) {
    rc = 0;
  } else if (STAT_FN fn = routine_of(type)) {
    rc = fn(s, id, r, &ctx);
    if (rc != -1) rc = post_process(s, c, r, &ctx, id, rc);
  } else {
    rc = -1;
  }
  // The averages are left out because stat_grand has built their norm from each subgroup's own
  // offset and scale.
  if (rc != -1 && !averages(type)) r->norm = normalised(r->value, c->offset, c->scale);
  // A statistic that is no number (the logarithm of a value at or below 0, a division by a spread
  // of 0) would go into the history and the charts as one: the subgroup fails instead.
  if (rc != -1 && (!std::isfinite(r->value) || !std::isfinite(r->norm))) {
    stat_set_detail(MSG_NO_VALUES);
    r->value = r->norm = 0.0;
    rc = -1;
  }
  // Warnings are reported as well as failures, and the nested calculations of stat_grand report
  // for themselves under the switched type.
  if (rc != 0) report(c);
  if (spc_trace_level >= STAT_TRACE) {
    std::string line = spc_text_fmt("Calc=%f: Norm=%f Qty=%ld Cnt=%d Num=%d",
                                    {r->value, r->norm, r->qty, r->nvalues, r->nsubgs});
    spc_trace((line + suffix(rc)).c_str(), STAT_TRACE);
  }
  return rc;
}

int stat_calc_subgs(SUBG_CALC* first, int32_t wanted, int32_t exclusion) {
  if (!first || !first->owner) return -1;
  CALC_REC* c = first->owner;
  int overall = 0;
  int32_t n = 0;
  for (SUBG_CALC* s = first; s; s = s->next) {
    if (wanted >= 1 && n >= wanted) break;
    n++;
    STAT_RESULT r{};
    int rc = stat_calc_subg(s, 1, &r, exclusion);
    if (rc == -1) {
      // The value and limits of a failed subgroup keep their former contents; the quantity of -1
      // makes stat_grand pass it over.
      s->status |= SUBG_INVALID;
      s->nvalues = -1;
      s->qty = -1;
      overall = -1;
      continue;
    }
    // The stored point is the normalised one, so the offset and scale must be stored with it:
    // stat_grand needs that pair to get back to data units.
    s->value = r.norm;
    s->nvalues = r.nvalues;
    s->lcl = c->lcl;
    s->ucl = c->ucl;
    s->centre = c->centre;
    s->lsl = c->lsl;
    s->usl = c->usl;
    s->nominal = c->nominal;
    s->constant = c->constant;
    s->offset = c->offset;
    s->scale = c->scale;
    if (c->flags & CALC_EXCLUDE) s->status = SUBG_EXCLUDED;
    s->limit_flags = c->limit_flags;
    // A failure outranks a warning, whichever comes first.
    if (rc != 0 && overall != -1) overall = 100;
  }
  return overall;
}

int stat_calc_with_hist(SUBG_CALC* s, const CALC_HIST_REC* h, int32_t wanted, int32_t exclusion) {
  if (!s || !s->owner || !h) return -1;
  CALC_REC* real = s->owner;
  CALC_REC tmp;
  // Fields not copied below must read as 0 or null, not as stack contents.
  std::memset(static_cast<void*>(&tmp), 0, sizeof tmp);
  tmp.type = real->type;
  tmp.dorc_id = real->dorc_id;
  std::memcpy(tmp.name, real->name, sizeof tmp.name);
  tmp.inst_id = real->inst_id;
  tmp.size = real->size;
  tmp.points = real->points;
  // Keeps reports going to the task and message tag of the real SPC object.
  tmp.owner = real->owner;
  tmp.lcl = h->lcl;
  tmp.ucl = h->ucl;
  tmp.centre = h->centre;
  tmp.lsl = h->lsl;
  tmp.usl = h->usl;
  tmp.nominal = h->nominal;
  tmp.constant = h->constant;
  tmp.offset = h->offset;
  tmp.scale = h->scale;
  tmp.flags = h->state & CALC_EXCLUDE;
  tmp.limit_flags = h->limit_flags;
  s->owner = &tmp;
  int rc = stat_calc_subgs(s, wanted, exclusion);
  s->owner = real;
  return rc;
}
