// coll_read.cpp: reading the collect tag sets of an application into its current transaction:
// one value per set and reading, each set's problems reported and that set skipped.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvutil.h"
#include "spcaux.h"
#include "spccoll.h"
#include "spcdorc.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"

namespace {

void report(SPC_REC* obj, const char* text, int sev) { spc_report(obj->task, &obj->msg_tag, text, sev); }

std::string trimmed(const char* s) {
  std::string v(s);
  size_t a = v.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = v.find_last_not_of(" \t");
  return v.substr(a, b - a + 1);
}

// Sequences count per kind and id, from 1: with seq 1 and 2 already in the transaction for this
// id, the next reading gets 3. Repeated collects before one acceptance therefore stay apart.
int16_t next_seq(const TRAN_REC* t, int kind, int16_t id) {
  int16_t best = 0;
  for (const TRAN_VAL* v = kind == DORC_DIMN ? t->dimn : t->chars; v; v = v->next)
    if (v->id == id && v->seq > best) best = v->seq;
  return int16_t(best + 1);
}

// One set into the transaction; every problem is reported and the set skipped.
void read_set(SPC_REC* obj, COLL_TAGS* ct) {
  TASK_REC* t = obj->task;
  kmap_resolve_tv(t, &ct->kind_tag, &kmap_dorc);
  if (ct->kind != DORC_DIMN && ct->kind != DORC_CHAR) {
    report(obj, spc_msg_fmt(7254, {ct->kind}), SPC_SEV_WARN);
    return;
  }
  const char* kind_word = spc_msg_text(ct->kind == DORC_DIMN ? 13005 : 13006);
  std::string kw(kind_word);
  rtdb_read_ref(t, &ct->name_tag);
  std::string name = trimmed(ct->name);
  // The trimmed name goes back into the set, so the lookups and messages below all use the same
  // spelling.
  std::snprintf(ct->name, sizeof ct->name, "%s", name.c_str());
  if (name.empty()) {
    report(obj, spc_msg_fmt(7253, {kw.c_str()}), SPC_SEV_WARN);
    return;
  }
  if (name[0] == '*') {
    report(obj, spc_msg_fmt(7252, {kw.c_str()}), SPC_SEV_WARN);
    return;
  }
  DORC_REC* d = dorc_find_name(obj->dorc, ct->kind, ct->name);
  // With a fixed set, only entries flagged as coming from the plan are taken; otherwise an unknown
  // name gets a new entry below.
  if (obj->fixed_set == 1 && (!d || !(d->flags & DORC_FROM_PLAN))) {
    std::string dim(spc_msg_text(13005));
    report(obj, spc_msg_fmt(7255, {dim.c_str(), ct->name}), SPC_SEV_WARN);
    return;
  }
  if (!d && !(d = dorc_get_by_name(&obj->dorc, ct->kind, ct->name, obj->gtbl, 1))) {
    report(obj, dbs_get_errtext(), SPC_SEV_ERROR);
    return;
  }
  // The id is needed before the value is added, since both the value and its sequence are filed
  // under it.
  if (d->id < 1 && dorc_get_dbid(d, obj->gtbl) != 0) {
    report(obj, dbs_get_errtext(), SPC_SEV_ERROR);
    return;
  }
  TVAL_DATA v{};
  if (ct->kind == DORC_DIMN) {
    if (rtdb_read_named(t, &ct->value, &v.dimn) != 0) return;  // reported by the read
  } else {
    int32_t defects = 0;
    int16_t fails = 0;
    double x = 0;
    // A count whose tag is unbound or cannot be read stays 0, and the other one is still used.
    if (rtdb_bound(ct->defects.tag) && rtdb_read_named(t, &ct->defects, &x) == 0) defects = rtdb_to_i32(x);
    if (rtdb_bound(ct->fails.tag) && rtdb_read_named(t, &ct->fails, &x) == 0) {
      if (x > 32767) report(obj, spc_msg_fmt(7131, {spc_msg_text(11079)}), SPC_SEV_WARN);
      fails = rtdb_to_i16(x);
    }
    // Nothing is added for two zeros, so such a reading takes no sequence number.
    if (fails == 0 && defects == 0) return;
    // Only a warning: 3 fails with 2 defects are still added as read.
    if (fails > defects) report(obj, spc_msg_fmt(7258, {fails, defects, ct->name}), SPC_SEV_WARN);
    v.chr.fail = fails;
    v.chr.def = uint32_t(defects);
  }
  int kind = ct->kind == DORC_DIMN ? TRAN_KIND_DIMN : TRAN_KIND_CHAR;
  TRAN_VAL* val = tran_set_value(obj->tran, d->id, kind, v, next_seq(obj->tran, ct->kind, d->id),
                                 int32_t(util_utc_now(nullptr)), 0);
  if (!val) {
    report(obj, spc_msg_fmt(15410, {"Collection Data"}), SPC_SEV_WARN);
    return;
  }
  // Counted only once the value is in; coll_accept compares this count with the quantity and
  // restarts it.
  if (ct->kind == DORC_DIMN) d->count++;
  aux_read_tags(obj, ct->aux, &val->aux);
}

}  // namespace

// Skipped sets do not change the result: 0 means only that a transaction was there to read into,
// so acceptance goes on with the remaining values.
int coll_read_tags(SPC_REC* obj) {
  if (!obj) return -1;
  // A transaction handed on whose successor could not be made: try again before collecting.
  if (!obj->tran && !(obj->tran = tran_new())) {
    report(obj, spc_msg_fmt(15410, {"Transaction Data"}), SPC_SEV_ERROR);
    return -1;
  }
  for (COLL_TAGS* ct = obj->coll; ct; ct = ct->next) read_set(obj, ct);
  // Emptied after reading, so the next collect does not take the same values again. Without a
  // collect trigger the tags keep them, and coll_take_waiting can compare them with the stored
  // rows after a restart.
  if (rtdb_bound(obj->ctrig_tag)) coll_reset_tags(obj);
  return 0;
}
