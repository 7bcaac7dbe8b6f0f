// subg_window.cpp: the subgroups and windows a stored run describes, and the filling of subgroup
// calculations from stored runs.
//
// A stored row is outside input: a size below 1 or a run ending before it begins describes no
// window. Positions are computed in 64 bits, so that ids near the top of the 32-bit range cannot
// wrap.
#include <cstring>

#include "spccalc.h"
#include "spchist.h"

namespace {

bool bad_row(const CATR_REC* r) { return !r || r->last_tran < r->first_tran || r->size < 1; }

void mark_invalid(SUBG_CALC* s) {
  s->status |= SUBG_INVALID;
  s->nvalues = -1;
}

}  // namespace

int subg_window_find(int subgrouped, const CATR_REC* row, int32_t id, int32_t* first, int32_t* last) {
  if (!first || !last) return -1;
  *first = *last = 0;
  if (bad_row(row) || id < row->first_tran || id > row->last_tran) return -1;
  const int64_t F = row->first_tran, L = row->last_tran, s = row->size;
  // The block holding id (subgrouped) or the window ending at id (moving); it must fit in the run.
  int64_t b = subgrouped ? F + (id - F) / s * s : int64_t(id) - s + 1;
  if (b < F || b > L - s + 1) return -1;
  *first = int32_t(b);
  *last = int32_t(b + s - 1);
  return *last > 0 ? 0 : -1;
}

int subg_window_first(int subgrouped, int32_t low, const CATR_REC* row, int32_t* first) {
  if (!first || bad_row(row)) return -1;
  const int64_t F = row->first_tran, L = row->last_tran, o = subgrouped ? 0 : row->size - 1;
  int32_t last = 0;
  if (F + o <= low && low <= L) subg_window_find(subgrouped, row, low, first, &last);
  else if (low < F + o || low == 0) *first = row->first_tran;
  else *first = 0;  // the row lies below the range
  return 0;
}

int subg_window_last(int subgrouped, int32_t high, const CATR_REC* row, int32_t* last) {
  if (!last || bad_row(row)) return -1;
  const int64_t F = row->first_tran, L = row->last_tran, s = row->size, o = subgrouped ? 0 : s - 1;
  if (F + o <= high && high <= L) {
    if (!subgrouped) {
      *last = high;  // the window ending at high
      return 0;
    }
    // The last complete block ending at or before high (the block holding high when it ends there).
    int64_t end = F + (int64_t(high) - F + 1) / s * s - 1;
    int64_t row_end = F + (L - F + 1) / s * s - 1;
    if (end > row_end) end = row_end;
    *last = end >= F + s - 1 ? int32_t(end) : 0;
  } else if (high > L || high == 0) {
    *last = row->last_tran;
  } else {
    *last = 0;  // the row lies above the range
  }
  return 0;
}

int subg_fetch_row(const CATR_REC* row, SUBG_FETCH* f) {
  if (!row || !f) return -1;
  if (!f->next) return 1;
  if (row->hist < 0) {  // a gap row
    if (f->gap_mode == 1) {
      if (f->skip > 0) {
        f->skip--;
      } else {
        f->next->run = row->tran;
        mark_invalid(f->next);
        f->next = f->next->next;
      }
    }
    f->gap_seen = 1;
    return f->next ? 0 : 1;
  }
  const int subgrouped = calc_is_subgrouped(f->calc ? f->calc->type : 0) == 1;
  const int64_t size = row->size, step = subgrouped ? size : 1;
  int32_t first = 0, last = 0;
  int rf = subg_window_first(subgrouped, f->low, row, &first);
  int rl = subg_window_last(subgrouped, f->high, row, &last);
  bool stop = rf < 0 || rl < 0;
  if (!stop && first != 0 && last != 0) {
    auto fill = [&](int64_t p) {
      SUBG_CALC* s = f->next;
      s->nvalues = 0;
      s->hist_id = row->hist;
      s->run = row->tran;
      s->first_tran = int32_t(p);
      s->last_tran = int32_t(p + size - 1);
      f->filled++;
      f->next = s->next;
    };
    if (!f->backward) {
      for (int64_t p = first; p <= int64_t(last) - size + 1; p += step) {
        if (f->filled >= f->count || !f->next) {
          stop = true;
          break;
        }
        if (f->skip > 0) {
          f->skip--;
          continue;
        }
        fill(p);
        f->max_tran = int32_t(p + size - 1);
        if (f->min_tran == 0) f->min_tran = int32_t(p);
      }
    } else {
      for (int64_t p = int64_t(last) - size + 1; p >= first; p -= step) {
        if (f->filled >= f->count || !f->next) {
          stop = true;
          break;
        }
        if (f->skip > 0) {
          f->skip--;
          continue;
        }
        fill(p);
        f->min_tran = int32_t(p);
        if (f->max_tran == 0) f->max_tran = int32_t(p + size - 1);
      }
    }
  }
  if (!f->next || f->filled >= f->count) stop = true;
  if (stop)
    for (SUBG_CALC* s = f->next; s; s = s->next) mark_invalid(s);
  return stop ? 1 : 0;
}
