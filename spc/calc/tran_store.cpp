// Storing a collected transaction under its serial id, one row per value in DIMN_TRAN and
// CHAR_TRAN (one execute a table), each row queued for the graph tasks; and reading rows of both tables back.
#include <cstring>
#include <string>
#include <vector>

#include "kvutil.h"
#include "spcaux.h"
#include "spcdisp.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"

namespace {

BTBL* table(GTBL* g, int pos)
{
  return g && g->common && g->common->hist && g->common->nhist > pos ? g->common->hist[pos] : nullptr;
}

// The outcome of the row writes: the first failure's text is the one left for the caller.
struct Writes {
  int failed = 0;
  std::string first_text;
  void row(int r)
  {
    if (r == 0)
      return;
    if (!failed++)
      first_text = spc_msg_buffer ? spc_msg_buffer : "";
  }
};

}  // namespace

int tran_fetch(GTBL* db, QDEF* q, SPC_FH dimn_fh, SPC_FH char_fh, void* arg)
{
  if (!db || !db->session || !q || (!dimn_fh && !char_fh))
    return -1;
  int16_t saved = q->range_fid;
  int16_t fid = saved == 1 ? int16_t(TRF_TIME) : int16_t(TRF_TRAN);
  if (dimn_fh) {
    q->range_fid = fid;
    int r = ditr_fetch_by_fid(db->session, table(db, HT_DIMN_TRAN), q, dimn_fh, arg);
    q->range_fid = saved;
    if (r < 0)
      return -1;
    if (r == 0)
      return 1;
  }
  if (char_fh) {
    q->range_fid = fid;
    int r = chtr_fetch_by_fid(db->session, table(db, HT_CHAR_TRAN), q, char_fh, arg);
    q->range_fid = saved;
    if (r < 0)
      return -1;
  }
  return 0;
}

int tran_stored(SPC_REC* obj, int32_t id)
{
  if (!obj || id <= 0)
    return -1;
  QDEF q{};
  qdef_set(&q, obj->loc_id, obj->subg_id, 0, 0, 0, id, id);
  int rows = 0;
  auto count = [](void*, void* n) {
    ++*static_cast<int*>(n);
    return 0;
  };
  int r = tran_fetch(obj->gtbl, &q, count, nullptr, &rows);
  return r < 0 ? -1 : rows > 0 ? 1 : 0;
}

int tran_store(SPC_REC* obj, TRAN_REC* t)
{
  return tran_store_id(obj, t, 0);
}

int tran_store_id(SPC_REC* obj, TRAN_REC* t, int32_t id)
{
  if (!obj || !t || t->qty <= 0)
    return -1;
  // The quantity columns are 16 bits: a larger quantity would be stored as another number.
  if (t->qty > TRAN_QTY_MAX) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7269, {t->qty, TRAN_QTY_MAX}), SPC_SEV_ERROR);
    return -1;
  }
  BTBL* dt = table(obj->gtbl, HT_DIMN_TRAN);
  BTBL* ct = table(obj->gtbl, HT_CHAR_TRAN);
  if (!obj->db || !dt || !ct) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(16515, {"DBS || DITR || CHTR"}), SPC_SEV_ERROR);
    return -1;
  }
  CHTR_REC cr;
  DITR_REC dr;
  std::memset(&cr, 0, sizeof cr);
  std::memset(&dr, 0, sizeof dr);
  cr.spc_id = dr.spc_id = obj->loc_id;
  cr.sub_id = dr.sub_id = obj->subg_id;
  cr.qty = dr.qty = int16_t(t->qty);

  if (id <= 0)
    id = spc_sid_next(obj->db, tran_sid_key(obj->loc_id, obj->subg_id));
  if (id <= 0) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_set(dbs_get_errtext()), SPC_SEV_ERROR);
    return -1;
  }
  t->id = id;
  obj->last_tran = id;
  cr.tran = dr.tran = id;

  Writes w;
  bool first = true;
  // Positional flags and the aux flag are decided here: a row claims aux data when the value
  // has aux values, which are stored as the AUX_TRAN row of its kind.
  const int16_t own = TVAL_FIRST | TVAL_LAST_DIMN | TVAL_AUX;
  auto aux = [&](TRAN_VAL* v, BTBL* b, uint16_t flag) -> int16_t {
    if (!v->aux)
      return 0;
    w.row(aux_store_tran(obj, b, v->aux, v->id, v->seq, id));
    t->flags |= flag;
    return TVAL_AUX;
  };
  // The rows of each table go in one execute: a round trip to the historian a table, not a row.
  std::vector<CHTR_REC> crows;
  std::vector<DITR_REC> drows;
  for (TRAN_VAL* v = t->chars; v; v = v->next) {
    cr.char_id = v->id;
    cr.seq = v->seq;
    cr.fail = v->value.chr.fail;
    cr.def = int32_t(v->value.chr.def);
    cr.time = v->time;
    cr.flags = int16_t((v->flags & ~own) | (first ? TVAL_FIRST : 0) | aux(v, obj->gtbl->char_aux, TRAN_CHAR_AUX));
    first = false;
    v->flags = cr.flags;
    crows.push_back(cr);
  }
  if (!t->dimn) {
    // Every stored transaction has a DIMN_TRAN row: the transaction manager finds them there.
    dr.dimn_id = -1;
    dr.seq = -1;
    dr.val = 0.0;
    dr.time = int32_t(util_utc_now(nullptr));
    dr.flags = TVAL_FIRST | TVAL_LAST_DIMN;
    drows.push_back(dr);
  }
  for (TRAN_VAL* v = t->dimn; v; v = v->next) {
    dr.dimn_id = v->id;
    dr.seq = v->seq;
    dr.val = v->value.dimn;
    dr.time = v->time;
    dr.flags = int16_t((v->flags & ~own) | (first ? TVAL_FIRST : 0) | (v->next ? 0 : TVAL_LAST_DIMN) |
                       aux(v, obj->gtbl->dimn_aux, TRAN_DIMN_AUX));
    first = false;
    v->flags = dr.flags;
    drows.push_back(dr);
  }
  // Only rows that are in the database go to the graph tasks.
  if (!crows.empty()) {
    const int r = btbl_write_rows(obj->db, ct, 1, crows.data(), sizeof(CHTR_REC), int(crows.size()), chtr_rec2da);
    w.row(r);
    if (r == 0)
      for (CHTR_REC& row : crows)
        disp_notify(obj, DISP_CHAR_TRAN, &row, sizeof row);
  }
  const int r = btbl_write_rows(obj->db, dt, 1, drows.data(), sizeof(DITR_REC), int(drows.size()), ditr_rec2da);
  w.row(r);
  if (r == 0)
    for (DITR_REC& row : drows)
      disp_notify(obj, DISP_DIMN_TRAN, &row, sizeof row);
  if (w.failed) {
    spc_msg_set(w.first_text.c_str());
    return -1;
  }
  return 0;
}
