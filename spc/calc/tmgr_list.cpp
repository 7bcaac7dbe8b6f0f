// The transaction manager's lists: instances per SPC object, and per instance the transactions in
// ascending id with their reference counts. Searches start from whichever of the two cursors and
// the two list ends lies nearest the id, so that walks in either direction, and a history load
// that delivers its transactions newest first, cost constant time per step.
#include <cstdlib>
#include <initializer_list>

#include "spctmgr.h"

namespace {

int64_t dist(const TRAN_REC* t, int32_t id) { return t ? std::llabs(int64_t(t->id) - id) : INT64_MAX; }

// The known transaction nearest the id.
TRAN_REC* nearest(TRAN_INST* inst, int32_t id)
{
  TRAN_REC* best = inst->first;
  for (TRAN_REC* c : {inst->last, inst->fwd, inst->back})
    if (c && dist(c, id) < dist(best, id))
      best = c;
  return best;
}

// The first transaction whose id is at least id (the list's last id is known to be at least id).
TRAN_REC* at_or_above(TRAN_INST* inst, int32_t id)
{
  TRAN_REC* t = nearest(inst, id);
  while (t->id < id)
    t = t->next;
  while (t->prev && t->prev->id >= id)
    t = t->prev;
  return t;
}

// The last transaction whose id is at most id (the list's first id is known to be at most id).
TRAN_REC* at_or_below(TRAN_INST* inst, int32_t id)
{
  TRAN_REC* t = nearest(inst, id);
  while (t->id > id)
    t = t->prev;
  while (t->next && t->next->id <= id)
    t = t->next;
  return t;
}

void free_trans(TRAN_INST* inst)
{
  TRAN_REC* t = inst->first;
  while (t) {
    TRAN_REC* n = t->next;
    tran_free(t);
    t = n;
  }
  inst->first = inst->last = inst->fwd = inst->back = nullptr;
}

// Frees a detached transaction when no window holds it and keeping is not asked.
void release(TRAN_INST* inst, TRAN_REC* t)
{
  tmgr_detach_tran(inst, t);
  tran_free(t);
}

}  // namespace

TRAN_MGR* tmgr_create() { return static_cast<TRAN_MGR*>(std::calloc(1, sizeof(TRAN_MGR))); }

void tmgr_free(TRAN_MGR* m)
{
  if (!m)
    return;
  while (TRAN_INST* i = m->first) {
    m->first = i->next;
    free_trans(i);
    std::free(i);
  }
  std::free(m);
}

TRAN_INST* tmgr_find_inst(TRAN_MGR* m, GTBL* db, int16_t sub_id, int16_t spc_id)
{
  for (TRAN_INST* i = m ? m->first : nullptr; i; i = i->next)
    if (i->db == db && i->sub_id == sub_id && i->spc_id == spc_id)
      return i;
  return nullptr;
}

TRAN_INST* tmgr_attach_inst(TRAN_MGR* m, GTBL* db, int16_t sub_id, int16_t spc_id)
{
  if (!m)
    return nullptr;
  TRAN_INST* i = tmgr_find_inst(m, db, sub_id, spc_id);
  if (!i) {
    if (!(i = static_cast<TRAN_INST*>(std::calloc(1, sizeof(TRAN_INST)))))
      return nullptr;
    i->db = db;
    i->sub_id = sub_id;
    i->spc_id = spc_id;
    i->next = m->first;
    m->first = i;
  }
  i->refs++;
  return i;
}

void tmgr_deref_inst(TRAN_MGR* m, TRAN_INST* inst)
{
  if (!m || !inst)
    return;
  if (--inst->refs > 0)
    return;
  for (TRAN_INST** p = &m->first; *p; p = &(*p)->next)
    if (*p == inst) {
      *p = inst->next;
      break;
    }
  free_trans(inst);
  std::free(inst);
}

TRAN_REC* tmgr_find_tran4id(TRAN_INST* inst, int32_t id, int next_higher)
{
  if (!inst)
    return nullptr;
  TRAN_REC* r = nullptr;
  if (inst->last && inst->last->id >= id) {
    r = at_or_above(inst, id);
    if (r->id != id && !next_higher)
      r = nullptr;
  }
  inst->fwd = r;
  return r;
}

TRAN_REC* tmgr_find_tran4id_back(TRAN_INST* inst, int32_t id, int next_lower)
{
  if (!inst)
    return nullptr;
  TRAN_REC* r = nullptr;
  if (inst->first && inst->first->id <= id) {
    r = at_or_below(inst, id);
    if (r->id != id && !next_lower)
      r = nullptr;
  }
  inst->back = r;
  return r;
}

