// subg_fetch.cpp: filling a calculation's subgroup calculations from its stored runs, newest run
// first or oldest first, and loading the transactions they cover.
#include <cstdint>
#include <cstring>

#include "spccalc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spctmgr.h"
#include "subg_ranges.h"

namespace {

constexpr int32_t ID_MAX = 2147483647;

int row_handler(void* rec, void* udata) {
  CATR_REC row;
  std::memcpy(&row, rec, sizeof row);
  return subg_fetch_row(&row, static_cast<SUBG_FETCH*>(udata));
}

int mark_ids(TRAN_REC* t, void* obj) { return tran_mark_ids(t, static_cast<SPC_REC*>(obj)); }

// Loads lo..hi into the instance: 0, or -1 after reporting the failure.
int load(SPC_REC* obj, int32_t lo, int32_t hi) {
  if (lo < 1 || hi < lo) return 0;
  if (tmgr_fetch_trans(obj->tinst, lo, hi, 1, nullptr, nullptr) < 0) {
    spc_report(obj->task, &obj->msg_tag, spc_msg_buffer, SPC_SEV_ERROR);
    return -1;
  }
  return 0;
}

}  // namespace

int subg_fetch_hist(SUBG_CALC* first, int32_t low, int32_t high, int backward, int32_t skip, int gap_mode) {
  for (SUBG_CALC* s = first; s; s = s->next) subg_clear_calc(s);
  CALC_REC* c = first ? first->owner : nullptr;
  SPC_REC* obj = c ? c->owner : nullptr;
  if (!obj) return -1;
  if (c->inst_id < 1) return 0;
  backward = backward == 1;
  SUBG_FETCH f{};
  f.obj = obj;
  f.calc = c;
  f.first = first;
  f.low = low == 0 ? 1 : low;
  f.high = high == 0 ? ID_MAX : high;
  f.skip = skip;
  f.count = subg_count(first);
  f.backward = backward;
  f.gap_mode = gap_mode;
  f.next = first;
  int32_t start = 0;
  if (subg_find_start(obj, c, backward ? high : low, &start) < 0) {
    // No run stored yet (a calculation that has not closed its first subgroup): the subgroups
    // stay empty, which is no failure.
    if (start == 0 && btbl_read_sid(obj->db, calc_tran_table(obj, c), c->inst_id) == 0) return 0;
    return -1;
  }
  f.start_run = start;
  int64_t lower, upper;
  if (backward) {
    upper = start;
    lower = upper - f.count + 1;
    if (lower < 1) lower = 1;
  } else {
    lower = start;
    upper = lower + f.count - 1;
    if (upper > ID_MAX) upper = ID_MAX;
  }
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("Fetch %ld %s: %ld to %ld", {f.filled, spc_msg_text(13010), lower, upper}), SPC_SEV_TEST);
  BTBL* b = calc_tran_table(obj, c);
  // One row per wanted subgroup first; then, while rows come and subgroups remain unfilled, wider
  // steps downward (100, 10 000, 1 000 000 ... run numbers), computed in 64 bits.
  int64_t step = 1;
  for (;;) {
    QDEF q;
    qdef_set_inst_range(&q, c->inst_id, int32_t(lower), int32_t(upper));
    qdef_set_flags(&q, uint16_t(QDEF_KEEP | (backward ? QDEF_DESC : 0)));
    int rows = catr_fetch(obj->db, b, &q, CATR_TRAN, CATR_TRAN, row_handler, &f);
    if (rows <= 0 || !f.next) break;
    upper = lower - 1;
    if (upper < 1) break;
    step *= 10;
    lower = upper - step * step;
    if (lower < 0) lower = 0;
  }
  if (!backward) subg_reverse(first);

  int rc = 0;
  if (obj->tinst) {
    if (f.gap_seen) {
      // Contiguous ranges over the subgroups that hold stored data; a gap subgroup loads nothing.
      subg_each_range(first, 0, [&](int32_t lo, int32_t hi, SUBG_CALC*, SUBG_CALC*) {
        if (load(obj, lo, hi) != 0) rc = -1;
      });
    } else if (load(obj, f.min_tran, f.max_tran) != 0) {
      rc = -1;
    }
    tmgr_proc_trans(obj->tinst, mark_ids, obj, f.min_tran, f.max_tran);
    for (SUBG_CALC* s = first; s; s = s->next)
      if (s->first_tran > 0) subg_ref_trans(s);
    tmgr_purge_trans(obj->tinst);
  }
  return rc;
}
