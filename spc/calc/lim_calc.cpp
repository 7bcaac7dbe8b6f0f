// lim_calc.cpp: the control limits by calculation type, from the averages over the stored
// subgroups and the control-chart factors of the subgroup size.
#include <cmath>
#include <cstring>
#include <string>

#include "spccalc.h"
#include "spcfact.h"
#include "spclimit.h"
#include "spcmsg.h"

namespace {

constexpr int32_t MSG_NO_FACTOR = 7321;
constexpr int32_t MSG_NO_LIMITS = 7323;
constexpr int LIM_TRACE = 7;
constexpr int LIM_FACTOR_TRACE = 4;
constexpr double ATTR_SIGMAS = 3.0;  // the attribute charts' multiplier

// A factor of the table, traced with 7321 when missing: true when found.
bool factor(const char* name, int32_t size, double* v) {
  if (fact_get(name, size, v) == 0) return true;
  spc_trace(spc_msg_fmt(MSG_NO_FACTOR, {name, size}), LIM_FACTOR_TRACE);
  return false;
}

// The average of the stored points. No subgroup to average is no centre line: without data the
// limits would become (0 - offset) / scale, so the computation fails and the limits stay.
int pointsbar(SUBG_CALC* first, CALC_REC* c, int32_t wanted, STAT_RESULT* a) {
  int rc = lim_stat_as_type(first, CALC_POINTSBAR, c, wanted, a);
  if (rc != -1 && a->nsubgs < 1) return -1;
  return rc;
}

// Limits at factor × centre (STDDEV, RANGE, MOVRNG).
int product(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim, const char* lo, const char* hi) {
  STAT_RESULT a{};
  int rc = pointsbar(first, c, wanted, &a);
  if (rc == -1) return -1;
  double fl = 0.0, fh = 0.0;
  bool has_lo = factor(lo, c->size, &fl);
  bool has_hi = factor(hi, c->size, &fh);
  if (!has_lo || !has_hi) return -1;
  lim_set(lim, &a, 0.0, 1);
  lim->lcl = fl * a.value;
  lim->ucl = fh * a.value;
  return rc;
}

// X-bar limits from an average spread (RBAR or SBAR) times A2 or A3.
int xbar(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim, uint16_t spread_type, const char* name) {
  STAT_RESULT s{};
  if (lim_stat_as_type(first, spread_type, c, wanted, &s) == -1) return -1;
  double f = 0.0;
  if (!factor(name, c->size, &f)) return -1;
  STAT_RESULT a{};
  int rc = pointsbar(first, c, wanted, &a);
  if (rc == -1) return -1;
  lim_set(lim, &a, f * s.value, 1);
  return rc;
}

int indiv(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim) {
  STAT_RESULT mr{};
  if (lim_mean_mr(first, wanted, &mr) == -1) return -1;
  double e2 = 0.0;
  if (!factor("E2", 2, &e2)) return -1;
  STAT_RESULT a{};
  int rc = pointsbar(first, c, wanted, &a);
  if (rc == -1) return -1;
  lim_set(lim, &a, e2 * mr.value, 1);
  return rc;
}

// c, u, np and p: centre ± 3 sigma of the Poisson or binomial count, no limit below 0.
int attribute(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim) {
  STAT_RESULT b{};
  if (c->type == CALC_NP && lim_stat_as_type(first, CALC_PBAR, c, wanted, &b) == -1) return -1;
  STAT_RESULT a{};
  int rc = pointsbar(first, c, wanted, &a);
  if (rc == -1) return -1;
  double spread = 0.0;
  switch (c->type) {
    case CALC_C: spread = ATTR_SIGMAS * std::sqrt(a.value); break;
    case CALC_NP: spread = ATTR_SIGMAS * std::sqrt(a.value * (1.0 - b.value)); break;
    default: {
      if (a.qty <= 0 || a.nsubgs <= 0) return rc;
      double nbar = double(a.qty) / a.nsubgs;
      double var = c->type == CALC_U ? a.value / nbar : a.value * (1.0 - a.value) / nbar;
      spread = ATTR_SIGMAS * std::sqrt(var);
    }
  }
  lim_set(lim, &a, spread, 0);
  return rc;
}

const char* suffix(int rc) { return rc == -1 ? " <ERROR>" : rc == 100 ? " <Warning>" : ""; }

}  // namespace

