// chrt_take.cpp: a chart takes its definition: names, mailboxes and tags of the definition header,
// a pen per chart-style record, the graph info with the tags of the chart info, control chart and
// bar chart records, the ad hoc calc tag set of the calc control record and a chart-info tag per
// chart info record. The axes start automatic; a configured fixed range takes them out of it.
#include <strings.h>

#include <cstdlib>
#include <string>

#include "chrt_internal.h"
#include "spcedit.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcrule.h"
#include "spctask.h"

namespace {

// The label is the message's only argument. The result is always -1, so a caller can report and
// fail in one return statement.
int tags_error(SPC_REC* c, const char* label, int msg = 7129, int severity = SPC_SEV_WARN) {
  spc_report(c->task, &c->msg_tag, spc_msg_fmt(msg, {label}), severity);
  return -1;
}

// Only spaces count as blank, so the text "0" is a given value here although it reads as zero.
// chrt_bind_axis depends on that difference.
bool has_text(const std::string& s) { return s.find_first_not_of(' ') != std::string::npos; }

// Runs before the other steps because they use what it stores: control_record compares c->display,
// and the reports go out through c->msg_tag, some with c->chart in their text.
void take_header(SPC_REC* c, const SPCCT_CHARTDEF& h) {
  TASK_REC* t = c->task;
  spc_ct_text(c->session, sizeof c->session, h.session, sizeof h.session);
  spc_ct_text(c->display, sizeof c->display, h.display, sizeof h.display);
  spc_ct_text(c->chart, sizeof c->chart, h.chart, sizeof h.chart);
  c->db_mbx = h.db_mbx;
  c->msg_tag = h.msg_tag;
  c->scroll_tag = h.scroll_tag;
  c->numsubg_tag = h.numsubg_tag;
  c->tstart_tag = h.tstart_tag;
  c->tend_tag = h.tend_tag;
  c->sstart_tag = h.sstart_tag;
  c->send_tag = h.send_tag;
  const uint32_t adhoc = h.adhoc_tag, loc = h.loc_tag, subg = h.subg_tag, plan = h.plan_tag;
  kmap_bind_tv(t, &c->adhoc_tag, &kmap_bool, &adhoc, h.def_adhoc);
  rtdb_bind_text(t, &c->loc_tag, &loc, chrt::text(h.def_loc).c_str());
  rtdb_bind_text(t, &c->subg_tag, &subg, chrt::text(h.def_subg).c_str());
  rtdb_bind_text(t, &c->plan_tag, &plan, chrt::text(h.def_plan).c_str());
}

// Two records of one kind make two pens, and chrt_find_pen then returns whichever comes first in
// the list.
void take_pens(SPC_REC* c, const SPCCT_STYLE_NODE* style) {
  for (const SPCCT_STYLE_NODE* n = style; n; n = n->next) {
    CHRT_PEN* p = nullptr;
    if (chrt_new_pen(&c->pens, &p) != 0) {
      spc_report(c->task, &c->msg_tag, spc_msg_fmt(15410, {"Chart Pen"}), SPC_SEV_CODE);
      // A pen that cannot be created costs the chart that pen only: the remaining records are
      // still taken and chrt_take_def goes on.
      continue;
    }
    // Stored unchecked. The roles of chrt_find_pen map to kinds 0 to 9, so a pen of another kind
    // stays in the list but no role finds it.
    p->kind = n->rec.kind;
    for (int i = 0; i < 3; i++) p->attr[i] = n->rec.attr[i];
  }
}

// The record's tags are split between two owners: freeze, zoom and pan offset go to the chart,
// whose state functions use them without the graph info, while the cursor tag and orientation go
// to the graph info.
void take_ginfo_rec(SPC_REC* c, GINFO_REC* g, const SPCCT_GINFO* r) {
  if (!r) return;
  c->enda_tag = r->enda_tag;
  c->endb_tag = r->endb_tag;
  g->cursor_tag = r->cursor_tag;
  c->freeze_tag = r->freeze_tag;
  c->zoom_tag = r->zoom_tag;
  c->coffset_tag = r->coffset_tag;
  g->orient = r->orient;
  // Only a warning: the fields above have been taken by then and stay in force.
  if (r->use != 1) spc_report(c->task, &c->msg_tag, spc_msg_fmt(7143, {c->chart}), SPC_SEV_WARN);
}

// The control chart record of the chart's display, else the first.
const SPCCT_CHARTCTL* control_record(const SPC_REC* c, const SPCCT_CCTL_NODE* list) {
  // Case is ignored, so a record for "LINE1" serves the display "Line1".
  for (const SPCCT_CCTL_NODE* n = list; n; n = n->next)
    if (strcasecmp(chrt::text(n->rec.display).c_str(), c->display) == 0) return &n->rec;
  // With two records and no match the first one is used. An empty list gives null, which
  // take_control accepts as nothing to take.
  return list ? &list->rec : nullptr;
}

void take_control(SPC_REC* c, GINFO_REC* g, const SPCCT_CHARTCTL* r) {
  if (!r) return;
  TASK_REC* t = c->task;
  const uint32_t lo = r->ylow_tag, hi = r->yhigh_tag, margin = r->ymargin_tag;
  // A result of 0 means a fixed range. The bit is only cleared here, never set, so autoset must
  // hold its starting value before this call.
  if (!chrt_bind_axis(t, &g->ylow_tag, &lo, chrt::text(r->def_ylow).c_str(), &g->yhigh_tag, &hi,
                      chrt::text(r->def_yhigh).c_str()))
    g->autoset &= uint8_t(~GINFO_AUTO_Y);
  rtdb_bind_dbl(t, &g->ymargin_tag, &margin, 100);
  g->edit_tag = r->edit_tag;
  g->edit2_tag = r->stored_tag;
}

// Without a bar record the frequency and histogram axes both stay automatic. With one they are
// decided separately, so a fixed frequency range leaves the histogram axis as it was.
void take_bar(SPC_REC* c, GINFO_REC* g, const SPCCT_BARCTL* r) {
  if (!r) return;
  TASK_REC* t = c->task;
  const uint32_t freq = r->freq_tag, size = r->barsize_tag, flo = r->flow_tag, fhi = r->fhigh_tag, hlo = r->hlow_tag,
                 hhi = r->hhigh_tag, margin = r->margin_tag;
  kmap_bind_tv(t, &g->dfreq_tag, &kmap_bool, &freq, r->def_freq);
  // The default's sign is not checked here; bind_ginfo turns a negative bar size positive during
  // set-up.
  rtdb_bind_dbl(t, &g->barsize_tag, &size, r->def_barsize);
  if (!chrt_bind_axis(t, &g->flow_tag, &flo, chrt::text(r->def_flow).c_str(), &g->fhigh_tag, &fhi,
                      chrt::text(r->def_fhigh).c_str()))
    g->autoset &= uint8_t(~GINFO_AUTO_FREQ);
  if (!chrt_bind_axis(t, &g->hlow_tag, &hlo, chrt::text(r->def_hlow).c_str(), &g->hhigh_tag, &hhi,
                      chrt::text(r->def_hhigh).c_str()))
    g->autoset &= uint8_t(~GINFO_AUTO_HIST);
  g->flow_text = r->flowtxt_tag;
  g->fhigh_text = r->fhightxt_tag;
  g->hlow_text = r->hlowtxt_tag;
  g->hhigh_text = r->hhightxt_tag;
  c->clear_tag = r->clear_tag;
  rtdb_bind_dbl(t, &g->cmargin_tag, &margin, 100);
  spc_ct_text(c->label, sizeof c->label, r->label, sizeof r->label);
}

// The ad hoc calc tag set with its run-rule tag set: 0, or -1 reported.
int take_calc_tags(SPC_REC* c, const SPCCT_CCALCCTL* r) {
  // A missing record is no error: the chart simply gets no tag set from here.
  if (!r) return 0;
  CALC_TAGS* ts = nullptr;
  if (calc_tags_create(&c->calc_tags, &ts) != 0) return tags_error(c, "Adhoc Calc Tags");
  ts->suspend = r->suspend_tag;
  ts->size = r->size_tag;
  // The tags are only stored here. bind_calc_tags attaches the triggers later: trig_calc_limits to
  // this one, mntr_scroll and mntr_select to the rule set's scroll and name tags.
  ts->limits_trig = r->limits_tag;
  ts->lcl = r->lcl_tag;
  ts->ucl = r->ucl_tag;
  ts->centre = r->centre_tag;
  ts->lsl = r->lsl_tag;
  ts->usl = r->usl_tag;
  ts->nominal = r->nominal_tag;
  ts->offset = r->offset_tag;
  ts->scale = r->scale_tag;
  ts->constant = r->cnst_tag;
  RULE_TAGS* rt = nullptr;
  if (mntr_new_ruletags(&ts->rule_tags, &rt) != 0) return tags_error(c, "Run Rule Tags", 15410);
  const uint32_t name = r->rname_tag;
  rtdb_bind_text(c->task, &rt->name_tag, &name, "");
  rt->scroll = r->rscroll_tag;
  rt->enable = r->renable_tag;
  rt->seq = r->rseq_tag;
  rt->filter = r->rfilter_tag;
  return 0;
}

// Stops at the first tag that cannot be created; those made before it remain in g->infos.
int take_infos(SPC_REC* c, GINFO_REC* g, const SPCCT_CINFO_NODE* list) {
  for (const SPCCT_CINFO_NODE* n = list; n; n = n->next) {
    GINFO_TAG* it = nullptr;
    if (ginfo_new_infotag(&g->infos, &it) != 0) return tags_error(c, "Graph Info Control Tags");
    const uint32_t type = n->rec.type_tag;
    kmap_bind_tv(c->task, &it->type_tag, &kmap_calc_type, &type, n->rec.def_type);
    it->out_tag = n->rec.out_tag;
  }
  return 0;
}

}  // namespace

