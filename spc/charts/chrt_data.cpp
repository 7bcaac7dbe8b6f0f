// chrt_data.cpp: what a chart knows of the database: the ids of its location, subgroup,
// dimensions and characteristics and the calculation instances of its line charts, looked up
// while unresolved; the last complete transaction stored for it; and whether the database holds
// newer data than it shows.
#include <cstdio>

#include "chrt_internal.h"
#include "dbs_dbmt.h"
#include "spchist.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

// The id of a name in a master table; 0 when it is not there or cannot be read.
int16_t lookup(SPC_REC* c, int table, const char* name) {
  GTBL_COMMON* g = c->gtbl ? c->gtbl->common : nullptr;
  if (!g || table >= g->nmaster || !g->master || !g->master[table]) return 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s", name);
  int id = dbs_fetch_id_dbmt(c->db, g->master[table], buf);
  return id >= 1 && id <= INT16_MAX ? int16_t(id) : 0;
}

BTBL* inst_table(SPC_REC* c, int kind) {
  GTBL_COMMON* g = c->gtbl ? c->gtbl->common : nullptr;
  const int which = kind == CALC_DORC_CHAR ? HT_INSP_INST : HT_MEAS_INST;
  return g && g->hist && which < g->nhist ? g->hist[which] : nullptr;
}

// Everything the calculations hold in the chart's transaction instance, given back before the
// instance is released: subgroup calculations emptied, windows reset.
void release_holdings(SPC_REC* c) {
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) {
    for (SUBG_CALC* s = calc->subgs; s; s = s->next) subg_clear_calc(s);
    calc_reset(calc);
  }
}

const uint16_t BOTH_ENDS = TRAN_HAS_FIRST | TRAN_HAS_LAST;

}  // namespace

void chrt_resolve_ids(SPC_REC* c) {
  if (!c || !c->task || !c->db || !c->gtbl) return;
  TASK_REC* t = c->task;
  bool again = false;
  if (c->loc_id < 1 || c->subg_id < 1) {
    again = true;
    release_holdings(c);
    c->loc_id = lookup(c, MT_LOC, c->loc);
    c->subg_id = lookup(c, MT_SUB, c->subg);
    c->loc_id_used = c->loc_id;
    if (c->tinst) tmgr_deref_inst(t->tran_mgr, c->tinst);
    c->tinst = nullptr;
  }
  if (!c->tinst) c->tinst = tmgr_attach_inst(t->tran_mgr, c->gtbl, c->subg_id, c->loc_id_used);
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) {
    if (again) calc->inst_id = -1;
    const int16_t kind = calc_type_dorc(calc->type, nullptr, 0);
    if (calc->dorc_id < 1 && (kind == CALC_DORC_DIMN || kind == CALC_DORC_CHAR)) {
      calc->dorc_id = lookup(c, kind == CALC_DORC_DIMN ? MT_DIMN : MT_CHAR, calc->name);
      calc->inst_id = -1;
    }
    if (!chrt::history_mode(c) || !chrt::line_chart(calc) || calc->inst_id >= 1) continue;
    if (c->loc_id_used < 1 || c->subg_id < 1 || calc->type < 1 || calc->dorc_id < 1) continue;
    CAIN_REC r{};
    calc->inst_id = cain_find(c->db, inst_table(c, kind), c->loc_id_used, c->subg_id, calc->type, calc->dorc_id, &r);
    // A calculation whose instance is not active takes no transactions.
    if (calc->inst_id >= 1 && r.stat == 1) calc->flags &= uint8_t(~CALC_NOTYPE);
    else calc->flags |= CALC_NOTYPE;
  }
}

int32_t chrt_last_tran_id(SPC_REC* c) {
  if (!c || !c->db) return 0;
  int32_t id = spc_sid_read(c->db, tran_sid_key(c->loc_id_used, c->subg_id));
  if (id < 1) return id;
  TRAN_REC* tr = nullptr;
  if (c->tinst && tmgr_fetch_trans(c->tinst, id, id, 1, nullptr, nullptr) >= 0) tr = tmgr_find_tran4id(c->tinst, id, 0);
  // A transaction without its first or last row is not complete yet.
  return tr && (tr->flags & BOTH_ENDS) == BOTH_ENDS ? id : id - 1;
}

int chrt_up_to_date(SPC_REC* c) {
  if (!c || !c->db) return 0;
  if (spc_sid_read(c->db, tran_sid_key(c->loc_id_used, c->subg_id)) > c->last_tran) return -1;
  if (!chrt::history_mode(c)) return 0;
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next) {
    if (!chrt::line_chart(calc) || calc->inst_id < 1) continue;
    // The subgroup counter is kept per calculation instance.
    const int32_t stored = btbl_read_sid(c->db, calc_tran_table(c, calc), calc->inst_id);
    const int32_t shown = calc->subgs ? calc->subgs->run : 0;
    if (stored > shown) return -1;
  }
  return 0;
}
