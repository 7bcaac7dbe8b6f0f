// stat_walk.h: the walk that every statistic shares: from a subgroup calculation towards older
// ones, through the transactions each covers, visiting the values of the calculation's data id.
// Internal to the statistics (stat_*.cpp).
#pragma once

#include <cmath>
#include <initializer_list>

#include "spccalc.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcstat.h"
#include "spctmgr.h"

// The detail text: message n with its arguments, cut to 59 characters.
void stat_set_detail(int32_t n, std::initializer_list<MSG_ARG> args = {});
void stat_clear_detail();

enum StatData { STAT_DIMN, STAT_CHAR };

struct StatWalk {
  SUBG_CALC* first;
  int16_t id;
  StatData data;
  bool test_exclusion = true;  // EWMA walks the excluded subgroups too
  bool set_cursor = false;     // leave the search cursor for the next step's window
};

// Walks the subgroups of w into r (counts and quantity): on_value(TRAN_VAL*) for each counting
// value (the value count grows by one for dimension values), on_subg(quantity of the subgroup)
// after each subgroup.
template <class OnValue, class OnSubg>
void stat_walk(const StatWalk& w, STAT_RESULT* r, const STAT_CTX* ctx, OnValue&& on_value, OnSubg&& on_subg) {
  CALC_REC* c = w.first ? w.first->owner : nullptr;
  TRAN_INST* inst = c && c->owner ? c->owner->tinst : nullptr;
  if (!inst) return;
  bool cursor = w.set_cursor || calc_is_subgrouped(c->type) == 0;
  bool searched = false;
  TRAN_REC* found = nullptr;
  TRAN_REC* last_read = nullptr;
  for (SUBG_CALC* s = w.first; s; s = s->next) {
    if (ctx->wanted >= 1 && r->nsubgs >= ctx->wanted) break;
    if (w.test_exclusion && ctx->exclusion == 1 && stat_is_excluded(s) == 1) continue;
    if (s->first_tran == 0) continue;
    r->nsubgs++;
    int32_t qty = 0;
    found = tmgr_find_tran4id(inst, s->first_tran, 1);
    searched = true;
    for (TRAN_REC* t = found; t && t->id <= s->last_tran; t = t->next) {
      last_read = t;
      qty += t->qty;
      for (TRAN_VAL* v = w.data == STAT_DIMN ? t->dimn : t->chars; v; v = v->next) {
        bool counts = v->id == w.id || (w.data == STAT_CHAR && w.id == 0);
        if (!counts) continue;
        if (w.data == STAT_DIMN) r->nvalues++;
        on_value(v);
      }
    }
    r->qty += qty;
    on_subg(qty);
  }
  if (cursor && searched) inst->fwd = found ? found->next : last_read;
}

// A walk over the dimension values with a sum per value.
template <class OnValue>
void stat_walk_dimn(SUBG_CALC* first, int16_t id, STAT_RESULT* r, const STAT_CTX* ctx, OnValue&& on_value) {
  stat_walk(StatWalk{first, id, STAT_DIMN}, r, ctx, [&](TRAN_VAL* v) { on_value(v->value.dimn); }, [](int32_t) {});
}
