// spc_app_check.cpp: the checks of enabling an application against its attached database: its
// location and subgroup in the master tables with their SUBG_STAT row, the ids of its dimensions
// and characteristics, its calculations and rules, its aux tables, and warnings on values that
// cannot be meant.
#include <cstring>

#include "dbs_base.h"
#include "dbs_dbmt.h"
#include "spcapp.h"
#include "spcaux.h"
#include "spccalc.h"
#include "spccoll.h"
#include "spcdorc.h"
#include "spchist.h"
#include "spckmap.h"
#include "spcmsg.h"
#include "spcrule.h"
#include "spctask.h"

namespace {

// Callers that have already reported the database's own text as an error pass SPC_SEV_WARN here,
// for the line that names the panel concerned.
int fail(SPC_REC* obj, const char* text, int severity = SPC_SEV_ERROR) {
  spc_report(obj->task, &obj->msg_tag, text, severity);
  return -1;
}

// The id of a name in a master table, added when missing: 1 to 32767, or -1.
int master_id(SPC_REC* obj, int table, const char* name) {
  // The table number is checked against the count of master tables as well as for a null entry, so
  // a database with fewer tables gives -1 and no read past the array.
  GTBL_COMMON* g = obj->gtbl ? obj->gtbl->common : nullptr;
  if (!g || table >= g->nmaster || !g->master[table]) return -1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s", name);
  int id = dbs_add_name_dbmt(obj->db, g->master[table], buf);
  // The callers keep ids as int16_t. An id of 40000 would turn into -25536 there, so it is refused
  // here.
  return id >= 1 && id <= INT16_MAX ? id : -1;
}

int check_keys(SPC_REC* obj) {
  if (!obj->subg[0]) return fail(obj, spc_msg_fmt(5202, {obj->app_name, std::string(spc_msg_text(5232))}));
  if (!obj->loc[0]) return fail(obj, spc_msg_fmt(5202, {obj->app_name, std::string(spc_msg_text(5230))}));
  int loc = master_id(obj, MT_LOC, obj->loc);
  if (loc < 1) return fail(obj, dbs_get_errtext());
  int sub = master_id(obj, MT_SUB, obj->subg);
  if (sub < 1) return fail(obj, dbs_get_errtext());
  obj->loc_id = int16_t(loc);
  obj->subg_id = int16_t(sub);
  // app_enable attaches the transaction instance with loc_id_used, so it must be set before this
  // check returns.
  obj->loc_id_used = obj->loc_id;
  // common cannot be null here: master_id gives -1 without it, and that has already ended the
  // check.
  BTBL* b = obj->gtbl->common->nhist > HT_SUBG_STAT ? obj->gtbl->common->hist[HT_SUBG_STAT] : nullptr;
  APST_REC row{};
  int r = apst_fetch(obj->db, b, obj->loc_id, obj->subg_id, &row);
  // A result of -8 is the one failure that is mended: a first row for this location and subgroup
  // is written, and the result of the write replaces r. Any other nonzero result refuses the
  // application.
  if (r == -8) {
    row = APST_REC{obj->loc_id, obj->subg_id, -1, 1, 0};
    r = btbl_write(obj->db, b, 1, &row, apst_rec2da);
  }
  if (r != 0) return fail(obj, spc_msg_buffer);
  return 0;
}

int check_collect(SPC_REC* obj) {
  // A collecting application must be able to collect; the DORC set's ids come from the master
  // tables.
  if ((obj->task->procs & SPC_PROC_COLLECT) && coll_check_cfg(obj) != 0)
    return fail(obj, spc_msg_fmt(5201, {"Data Coll Cntl Panel"}), SPC_SEV_WARN);
  // An id of 1 or more is kept; only entries without one are looked up.
  for (DORC_REC* d = obj->dorc; d; d = d->next)
    if (d->id < 1 && dorc_get_dbid(d, obj->gtbl) != 0) {
      spc_report(obj->task, &obj->msg_tag, dbs_get_errtext(), SPC_SEV_ERROR);
      return fail(obj, spc_msg_fmt(5201, {"Data Coll Cntl Panel"}), SPC_SEV_WARN);
    }
  return 0;
}

int resolve_calcs(SPC_REC* obj) {
  TASK_REC* t = obj->task;
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    // Calculations without a type, and those whose type asks for neither a dimension nor a
    // characteristic, have no id to resolve and are passed over.
    if (c->flags & CALC_NOTYPE) continue;
    int16_t kind = calc_type_dorc(c->type, nullptr, 0);
    if (kind != CALC_DORC_DIMN && kind != CALC_DORC_CHAR) continue;
    DORC_REC* d = dorc_get_by_name(&obj->dorc, kind, c->name, obj->gtbl, 1);
    // A failed id lookup is turned into a null, so that it shares the error path with a name that
    // was not found.
    if (d && d->id < 1 && dorc_get_dbid(d, obj->gtbl) != 0) d = nullptr;
    if (!d) {
      spc_report(t, &obj->msg_tag, dbs_get_errtext(), SPC_SEV_ERROR);
      return fail(obj, spc_msg_fmt(5201, {"Calc Cntl Panel"}), SPC_SEV_WARN);
    }
    c->dorc_id = d->id;
    for (RULE_REC* r = c->rules; r; r = r->next) {
      RULE_DEF* def = nullptr;
      // A rule whose definition cannot be read is skipped and does not refuse the application; one
      // that gets no id does.
      if (mntr_read_ruledef(&def, r->name, t, obj->app_name) != 0 || !def) continue;
      if (mntr_rule_id(obj, r, 1) < 0) {
        spc_report(t, &obj->msg_tag, dbs_get_errtext(), SPC_SEV_ERROR);
        return fail(obj, spc_msg_fmt(5201, {"Calc Cntl Panel"}), SPC_SEV_WARN);
      }
      def->db_id = r->rule_id;
    }
  }
  return 0;
}

}  // namespace

