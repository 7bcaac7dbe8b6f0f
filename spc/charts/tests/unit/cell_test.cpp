// Tests of the cells of a bar chart in memory: histogram cells over an empty, a given and an
// automatic range with the values on their bounds, the range and count flags written to their
// tags, Pareto cells sorted and cut to the frequency axis, quantities against fails, and charts
// without subgroups.
#include "bar_kit.h"

namespace cell_test {

namespace {

using namespace spckit;

const uint32_t HLOW = tag(T_FLT, 0), HHIGH = tag(T_FLT, 1), FLOW = tag(T_LNG, 0), FHIGH = tag(T_LNG, 1);
const uint32_t HLOW_TXT = tag(T_MSG, 0), HHIGH_TXT = tag(T_MSG, 1), FLOW_TXT = tag(T_MSG, 2),
               FHIGH_TXT = tag(T_MSG, 3);

class Cells : public BarKit {
 protected:
  void SetUp() override {
    BarKit::SetUp();
    g_->hlow_tag.tag = HLOW;
    g_->hhigh_tag.tag = HHIGH;
    g_->flow_tag.tag = FLOW;
    g_->fhigh_tag.tag = FHIGH;
    g_->hlow_text = HLOW_TXT;
    g_->hhigh_text = HHIGH_TXT;
    g_->flow_text = FLOW_TXT;
    g_->fhigh_text = FHIGH_TXT;
  }
  // The four flags: histogram low, high, frequency low, high.
  std::string flags() const {
    return p_.read_text(HLOW_TXT) + " " + p_.read_text(HHIGH_TXT) + " " + p_.read_text(FLOW_TXT) + " " +
           p_.read_text(FHIGH_TXT);
  }
};

TEST_F(Cells, HistogramOfOneValueKeepsItsEmptyRangeInTheLastCell) {
  for (int32_t id = 1; id <= 3; id++) tran(id, {5.0});
  CALC_REC* c = shown(CALC_HIST, 1, 3);
  chart_->numsubg = 4;
  g_->autoset = GINFO_AUTO_HIST | GINFO_AUTO_FREQ;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "0:0..0 0:0..0 0:0..0 3:5..5");
  EXPECT_EQ(g_->hlow, 5.0);
  EXPECT_EQ(g_->hhigh, 5.0);
  EXPECT_EQ(p_.read_dbl(HLOW), 5.0);
  EXPECT_EQ(p_.read_dbl(HHIGH), 5.0);
  // The frequency axis from the counts, tag and value.
  EXPECT_EQ(g_->flow, 0);
  EXPECT_EQ(g_->fhigh, 3);
  EXPECT_EQ(p_.read_int(FHIGH), 3);
  EXPECT_EQ(flags(), "NO NO NO NO");

  // With a margin the empty range opens by an eighth of its value: the values fall in a cell
  // in the middle, the widened range goes to the tags, the graph info keeps the data's.
  g_->cmargin = 120;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "0:4.375..4.6875 0:4.6875..5 3:5..5.3125 0:5.3125..5.625");
  EXPECT_EQ(p_.read_dbl(HLOW), 4.375);
  EXPECT_EQ(p_.read_dbl(HHIGH), 5.625);
  EXPECT_EQ(g_->hlow, 5.0);
}

TEST_F(Cells, ValuesOnCellBoundsGoToTheNextCellOrTheLastAndOutsideToNone) {
  tran(1, {0.0, 1.0, 2.0});
  tran(2, {4.0, 4.0, 3.0});
  TRAN_REC* t3 = tran(3, {-0.5, 4.5});
  TVAL_DATA other{};
  other.dimn = 1.5;
  tran_set_value(t3, DIMN + 1, TRAN_KIND_DIMN, other, 1, 0, 0);  // another dimension
  tran(4, {2.5});  // after the subgroup
  CALC_REC* c = shown(CALC_HIST, 1, 3);
  chart_->numsubg = 4;
  g_->hlow = 0;
  g_->hhigh = 4;
  g_->flow = 0;
  g_->fhigh = 2;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "1:0..1 1:1..2 1:2..3 3:3..4");
  // Data below and above the range, a count above the frequency axis.
  EXPECT_EQ(flags(), "YES YES NO YES");
  // Nothing written to an axis that is not automatic.
  EXPECT_EQ(g_->fhigh, 2);
  EXPECT_EQ(p_.read_int(FHIGH), 0);
  EXPECT_EQ(p_.read_dbl(HHIGH), 4.0);

  // Fewer cells: the first ones go, the rest are bounded anew.
  chart_->numsubg = 2;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "2:0..2 4:2..4");
  // The frequency axis low above the smallest count.
  g_->flow = 3;
  g_->fhigh = 9;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(flags(), "YES YES YES NO");
}

