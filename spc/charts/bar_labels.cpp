// bar_labels.cpp: the axis records, labels and titles a chart sends to the graphics run-time
// (GMSG_BAR_LABELS): the value or labelled-bar axis of a histogram with the cell bounds as labels,
// the labelled bars of a Pareto chart with the names of their characteristics, and the time axis
// of a line chart that has a label object.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chrt_internal.h"
#include "spccell.h"
#include "spcdorc.h"
#include "spctask.h"
#include "spcutil.h"

namespace {

// The title of a chart whose bars are labelled: the graphics run-time shows its own.
constexpr const char* BARS_TITLE = "XXXXXXXXXXXXXXXX";
constexpr size_t TEXT_LEN = sizeof(GMSG_BAR_TEXT::text);

// Copies src into the zero-filled field, cut to its width (no terminator when full).
template <size_t N>
void put_name(char (&field)[N], const char* src) {
  if (src) std::memcpy(field, src, strnlen(src, N));
}

// One GMSG_BAR_LABELS of the chart: the head from the chart's names, the payload given.
int send(SPC_REC* chart, int32_t sub, const void* payload, const char* object) {
  GMSG_BAR_LABEL body;
  std::memset(&body, 0, sizeof body);
  put_name(body.display, chart->display);
  put_name(body.object, object);
  put_name(body.qualifier, chart->qualifier);
  body.sub = sub;
  std::memcpy(body.payload, payload, sizeof body.payload);
  MBXMSG m;
  std::memset(&m, 0, sizeof m);
  m.body = &body;
  m.size = m.len = sizeof body;
  m.SrcTag = chart->task ? chart->task->gmbx : RTDB_UNBOUND;
  m.Type = GMSG_BAR_LABELS;
  m.SrcTsk = chart->task ? int16_t(chart->task->task) : 0;
  // What the graphics run-time does with it is its own business: the result is not looked at.
  chrt_send_gmsg(chart, &m);
  return 0;
}

GMSG_BAR_AXIS axis_of(double end_a, double end_b, double bars, uint16_t mode) {
  GMSG_BAR_AXIS a;
  std::memset(&a, 0, sizeof a);
  a.end_a = end_a;
  a.end_b = end_b;
  a.bars = bars;
  a.mode = mode;
  return a;
}

// Decimals of the histogram's labels: those of the first cell's upper bound as "%9g" writes it,
// at most 5.
int label_decimals(double high) {
  char b[40];
  std::snprintf(b, sizeof b, "%9g", high);
  const char* dot = std::strchr(b, '.');
  if (!dot) return 0;
  return std::min(int(std::strlen(dot + 1)), 5);
}

void bound_label(char (&buf)[TEXT_LEN + 1], int decimals, double v) {
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
}

// Labels are numbered from the left of the display: orientations 1 and 2 run from the last bar.
struct LabelIndex {
  int16_t at, step;
};
LabelIndex first_index(const GINFO_REC* g, int ncells) {
  if (g->orient == 1 || g->orient == 2) return {int16_t(ncells), -1};
  return {0, 1};
}

void hist_labels(SPC_REC* chart, const GINFO_REC* g, const CELL_REC* cells, int n, double last_time,
                 double first_time, const char* object) {
  GMSG_BAR_AXIS a = axis_of(first_time, last_time, double(n), GMSG_AXIS_VALUE);
  if (!rtdb_bound(g->type_tag.tag)) {
    // A value axis from the lowest bound to the highest.
    bar_send_axis(chart, &a, object);
    bar_send_title(chart, nullptr, object);
    if (cells) {
      const CELL_REC* last = cells;
      while (last->next) last = last->next;
      a.end_b = cells->low;
      a.end_a = last->high;
    }
    bar_send_axis(chart, &a, object);
    return;
  }
  a.mode = GMSG_AXIS_BARS;
  bar_send_axis(chart, &a, object);
  bar_send_title(chart, BARS_TITLE, object);
  if (!cells) return;
  const int d = label_decimals(cells->high);
  LabelIndex ix = first_index(g, n);
  char buf[TEXT_LEN + 1];
  for (const CELL_REC* e = cells; e; e = e->next) {
    // The cells of an empty range other than the last have no bounds to show.
    if (e->low == 0 && e->high == 0 && e->next) buf[0] = '\0';
    else bound_label(buf, d, e->low);
    bar_send_label(chart, ix.at, buf, object);
    ix.at = int16_t(ix.at + ix.step);
    if (!e->next) {
      bound_label(buf, d, e->high);
      bar_send_label(chart, ix.at, buf, object);
    }
  }
}

void pareto_labels(SPC_REC* chart, const GINFO_REC* g, const CELL_REC* cells, int n, double last_time,
                   double first_time, const char* object) {
  GMSG_BAR_AXIS a = axis_of(first_time, last_time, double(n), GMSG_AXIS_BARS);
  bar_send_axis(chart, &a, object);
  bar_send_title(chart, BARS_TITLE, object);
  LabelIndex ix = first_index(g, n);
  for (const CELL_REC* e = cells; e; e = e->next) {
    const DORC_REC* d = dorc_find_id(chart->dorc, DORC_CHAR, e->id);
    bar_send_label(chart, ix.at, d ? d->name : "", object);
    ix.at = int16_t(ix.at + ix.step);
  }
}

void time_labels(SPC_REC* chart, const GINFO_REC* g, double last_time, double first_time, const char* object) {
  GMSG_BAR_AXIS a = axis_of(0, 0, 1.0, GMSG_AXIS_TIME);
  bar_send_axis(chart, &a, object);
  bar_send_title(chart, nullptr, object);
  int32_t last_local = 0, first_local = 0;
  spc_time2str(time_t(last_time), nullptr, &last_local);
  spc_time2str(time_t(first_time), nullptr, &first_local);
  const bool reversed = g->orient == 1 || g->orient == 2;
  if (rtdb_bound(chart->endb_tag)) a.end_b = reversed ? last_local : first_local;
  if (rtdb_bound(chart->enda_tag)) a.end_a = reversed ? first_local : last_local;
  bar_send_axis(chart, &a, object);
  if (g->orient <= 3) {
    TASK_REC* t = chart->task;
    spc_write_time_tag(t, &chart->sstart_tag, 11050, time_t(last_time));
    spc_write_time_tag(t, &chart->send_tag, 11049, time_t(first_time));
  }
}

}  // namespace

