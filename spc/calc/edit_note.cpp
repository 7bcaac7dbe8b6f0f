// edit_note.cpp: the note of the cursor's subgroup as the operator typed it (comment, cause code
// and cause class) stored as its row of MEAS_NOTE or INSP_NOTE. A cause is resolved against the
// configured and the external causes first; one that cannot be resolved, and any note of an ad hoc
// chart (whose points are no stored subgroups), is refused and the note in force shown again.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "edit_internal.h"
#include "spccause.h"
#include "spchist.h"
#include "spcmsg.h"

namespace {

std::string trimmed(const char* s) {
  std::string v(s);
  const size_t a = v.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return v.substr(a, v.find_last_not_of(' ') - a + 1);
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool read_tag(TASK_REC* t, const uint32_t* tag, int name, char* buf, int size) {
  return rtdb_bound(*tag) && rtdb_read_text(t, tag, name, buf, size) == 0;
}

// The note in force.
struct Note {
  int16_t code = 0, cls = 0;
  std::string comment, code_text, class_text;
};

void show_old(SPC_REC* chart, DATA_CTRL* d, const Note& old, bool comment) {
  TASK_REC* t = chart->task;
  if (comment) edit::put_text(t, &d->comment_tag, old.comment.c_str(), 11060);
  edit::put_text(t, &d->cause_tag, old.code_text.c_str(), 11039);
  if (rtdb_bound(d->class_tag.tag)) rtdb_put_text(t, &d->class_tag, old.class_text.c_str(), RTDB_BOTH, edit::OPTS);
}

int refused(SPC_REC* chart, const char* text) {
  spc_report(chart->task, &chart->msg_tag, text, SPC_SEV_WARN);
  edit::store_failed(chart);
  return 0;
}

}  // namespace

int edit_store_note(SPC_REC* chart, GINFO_REC* g) {
  if (!chart || !chart->task || !g || !g->data || !g->calc) return 0;
  TASK_REC* t = chart->task;
  DATA_CTRL* d = g->data;
  SUBG_CALC* s = edit::cursor_subg(g);
  if (!s) return 0;
  char comment_buf[56] = "", cause_buf[17] = "", class_buf[17] = "";
  const bool got_comment = read_tag(t, &d->comment_tag, 11060, comment_buf, sizeof comment_buf);
  const bool got_cause = read_tag(t, &d->cause_tag, 11039, cause_buf, sizeof cause_buf);
  if (!got_comment && !got_cause) {
    spc_trace("Could not read comment, cause, class tags", SPC_SEV_CODE);
    return 0;
  }
  if (rtdb_get_text(t, &d->class_tag, RTDB_BOTH, class_buf, sizeof class_buf) != 0) class_buf[0] = '\0';
  const std::string comment = trimmed(comment_buf), cause = trimmed(cause_buf), cls = trimmed(class_buf);
  CAUSE_REC* cr = s->causes;
  Note old;
  if (!cr) {
    spc_trace(spc_text_fmt("new cause %s, class %s, comment %s", {cause, cls, comment}), SPC_SEV_TEST);
    if (cause.empty() && comment.empty()) {
      spc_trace("No prev. history; empty comment, cause tags", SPC_SEV_TEST);
      return 0;
    }
  } else {
    old.code = cr->code_id;
    old.cls = cr->class_id;
    old.comment = cr->note;
    if (old.code > 0 && old.cls > 0) {
      const CAUSE_MAP* mc = cause_find(chart, CAUSE_KIND_CODE, old.code);
      const CAUSE_MAP* ml = cause_find(chart, CAUSE_KIND_CLASS, old.cls);
      if (!mc || !ml) spc_trace("Old Cause Code was Invalid", SPC_SEV_TEST);
      old.code_text = mc ? mc->name : "";
      old.class_text = ml ? ml->name : "";
    }
  }
  // The new note: a cause named anew, or (without a cause) the note cleared or its comment changed.
  bool changed = false;
  int16_t code_id = 0, class_id = 0;
  int32_t assignable = 0;
  CAUSE_MAP* code = nullptr;
  if (cause.empty()) {
    changed = old.code != 0 || comment != old.comment;
  } else {
    const int r = cause_resolve(chart, cls.c_str(), cause.c_str(), &assignable);
    if (r == -1) {
      show_old(chart, d, old, false);
      return refused(chart, spc_msg_fmt(7505, {cause, cls}));
    }
    // A configured cause is named in upper case, one of the external table as entered.
    const bool differs = r == 0 ? strcasecmp(cls.c_str(), old.class_text.c_str()) != 0 ||
                                      strcasecmp(cause.c_str(), old.code_text.c_str()) != 0
                                : cls != old.class_text || cause != old.code_text;
    if (differs) {
      code = cause_add(chart, CAUSE_KIND_CODE, (r == 0 ? upper(cause) : cause).c_str());
      const CAUSE_MAP* ml = code ? cause_add(chart, CAUSE_KIND_CLASS, (r == 0 ? upper(cls) : cls).c_str()) : nullptr;
      if (!code || !ml) {
        spc_report(t, &chart->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
        edit::store_failed(chart);
        return 0;
      }
      code_id = code->id;
      class_id = ml->id;
      changed = true;
    }
  }
  if (!changed) return 0;
  if (chart->adhoc == 1) {
    show_old(chart, d, old, true);
    return refused(chart, spc_msg_text(7501));
  }
  // A note belongs to a stored subgroup of a calculation instance.
  CALC_REC* c = g->calc;
  if (c->inst_id < 1 || s->first_tran < 1 || s->qty <= 0) return refused(chart, spc_msg_text(7508));
  const bool made = cr == nullptr;
  if (made && cause_new(&s->causes, &cr) != 0) {
    edit::store_failed(chart);
    return 1;
  }
  ANTR_REC rec{};
  rec.inst = c->inst_id;
  rec.tran = s->last_tran;
  rec.code_id = code_id;
  rec.class_id = class_id;
  rec.assignable = rtdb_to_i16(assignable);
  std::snprintf(rec.note, sizeof rec.note, "%s", comment.c_str());
  spc_trace(spc_text_fmt("new antr rec code %d class %d comment %s", {code_id, class_id, comment}), SPC_SEV_TEST);
  GTBL* gt = chart->gtbl;
  BTBL* b = gt && gt->common && gt->common->nhist > HT_INSP_NOTE
                ? gt->common->hist[edit::data_kind(c->type) == CALC_DORC_CHAR ? HT_INSP_NOTE : HT_MEAS_NOTE]
                : nullptr;
  if (antr_insert(chart->db, b, &rec) != 0) {
    spc_trace("antr_insert failed", SPC_SEV_ERROR);
    spc_report(t, &chart->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    if (made) cause_free(&s->causes, cr);
    edit::store_failed(chart);
    return 0;
  }
  cr->code_id = code_id;
  cr->class_id = class_id;
  cr->assignable = rec.assignable;
  std::snprintf(cr->note, sizeof cr->note, "%s", rec.note);
  cr->code = code;
  s->marks |= SUBG_EDIT_NOTE;
  edit::store_done(chart);
  return 1;
}
