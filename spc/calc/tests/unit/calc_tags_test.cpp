// Tests of the calc tag sets on the kernel: binding a set to a calculation and what it shows,
// scrolling within the set's filters, the run-rule rows, and copying a value to the sets of the
// same calculation and of its group. Tag values are read back by a peer task.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "spccalc.h"
#include "spccfg.h"
#include "spckit.h"
#include "spcmsg.h"
#include "spcobj.h"
#include "spcrule.h"
#include "spctask.h"

namespace calc_tags_test {

namespace {

using namespace spckit;

const uint32_t TYPE = tag(T_MSG, 0), NAME = tag(T_MSG, 1), RULE = tag(T_MSG, 2), RNAME1 = tag(T_MSG, 4),
               RNAME2 = tag(T_MSG, 5);
const uint32_t SCROLL = tag(T_FLT, 0), SIZE = tag(T_FLT, 1), LCL = tag(T_FLT, 2), VALUE = tag(T_FLT, 3),
               SIZE2 = tag(T_FLT, 4), SIZE3 = tag(T_FLT, 5), SIZE4 = tag(T_FLT, 6);

class CalcTags : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p.ok());
    ASSERT_NE(t.get(), nullptr);
    ASSERT_EQ(spc_rec_create(&objs, &obj), 0);
    obj->task = t.get();
    std::snprintf(obj->app_name, sizeof obj->app_name, "LINE4");
  }
  void TearDown() override {
    while (obj->calc_tags) calc_tags_free(&obj->calc_tags, obj->calc_tags);
    while (obj->calcs) calc_free(&obj->calcs, obj->calcs);
    while (objs) spc_rec_free(&objs, objs);
  }
  CALC_REC* calc(int16_t type, const char* name, int32_t size, double lcl = 0) {
    CALC_REC* c = nullptr;
    EXPECT_EQ(calc_create(&obj->calcs, &c, obj), 0);
    c->type = type;
    c->size = size;
    c->lcl = lcl;
    std::snprintf(c->name, sizeof c->name, "%s", name);
    return c;
  }
  CALC_TAGS* set(uint32_t size_tag = SIZE) {
    CALC_TAGS* ts = nullptr;
    EXPECT_EQ(calc_tags_create(&obj->calc_tags, &ts), 0);
    ts->size = size_tag;
    return ts;
  }
  RULE_REC* rule(CALC_REC* c, const char* name) {
    RULE_REC* r = nullptr;
    EXPECT_EQ(mntr_new_rule(&c->rules, &r), 0);
    std::snprintf(r->name, sizeof r->name, "%s", name);
    return r;
  }

  Plant p;
  SpcTask t{p};
  SPC_REC* objs = nullptr;
  SPC_REC* obj = nullptr;
};

TEST_F(CalcTags, ScrollingKeepsToTheFiltersOfUnboundTypeAndNameTags) {
  CALC_REC* a = calc(CALC_XBARR, "D1", 5, 1.5);
  CALC_REC* b = calc(4, "D1", 3, 2.5);
  CALC_REC* c = calc(CALC_XBARR, "D2", 4, 3.5);
  CALC_TAGS* ts = set();
  ts->lcl = LCL;
  ts->scroll = SCROLL;
  ts->type_val = CALC_XBARR;  // type tag unbound: only XBARR calculations
  ts->name_tag.tag = NAME;
  // No calculation bound: the first that passes is taken, then the others in turn with wrap-around.
  ASSERT_EQ(calc_scroll_tags(obj, ts, 1), 0);
  EXPECT_EQ(ts->calc, a);
  EXPECT_EQ(p.read_dbl(SIZE), 5.0);
  EXPECT_EQ(p.read_dbl(LCL), 1.5);
  EXPECT_EQ(p.read_text(NAME), "D1");
  calc_scroll_tags(obj, ts, 1);
  EXPECT_EQ(ts->calc, c);
  EXPECT_EQ(p.read_text(NAME), "D2");
  calc_scroll_tags(obj, ts, 1);
  EXPECT_EQ(ts->calc, a);
  calc_scroll_tags(obj, ts, -1);
  EXPECT_EQ(ts->calc, c);
  // Scroll 0 rebinds the same calculation and resets the scroll tag.
  ASSERT_EQ(p.write_dbl(SCROLL, 7.0), 0);
  c->size = 9;
  calc_scroll_tags(obj, ts, 0);
  EXPECT_EQ(ts->calc, c);
  EXPECT_EQ(p.read_dbl(SIZE), 9.0);
  EXPECT_EQ(p.read_dbl(SCROLL), 0.0);
  // An unbound name tag filters by name too: only D2 of type XBARR passes, the others are skipped.
  ts->name_tag.tag = RTDB_UNBOUND;
  std::snprintf(ts->name_val, sizeof ts->name_val, "D2");
  calc_scroll_tags(obj, ts, 1);
  EXPECT_EQ(ts->calc, c);
  // With the type tag bound every calculation is visited and its type shown.
  ts->name_tag.tag = NAME;
  ts->type_tag.tag = TYPE;
  calc_scroll_tags(obj, ts, 1);
  EXPECT_EQ(ts->calc, a);
  EXPECT_EQ(p.read_text(TYPE), "XBARR");
  calc_scroll_tags(obj, ts, 1);
  EXPECT_EQ(ts->calc, b);
  EXPECT_EQ(p.read_text(TYPE), "STDDEV");
  EXPECT_EQ(ts->type_val, 4);
  // The handler takes the sign of the scroll value; too few words change nothing.
  KVDTP_TAG elem{};
  elem.tag = SCROLL;
  elem.kind = KV_FLOAT;
  KVDTP_VALUE v{};
  v.f = -3.0;
  KVDTP_WORD words[2] = {reinterpret_cast<KVDTP_WORD>(obj), reinterpret_cast<KVDTP_WORD>(ts)};
  spc_msg_buffer[0] = '\0';
  calc_scroll(&elem, &v, 1, words);
  EXPECT_EQ(ts->calc, b);
  EXPECT_STREQ(spc_msg_buffer, "calc_scroll: called without its user words");
  calc_scroll(&elem, &v, 2, words);
  EXPECT_EQ(ts->calc, a);
}

