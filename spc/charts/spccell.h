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
// The chart's number of subgroups of equal cells over the histogram range (widened by the cell
// margin), counting the dimension values of the calculation's subgroups: 0, -1.
int cell_build_hist(GINFO_REC* g);
// One cell per characteristic met in the calculation's subgroups, counting its quantities
// (PARETO) or fails (PARETO_DEFECTS), in falling order, cut to the frequency axis: 0, -1.
int cell_build_pareto(GINFO_REC* g);
// The number of cells from the first.
int cell_count(const CELL_REC* first);
// A zero-filled cell at the tail of the list: 0, -1.
int cell_new(CELL_REC** list, CELL_REC** out);
// Detaches and frees the cell (nothing for a null cell or an empty list).
void cell_free(CELL_REC** list, CELL_REC* cell);
// 1 when the value (of that dimension or characteristic id) belongs to the cell, else 0. Mode 0
// (histogram): the ids equal and low <= value < high, or the value on the high bound of the last
// cell; any other mode (Pareto): the ids equal.
int cell_match(const CELL_REC* cell, int16_t id, double value, int mode);
// Inserts by count: order 2 rising, any other falling; equal counts keep their order: 0, -1.
int cell_insert_sorted(CELL_REC** list, CELL_REC* cell, int order);
// Counts the values of the transactions of the subgroup calculations from first on (the type of
// their calculation: HIST dimension values, PARETO and PARETO_DEFECTS characteristic values) into
// the cells: 0, or -1 without calculation, chart, transaction instance or list.
int cell_count_subgs(SUBG_CALC* first, CELL_REC** list, int16_t type);
// Characteristic values from the first on: each adds its quantity (PARETO) or its fails
// (PARETO_DEFECTS) to the cell of its id; create: a new cell at the tail for an id without one.
int cell_count_chars(const TRAN_VAL* first, CELL_REC** list, int16_t type, int create);
// Dimension values from the first on: each adds 1 to the first histogram cell it matches; create:
// a value that matches none gets a cell of its own at the tail (both bounds the value).
int cell_count_dims(const TRAN_VAL* first, CELL_REC** list, int create);
// Order 1 falling, 2 rising (equal counts keep their order; any other order keeps the list as it
// is), then every cell whose count is below low or above high freed.
void cell_sort_cut(CELL_REC** list, int order, int32_t low, int32_t high);
// One trace line per cell at level 7.
void cell_dump(int16_t type, const CELL_REC* first);