// Binds both ends in either case and returns 1 for an automatic axis, 0 for a fixed one. Without
// tags, the texts "0" and "0" fix the axis, because text was given. With both tags bound the same
// texts leave it automatic, because only a nonzero default counts then.
int chrt_bind_axis(TASK_REC* t, TAG_REF* a, const uint32_t* atag, const char* adef, TAG_REF* b, const uint32_t* btag,
                   const char* bdef) {
  const std::string at = adef ? adef : "", bt = bdef ? bdef : "";
  // Text that is not a number reads as 0, yet it still counts as given text for an end without a
  // tag.
  const double av = std::atof(at.c_str()), bv = std::atof(bt.c_str());
  rtdb_bind_dbl(t, a, atag, av);
  rtdb_bind_dbl(t, b, btag, bv);
  // A null tag pointer counts as unbound, so that end is judged by its text alone.
  const bool a_bound = atag && rtdb_bound(*atag), b_bound = btag && rtdb_bound(*btag);
  // A range given in the configuration is the operator's: the axis is not computed.
  const bool fixed = (!a_bound && has_text(at)) || (!b_bound && has_text(bt)) ||
                     ((a_bound || b_bound) && (av != 0.0 || bv != 0.0));
  return fixed ? 0 : 1;
}

// Returns 0, or -1 at the first step that fails. Nothing is undone on failure: what the earlier
// steps stored stays in the chart. Missing pens and an unexpected use value are reported without
// failing.
int chrt_take_def(CHART_DEF* d, SPC_REC* c) {
  if (!d || !c || !c->task) return -1;
  take_header(c, d->hdr);
  take_pens(c, d->style);
  GINFO_REC* g = nullptr;
  if (ginfo_create(&c->ginfo, &g) != 0) return tags_error(c, "Graph Control Tags", 7129, SPC_SEV_CODE);
  TASK_REC* t = c->task;
  const uint32_t name = d->hdr.dorc_tag, type = d->hdr.type_tag;
  rtdb_bind_text(t, &g->name_tag, &name, chrt::text(d->hdr.def_dorc).c_str());
  kmap_bind_tv(t, &g->type_tag, &kmap_calc_type, &type, d->hdr.def_type);
  take_ginfo_rec(c, g, d->ginfo);
  // Automatic until the configuration fixes an axis; the set-up decides again from the tags.
  g->autoset = GINFO_AUTO_Y | GINFO_AUTO_FREQ | GINFO_AUTO_HIST;
  take_control(c, g, control_record(c, d->cctl));
  take_bar(c, g, d->bar);
  if (edit_take_def(c, g, d) != 0) return -1;
  // The failure has been reported inside take_calc_tags, so it is only passed on.
  if (take_calc_tags(c, d->ccalc) != 0) return -1;
  return take_infos(c, g, d->cinfo);
}
