// subg_ranges.h: the contiguous transaction id ranges over a list of subgroup calculations, so
// that what they cover is loaded with one query per range (the transactions after a fetch that met
// a gap row, the aux rows of the subgroups shown).
#pragma once

#include <cstdint>
#include <functional>

#include "spccalc.h"

// fn(low, high, from, to) for each range over the first count (below 1: all) subgroup
// calculations of the list that are filled and valid, in list order; from..to (to excluded) are
// the subgroup calculations the range was collected over (empty or invalid ones among them).
using SUBG_RANGE_FN = std::function<void(int32_t low, int32_t high, SUBG_CALC* from, SUBG_CALC* to)>;
void subg_each_range(SUBG_CALC* first, int32_t count, const SUBG_RANGE_FN& fn);

// A subgroup calculation that covers stored transactions: filled and not invalid.
inline bool subg_holds_data(const SUBG_CALC* s) { return s->first_tran >= 1 && !(s->status & SUBG_INVALID); }
