// calc_tags.cpp: the calc tag set, the operator's window on one calculation: binding it to a
// calculation and writing what it shows, showing the newest point, scrolling to another
// calculation within the set's filters, and copying a changed value to the sets that show the
// same calculation or a member of its group.
#include <strings.h>

#include <cstring>

#include "spccalc.h"
#include "spccfg.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"

namespace {

// Locked, own change flag cleared, silent for an unbound tag.
constexpr int TAG_OPTS = RTDB_LOCKED | RTDB_QUIET;

void put(TASK_REC* t, const uint32_t* tag, double v, int name) {
  if (rtdb_bound(*tag)) rtdb_write_dbl(t, tag, v, TAG_OPTS, name);
}

// An empty value: the empty text for a message tag, 0 for any other.
void put_empty(TASK_REC* t, const uint32_t* tag, int name) {
  if (!rtdb_bound(*tag)) return;
  if (rtdb_tag_type(tag) == KV_MESSAGE) rtdb_write_text(t, tag, "", TAG_OPTS, name);
  else rtdb_write_dbl(t, tag, 0.0, TAG_OPTS, name);
}

struct ValueTag {
  uint32_t CALC_TAGS::*tag;
  int name;
};
// The value tags of a set, in the order they are written.
constexpr ValueTag VALUE_TAGS[] = {
    {&CALC_TAGS::lcl, 11017},      {&CALC_TAGS::ucl, 11026},    {&CALC_TAGS::centre, 11013},
    {&CALC_TAGS::lsl, 11073},      {&CALC_TAGS::usl, 11075},    {&CALC_TAGS::nominal, 11074},
    {&CALC_TAGS::size, 11024},     {&CALC_TAGS::points, 11086}, {&CALC_TAGS::constant, 11014},
    {&CALC_TAGS::offset, 11019},   {&CALC_TAGS::scale, 11022},  {&CALC_TAGS::suspend, 11020},
    {&CALC_TAGS::count, 11015},
};

double value_of(const CALC_REC* c, uint32_t CALC_TAGS::*tag) {
  if (tag == &CALC_TAGS::lcl) return c->lcl;
  if (tag == &CALC_TAGS::ucl) return c->ucl;
  if (tag == &CALC_TAGS::centre) return c->centre;
  if (tag == &CALC_TAGS::lsl) return c->lsl;
  if (tag == &CALC_TAGS::usl) return c->usl;
  if (tag == &CALC_TAGS::nominal) return c->nominal;
  if (tag == &CALC_TAGS::size) return c->size;
  if (tag == &CALC_TAGS::points) return c->points;
  if (tag == &CALC_TAGS::constant) return c->constant;
  if (tag == &CALC_TAGS::offset) return c->offset;
  if (tag == &CALC_TAGS::scale) return c->scale;
  if (tag == &CALC_TAGS::count) return c->count;
  return 0.0;  // the suspend value shown is always 0
}

bool shown_by_any(const RULE_TAGS* list, const RULE_REC* r) {
  for (const RULE_TAGS* rt = list; rt; rt = rt->next)
    if (rt->rule == r) return true;
  return false;
}

// Binds the set's run-rule rows: by the name each one holds, then the rest to the rules no row
// shows yet, in rule order.
void bind_rule_tags(TASK_REC* t, CALC_REC* c, CALC_TAGS* ts) {
  for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) rt->rule = nullptr;
  for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
    rtdb_read_ref(t, &rt->name_tag);
    if (!c) continue;
    for (RULE_REC* r = c->rules; r; r = r->next)
      if (strcasecmp(r->name, rt->name_val) == 0) {
        mntr_show_rule(t, r, rt, c);
        break;
      }
  }
  for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
    if (rt->rule) continue;
    RULE_REC* pick = nullptr;
    if (c && rtdb_bound(rt->name_tag.tag))
      for (RULE_REC* r = c->rules; r && !pick; r = r->next)
        if (!shown_by_any(ts->rule_tags, r)) pick = r;
    mntr_show_rule(t, pick, rt, c);
  }
}

bool passes(const CALC_TAGS* ts, const CALC_REC* c) {
  if (!rtdb_bound(ts->type_tag.tag) && c->type != ts->type_val) return false;
  if (!rtdb_bound(ts->name_tag.tag) && std::strcmp(c->name, ts->name_val) != 0) return false;
  return true;
}

}  // namespace

int calc_show_subg(SPC_REC* obj, SUBG_CALC* sc, CALC_TAGS* ts) {
  if (!obj || !ts || !obj->task) return -1;
  TASK_REC* t = obj->task;
  if (!sc) {
    put_empty(t, &ts->value, 11021);
    put_empty(t, &ts->extra, 11027);
    put_empty(t, &ts->rule, 11027);
    return 0;
  }
  put(t, &ts->value, sc->value, 11021);
  const char* text = "";
  RULE_DEF* d = nullptr;
  if (sc->rule_hist && mntr_top_ruledef(t, sc->rule_hist, &d) == 0 && d) text = d->hdr.longname;
  if (rtdb_bound(ts->rule)) rtdb_write_text(t, &ts->rule, text, TAG_OPTS, 11027);
  return 0;
}

