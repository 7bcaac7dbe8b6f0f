// spc_trig_chart.cpp: the binding of a chart's selection and mode tags to their handlers, at the
// priorities that order them when several change in one pass: the calculation shown first (9),
// then the step through the calculations (10), the keys (11), the mode (12), freeze, clear and zoom
// (13), the chart-info types (18), the time range (19) and the number of subgroups (20).
#include "trig_chart.h"

void trig_bind_chart(SPC_REC* c) {
  if (!c || !c->task) return;
  Dtp_Insert1(c, &c->adhoc_tag.tag, trig_change_adhoc, 12, 1);
  Dtp_Insert1(c, &c->numsubg_tag, trig_change_numsubg, 20, 1);
  Dtp_Insert1(c, &c->loc_tag.tag, trig_change_loc, 11, 1);
  Dtp_Insert1(c, &c->subg_tag.tag, trig_change_subname, 11, 1);
  Dtp_Insert1(c, &c->scroll_tag, trig_scroll_graph, 10, 1);
  Dtp_Insert1(c, &c->clear_tag, trig_clear_chart, 13, 1);
  Dtp_Insert1(c, &c->freeze_tag, trig_freeze_chart, 13, 1);
  Dtp_Insert1(c, &c->zoom_tag, trig_zoom_chart, 13, 1);
  Dtp_Insert1(c, &c->tend_tag, trig_change_time, 19, 1);
  Dtp_Insert1(c, &c->tstart_tag, trig_change_time, 19, 1);
  GINFO_REC* g = c->ginfo;
  if (!g) return;
  for (GINFO_TAG* it = g->infos; it; it = it->next) {
    const KVDTP_WORD w[3] = {reinterpret_cast<KVDTP_WORD>(c), reinterpret_cast<KVDTP_WORD>(g),
                             reinterpret_cast<KVDTP_WORD>(it)};
    Dtp_Insert(c, &it->type_tag.tag, trig_change_chartinfo, 3, w, 18, 1);
  }
  Dtp_Insert2(c, g, &g->type_tag.tag, trig_change_graphname, 9);
  Dtp_Insert2(c, g, &g->name_tag.tag, trig_change_graphdorc, 9);
}
