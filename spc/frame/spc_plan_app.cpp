// spc_plan_app.cpp: applying a plan to an application: its sampling settings, its items as the
// DORC set, the items given to the collect tag sets, the calculations with their rules, and the
// calc tag sets bound to the new calculations.
#include <cstdlib>
#include <cstring>
#include <string>

#include "plan_bind.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spcdorc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcplan.h"
#include "spcrule.h"
#include "spcsamp.h"
#include "spctask.h"

namespace {

template <size_t N>
std::string text(const char (&field)[N]) {
  char buf[N + 1];
  return spc_ct_text(buf, sizeof buf, field, N);
}

constexpr int TAG_OPTS = RTDB_FORCED | RTDB_OWN;

bool plan_has_item(const PLAN_REC* p, int kind, const char* name) {
  for (const SPCCT_ITEM_NODE* n = p->items; n; n = n->next)
    if (n->rec.kind == kind && text(n->rec.name) == name) return true;
  return false;
}

// The plan's sampling settings through the setters, which refuse what they cannot take (7261 to
// 7265). The mode first; a sampling application needs its lot size and criteria, and a FIXED one
// its sample size: a refused one refuses the plan, and the sampling stays as it was. A value the
// mode does not need is taken when the setter would take it (sampling that is off refuses
// nothing). True when taken (also without a sampling record, which the settings do not concern).
bool sampling_taken(SPC_REC* obj, const PLAN_REC* p) {
  SAMP_REC* s = obj->samp;
  if (!s) return true;
  const SAMP_REC before = *s;
  bool ok = samp_set_mode(obj, p->hdr.samp_mode) == 1;
  const bool on = s->mode != SAMP_NONE;
  auto take = [&](int (*set)(SPC_REC*, int32_t), int32_t v, bool valid, bool needed) {
    if (needed) ok = set(obj, v) == 1 && ok;
    else if (valid) set(obj, v);
  };
  if (ok) {
    take(samp_set_lotsize, p->hdr.lot_size, p->hdr.lot_size >= 1, on);
    take(samp_set_criteria, p->hdr.criteria, p->hdr.criteria >= 0, on);
    take(samp_set_sampsize, p->hdr.samp_size, p->hdr.samp_size >= 1, s->mode == SAMP_FIXED);
  }
  if (!ok) {
    *s = before;
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7103, {text(p->hdr.name), spc_msg_text(3216)}), SPC_SEV_WARN);
  }
  return ok;
}

// The sampling settings taken shown in the sampling tags.
void sampling(SPC_REC* obj, const PLAN_REC* p) {
  TASK_REC* t = obj->task;
  SAMP_REC* s = obj->samp;
  if (!s) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(3215, {text(p->hdr.name)}), SPC_SEV_INFO);
    return;
  }
  kmap_write_tag(t, &s->mode_tag, &kmap_samp_mode, s->mode, TAG_OPTS, 11104);
  if (rtdb_bound(s->lot_tag)) rtdb_write_dbl(t, &s->lot_tag, s->lot_size, TAG_OPTS, 11105);
  if (rtdb_bound(s->size_tag)) rtdb_write_dbl(t, &s->size_tag, s->samp_size, TAG_OPTS, 11107);
  if (rtdb_bound(s->criteria_tag)) rtdb_write_dbl(t, &s->criteria_tag, s->criteria, TAG_OPTS, 11102);
}

DORC_REC* taken_by(SPC_REC* obj, const COLL_TAGS* ct) {
  for (DORC_REC* d = obj->dorc; d; d = d->next)
    if (d->taken == ct) return d;
  return nullptr;
}

// Each collect tag set gets the item of its kind and name; a set left without one whose kind or
// name tag is bound gets the first free item that matches in what it does not leave open. An
// item is given to one set only.
void give_items(SPC_REC* obj, const PLAN_REC* p) {
  TASK_REC* t = obj->task;
  for (COLL_TAGS* ct = obj->coll; ct; ct = ct->next) {
    rtdb_read_ref(t, &ct->name_tag);
    kmap_resolve_tv(t, &ct->kind_tag, &kmap_dorc);
    DORC_REC* d = dorc_find_name(obj->dorc, ct->kind, ct->name);
    if (d && !d->taken) d->taken = ct;
  }
  for (COLL_TAGS* ct = obj->coll; ct; ct = ct->next) {
    if (taken_by(obj, ct)) continue;
    bool any_kind = rtdb_bound(ct->kind_tag.tag), any_name = rtdb_bound(ct->name_tag.tag);
    if (!any_kind && !any_name) continue;
    // In the plan's order of items.
    for (const SPCCT_ITEM_NODE* n = p->items; n; n = n->next) {
      const std::string name = text(n->rec.name);
      DORC_REC* d = dorc_find_name(obj->dorc, n->rec.kind, name.c_str());
      if (!d || d->taken) continue;
      if (!any_kind && d->kind != ct->kind) continue;
      if (!any_name && name != ct->name) continue;
      d->taken = ct;
      kmap_write_tv(t, &ct->kind_tag, &kmap_dorc, d->kind, RTDB_BOTH, TAG_OPTS);
      rtdb_put_text(t, &ct->name_tag, d->name, RTDB_BOTH, TAG_OPTS);
      break;
    }
  }
}