// Needs an attached database. Keys, collection and calculations can refuse the application, while
// aux definitions and limits only warn.
int app_check_db(SPC_REC* obj) {
  if (!obj || !obj->task || !obj->db || !obj->gtbl) return -1;
  if (check_keys(obj) != 0) return -1;
  if (check_collect(obj) != 0) return -1;
  if (resolve_calcs(obj) != 0) return -1;
  if (aux_check_defs(obj->task->aux_defs, obj) != 0)
    spc_report(obj->task, &obj->msg_tag, spc_msg_text(7106), SPC_SEV_WARN);
  app_check_limits(obj);
  return 0;
}

// Returns the number of warnings given, which app_check_db ignores.
int app_check_limits(SPC_REC* obj) {
  if (!obj) return 0;
  int n = 0;
  auto warn = [&](const char* text) {
    spc_report(obj->task, &obj->msg_tag, text, SPC_SEV_WARN);
    n++;
  };
  if (const SAMP_REC* s = obj->samp) {
    if (s->mode == SAMP_FIXED && s->samp_size < 1) warn(spc_msg_text(7204));
    // A criteria of -1 is not checked. With a size of 5, a criteria of 8 gives 7206, and -3 gives
    // 7205.
    if (s->mode != SAMP_NONE && s->criteria != -1) {
      if (s->criteria < 0) warn(spc_msg_text(7205));
      else if (s->samp_size < s->criteria) warn(spc_msg_text(7206));
    }
  }
  for (const CALC_REC* c = obj->calcs; c; c = c->next) {
    if (c->usl < c->lsl) warn(spc_msg_fmt(7207, {c->name}));
    if (c->ucl < c->lcl) warn(spc_msg_fmt(7208, {c->name}));
    // This adds to the general limit warning above: a CALC_CPK with lsl 10 and usl 8 gives both
    // 7207 and 7209 and counts twice. Equal limits pass.
    if ((c->type == CALC_CP || c->type == CALC_CPK) && c->usl < c->lsl) warn(spc_msg_fmt(7209, {c->name}));
    if (c->type == CALC_EWMA && (c->constant < 0.0 || c->constant > 1.0)) warn(spc_msg_fmt(7210, {c->name}));
    if (c->points < 0) {
      // Zeroed and one byte longer than the size passed, so the key ends in a terminator even when
      // it fills the whole size.
      char key[KMAP_KEY_SIZE + 1] = {};
      kmap_get_key(&kmap_calc_type, c->type, key, KMAP_KEY_SIZE);
      warn(spc_msg_fmt(7211, {c->name, std::string(key)}));
    }
    if (c->type == CALC_INDIV && c->size != 1) warn(spc_msg_fmt(7212, {c->name}));
  }
  return n;
}
