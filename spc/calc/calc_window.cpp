// calc_window.cpp: the window of a calculation (the transactions that feed its next subgroup) and
// the ring of its subgroup calculations.
#include <cstddef>

#include "spccalc.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctmgr.h"
#include "spcutil.h"

void calc_reset(CALC_REC* c) {
  if (!c) return;
  TRAN_INST* inst = c->owner ? c->owner->tinst : nullptr;
  if (inst && c->first_tran > 0) tmgr_deref_trans(inst, c->first_tran, c->last_tran, 0);
  c->first_tran = c->last_tran = 0;
  c->first_time = c->last_time = 0;
  c->count = 0;
  c->run_known = 0;
  while (c->masks) mntr_free_mask(&c->masks, c->masks);
}

void calc_recycle_subg(CALC_REC* c, int) {
  if (!c || !c->subgs) return;
  SUBG_CALC* last = c->subgs;
  while (last->next) last = last->next;
  list_detach(&c->subgs, last, offsetof(SUBG_CALC, next), offsetof(SUBG_CALC, prev));
  subg_clear_calc(last);
  list_attach(&c->subgs, &last, offsetof(SUBG_CALC, next), offsetof(SUBG_CALC, prev), LIST_HEAD);
}