// Joins the calculation to the group of its data, heading a new one when there is none.
void join_group(CALC_REC* c) {
  CALC_REC* head = nullptr;
  if (calc_find_group(c, &head) == 0 && head && head != c) {
    CALC_REC* last = head;
    while (last->group_next) last = last->group_next;
    last->group_next = c;
    c->group_head = head;
  } else {
    c->group_head = c;
  }
}

}  // namespace

bool plan_limit(const char* field, size_t width, double* out) {
  char buf[64];
  std::string s = spc_ct_text(buf, sizeof buf, field, width);
  if (s.find_first_not_of(' ') == std::string::npos) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return false;
  *out = v;
  return true;
}

int plan_load_dorc(SPC_REC* obj, PLAN_REC* p) {
  if (!obj || !p) return -1;
  dorc_free_set(&obj->dorc);
  for (const SPCCT_ITEM_NODE* n = p->items; n; n = n->next) {
    const std::string name = text(n->rec.name);
    DORC_REC* d = n->rec.kind == DORC_DIMN || n->rec.kind == DORC_CHAR
                      ? dorc_get_by_name(&obj->dorc, n->rec.kind, name.c_str(), nullptr, 1)
                      : nullptr;
    if (!d) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7129, {std::string(spc_msg_text(13006))}), SPC_SEV_WARN);
      continue;
    }
    d->subg_size = n->rec.size;
    d->flags = DORC_FROM_PLAN;
    if (plan_limit(n->rec.lsl, sizeof n->rec.lsl, &d->lsl)) d->flags |= DORC_HAS_LSL;
    if (plan_limit(n->rec.usl, sizeof n->rec.usl, &d->usl)) d->flags |= DORC_HAS_USL;
    if (plan_limit(n->rec.nominal, sizeof n->rec.nominal, &d->nominal)) d->flags |= DORC_HAS_NOMINAL;
  }
  return 0;
}

int plan_init_calc(SPC_REC* obj, CALC_REC* c, const SPCCT_PLANCALC* ctl, SPCCT_ITEM_NODE* items) {
  if (!obj || !c || !ctl) return -1;
  spc_ct_text(c->name, sizeof c->name, ctl->dorc, sizeof ctl->dorc);
  c->type = ctl->type;
  c->limit_flags = 0;
  const struct {
    const char* field;
    double CALC_REC::*value;
    uint8_t flag;
  } limits[] = {{ctl->lcl, &CALC_REC::lcl, LIM_LCL},       {ctl->ucl, &CALC_REC::ucl, LIM_UCL},
                {ctl->centre, &CALC_REC::centre, LIM_CENTRE}, {ctl->lsl, &CALC_REC::lsl, LIM_LSL},
                {ctl->usl, &CALC_REC::usl, LIM_USL},       {ctl->nominal, &CALC_REC::nominal, LIM_NOMINAL}};
  for (const auto& l : limits) {
    double v = 0;
    if (plan_limit(l.field, 17, &v)) {
      c->*l.value = v;
      c->limit_flags |= l.flag;
    }
  }
  c->offset = ctl->offset;
  c->scale = ctl->scale;
  calc_set_cnst(obj, c, ctl->cnst);
  // A plan's count above what a chart shows is a damaged one (each point is a subgroup record
  // built when the limits are computed): refused as an invalid count.
  calc_set_pnts(obj, c, ctl->points <= CHRT_NUMSUBG_MAX ? ctl->points : -1);
  const std::string size = text(ctl->size);
  int16_t kind = calc_type_dorc(c->type, nullptr, 0);
  const SPCCT_ITEM_NODE* item = nullptr;
  if (size.empty())
    for (const SPCCT_ITEM_NODE* n = items; n && !item; n = n->next)
      if (n->rec.kind == kind && text(n->rec.name) == c->name) item = n;
  int32_t n = 0;
  if (item) {
    join_group(c);
    n = item->rec.size;
  } else {
    n = int32_t(std::strtol(size.c_str(), nullptr, 10));
  }
  calc_set_size(obj, c, n);
  return 0;
}

