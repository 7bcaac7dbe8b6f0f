// The transaction manager's loads: a range of transaction ids (what is in memory offered first,
// the rest read from DIMN_TRAN and CHAR_TRAN), a number of subgroups of a given quantity, and the
// transaction ids of a time range.
#include <climits>
#include <cstring>

#include "spcmsg.h"
#include "spctmgr.h"

namespace {

// Loads transactions into an instance's list in two passes: dimension rows first, then
// characteristic rows for the id span accepted so far. A TMGR_FETCH carries the callback, the
// record being filled and that span from the memory walk through both row handlers. The callback
// sees each id before its values are loaded and answers take, skip or stop; counting subgroups is
// one such callback. The time query stands apart: it only finds ids and loads nothing.
void widen(TMGR_FETCH* x, int32_t id)
{
  if (x->min_id == 0 || id < x->min_id)
    x->min_id = id;
  if (x->max_id == 0 || id > x->max_id)
    x->max_id = id;
}

// Dimension rows: the rows of one transaction arrive one after the other.
int dimn_row(void* rec, void* udata)
{
  const DITR_REC* row = static_cast<const DITR_REC*>(rec);
  TMGR_FETCH* x = static_cast<TMGR_FETCH*>(udata);
  // The callback is asked once per transaction, at its first row: rows of 7, 7, 8 give one call
  // for 7 and one for 8.
  if (row->tran != x->cur_id) {
    x->cur_id = row->tran;
    x->cur = nullptr;
    x->skip = 0;
    int a = x->fn ? x->fn(row->tran, row->qty, x->arg) : TMGR_TAKE;
    x->last_id = row->tran;
    if (a == TMGR_STOP)
      return 1;
    if (a == TMGR_SKIP) {
      // Remembered because the remaining rows of this transaction still arrive and must be dropped
      // without asking again.
      x->skip = 1;
      return 0;
    }
    widen(x, row->tran);
    // A transaction already in the list is filled further rather than replaced, so its holders and
    // pointers stay valid.
    TRAN_REC* t = tmgr_find_tran4id(x->inst, row->tran, 0);
    if (!t) {
      if (!(t = tran_new())) {
        spc_msg_fmt(15410, {spc_msg_text(16226)});
        return -1;
      }
      t->id = row->tran;
      t->qty = row->qty;
      // From here the instance's list owns the record, so a later failure must not free it.
      tmgr_attach_tran(x->inst, t);
    }
    x->cur = t;
  }
  if (x->skip)
    return 0;
  return tran_add_dimn_row(x->cur, row) ? 0 : -1;
}

// Characteristic rows of transactions found through their dimension rows.
int char_row(void* rec, void* udata)
{
  const CHTR_REC* row = static_cast<const CHTR_REC*>(rec);
  TMGR_FETCH* x = static_cast<TMGR_FETCH*>(udata);
  TRAN_REC* t = x->cur && x->cur->id == row->tran ? x->cur : tmgr_find_tran4id(x->inst, row->tran, 0);
  // The query covers a whole id span, so rows of skipped transactions arrive too: with 4 and 6
  // taken and 5 skipped, those of 5 end here.
  if (!t)
    return 0;
  x->cur = t;
  return tran_add_char_row(t, row) ? 0 : -1;
}

// The subgroup counter of tmgr_fetch_subgs.
struct Subgs {
  int32_t want, size, skip;
  int32_t min_id, max_id, last_id;
  int32_t counted, qty;
};

// A transaction is never split between subgroups, and any excess is dropped: with size 5 and
// quantities 3, 3, 3, the second closes a subgroup at 6 and the third starts the next from 0.
int count_subg(int32_t id, int16_t qty, void* arg)
{
  Subgs* s = static_cast<Subgs*>(arg);
  // Id 0 is the call made between memory and database; it carries no transaction and must not be
  // counted.
  if (id <= 0)
    return TMGR_TAKE;
  if (s->counted >= s->want)
    return TMGR_STOP;
  s->last_id = id;
  s->qty += qty;
  // Decided before the counter drops below, so the transaction that completes the last skipped
  // subgroup is itself still skipped.
  int a = s->skip > 0 ? TMGR_SKIP : TMGR_TAKE;
  if (a == TMGR_TAKE) {
    if (s->min_id == 0 || id < s->min_id)
      s->min_id = id;
    if (id > s->max_id)
      s->max_id = id;
  }
  if (s->qty >= s->size) {
    s->qty = 0;
    if (s->skip > 0)
      s->skip--;
    else
      s->counted++;
  }
  return a;
}

// The smallest and largest transaction id of the rows of a time query.
struct TimeIds {
  int32_t min_id, max_id;
  int one;  // only one of the two is wanted: the first row answers
};
int time_row(void* rec, void* udata)
{
  const DITR_REC* row = static_cast<const DITR_REC*>(rec);
  TimeIds* t = static_cast<TimeIds*>(udata);
  if (t->min_id < 0 || row->tran < t->min_id)
    t->min_id = row->tran;
  if (row->tran > t->max_id)
    t->max_id = row->tran;
  return t->one ? 1 : 0;
}

}  // namespace

