// A chart as the graphics run-time keeps it: rebuilt from the codes of the pens messages (a redraw
// from code 1 to code 10 replaces the chart shown, code 8 adds a point), and its label object's
// axis, labels and title from the bar-label messages.
#include <cmath>
#include <cstring>

#include "chartsim.h"

namespace {

void trim(CS_VIEW* v) {
  const size_t w = cs_window(*v);
  while (v->sets.size() > w) v->sets.pop_front();
}

// A code that belongs to a redraw came while none was under way: it begins one.
void begin_if_needed(CS_CHART* c, const char* what, std::string* note) {
  if (c->building) return;
  *note = std::string(what) + " without a redraw begun";
  c->building = true;
  c->build = CS_VIEW();
}

std::string number(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

size_t cs_window(const CS_VIEW& v) {
  if (!v.have_points || !std::isfinite(v.points) || v.points < 0 || v.points >= double(CS_MAX_SHOWN)) return CS_MAX_SHOWN;
  return size_t(v.points) + 1;
}

bool cs_is_bar(const CS_VIEW& v) {
  if (!v.have_setup) return false;
  const uint16_t a = v.setup.pen[1].attr;
  return !(a & 0x80) && (a & 0x20);
}

bool cs_violated(const CS_SET& s) {
  const CS_PEN& p = s.pen[1];
  return p.attr != 0 && (p.colour == 0 || !(p.attr & 0x80));
}

const char* cs_role(int pen) {
  static const char* const roles[CS_PENS] = {"pen0", "statistic", "lsl", "usl",    "nominal", "centre",
                                             "ucl",  "ucl-z",     "ucl-2z", "lcl", "lcl+z",   "lcl+2z"};
  return pen >= 0 && pen < CS_PENS ? roles[pen] : "?";
}

int cs_apply_pens(CS_CHART* c, const CS_MSG& m, long seq, std::string* note) {
  note->clear();
  if (m.kind == CS_MSG_POINTS) {
    begin_if_needed(c, "the number of points", note);
    c->build.have_points = true;
    c->build.points = m.points;
    trim(&c->build);
    return CS_KEPT;
  }
  if (m.kind != CS_MSG_PENS || m.sets.empty()) return CS_KEPT;
  switch (m.code) {
    case GMSG_CODE_BEGIN:
      c->building = true;
      c->build = CS_VIEW();
      return CS_KEPT;
    case GMSG_CODE_SETUP:
      begin_if_needed(c, "the set-up", note);
      c->build.have_setup = true;
      c->build.setup = m.sets[0];
      return CS_KEPT;
    case GMSG_CODE_DONE:
      // Its set repeats the last point of the history: the chart has it already.
      begin_if_needed(c, "history complete", note);
      c->shown = std::move(c->build);
      c->build = CS_VIEW();
      trim(&c->shown);
      c->building = false;
      c->complete = true;
      c->redraws++;
      c->seq = seq;
      return CS_DRAWN;
    case GMSG_CODE_POINT:
      if (!c->complete) *note = "a new point before the first complete redraw";
      c->shown.sets.push_back(m.sets[0]);
      trim(&c->shown);
      c->updates++;
      c->seq = seq;
      return CS_UPDATED;
    default:  // a batch of history sets
      begin_if_needed(c, "history", note);
      for (const CS_SET& s : m.sets) {
        c->build.sets.push_back(s);
        trim(&c->build);
      }
      return CS_KEPT;
  }
}

void cs_apply_label(CS_LABELS* l, const CS_MSG& m, int* of, bool* same) {
  *of = 0;
  *same = false;
  int32_t sub = m.sub;
  if (sub == GMSG_BAR_COPY) {
    if (l->last_sub == GMSG_BAR_AXISREC || l->last_sub == GMSG_BAR_LABELTEXT) {
      *of = l->last_sub;
      *same = std::memcmp(l->last_payload, m.payload, sizeof m.payload) == 0;
    }
    // A copy that is not one changes nothing; a copy of the one before is taken as it.
    sub = *same ? *of : 0;
  }
  switch (sub) {
    case GMSG_BAR_AXISREC:
      l->have_axis = true;
      l->axis = cs_label_axis(m.payload);
      l->text.clear();
      break;
    case GMSG_BAR_LABELTEXT: l->text[cs_label_index(m.payload)] = cs_label_text(m.payload); break;
    case GMSG_BAR_TITLETEXT:
      l->have_title = true;
      l->title = cs_label_text(m.payload);
      break;
    case GMSG_BAR_NOTITLE:
      l->have_title = false;
      l->title.clear();
      break;
    default: break;
  }
  l->last_sub = m.sub;
  std::memcpy(l->last_payload, m.payload, sizeof m.payload);
}

std::string cs_summary(const CS_CHART& c) {
  const CS_VIEW& v = c.shown;
  const bool bar = cs_is_bar(v);
  int violations = 0;
  if (!bar)
    for (const CS_SET& s : v.sets) violations += cs_violated(s) ? 1 : 0;
  std::string limits;
  if (!v.sets.empty() && !bar) {
    const CS_SET& last = v.sets.back();
    for (int p = 0; p < CS_PENS; p++) {
      if (p == 1 || last.pen[p].attr == 0) continue;
      limits += (limits.empty() ? "" : ",") + std::string(cs_role(p)) + ":" + number(last.pen[p].value);
    }
  }
  return "DRAWN display=" + c.display + " chart=" + c.chart + " qualifier=" + c.qualifier +
         " kind=" + (bar ? "bar" : "line") + " points=" + (v.have_points ? number(v.points) : "-") +
         " shown=" + std::to_string(v.sets.size()) + " violations=" + std::to_string(violations) +
         " limits=" + (limits.empty() ? "-" : limits) + " seq=" + std::to_string(c.seq);
}