int tmgr_attach_tran(TRAN_INST* inst, TRAN_REC* t)
{
  if (!inst || !t)
    return -1;
  TRAN_REC* at = tmgr_find_tran4id(inst, t->id, 1);
  if (at && at->id == t->id) {
    if (at == t)
      return 0;
    // The new record replaces the old one in its place and takes over its holders.
    t->refs = at->refs;
    t->prev = at->prev;
    t->next = at->next;
    (t->prev ? t->prev->next : inst->first) = t;
    (t->next ? t->next->prev : inst->last) = t;
    if (inst->fwd == at)
      inst->fwd = t;
    if (inst->back == at)
      inst->back = t;
    tran_free(at);
    return 0;
  }
  if (at) {
    t->next = at;
    t->prev = at->prev;
    (at->prev ? at->prev->next : inst->first) = t;
    at->prev = t;
  } else {
    t->next = nullptr;
    t->prev = inst->last;
    (inst->last ? inst->last->next : inst->first) = t;
    inst->last = t;
  }
  return 0;
}

int tmgr_detach_tran(TRAN_INST* inst, TRAN_REC* t)
{
  if (!inst || !t)
    return -1;
  // A record of another list (or none) would be unlinked from the wrong one.
  if ((t->prev ? t->prev->next != t : inst->first != t) || (t->next ? t->next->prev != t : inst->last != t))
    return -1;
  (t->prev ? t->prev->next : inst->first) = t->next;
  (t->next ? t->next->prev : inst->last) = t->prev;
  if (inst->fwd == t)
    inst->fwd = t->prev;
  if (inst->back == t)
    inst->back = t->next;
  return 0;
}

TRAN_REC* tmgr_find_qty_limit(TRAN_INST* inst, int32_t low, int32_t high, int32_t limit, int16_t dir, int neighbour)
{
  if (!inst)
    return nullptr;
  TRAN_REC* found = nullptr;
  int32_t sum = 0;
  if (dir == 0) {
    for (TRAN_REC* t = tmgr_find_tran4id(inst, low, neighbour); t && t->id <= high && sum < limit; t = t->next) {
      found = t;
      sum += t->qty;
    }
  } else {
    for (TRAN_REC* t = tmgr_find_tran4id_back(inst, high, neighbour); t && t->id >= low && sum < limit; t = t->prev) {
      found = t;
      sum += t->qty;
    }
  }
  return found;
}

int32_t tmgr_ref_trans_sum(TRAN_INST* inst, int32_t low, int32_t high)
{
  int32_t sum = 0;
  for (TRAN_REC* t = tmgr_find_tran4id(inst, low, 1); t && t->id <= high; t = t->next) {
    t->refs++;
    sum += t->qty;
  }
  return sum;
}

int32_t tmgr_deref_trans(TRAN_INST* inst, int32_t low, int32_t high, int keep)
{
  int32_t sum = 0;
  TRAN_REC* t = tmgr_find_tran4id(inst, low, 1);
  while (t && t->id <= high) {
    TRAN_REC* n = t->next;
    t->refs--;
    sum += t->qty;
    if (t->refs <= 0 && !keep)
      release(inst, t);
    t = n;
  }
  return sum;
}

void tmgr_ref_trans(TRAN_INST* inst, int32_t low, int32_t high)
{
  for (TRAN_REC* t = tmgr_find_tran4id(inst, low, 1); t && t->id <= high; t = t->next)
    t->aux_refs++;
}

void tmgr_deref_aux(TRAN_INST* inst, int32_t low, int32_t high, int free_aux)
{
  for (TRAN_REC* t = tmgr_find_tran4id(inst, low, 1); t && t->id <= high; t = t->next)
    if (--t->aux_refs <= 0 && free_aux == 1 && (t->flags & TRAN_AUX_LOADED))
      tran_free_aux(t);
}

void tmgr_purge_trans(TRAN_INST* inst)
{
  if (!inst)
    return;
  TRAN_REC* t = inst->first;
  while (t) {
    TRAN_REC* n = t->next;
    if (t->refs <= 0)
      release(inst, t);
    t = n;
  }
}

int tmgr_proc_trans(TRAN_INST* inst, TMGR_PROCFN fn, void* arg, int32_t low, int32_t high)
{
  if (!inst || !fn)
    return -1;
  int r = 0;
  TRAN_REC* t = tmgr_find_tran4id(inst, low, 1);
  while (t && t->id <= high) {
    TRAN_REC* n = t->next;  // the callback may detach the transaction
    if ((r = fn(t, arg)) == -1)
      break;
    t = n;
  }
  return r;
}
