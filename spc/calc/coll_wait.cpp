// coll_wait.cpp: the sample that waits when collection of an application starts. The plant wrote
// its values and set the accept trigger while no handler watched it (the data task was down, or
// died before it reset the trigger): binding cleared the trigger's change flag, so the sample is
// taken here, unless the run that died had stored it already and only the reset was lost.
//
// What tells the two apart: a store reserves the transaction's serial id, then writes and commits
// its rows, then resets the trigger. The trigger is reset after every store, stored or refused, so
// a trigger that stands belongs either to the application's last stored transaction (its reset was
// lost) or to a sample not stored at all. Nothing the kernel or the tables keep says which trigger
// write a transaction came from; the values do: the waiting sample is that transaction when its
// tags hold exactly the values (ids, sequences, quantity, dimension values to the bit, fails and
// defects) stored under it. A later sample whose every value equals the one before is therefore
// held for it and not stored: this is said in the message tag, naming the transaction.
#include <cstring>
#include <vector>

#include "spccoll.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"

namespace {

struct Stored {
  int16_t qty = 0;
  bool qty_differs = false;
  std::vector<DITR_REC> dimn;
  std::vector<CHTR_REC> chars;
};

int dimn_row(void* rec, void* udata) {
  auto* s = static_cast<Stored*>(udata);
  DITR_REC r;
  std::memcpy(&r, rec, sizeof r);
  if (s->dimn.empty() && s->chars.empty()) s->qty = r.qty;
  s->qty_differs = s->qty_differs || r.qty != s->qty;
  // The row of a transaction without dimension values (id -1) holds no value.
  if (r.dimn_id != -1) s->dimn.push_back(r);
  return 0;
}

int char_row(void* rec, void* udata) {
  auto* s = static_cast<Stored*>(udata);
  CHTR_REC r;
  std::memcpy(&r, rec, sizeof r);
  s->qty_differs = s->qty_differs || r.qty != s->qty;
  s->chars.push_back(r);
  return 0;
}

size_t count(const TRAN_VAL* v) {
  size_t n = 0;
  for (; v; v = v->next) n++;
  return n;
}

// Every value of the transaction read from the tags is one stored row, and nothing else is.
bool same(const Stored& s, const TRAN_REC* t) {
  if (s.qty_differs || s.qty != t->qty || s.dimn.size() != count(t->dimn) || s.chars.size() != count(t->chars))
    return false;
  for (const TRAN_VAL* v = t->dimn; v; v = v->next) {
    bool found = false;
    for (const DITR_REC& r : s.dimn)
      found = found || (r.dimn_id == v->id && r.seq == v->seq && std::memcmp(&r.val, &v->value.dimn, sizeof r.val) == 0);
    if (!found) return false;
  }
  for (const TRAN_VAL* v = t->chars; v; v = v->next) {
    bool found = false;
    for (const CHTR_REC& r : s.chars)
      found = found || (r.char_id == v->id && r.seq == v->seq && r.fail == v->value.chr.fail &&
                        r.def == int32_t(v->value.chr.def));
    if (!found) return false;
  }
  return true;
}

// The id of the application's last stored transaction when it holds exactly the values of t; 0
// when it does not (or none is stored), -1 when the tables cannot be read (the text left).
int32_t stored_as(SPC_REC* obj, const TRAN_REC* t) {
  int32_t id = spc_sid_read(obj->db, tran_sid_key(obj->loc_id, obj->subg_id));
  if (id <= 0) return id;
  // An id reserved by a store that died before its commit has no rows: that store was the
  // waiting sample's.
  QDEF q{};
  qdef_set(&q, obj->loc_id, obj->subg_id, 0, 0, 0, id, id);
  Stored s;
  int r = tran_fetch(obj->gtbl, &q, dimn_row, char_row, &s);
  if (r < 0) return -1;
  return r == 0 && same(s, t) ? id : 0;
}

}  // namespace

int coll_take_waiting(SPC_REC* obj) {
  if (!obj || !obj->task || !obj->tran || !rtdb_bound(obj->accept_tag)) return 0;
  // With a collect trigger the sample's values were read into the memory of the run that died and
  // its collect tags are emptied at the start: nothing of that sample is left to take.
  if (rtdb_bound(obj->ctrig_tag)) return 0;
  double v = 0;
  if (rtdb_read_dbl(obj->task, &obj->accept_tag, 11059, &v) != 0 || v == 0) return 0;
  if (coll_read_tags(obj) != 0) return -1;
  rtdb_read_ref(obj->task, &obj->qty_tag);
  obj->tran->qty = obj->qty;
  const int32_t id = stored_as(obj, obj->tran);
  if (id > 0) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7267, {obj->app_name, id}), SPC_SEV_SYST);
    tran_clear(obj->tran);
    for (DORC_REC* d = obj->dorc; d; d = d->next) d->count = 0;
    rtdb_write_dbl(obj->task, &obj->accept_tag, 0, RTDB_OWN, 11059);
    coll_write_status(obj, 1);
    return 2;
  }
  if (id < 0)
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7268, {obj->app_name, dbs_get_errtext()}), SPC_SEV_WARN);
  else
    spc_report(obj->task, &obj->msg_tag, spc_msg_fmt(7266, {obj->app_name}), SPC_SEV_SYST);
  coll_accept(obj);  // resets the trigger itself
  return 1;
}
