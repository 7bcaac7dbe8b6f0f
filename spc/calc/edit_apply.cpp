// edit_apply.cpp: after an edit session stored, every chart on the same transactions takes the
// edits in: a subgroup whose values changed is computed again under the limits it was computed
// with, a new note goes to the same subgroup of the charts of the same calculation, and a chart
// whose calculation shown changed is redrawn (one whose cursor's aux values changed only shows its
// cursor again). The other graph tasks see the edits only in the history tables.
#include <cstdio>

#include "edit_internal.h"
#include "spccause.h"
#include "spcmsg.h"
#include "spcpens.h"
#include "spcstat.h"

namespace {

// The edited subgroup's note into another chart's subgroup (none: its note goes too).
void copy_note(SPC_REC* to, SUBG_CALC* s, const SUBG_CALC* from) {
  const CAUSE_REC* src = from->causes;
  if (!src) {
    cause_free_all(&s->causes);
    return;
  }
  CAUSE_REC* dst = s->causes;
  if (!dst && cause_new(&s->causes, &dst) != 0) return;
  dst->code_id = src->code_id;
  dst->class_id = src->class_id;
  dst->assignable = src->assignable;
  std::snprintf(dst->note, sizeof dst->note, "%s", src->note);
  // The name entry is the chart's own: each chart keeps its map.
  dst->code = cause_find(to, CAUSE_KIND_CODE, dst->code_id);
}

bool same_subgroup(const SPC_REC* o, const CALC_REC* c, const SUBG_CALC* s, const SPC_REC* echart,
                   const SUBG_CALC* e) {
  const CALC_REC* ec = e->owner;
  return s != e && o->loc_id_used == echart->loc_id_used && o->subg_id == echart->subg_id && ec &&
         c->type == ec->type && c->dorc_id == ec->dorc_id && s->last_tran == e->last_tran;
}

}  // namespace

namespace edit {

void apply_marks(SPC_REC* chart, SUBG_CALC* e) {
  TRAN_INST* inst = chart ? chart->tinst : nullptr;
  if (!inst) return;
  const bool note = e && (e->marks & SUBG_EDIT_NOTE);
  for (SPC_REC* o = spc_obj_list; o; o = o->next) {
    if (o->tinst != inst) continue;
    GINFO_REC* g = o->ginfo;
    bool redraw = false, cursor = false;
    for (CALC_REC* c = o->calcs; c; c = c->next) {
      const bool shown = g && g->calc == c;
      for (SUBG_CALC* s = c->subgs; s; s = s->next) {
        if (s->marks & SUBG_EDIT_VALUES) {
          CALC_HIST_REC h;
          subg_to_hist(s, &h);
          stat_calc_with_hist(s, &h, 1, 0);
          redraw = redraw || shown;
        }
        if ((s->marks & SUBG_EDIT_AUX) && g && s == g->cur_subg) cursor = true;
        if (note && same_subgroup(o, c, s, chart, e)) {
          copy_note(o, s, e);
          redraw = redraw || shown;
        }
        if (s != e) s->marks = 0;
      }
    }
    if (redraw) {
      spc_trace(spc_text_fmt("Edits applied: chart %s redrawn", {o->chart}), SPC_SEV_TEST);
      disp_refresh(o);
    } else if (cursor && g) {
      spc_trace(spc_text_fmt("Edits applied: chart %s shows its cursor again", {o->chart}), SPC_SEV_TEST);
      edit_show_cursor(o, g);
    }
  }
  if (e) e->marks = 0;
}

}  // namespace edit

void edit_apply_marks(SUBG_CALC* edited) { edit::apply_marks(edit::chart_of(edited), edited); }
