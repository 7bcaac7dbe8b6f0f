// stat_kit.h: transactions with values and subgroup calculations over them, for the tests of
// the statistics and the control limits: real transaction records held by the object's
// in-memory transaction instance, subgroups taking their references as the calculation step does.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "calc_kit.h"
#include "spccause.h"
#include "spclimit.h"
#include "spcstat.h"
#include "spctask.h"

class StatKit : public CalcKit {
 public:
  static constexpr int16_t DIMN = 7;  // the dimension id of the test's values

  void TearDown() override {
    spc_sample_sigma = 0;
    CalcKit::TearDown();
  }
  TRAN_INST* inst() {
    if (!obj_->tinst) obj_->tinst = tmgr_attach_inst(mgr_, nullptr, 1, 1);
    return obj_->tinst;
  }
  // Transaction id of quantity qty with the dimension values (id DIMN, sequences 1, 2 ...).
  TRAN_REC* tran(int32_t id, std::initializer_list<double> values, int32_t qty = 1, int16_t dimn = DIMN) {
    TRAN_REC* t = tran_new();
    t->id = id;
    t->qty = qty;
    int16_t seq = 1;
    for (double v : values) {
      TVAL_DATA d{};
      d.dimn = v;
      tran_set_value(t, dimn, TRAN_KIND_DIMN, d, seq++, 0, 0);
    }
    EXPECT_EQ(tmgr_attach_tran(inst(), t), 0);
    return t;
  }
  // A characteristic value (fails, defects) added to a transaction.
  void chr(TRAN_REC* t, int16_t id, int16_t fails, uint32_t defects) {
    TVAL_DATA d{};
    d.chr.fail = fails;
    d.chr.def = defects;
    tran_set_value(t, id, TRAN_KIND_CHAR, d, 1, 0, 0);
  }
  // A calculation with its data id set.
  CALC_REC* stat_calc(int16_t type, int32_t size, const char* name = "D1") {
    CALC_REC* c = calc(type, name, size);
    c->dorc_id = DIMN;
    return c;
  }
  // The newest subgroup calculation of c over [first, last], holding its transactions.
  SUBG_CALC* subg(CALC_REC* c, int32_t first, int32_t last) {
    SUBG_CALC* s = nullptr;
    EXPECT_EQ(subg_new_calc(&c->subgs, &s, LIST_HEAD, c), 0);
    s->first_tran = first;
    s->last_tran = last;
    subg_ref_trans(s);
    return s;
  }
  // Subgroups, oldest first, each of one transaction per value (quantity 1), transaction ids
  // from `from` up: the list ends newest first. Returns the next free id.
  int32_t subgroups(CALC_REC* c, int32_t from, const std::vector<std::vector<double>>& groups) {
    int32_t id = from;
    for (const auto& g : groups) {
      int32_t first = id;
      for (double v : g) tran(id++, {v});
      subg(c, first, id - 1);
    }
    return id;
  }
  // A cause entry on the subgroup.
  void cause(SUBG_CALC* s, int16_t code, int16_t assignable) {
    CAUSE_REC* r = nullptr;
    ASSERT_EQ(cause_new(&s->causes, &r), 0);
    r->code_id = code;
    r->class_id = 1;
    r->assignable = assignable;
  }
};
