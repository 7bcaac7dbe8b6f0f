// spccell.h: the cells of a bar chart: a histogram divides the range of a dimension's values into
// equal cells, a Pareto chart counts per characteristic. Each cell sits on the cell list of its
// calculation (CALC_REC::cells), which frees the list with the calculation.
#pragma once

#include <cstdint>

struct CELL_REC {
  int32_t count;     // values (histogram) or quantities or fails (Pareto) counted into the cell
  double low, high;  // histogram bounds; 0 for a Pareto cell
  int16_t id;        // the dimension id of a histogram, the characteristic id of a Pareto cell
  CELL_REC* next;
  CELL_REC* prev;
};

// Frees every cell of the list (the head is left null).
void cell_free_all(CELL_REC** list);
