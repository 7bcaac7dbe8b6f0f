// spclimit.h: the control limits of a calculation: the centre line from the average of the
// stored points, the spread from the average range, standard deviation or moving range times the
// control-chart factor of the subgroup size, or the binomial or Poisson spread at three sigma of
// the attribute charts. The limits are written into the calculation normalised.
//
// Results: 0, 100 computed with a warning, -1 failure (the calculation keeps its limits).
#pragma once

#include <cstdint>

#include "spcdefs.h"
#include "spcstat.h"

struct LIMIT_REC {
  double lcl, ucl, centre;  // in the units of the data
  int32_t nvalues, nsubgs, qty;  // of the centre line's statistic
};

// Computes the limits over `wanted` subgroup calculations from first on (less than 1: all) and
// stores them normalised into the calculation.
int lim_compute(SPC_REC* obj, SUBG_CALC* first, CALC_REC* c, int32_t wanted);
int lim_calc_by_type(SUBG_CALC* first, CALC_REC* c, int32_t wanted, LIMIT_REC* lim);
// The statistic of another type over the same subgroups (exclusion 1).
int lim_stat_as_type(SUBG_CALC* first, uint16_t type, CALC_REC* c, int32_t wanted, STAT_RESULT* r);
// The average moving range of the stored points, each in the units of its data.
int lim_mean_mr(SUBG_CALC* first, int32_t wanted, STAT_RESULT* r);
void lim_set(LIMIT_REC* lim, const STAT_RESULT* centre, double spread, int32_t negative);
void lim_clear(LIMIT_REC* lim);
