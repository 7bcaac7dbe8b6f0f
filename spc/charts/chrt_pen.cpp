// chrt_pen.cpp: the chart-style pens of a chart (one per record of its chart style table) and the
// lookup of the pen that draws a pen role of the pens message.
#include <cstdlib>

#include "calc_list.h"
#include "spcchart.h"

namespace {

// The pen kind of a pen role, -1 for a role no pen draws.
int kind_of(int role) {
  switch (role) {
    case 1: return 0;
    case -1: return 1;  // the point of a violating subgroup
    case 2: return 7;
    case 3: return 5;
    case 4: return 6;
    case 5: return 3;
    case 6: return 2;
    case 7: case 8: case 10: case 11: return 8;
    case 9: return 4;
    case 0: return 9;
    default: return -1;
  }
}

}  // namespace

int chrt_find_pen(CHRT_PEN* list, CHRT_PEN** out, int role) {
  const int kind = kind_of(role);
  for (CHRT_PEN* p = list; p && kind >= 0; p = p->next)
    if (p->kind == kind) {
      if (out) *out = p;
      return 0;
    }
  return SPC_NOTFOUND;
}

int chrt_new_pen(CHRT_PEN** list, CHRT_PEN** out) { return calc_list::create(list, out); }

void chrt_free_pen(CHRT_PEN** list, CHRT_PEN* pen) {
  if (calc_list::unlink(list, pen)) std::free(pen);
}
