// spc_app.cpp: loading an application from its definition in spcapp: the definition copied into
// the object, its panels read, its tag sets built, its plan loaded and its triggers bound; and
// finding an application by name.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "spcapp.h"
#include "spcaux.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcplan.h"
#include "spcrule.h"
#include "spctask.h"
#include "spctrig.h"
#include "spcutil.h"

namespace {

// A text field of a CT record, terminated.
template <size_t N>
std::string text(const char (&field)[N]) {
  // The buffer is one byte longer than the field, so a field filled to its last byte with no
  // terminator still fits: 16 characters from a field of 16 take 17 bytes. The string returned has
  // its own copy, since buf ends with the call.
  char buf[N + 1];
  return spc_ct_text(buf, sizeof buf, field, N);
}

// The state tag and its local value (forced, under the lock, quietly).
void write_state(SPC_REC* obj, double state) {
  rtdb_put_dbl(obj->task, &obj->state_tag, state, RTDB_BOTH, RTDB_FORCED | RTDB_OWN);
}

// Returns -1 so that a caller can report and fail in one statement. It leaves the state tag alone:
// during a load that still holds the SPC_ST_FAILED written by app_copy_def, and app_enable refuses
// an application in that state.
int load_error(SPC_REC* obj, const char* why) {
  spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(5202, {obj->app_name, why}), SPC_SEV_ERROR);
  return -1;
}

// Without memory the load goes on with a warning and obj->samp is not set; app_bind_triggers binds
// the sampling triggers only when that record exists.
void build_sampling(SPC_REC* obj, const SPCCT_ACCSAMP& p) {
  SAMP_REC* s = static_cast<SAMP_REC*>(spc_zalloc(sizeof(SAMP_REC)));
  if (!s) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(15410, {"Sampling Tags"}), SPC_SEV_WARN);
    return;
  }
  s->qty_tag = p.qty_tag;
  s->fails_tag = p.fails_tag;
  s->close_tag = p.close_tag;
  s->result_tag = p.result_tag;
  s->mode_tag = p.mode_tag;
  s->criteria_tag = p.criteria_tag;
  s->size_tag = p.size_tag;
  s->lot_tag = p.lot_tag;
  obj->samp = s;
}

void build_collect(SPC_REC* obj, const SPCCT_COLLCTL& r, SPCCT_AUX_NODE* aux) {
  TASK_REC* t = obj->task;
  COLL_TAGS* ct = nullptr;
  // A tag set that cannot be created costs only this collect row: the warning is given and the
  // caller goes on with the next row.
  if (coll_tags_create(&obj->coll, &ct) != 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {"Collect Tags"}), SPC_SEV_WARN);
    return;
  }
  const uint32_t name_tag = r.name_tag, kind_tag = r.kind_tag, value_tag = r.value_tag, fails_tag = r.fails_tag,
                 defects_tag = r.defects_tag;
  rtdb_bind_text(t, &ct->name_tag, &name_tag, text(r.def_name).c_str());
  kmap_bind_tv(t, &ct->kind_tag, &kmap_dorc, &kind_tag, r.def_kind);
  rtdb_init_nameref(&ct->value, &value_tag, 11093);
  rtdb_init_nameref(&ct->fails, &fails_tag, 11079);
  rtdb_init_nameref(&ct->defects, &defects_tag, 11072);
  // Only a message tag can hold the name of the tag to read: a fails or defects tag of another
  // kind is read as the count itself, as a value tag is.
  for (TAG_NAMEREF* n : {&ct->value, &ct->fails, &ct->defects})
    if (n->kind != KV_MESSAGE) n->indirect = 0;
  const std::string panel = text(r.panel);
  for (SPCCT_AUX_NODE* n = aux; n; n = n->next) {
    // The aux rows of the whole application come in one list and are picked by panel text,
    // ignoring case. Two collect rows naming the same panel each get their own tag record for a
    // matching aux row.
    if (strcasecmp(text(n->rec.panel).c_str(), panel.c_str()) != 0) continue;
    AUX_TAG_REC* ar = nullptr;
    if (aux_new_tags(&ct->aux, &ar) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {"Aux Collect Tags"}), SPC_SEV_WARN);
      // One aux record that cannot be allocated does not drop the rows after it.
      continue;
    }
    const uint32_t an = n->rec.name_tag, av = n->rec.value_tag;
    rtdb_bind_text(t, &ar->name, &an, text(n->rec.def_name).c_str());
    rtdb_bind_text(t, &ar->value, &av, text(n->rec.def_value).c_str());
  }
}

