// spcstat.h: the statistics of the calculation types: one routine per family of types walking
// the transactions of a list of subgroup calculations, the dispatcher that picks the routine by
// type and post-processes its result (capability ratios, divisions by the inspected quantity,
// normalisation by offset and scale), and the drivers that store the results in the subgroup
// calculations, under the calculation's parameters or those of a stored calculation history.
//
// Results: 0, 100 computed with a warning, -1 failure (the reason in the detail text).
#pragma once

#include <cstdint>

#include "spcdefs.h"

struct STAT_RESULT {
  double value;      // in the units of the data
  double norm;       // (value - offset) / scale: the plotted point
  int32_t nvalues;   // values that entered the statistic
  int32_t nsubgs;    // subgroup calculations that entered it
  int32_t qty;       // sum of the quantities of the transactions walked
};

struct STAT_CTX {
  int32_t wanted;     // the walk stops after this many subgroups; less than 1: all
  int32_t exclusion;  // 1: subgroups excluded by an assignable cause are skipped
  double tolerance;   // attribute subgroups: fraction the quantity may be off the size
  int32_t size;       // the calculation's subgroup size
};

constexpr int STAT_DETAIL_SIZE = 60;  // 59 characters and the terminator

// Computes `wanted` subgroup calculations from first on (less than 1: all), each alone, storing
// the point and the calculation's parameters in each; a failed one is marked invalid with value
// count and quantity -1: 0, 100 some warning, -1 some failure (or a null argument).
int stat_calc_subgs(SUBG_CALC* first, int32_t wanted, int32_t exclusion);
// The statistic of the owner's type over `wanted` subgroup calculations from s on into r.
int stat_calc_subg(SUBG_CALC* s, int32_t wanted, STAT_RESULT* r, int32_t exclusion);
// stat_calc_subgs under the limits and parameters of a calculation history record.
int stat_calc_with_hist(SUBG_CALC* s, const CALC_HIST_REC* h, int32_t wanted, int32_t exclusion);
void stat_clear_result(STAT_RESULT* r);
void stat_init_ctx(STAT_CTX* ctx, int32_t wanted, int32_t size, int32_t exclusion);
// 100 when the quantity is off the size by more than the tolerance, 0, -1 no context.
int stat_check_qty(const STAT_CTX* ctx, int32_t qty);
// 1 excluded by an assignable cause in force, 0, -1 no subgroup calculation or no owner.
int stat_is_excluded(const SUBG_CALC* s);
// The detail text of the last statistic that failed or warned ("" when none).
const char* stat_detail();

// The routines of the types: first subgroup calculation, data id, result, context -> 0, 100, -1.
typedef int (*STAT_FN)(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_mean(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_stddev(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_sigma(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_range(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_ewma(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_defects(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_defectives(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_grand(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_minimum(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_maximum(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_kurtosis(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_skewness(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_rms(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_log_mean(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_mode(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);
int stat_median(SUBG_CALC* first, int16_t id, STAT_RESULT* r, STAT_CTX* ctx);

// A value of a calculation stored normalised, back in the units of the data.
inline double stat_data_units(double x, double offset, double scale) {
  return scale != 0.0 ? x * scale + offset : x + offset;
}
