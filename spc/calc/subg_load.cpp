// subg_load.cpp: forming a calculation's subgroup calculations from the transactions themselves
// (the charts that show points not taken from the stored runs): blocks of the subgroup size for the
// types computed per subgroup, sliding windows for the moving types.
#include <algorithm>
#include <cstdint>

#include "spccalc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctmgr.h"

namespace {

constexpr int64_t ID_MAX = 2147483647;

int mark_ids(TRAN_REC* t, void* obj) { return tran_mark_ids(t, static_cast<SPC_REC*>(obj)); }

// Blocks newest first from t down to low: a subgroup is complete when its quantity reaches the size;
// the oldest one filled may hold less.
void fill_blocks(SUBG_CALC* s, TRAN_REC* t, int32_t low, int32_t size) {
  int32_t sum = 0;
  bool opening = true;
  for (; t && t->id >= low; t = t->prev) {
    if (opening) s->last_tran = t->id;
    opening = false;
    s->first_tran = t->id;
    sum += t->qty;
    if (sum >= size) {
      if (!(s = s->next)) return;
      sum = 0;
      opening = true;
    }
  }
}

// Windows newest first, one per end transaction from t down to low, each reaching down until its
// quantity reaches the size. A moving range needs two units: a shorter window keeps its subgroup
// calculation for the next (older) window to overwrite. full: a window short of the size holds no
// point (nor do the older ones, shorter still), as in the stored runs.
void fill_windows(SUBG_CALC* s, TRAN_REC* end, int32_t low, int32_t size, bool range, bool full) {
  int64_t sum = end ? end->qty : 0;
  TRAN_REC* start = end;
  while (end && end->id >= low) {
    while (sum < size && start->prev && start->prev->id >= low) {
      start = start->prev;
      sum += start->qty;
    }
    if (full && sum < size) {
      s->first_tran = s->last_tran = 0;
      return;
    }
    s->first_tran = start->id;
    s->last_tran = end->id;
    if (!(range && sum < 2) && !(s = s->next)) return;
    // A window that was its end alone sums 0 now, so the next one reaches down from the new end.
    sum -= end->qty;
    end = end->prev;
  }
}

}  // namespace

int subg_load_window(SUBG_CALC* first, int32_t low, int32_t high, int backward, int32_t skip) {
  for (SUBG_CALC* s = first; s; s = s->next) subg_clear_calc(s);
  CALC_REC* c = first ? first->owner : nullptr;
  SPC_REC* obj = c ? c->owner : nullptr;
  TRAN_INST* inst = obj ? obj->tinst : nullptr;
  if (!inst) return 0;
  const int32_t size = std::clamp<int32_t>(c->size, 1, 32767);
  const bool subgrouped = calc_is_subgrouped(c->type) != 0;
  const int64_t count = subg_count(first);
  const int64_t want = subgrouped ? count : count + size - 1;
  const int64_t step = subgrouped ? size : 1;
  if (skip < 0) skip = 0;
  // The id range that can hold the wanted subgroups, in 64 bits (sizes up to 32767 times a long list).
  const int64_t span = (skip + want) * step;
  if (backward == 1) {
    if (low == 0) low = int32_t(std::max<int64_t>(int64_t(high) - span, 1));
  } else if (high == 0) {
    high = int32_t(std::min<int64_t>(int64_t(low) + span, ID_MAX));
  }
  int32_t lo = 0, hi = 0;
  int r = tmgr_fetch_subgs(inst, low, high, 1, skip, int32_t(std::min<int64_t>(want, ID_MAX)), int16_t(step), &lo, &hi);
  if (lo == 0) {
    // Nothing to show; a failed read is not an empty history.
    if (r < 0) {
      spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
      return -1;
    }
    return 0;
  }
  tmgr_proc_trans(inst, mark_ids, obj, lo, hi);
  TRAN_REC* t = tmgr_find_tran4id_back(inst, hi, 1);
  if (subgrouped)
    fill_blocks(first, t, lo, size);
  else
    fill_windows(first, t, lo, size, c->type == CALC_MOVRNG, calc_full_windows(c->type) != 0);
  for (SUBG_CALC* s = first; s; s = s->next)
    if (s->first_tran > 0) subg_ref_trans(s);
  tmgr_purge_trans(inst);
  return 0;
}
