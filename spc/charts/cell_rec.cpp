// cell_rec.cpp: the cell list of a calculation: creation at the tail, release of one cell or of
// all, the count, insertion by count, the sort and cut of a Pareto chart's cells, and the dump.
#include <cstdlib>

#include "calc_list.h"
#include "spccell.h"
#include "spcmsg.h"

void cell_free_all(CELL_REC** list) {
  while (list && *list) {
    CELL_REC* c = *list;
    calc_list::unlink(list, c);
    std::free(c);
  }
}

int cell_new(CELL_REC** list, CELL_REC** out) { return calc_list::create(list, out); }

void cell_free(CELL_REC** list, CELL_REC* cell) {
  // A cell of another list (or of none) is left alone: freeing it would leave that list dangling.
  if (calc_list::unlink(list, cell)) std::free(cell);
}

int cell_count(const CELL_REC* first) {
  int n = 0;
  for (const CELL_REC* c = first; c; c = c->next) n++;
  if (spc_trace_level >= SPC_SEV_TEST) spc_trace(spc_text_fmt("Cell Count = %d", {n}), SPC_SEV_TEST);
  return n;
}

int cell_insert_sorted(CELL_REC** list, CELL_REC* cell, int order) {
  if (!list || !cell) return -1;
  // In front of the first cell that the new one goes before; behind cells of equal count.
  auto before = [&](const CELL_REC* e) { return order == 2 ? e->count > cell->count : e->count < cell->count; };
  CELL_REC* prev = nullptr;
  CELL_REC* at = *list;
  while (at && !before(at)) {
    prev = at;
    at = at->next;
  }
  cell->prev = prev;
  cell->next = at;
  if (prev) prev->next = cell;
  else *list = cell;
  if (at) at->prev = cell;
  return 0;
}

void cell_sort_cut(CELL_REC** list, int order, int32_t low, int32_t high) {
  if (!list) return;
  if (order == 1 || order == 2) {
    CELL_REC* sorted = nullptr;
    while (CELL_REC* c = *list) {
      calc_list::unlink(list, c);
      cell_insert_sorted(&sorted, c, order);
    }
    *list = sorted;
  }
  for (CELL_REC* c = *list; c;) {
    CELL_REC* next = c->next;
    if (c->count < low || c->count > high) cell_free(list, c);
    c = next;
  }
}

void cell_dump(int16_t type, const CELL_REC* first) {
  int n = 1;
  for (const CELL_REC* c = first; c; c = c->next, n++) {
    if (type == CALC_HIST)
      spc_trace(spc_text_fmt("Cell %d: %f to %f = %ld", {n, c->low, c->high, c->count}), SPC_SEV_TEST);
    else
      spc_trace(spc_text_fmt("Cell %d:Characteristic %d = %ld", {n, c->id, c->count}), SPC_SEV_TEST);
  }
}
