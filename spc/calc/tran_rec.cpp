// Transaction records: their values by kind, id and sequence, counts and times over them, and the
// values made from the rows of DIMN_TRAN and CHAR_TRAN.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "spcaux.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctran.h"
#include "spcutil.h"

namespace {

// Keeps a transaction's values in two lists, dimensions and characteristics, and derives counts
// and times from them. Rows and copies alike go through tran_set_value, which identifies a value
// by id and sequence, so loading the same row twice overwrites instead of duplicating. The record
// owns its values, and flags on the record sum up those of its values. The offsets here tell the
// generic list helpers where the links lie.
constexpr size_t VNEXT = offsetof(TRAN_VAL, next), VPREV = offsetof(TRAN_VAL, prev);

void free_values(TRAN_VAL** list)
{
  while (*list) {
    TRAN_VAL* v = *list;
    // Detaching moves the list head on, which is what ends the loop.
    list_detach(list, v, VNEXT, VPREV);
    dorc_val_free(v);
  }
}

int count(const TRAN_VAL* v, int16_t id)
{
  int n = 0;
  for (; v; v = v->next)
    if (id < 1 || v->id == id)
      n++;
  return n;
}

}  // namespace

TRAN_REC* tran_new() { return static_cast<TRAN_REC*>(spc_zalloc(sizeof(TRAN_REC))); }

// Links and reference counts are left alone, so a record in an instance's list stays linked.
void tran_clear(TRAN_REC* t)
{
  if (!t)
    return;
  t->id = 0;
  t->qty = 0;
  free_values(&t->dimn);
  free_values(&t->chars);
}

// Does not unlink the record: one that is in a list must be detached or replaced there first.
void tran_free(TRAN_REC* t)
{
  if (!t)
    return;
  tran_clear(t);
  std::free(t);
}

// The returned value stays owned by the record. Any kind other than TRAN_KIND_DIMN goes to the
// characteristics.
TRAN_VAL* tran_set_value(TRAN_REC* t, int16_t id, int kind, TVAL_DATA value, int16_t seq, int32_t time, int16_t flags)
{
  if (!t)
    return nullptr;
  TRAN_VAL** list = kind == TRAN_KIND_DIMN ? &t->dimn : &t->chars;
  TRAN_VAL* v = *list;
  while (v && !(v->id == id && v->seq == seq))
    v = v->next;
  if (!v) {
    if (!(v = dorc_val_new())) {
      spc_report(nullptr, nullptr, spc_msg_fmt(15410, {spc_msg_text(16226)}), SPC_SEV_CODE);
      return nullptr;
    }
    v->id = id;
    v->seq = seq;
    // Added at the tail, so values keep the order in which they arrived.
    list_attach(list, &v, VNEXT, VPREV, LIST_TAIL);
  }
  v->value = value;
  v->flags = flags;
  v->time = time;
  // Record flags are only added here: overwriting a value with fewer flags does not take them
  // back.
  if (flags & TVAL_FIRST)
    t->flags |= TRAN_HAS_FIRST;
  if (flags & TVAL_LAST_DIMN)
    t->flags |= TRAN_HAS_LAST;
  if (flags & TVAL_AUX)
    t->flags |= kind == TRAN_KIND_DIMN ? TRAN_DIMN_AUX : TRAN_CHAR_AUX;
  return v;
}

// The row's transaction id is not compared with the record's; the caller has to pair them.
TRAN_VAL* tran_add_dimn_row(TRAN_REC* t, const DITR_REC* row)
{
  if (!t || !row)
    return nullptr;
  DITR_REC r = *row;
  TVAL_DATA d{};
  d.dimn = r.val;
  return tran_set_value(t, r.dimn_id, TRAN_KIND_DIMN, d, r.seq, r.time, r.flags);
}

TRAN_VAL* tran_add_char_row(TRAN_REC* t, const CHTR_REC* row)
{
  if (!t || !row)
    return nullptr;
  CHTR_REC r = *row;
  TVAL_DATA d{};
  d.chr.fail = r.fail;
  d.chr.def = uint32_t(r.def);
  return tran_set_value(t, r.char_id, TRAN_KIND_CHAR, d, r.seq, r.time, r.flags);
}

// An id below 1 counts the values of every id.
int tran_count_values(const TRAN_REC* t, int kind, int16_t id)
{
  if (!t)
    return 0;
  int n = 0;
  if (kind == TRAN_KIND_DIMN || kind == TRAN_KIND_BOTH)
    n += count(t->dimn, id);
  if (kind == TRAN_KIND_CHAR || kind == TRAN_KIND_BOTH)
    n += count(t->chars, id);
  return n;
}