TEST_F(CalcTags, NoCalculationReportsAndClearsTheTags) {
  CALC_TAGS* ts = set();
  ts->type_tag.tag = TYPE;
  ts->name_tag.tag = NAME;
  ts->value = VALUE;
  ASSERT_EQ(p.write_text(TYPE, "XBARR"), 0);
  ASSERT_EQ(p.write_text(NAME, "OLD"), 0);
  ASSERT_EQ(p.write_dbl(SIZE, 4.0), 0);
  ASSERT_EQ(p.write_dbl(VALUE, 4.0), 0);
  ASSERT_EQ(calc_scroll_tags(obj, ts, 1), 0);
  EXPECT_NE(std::string(spc_msg_buffer).find("LINE4 has no calculation"), std::string::npos) << spc_msg_buffer;
  EXPECT_EQ(ts->calc, nullptr);
  EXPECT_EQ(p.read_text(TYPE), "");
  EXPECT_EQ(p.read_text(NAME), "");
  EXPECT_EQ(p.read_dbl(SIZE), 0.0);
  EXPECT_EQ(p.read_dbl(VALUE), 0.0);
  // A set bound to none with an unbound name tag keeps its name as the filter.
  ts->name_tag.tag = RTDB_UNBOUND;
  std::snprintf(ts->name_val, sizeof ts->name_val, "D9");
  calc_bind_tags(obj, nullptr, ts);
  EXPECT_STREQ(ts->name_val, "D9");
  EXPECT_EQ(calc_bind_tags(nullptr, nullptr, ts), -1);
  EXPECT_EQ(calc_bind_tags(obj, nullptr, nullptr), -1);
  EXPECT_EQ(calc_show_subg(obj, nullptr, nullptr), -1);
}

TEST_F(CalcTags, RuleRowsByNameThenInRuleOrderAndTheViolatedRule) {
  CALC_REC* c = calc(CALC_XBARR, "D1", 5);
  RULE_REC* beyond = rule(c, "1BEYOND");
  RULE_REC* two = rule(c, "2OF3");
  rule(c, "TREND");
  CALC_TAGS* ts = set();
  ts->rule = RULE;
  RULE_TAGS* r1 = nullptr;
  RULE_TAGS* r2 = nullptr;
  RULE_TAGS* r3 = nullptr;
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &r1), 0);
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &r2), 0);
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &r3), 0);
  r1->name_tag.tag = RNAME1;
  r2->name_tag.tag = RNAME2;  // holds no rule's name: the first rule no row shows
  ASSERT_EQ(p.write_text(RNAME1, "2of3"), 0);
  ASSERT_EQ(p.write_text(RNAME2, "NOSUCH"), 0);
  // r3 has no name tag: it shows no rule.
  // The newest point's violated rule: the long name of its entry of the highest sequence.
  mntr_load_builtin(&t.get()->rule_defs);
  for (RULE_DEF* d = t.get()->rule_defs; d; d = d->next) d->db_id = int16_t(std::strcmp(d->hdr.name, "2OF3") == 0 ? 7 : 0);
  SUBG_CALC* s = nullptr;
  ASSERT_EQ(subg_new_calc(&c->subgs, &s, 1, c), 0);
  s->value = 12.5;
  RULE_HIST_REC* h = nullptr;
  ASSERT_EQ(mntr_new_rulehist(&s->rule_hist, &h), 0);
  h->rule_id = 99;
  h->seq = 1;
  ASSERT_EQ(mntr_new_rulehist(&s->rule_hist, &h), 0);
  h->rule_id = 7;
  h->seq = 3;
  ts->value = VALUE;
  ASSERT_EQ(calc_bind_tags(obj, c, ts), 0);
  EXPECT_EQ(r1->rule, two);
  EXPECT_EQ(r2->rule, beyond);
  EXPECT_EQ(p.read_text(RNAME2), "1BEYOND");
  EXPECT_EQ(r3->rule, nullptr);
  EXPECT_EQ(p.read_dbl(VALUE), 12.5);
  EXPECT_EQ(p.read_text(RULE), "2OF3");
  // No rule history: the violated rule is cleared.
  while (s->rule_hist) mntr_free_rulehist(&s->rule_hist, s->rule_hist);
  calc_show_subg(obj, s, ts);
  EXPECT_EQ(p.read_text(RULE), "");
}