// Only an unbroken run of ids from one end is taken, since a gap may be a transaction that is
// stored but not loaded. For 10 to 20 with 10, 11, 12 and 15 in memory, low becomes 13 and 15 is
// left to the database. Returns 1 when nothing remains to read or the callback stopped.
int tmgr_adjust_fetch2mem(TRAN_INST* inst, int32_t* low, int32_t* high, int dir, TMGR_FETCH* x)
{
  if (!inst || !low || !high || !x)
    return 0;
  bool down = dir != 0;
  TRAN_REC* t = down ? tmgr_find_tran4id_back(inst, *high, 0) : tmgr_find_tran4id(inst, *low, 0);
  if (!x->fn && !t) {
    // Without a callback the order does not matter: start from the other end when it is there.
    t = down ? tmgr_find_tran4id(inst, *low, 0) : tmgr_find_tran4id_back(inst, *high, 0);
    if (t)
      down = !down;
  }
  x->min_id = x->max_id = x->last_id = 0;
  bool seen = false;
  for (int32_t prev = 0; t && t->id >= *low && t->id <= *high; t = down ? t->prev : t->next) {
    if (seen && t->id != (down ? prev - 1 : prev + 1))
      break;
    seen = true;
    prev = x->last_id = t->id;
    int a = x->fn ? x->fn(t->id, int16_t(t->qty), x->arg) : TMGR_TAKE;
    if (a == TMGR_STOP)
      return 1;
    if (a == TMGR_TAKE)
      widen(x, t->id);
  }
  if (!seen)
    return 0;
  if (down)
    *high = x->last_id - 1;
  else
    *low = x->last_id + 1;
  return *low > *high ? 1 : 0;
}

int tmgr_fetch_trans(TRAN_INST* inst, int32_t low, int32_t high, int dir, TMGR_ROWFN fn, void* arg)
{
  if (!inst)
    return -1;
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("%s: %ld to %ld", {spc_msg_text(13007), long(low), long(high)}), SPC_SEV_TEST);
  TMGR_FETCH x;
  std::memset(&x, 0, sizeof x);
  x.inst = inst;
  x.fn = fn;
  x.arg = arg;
  if (tmgr_adjust_fetch2mem(inst, &low, &high, dir, &x) == 1)
    return 0;
  // Tells the callback that memory is used up and lets it stop before the database is queried.
  if (fn && fn(0, 0, arg) == TMGR_STOP)
    return 0;
  QDEF q;
  qdef_set(&q, inst->spc_id, inst->sub_id, 0, 0, TRF_TRAN, low, high);
  qdef_set_flags(&q, dir == 1 ? QDEF_KEEP | QDEF_DESC : QDEF_KEEP);
  int r = tran_fetch(inst->db, &q, dimn_row, nullptr, &x);
  if (r == 0 && x.min_id > 0) {
    qdef_set(&q, inst->spc_id, inst->sub_id, 0, 0, TRF_TRAN, x.min_id, x.max_id);
    qdef_set_flags(&q, dir == 1 ? QDEF_KEEP | QDEF_DESC : QDEF_KEEP);
    x.cur = nullptr;
    if (tran_fetch(inst->db, &q, nullptr, char_row, &x) < 0)
      r = -1;
  }
  return r;
}

int tmgr_fetch_subgs(TRAN_INST* inst, int32_t low, int32_t high, int dir, int32_t skip, int32_t want, int16_t size,
                     int32_t* first, int32_t* last)
{
  Subgs s;
  std::memset(&s, 0, sizeof s);
  s.want = want;
  s.size = size;
  s.skip = skip;
  int r = tmgr_fetch_trans(inst, low, high, dir, count_subg, &s);
  // A failed load may have taken some transactions already; their ids are not reported as a
  // result.
  if (r < 0)
    s.min_id = s.max_id = 0;
  if (first)
    *first = s.min_id;
  if (last)
    *last = s.max_id;
  return r;
}

int tmgr_fetch_i4time(TRAN_INST* inst, int32_t tlow, int32_t thigh, int32_t* first, int32_t* last)
{
  if (!inst || !inst->db || !first || !last)
    return -1;
  // -1 marks an end still to be found; an open low end is simply id 1.
  int32_t f = -1, l = -1;
  if (tlow == 0)
    f = 1;
  if (thigh == 0) {
    // With an open high end the last serial id handed out serves as the upper id, so no row has to
    // be read for it.
    int32_t sid = spc_sid_read(inst->db->session, tran_sid_key(inst->spc_id, inst->sub_id));
    if (sid <= 0) {
      *first = *last = -1;
      return 0;
    }
    l = sid;
    thigh = INT32_MAX;
  }
  int r = 1;
  if (f < 0 || l < 0) {
    // With one end missing, a single row in the right order answers; with both missing, all rows
    // are scanned.
    TimeIds t{-1, -1, (f < 0) != (l < 0)};
    QDEF q;
    qdef_set(&q, inst->spc_id, inst->sub_id, 0, 0, TRF_TIME, tlow, thigh);
    qdef_set_flags(&q, tlow == 0 ? QDEF_KEEP | QDEF_DESC : QDEF_KEEP);
    BTBL* b = inst->db->common && inst->db->common->nhist > HT_DIMN_TRAN ? inst->db->common->hist[HT_DIMN_TRAN] : nullptr;
    r = ditr_fetch_by_fid(inst->db->session, b, &q, time_row, &t) < 0 ? 0 : 1;
    if (f < 0)
      f = t.min_id;
    if (l < 0)
      l = t.max_id;
  }
  *first = f;
  *last = l;
  return r;
}
