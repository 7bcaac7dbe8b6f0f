// subg_gap.cpp: one subgroup calculation filled from a stored row of its own (a chart asking for
// the transactions behind one row); a gap row has none to give.
#include "spccalc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctmgr.h"

namespace {

int mark_ids(TRAN_REC* t, void* obj) { return tran_mark_ids(t, static_cast<SPC_REC*>(obj)); }

}  // namespace

int subg_fetch_gap(SPC_REC* obj, SUBG_CALC* sc, const CATR_REC* row) {
  if (!obj || !sc || !row) return -1;
  sc->run = row->tran;
  if (row->first_tran >= 0 && row->last_tran >= 0 && row->hist >= 0) {
    int r = tmgr_fetch_trans(obj->tinst, row->first_tran, row->last_tran, 1, nullptr, nullptr);
    tmgr_proc_trans(obj->tinst, mark_ids, obj, row->first_tran, row->last_tran);
    sc->first_tran = row->first_tran;
    sc->last_tran = row->last_tran;
    subg_ref_trans(sc);
    return r;
  }
  sc->status |= SUBG_INVALID;
  sc->nvalues = -1;
  spc_msg_set("Data Not Fetched for Gap Record");
  spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_CODE);
  return 0;
}
