// calc_redo.cpp: a calculation pass done again whose commit was lost with the historian's
// sessions. The transaction was stored and committed before the pass; the points, histories and
// monitor rows the pass wrote went with the sessions, while the calculations in memory had moved
// on. So the calculations are set up again from what the history holds, as at an enable, with
// their windows as they stood before the transaction, and the transaction is passed to them once
// more. A commit the historian made but could not answer left the pass stored: then the
// calculations are only set up again, up to the transaction, and nothing is written twice.
#include <cstring>

#include "spccalc.h"
#include "spchist.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "spctran.h"

namespace {

BTBL* runs_table(SPC_REC* obj, const CALC_REC* c) {
  const int which = calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR ? HT_INSP_TRAN : HT_MEAS_TRAN;
  if (!obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist || obj->gtbl->common->nhist <= which)
    return nullptr;
  return obj->gtbl->common->hist[which];
}

int take_first(void* rec, void* udata) {
  std::memcpy(udata, rec, sizeof(CATR_REC));
  return 1;
}

// 1 when a calculation's newest stored run reaches the transaction (its pass was stored), 0 when
// none does, -1 when the history cannot be read.
int pass_stored(SPC_REC* obj, int32_t id) {
  for (CALC_REC* c = obj->calcs; c; c = c->next) {
    if ((c->flags & CALC_NOTYPE) || c->inst_id < 1) continue;
    BTBL* b = runs_table(obj, c);
    if (!b) continue;
    const int32_t run = btbl_read_sid(obj->db, b, c->inst_id);
    if (run < 0) return -1;
    if (run == 0) continue;
    CATR_REC row{};
    QDEF q;
    qdef_set_inst_range(&q, c->inst_id, run, run);
    qdef_set_flags(&q, QDEF_KEEP);
    if (catr_fetch(obj->db, b, &q, CATR_TRAN, CATR_TRAN, take_first, &row) < 0) return -1;
    if (row.tran == run && row.last_tran >= id) return 1;
  }
  return 0;
}

}  // namespace

int calc_redo_tran(SPC_REC* obj, int32_t id) {
  if (!obj || !obj->tinst || id < 1) return -1;
  const int stored = pass_stored(obj, id);
  if (stored < 0) return -1;
  calc_deactivate(obj);
  obj->redo_upto = stored ? id : id - 1;
  // Nothing before the first transaction: the windows start empty.
  if (obj->redo_upto < 1) obj->redo_upto = -1;
  const int rc = calc_activate(obj);
  obj->redo_upto = 0;
  if (rc != 0) return -1;
  if (stored) return 0;
  if (tmgr_fetch_trans(obj->tinst, id, id, 1, nullptr, nullptr) < 0) return -1;
  TRAN_REC* t = tmgr_find_tran4id(obj->tinst, id, 0);
  if (!t) return -1;
  return calc_add_tran(obj, t);
}
