// subg_aux.cpp: the aux data of the transactions a list of subgroup calculations covers: loaded by
// contiguous ranges and held by an aux reference per subgroup calculation, so that the raw-data
// display can show it; released subgroup by subgroup (the aux values freed with the last holder).
#include "spcaux.h"
#include "spccalc.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "subg_ranges.h"

int subg_ref_aux(SUBG_CALC* first, int32_t count) {
  CALC_REC* c = first ? first->owner : nullptr;
  SPC_REC* obj = c ? c->owner : nullptr;
  if (!obj) return -1;
  int rc = 0;
  subg_each_range(first, count, [&](int32_t lo, int32_t hi, SUBG_CALC* from, SUBG_CALC* to) {
    // A failed load is reported by the loader; the references are still taken, so that the
    // release stays paired with them and a later load can fill the values in.
    if (aux_fetch_hist(obj, lo, hi) != 0) rc = -1;
    for (SUBG_CALC* s = from; s != to; s = s->next)
      if (subg_holds_data(s) && s->aux != 1) {
        tmgr_ref_trans(obj->tinst, s->first_tran, s->last_tran);
        s->aux = 1;
      }
  });
  return rc;
}

void subg_deref_aux(SUBG_CALC* first, int32_t count) {
  CALC_REC* c = first ? first->owner : nullptr;
  TRAN_INST* inst = c && c->owner ? c->owner->tinst : nullptr;
  int32_t n = 0;
  for (SUBG_CALC* s = first; s && (count < 1 || n < count); s = s->next, ++n)
    if (s->aux == 1) {
      tmgr_deref_aux(inst, s->first_tran, s->last_tran, 1);
      s->aux = 0;
    }
}
