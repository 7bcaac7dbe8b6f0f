// What the rows of an external subgroup table become: per row its calculation (an instance of the
// history), the runs of consecutive subgroups of one size and limits, a history row when the
// limits change, monitor and rule rows from the external alarm bits, and a note from the cause
// code and aux texts.
#include <cstdlib>
#include <cstring>

#include "hist_internal.h"
#include "spccnvt.h"
#include "spcutil.h"

namespace {

// The table of a pair (measurement first, inspection second) for the calculation's data kind.
BTBL* table(GTBL* g, const RQT5_CALC* calc, int meas)
{
  return g->common->hist[meas + (calc->kind == CNVT_KIND_DIMN ? 0 : 1)];
}

int write(GTBL* g, BTBL* b, void* rec, REC2DA fn) { return btbl_write(g->session, b, 1, rec, fn); }

// The run row of the calculation's current run, naming the history row it was computed with.
int write_run(GTBL* g, RQT5_CALC* calc, int32_t hist)
{
  CATR_REC r{calc->inst, calc->run, calc->first_tran, calc->last_tran, hist, calc->size};
  return write(g, table(g, calc, HT_MEAS_TRAN), &r, catr_rec2da);
}

// The limits of a row as the calculation's history record (its numbers filled in here): written
// under the next history number when it differs in any byte from the last one written.
template <class REC>
int hist_row(GTBL* g, RQT5_CALC* calc, REC* r, REC* last, int table, REC2DA fn)
{
  r->inst = calc->inst;
  r->hist = calc->hist;
  r->plan_id = 0;
  r->rule_hist = calc->rule_hist;
  if (std::memcmp(r, last, sizeof *r) == 0) return 0;
  r->hist = ++calc->hist;
  if (write(g, g->common->hist[table], r, fn) != 0) return -1;
  *last = *r;
  return 0;
}

}  // namespace

RQT5_CALC* cnvt_calc(RQT5_SUB* sub, GTBL* g, int16_t loc_id, int16_t calc_type, int32_t kind, int16_t dorc_id)
{
  for (RQT5_CALC* c = sub->calcs; c; c = c->next)
    if (c->calc_type == calc_type && c->dorc_id == dorc_id) return c;
  BTBL* inst = g->common->hist[kind == CNVT_KIND_DIMN ? HT_MEAS_INST : HT_INSP_INST];
  int32_t id = cain_add(g->session, inst, loc_id, sub->id, calc_type, dorc_id);
  if (id < 1) return nullptr;
  if (cain_update(g->session, inst, id, CAIN_STAT, 1) != 0) return nullptr;
  RQT5_CALC* c = static_cast<RQT5_CALC*>(spc_zalloc(sizeof(RQT5_CALC)));
  if (!c) {
    spc_report(nullptr, nullptr, spc_msg_fmt(5442, {"RQT5_CALC"}), SPC_SEV_ERROR);
    return nullptr;
  }
  c->kind = kind;
  c->calc_type = calc_type;
  c->dorc_id = dorc_id;
  c->inst = id;
  c->next = sub->calcs;
  sub->calcs = c;
  return c;
}

void cnvt_free_calcs(RQT5_SUB* sub)
{
  while (RQT5_CALC* c = sub->calcs) {
    sub->calcs = c->next;
    std::free(c);
  }
}

int cnvt_rules(CNVT_CTX* c, RQT5_CALC* calc, const SUB5_REC* row)
{
  uint32_t mask = 0;
  int16_t primary = 0;
  bool changed = false;
  int lowest = CNVT_NRULES - 1, primary_at = 0;
  for (int k = 0; k < CNVT_NRULES; k++) {
    if (!(row->alarm & cnvt_ext_rules[k].bit)) continue;
    int16_t id = c->rule_ids[k];
    if (id >= 1 && id <= 32) mask |= 1u << (id - 1);
    bool is_primary = cnvt_ext_rules[k].bit == row->rulevio;
    if (is_primary) primary = id;
    int at = 0;
    while (at < calc->nrules && calc->rules[at] != id) at++;
    if (at == calc->nrules) {
      calc->rules[calc->nrules++] = id;
      changed = true;
    }
    if (at < lowest) lowest = at;
    if (is_primary) primary_at = at;
  }
  if (mask) {
    MOTR_REC m{calc->inst, row->end_id, 0, mask};
    if (write(c->gtbl, table(c->gtbl, calc, HT_MEAS_MNTR), &m, motr_rec2da) != 0) return -1;
  }
  // The rule list is written anew whenever it grew or the primary rule is not in front of the
  // other rules of the row.
  if ((primary > 0 && primary_at > lowest) || changed) {
    if (primary_at > lowest) {
      int16_t t = calc->rules[primary_at];
      calc->rules[primary_at] = calc->rules[lowest];
      calc->rules[lowest] = t;
    }
    calc->rule_hist++;
    for (int k = 0; k < calc->nrules; k++) {
      RUHI_REC r{calc->inst, calc->rule_hist, calc->rules[k], int16_t(k + 1), 4};
      if (write(c->gtbl, table(c->gtbl, calc, HT_MEAS_RULE), &r, ruhi_rec2da) != 0) return -1;
    }
  }
  return 0;
}

