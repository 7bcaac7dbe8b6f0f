// cell_rec.cpp: the release of a calculation's cell list.
#include <cstdlib>

#include "calc_list.h"
#include "spccell.h"

void cell_free_all(CELL_REC** list) {
  while (list && *list) {
    CELL_REC* c = *list;
    calc_list::unlink(list, c);
    std::free(c);
  }
}