int32_t tran_char_qty(const TRAN_REC* t)
{
  int32_t n = 0;
  for (const TRAN_VAL* v = t ? t->chars : nullptr; v; v = v->next)
    n += v->value.chr.fail;
  return n;
}

int tran_count_dimn_fails(const TRAN_REC* t, DORC_REC* list)
{
  int n = 0;
  for (const TRAN_VAL* v = t ? t->dimn : nullptr; v; v = v->next) {
    const DORC_REC* d = dorc_find_id(list, DORC_DIMN, v->id);
    if (!d)
      continue;
    double x = v->value.dimn;
    // A value equal to a limit passes: with limits 9.5 and 10.5, 10.5 is good and 10.6 is counted.
    // A limit whose flag is not set is ignored.
    if (((d->flags & DORC_HAS_LSL) && x < d->lsl) || ((d->flags & DORC_HAS_USL) && x > d->usl))
      n++;
  }
  return n;
}

int32_t tran_first_time(const TRAN_REC* t)
{
  int32_t best = 0;
  if (!t)
    return 0;
  for (const TRAN_VAL* l : {t->dimn, t->chars})
    for (const TRAN_VAL* v = l; v; v = v->next)
      if (v->time > 0 && (best == 0 || v->time < best))
        best = v->time;
  return best;
}

int32_t tran_last_time(const TRAN_REC* t)
{
  int32_t best = 0;
  if (!t)
    return 0;
  for (const TRAN_VAL* l : {t->dimn, t->chars})
    for (const TRAN_VAL* v = l; v; v = v->next)
      if (v->time > best)
        best = v->time;
  return best;
}

// The copy is deep for values and their aux values, but shares the aux definitions. Links and
// reference counts are not taken over: the copy is in no list and belongs to the caller. A failure
// part way frees what was built.
TRAN_REC* tran_copy(const TRAN_REC* t)
{
  if (!t)
    return nullptr;
  TRAN_REC* c = tran_new();
  if (!c)
    return nullptr;
  c->id = t->id;
  c->qty = t->qty;
  const int kinds[2] = {TRAN_KIND_DIMN, TRAN_KIND_CHAR};
  const TRAN_VAL* lists[2] = {t->dimn, t->chars};
  for (int k = 0; k < 2; k++)
    for (const TRAN_VAL* v = lists[k]; v; v = v->next) {
      TRAN_VAL* n = tran_set_value(c, v->id, kinds[k], v->value, v->seq, v->time, v->flags);
      if (!n) {
        tran_free(c);
        return nullptr;
      }
      for (const AUX_VAL_REC* a = v->aux; a; a = a->next) {
        AUX_VAL_REC* na = nullptr;
        if (aux_add_value(&n->aux, &na, a->def) != 0) {
          tran_free(c);
          return nullptr;
        }
        // A text lives in the buffer behind its record, of the length its definition gives.
        if (a->def->type == DBS_FT_CHAR)
          std::snprintf(na->value.text, size_t(a->def->length > 0 ? a->def->length : 0) + 1, "%s", a->value.text);
        else
          na->value = a->value;
      }
    }
  // Set last, replacing what tran_set_value gathered, so that flags no single value carries come
  // along too.
  c->flags = t->flags;
  return c;
}

void tran_free_aux(TRAN_REC* t)
{
  if (!t)
    return;
  for (TRAN_VAL* l : {t->dimn, t->chars})
    for (TRAN_VAL* v = l; v; v = v->next)
      aux_free_values(&v->aux);
  // Cleared along with the values, since tmgr_deref_aux goes by this flag to decide whether there
  // is anything to free.
  t->flags &= uint16_t(~TRAN_AUX_LOADED);
}

// An unknown id does not end the loop: the remaining ids are still looked up, and -1 is returned
// at the end.
int tran_mark_ids(TRAN_REC* t, SPC_REC* obj)
{
  if (!t || !obj)
    return -1;
  int r = 0;
  const int kinds[2] = {DORC_DIMN, DORC_CHAR};
  TRAN_VAL* lists[2] = {t->dimn, t->chars};
  for (int k = 0; k < 2; k++)
    for (TRAN_VAL* v = lists[k]; v; v = v->next)
      if (!dorc_get_by_id(&obj->dorc, kinds[k], v->id, obj->gtbl))
        r = -1;
  return r;
}

// The key sits in one static buffer that the next call overwrites, so use it at once and not from
// several threads. Storing and the time query both build their key here, and so address the same
// serial id.
const char* tran_sid_key(int16_t spc_id, int16_t sub_id)
{
  static char key[65];
  const int32_t ids[2] = {spc_id, sub_id};
  return spc_sid_key("DORC_TRAN", 2, ids, key, 64);
}