int bar_send_axis(SPC_REC* chart, const GMSG_BAR_AXIS* axis, const char* object) {
  if (!chart || !axis) return -1;
  send(chart, GMSG_BAR_AXISREC, axis, object);
  return send(chart, GMSG_BAR_COPY, axis, object);
}

int bar_send_label(SPC_REC* chart, int16_t index, const char* text, const char* object) {
  if (!chart) return -1;
  GMSG_BAR_TEXT p;
  std::memset(&p, 0, sizeof p);
  p.index = index;
  put_name(p.text, text);
  send(chart, GMSG_BAR_LABELTEXT, &p, object);
  return send(chart, GMSG_BAR_COPY, &p, object);
}

int bar_send_title(SPC_REC* chart, const char* text, const char* object) {
  if (!chart) return -1;
  GMSG_BAR_TITLE p;
  std::memset(&p, 0, sizeof p);
  const bool none = !text || !*text;
  if (!none) put_name(p.text, text);
  return send(chart, none ? GMSG_BAR_NOTITLE : GMSG_BAR_TITLETEXT, &p, object);
}

int bar_send_labels(SPC_REC* chart, double last_time, double first_time) {
  GINFO_REC* g = chart ? chart->ginfo : nullptr;
  CALC_REC* c = g ? g->calc : nullptr;
  if (!c || !chart->task) return -1;
  const char* object = chart->label;
  const int n = cell_count(c->cells);
  switch (ginfo_chart_class(c->type)) {
    case GINFO_BAR:
      if (c->type == CALC_HIST) hist_labels(chart, g, c->cells, n, last_time, first_time, object);
      else pareto_labels(chart, g, c->cells, n, last_time, first_time, object);
      return 0;
    case GINFO_LINE:
      // Only a display with a label object shows a time axis.
      if (object[0]) time_labels(chart, g, last_time, first_time, object);
      return 0;
    default: return 0;
  }
}
