// The pens of a chart on records in memory, sent through the kernel to a mailbox of the test's
// peer task and read back: the pen buffers, the values and attributes of a line chart's point and
// of a bar chart's cell, the chart's pen settings, a violating point, the batching of history sets
// and the messages of a redraw and of a new point. No database: the chart, its graph info, its
// calculation, subgroup calculations and cells are built by hand.
#include <memory>

#include "spccalc.h"
#include "spccause.h"
#include "spccell.h"
#include "spcchart.h"
#include "spckit.h"
#include "spckit_pens.h"
#include "spcpens.h"
#include "spcutil.h"

namespace pens_test {

namespace {

using namespace spckit;

const uint32_t GMBX = tag(T_IMBX, 3), REPLY = tag(T_IMBX, 5), CURSOR = tag(T_ANA, 9), MSGTAG = tag(T_TEXT, 5);

class Pens : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plant_.ok());
    task_ = std::make_unique<SpcTask>(plant_, "spcgraph", SPC_PROC_GRAPH, "sg");
    ASSERT_NE(task_->get(), nullptr);
    task_->get()->gmbx = GMBX;
    ASSERT_EQ(spc_rec_create(&objs_, &chart_), 0);
    chart_->task = task_->get();
    chart_->kind = SPC_KIND_CHART;
    chart_->msg_tag = MSGTAG;
    chart_->gmbx_reply = REPLY;
    chart_->gtask = uint16_t(plant_.peer());
    chart_->numsubg = 10;
    ASSERT_EQ(ginfo_create(&chart_->ginfo, &g_), 0);
    pens_set_names(g_, "DISPLAY-SIXTEEN!", "XBAR", "Q1");
  }
  void TearDown() override {
    while (objs_) spc_rec_free(&objs_, objs_);
    task_.reset();
  }

  CALC_REC* calc(int16_t type, const char* name = "BORE") {
    CALC_REC* c = nullptr;
    EXPECT_EQ(calc_create(&chart_->calcs, &c, chart_), 0);
    c->type = type;
    std::snprintf(c->name, sizeof c->name, "%s", name);
    g_->calc = c;
    return c;
  }
  // A newer point of the calculation: its value, the limits around 10 and the quantity.
  SUBG_CALC* point(CALC_REC* c, double value, int32_t qty = 5, uint8_t flags = LIM_CENTRE | LIM_LCL | LIM_UCL) {
    SUBG_CALC* s = nullptr;
    EXPECT_EQ(subg_new_calc(&c->subgs, &s, LIST_HEAD, c), 0);
    s->value = value;
    s->qty = qty;
    s->nvalues = qty;
    s->first_tran = 1;
    s->limit_flags = flags;
    s->centre = 10.0;
    s->ucl = 10.03;
    s->lcl = 9.97;
    s->lsl = 9.9;
    s->usl = 10.1;
    s->nominal = 10.0;
    return s;
  }
  // A cell at the tail of the calculation's list.
  CELL_REC* cell(CALC_REC* c, int32_t count) {
    CELL_REC* e = static_cast<CELL_REC*>(spc_zalloc(sizeof(CELL_REC)));
    e->count = count;
    CELL_REC** at = &c->cells;
    CELL_REC* prev = nullptr;
    while (*at) {
      prev = *at;
      at = &(*at)->next;
    }
    e->prev = prev;
    *at = e;
    return e;
  }
  void setting(uint16_t kind, uint16_t colour, uint16_t style, uint16_t extra) {
    CHRT_PEN* p = nullptr;
    ASSERT_EQ(chrt_new_pen(&chart_->pens, &p), 0);
    p->kind = kind;
    p->attr[0] = colour;
    p->attr[1] = style;
    p->attr[2] = extra;
  }
  std::vector<PensMsg> sent() { return drain_pens(plant_, REPLY); }
  static std::vector<int32_t> codes(const std::vector<PensMsg>& m) {
    std::vector<int32_t> v;
    for (const PensMsg& x : m) v.push_back(x.code);
    return v;
  }
  static std::vector<int> lens(const std::vector<PensMsg>& m) {
    std::vector<int> v;
    for (const PensMsg& x : m) v.push_back(x.len);
    return v;
  }
  static std::vector<uint16_t> attrs(const std::vector<GMSG_PEN>& set) {
    std::vector<uint16_t> v;
    for (const GMSG_PEN& p : set) v.push_back(p.attr);
    return v;
  }

  Plant plant_;
  std::unique_ptr<SpcTask> task_;
  SPC_REC* objs_ = nullptr;
  SPC_REC* chart_ = nullptr;
  GINFO_REC* g_ = nullptr;
};