void build_calc(SPC_REC* obj, const SPCCT_CALCCTL& r, SPCCT_MNTR_NODE* mntr) {
  TASK_REC* t = obj->task;
  CALC_TAGS* ts = nullptr;
  if (calc_tags_create(&obj->calc_tags, &ts) != 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {"Calc Tags"}), SPC_SEV_WARN);
    return;
  }
  const uint32_t type_tag = r.type_tag, name_tag = r.dorc_tag;
  // Type and name carry a local value and a default from the definition, so they are bound through
  // helpers; the tags below are bare numbers and are simply copied.
  kmap_bind_tv(t, &ts->type_tag, &kmap_calc_type, &type_tag, r.def_type);
  rtdb_bind_text(t, &ts->name_tag, &name_tag, text(r.def_dorc).c_str());
  ts->calc_trig = r.calc_tag;
  ts->limits_trig = r.limits_tag;
  ts->limits_done = r.computed_tag;
  ts->scroll = r.scroll_tag;
  ts->count = r.count_tag;
  ts->value = r.stat_tag;
  ts->lcl = r.lcl_tag;
  ts->ucl = r.ucl_tag;
  ts->centre = r.centre_tag;
  ts->rule = r.viol_tag;
  ts->lsl = r.lsl_tag;
  ts->usl = r.usl_tag;
  ts->nominal = r.nominal_tag;
  ts->size = r.size_tag;
  ts->points = r.points_tag;
  ts->constant = r.cnst_tag;
  ts->offset = r.offset_tag;
  ts->scale = r.scale_tag;
  const std::string panel = text(r.panel);
  for (SPCCT_MNTR_NODE* n = mntr; n; n = n->next) {
    // Monitor rows are matched to the calc row by exact panel text, case included: "P1" does not
    // take the rows of "p1".
    if (text(n->rec.panel) != panel) continue;
    RULE_TAGS* rt = nullptr;
    if (mntr_new_ruletags(&ts->rule_tags, &rt) != 0) {
      spc_report(t, &obj->msg_tag, spc_msg_fmt(15410, {"Run Rule Tags"}), SPC_SEV_WARN);
      continue;
    }
    const uint32_t rn = n->rec.name_tag;
    rtdb_bind_text(t, &rt->name_tag, &rn, text(n->rec.def_name).c_str());
    rt->seq = n->rec.seq_tag;
    rt->filter = n->rec.filter_tag;
    rt->enable = n->rec.enable_tag;
    // No handler watches the violation tag; the calculation writes YES or NO to it when it runs.
    rt->violation = n->rec.viol_tag;
    rt->scroll = n->rec.scroll_tag;
  }
}

// An optional panel table of the application: 0 (also when it is not there), or -1.
template <class NODE>
int read_optional(SPC_REC* obj, KVCM_FILE* f, int id, NODE** head, const char* what) {
  // A missing table counts as success and leaves the list head as it was. Only a table that is
  // found but cannot be read fails the load.
  if (cfg_get_hdr(CFG_SRC_CT, f, id, obj->app_name) != 0) return 0;
  if (cfg_read_recs(CFG_SRC_CT, f, id, head) != 0) return load_error(obj, what);
  return 0;
}

}  // namespace

