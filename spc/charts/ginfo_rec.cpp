// ginfo_rec.cpp: the graph info of a chart: creation with its tags unbound, release, its
// chart-info tags, showing a calculation (or none) in its tags, and the classes and names of the
// calculation types a chart can show.
#include <cstdlib>
#include <initializer_list>

#include "calc_list.h"
#include "spccalc.h"
#include "spcedit.h"
#include "spcginfo.h"
#include "spckmap.h"
#include "spcobj.h"
#include "spctask.h"

namespace {

constexpr int OPTS = RTDB_OWN;

// Ties each tag reference to the field of g passed beside it, together with the field's KV type.
void init_tags(GINFO_REC* g) {
  rtdb_init_ref(&g->name_tag, g->name, KV_MESSAGE, 16, 11043);
  rtdb_init_ref(&g->type_tag, &g->type, KV_ANALOG, 0, 11054);
  rtdb_init_ref(&g->ylow_tag, &g->ylow, KV_FLOAT, 0, 11057);
  rtdb_init_ref(&g->yhigh_tag, &g->yhigh, KV_FLOAT, 0, 11056);
  rtdb_init_ref(&g->ymargin_tag, &g->ymargin, KV_ANALOG, 0, 11058);
  rtdb_init_ref(&g->dfreq_tag, &g->dfreq, KV_ANALOG, 0, 11028);
  rtdb_init_ref(&g->flow_tag, &g->flow, KV_LONG, 0, 11030);
  rtdb_init_ref(&g->fhigh_tag, &g->fhigh, KV_LONG, 0, 11029);
  rtdb_init_ref(&g->hlow_tag, &g->hlow, KV_FLOAT, 0, 11035);
  rtdb_init_ref(&g->hhigh_tag, &g->hhigh, KV_FLOAT, 0, 11032);
  rtdb_init_ref(&g->cmargin_tag, &g->cmargin, KV_ANALOG, 0, 11037);
  rtdb_init_ref(&g->barsize_tag, &g->barsize, KV_ANALOG, 0, 11012);
  // These seven are bare tag ids without a value field in the record, so they are marked unbound
  // by hand; ginfo_bind_calc tests them with rtdb_bound before it writes.
  for (uint32_t* t : {&g->cursor_tag, &g->edit_tag, &g->edit2_tag, &g->flow_text, &g->fhigh_text, &g->hlow_text,
                      &g->hhigh_text})
    *t = RTDB_UNBOUND;
  g->ymargin = g->cmargin = 100;
}

}  // namespace

// On failure *out is left as it was.
int ginfo_create(GINFO_REC** list, GINFO_REC** out) {
  if (!list || !out) return -1;
  GINFO_REC* g = nullptr;
  if (calc_list::create(list, &g) != 0) return -1;
  init_tags(g);
  *out = g;
  return 0;
}

// Frees nothing unless calc_list::unlink confirms the removal. Both loops pass the list head as
// the element to free, so they end only because each callee takes that element off the list. The
// record goes last, since it holds both heads.
void ginfo_free(GINFO_REC** list, GINFO_REC* g) {
  if (!calc_list::unlink(list, g)) return;
  while (g->infos) ginfo_free_infotag(&g->infos, g->infos);
  while (g->data) edit_free_datactrl(&g->data, g->data);
  std::free(g);
}

// The output tag starts unbound, and ginfo_update skips the entry until it is bound.
int ginfo_new_infotag(GINFO_TAG** list, GINFO_TAG** out) {
  GINFO_TAG* it = nullptr;
  if (calc_list::create(list, &it) != 0) return -1;
  rtdb_init_ref(&it->type_tag, &it->type, KV_ANALOG, 0, 11081);
  it->out_tag = RTDB_UNBOUND;
  *out = it;
  return 0;
}

void ginfo_free_infotag(GINFO_TAG** list, GINFO_TAG* it) {
  if (calc_list::unlink(list, it)) std::free(it);
}

// Only shows the calculation in the tags and computes nothing. A null c is valid and clears the
// display.
int ginfo_bind_calc(SPC_REC* chart, CALC_REC* c, GINFO_REC* g) {
  if (!chart || !g || !chart->task) return -1;
  TASK_REC* t = chart->task;
  // The first calc tag set of the chart is the ad hoc one: it shows the calculation shown.
  CALC_TAGS* adhoc = chart->calc_tags;
  // With a calculation only type and name are written; axis limits, frequencies and margins are
  // not touched in this branch.
  if (c) {
    kmap_write_tv(t, &g->type_tag, &kmap_calc_type, c->type, RTDB_BOTH, OPTS);
    rtdb_put_text(t, &g->name_tag, c->name, RTDB_BOTH, OPTS);
  } else {
    // Numeric tags get an empty text too, not 0, the same sign for no value that ginfo_update
    // writes.
    for (TAG_REF* r : {&g->type_tag, &g->name_tag, &g->ylow_tag, &g->yhigh_tag, &g->flow_tag, &g->fhigh_tag,
                       &g->hlow_tag, &g->hhigh_tag})
      rtdb_put_text(t, r, "", RTDB_BOTH, OPTS);
    const struct {
      uint32_t* tag;
      int name;
    } texts[] = {{&g->cursor_tag, 11042}, {&g->edit_tag, 11045}, {&g->edit2_tag, 11045}, {&g->flow_text, 11031},
                 {&g->fhigh_text, 11034}, {&g->hlow_text, 11036}, {&g->hhigh_text, 11033}};
    for (const auto& x : texts)
      if (rtdb_bound(*x.tag)) rtdb_write_text(t, x.tag, "", OPTS, x.name);
    // Margins return to 100, the value init_tags gives them, instead of going blank.
    rtdb_put_dbl(t, &g->ymargin_tag, 100, RTDB_BOTH, OPTS);
    rtdb_put_dbl(t, &g->cmargin_tag, 100, RTDB_BOTH, OPTS);
  }
  if (adhoc) calc_bind_tags(chart, c, adhoc);
  if (rtdb_bound(chart->scroll_tag)) rtdb_write_text(t, &chart->scroll_tag, "", OPTS, 11052);
  // Kept for ginfo_update, which reads the calculation from here and writes empty texts when it is
  // null.
  g->calc = c;
  return 0;
}

// The range tests rely on the numeric order of the CALC_ constants: a type inserted between
// CALC_XBARR and CALC_CPK becomes a line chart without a change here. CALC_MODE and CALC_MEDIAN
// are tested by themselves.
int ginfo_chart_class(int16_t type) {
  if ((type >= CALC_XBARR && type <= CALC_CPK) || type == CALC_MODE || type == CALC_MEDIAN) return GINFO_LINE;
  if (type >= CALC_HIST && type <= CALC_PARETO_DEFECTS) return GINFO_BAR;
  return GINFO_NONE;
}

int16_t ginfo_type_name(int16_t type, char* buf, int size) {
  // Emptied first, so a type that no chart can show leaves an empty text along with the -1.
  if (buf && size > 0) buf[0] = '\0';
  if (ginfo_chart_class(type) == GINFO_NONE) return -1;
  // A size of 0 or less becomes a null buffer of length 0; cast directly, -1 would turn into
  // 65535.
  return calc_type_dorc(type, size > 0 ? buf : nullptr, uint16_t(size > 0 ? size : 0));
}
