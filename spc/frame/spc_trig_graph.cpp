// spc_trig_graph.cpp: the operator's triggers of what a chart shows: the calculation shown, chosen
// by its type and its name or stepped through, and the calculation type of each chart-info value.
// A chart with a plan only chooses among the plan's calculations; a chart without one shows one
// calculation, which the type and name tags change and reload.
#include <cstdio>
#include <string>

#include "spccalc.h"
#include "spckmap.h"
#include "trig_chart.h"

using namespace trig_chart;

namespace {

struct GraphWords {
  SPC_REC* chart;
  GINFO_REC* g;
};

// The user words {chart, graph info, ...}; false after 5007 or without a task, tag or value.
bool graph_of(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, int need, const char* who,
              GraphWords* out) {
  SPC_REC* c = chart_of(elem, value, nwords, words, need, who);
  if (!c) return false;
  *out = GraphWords{c, reinterpret_cast<GINFO_REC*>(words[1])};
  return true;
}

void show_type(SPC_REC* c, GINFO_REC* g) {
  kmap_write_tv(c->task, &g->type_tag, &kmap_calc_type, g->type, RTDB_BOTH, OPTS);
}

void show_name(SPC_REC* c, GINFO_REC* g, const char* name) {
  rtdb_put_text(c->task, &g->name_tag, name, RTDB_BOTH, OPTS);
}

void refused_type(SPC_REC* c, KVDTP_TAG* elem, KVDTP_VALUE* value, int name) {
  char text[18] = "";
  rtdb_conv_text(c->task, uint16_t(elem->kind), value, name, text, int(sizeof text));
  report(c, spc_msg_fmt(7302, {std::string(text)}), SPC_SEV_WARN);
}

// A chart with a plan and ad hoc, its calculation suspended: the change waits for the resume.
bool collect_pending(SPC_REC* c, CALC_REC* cur, uint8_t bits) {
  if (!c->adhoc || !cur || !cur->suspend) return false;
  cur->pending |= bits;
  return true;
}

void show(SPC_REC* c, GINFO_REC* g, CALC_REC* calc) {
  g->calc = calc;
  chrt_refresh(c);
}

// The one calculation of a chart without a plan takes another type; what it shows is looked up
// again at the reload.
void retype(SPC_REC* c, GINFO_REC* g, CALC_REC* cur, int16_t type) {
  // The id of an item is an id of its own master table: another data kind finds it again by name.
  if (calc_type_dorc(type, nullptr, 0) != calc_type_dorc(cur->type, nullptr, 0)) cur->dorc_id = -1;
  cur->type = type;
  cur->inst_id = -1;
  if (cur->hist) cur->hist->hist_id = -1;
  if (ginfo_chart_class(type) == GINFO_BAR) {
    calc_set_size(c, cur, g->barsize);
    if (type != CALC_HIST) {
      cur->dorc_id = -1;
      std::snprintf(cur->name, sizeof cur->name, "%s", "*");
    }
  } else {
    cur->size = 0;
  }
  chrt_reload(c);
}

}  // namespace

void trig_change_graphname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  GraphWords w{};
  if (!graph_of(elem, value, nwords, words, 2, "trig_change_graphname", &w)) return;
  SPC_REC* c = w.chart;
  GINFO_REC* g = w.g;
  int32_t id = -1;
  char key[18] = "";
  if (kmap_read_val(c->task, uint16_t(elem->kind), &kmap_calc_type, value, 11054, &id) != 0 ||
      ginfo_type_name(int16_t(id), key, int(sizeof key)) == -1) {
    refused_type(c, elem, value, 11054);
    show_type(c, g);
    return;
  }
  const int16_t type = int16_t(id);
  CALC_REC* cur = g->calc;
  if (!c->plan[0]) {
    // Nothing to retype: the tag shows what the chart shows.
    if (!cur) return show_type(c, g);
    return retype(c, g, cur, type);
  }
  char name[18] = "";
  rtdb_get_text(c->task, &g->name_tag, RTDB_BOTH, name, int(sizeof name));
  if (collect_pending(c, cur, CALC_PEND_SUBGS)) return;
  CALC_REC* found = calc_find(c->calcs, type, name);
  if (!found) found = calc_find(c->calcs, type, nullptr);
  if (found) return show(c, g, found);
  report(c, spc_msg_fmt(7523, {std::string(key)}), SPC_SEV_WARN);
  show_type(c, g);
}

void trig_change_graphdorc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  GraphWords w{};
  if (!graph_of(elem, value, nwords, words, 2, "trig_change_graphdorc", &w)) return;
  SPC_REC* c = w.chart;
  GINFO_REC* g = w.g;
  end_edit(c);
  char name[17] = "";
  rtdb_conv_text(c->task, uint16_t(elem->kind), value, 11043, name, int(sizeof name));
  CALC_REC* cur = g->calc;
  if (!c->plan[0]) {
    if (!cur) return show_name(c, g, "");
    // A Pareto chart counts every characteristic ("*"): it has no name to change.
    if (ginfo_chart_class(cur->type) == GINFO_BAR && cur->type != CALC_HIST) return show_name(c, g, cur->name);
    cur->dorc_id = -1;
    if (cur->hist) cur->hist->hist_id = -1;
    std::snprintf(cur->name, sizeof cur->name, "%s", name);
    chrt_reload(c);
    return;
  }
  if (collect_pending(c, cur, CALC_PEND_RULES | CALC_PEND_STATS)) return;
  CALC_REC* found = calc_find(c->calcs, cur ? cur->type : g->type, name);
  if (!found) found = calc_find(c->calcs, CALC_ANY_TYPE, name);
  if (found) return show(c, g, found);
  // The chart shows nothing, its tags say so.
  report(c, spc_msg_fmt(7523, {std::string(name)}), SPC_SEV_WARN);
  show(c, g, nullptr);
}

void trig_change_chartinfo(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  GraphWords w{};
  if (!graph_of(elem, value, nwords, words, 3, "trig_change_chartinfo", &w)) return;
  SPC_REC* c = w.chart;
  GINFO_TAG* it = reinterpret_cast<GINFO_TAG*>(words[2]);
  int32_t id = -1;
  if (kmap_read_val(c->task, uint16_t(elem->kind), &kmap_calc_type, value, 11081, &id) != 0) {
    refused_type(c, elem, value, 11081);
    kmap_write_tv(c->task, &it->type_tag, &kmap_calc_type, it->type, RTDB_BOTH, OPTS);
    return;
  }
  it->type = int16_t(id);
  ginfo_update(c, w.g);
}

void trig_scroll_graph(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_scroll_graph");
  if (!c) return;
  double v = 0;
  rtdb_conv_dbl(c->task, uint16_t(elem->kind), value, 11052, &v);
  GINFO_REC* g = c->ginfo;
  if (!(v > 0 || v < 0) || !g) return;
  end_edit(c);
  if (!g->calc) {
    // No step from nothing: the first calculation is shown; without any the tag keeps its value.
    if (!c->calcs) return report(c, spc_msg_text(7521), SPC_SEV_WARN);
    return show(c, g, c->calcs);
  }
  show(c, g, calc_step(c, g->calc, v < 0 ? -1 : 1));
  rtdb_write_dbl(c->task, &elem->tag, 0, OPTS, 11052);
}