void app_copy_def(SPC_REC* obj, TASK_REC* t, const SPCCT_APPDEF* hdr) {
  if (!obj || !hdr) return;
  obj->plan_override = 0;
  obj->key_lock = 0;
  obj->fixed_set = 0;
  // The task and the state tag have to be in place before write_state, which uses both.
  obj->task = t;
  obj->kind = SPC_KIND_APP;
  obj->state_tag.tag = hdr->state_tag;
  // The state starts as failed, so every early return of app_load leaves it so without having to
  // write it.
  write_state(obj, SPC_ST_FAILED);
  spc_ct_text(obj->app_name, sizeof obj->app_name, hdr->name, sizeof hdr->name);
  spc_ct_text(obj->session, sizeof obj->session, hdr->session, sizeof hdr->session);
  obj->db_mbx = hdr->db_mbx;
  obj->msg_tag = hdr->msg_tag;
  obj->disable_tag = hdr->disable_tag;
  obj->override_tag = hdr->asmon_tag;
  obj->exclude_tag.tag = hdr->exclude_tag;
  obj->accept_tag = hdr->accept_tag;
  obj->cstat_tag = hdr->cstat_tag;
  obj->ctrig_tag = hdr->ctrig_tag;
  const uint32_t qty = hdr->qty_tag, loc = hdr->loc_tag, plan = hdr->plan_tag, subg = hdr->subg_tag;
  rtdb_bind_dbl(t, &obj->qty_tag, &qty, double(hdr->def_qty));
  rtdb_bind_text(t, &obj->loc_tag, &loc, text(hdr->def_loc).c_str());
  rtdb_bind_text(t, &obj->plan_tag, &plan, text(hdr->def_plan).c_str());
  rtdb_bind_text(t, &obj->subg_tag, &subg, text(hdr->def_subg).c_str());
}

// Fills the panels table by table and stops at the first failure. What was read until then stays
// in the structure, and the caller frees it in either case.
int app_read_panels(APP_PANELS* a, SPC_REC* obj, KVCM_FILE* f) {
  if (!a || !obj || !f) return -1;
  TASK_REC* t = obj->task;
  if (cfg_find_hdr(CFG_SRC_CT, f, 100, obj->app_name) != 0) return load_error(obj, spc_msg_text(13003));
  if (cfg_read_hdr(CFG_SRC_CT, f, &a->hdr, int(sizeof a->hdr)) != 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(5204, {obj->app_name}), SPC_SEV_ERROR);
    return -1;
  }
  // The count belongs to table 100, selected by cfg_find_hdr above, so it has to be taken before
  // another table is selected. Exactly one record is read; with 3, for example, the warning
  // carries the 3, no sampling record is read and the load goes on.
  int n = cfg_get_nrecs(CFG_SRC_CT, f);
  if (n <= 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(3213, {obj->app_name, "Acc Sampling Panel"}), SPC_SEV_INFO);
  } else if (n == 1) {
    if (cfg_read_recs(CFG_SRC_CT, f, 100, &a->samp) != 0) return load_error(obj, "Acc Sampling Panel");
  } else {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(7203, {n}), SPC_SEV_WARN);
  }
  // Table 102 is required: when its header cannot be found the load fails, unlike tables 103 to
  // 105, which go through read_optional.
  if (cfg_get_hdr(CFG_SRC_CT, f, 102, obj->app_name) != 0) {
    spc_report(t, &obj->msg_tag, spc_msg_fmt(5204, {obj->app_name}), SPC_SEV_ERROR);
    return -1;
  }
  if (cfg_read_recs(CFG_SRC_CT, f, 102, &a->coll) != 0) return load_error(obj, "Coll Control Panel");
  if (read_optional(obj, f, 103, &a->aux, "Aux Control Panel") != 0) return -1;
  if (read_optional(obj, f, 104, &a->calc, "Calc Control Panel") != 0) return -1;
  if (read_optional(obj, f, 105, &a->mntr, "Mon Control Panel") != 0) return -1;
  return 0;
}

// Returns -1 only for missing arguments. A tag set that could not be allocated has been reported
// by its builder, and the application loads without it.
int app_build_tagsets(APP_PANELS* a, SPC_REC* obj) {
  if (!a || !obj || !obj->task) return -1;
  obj->plan_override = 0;
  obj->fixed_set = 0;
  obj->key_lock = 0;
  if (a->samp) build_sampling(obj, *a->samp);
  // Collect sets are built only in a task that runs the collect process, while calc sets are built
  // in every task.
  if (obj->task->procs & SPC_PROC_COLLECT)
    for (SPCCT_COLL_NODE* n = a->coll; n; n = n->next) build_collect(obj, n->rec, a->aux);
  for (SPCCT_CALC_NODE* n = a->calc; n; n = n->next) build_calc(obj, n->rec, a->mntr);
  return 0;
}

