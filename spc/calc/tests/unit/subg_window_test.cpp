// Tests of the windows of stored runs and of the filling of subgroup calculations from them.
#include <string>

#include "calc_kit.h"
#include "spchist.h"
#include "spcutil.h"

namespace subg_window_test {

namespace {

CATR_REC run(int32_t tran, int32_t first, int32_t last, int32_t hist, int16_t size) {
  CATR_REC r{};
  r.inst = 7;
  r.tran = tran;
  r.first_tran = first;
  r.last_tran = last;
  r.hist = hist;
  r.size = size;
  return r;
}

TEST(SubgWindow, BlocksAndWindowsOfARun) {
  const CATR_REC r = run(1, 101, 110, 3, 5);
  struct Case { int subgrouped; int32_t id; int rc; int32_t first, last; };
  const Case finds[] = {
      {1, 101, 0, 101, 105}, {1, 105, 0, 101, 105}, {1, 108, 0, 106, 110}, {1, 100, -1, 0, 0}, {1, 111, -1, 0, 0},
      {0, 105, 0, 101, 105}, {0, 110, 0, 106, 110}, {0, 104, -1, 0, 0},  // no window ends at 104
  };
  for (const Case& k : finds) {
    int32_t f = -5, l = -5;
    EXPECT_EQ(subg_window_find(k.subgrouped, &r, k.id, &f, &l), k.rc) << k.subgrouped << " " << k.id;
    EXPECT_EQ(f, k.first) << k.subgrouped << " " << k.id;
    EXPECT_EQ(l, k.last) << k.subgrouped << " " << k.id;
  }
  struct Bound { int subgrouped; int32_t id; int32_t first, last; };
  const Bound bounds[] = {
      {1, 100, 101, 0},    // below the run: first from F; last 0, the row fills nothing
      {1, 103, 101, 0},    // first: the block holding 103; last: no block ends at or below 103
      {1, 107, 106, 105},  // the block holding 108/107 is incomplete up to it: the previous block
      {1, 108, 106, 105},
      {1, 0, 101, 110},
      {1, 111, 0, 110},
      {0, 100, 101, 0},
      {0, 103, 101, 0},    // the window [101, 105]; no window ends at or below 103
      {0, 107, 103, 107},  // the window [103, 107]
      {0, 108, 104, 108},
  };
  for (const Bound& k : bounds) {
    int32_t f = -5, l = -5;
    EXPECT_EQ(subg_window_first(k.subgrouped, k.id, &r, &f), 0);
    EXPECT_EQ(f, k.first) << "first " << k.subgrouped << " " << k.id;
    EXPECT_EQ(subg_window_last(k.subgrouped, k.id, &r, &l), 0);
    EXPECT_EQ(l, k.last) << "last " << k.subgrouped << " " << k.id;
  }
  int32_t l = -5;
  // Rows that describe no window.
  int32_t f = 0;
  const CATR_REC backwards = run(1, 110, 101, 3, 5), nosize = run(1, 101, 110, 3, 0);
  EXPECT_EQ(subg_window_first(1, 0, &backwards, &f), -1);
  EXPECT_EQ(subg_window_last(0, 0, &nosize, &l), -1);
  EXPECT_EQ(subg_window_find(1, &nosize, 105, &f, &l), -1);
  // Ids at the top of the range do not wrap.
  const CATR_REC top = run(1, 2147483600, 2147483647, 3, 16);
  EXPECT_EQ(subg_window_find(1, &top, 2147483647, &f, &l), 0);
  EXPECT_EQ(f, 2147483632);
  EXPECT_EQ(l, 2147483647);
  EXPECT_EQ(subg_window_last(0, 2147483647, &top, &l), 0);
  EXPECT_EQ(l, 2147483647);
  const CATR_REC tail = run(1, 2147483600, 2147483647, 3, 20);  // 48 ids: the third block is incomplete
  EXPECT_EQ(subg_window_find(1, &tail, 2147483647, &f, &l), -1);
  EXPECT_EQ(subg_window_last(1, 2147483647, &tail, &l), 0);
  EXPECT_EQ(l, 2147483639);
}

class SubgFetch : public CalcKit {
 public:
  CALC_REC* c = nullptr;
  void ring(int16_t type, int n) {
    c = calc(type);
    for (int i = 0; i < n; i++) {
      SUBG_CALC* s = nullptr;
      ASSERT_EQ(subg_new_calc(&c->subgs, &s, LIST_TAIL, c), 0);
    }
  }
  SUBG_FETCH ctx(int backward, int gap_mode, int32_t low = 1, int32_t high = 2147483647) {
    SUBG_FETCH f{};
    f.obj = obj_;
    f.calc = c;
    f.first = c->subgs;
    f.low = low;
    f.high = high;
    f.count = subg_count(c->subgs);
    f.backward = backward;
    f.gap_mode = gap_mode;
    f.next = c->subgs;
    return f;
  }
  // "first-last/run" of each subgroup, "inv/run" for an invalid one.
  std::string text() const {
    std::string out;
    for (SUBG_CALC* s = c->subgs; s; s = s->next)
      out += (s->status & SUBG_INVALID ? "inv/" + std::to_string(s->run)
                                       : std::to_string(s->first_tran) + "-" + std::to_string(s->last_tran) + "/" +
                                             std::to_string(s->run)) + " ";
    return out;
  }
};

TEST_F(SubgFetch, ThreeSubgroupsFromOneRunOfTen) {
  ring(CALC_XBARR, 3);
  SUBG_FETCH f = ctx(1, 1);
  const CATR_REC r = run(4, 1, 50, 9, 5);
  EXPECT_EQ(subg_fetch_row(&r, &f), 1);
  EXPECT_EQ(text(), "46-50/4 41-45/4 36-40/4 ");
  EXPECT_EQ(f.min_tran, 36);
  EXPECT_EQ(f.max_tran, 50);
  EXPECT_EQ(c->subgs->hist_id, 9);
  EXPECT_EQ(subg_fetch_row(&r, &f), 1);  // nothing left to fill

  // Ascending with one to skip, then reversed so that the newest is the head.
  ring(CALC_XBARR, 3);
  SUBG_FETCH g = ctx(0, 1, 1, 0x7fffffff);
  g.skip = 1;
  EXPECT_EQ(subg_fetch_row(&r, &g), 1);
  EXPECT_EQ(text(), "6-10/4 11-15/4 16-20/4 ");
  subg_reverse(c->subgs);
  EXPECT_EQ(text(), "16-20/4 11-15/4 6-10/4 ");
}

TEST_F(SubgFetch, GapRowsInBothModesAndRowsThatFillNothing) {
  const CATR_REC newest = run(6, 31, 40, 2, 5), gap = run(5, 0, 0, -1, 0), older = run(4, 21, 30, 2, 5);
  ring(CALC_XBARR, 4);
  SUBG_FETCH f = ctx(1, 1);
  EXPECT_EQ(subg_fetch_row(&newest, &f), 0);
  EXPECT_EQ(subg_fetch_row(&gap, &f), 0);
  EXPECT_EQ(subg_fetch_row(&older, &f), 1);
  EXPECT_EQ(text(), "36-40/6 31-35/6 inv/5 26-30/4 ");
  EXPECT_EQ(f.gap_seen, 1);

  ring(CALC_XBARR, 4);
  SUBG_FETCH g = ctx(1, 0);
  EXPECT_EQ(subg_fetch_row(&newest, &g), 0);
  EXPECT_EQ(subg_fetch_row(&gap, &g), 0);
  EXPECT_EQ(subg_fetch_row(&older, &g), 1);
  EXPECT_EQ(text(), "36-40/6 31-35/6 26-30/4 21-25/4 ");
  EXPECT_EQ(g.gap_seen, 1);

  // Above the upper bound a row fills nothing; a row of no size stops and marks the rest invalid.
  ring(CALC_XBARR, 2);
  SUBG_FETCH h = ctx(1, 1, 1, 25);
  EXPECT_EQ(subg_fetch_row(&newest, &h), 0);
  EXPECT_EQ(text(), "0-0/0 0-0/0 ");
  const CATR_REC bad = run(3, 11, 20, 2, 0);
  EXPECT_EQ(subg_fetch_row(&bad, &h), 1);
  EXPECT_EQ(text(), "inv/0 inv/0 ");
}

TEST_F(SubgFetch, MovingWindowsOfARun) {
  ring(CALC_MOVAVG, 3);
  SUBG_FETCH f = ctx(1, 1, 0, 108);
  const CATR_REC r = run(2, 101, 110, 1, 5);
  EXPECT_EQ(subg_fetch_row(&r, &f), 1);
  EXPECT_EQ(text(), "104-108/2 103-107/2 102-106/2 ");
}

TEST_F(SubgFetch, ReferencesTimesAndQuantityOfTheTransactionsCovered) {
  trans(1, 6);
  ring(CALC_XBARR, 1);
  SUBG_CALC* s = c->subgs;
  s->first_tran = 2;
  s->last_tran = 4;
  subg_ref_trans(s);
  EXPECT_EQ(s->qty, 3);
  EXPECT_EQ(refs(1), 0);
  EXPECT_EQ(refs(2), 1);
  EXPECT_EQ(refs(4), 1);
  EXPECT_EQ(refs(5), 0);
  subg_clear_calc(s);
  tmgr_purge_trans(obj_->tinst);
  EXPECT_EQ(refs(3), -1);
}

}  // namespace

}  // namespace subg_window_test
