// mntr_viol.cpp: the violations stored for a chart's points (MEAS_MNTR / INSP_MNTR) read back into
// their rule entries, and the mask words a calculation received unpacked into its newest point.
#include <cstring>

#include "spccalc.h"
#include "spchist.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"

namespace {

struct ViolFetch {
  SUBG_CALC* first;
  int32_t limit;
  int rows;
};

void mark(SUBG_CALC* s, int16_t word, uint32_t mask) {
  for (int b = 0; b < 32; b++) {
    if (!(mask & (1u << b))) continue;
    int32_t id = mntr_mask_rule(word, b);
    if (id > 32767) continue;  // a stored word beyond every rule id
    RULE_HIST_REC* h = mntr_get_rulehist(&s->rule_hist, int16_t(id));
    if (!h) continue;
    h->rule_id = int16_t(id);
    h->violation = 1;
    h->spare = 0;
    s->changed = 1;
  }
}

int motr_row(void* rec, void* udata) {
  MOTR_REC r;
  std::memcpy(&r, rec, sizeof r);
  auto* f = static_cast<ViolFetch*>(udata);
  ++f->rows;
  // Stored rows are outside input: a word number below 0 names no rule.
  if (r.mask_num < 0) return 0;
  int32_t n = 0;
  for (SUBG_CALC* s = f->first; s && (f->limit <= 0 || n < f->limit); s = s->next, ++n)
    if (s->last_tran == r.tran) {
      mark(s, r.mask_num, r.vio_mask);
      break;
    }
  return 0;
}

}  // namespace

int mntr_fetch_viol(SPC_REC* obj, SUBG_CALC* first, int32_t count) {
  CALC_REC* c = first ? first->owner : nullptr;
  if (!obj || !c) return -1;
  int32_t lo = 0, hi = 0, n = 0;
  for (SUBG_CALC* s = first; s && (count <= 0 || n < count); s = s->next) {
    if (s->qty <= 0) continue;
    ++n;
    if (s->first_tran > 0 && (lo == 0 || s->first_tran < lo)) lo = s->first_tran;
    if (s->last_tran > hi) hi = s->last_tran;
  }
  if (lo == 0 || hi == 0) return 0;
  BTBL* b = nullptr;
  int which = calc_type_dorc(c->type, nullptr, 0) == CALC_DORC_CHAR ? HT_INSP_MNTR : HT_MEAS_MNTR;
  if (obj->gtbl && obj->gtbl->common && obj->gtbl->common->hist && obj->gtbl->common->nhist > which)
    b = obj->gtbl->common->hist[which];
  if (!b) return -1;
  if (spc_trace_level >= SPC_SEV_TEST)
    spc_trace(spc_text_fmt("Fetch Violations for tran %ld to %ld for %d Subgroups", {lo, hi, count}), SPC_SEV_TEST);
  QDEF q;
  qdef_set_inst_range(&q, c->inst_id, lo, hi);
  qdef_set_flags(&q, QDEF_KEEP);
  ViolFetch f{first, count, 0};
  if (motr_fetch(obj->db, b, &q, motr_row, &f) < 0 || f.rows < 1) {
    spc_trace("No violations stored", SPC_SEV_CODE);
    return -1;
  }
  return 0;
}

int mntr_unpack_mask(SUBG_CALC* s) {
  CALC_REC* c = s ? s->owner : nullptr;
  if (!c) return -1;
  for (MASK_REC* m = c->masks; m; m = m->next)
    if (m->word >= 0) mark(s, m->word, m->mask);
  return 0;
}