int plan_load_rules(SPC_REC* obj, CALC_REC* c, SPCCT_PRULE_NODE* rules) {
  if (!obj || !c) return -1;
  TASK_REC* t = obj->task;
  for (const SPCCT_PRULE_NODE* n = rules; n; n = n->next) {
    if (n->rec.type != c->type || text(n->rec.dorc) != c->name) continue;
    RULE_REC* r = nullptr;
    if (mntr_new_rule(&c->rules, &r) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7129, {std::string(spc_msg_text(16604))}), SPC_SEV_WARN);
      continue;
    }
    spc_ct_text(r->name, sizeof r->name, n->rec.rule, sizeof n->rec.rule);
    RULE_DEF* def = nullptr;
    if (mntr_read_ruledef(&def, r->name, t, obj->app_name) == 0 && def) {
      spc_ct_text(r->long_name, sizeof r->long_name, def->hdr.longname, sizeof def->hdr.longname);
      r->window = def->hdr.window;
      r->needed = def->hdr.count;
      r->zone = def->hdr.zone;
      r->type = def->hdr.type;
      r->seq = def->hdr.seq;
    }
    if (n->rec.seq > 0) r->seq = n->rec.seq;
    if (r->seq < 1) r->seq = 32767;
    mntr_set_filter(t, r, n->rec.filter);
    r->enable = 1;
  }
  return 0;
}

int plan_bind_calc_tags(SPC_REC* obj) {
  if (!obj || !obj->task) return -1;
  const PLAN_VIEWER<CALC_TAGS> f{&CALC_TAGS::type_tag, &CALC_TAGS::type_val, &CALC_TAGS::name_tag,
                                 &CALC_TAGS::name_val, &CALC_TAGS::calc, calc_bind_tags};
  plan_bind_viewers(obj, obj->calc_tags, f);
  return 0;
}

int plan_apply_app(SPC_REC* obj, PLAN_REC* p) {
  if (!obj || !obj->task || !p) return -1;
  TASK_REC* t = obj->task;
  if (obj->state == SPC_ST_FAILED) {
    spc_report(t, &obj->msg_tag, "Cannot Load Plan into UnCfg App", SPC_SEV_CODE);
    return -1;
  }
  // A plan whose sampling is refused is not loaded: the application keeps what it had.
  if (!sampling_taken(obj, p)) return -1;
  rtdb_put_dbl(t, &obj->state_tag, SPC_ST_NOPLAN, RTDB_BOTH, TAG_OPTS);
  kmap_write_tv(t, &obj->exclude_tag, &kmap_bool, p->hdr.exclude, RTDB_BOTH, RTDB_OWN);
  // The tag sets show no calculation while the old ones are freed.
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) ts->calc = nullptr;
  while (obj->calcs) calc_free(&obj->calcs, obj->calcs);
  obj->plan_override = p->hdr.asmon;
  obj->fixed_set = p->hdr.fixed_set;
  kmap_write_tag(t, &obj->override_tag, &kmap_bool, obj->plan_override, RTDB_OWN, 11094);
  sampling(obj, p);
  plan_load_dorc(obj, p);
  give_items(obj, p);
  for (const SPCCT_PCALC_NODE* n = p->calcs; n; n = n->next) {
    const std::string name = text(n->rec.dorc);
    int16_t kind = calc_type_dorc(n->rec.type, nullptr, 0);
    if (!plan_has_item(p, kind, name.c_str()) || calc_find(obj->calcs, n->rec.type, name.c_str())) continue;
    CALC_REC* c = nullptr;
    if (calc_create(&obj->calcs, &c, obj) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(7129, {"Calculation"}), SPC_SEV_WARN);
      continue;
    }
    plan_init_calc(obj, c, &n->rec, p->items);
    plan_load_rules(obj, c, p->rules);
  }
  plan_bind_calc_tags(obj);
  rtdb_put_dbl(t, &obj->state_tag, SPC_ST_DISABLED, RTDB_BOTH, TAG_OPTS);
  return 0;
}
