// chrt_recv_calc.cpp: the calculation records a chart receives from the data task, each applied
// to the chart's calculation of that instance and data kind: a stored subgroup (a line chart in
// history mode takes it as its newest point and runs it under its history), an instance switched
// on or off, the violation masks, the calculation history and its rule history.
#include <cstring>

#include "chrt_internal.h"
#include "spchist.h"
#include "spcrule.h"
#include "spcmsg.h"

namespace {

// The row (every row of these tables begins with its calculation instance) and the chart's
// calculation of that instance and data kind, or null.
template <class R>
CALC_REC* calc_of(SPC_REC* c, int kind, const void* data, R* row) {
  std::memcpy(row, data, sizeof *row);
  if (row->inst < 1) return nullptr;
  for (CALC_REC* calc = c->calcs; calc; calc = calc->next)
    if (calc->inst_id == row->inst && calc_type_dorc(calc->type, nullptr, 0) == kind) return calc;
  return nullptr;
}

// The largest mask word whose rules have 16-bit ids (rule 32 w + b + 1).
constexpr int16_t MASK_WORD_MAX = (INT16_MAX - 1) / 32;

}  // namespace

int chrt_recv_subg(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  if (!chrt::history_mode(c)) return 0;
  CATR_REC r;
  CALC_REC* calc = calc_of(c, kind, data, &r);
  if (!calc || !calc->subgs || r.last_tran <= calc->subgs->last_tran) return 0;
  calc->flags &= uint8_t(~CALC_NOTYPE);
  calc_recycle_subg(calc, 0);
  SUBG_CALC* s = calc->subgs;
  // The row of an extended run covers every subgroup of the run: the new point is its newest one.
  CATR_REC newest = r;
  int32_t first = 0, last = 0;
  if (subg_window_find(calc_is_subgrouped(calc->type) == 1, &r, r.last_tran, &first, &last) == 0) {
    newest.first_tran = first;
    newest.last_tran = last;
  }
  subg_fetch_gap(c, s, &newest);
  s->hist_id = r.hist;
  mntr_unpack_mask(s);
  calc_reset(calc);
  calc_fetch_hist(c, calc, r.hist, 1);
  return calc_run(c, calc);
}

int chrt_recv_inst(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  CAIN_REC r;
  CALC_REC* calc = calc_of(c, kind, data, &r);
  if (!calc) return 0;
  if (r.stat == 0) {
    calc->flags |= CALC_NOTYPE;
    calc_reset(calc);
  } else {
    calc->flags &= uint8_t(~CALC_NOTYPE);
  }
  return 0;
}

int chrt_recv_mask(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  MOTR_REC r;
  CALC_REC* calc = calc_of(c, kind, data, &r);
  if (!calc || calc->last_tran != r.tran) return 0;
  if (r.mask_num < 0 || r.mask_num > MASK_WORD_MAX) {
    spc_trace(spc_text_fmt("Mask word %d ignored", {int(r.mask_num)}), SPC_SEV_CODE);
    return 0;
  }
  MASK_REC* m = mntr_get_mask(&calc->masks, r.mask_num);
  if (!m) return -1;
  m->word = r.mask_num;
  m->mask = r.vio_mask;
  return 0;
}

int chrt_recv_calchist(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  struct {
    int32_t inst;
  } r;
  CALC_REC* calc = calc_of(c, kind, data, &r);
  return calc ? calc_hist_from_row(calc, data) : 0;
}

int chrt_recv_rulehist(SPC_REC* c, int kind, const void* data) {
  if (!c || !data) return -1;
  RUHI_REC r;
  CALC_REC* calc = calc_of(c, kind, data, &r);
  if (!calc) return 0;
  if (!calc->hist) {
    CALC_HIST_REC* h = nullptr;
    if (calc_hist_create(&calc->hist, &h) != 0) return -1;
    calc_hist_init(c, h, nullptr);
  }
  CALC_HIST_REC* h = calc->hist;
  // The rows of one rule history arrive together; a row of another one starts it anew.
  if (h->rule_hist && h->rule_hist->hist_id != uint32_t(r.rule_hist))
    while (h->rule_hist) mntr_free_rulehist(&h->rule_hist, h->rule_hist);
  RULE_HIST_REC* e = mntr_get_rulehist(&h->rule_hist, r.rule_id);
  if (!e) return -1;
  e->hist_id = uint32_t(r.rule_hist);
  e->rule_id = r.rule_id;
  e->seq = r.prio;
  e->filter = r.filt;
  e->violation = 0;
  e->spare = 0;
  return 0;
}
