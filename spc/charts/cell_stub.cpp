// cell_stub.cpp: placeholders of the cell building until it is built.
#include "spccell.h"

// Only the count walks its list; the builds report success without making cells, while creation,
// insertion and subgroup counting report failure.
int cell_build(SPC_REC*, GINFO_REC*) { return 0; }
int cell_build_hist(GINFO_REC*) { return 0; }
int cell_build_pareto(GINFO_REC*) { return 0; }
int cell_count(const CELL_REC* first) {
  int n = 0;
  for (; first; first = first->next) n++;
  return n;
}
// The out pointer stays unwritten, so callers must test the result first.
int cell_new(CELL_REC**, CELL_REC**) { return -1; }
void cell_free(CELL_REC**, CELL_REC*) {}
int cell_match(const CELL_REC*, int16_t, double, int) { return 0; }
int cell_insert_sorted(CELL_REC**, CELL_REC*, int) { return -1; }
int cell_count_subgs(SUBG_CALC*, CELL_REC**, int16_t) { return -1; }
// Order and cells stay unchanged, whatever the limits.
void cell_sort_cut(CELL_REC**, int, int32_t, int32_t) {}
void cell_dump(int16_t, const CELL_REC*) {}