void lim_clear(LIMIT_REC* lim) {
  if (lim) std::memset(lim, 0, sizeof *lim);
}

void lim_set(LIMIT_REC* lim, const STAT_RESULT* centre, double spread, int32_t negative) {
  if (!lim || !centre) return;
  lim->nvalues = centre->nvalues;
  lim->nsubgs = centre->nsubgs;
  lim->qty = centre->qty;
  lim->centre = centre->value;
  lim->ucl = lim->centre + spread;
  lim->lcl = lim->centre - spread;
  if (lim->lcl < 0.0 && negative != 1) lim->lcl = 0.0;
}

int lim_stat_as_type(SUBG_CALC* first, uint16_t type, CALC_REC* c, int32_t wanted, STAT_RESULT* r) {
  if (!first || !c || !r) return -1;
  stat_clear_result(r);
  const int16_t saved = c->type;
  c->type = int16_t(type);
  int rc = stat_calc_subg(first, wanted, r, 1);
  c->type = saved;
  return rc;
}

int lim_mean_mr(SUBG_CALC* first, int32_t wanted, STAT_RESULT* r) {
  if (!first || !r) return -1;
  stat_clear_result(r);
  double sum = 0.0;
  int32_t visited = 0;
  bool have_prev = false;
  double prev = 0.0;
  for (SUBG_CALC* s = first; s; s = s->next) {
    if (wanted >= 1 && visited >= wanted) break;
    visited++;
    if (stat_is_excluded(s) == 1) continue;
    // Each point in the units of its data, as the centre line is: a normalised range would be
    // divided by the scale twice.
    double x = stat_data_units(s->value, s->offset, s->scale);
    if (have_prev) {
      sum += std::fabs(x - prev);
      r->nsubgs++;
    }
    prev = x;
    have_prev = true;
    r->qty += s->qty;
  }
  if (r->nsubgs < 1) return -1;
  r->value = sum / r->nsubgs;
  return wanted >= 1 && visited < wanted ? 100 : 0;
}

int lim_calc_by_type(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim) {
  if (!first || !c || !lim) return -1;
  lim_clear(lim);
  int rc;
  switch (c->type) {
    case CALC_XBARR: rc = xbar(first, c, wanted, lim, CALC_RBAR, "A2"); break;
    case CALC_XBARS: rc = xbar(first, c, wanted, lim, CALC_SBAR, "A3"); break;
    case CALC_STDDEV: rc = product(first, c, wanted, lim, "B3", "B4"); break;
    case CALC_RANGE: case CALC_MOVRNG: rc = product(first, c, wanted, lim, "D3", "D4"); break;
    case CALC_INDIV: rc = indiv(first, c, wanted, lim); break;
    case CALC_C: case CALC_U: case CALC_NP: case CALC_P: rc = attribute(first, c, wanted, lim); break;
    default:
      spc_trace(spc_msg_fmt(MSG_NO_LIMITS, {c->type}), LIM_FACTOR_TRACE);
      rc = -1;
  }
  if (spc_trace_level >= LIM_TRACE) {
    std::string line = spc_text_fmt("LCL=%f <%f> UCL=%f: Qty=%ld Cnt=%d Num=%d",
                                    {lim->lcl, lim->centre, lim->ucl, lim->qty, lim->nvalues, lim->nsubgs});
    spc_trace((line + suffix(rc)).c_str(), LIM_TRACE);
  }
  return rc;
}

int lim_compute(SPC_REC* obj, SUBG_CALC* first, CALC_REC* c, int32_t wanted) {
  if (!obj || !first || !c) return -1;
  LIMIT_REC lim;
  lim_clear(&lim);
  int rc = lim_calc_by_type(first, c, wanted, &lim);
  if (rc == -1) return -1;
  // A factor of spcfact is outside input: one that is no number gives limits that are none.
  if (!std::isfinite(lim.lcl) || !std::isfinite(lim.ucl) || !std::isfinite(lim.centre)) return -1;
  auto norm = [&](double x) { return c->scale != 0.0 ? (x - c->offset) / c->scale : x - c->offset; };
  c->lcl = norm(lim.lcl);
  c->ucl = norm(lim.ucl);
  c->centre = norm(lim.centre);
  return rc;
}
