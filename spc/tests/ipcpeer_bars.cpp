// ipcpeer_bars.cpp: the bar-chart commands of the IPC peer (ipcpeer_bars.h).
//   bars CHART   the cells of the chart's current calculation built (cell_build) and its axes
//                and labels sent (bar_display): "= BUILD DISPLAY TYPE ylow..yhigh CELLS", CELLS
//                "count:low..high" of a histogram or "NAME=count" of a Pareto chart, in order
//   cells CHART  the cells as they are, in the same form: "= TYPE CELLS"
#include "ipcpeer_bars.h"

#include <strings.h>

#include <cstdio>

#include "spccalc.h"
#include "spccell.h"
#include "spcchart.h"
#include "spcdorc.h"

namespace {

std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.10g", v);
  return b;
}

// " count:low..high" or " NAME=count" per cell.
std::string cells_of(const SPC_REC* chart, const CALC_REC* c) {
  std::string s;
  for (const CELL_REC* e = c->cells; e; e = e->next) {
    if (c->type == CALC_HIST) {
      s += " " + std::to_string(e->count) + ":" + num(e->low) + ".." + num(e->high);
    } else {
      const DORC_REC* d = dorc_find_id(chart->dorc, DORC_CHAR, e->id);
      s += " " + (d ? std::string(d->name) : std::to_string(e->id)) + "=" + std::to_string(e->count);
    }
  }
  return s;
}

}  // namespace

bool bar_command(TASK_REC*, const std::string& cmd, std::istringstream& in, std::string* answer) {
  if (cmd != "bars" && cmd != "cells") return false;
  std::string name;
  in >> name;
  SPC_REC* c = nullptr;
  for (SPC_REC* o = spc_obj_list; o && !c; o = o->next)
    if (o->kind == SPC_KIND_CHART && strcasecmp(o->chart, name.c_str()) == 0) c = o;
  CALC_REC* calc = c && c->ginfo ? c->ginfo->calc : nullptr;
  if (!calc) {
    *answer = c ? "no calculation" : "no such chart";
    return true;
  }
  if (cmd == "cells") {
    *answer = std::to_string(calc->type) + cells_of(c, calc);
    return true;
  }
  const int built = cell_build(c, c->ginfo);
  const int shown = bar_display(c);
  const GINFO_REC* g = c->ginfo;
  *answer = std::to_string(built) + " " + std::to_string(shown) + " " + std::to_string(calc->type) + " " +
            num(g->ylow) + ".." + num(g->yhigh) + cells_of(c, calc);
  return true;
}
