// coll_accept.cpp: accepting the current transaction of an application (checked, then stored
// and handed on, or kept while the historian cannot store it: coll_keep.cpp) and the
// configuration checks of its collection.
#include <string>

#include "spccalc.h"
#include "spccoll.h"
#include "spcdorc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"

namespace {

void report(SPC_REC* obj, const char* text, int sev) { spc_report(obj->task, &obj->msg_tag, text, sev); }

// Warnings only: dimensions read another number of times than the quantity, more failed units
// than the quantity. The counts restart for the next sample.
void check_counts(SPC_REC* obj, TRAN_REC* t) {
  for (DORC_REC* d = obj->dorc; d; d = d->next) {
    if (d->kind != DORC_DIMN) continue;
    if (d->count != t->qty) report(obj, spc_msg_fmt(7260, {d->count, d->name, t->qty}), SPC_SEV_WARN);
    d->count = 0;
  }
  int32_t fails = tran_char_qty(t);
  if (t->qty < fails) report(obj, spc_msg_fmt(7257, {fails, t->qty}), SPC_SEV_WARN);
}

// The values of a refused sample are discarded: so are their counts.
void clear_counts(SPC_REC* obj) {
  for (DORC_REC* d = obj->dorc; d; d = d->next) d->count = 0;
}

}  // namespace

int coll_accept(SPC_REC* obj) {
  if (!obj) return -1;
  if (!obj->tran && !(obj->tran = tran_new())) {
    report(obj, spc_msg_fmt(15410, {"Transaction Data"}), SPC_SEV_ERROR);
    rtdb_write_dbl(obj->task, &obj->accept_tag, 0, RTDB_OWN, 11059);
    coll_write_status(obj, -1);
    return -1;
  }
  TRAN_REC* t = obj->tran;
  rtdb_read_ref(obj->task, &obj->qty_tag);
  t->qty = obj->qty;
  int r = 0;
  if (t->qty < 1) {
    report(obj, spc_msg_fmt(7256, {t->qty}), SPC_SEV_WARN);
    clear_counts(obj);
    r = -1;
  } else {
    check_counts(obj, t);
    // Stored and committed before the sample and the calculations see it; kept in order while
    // the historian cannot store it (coll_keep.cpp).
    r = coll_store_tran(obj, t);
  }
  tran_clear(obj->tran);
  rtdb_write_dbl(obj->task, &obj->accept_tag, 0, RTDB_OWN, 11059);
  coll_write_status(obj, r >= 0 ? 1 : -1);
  return r < 0 ? -1 : 0;
}

int coll_check_cfg(SPC_REC* obj) {
  if (!obj) return -1;
  int r = 0;
  auto fail = [&](int msg) {
    report(obj, spc_msg_text(msg), SPC_SEV_ERROR);
    r = -1;
  };
  if (!rtdb_bound(obj->accept_tag)) fail(5222);
  if (!rtdb_bound(obj->qty_tag.tag) && obj->qty == 0) fail(5223);
  if (!obj->coll) fail(5225);
  for (COLL_TAGS* ct = obj->coll; ct; ct = ct->next) {
    if (!rtdb_bound(ct->name_tag.tag) && std::string(ct->name).find_first_not_of(' ') == std::string::npos)
      fail(5227);
    if (!rtdb_bound(ct->kind_tag.tag) && ct->kind != DORC_DIMN && ct->kind != DORC_CHAR) fail(5228);
    if (!rtdb_bound(ct->value.tag) && !rtdb_bound(ct->fails.tag) && !rtdb_bound(ct->defects.tag)) fail(5225);
  }
  return r;
}
