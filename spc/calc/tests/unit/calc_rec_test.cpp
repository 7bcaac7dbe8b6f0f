// Tests of the calculation records: the properties of the types, the setters with their fallbacks
// and reports, calculation groups, the window and the subgroup ring, creation and release.
#include <cstring>

#include "calc_kit.h"
#include "spcrule.h"

namespace calc_rec_test {

namespace {

using CalcRec = CalcKit;

// The type numbers include gaps (28 and 33), zero and a negative. For these calc_type_dorc returns
// -1 and calc_is_subgrouped returns -100. POINTSBAR shows that the two answers are independent: it
// has a kind and a keyword, yet its subgrouping answer is -100 too.
TEST(CalcTypes, KindsSubgroupingAndKeywords) {
  struct Case { int16_t type; int16_t kind; int32_t subgrouped; const char* key; };
  const Case cases[] = {
      {1, 0, 1, "XBARR"},  {4, 0, 1, "STDDEV"}, {6, 0, 1, "SPLIT"},   {7, 0, 0, "MOVAVG"},
      {8, 0, 0, "MOVRNG"}, {9, 0, 0, "EWMA"},   {10, 0, 1, "INDIV"},  {11, 1, 1, "C"},
      {12, 1, 1, "U"},     {14, 1, 1, "P"},     {15, 0, 0, "CP"},     {17, 0, 0, "HIST"},
      {18, 1, 0, "PARETO"}, {19, 1, 0, "PARETO_DEFECTS"}, {23, 2, -100, "POINTSBAR"},
      {28, -1, -100, nullptr}, {32, 0, 1, "MEDIAN"}, {33, -1, -100, nullptr}, {0, -1, -100, nullptr},
      {-3, -1, -100, nullptr},
  };
  for (const Case& c : cases) {
    char key[32];
    // The fill makes an untouched buffer recognisable: a type without a keyword must leave the
    // first x in place. The terminator in the last byte keeps the string comparison inside the
    // array if nothing was copied.
    std::memset(key, 'x', sizeof key);
    key[31] = '\0';
    EXPECT_EQ(calc_type_dorc(c.type, key, sizeof key), c.kind) << c.type;
    EXPECT_EQ(calc_is_subgrouped(c.type), c.subgrouped) << c.type;
    if (c.key) EXPECT_STREQ(key, c.key) << c.type;
    else EXPECT_EQ(key[0], 'x') << c.type << ": no keyword copied";
  }
  // A short buffer gets a terminated prefix.
  char small[4];
  // Four bytes hold three letters and the terminator, so STDDEV becomes STD. The return value is
  // still the kind, so a caller gets no sign of the truncation.
  EXPECT_EQ(calc_type_dorc(CALC_STDDEV, small, sizeof small), 0);
  EXPECT_STREQ(small, "STD");
  // A null buffer of size 0 asks for the kind alone.
  EXPECT_EQ(calc_type_dorc(CALC_XBARR, nullptr, 0), 0);
}

// The setter has three steps: take the requested size if the type allows it, else keep the current
// size if that is valid, else use the type's default, 1 for INDIV and 5 for the other types
// refused here. With INDIV at 4 and a request for 3, both are invalid and the result is 1.
TEST_F(CalcRec, SizeSetterFallbacksAndFlags) {
  // cur is the size before the call, taken the expected return value and manual the expected state
  // of CALC_MANUAL afterwards. key is the keyword the report must name, or null when no report may
  // appear.
  struct Case { int16_t type; int32_t cur, size; int taken; int32_t result; bool manual; const char* key; };
  const Case cases[] = {
      {CALC_U, 5, 0, 1, 0, true, nullptr},         // U takes 0: manual
      {CALC_P, 5, 0, 1, 0, true, nullptr},
      {CALC_XBARR, 4, 0, 0, 4, false, "XBARR"},    // refused, current kept
      {CALC_XBARR, 0, 0, 0, 5, false, "XBARR"},    // refused, current invalid too: 5
      {CALC_INDIV, 1, 3, 0, 1, false, "INDIV"},
      {CALC_INDIV, 4, 3, 0, 1, false, "INDIV"},    // current invalid: 1
      {CALC_INDIV, 4, 1, 1, 1, false, nullptr},
      {CALC_XBARR, 5, 32767, 1, 32767, false, nullptr},
      {CALC_XBARR, 5, 40000, 0, 5, false, "XBARR"},   // beyond a stored run's 16-bit size
      {CALC_MOVAVG, 40000, 40000, 0, 5, false, "MOVAVG"},
      {CALC_NP, 5, -2, 0, 5, false, "NP"},
      {CALC_XBARS, 5, 8, 1, 8, false, nullptr},
  };
  for (const Case& k : cases) {
    // The current size goes straight into the record, past the setter, so a case can start from a
    // size the setter would refuse, such as 40000.
    CALC_REC* c = calc(k.type, "D1", k.cur);
    c->flags = k.manual ? 0 : CALC_MANUAL;  // the setter decides the flag either way
    clear_msg();
    EXPECT_EQ(calc_set_size(obj_, c, k.size), k.taken) << k.type << " " << k.size;
    EXPECT_EQ(c->size, k.result) << k.type << " " << k.size;
    EXPECT_EQ((c->flags & CALC_MANUAL) != 0, k.manual) << k.type << " " << k.size;
    if (k.key) {
      EXPECT_NE(msg().find("Invalid subgroup size"), std::string::npos) << msg();
      // The colon is part of the match, so a longer keyword that merely begins with the expected
      // one does not pass.
      EXPECT_NE(msg().find(std::string("type ") + k.key + ":"), std::string::npos) << msg();
    } else {
      EXPECT_EQ(msg(), "");
    }
    // Freed in each round, so the next case starts with an empty calculation list.
    calc_free(&obj_->calcs, c);
  }
  // Null arguments give 0, the same answer as a refused size.
  EXPECT_EQ(calc_set_size(nullptr, nullptr, 5), 0);
  EXPECT_EQ(calc_check_size(nullptr, 5), 0);
}

// The constant follows the same order as the size: requested value, then current value, then a
// default. CP and CPK need more than 1, while EWMA accepts both ends of 0 to 1. EWMA at 2.0 asked
// for 1.5 has neither value in range and falls to 0.0.
TEST_F(CalcRec, ConstantAndPointsSetters) {
  struct Case { int16_t type; double cur, value; int taken; double result; };
  const Case cases[] = {
      {CALC_CP, 2.0, 1.0, 0, 2.0},   // must be above 1: current kept
      {CALC_CP, 0.5, 1.0, 0, 3.0},   // current invalid: 3.0
      {CALC_CPK, 0.0, 1.5, 1, 1.5},
      {CALC_EWMA, 0.5, 0.0, 1, 0.0},
      {CALC_EWMA, 0.5, 1.0, 1, 1.0},
      {CALC_EWMA, 2.0, 1.5, 0, 0.0},
      {CALC_SPLIT, 2.0, -0.1, 0, 2.0},
      {CALC_SPLIT, 0.0, 4.0, 1, 4.0},
      {CALC_XBARR, 0.0, 0.5, 0, 0.0},
      {CALC_XBARR, 0.7, 0.5, 0, 0.0},
  };
  for (const Case& k : cases) {
    CALC_REC* c = calc(k.type);
    c->constant = k.cur;
    clear_msg();
    EXPECT_EQ(calc_set_cnst(obj_, c, k.value), k.taken) << k.type << " " << k.value;
    EXPECT_DOUBLE_EQ(c->constant, k.result) << k.type << " " << k.value;
    // Comparing the two conditions checks both directions: a refusal must be reported, and an
    // accepted constant must leave no such report.
    EXPECT_EQ(msg().find("Invalid constant for a calculation of LINE4") != std::string::npos, k.taken == 0) << msg();
    calc_free(&obj_->calcs, c);
  }
  CALC_REC* c = calc(CALC_XBARR);
  EXPECT_EQ(calc_set_pnts(obj_, c, 25), 1);
  EXPECT_EQ(c->points, 25);
  clear_msg();
  EXPECT_EQ(calc_set_pnts(obj_, c, -1), 0);
  EXPECT_EQ(c->points, 25);
  EXPECT_NE(msg().find("Invalid number of points for a calculation of LINE4"), std::string::npos) << msg();
  // Written directly to plant an invalid current value. The refused -1 then cannot fall back to
  // -4, and the count becomes 0.
  c->points = -4;
  EXPECT_EQ(calc_set_pnts(obj_, c, -1), 0);
  EXPECT_EQ(c->points, 0);
  EXPECT_EQ(calc_set_cnst(obj_, nullptr, 0.0), 0);
  EXPECT_EQ(calc_set_pnts(nullptr, c, 1), 0);
  EXPECT_EQ(calc_check_cnst(nullptr, 0.0), 0);
  EXPECT_EQ(calc_check_pnts(nullptr, 0), 0);
}

// XBARR heads a group with RANGE and MOVRNG, all of one dimension.
struct Group {
  CALC_REC* xbarr;
  CALC_REC* range;
  CALC_REC* movrng;
};
// Links the group by hand: every member, the head included, points to the head, and group_next
// runs from XBARR through RANGE to MOVRNG. RANGE is named in lower case, so tests using the group
// also cover names that differ only in case.
Group make_group(CalcKit& k) {
  // Braced initialisers are evaluated left to right, so the records are created in the order
  // XBARR, RANGE, MOVRNG. The freeing test relies on this when it expects RANGE to be first on the
  // list once XBARR is gone.
  Group g{k.calc(CALC_XBARR, "D1", 5), k.calc(CALC_RANGE, "d1", 5), k.calc(CALC_MOVRNG, "D1", 5)};
  g.xbarr->group_head = g.range->group_head = g.movrng->group_head = g.xbarr;
  g.xbarr->group_next = g.range;
  g.range->group_next = g.movrng;
  for (CALC_REC* c : {g.xbarr, g.range, g.movrng}) c->flags = CALC_GROUPED;
  return g;
}

// Setting the head to 4 carries RANGE along with it. MOVRNG, whose type is not subgrouped, stays
// at 5 and loses its grouped flag instead.
TEST_F(CalcRec, AGroupFollowsTheSizeOfItsMembers) {
  // Same type and size but another dimension, and created before the group, so it stands ahead of
  // it on the object's list. A size change in the group must pass it by.
  CALC_REC* other = calc(CALC_XBARR, "D2", 5);
  Group g = make_group(*this);
  EXPECT_EQ(calc_set_size(obj_, g.xbarr, 4), 1);
  EXPECT_EQ(g.xbarr->size, 4);
  EXPECT_TRUE(g.xbarr->flags & CALC_GROUPED);
  EXPECT_EQ(g.range->size, 4);
  EXPECT_TRUE(g.range->flags & CALC_GROUPED);
  EXPECT_EQ(g.movrng->size, 5);
  EXPECT_FALSE(g.movrng->flags & CALC_GROUPED);
  EXPECT_FALSE(other->flags & CALC_GROUPED);

  // A member of no group, and INDIV, are never grouped.
  other->flags = CALC_GROUPED;
  EXPECT_EQ(calc_set_size(obj_, other, 6), 1);
  EXPECT_FALSE(other->flags & CALC_GROUPED);

  // The group is found by name (ignoring case) and data kind.
  CALC_REC* head = nullptr;
  CALC_REC* probe = calc(CALC_AVG, "d1", 5);
  // The result is 0 when a group is found, -100 when none matches and -1 for a null record. The C
  // calculation below shares the name D1 but is of the other data kind, so it gets -100.
  EXPECT_EQ(calc_find_group(probe, &head), 0);
  EXPECT_EQ(head, g.xbarr);
  CALC_REC* chr = calc(CALC_C, "D1", 5);
  EXPECT_EQ(calc_find_group(chr, &head), -100);
  EXPECT_EQ(calc_find_group(other, &head), -100);
  EXPECT_EQ(calc_find_group(nullptr, &head), -1);
}

TEST_F(CalcRec, FreeingMembersKeepsTheGroupWhole) {
  Group g = make_group(*this);
  // Freeing the head promotes the next member, and every remaining member's group_head must move
  // to it, or those pointers would lead to freed memory.
  calc_free(&obj_->calcs, g.xbarr);
  EXPECT_EQ(obj_->calcs, g.range);
  EXPECT_EQ(g.range->group_head, g.range);
  EXPECT_EQ(g.movrng->group_head, g.range);
  EXPECT_EQ(g.range->group_next, g.movrng);
  EXPECT_EQ(g.movrng->group_next, nullptr);

  // The survivors of the first group are still on the list under the same name. The second group
  // has its own head and chain, so removing its middle member must only join its neighbours.
  Group h = make_group(*this);
  calc_free(&obj_->calcs, h.range);  // a middle member
  EXPECT_EQ(h.xbarr->group_next, h.movrng);
  EXPECT_EQ(h.movrng->group_head, h.xbarr);

  // A record not on the list, and null arguments, change nothing.
  CALC_REC* stray = nullptr;
  CALC_REC* other_list = nullptr;
  ASSERT_EQ(calc_create(&other_list, &stray, obj_), 0);
  // The record lives on other_list, so a free through the object's list must leave it alone. It is
  // then freed through its own list, which has to end up empty.
  calc_free(&obj_->calcs, stray);
  EXPECT_EQ(other_list, stray);
  calc_free(&other_list, stray);
  EXPECT_EQ(other_list, nullptr);
  calc_free(&obj_->calcs, nullptr);
  calc_free(nullptr, g.range);
  EXPECT_EQ(calc_create(&other_list, &stray, nullptr), -1);
  EXPECT_EQ(calc_create(nullptr, &stray, obj_), -1);
}

TEST_F(CalcRec, SteppingWrapsAtTheEnds) {
  CALC_REC* a = calc(CALC_XBARR);
  CALC_REC* b = calc(CALC_RANGE);
  CALC_REC* c = calc(CALC_MOVAVG);
  EXPECT_EQ(calc_step(obj_, a, 1), b);
  EXPECT_EQ(calc_step(obj_, c, 1), a);
  EXPECT_EQ(calc_step(obj_, a, -1), c);
  // Seven steps back with wrap-around go from place 1 to -6, which is place 0 of three. A single
  // step back also ends at a.
  EXPECT_EQ(calc_step(obj_, b, -7), a);
  EXPECT_EQ(calc_step(obj_, b, 0), b);
  EXPECT_EQ(calc_step(obj_, nullptr, 1), nullptr);
  EXPECT_EQ(calc_tran_table(obj_, a), nullptr);  // no table bindings
  EXPECT_EQ(calc_tran_table(nullptr, a), nullptr);
}

// A transaction is freed when a release drops its last reference, not merely because its count is
// 0. Transactions 1 and 6 were never referenced and so stay in memory with 0.
TEST_F(CalcRec, ResetReleasesTheWindowAndTheMasks) {
  trans(1, 6);
  CALC_REC* c = calc(CALC_XBARR);
  c->first_tran = 2;
  c->last_tran = 5;
  c->first_time = c->last_time = 77;
  // Takes one reference on each of 2 to 5 and returns the sum of their quantities, here 4.
  c->count = tmgr_ref_trans_sum(obj_->tinst, 2, 5);
  tmgr_ref_trans_sum(obj_->tinst, 5, 5);  // another holder of 5
  ASSERT_NE(mntr_get_mask(&c->masks, 0), nullptr);
  ASSERT_NE(mntr_get_mask(&c->masks, 1), nullptr);
  calc_reset(c);
  EXPECT_EQ(c->first_tran, 0);
  EXPECT_EQ(c->last_tran, 0);
  EXPECT_EQ(c->first_time, 0);
  EXPECT_EQ(c->last_time, 0);
  EXPECT_EQ(c->count, 0);
  EXPECT_EQ(c->masks, nullptr);
  // 2..4 had this window alone: released and freed; 5 keeps its other holder; 1 and 6 untouched.
  EXPECT_EQ(refs(1), 0);
  EXPECT_EQ(refs(2), -1);
  EXPECT_EQ(refs(4), -1);
  EXPECT_EQ(refs(5), 1);
  EXPECT_EQ(refs(6), 0);
  // The window is 0-0 by now. A second release of the old range would take the other holder's
  // reference on 5 and free it.
  calc_reset(c);  // an empty window releases nothing
  EXPECT_EQ(refs(5), 1);
  calc_reset(nullptr);
}

// The list runs from newest to oldest. Recycling clears the last subgroup and moves it to the
// front for the next point, so s0, s1, s2 becomes s2, s0, s1 without allocating.
TEST_F(CalcRec, TheRingRecyclesItsOldestSubgroup) {
  trans(1, 10);
  CALC_REC* c = calc(CALC_XBARR);
  SUBG_CALC* s[3];
  for (SUBG_CALC*& p : s) ASSERT_EQ(subg_new_calc(&c->subgs, &p, LIST_TAIL, c), 0);
  EXPECT_EQ(subg_count(c->subgs), 3);
  // The oldest (last) holds 1..5 with a rule history entry.
  s[2]->first_tran = 1;
  s[2]->last_tran = 5;
  s[2]->qty = tmgr_ref_trans_sum(obj_->tinst, 1, 5);
  s[2]->value = 4.5;
  s[2]->hist_id = 3;
  ASSERT_NE(mntr_get_rulehist(&s[2]->rule_hist, 7), nullptr);
  calc_recycle_subg(c, 0);
  EXPECT_EQ(c->subgs, s[2]);
  EXPECT_EQ(s[2]->next, s[0]);
  EXPECT_EQ(s[1]->next, nullptr);
  EXPECT_EQ(s[2]->prev, nullptr);
  EXPECT_EQ(s[2]->first_tran, 0);
  EXPECT_EQ(s[2]->qty, 0);
  EXPECT_EQ(s[2]->value, 0.0);
  EXPECT_EQ(s[2]->hist_id, 0);
  EXPECT_EQ(s[2]->rule_hist, nullptr);
  // The owner survives the clearing, since the subgroup stays with the same calculation.
  EXPECT_EQ(s[2]->owner, c);
  // The recycled point was the only holder of 1 to 5, so its release frees them all.
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(refs(id), -1) << id;
  EXPECT_EQ(refs(6), 0);
  // One subgroup recycles into itself.
  CALC_REC* d = calc(CALC_MOVAVG);
  SUBG_CALC* one = nullptr;
  ASSERT_EQ(subg_new_calc(&d->subgs, &one, LIST_HEAD, d), 0);
  calc_recycle_subg(d, 0);
  EXPECT_EQ(d->subgs, one);
  EXPECT_EQ(one->next, nullptr);
  calc_recycle_subg(nullptr, 0);
  subg_clear_calc(nullptr);
}

// Before the clearing, 1 and 2 have one reference and 3 and 4 have two, and all four also carry an
// aux reference. Clearing takes one of each kind, so 1 and 2 are freed while 3 and 4 keep the
// other calculation's reference.
TEST_F(CalcRec, ClearingASubgroupReleasesOneReferenceEach) {
  trans(1, 4);
  CALC_REC* c = calc(CALC_XBARR);
  SUBG_CALC* s = nullptr;
  ASSERT_EQ(subg_new_calc(&c->subgs, &s, LIST_HEAD, c), 0);
  s->first_tran = 1;
  s->last_tran = 4;
  tmgr_ref_trans_sum(obj_->tinst, 1, 4);
  tmgr_ref_trans_sum(obj_->tinst, 3, 4);  // the window of another calculation
  tmgr_ref_trans(obj_->tinst, 1, 4);      // an aux reference
  // Marks the subgroup as holding aux references. These are counted apart from the normal ones in
  // aux_refs, and the clearing must return that count to 0 and reset this mark.
  s->aux = 1;
  subg_clear_calc(s);
  EXPECT_EQ(refs(1), -1);
  EXPECT_EQ(refs(2), -1);
  EXPECT_EQ(refs(3), 1);
  EXPECT_EQ(refs(4), 1);
  EXPECT_EQ(tmgr_find_tran4id(obj_->tinst, 3, 0)->aux_refs, 0);
  EXPECT_EQ(s->aux, 0);
  subg_free_calc(&c->subgs, s);
  EXPECT_EQ(c->subgs, nullptr);
}

TEST_F(CalcRec, HistoryAndTagSetsAreCreatedAndFreedWithWhatTheyHold) {
  CALC_REC* c = calc(CALC_XBARR);
  CALC_HIST_REC* h = nullptr;
  ASSERT_EQ(calc_hist_create(&c->hist, &h), 0);
  ASSERT_NE(mntr_get_rulehist(&h->rule_hist, 1), nullptr);
  ASSERT_NE(mntr_get_rulehist(&h->rule_hist, 2), nullptr);
  RULE_REC* r = nullptr;
  ASSERT_EQ(mntr_new_rule(&c->rules, &r), 0);
  SUBG_CALC* s = nullptr;
  ASSERT_EQ(subg_new_calc(&c->subgs, &s, LIST_HEAD, c), 0);
  ASSERT_NE(mntr_get_rulehist(&s->rule_hist, 3), nullptr);
  calc_hist_dump(h, 1);  // no trace open: nothing

  CALC_TAGS* ts = nullptr;
  ASSERT_EQ(calc_tags_create(&obj_->calc_tags, &ts), 0);
  EXPECT_EQ(ts->type_tag.tag, RTDB_UNBOUND);
  EXPECT_EQ(ts->type_tag.name, 11018);
  EXPECT_EQ(ts->name_tag.len, 16);
  for (uint32_t tg : {ts->calc_trig, ts->limits_trig, ts->count, ts->scale, ts->suspend, ts->extra})
    EXPECT_FALSE(rtdb_bound(tg));
  RULE_TAGS* rt = nullptr;
  // Hangs a rule row on the set without freeing it here, so calc_tags_free has to release it along
  // with the set.
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &rt), 0);
  EXPECT_FALSE(rtdb_bound(rt->enable));
  calc_tags_free(&obj_->calc_tags, ts);
  EXPECT_EQ(obj_->calc_tags, nullptr);
  calc_tags_free(&obj_->calc_tags, nullptr);
  // The history record, rules and subgroups go with the calculation (the leak check sees the rest).
  calc_free(&obj_->calcs, c);
  EXPECT_EQ(obj_->calcs, nullptr);
}

}  // namespace

}  // namespace calc_rec_test
