// Tests of the run-rule evaluation: one rule at one point over the valid points before it, the
// trend walk, the filter's decision, and every rule applied at every point of a calculation.
#include <string>
#include <vector>

#include "calc_kit.h"
#include "spcrule.h"

namespace mntr_eval_test {

namespace {

class MntrEval : public CalcKit {
 protected:
  // Points newest first: a number, "x" an invalid subgroup, "e:<v>" an empty one holding a stale v.
  void points(CALC_REC* c, const std::vector<std::string>& pts) {
    while (c->subgs) subg_free_calc(&c->subgs, c->subgs);
    for (const std::string& p : pts) {
      SUBG_CALC* s = nullptr;
      ASSERT_EQ(subg_new_calc(&c->subgs, &s, LIST_TAIL, c), 0);
      s->lcl = -3;
      s->ucl = 3;
      s->centre = 0;
      s->limit_flags = LIM_LCL | LIM_UCL | LIM_CENTRE;
      s->qty = 1;
      if (p == "x") {
        s->status = SUBG_INVALID;
        s->qty = -1;
        s->value = 9;
      } else if (p.rfind("e:", 0) == 0) {
        s->qty = 0;
        s->value = std::stod(p.substr(2));
      } else {
        s->value = std::stod(p);
      }
    }
  }
  SUBG_CALC* at(CALC_REC* c, int i) {
    SUBG_CALC* s = c->subgs;
    while (s && i-- > 0) s = s->next;
    return s;
  }
};

struct Rule {
  const char* name;
  int16_t type, zone;
  int32_t needed, window;
  int16_t filter;
};
const Rule TWO_OF_3{"2OF3", RULE_BEYOND, 0, 2, 3, RULE_EITHER};
const Rule TREND{"TREND", RULE_TREND, 2, 7, 7, RULE_EITHER};
const Rule CONS8{"8CONS", RULE_BEYOND, 2, 8, 8, RULE_EITHER};
const Rule SIGMA3{"3SIGMA", RULE_BEYOND, 3, 1, 1, RULE_EITHER};

Rule with_filter(Rule r, int16_t f) {
  r.filter = f;
  return r;
}

TEST_F(MntrEval, OneRuleAtOnePoint) {
  struct Case {
    const char* what;
    Rule rule;
    std::vector<std::string> pts;
    int at;
    int result;
  };
  const std::vector<std::string> falling = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};
  auto with_newest = [&](const char* v) {
    std::vector<std::string> p = {v};
    p.insert(p.end(), falling.begin(), falling.end());
    return p;
  };
  // A broken trend ends the walk: fewer points than needed, no decision (-1).
  const std::vector<Case> cases = {
      {"2OF3 with two points", TWO_OF_3, {"2.5", "2.5"}, 0, 2},
      {"2OF3 with one point", TWO_OF_3, {"2.5"}, 0, -1},
      {"invalid subgroup skipped", TWO_OF_3, {"2.5", "x", "0", "2.5"}, 0, 2},
      {"empty subgroup skipped", TWO_OF_3, {"2.5", "e:0", "0", "2.5"}, 0, 2},
      {"window ends before the third", TWO_OF_3, {"2.5", "0", "0", "2.5"}, 0, 0},
      {"TREND at the newest", TREND, falling, 0, 2},
      {"TREND at an older point, one more strict step", TREND, with_newest("0.9"), 1, 2},
      {"TREND at an older point broken by its newer neighbour", TREND, with_newest("1.05"), 1, -1},
      {"equal values break a trend", TREND, {"1.0", "1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}, 0, -1},
      {"a stale empty neighbour neither breaks nor makes a trend", TREND,
       {"1.0", "e:5", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}, 0, 2},
      {"TREND below the centre for UPPER", with_filter(TREND, RULE_UPPER),
       {"-1.6", "-1.5", "-1.4", "-1.3", "-1.2", "-1.1", "-1.0"}, 0, 0},
      {"8CONS", CONS8, {"1", "1", "1", "1", "1", "1", "1", "1"}, 0, 2},
      {"8CONS with one on the centre line", CONS8, {"1", "1", "1", "0", "1", "1", "1", "1", "1"}, 0, 0},
      {"NONE never fires", with_filter(SIGMA3, RULE_NONE), {"5"}, 0, 0},
      {"BOTH adds the two sides", with_filter(TWO_OF_3, RULE_BOTH), {"2.5", "-2.5", "0"}, 0, 2},
      {"EITHER keeps the sides apart", TWO_OF_3, {"2.5", "-2.5", "0"}, 0, 0},
      {"LOWER", with_filter(TWO_OF_3, RULE_LOWER), {"-2.5", "-2.5", "0"}, 0, 2},
      {"user rule with a window below its count", {"USER", RULE_BEYOND, 3, 3, 2, RULE_EITHER}, {"5", "5", "5"}, 0,
       -1},
      {"window and count 0", {"ZERO", RULE_BEYOND, 3, 0, 0, RULE_EITHER}, {"5"}, 0, -1},
  };
  CALC_REC* c = calc(CALC_XBARR);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    points(c, k.pts);
    RULE_REC r{};
    std::snprintf(r.name, sizeof r.name, "%s", k.rule.name);
    r.rule_id = 4;
    r.enable = 1;
    r.type = k.rule.type;
    r.zone = k.rule.zone;
    r.needed = k.rule.needed;
    r.window = k.rule.window;
    r.filter = k.rule.filter;
    SUBG_CALC* s = at(c, k.at);
    EXPECT_EQ(mntr_eval_rule(&r, s), k.result);
    ASSERT_NE(s->rule_hist, nullptr);
    EXPECT_EQ(s->rule_hist->violation, k.result == 2 ? 1 : 0);
    EXPECT_EQ(s->changed, k.result == 2 ? 1 : 0);
  }
  EXPECT_EQ(mntr_eval_rule(nullptr, c->subgs), -1);
}

TEST_F(MntrEval, RulesAppliedAtEveryPointInSequenceOrder) {
  CALC_REC* c = calc(CALC_XBARR);
  points(c, {"5", "0", "5"});
  const int16_t seqs[] = {1, 3, 2};
  for (int i = 0; i < 3; i++) {
    RULE_REC* r = nullptr;
    ASSERT_EQ(mntr_new_rule(&c->rules, &r), 0);
    r->rule_id = int16_t(10 + i);
    r->seq = seqs[i];
    r->enable = i != 2;
    r->type = RULE_BEYOND;
    r->zone = 3;
    r->needed = r->window = 1;
  }
  ASSERT_EQ(mntr_apply_rules(c), 0);
  std::string order;
  for (RULE_REC* r = c->rules; r; r = r->next) order += std::to_string(r->seq);
  EXPECT_EQ(order, "321");
  EXPECT_EQ(at(c, 0)->changed, 1);
  EXPECT_EQ(at(c, 1)->changed, 0);
  EXPECT_EQ(at(c, 2)->changed, 1);
  RULE_HIST_REC* h = mntr_get_rulehist(&at(c, 2)->rule_hist, 11);
  EXPECT_EQ(h->violation, 1);
  EXPECT_EQ(h->seq, 3);
  EXPECT_EQ(mntr_get_rulehist(&at(c, 2)->rule_hist, 11), at(c, 2)->rule_hist);  // no entry of the disabled rule
  // An evaluation that no longer fires clears the entry, and the point's mark with it (new limits
  // of an ad hoc chart: the point is no longer drawn as violating); the other point keeps its own.
  at(c, 2)->value = 1;
  mntr_apply_rules(c);
  EXPECT_EQ(h->violation, 0);
  EXPECT_EQ(at(c, 2)->changed, 0);
  EXPECT_EQ(at(c, 0)->changed, 1);
  for (SUBG_CALC* s = c->subgs; s; s = s->next) s->ucl = 6;
  mntr_apply_rules(c);
  EXPECT_EQ(at(c, 0)->changed, 0);
  // A point stays marked while one of its rules fires, whatever the others find (also when the
  // rules share one entry, as rules without a stored id do).
  for (RULE_REC* r = c->rules; r; r = r->next) r->rule_id = 0;
  c->rules->zone = 2;  // beyond the centre line: fires at 5, evaluated first
  mntr_apply_rules(c);
  EXPECT_EQ(at(c, 0)->changed, 1);
  EXPECT_EQ(at(c, 1)->changed, 0);
  EXPECT_EQ(mntr_apply_rules(nullptr), -1);
  // Rule id 40: word 1, bit 7.
  EXPECT_EQ(mntr_mask_word(40), 1);
  EXPECT_EQ(mntr_mask_bit(40), 1u << 7);
}

}  // namespace

}  // namespace mntr_eval_test
