// Tests of running calculations in memory: transactions fed to the windows, subgrouped, moving and
// whole-range types run when due, calculation groups, running at once, and the references every
// window and point holds on its transactions.
#include <string>

#include "calc_kit.h"
#include "spctran.h"

namespace calc_run_test {

namespace {

class CalcRun : public CalcKit {
 protected:
  void SetUp() override {
    CalcKit::SetUp();
    obj_->kind = SPC_KIND_APP;
    obj_->tinst = tmgr_attach_inst(mgr_, nullptr, 1, 1);
  }
  // A transaction of that quantity with one value of dimension 2; the next id.
  int add(int32_t qty, double v = 1.0) {
    TRAN_REC* t = tran_new();
    t->id = ++next_id_;
    t->qty = qty;
    TVAL_DATA d{};
    d.dimn = v;
    tran_set_value(t, 2, TRAN_KIND_DIMN, d, 1, 1000 + next_id_, 0);
    return calc_add_tran(obj_, t);
  }
  CALC_REC* calc2(int16_t type, int32_t size, uint8_t flags = 0) {
    CALC_REC* c = calc(type, "D1", size);
    c->dorc_id = 2;
    c->flags = flags;
    c->points = 3;
    for (int i = 0; i < 3; i++) {
      SUBG_CALC* s = nullptr;
      EXPECT_EQ(subg_new_calc(&c->subgs, &s, LIST_TAIL, c), 0);
    }
    return c;
  }
  // "first-last:qty" of the newest point, and the window "first-last:count".
  static std::string point(const CALC_REC* c) {
    const SUBG_CALC* s = c->subgs;
    return std::to_string(s->first_tran) + "-" + std::to_string(s->last_tran) + ":" + std::to_string(s->qty);
  }
  static std::string window(const CALC_REC* c) {
    return std::to_string(c->first_tran) + "-" + std::to_string(c->last_tran) + ":" + std::to_string(c->count);
  }
  int32_t next_id_ = 0;
};

TEST_F(CalcRun, SubgroupedTypesRunWhenFullAndHandTheirReferencesToThePoint) {
  CALC_REC* x = calc2(CALC_XBARR, 5);
  CALC_REC* bar = calc2(CALC_POINTSBAR, 5);
  ASSERT_EQ(add(0), 0);  // quantity 0: freed, no count
  EXPECT_EQ(window(x), "0-0:0");
  EXPECT_EQ(refs(1), -1);
  ASSERT_EQ(add(2, 1.0), 0);
  ASSERT_EQ(add(2, 2.0), 0);
  EXPECT_EQ(window(x), "2-3:4");
  EXPECT_EQ(point(x), "0-0:0");
  ASSERT_EQ(add(2, 3.0), 0);  // count 6 >= 5: both run
  EXPECT_EQ(point(x), "2-4:6");
  EXPECT_EQ(window(x), "0-0:0");
  EXPECT_DOUBLE_EQ(x->subgs->value, 2.0);
  // The whole-range type hands its window over too: each transaction is held once by each point.
  EXPECT_EQ(point(bar), "2-4:6");
  EXPECT_EQ(window(bar), "0-0:0");
  EXPECT_EQ(refs(2), 2);
  EXPECT_EQ(refs(4), 2);
  // Recycled three runs later, the transactions are released.
  for (int i = 0; i < 9; i++) add(2);
  EXPECT_EQ(refs(2), -1);
  EXPECT_EQ(add(1), 0);
  EXPECT_EQ(calc_add_tran(nullptr, nullptr), -1);
}

TEST_F(CalcRun, MovingTypesRunOnEveryTransactionOnceTheWindowIsFullAndSlide) {
  CALC_REC* m = calc2(CALC_MOVAVG, 3);
  for (int i = 1; i <= 4; i++) {
    ASSERT_EQ(add(1, i), 0);
    // No point of a window shorter than the size: the first ends at the third transaction.
    EXPECT_EQ(m->subgs->last_tran, i < 3 ? 0 : i) << i;
  }
  EXPECT_EQ(window(m), "2-4:3");
  EXPECT_EQ(point(m), "2-4:3");
  EXPECT_DOUBLE_EQ(m->subgs->value, 3.0);
  // Transaction 1 is still held by the older point, 2 by the window and two points.
  EXPECT_EQ(refs(2), 3);
  EXPECT_EQ(calc_now(obj_, m), -1);  // moving types are not run at once
}

TEST_F(CalcRun, GroupsRunTogetherAndManualCalculationsOnlyAtOnce) {
  CALC_REC* x = calc2(CALC_XBARR, 4, CALC_GROUPED);
  CALC_REC* r = calc2(CALC_RANGE, 4, CALC_GROUPED);
  CALC_REC* manual = calc2(CALC_XBARR, 4, CALC_GROUPED | CALC_MANUAL);
  CALC_REC* u = calc2(CALC_U, 0, CALC_MANUAL);
  x->group_head = r->group_head = manual->group_head = x;
  x->group_next = r;
  r->group_next = manual;
  for (int i = 0; i < 3; i++) add(1, i);
  EXPECT_EQ(point(x), "0-0:0");
  add(1, 9);  // count 4: the group runs together, the manual member does not
  EXPECT_EQ(point(x), "1-4:4");
  EXPECT_EQ(point(r), "1-4:4");
  EXPECT_DOUBLE_EQ(r->subgs->value, 9.0);
  EXPECT_EQ(point(manual), "0-0:0");
  EXPECT_EQ(window(manual), "1-4:4");
  EXPECT_EQ(window(u), "1-4:4");
  EXPECT_EQ(point(u), "0-0:0");
  // At once: the U calculation ends its subgroup with what it holds; count 0 is only reported.
  ASSERT_EQ(calc_now(obj_, u), 0);
  EXPECT_EQ(point(u), "1-4:4");
  clear_msg();
  ASSERT_EQ(calc_now(obj_, u), 0);
  EXPECT_NE(msg().find("No values"), std::string::npos) << msg();
  EXPECT_EQ(point(u), "1-4:4");
  // A suspended calculation neither collects nor runs.
  u->flags |= CALC_NOTYPE;
  add(1);
  EXPECT_EQ(window(u), "0-0:0");
  EXPECT_EQ(calc_run(obj_, nullptr), -1);
}

}  // namespace

}  // namespace calc_run_test