// After the rules are applied at the newest point, the violated-rule tag shows the long name of
// the rule of the later sequence, not its short name nor that of the earlier rule.
TEST_F(CalcTags, TheViolatedRuleShowsTheLongNameOfTheLaterRuleAfterTheRulesRan) {
  CALC_REC* c = calc(CALC_XBARR, "D1", 5);
  struct Def {
    const char* name;
    int16_t id, seq, type, zone;
    int32_t needed, window;
    const char* longname;
  };
  // Created in the opposite order of their sequences, both firing at the newest point.
  const Def defs[] = {{"2OF3", 7, 2, RULE_BEYOND, 2, 2, 3, "Two of three beyond two sigma"},
                      {"3SIGMA", 5, 1, RULE_BEYOND, 3, 1, 1, "One beyond three sigma"}};
  mntr_load_builtin(&t.get()->rule_defs);
  for (const Def& d : defs) {
    RULE_REC* r = rule(c, d.name);
    r->rule_id = d.id;
    r->seq = d.seq;
    r->enable = 1;
    r->type = d.type;
    r->zone = d.zone;
    r->needed = d.needed;
    r->window = d.window;
    RULE_DEF* def = nullptr;
    ASSERT_EQ(mntr_find_ruledef_name(t.get()->rule_defs, d.name, &def), 0) << d.name;
    def->db_id = d.id;
    std::snprintf(def->hdr.longname, sizeof def->hdr.longname, "%s", d.longname);
  }
  // Points 5, 2.5, 2.5 newest first, limits -3 .. 3 around 0: beyond three sigma and two of three
  // beyond two sigma at the newest.
  for (double v : {5.0, 2.5, 2.5}) {
    SUBG_CALC* s = nullptr;
    ASSERT_EQ(subg_new_calc(&c->subgs, &s, LIST_TAIL, c), 0);
    s->lcl = -3;
    s->ucl = 3;
    s->centre = 0;
    s->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
    s->qty = 1;
    s->value = v;
  }
  ASSERT_EQ(mntr_apply_rules(c), 0);
  std::string fired;
  for (RULE_HIST_REC* h = c->subgs->rule_hist; h; h = h->next)
    fired += std::to_string(h->rule_id) + ":" + std::to_string(h->violation) + " ";
  EXPECT_NE(fired.find("7:1 "), std::string::npos) << fired;
  EXPECT_NE(fired.find("5:1 "), std::string::npos) << fired;
  CALC_TAGS* ts = set();
  ts->rule = RULE;
  ASSERT_EQ(calc_show_subg(obj, c->subgs, ts), 0);
  EXPECT_EQ(p.read_text(RULE), "Two of three beyond two sigma");
}

TEST_F(CalcTags, ValuesCopiedToTheSetsOfTheCalculationAndOfItsGroupedMembers) {
  CALC_REC* a = calc(CALC_XBARR, "D1", 5);
  CALC_REC* b = calc(4, "D1", 5);
  CALC_REC* x = calc(CALC_XBARR, "D2", 5);
  CALC_REC* y = calc(4, "D2", 5);
  a->group_head = a;
  a->group_next = b;
  b->group_head = a;
  a->flags = b->flags = CALC_GROUPED;
  x->group_head = x;
  x->group_next = y;
  y->group_head = x;
  x->flags = y->flags = CALC_GROUPED;
  CALC_TAGS* src = set(SIZE);
  CALC_TAGS* same = set(SIZE2);
  CALC_TAGS* member = set(SIZE3);
  CALC_TAGS* other = set(SIZE4);
  calc_bind_tags(obj, a, src);
  calc_bind_tags(obj, a, same);
  calc_bind_tags(obj, b, member);
  calc_bind_tags(obj, y, other);
  ASSERT_EQ(calc_write_group_tags(obj, obj->calc_tags, src, &CALC_TAGS::size, 8, 11024), 0);
  EXPECT_EQ(p.read_dbl(SIZE2), 8.0);
  EXPECT_EQ(p.read_dbl(SIZE3), 8.0);
  EXPECT_EQ(p.read_dbl(SIZE4), 5.0);
  // Peers only: the set of the same calculation.
  ASSERT_EQ(calc_write_peer_tags(obj, obj->calc_tags, src, &CALC_TAGS::size, 6, 11024), 0);
  EXPECT_EQ(p.read_dbl(SIZE2), 6.0);
  EXPECT_EQ(p.read_dbl(SIZE3), 8.0);
  // A member without the grouped flag is not written.
  b->flags = 0;
  calc_write_group_tags(obj, obj->calc_tags, src, &CALC_TAGS::size, 3, 11024);
  EXPECT_EQ(p.read_dbl(SIZE2), 3.0);
  EXPECT_EQ(p.read_dbl(SIZE3), 8.0);
  EXPECT_EQ(calc_write_peer_tags(obj, nullptr, src, &CALC_TAGS::size, 3, 11024), -1);
}