TEST_F(Pens, BuffersForTwelvePensAndOtherCounts) {
  EXPECT_EQ(g_->npens, GMSG_NPENS);
  EXPECT_EQ(g_->pens_per_msg, 95);
  EXPECT_EQ(g_->pens_batched, 0);
  ASSERT_NE(g_->pens, nullptr);
  ASSERT_NE(g_->pens_msg, nullptr);
  EXPECT_EQ(reinterpret_cast<GMSG_PENS_HEAD*>(g_->pens_msg)->npens, 12);

  // A negative count is 0: each set, without pens, still travels as a message of its own.
  ASSERT_EQ(pens_alloc(g_, -3), 0);
  EXPECT_EQ(g_->npens, 0);
  EXPECT_EQ(g_->pens_per_msg, 1);
  pens_set_names(g_, "D", "C", "Q");
  EXPECT_EQ(pens_send(chart_, g_, GMSG_CODE_HISTORY), 0);
  EXPECT_EQ(pens_send(chart_, g_, GMSG_CODE_HISTORY), 0);
  EXPECT_EQ(pens_send(chart_, g_, GMSG_CODE_DONE), 0);
  std::vector<PensMsg> m = sent();
  EXPECT_EQ(codes(m), (std::vector<int32_t>{65536 + 9, 65536 + 9, 10}));
  EXPECT_EQ(lens(m), (std::vector<int>{56, 56, 56}));
  // A set that could not fit one message is refused; the buffers in place stay.
  EXPECT_EQ(pens_alloc(g_, 2000), -1);
  EXPECT_EQ(g_->npens, 0);
  ASSERT_EQ(pens_alloc(g_, GMSG_NPENS), 0);
  EXPECT_EQ(g_->pens_per_msg, 95);
  EXPECT_EQ(pens_alloc(nullptr, 12), -1);
}