TEST_F(Cells, HistogramWithoutSubgroupsOrDataKeepsNothing) {
  CALC_REC* c = shown(CALC_HIST);
  chart_->numsubg = 0;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "");
  // Subgroups wanted, no data: empty cells over the range.
  chart_->numsubg = 2;
  g_->hlow = 1;
  g_->hhigh = 3;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "0:1..2 0:2..3");
  EXPECT_EQ(cell_count(c->cells), 2);
}

TEST_F(Cells, ParetoSortedFallingEqualCountsInTheOrderMetCutToTheFrequencyAxis) {
  // Counts 5, 9, 5, 2 of the characteristics 11, 12, 13, 14, met in that order.
  TRAN_REC* a = tran(1);
  chr(a, 11, 5, 1);
  chr(a, 12, 4, 1);
  TRAN_REC* b = tran(2);
  chr(b, 13, 5, 1);
  chr(b, 12, 5, 1);
  TRAN_REC* d = tran(3);
  chr(d, 14, 2, 1);
  CALC_REC* c = shown(CALC_PARETO, 1, 3);
  g_->autoset = GINFO_AUTO_FREQ;
  ASSERT_EQ(p_.write_dbl(HLOW, 7.5), 0);
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "12=9 11=5 13=5 14=2");
  EXPECT_EQ(g_->flow, 2);
  EXPECT_EQ(g_->fhigh, 9);
  // A Pareto chart has no histogram range.
  EXPECT_EQ(p_.read_dbl(HLOW), 0.0);
  EXPECT_EQ(flags(), "NO NO NO NO");

  g_->autoset = 0;
  g_->flow = 3;
  g_->fhigh = 100;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "12=9 11=5 13=5");
  EXPECT_EQ(flags(), "NO NO YES NO");
  // And a high of 8 cuts the 9.
  g_->fhigh = 8;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "11=5 13=5");
}

TEST_F(Cells, ParetoDefectsCountTheFailsParetoTheQuantities) {
  TRAN_REC* a = tran(1);
  chr(a, 11, 2, 70000);
  TRAN_REC* b = tran(2);
  chr(b, 11, 3, 5);
  chr(b, 12, 1, 0xFFFFFFFFu);
  chr(b, 13, 1, 0xFFFFFFFFu);
  TRAN_REC* d = tran(3);
  chr(d, 13, 1, 0xFFFFFFFFu);
  g_->autoset = GINFO_AUTO_FREQ;
  struct Case {
    int16_t type;
    const char* want;
  };
  // Fails beyond a 32-bit count stop at its largest value instead of wrapping below 0.
  CALC_REC* c = shown(CALC_PARETO, 1, 3);
  for (const Case& k : {Case{CALC_PARETO, "11=5 13=2 12=1"}, Case{CALC_PARETO_DEFECTS, "12=2147483647 13=2147483647 11=70005"}}) {
    SCOPED_TRACE(k.type);
    c->type = k.type;
    ASSERT_EQ(cell_build(chart_, g_), 0);
    EXPECT_EQ(cells(c), k.want);
  }
}

TEST_F(Cells, ParetoWithoutSubgroupsHasNoCells) {
  CALC_REC* c = shown(CALC_PARETO_DEFECTS);
  cell(c, 4, 0, 0, 11);
  g_->autoset = GINFO_AUTO_FREQ;
  ASSERT_EQ(cell_build(chart_, g_), 0);
  EXPECT_EQ(cells(c), "");
  // An empty list: counts 0 to 5.
  EXPECT_EQ(g_->flow, 0);
  EXPECT_EQ(g_->fhigh, 5);
}

