// edit_session.cpp: the edit session on a chart's raw data: opened, and closed with or without
// storing what the operator typed into the page's rows and the note. The edits-stored tag tells
// the operator whether everything the session was to store is stored.
#include "edit_internal.h"
#include "spckmap.h"
#include "spcmsg.h"

int edit_begin(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !chart->task || !g || !g->data) return -1;
  DATA_CTRL* d = g->data;
  if (g->edit == 1) {
    spc_report(chart->task, &chart->msg_tag, "Already in Edit Session, Changes Discarded", SPC_SEV_WARN);
    edit_show_page(chart, g, d->page);
  } else {
    d->stored = 0;
    d->failed = 0;
  }
  g->edit = 1;
  kmap_write_tag(chart->task, &g->edit_tag, &kmap_bool, 1, edit::OPTS, 11045);
  return 0;
}

int edit_end(SPC_REC* chart, GINFO_REC* g, int32_t store) {
  if (!chart || !chart->task || !g) return -1;
  TASK_REC* t = chart->task;
  DATA_CTRL* d = g->data;
  const bool open = g->edit == 1 && d;
  if (!open) {
    spc_report(t, &chart->msg_tag, spc_msg_text(7504), SPC_SEV_WARN);
  } else {
    if (store == 1) {
      edit_store_page(chart, g);
      edit_store_note(chart, g);
    }
    // What paging stored during the session is recomputed too, whether or not the end stores.
    if (d->stored > 0) edit::apply_marks(chart, edit::cursor_subg(g));
  }
  g->edit = 0;
  if (store == 1) {
    // YES only when an open session stored all it was to store; a failure, a refusal or no
    // session at all gives NO.
    const int32_t ok = open && d->failed == 0 ? 1 : 0;
    kmap_write_tag(t, &g->edit2_tag, &kmap_bool, ok, edit::OPTS | RTDB_FORCED, 11071);
  }
  kmap_write_tag(t, &g->edit_tag, &kmap_bool, 0, edit::OPTS, 11045);
  return 0;
}
