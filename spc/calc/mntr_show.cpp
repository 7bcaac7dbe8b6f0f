// mntr_show.cpp: shows one rule of a calculation in a run-rule tag set (an operator panel row).
#include "spccalc.h"
#include "spckmap.h"
#include "spcrtdb.h"
#include "spcrule.h"

namespace {

// Locked, own change flag cleared, no report for a missing tag.
constexpr int SHOW_OPTS = RTDB_LOCKED | RTDB_QUIET;

// Clears a tag: an empty text for a message tag, 0 for any other.
void clear_tag(TASK_REC* t, const uint32_t* tag, int name) {
  if (!rtdb_bound(*tag)) return;
  if (rtdb_tag_type(tag) == KV_MESSAGE) rtdb_write_text(t, tag, "", SHOW_OPTS, name);
  else rtdb_write_dbl(t, tag, 0.0, SHOW_OPTS, name);
}

}  // namespace

void mntr_show_rule(TASK_REC* t, RULE_REC* r, RULE_TAGS* ts, CALC_REC*) {
  if (!t || !ts) return;
  if (r) {
    rtdb_put_text(t, &ts->name_tag, r->name, RTDB_TAG, SHOW_OPTS);
    if (rtdb_bound(ts->seq)) rtdb_write_dbl(t, &ts->seq, r->seq, SHOW_OPTS, 11099);
    if (rtdb_bound(ts->enable)) kmap_write_tag(t, &ts->enable, &kmap_bool, r->enable, SHOW_OPTS, 11096);
    if (rtdb_bound(ts->filter)) kmap_write_tag(t, &ts->filter, &kmap_rule_filter, r->filter, SHOW_OPTS, 11097);
    if (rtdb_bound(ts->violation)) kmap_write_tag(t, &ts->violation, &kmap_bool, 0, SHOW_OPTS, 11095);
  } else {
    rtdb_put_text(t, &ts->name_tag, "", RTDB_TAG, SHOW_OPTS);
    clear_tag(t, &ts->seq, 11099);
    clear_tag(t, &ts->enable, 11096);
    clear_tag(t, &ts->filter, 11097);
    clear_tag(t, &ts->violation, 11095);
  }
  ts->rule = r;
}