void app_bind_triggers(SPC_REC* obj) {
  if (!obj) return;
  // The tag numbers must be filled in by now, so this runs after app_copy_def and the tag set
  // builders.
  Dtp_Insert1(obj, &obj->exclude_tag.tag, trig_change_exclude, 6, 1);
  Dtp_Insert1(obj, &obj->override_tag, trig_change_override, 12, 1);
  if (SAMP_REC* sp = obj->samp) {
    Dtp_Insert2(obj, sp, &sp->mode_tag, trig_enable_sampling, 6);
    Dtp_Insert2(obj, sp, &sp->lot_tag, trig_change_lotsize, 7);
    Dtp_Insert2(obj, sp, &sp->size_tag, trig_change_sampsize, 7);
    Dtp_Insert2(obj, sp, &sp->criteria_tag, trig_change_criteria, 7);
  }
  // A change of the disable or plan tag made since the task registered is handled at the first
  // wait of the run loop: these two keep it.
  Dtp_Insert1(obj, &obj->disable_tag, trig_disable_app, 35, 0);
  Dtp_Insert1(obj, &obj->plan_tag.tag, trig_change_plan, 11, 0);
  for (CALC_TAGS* ts = obj->calc_tags; ts; ts = ts->next) {
    Dtp_Insert2(obj, ts, &ts->scroll, calc_scroll, 25);
    // Twice each: the first call marks, the second works (type 29 after name 28).
    Dtp_Insert2(obj, ts, &ts->type_tag.tag, trig_change_calcname, 27);
    Dtp_Insert2(obj, ts, &ts->name_tag.tag, trig_change_calcdorc, 27);
    // This second pair has to keep its types: the name handler's working call at 28 goes before
    // the type handler's at 29, so when both tags change together the new name is in hand when the
    // type is worked on.
    Dtp_Insert2(obj, ts, &ts->type_tag.tag, trig_change_calcname, 29);
    Dtp_Insert2(obj, ts, &ts->name_tag.tag, trig_change_calcdorc, 28);
    trig_bind_calc_tags(obj, ts);
    for (RULE_TAGS* rt = ts->rule_tags; rt; rt = rt->next) {
      // Rule triggers are given the application, the calc set and the rule set, because a rule set
      // has no meaning without the calculation it belongs to.
      Dtp_Insert3(obj, ts, rt, &rt->scroll, mntr_scroll, 32);
      Dtp_Insert3(obj, ts, rt, &rt->name_tag.tag, mntr_select, 33);
    }
  }
}

// The state goes from failed to no plan once the tag sets stand, and the plan is tried after that.
// The result is 0 even when the plan does not load, so a caller cannot take 0 to mean that the
// application has a plan.
int app_load(SPC_REC* obj, TASK_REC* t, const SPCCT_APPDEF* hdr, KVCM_FILE* file) {
  if (!obj || !t || !hdr || !file) return -1;
  app_copy_def(obj, t, hdr);
  spc_report(t, &obj->msg_tag, spc_msg_fmt(3203, {obj->app_name}), SPC_SEV_SYST);
  APP_PANELS* a = nullptr;
  if (cfg_new_appdef(&a) != 0) return load_error(obj, "Allocation");
  if (app_read_panels(a, obj, file) != 0) {
    cfg_free_appdef(a);
    // This comes on top of the message app_read_panels has already given, so a failed read shows
    // two: the detail first, then this summary.
    return load_error(obj, "Read Error");
  }
  int built = app_build_tagsets(a, obj);
  // The panels serve only the build, so they are freed before its result is looked at, and both
  // outcomes release them.
  cfg_free_appdef(a);
  if (built != 0) return load_error(obj, "Load Error");
  // From here app_enable no longer refuses the application: on this state it calls plan_load
  // itself and goes on if that succeeds.
  write_state(obj, SPC_ST_NOPLAN);
  // A plan that cannot be loaded leaves the state at -1; enabling tries it again.
  plan_load(obj, obj->plan, 2);
  app_bind_triggers(obj);
  return 0;
}

// The first match in list order wins and case is ignored, so of two applications named "Line" and
// "LINE" only the earlier one can be found. A null name finds nothing.
SPC_REC* app_find(SPC_REC* first, const char* name) {
  if (!name) return nullptr;
  for (SPC_REC* o = first; o; o = o->next)
    if (strcasecmp(o->app_name, name) == 0) return o;
  return nullptr;
}