TEST_F(CalcTags, RuleRowsPagedSelectedAndCopied) {
  CALC_REC* c = calc(CALC_XBARR, "D1", 5);
  RULE_REC* a = rule(c, "3SIGMA");
  RULE_REC* b = rule(c, "2OF3");
  RULE_REC* d = rule(c, "TREND");
  CALC_TAGS* ts = set();
  RULE_TAGS* rt = nullptr;
  RULE_TAGS* other = nullptr;
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &rt), 0);
  ASSERT_EQ(mntr_new_ruletags(&ts->rule_tags, &other), 0);
  rt->name_tag.tag = RNAME1;
  rt->scroll = SCROLL;
  rt->seq = SIZE2;
  other->seq = SIZE3;
  ts->calc = c;
  KVDTP_TAG elem{};
  elem.tag = SCROLL;
  elem.kind = KV_FLOAT;
  KVDTP_VALUE v{};
  v.f = 1;
  KVDTP_WORD w[3] = {reinterpret_cast<KVDTP_WORD>(obj), reinterpret_cast<KVDTP_WORD>(ts),
                     reinterpret_cast<KVDTP_WORD>(rt)};
  mntr_scroll(&elem, &v, 3, w);  // no rule shown yet: the first
  EXPECT_EQ(rt->rule, a);
  EXPECT_EQ(p.read_text(RNAME1), "3SIGMA");
  ASSERT_EQ(p.write_dbl(SCROLL, 1), 0);
  mntr_scroll(&elem, &v, 3, w);
  EXPECT_EQ(rt->rule, b);
  EXPECT_EQ(p.read_dbl(SCROLL), 0.0);
  v.f = -2;
  mntr_scroll(&elem, &v, 3, w);
  mntr_scroll(&elem, &v, 3, w);  // wraps to the last
  EXPECT_EQ(rt->rule, d);
  spc_msg_buffer[0] = '\0';
  mntr_scroll(&elem, &v, 2, w);  // too few words: nothing
  EXPECT_EQ(rt->rule, d);
  EXPECT_STREQ(spc_msg_buffer, "mntr_scroll: called without its user words");
  // Selecting by name: exact; an unknown name puts the shown one back.
  KVDTP_TAG nelem{};
  nelem.tag = RNAME1;
  nelem.kind = KV_MESSAGE;
  char text[] = "2OF3";
  KVDTP_VALUE nv{};
  nv.msg.text = text;
  nv.msg.size = sizeof text;
  nv.msg.len = 4;
  spc_msg_buffer[0] = '\0';
  mntr_select(&nelem, &nv, 2, w);  // too few words: nothing
  EXPECT_EQ(rt->rule, d);
  EXPECT_STREQ(spc_msg_buffer, "mntr_select: called without its user words");
  mntr_select(&nelem, &nv, 3, w);
  EXPECT_EQ(rt->rule, b);
  char bad[] = "2of3";
  nv.msg.text = bad;
  ASSERT_EQ(p.write_text(RNAME1, "2of3"), 0);
  mntr_select(&nelem, &nv, 3, w);
  EXPECT_EQ(rt->rule, b);
  EXPECT_EQ(p.read_text(RNAME1), "2OF3");
  EXPECT_NE(std::string(spc_msg_buffer).find("No rule 2of3"), std::string::npos) << spc_msg_buffer;
  // A changed sequence goes to the other rows that show the same rule.
  other->rule = b;
  ASSERT_EQ(mntr_write_peer_tags(obj, obj->calc_tags, ts, rt, &RULE_TAGS::seq, 7, 11099), 0);
  EXPECT_EQ(p.read_dbl(SIZE3), 7.0);
  EXPECT_EQ(p.read_dbl(SIZE2), 0.0);
  ts->calc = nullptr;
}

}  // namespace

}  // namespace calc_tags_test