int calc_bind_tags(SPC_REC* obj, CALC_REC* c, CALC_TAGS* ts) {
  if (!obj || !ts || !obj->task) return -1;
  TASK_REC* t = obj->task;
  ts->calc = c;
  if (c) {
    kmap_write_tv(t, &ts->type_tag, &kmap_calc_type, c->type, RTDB_BOTH, TAG_OPTS);
    rtdb_put_text(t, &ts->name_tag, c->name, RTDB_BOTH, TAG_OPTS);
    for (const ValueTag& v : VALUE_TAGS) put(t, &(ts->*v.tag), value_of(c, v.tag), v.name);
    calc_show_subg(obj, c->subgs, ts);
  } else {
    // An unbound type or name tag keeps its local value: it is the set's filter.
    if (rtdb_bound(ts->type_tag.tag)) {
      rtdb_write_text(t, &ts->type_tag.tag, "", TAG_OPTS, 11018);
      ts->type_val = 0;
    }
    if (rtdb_bound(ts->name_tag.tag)) {
      rtdb_write_text(t, &ts->name_tag.tag, "", TAG_OPTS, 11016);
      ts->name_val[0] = '\0';
    }
    for (const ValueTag& v : VALUE_TAGS) put_empty(t, &(ts->*v.tag), v.name);
    calc_show_subg(obj, nullptr, ts);
  }
  bind_rule_tags(t, c, ts);
  if (rtdb_bound(ts->scroll)) rtdb_write_dbl(t, &ts->scroll, 0.0, TAG_OPTS | RTDB_FORCED, 11023);
  return 0;
}

int calc_scroll_tags(SPC_REC* obj, CALC_TAGS* ts, int32_t dir) {
  if (!obj || !ts) return -1;
  dir = dir > 0 ? 1 : dir < 0 ? -1 : 0;
  CALC_REC* start = ts->calc;
  CALC_REC* found = nullptr;
  if (!start) {
    if (!obj->calcs) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7301, {obj->app_name}), SPC_SEV_WARN);
      return calc_bind_tags(obj, nullptr, ts);
    }
    start = obj->calcs;
    if (passes(ts, start)) found = start;
  } else {
    start = calc_step(obj, start, dir);
  }
  // Walk once round the list from start (0 tests only start itself).
  for (CALC_REC* c = start; c && !found;) {
    if (passes(ts, c)) found = c;
    c = calc_step(obj, c, dir == 0 ? 1 : dir);
    if (c == start || dir == 0) break;
  }
  return calc_bind_tags(obj, found ? found : ts->calc, ts);
}

void calc_scroll(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words) {
  SPC_REC* obj = nwords >= 2 && words ? reinterpret_cast<SPC_REC*>(words[0]) : nullptr;
  CALC_TAGS* ts = nwords >= 2 && words ? reinterpret_cast<CALC_TAGS*>(words[1]) : nullptr;
  if (!obj || !ts || !elem || !value) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5007, {"calc_scroll"}), SPC_SEV_CODE);
    return;
  }
  double v = 0.0;
  if (rtdb_conv_dbl(obj->task, uint16_t(elem->kind), value, 11023, &v) != 0) v = 0.0;
  calc_scroll_tags(obj, ts, v > 0 ? 1 : v < 0 ? -1 : 0);
}

int calc_write_peer_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, uint32_t CALC_TAGS::*tag, double v,
                         int16_t name) {
  if (!obj || !list || !src || !tag || !obj->task) return -1;
  if (!src->calc) return 0;
  for (CALC_TAGS* ts = list; ts; ts = ts->next)
    if (ts != src && ts->calc == src->calc) put(obj->task, &(ts->*tag), v, name);
  return 0;
}

int calc_write_group_tags(SPC_REC* obj, CALC_TAGS* list, CALC_TAGS* src, uint32_t CALC_TAGS::*tag, double v,
                          int16_t name) {
  if (!obj || !list || !src || !tag || !obj->task) return -1;
  CALC_REC* sc = src->calc;
  if (!sc) return 0;
  for (CALC_TAGS* ts = list; ts; ts = ts->next) {
    if (ts == src || !ts->calc) continue;
    bool show = ts->calc == sc;
    for (CALC_REC* m = sc->group_head; m && !show; m = m->group_next)
      if (m == ts->calc && (m->flags & CALC_GROUPED)) show = true;
    if (show) put(obj->task, &(ts->*tag), v, name);
  }
  return 0;
}