// Defaults of every pen of a line chart, their limits and the chart's settings.
TEST_F(Pens, LineAttributesDefaultsLimitsAndSettings) {
  struct Case {
    const char* what;
    int pen;
    int16_t type;
    uint8_t flags;
    std::vector<CHRT_PEN> settings;
    uint16_t attr, colour;
  };
  const uint8_t ALL = 0x3F;
  const std::vector<Case> cases = {
      {"value count", 0, CALC_XBARR, ALL, {}, 0, 0},
      {"statistic", 1, CALC_XBARR, 0, {}, 0x181, 8},
      {"lsl", 2, CALC_XBARR, ALL, {}, 1, 16},
      {"lsl not set", 2, CALC_XBARR, ALL & ~LIM_LSL, {}, 0, 16},
      {"usl", 3, CALC_XBARR, LIM_USL, {}, 1, 16},
      {"nominal", 4, CALC_XBARR, LIM_NOMINAL, {}, 1, 16},
      {"centre", 5, CALC_XBARR, LIM_CENTRE, {}, 2, 4},
      {"centre of a bar type", 5, CALC_HIST, LIM_CENTRE, {}, 0, 12},
      {"ucl", 6, CALC_XBARR, LIM_UCL, {}, 3, 4},
      {"zone needs the centre", 7, CALC_XBARR, LIM_UCL, {}, 0, 4},
      {"zone", 8, CALC_XBARR, LIM_UCL | LIM_CENTRE, {}, 4, 4},
      {"lcl", 9, CALC_XBARR, LIM_LCL, {}, 3, 4},
      {"lower zone", 10, CALC_XBARR, LIM_LCL | LIM_CENTRE, {}, 4, 4},
      {"lower zone of a bar type", 11, CALC_HIST, ALL, {}, 0, 4},
      {"statistic set", 1, CALC_XBARR, 0, {{0, {9, 2, 0x400}, nullptr, nullptr}}, 0x482, 9},
      {"ucl set", 6, CALC_XBARR, LIM_UCL, {{2, {5, 6, 0x10}, nullptr, nullptr}}, 0x16, 5},
      {"ucl set, not given", 6, CALC_XBARR, 0, {{2, {5, 6, 0x10}, nullptr, nullptr}}, 0x10, 5},
      {"zones share kind 8", 11, CALC_XBARR, ALL, {{8, {3, 7, 0}, nullptr, nullptr}}, 7, 3},
      {"other kinds change nothing", 9, CALC_XBARR, ALL, {{3, {1, 1, 1}, nullptr, nullptr}}, 3, 4},
      {"split lower line", 0, CALC_SPLIT, LIM_CENTRE, {}, 2, 4},
      {"split lower line without centre", 0, CALC_SPLIT, 0, {}, 0, 4},
      {"split lower line set as the centre", 0, CALC_SPLIT, LIM_CENTRE, {{3, {6, 5, 0}, nullptr, nullptr}}, 5, 6},
      {"pen 0 takes no setting but on SPLIT", 0, CALC_XBARR, ALL, {{9, {6, 5, 0}, nullptr, nullptr}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CHRT_PEN> list = c.settings;
    for (size_t i = 0; i + 1 < list.size(); i++) list[i].next = &list[i + 1];
    GMSG_PEN pens[GMSG_NPENS] = {};
    pens[c.pen].attr = 0xEEEE;
    ASSERT_EQ(pens_attr_line(pens, c.pen, list.empty() ? nullptr : list.data(), c.type, c.flags, GMSG_NPENS), 0);
    EXPECT_EQ(pens[c.pen].attr, c.attr);
    EXPECT_EQ(pens[c.pen].colour, c.colour);
  }
  // Pens outside the set are refused and left alone: beyond 12, below 0, at or beyond n.
  GMSG_PEN pens[GMSG_NPENS] = {};
  pens[4].attr = 0x77;
  EXPECT_EQ(pens_attr_line(pens, 12, nullptr, CALC_XBARR, ALL, GMSG_NPENS), -1);
  EXPECT_EQ(pens_attr_line(pens, -1, nullptr, CALC_XBARR, ALL, GMSG_NPENS), -1);
  EXPECT_EQ(pens_attr_line(pens, 4, nullptr, CALC_XBARR, ALL, 4), -1);
  EXPECT_EQ(pens_attr_bar(pens, 4, nullptr, 0, 4), -1);
  EXPECT_EQ(pens_attr_bar(pens, 12, nullptr, 0, 13), -1);
  EXPECT_EQ(pens[4].attr, 0x77);
  EXPECT_EQ(pens_attr_line(nullptr, 1, nullptr, CALC_XBARR, ALL, GMSG_NPENS), -1);
}

TEST_F(Pens, BarAttributesAndSettings) {
  struct Case {
    const char* what;
    int16_t dfreq;
    std::vector<CHRT_PEN> settings;
    uint16_t attr0, colour0, attr1, colour1;
  };
  const std::vector<Case> cases = {
      {"defaults", 0, {}, 0x101, 0, 0x20, 12},
      {"frequencies shown", 1, {}, 0x101, 0, 0x60, 12},
      {"kind 9 draws the stacked bar", 0, {{9, {3, 2, 0x200}, nullptr, nullptr}}, 0x202, 3, 0x20, 12},
      {"kind 0 colours the count", 1, {{0, {5, 9, 9}, nullptr, nullptr}}, 0x101, 0, 0x60, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CHRT_PEN> list = c.settings;
    for (size_t i = 0; i + 1 < list.size(); i++) list[i].next = &list[i + 1];
    GMSG_PEN pens[GMSG_NPENS];
    std::memset(pens, 0x5A, sizeof pens);
    for (int i = 0; i < GMSG_NPENS; i++)
      ASSERT_EQ(pens_attr_bar(pens, i, list.empty() ? nullptr : list.data(), c.dfreq, GMSG_NPENS), 0);
    EXPECT_EQ(pens[0].attr, c.attr0);
    EXPECT_EQ(pens[0].colour, c.colour0);
    EXPECT_EQ(pens[1].attr, c.attr1);
    EXPECT_EQ(pens[1].colour, c.colour1);
    for (int i = 2; i < GMSG_NPENS; i++) EXPECT_TRUE(pens[i].attr == 0 && pens[i].colour == 0) << i;
  }
}

// A point with the centre and the upper limit given: its values, the zone lines, the pens drawn.
TEST_F(Pens, PointValuesAndLimitFlagsFive) {
  CALC_REC* c = calc(CALC_XBARR);
  SUBG_CALC* s = point(c, 10.012, 5, LIM_CENTRE | LIM_UCL);
  ASSERT_EQ(pens_fill_subg(g_->pens, s, GMSG_NPENS), 0);
  const double zu = 0.01, zl = 0.01;
  const double want[GMSG_NPENS] = {5, 10.012, 9.9, 10.1, 10.0, 10.0, 10.03, 10.03 - zu, 10.03 - 2 * zu, 9.97,
                                   9.97 + zl, 9.97 + 2 * zl};
  for (int i = 0; i < GMSG_NPENS; i++) EXPECT_NEAR(g_->pens[i].value, want[i], 1e-12) << i;
  EXPECT_EQ(attrs(std::vector<GMSG_PEN>(g_->pens, g_->pens + GMSG_NPENS)),
            (std::vector<uint16_t>{0, 0x181, 0, 0, 0, 2, 3, 4, 4, 0, 0, 0}));
  // SPLIT: the two split lines around the centre, the constant their distance.
  c->type = CALC_SPLIT;
  s->constant = 0.02;
  ASSERT_EQ(pens_fill_subg(g_->pens, s, GMSG_NPENS), 0);
  EXPECT_NEAR(g_->pens[0].value, 9.99, 1e-12);
  EXPECT_NEAR(g_->pens[5].value, 10.01, 1e-12);
  EXPECT_EQ(g_->pens[0].attr, 2);
  EXPECT_EQ(pens_fill_subg(g_->pens, nullptr, GMSG_NPENS), -1);
}

// Pen 1 carries the name of the code of the point's first cause; the next point without one
// clears it.
TEST_F(Pens, CauseCodeLabelOnTheStatistic) {
  CALC_REC* c = calc(CALC_XBARR);
  SUBG_CALC* s = point(c, 10.0);
  CAUSE_MAP code{};
  std::snprintf(code.name, sizeof code.name, "%s", "TOOLWEAR-SPINDLE");
  CAUSE_REC* cause = nullptr;
  ASSERT_EQ(cause_new(&s->causes, &cause), 0);
  cause->code = &code;
  ASSERT_EQ(pens_fill_subg(g_->pens, s, GMSG_NPENS), 0);
  EXPECT_EQ(std::string(g_->pens[1].label, 16), "TOOLWEAR-SPINDLE");
  const uint8_t* end = reinterpret_cast<const uint8_t*>(&g_->pens[1].end);
  EXPECT_EQ(end[0], 0);
  EXPECT_EQ(end[1], 0xFF);
  cause->code = nullptr;
  cause_free_all(&s->causes);
  SUBG_CALC* t = point(c, 10.0);
  ASSERT_EQ(pens_fill_subg(g_->pens, t, GMSG_NPENS), 0);
  EXPECT_EQ(std::string(g_->pens[1].label, 16), std::string(16, '\0'));
  EXPECT_EQ(g_->pens[1].end, GMSG_PEN_END);
}

TEST_F(Pens, ViolationRecoloursTheStatistic) {
  CALC_REC* c = calc(CALC_XBARR);
  SUBG_CALC* s = point(c, 10.05);
  s->changed = 1;
  disp_fill_subg(chart_, c, s);
  EXPECT_EQ(g_->pens[1].colour, 0);
  EXPECT_EQ(g_->pens[1].attr, 0x181);
  // A setting of kind 1 gives the colour and the attributes, without the base.
  ASSERT_NO_FATAL_FAILURE(setting(1, 13, 2, 0x200));
  disp_fill_subg(chart_, c, s);
  EXPECT_EQ(g_->pens[1].colour, 13);
  EXPECT_EQ(g_->pens[1].attr, 0x202);
  // A point where no rule fired keeps its colour.
  s->changed = 0;
  disp_fill_subg(chart_, c, s);
  EXPECT_EQ(g_->pens[1].colour, 8);
  EXPECT_EQ(g_->pens[1].attr, 0x181);
}

// 200 points after codes 1, 11 and 5: two messages of 95 sets, one of 10, and the last point again
// with code 10; then the type and name reported.
TEST_F(Pens, RedrawOfTwoHundredPoints) {
  CALC_REC* c = calc(CALC_XBARR);
  chart_->numsubg = 200;
  for (int i = 0; i < 200; i++) point(c, 10.0 + i * 0.0001);
  g_->ylow = 9.9;
  g_->yhigh = 10.1;
  EXPECT_EQ(disp_refresh(chart_), CALC_DORC_DIMN);
  std::vector<PensMsg> m = sent();
  EXPECT_EQ(codes(m), (std::vector<int32_t>{1, 11, 5, 6225929, 6225929, 655369, 10}));
  EXPECT_EQ(lens(m), (std::vector<int>{680, 60, 680, 59336, 59336, 6296, 680}));
  for (const PensMsg& x : m) {
    EXPECT_TRUE(x.ok) << x.code;
    EXPECT_EQ(x.names[0], "DISPLAY-SIXTEEN!");
    EXPECT_EQ(x.names[1], "XBAR");
    EXPECT_EQ(x.names[2], "Q1");
  }
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m[1].points, 199);
  // The set-up: the axis range, the pen numbers, only pen 1 marked.
  for (int i = 0; i < GMSG_NPENS; i++) {
    const GMSG_PEN& p = m[2].pens[0][size_t(i)];
    EXPECT_EQ(p.number, i);
    EXPECT_EQ(double(p.low), 9.9);
    EXPECT_EQ(double(p.high), 10.1);
    EXPECT_EQ(p.end, GMSG_PEN_END);
    EXPECT_EQ(p.attr, i == 1 ? 0x80 : 0) << i;
  }
  std::vector<std::vector<GMSG_PEN>> h = history_sets(m);
  ASSERT_EQ(h.size(), 200u);
  for (int i = 0; i < 200; i++) {
    EXPECT_NEAR(h[size_t(i)][1].value, 10.0 + i * 0.0001, 1e-12) << i;
    EXPECT_EQ(h[size_t(i)][1].number, 1);
  }
  EXPECT_EQ(std::memcmp(m[6].pens[0].data(), h.back().data(), sizeof(GMSG_PEN) * GMSG_NPENS), 0);
  EXPECT_EQ(g_->pens_batched, 0);
  EXPECT_EQ(plant_.read_text(MSGTAG), "Chart drawn: XBARR BORE");
}

// No points; a point of quantity 0 between two others, sent as a set that draws nothing.
TEST_F(Pens, RedrawWithoutPointsAndWithAnEmptyPoint) {
  CALC_REC* c = calc(CALC_XBARR);
  EXPECT_EQ(disp_refresh(chart_), CALC_DORC_DIMN);
  std::vector<PensMsg> m = sent();
  EXPECT_EQ(codes(m), (std::vector<int32_t>{1, 11, 5, 10}));
  EXPECT_EQ(lens(m), (std::vector<int>{680, 60, 680, 680}));

  point(c, 10.01);
  point(c, 10.02, 0);
  point(c, 10.03);
  EXPECT_EQ(disp_refresh(chart_), CALC_DORC_DIMN);
  std::vector<std::vector<GMSG_PEN>> h = history_sets(sent());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(attrs(h[1]), std::vector<uint16_t>(GMSG_NPENS, 0));
  EXPECT_EQ(h[0][1].attr, 0x181);
  EXPECT_EQ(h[2][1].attr, 0x181);
  EXPECT_NEAR(h[2][1].value, 10.03, 1e-12);
}

// Cells of 5, 3 and 2 (from the first): the empty cell first, then the cells from the last.
TEST_F(Pens, ParetoCellsFromTheLast) {
  CALC_REC* c = calc(CALC_PARETO, "*");
  cell(c, 5);
  cell(c, 3);
  cell(c, 2);
  EXPECT_EQ(disp_send_history(chart_), 0);
  std::vector<PensMsg> m = sent();
  EXPECT_EQ(codes(m), (std::vector<int32_t>{4 * 65536 + 9, 10}));
  std::vector<std::vector<GMSG_PEN>> h = history_sets(m);
  ASSERT_EQ(h.size(), 4u);
  const double pen0[] = {10, 8, 5, 0}, pen1[] = {0, 2, 3, 5};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(double(h[i][0].value), pen0[i]) << i;
    EXPECT_EQ(double(h[i][1].value), pen1[i]) << i;
    EXPECT_EQ(attrs(h[i]), (std::vector<uint16_t>{0x101, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
  // A histogram's bar is its own count.
  c->type = CALC_HIST;
  EXPECT_EQ(disp_send_history(chart_), 0);
  h = history_sets(sent());
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(double(h[1][0].value), 2);
  EXPECT_EQ(double(h[3][0].value), 5);
}

TEST_F(Pens, WithoutGraphInfoCalculationOrBuffers) {
  // No current calculation: nothing drawn.
  EXPECT_EQ(disp_refresh(chart_), 0);
  EXPECT_EQ(disp_update(chart_), 0);
  EXPECT_EQ(disp_send_history(chart_), 0);
  EXPECT_TRUE(sent().empty());
  // A calculation type no chart shows: drawn, and the lookup's -1.
  calc(28);
  EXPECT_EQ(disp_refresh(chart_), -1);
  sent();
  // No buffers: the message is refused and reported.
  g_->calc = nullptr;
  EXPECT_EQ(pens_send_msg(chart_, nullptr, 1, 680), -1);
  EXPECT_EQ(plant_.read_text(MSGTAG), "Null argument: Graph Pens");
  // No graph info.
  GINFO_REC* g = chart_->ginfo;
  chart_->ginfo = nullptr;
  EXPECT_EQ(disp_refresh(chart_), -1);
  EXPECT_EQ(plant_.read_text(MSGTAG), "Null argument: chart info");
  EXPECT_EQ(disp_send_history(chart_), -1);
  EXPECT_EQ(disp_update(chart_), 0);
  chart_->ginfo = g;
  // A chart whose graphics run-time has no mailbox: drawn without a report of the sends.
  calc(CALC_XBARR);
  chart_->gmbx_reply = RTDB_UNBOUND;
  EXPECT_EQ(disp_refresh(chart_), CALC_DORC_DIMN);
  EXPECT_EQ(plant_.read_text(MSGTAG), "Chart drawn: XBARR BORE");
  EXPECT_TRUE(sent().empty());
}

// A new point: code 8 with the newest subgroup, or the whole chart when an automatic y axis no
// longer fits; the cursor stays on its subgroup.
TEST_F(Pens, NewPointOrRedraw) {
  CALC_REC* c = calc(CALC_XBARR);
  for (int i = 0; i < 5; i++) point(c, 10.0 + i * 0.001);
  g_->autoset = 0;
  g_->cursor_tag = CURSOR;
  g_->cursor = 2;
  EXPECT_EQ(disp_update(chart_), 0);
  std::vector<PensMsg> m = sent();
  ASSERT_EQ(codes(m), (std::vector<int32_t>{8}));
  EXPECT_NEAR(m[0].pens[0][1].value, 10.004, 1e-12);
  EXPECT_EQ(g_->cursor, 3);
  EXPECT_EQ(plant_.read_int(CURSOR), 3);
  g_->cursor = 0;
  EXPECT_EQ(disp_update(chart_), 0);
  sent();
  EXPECT_EQ(g_->cursor, 0);

  // Automatic y axis: the range of the data (the points and the three limits) fits, a new
  // extreme redraws the chart.
  g_->autoset = GINFO_AUTO_Y;
  g_->ylow = 9.97;
  g_->yhigh = 10.03;
  EXPECT_EQ(disp_update(chart_), 0);
  EXPECT_EQ(codes(sent()), (std::vector<int32_t>{8}));
  point(c, 10.05);
  EXPECT_EQ(disp_update(chart_), 0);
  m = sent();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front().code, 1);
  EXPECT_EQ(m.back().code, 10);

  // A bar chart is redrawn whole.
  CALC_REC* p = calc(CALC_PARETO, "*");
  cell(p, 4);
  EXPECT_EQ(disp_update(chart_), 0);
  m = sent();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front().code, 1);
}

}  // namespace

}  // namespace pens_test
