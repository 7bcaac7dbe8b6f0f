// spc_trig_keys.cpp: the operator's triggers of which data a chart shows: its location and
// sub-name keys (the chart registers again with the data task under the new keys and reloads) and
// its time range (the chart holds while a range is given and shows the transactions inside it).
#include <string>

#include "spcdisp.h"
#include "trig_chart.h"

using namespace trig_chart;

namespace {

void change_key(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words, bool loc, const char* who) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, who);
  if (!c) return;
  TASK_REC* t = c->task;
  // Both keys current: the other one may have changed in the same pass.
  rtdb_read_ref(t, loc ? &c->subg_tag : &c->loc_tag);
  const int name = loc ? 11088 : 11108;
  char* key = loc ? c->loc : c->subg;
  rtdb_conv_text(t, uint16_t(elem->kind), value, name, key, loc ? int(sizeof c->loc) : int(sizeof c->subg));
  // Looked up again in the master tables at the reload.
  c->loc_id = -1;
  c->subg_id = -1;
  disp_reg(c);
  chrt_reload(c);
  report(c, spc_msg_fmt(3407, {std::string(spc_msg_text(name)), std::string(key)}), SPC_SEV_INFO);
}

}  // namespace

void trig_change_loc(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  change_key(elem, value, nwords, words, true, "trig_change_loc");
}

void trig_change_subname(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  change_key(elem, value, nwords, words, false, "trig_change_subname");
}

void trig_change_time(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* c = chart_of(elem, value, nwords, words, 1, "trig_change_time");
  if (!c) return;
  TASK_REC* t = c->task;
  const bool end_changed = elem->tag == c->tend_tag;
  char end[CHRT_TIME_TEXT] = "", start[CHRT_TIME_TEXT] = "";
  char* changed = end_changed ? end : start;
  rtdb_conv_text(t, uint16_t(elem->kind), value, end_changed ? 11049 : 11050, changed, CHRT_TIME_TEXT);
  const uint32_t* other = end_changed ? &c->tstart_tag : &c->tend_tag;
  char* other_text = end_changed ? start : end;
  if (rtdb_bound(*other)) rtdb_read_text(t, other, end_changed ? 11050 : 11049, other_text, CHRT_TIME_TEXT);
  chrt_change_time(c, end, start);
  // A time range holds the chart; without one it is live again.
  chrt_freeze(c, 0);
  chrt_reload(c);
  report(c, spc_msg_fmt(end_changed ? 3405 : 3406, {std::string(changed)}), SPC_SEV_INFO);
}