TEST_F(Cells, BuildersRefuseWhatTheyCannotBuild) {
  EXPECT_EQ(cell_build(nullptr, g_), -1);
  EXPECT_EQ(cell_build(chart_, nullptr), -1);
  EXPECT_EQ(cell_build(chart_, g_), -1);  // no calculation shown
  tran(1, {1.0});
  shown(CALC_XBARR, 1, 1);
  EXPECT_EQ(cell_build(chart_, g_), 0);  // a line chart has no cells
  EXPECT_EQ(chart_->calcs->cells, nullptr);
  EXPECT_EQ(cell_build_hist(g_), -1);
  EXPECT_EQ(cell_build_pareto(g_), -1);
  g_->calc->type = CALC_PARETO;
  EXPECT_EQ(cell_build_hist(g_), -1);
  g_->calc->type = CALC_HIST;
  EXPECT_EQ(cell_build_pareto(g_), -1);
  EXPECT_EQ(cell_build_hist(nullptr), -1);
  EXPECT_EQ(cell_count_subgs(nullptr, &g_->calc->cells, CALC_HIST), -1);
  EXPECT_EQ(cell_count_subgs(g_->calc->subgs, nullptr, CALC_HIST), -1);
  TRAN_INST* inst = chart_->tinst;
  chart_->tinst = nullptr;
  EXPECT_EQ(cell_count_subgs(g_->calc->subgs, &g_->calc->cells, CALC_HIST), -1);
  chart_->tinst = inst;
}

// The list operations: matching, sorted insertion both ways, cutting, freeing only own cells.
TEST_F(Cells, MatchInsertSortCutAndFree) {
  CALC_REC* c = shown(CALC_HIST);
  CELL_REC* first = cell(c, 0, 1, 2);
  CELL_REC* last = cell(c, 0, 2, 3);
  struct Match {
    const CELL_REC* cell;
    int16_t id;
    double value;
    int mode;
    int want;
  };
  const Match cases[] = {
      {first, DIMN, 1.0, 0, 1},      {first, DIMN, 2.0, 0, 0},  {last, DIMN, 2.0, 0, 1},
      {last, DIMN, 3.0, 0, 1},       {last, DIMN, 3.5, 0, 0},   {first, DIMN + 1, 1.5, 0, 0},
      {first, DIMN, 99.0, 1, 1},     {first, DIMN + 1, 1.5, 1, 0}, {nullptr, DIMN, 1.0, 0, 0},
  };
  for (const Match& m : cases)
    EXPECT_EQ(cell_match(m.cell, m.id, m.value, m.mode), m.want) << m.value << " mode " << m.mode;

  CALC_REC* par = shown(CALC_PARETO);
  for (int16_t id = 1; id <= 5; id++) cell(par, id == 2 || id == 4 ? 3 : id, 0, 0, id);
  // Counts 1, 3, 3, 3, 5 of ids 1..5.
  cell_sort_cut(&par->cells, 2, 0, 100);
  EXPECT_EQ(cells(par), "1=1 2=3 3=3 4=3 5=5");
  cell_sort_cut(&par->cells, 1, 0, 100);
  EXPECT_EQ(cells(par), "5=5 2=3 3=3 4=3 1=1");
  // Any other order keeps the list, and cuts.
  cell_sort_cut(&par->cells, 0, 2, 4);
  EXPECT_EQ(cells(par), "2=3 3=3 4=3");
  cell_free(&par->cells, first);  // not one of its cells
  EXPECT_EQ(cell_count(par->cells), 3);
  EXPECT_EQ(cell_count(c->cells), 2);
  cell_free(&c->cells, first);
  EXPECT_EQ(cells(c), "0:2..3");
  cell_free(&c->cells, nullptr);
  // Counting a value list into cells: a value without a cell is passed over, or given one.
  TRAN_VAL v{};
  v.id = DIMN;
  v.value.dimn = 9.0;
  EXPECT_EQ(cell_count_dims(&v, &c->cells, 0), 0);
  EXPECT_EQ(cells(c), "0:2..3");
  EXPECT_EQ(cell_count_dims(&v, &c->cells, 1), 0);
  EXPECT_EQ(cells(c), "0:2..3 1:9..9");
  TRAN_VAL q{};
  q.id = 21;
  q.value.chr.fail = 2;
  q.value.chr.def = 6;
  EXPECT_EQ(cell_count_chars(&q, &par->cells, CALC_PARETO, 0), 0);
  EXPECT_EQ(cells(par), "2=3 3=3 4=3");
  EXPECT_EQ(cell_count_chars(&q, &par->cells, CALC_PARETO_DEFECTS, 1), 0);
  EXPECT_EQ(cell_count_chars(&q, &par->cells, CALC_PARETO, 1), 0);
  EXPECT_EQ(cells(par), "2=3 3=3 4=3 21=8");
  EXPECT_EQ(cell_count_dims(&v, nullptr, 1), -1);
  EXPECT_EQ(cell_count_chars(&q, nullptr, CALC_PARETO, 1), -1);
  EXPECT_EQ(cell_insert_sorted(nullptr, last, 1), -1);
  EXPECT_EQ(cell_new(nullptr, &first), -1);
}

}  // namespace

}  // namespace cell_test
