// samp_db.cpp: the open sample in the application's SUBG_STAT row: moving its start when a
// sample closes, rebuilding its counters when collection starts, clearing it when the
// application no longer samples.
#include "spcsamp.h"
#include "spctmgr.h"

namespace {

BTBL* stat_table(SPC_REC* obj) {
  if (!obj->gtbl || !obj->gtbl->common || !obj->gtbl->common->hist) return nullptr;
  if (obj->gtbl->common->nhist <= HT_SUBG_STAT) return nullptr;
  return obj->gtbl->common->hist[HT_SUBG_STAT];
}

int update(SPC_REC* obj, APST_REC* row) { return apst_update(obj->db, stat_table(obj), row, 2); }

// The rows of transactions not in memory, counted as samp_add_tran would count them.
struct RESTORE {
  DORC_REC* dorc;
  SAMP_REC* samp;
};

int dimn_row(void* rec, void* udata) {
  const DITR_REC* r = static_cast<const DITR_REC*>(rec);
  RESTORE* x = static_cast<RESTORE*>(udata);
  if (const DORC_REC* d = dorc_find_id(x->dorc, DORC_DIMN, r->dimn_id)) {
    if ((d->flags & DORC_HAS_LSL) && r->val < d->lsl)
      x->samp->fails++;
    else if ((d->flags & DORC_HAS_USL) && r->val > d->usl)
      x->samp->fails++;
  }
  // Every transaction has exactly one last dimension row: its quantity counts once.
  if (r->flags & TVAL_LAST_DIMN) x->samp->qty += r->qty;
  return 0;
}

int char_row(void* rec, void* udata) {
  static_cast<RESTORE*>(udata)->samp->fails += static_cast<const CHTR_REC*>(rec)->fail;
  return 0;
}

}  // namespace

int samp_close_status(SPC_REC* obj) {
  if (!obj) return -1;
  APST_REC row{obj->loc_id, obj->subg_id, obj->last_tran, 1, 1};
  return update(obj, &row);
}

int samp_restore(SPC_REC* obj) {
  if (!obj || !obj->samp) return -1;
  SAMP_REC* s = obj->samp;
  s->qty = 0;
  s->fails = 0;
  APST_REC row{};
  if (apst_fetch(obj->db, stat_table(obj), obj->loc_id, obj->subg_id, &row) != 0) return 0;
  obj->last_tran = spc_sid_read(obj->db, tran_sid_key(obj->loc_id, obj->subg_id));
  if (row.sample_flg != 1) {
    row.sample_flg = 1;
    row.last_tran = obj->last_tran;
    return update(obj, &row);
  }
  int32_t low = row.last_tran + 1, high = obj->last_tran;
  if (low > high) return 0;
  // The newest transactions are usually still in memory; only an unbroken run down from the
  // last id counts, the rest is read from the tables.
  int32_t want = high;
  TRAN_REC* t = obj->tinst ? tmgr_find_tran4id_back(obj->tinst, high, 0) : nullptr;
  for (; t && want >= low && t->id == want; t = t->prev, want--) {
    s->qty += t->qty;
    s->fails += tran_char_qty(t) + tran_count_dimn_fails(t, obj->dorc);
  }
  int r = 0;
  if (want >= low) {
    QDEF q{};
    qdef_set(&q, obj->loc_id, obj->subg_id, 0, 0, 0, low, want);
    RESTORE x{obj->dorc, s};
    r = tran_fetch(obj->gtbl, &q, dimn_row, char_row, &x);
    if (r < 0) return r;
  }
  samp_add_tran(obj, nullptr, 0);
  return r;
}

int samp_clear_flag(SPC_REC* obj) {
  if (!obj) return -1;
  APST_REC row{};
  if (apst_fetch(obj->db, stat_table(obj), obj->loc_id, obj->subg_id, &row) != 0 || row.sample_flg != 1) return 0;
  row.sample_flg = 0;
  return update(obj, &row);
}
