// bar_kit.h: a chart in memory for the tests of the cells and the bar-chart axes: an SPC task
// context of a graph task in the test process (its tag writes read back by the plant's peer
// task), one chart with its graph info, a calculation shown, and transactions held by the chart's
// in-memory transaction instance under one subgroup calculation, as a bar chart holds them.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "spccalc.h"
#include "spccell.h"
#include "spcchart.h"
#include "spckit.h"
#include "spctask.h"
#include "spctmgr.h"
#include "spctran.h"

class BarKit : public ::testing::Test {
 public:
  static constexpr int16_t DIMN = 7;  // the dimension of the histogram's values

  void SetUp() override {
    ASSERT_TRUE(p_.ok());
    task_ = std::make_unique<spckit::SpcTask>(p_, "spcgraph", SPC_PROC_DISPLAY, "sg");
    t_ = task_->get();
    ASSERT_NE(t_, nullptr);
    ASSERT_EQ(spc_rec_create(&objs_, &chart_), 0);
    chart_->task = t_;
    chart_->kind = SPC_KIND_CHART;
    chart_->numsubg = 10;
    std::snprintf(chart_->display, sizeof chart_->display, "DISP");
    std::snprintf(chart_->chart, sizeof chart_->chart, "BARS");
    ASSERT_EQ(ginfo_create(&chart_->ginfo, &g_), 0);
    g_->ymargin = g_->cmargin = 100;
    chart_->tinst = tmgr_attach_inst(t_->tran_mgr, nullptr, 1, 1);
    ASSERT_NE(chart_->tinst, nullptr);
  }
  void TearDown() override {
    while (objs_) spc_rec_free(&objs_, objs_);
    task_.reset();
  }

  // The calculation shown, of that type, with one subgroup calculation over first..last.
  CALC_REC* shown(int16_t type, int32_t first = 0, int32_t last = 0) {
    CALC_REC* c = nullptr;
    EXPECT_EQ(calc_create(&chart_->calcs, &c, chart_), 0);
    c->type = type;
    c->dorc_id = DIMN;
    std::snprintf(c->name, sizeof c->name, "%s", type == CALC_HIST ? "BORE" : "*");
    g_->calc = c;
    if (first > 0) subg(c, first, last);
    return c;
  }
  SUBG_CALC* subg(CALC_REC* c, int32_t first, int32_t last) {
    SUBG_CALC* s = nullptr;
    EXPECT_EQ(subg_new_calc(&c->subgs, &s, LIST_HEAD, c), 0);
    s->first_tran = first;
    s->last_tran = last;
    subg_ref_trans(s);
    return s;
  }
  // Transaction id with dimension values of DIMN (or of dimn).
  TRAN_REC* tran(int32_t id, std::initializer_list<double> values = {}, int16_t dimn = DIMN) {
    TRAN_REC* t = tran_new();
    t->id = id;
    t->qty = 1;
    int16_t seq = 1;
    for (double v : values) {
      TVAL_DATA d{};
      d.dimn = v;
      tran_set_value(t, dimn, TRAN_KIND_DIMN, d, seq++, 0, 0);
    }
    EXPECT_EQ(tmgr_attach_tran(chart_->tinst, t), 0);
    return t;
  }
  // A characteristic value (quantity, fails) of a transaction.
  static void chr(TRAN_REC* t, int16_t id, int16_t qty, uint32_t fails) {
    TVAL_DATA d{};
    d.chr.fail = qty;
    d.chr.def = fails;
    tran_set_value(t, id, TRAN_KIND_CHAR, d, 1, 0, 0);
  }
  // A cell appended by hand.
  CELL_REC* cell(CALC_REC* c, int32_t count, double low = 0, double high = 0, int16_t id = DIMN) {
    CELL_REC* e = nullptr;
    EXPECT_EQ(cell_new(&c->cells, &e), 0);
    e->count = count;
    e->low = low;
    e->high = high;
    e->id = id;
    return e;
  }
  // "count:low..high" (histogram) or "id=count" (Pareto) of every cell.
  std::string cells(const CALC_REC* c) const {
    std::string s;
    char b[80];
    for (const CELL_REC* e = c->cells; e; e = e->next) {
      if (c->type == CALC_HIST) std::snprintf(b, sizeof b, "%d:%g..%g", e->count, e->low, e->high);
      else std::snprintf(b, sizeof b, "%d=%d", e->id, e->count);
      s += (s.empty() ? "" : " ") + std::string(b);
    }
    return s;
  }

  spckit::Plant p_;
  std::unique_ptr<spckit::SpcTask> task_;
  TASK_REC* t_ = nullptr;
  SPC_REC* objs_ = nullptr;
  SPC_REC* chart_ = nullptr;
  GINFO_REC* g_ = nullptr;
};