int cnvt_meas_hist(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row)
{
  MEHI_REC r;
  cnvt_mehi_fill(row, calc->calc_type, &r);
  return hist_row(g, calc, &r, &calc->last_mehi, HT_MEAS_HIST, mehi_rec2da);
}

int cnvt_insp_hist(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row)
{
  INHI_REC r;
  cnvt_inhi_fill(row, &r);
  return hist_row(g, calc, &r, &calc->last_inhi, HT_INSP_HIST, inhi_rec2da);
}

int cnvt_note(GTBL* g, RQT5_CALC* calc, const SUB5_REC* row)
{
  ANTR_REC n{};
  char cause[12];
  if (!cnvt_note_text(row, n.note, cause)) return 0;
  n.inst = calc->inst;
  n.tran = row->end_id;
  // The external row names no class and says nothing of assignability: no class (-1), not
  // assignable, as for a note without a code.
  n.code_id = -1;
  n.class_id = -1;
  n.assignable = 0;
  if (cause[0]) {
    int id = dbs_add_name_dbmt(g->session, g->common->master[MT_CODE], cause);
    if (id < 1 || id > INT16_MAX) {
      hist::msg_errtext();
      return -1;
    }
    n.code_id = int16_t(id);
  }
  return write(g, table(g, calc, HT_MEAS_NOTE), &n, antr_rec2da);
}

int cnvt_subgroup_rows(RQT5_LOC* l, RQT5_SUB* sub, CNVT_CTX* c)
{
  GTBL* g = c->gtbl;
  for (int i = 0; i < c->rows; i++) {
    const SUB5_REC* row = &c->sub[i];
    int16_t type = 0;
    int32_t kind = 0;
    int16_t size = cnvt_row_size(row->begin_id, row->end_id);
    // A type outside the table, one without a calculation, or a size no run row can hold: the
    // row cannot be converted; it is counted and reported with its subgroup.
    if (cnvt_ext_type(row->caltype, &type, &kind) != 0 || size < 1) {
      if (sub->skipped++ == 0) sub->first_skipped = row->id;
      continue;
    }
    int16_t dorc = kind == CNVT_KIND_DIMN ? c->dimn_id : cnvt_attr_id(c, row->attr);
    if (dorc < 1) return -1;
    RQT5_CALC* calc = cnvt_calc(sub, g, l->id, type, kind, dorc);
    if (!calc || cnvt_rules(c, calc, row) != 0) return -1;
    int32_t h = calc->hist;
    if ((kind == CNVT_KIND_DIMN ? cnvt_meas_hist(g, calc, row) : cnvt_insp_hist(g, calc, row)) != 0) return -1;
    if (cnvt_note(g, calc, row) != 0) return -1;
    // A run is a stretch of consecutive rows of one calculation with the same limits and size.
    if (calc->run == 0) {
      calc->run = 1;
      h = calc->hist;
      calc->first_tran = row->begin_id ? row->begin_id : 1;
      calc->size = size;
    }
    if (h == calc->hist && size == calc->size) {
      calc->last_tran = row->end_id;
    } else {
      if (write_run(g, calc, h) != 0) return -1;
      calc->first_tran = row->begin_id;
      calc->last_tran = row->end_id;
      calc->size = size;
      calc->run++;
    }
  }
  return 0;
}

int cnvt_finish_calcs(GTBL* g, DBS_SESSION* source, RQT5_SUB* sub, int16_t del, const char* sub_table)
{
  DBS_SESSION* h = g->session;
  for (RQT5_CALC* c = sub->calcs; c; c = c->next) {
    if (write_run(g, c, c->hist) != 0) return -1;
    const struct {
      int table;
      int32_t value;
    } counters[3] = {{HT_MEAS_TRAN, c->run}, {HT_MEAS_HIST, c->hist}, {HT_MEAS_RULE, c->rule_hist}};
    for (const auto& k : counters) {
      const char* key = btbl_sid_key(table(g, c, k.table), c->inst);
      if (!key || dbs_setup_sid(h, SPC_SID_TBL, key, k.value, 1) != 0) {
        hist::msg_errtext();
        return -1;
      }
    }
  }
  if (del) {
    dbs_commit(source, 0, 0);
    std::string key = std::string(sub_table) + "_" + sub->name;
    for (const std::string& k : {key, key + "_MVG"}) {
      int d = dbs_drop_sid(source, CNVT_SID_TBL, k.c_str());
      if (d != 0 && d != DBS_NOSID) {
        hist::msg_errtext();
        return -1;
      }
    }
  }
  dbs_commit(source, 0, 0);
  dbs_commit(h, 0, 0);
  return 0;
}
