// spccell.h: the cells of a bar chart: a histogram divides the range of a dimension's values into
// equal cells, a Pareto chart counts per characteristic. Each cell sits on the cell list of its
// calculation (CALC_REC::cells), which frees the list with the calculation.
#pragma once

#include <cstdint>

#include "spcdefs.h"

struct CELL_REC {
  int32_t count;     // values (histogram) or quantities or fails (Pareto) counted into the cell
  double low, high;  // histogram bounds; 0 for a Pareto cell
  int16_t id;        // the dimension id of a histogram, the characteristic id of a Pareto cell
  CELL_REC* next;
  CELL_REC* prev;
};

// Frees every cell of the list (the head is left null).
void cell_free_all(CELL_REC** list);

// The cells of the graph info's current calculation built and counted: histogram cells for HIST,
// Pareto cells for PARETO and PARETO_DEFECTS; 0 for any other type, -1 for a null argument or no
// current calculation.
int cell_build(SPC_REC* chart, GINFO_REC* g);
int cell_build_hist(GINFO_REC* g);
int cell_build_pareto(GINFO_REC* g);
// The number of cells from the first.
int cell_count(const CELL_REC* first);
// A zero-filled cell at the tail of the list: 0, -1.
int cell_new(CELL_REC** list, CELL_REC** out);
// Detaches and frees the cell (nothing for a null cell or an empty list).
void cell_free(CELL_REC** list, CELL_REC* cell);
// 1 when the value (of that dimension or characteristic id) belongs to the cell (mode 0
// histogram, else Pareto), else 0.
int cell_match(const CELL_REC* cell, int16_t id, double value, int mode);
// Inserts by count: order 2 rising, any other falling; equal counts keep their order: 0, -1.
int cell_insert_sorted(CELL_REC** list, CELL_REC* cell, int order);
int cell_count_subgs(SUBG_CALC* first, CELL_REC** list, int16_t type);
void cell_sort_cut(CELL_REC** list, int order, int32_t low, int32_t high);
void cell_dump(int16_t type, const CELL_REC* first);
