// cell_count.cpp: counting the values of a bar chart's transactions into its cells: which cell a
// value belongs to, the dimension values of a histogram, the characteristic values of a Pareto
// chart, and the walk through the transactions of the subgroup calculations.
#include <cstdint>
#include <limits>

#include "spccalc.h"
#include "spccell.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

// A count grows without wrapping: fails are 32-bit, and many of them would run past the counter.
void add_count(CELL_REC* c, int64_t n) {
  const int64_t v = int64_t(c->count) + n;
  constexpr int64_t hi = std::numeric_limits<int32_t>::max(), lo = std::numeric_limits<int32_t>::min();
  c->count = int32_t(v > hi ? hi : v < lo ? lo : v);
}

CELL_REC* matching(CELL_REC* list, int16_t id, double value, int mode) {
  for (CELL_REC* c = list; c; c = c->next)
    if (cell_match(c, id, value, mode)) return c;
  return nullptr;
}

}  // namespace

int cell_match(const CELL_REC* cell, int16_t id, double value, int mode) {
  if (!cell || cell->id != id) return 0;
  if (mode != 0) return 1;
  if (cell->low <= value && value < cell->high) return 1;
  // The highest value of the range belongs to the last cell.
  return !cell->next && value == cell->high ? 1 : 0;
}

int cell_count_dims(const TRAN_VAL* first, CELL_REC** list, int create) {
  if (!list) return -1;
  for (const TRAN_VAL* v = first; v; v = v->next) {
    const double x = v->value.dimn;
    if (CELL_REC* c = matching(*list, v->id, x, 0)) {
      add_count(c, 1);
      continue;
    }
    if (!create) continue;
    CELL_REC* c = nullptr;
    if (cell_new(list, &c) != 0) return -1;
    c->id = v->id;
    c->low = c->high = x;
    c->count = 1;
  }
  return 0;
}

int cell_count_chars(const TRAN_VAL* first, CELL_REC** list, int16_t type, int create) {
  if (!list) return -1;
  for (const TRAN_VAL* v = first; v; v = v->next) {
    // PARETO counts the items found defective (16-bit), PARETO_DEFECTS the defects (32-bit).
    const int64_t n = type == CALC_PARETO_DEFECTS ? int64_t(v->value.chr.def) : int64_t(v->value.chr.fail);
    CELL_REC* c = matching(*list, v->id, 0, 1);
    if (!c) {
      if (!create) continue;
      if (cell_new(list, &c) != 0) return -1;
      c->id = v->id;
    }
    add_count(c, n);
  }
  return 0;
}

int cell_count_subgs(SUBG_CALC* first, CELL_REC** list, int16_t type) {
  const CALC_REC* c = first ? first->owner : nullptr;
  TRAN_INST* inst = c && c->owner ? c->owner->tinst : nullptr;
  if (!inst || !list) return -1;
  for (SUBG_CALC* s = first; s; s = s->next) {
    if (s->first_tran == 0) continue;
    for (TRAN_REC* t = tmgr_find_tran4id(inst, s->first_tran, 1); t && t->id <= s->last_tran; t = t->next) {
      int rc = 0;
      if (type == CALC_HIST) rc = cell_count_dims(t->dimn, list, 0);
      else if (type == CALC_PARETO || type == CALC_PARETO_DEFECTS) rc = cell_count_chars(t->chars, list, type, 1);
      if (rc != 0) return -1;
    }
  }
  return 0;
}
