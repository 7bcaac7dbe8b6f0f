// subg_ranges.cpp: contiguous id ranges over a list of subgroup calculations.
#include "subg_ranges.h"

void subg_each_range(SUBG_CALC* first, int32_t count, const SUBG_RANGE_FN& fn) {
  int32_t lo = 0, hi = 0;
  SUBG_CALC* from = first;
  SUBG_CALC* s = first;
  for (int32_t n = 0; s && (count < 1 || n < count); s = s->next, ++n) {
    if (!subg_holds_data(s)) continue;
    // Ids in 64 bits: a last id of 2^31 - 1 has no successor in 32.
    if (lo && (int64_t(s->last_tran) < int64_t(lo) - 1 || int64_t(s->first_tran) > int64_t(hi) + 1)) {
      fn(lo, hi, from, s);
      lo = hi = 0;
      from = s;
    }
    if (!lo || s->first_tran < lo) lo = s->first_tran;
    if (s->last_tran > hi) hi = s->last_tran;
  }
  if (lo) fn(lo, hi, from, s);
}
