// Tests of the run-rule vocabulary: the definitions (built in, merged from spcudrr, read by name,
// loaded by the set-up), filters, the band test of one point, mask words and the rule tag sets.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "spccalc.h"
#include "spccfg.h"
#include "spcdtp.h"
#include "spckit.h"
#include "spckit_cfg.h"
#include "spcmsg.h"
#include "spcrule.h"

namespace rule_test {

namespace {

using namespace spckit;

// Bounded copies cut a long text and keep its last byte for the terminator, so this builder can't
// make a name that fills its field; the test that needs one fills the row with memset instead.
SPCCT_RULEDEF ruledef(const char* name, const char* lname, int16_t type, int16_t zone, int32_t needed,
                      int32_t inspected, int16_t seq) {
  SPCCT_RULEDEF r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.longname, sizeof r.longname, "%s", lname);
  r.type = type;
  r.zone = zone;
  r.count = needed;
  r.window = inspected;
  r.seq = seq;
  return r;
}

// "name/long name/type/zone/needed/inspected/sequence" of each definition.
std::string defs_text(const RULE_DEF* d) {
  // Follows the next links and ends each definition with a space, so one string comparison checks
  // content, count and list order together. An empty list gives an empty text.
  std::string out;
  for (; d; d = d->next)
    out += std::string(d->hdr.name) + "/" + d->hdr.longname + "/" + std::to_string(d->hdr.type) + "/" +
           std::to_string(d->hdr.zone) + "/" + std::to_string(d->hdr.count) + "/" + std::to_string(d->hdr.window) +
           "/" + std::to_string(d->hdr.seq) + " ";
  return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Keeps its trailing space because the set-up test appends the text of a further definition
// straight onto it.
const char* kBuiltinText =
    "3SIGMA/3SIGMA/0/3/1/1/1 2OF3/2OF3/0/0/2/3/2 4OF5/4OF5/0/1/4/5/3 8CONS/8CONS/0/2/8/8/4 TREND/TREND/2/2/7/7/5 ";

class Rules : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, while the task that holds the list still exists. A test
  // may already have emptied the list through Dtp_Destroy.
  void TearDown() override { mntr_free_ruledefs(&t.get()->rule_defs); }
  Plant p;
  // Declared after p because it is built from it; members are destroyed in reverse order, so the
  // task goes before its plant.
  SpcTask t{p};
};

TEST_F(Rules, UserDefinitionsMergeIntoTheBuiltInOnes) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  spc_trace_open(task, 10);
  // The rows take different paths: TREND has the name of a built-in rule, MYTREND is a new trend
  // rule with 4 needed in a window of 5, and TREND6 is one with 6 in 6. The empty long names come
  // out as the short name.
  p.write_spc(spcudrr({ruledef("TREND", "Six up or down", RULE_TREND, 2, 5, 6, 9),
                       ruledef("MYTREND", "", RULE_TREND, 2, 4, 5, 6),
                       ruledef("ZONE1", "", RULE_WITHIN, 1, 3, 4, 7),
                       ruledef("TREND6", "", RULE_TREND, 2, 6, 6, 8)}),
              "spcudrr");
  // The built-in rules have to be in the list first, or TREND in the file would find nothing to
  // replace. The replaced rule keeps its fifth place although its sequence becomes 9, ahead of 7
  // and 8: merging does not sort by sequence.
  mntr_load_builtin(&task->rule_defs);
  EXPECT_EQ(defs_text(task->rule_defs), kBuiltinText);
  mntr_load_ruledefs(&task->rule_defs, task);
  // TREND redefined in place without the equality check; the new unequal trend rule refused.
  EXPECT_EQ(defs_text(task->rule_defs),
            "3SIGMA/3SIGMA/0/3/1/1/1 2OF3/2OF3/0/0/2/3/2 4OF5/4OF5/0/1/4/5/3 8CONS/8CONS/0/2/8/8/4 "
            "TREND/Six up or down/2/2/5/6/9 ZONE1/ZONE1/1/1/3/4/7 TREND6/TREND6/2/2/6/6/8 ");
  mntr_dump_ruledef(task->rule_defs);
  spc_trace_close();
  std::string tr = p.trace("sd");
  EXPECT_TRUE(has(tr, "Trend rule MYTREND refused")) << tr;
  EXPECT_TRUE(has(tr, "Rule: ZONE1, T=1, Z=1, VQty=3, IQty=4")) << tr;

  // Exact search by short name.
  RULE_DEF* d = nullptr;
  EXPECT_EQ(mntr_find_ruledef_name(task->rule_defs, "ZONE1", &d), 0);
  EXPECT_STREQ(d->hdr.name, "ZONE1");
  // This search respects case and reports an unknown name as -100, unlike mntr_read_ruledef, which
  // finds 2OF3 under "2of3". A null name is an error, -1.
  EXPECT_EQ(mntr_find_ruledef_name(task->rule_defs, "zone1", &d), -100);
  EXPECT_EQ(mntr_find_ruledef_name(task->rule_defs, nullptr, &d), -1);
}

TEST_F(Rules, DefinitionsReadByNameOnDemand) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  spc_trace_open(task, SPC_SEV_WARN);
  // Only the built-in rules are loaded here, without mntr_load_ruledefs, so LATE can come only
  // from the file when it is asked for.
  mntr_load_builtin(&task->rule_defs);
  // A name of 16 characters filling its field and a long name filling its own: kept terminated.
  SPCCT_RULEDEF full = ruledef("", "", RULE_BEYOND, 0, 2, 3, 1);
  // Leaves the field without a terminator. The lengths of 16 and 32 checked below show that
  // reading adds one after the full text without losing its last character.
  std::memset(full.name, 'N', sizeof full.name);
  std::memset(full.longname, 'L', sizeof full.longname);
  p.write_spc(spcudrr({ruledef("LATE", "", RULE_BEYOND, 1, 2, 2, 0), full}), "spcudrr");
  RULE_DEF* d = nullptr;
  EXPECT_EQ(mntr_read_ruledef(&d, "2of3", task, "APP1"), 0);  // in the list, case ignored
  EXPECT_STREQ(d->hdr.name, "2OF3");
  EXPECT_EQ(mntr_read_ruledef(&d, "LATE", task, "APP1"), 0);  // read from the file into the list
  EXPECT_STREQ(d->hdr.longname, "LATE");
  // A definition read on demand goes to the end of the list, directly after the last built-in
  // rule.
  EXPECT_EQ(d->prev->hdr.name, std::string("TREND"));
  EXPECT_EQ(mntr_read_ruledef(&d, "NNNNNNNNNNNNNNNN", task, "APP1"), 0);
  EXPECT_EQ(std::strlen(d->hdr.name), 16u);
  EXPECT_EQ(std::strlen(d->hdr.longname), 32u);
  // d still points to the previous definition here, so the null checked next shows that a failed
  // read resets the caller's pointer. The name is not left behind in the list either.
  EXPECT_EQ(mntr_read_ruledef(&d, "NOPE", task, "APP1"), -100);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(defs_text(task->rule_defs).find("NOPE"), std::string::npos);
  p.write_spc(spcudrr({}), "spcudrr");
  // A table without rows gives -1, as a missing file does, while a name absent from a filled table
  // gives -100. OTHER is not in the list yet, so the answer has to depend on the file.
  EXPECT_EQ(mntr_read_ruledef(&d, "OTHER", task, "APP1"), -1);
  std::filesystem::remove(p.dir() + "/ct/spcudrr.ct");
  EXPECT_EQ(mntr_read_ruledef(&d, "OTHER", task, "APP1"), -1);
  mntr_load_ruledefs(&task->rule_defs, task);  // no file: nothing changes
  spc_trace_close();
  std::string tr = p.trace("sd");
  EXPECT_TRUE(has(tr, "Run-rule definition NOPE: Not Cfg (APP1)")) << tr;
  EXPECT_TRUE(has(tr, "Run-rule definition OTHER: No definitions in spcudrr (APP1)")) << tr;
}

TEST_F(Rules, TheSetUpLoadsTheDefinitionsAndTheShutDownFreesThem) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  p.write_spc(spcudrr({ruledef("RUN9", "Nine on one side", RULE_BEYOND, 2, 9, 9, 6)}), "spcudrr");
  EXPECT_GE(Dtp_Create(task), 0);
  // The set-up loads the built-in rules itself and puts those of the file after them; the test
  // makes no load call of its own.
  EXPECT_EQ(defs_text(task->rule_defs), std::string(kBuiltinText) + "RUN9/Nine on one side/0/2/9/9/6 ");
  EXPECT_EQ(Dtp_Destroy(task), 0);
  EXPECT_EQ(task->rule_defs, nullptr);
  // Without spcudrr only the built-in ones.
  std::filesystem::remove(p.dir() + "/ct/spcudrr.ct");
  EXPECT_GE(Dtp_Create(task), 0);
  // The list was freed and its head reset by the shut-down, so the second set-up shows the
  // built-in rules once, with nothing left of RUN9.
  EXPECT_EQ(defs_text(task->rule_defs), kBuiltinText);
  EXPECT_EQ(Dtp_Destroy(task), 0);
}

TEST_F(Rules, ShowingARuleAndNoRuleInRealTags) {
  ASSERT_TRUE(p.ok());
  TASK_REC* task = t.get();
  RULE_TAGS* list = nullptr;
  RULE_TAGS* ts = nullptr;
  ASSERT_EQ(mntr_new_ruletags(&list, &ts), 0);
  ts->name_tag.tag = tag(T_MSG, 10);
  // Shares number 10 with the name tag but not its type: the two are separate tags, as the reads
  // of "2OF3" and 4 below show.
  ts->seq = tag(T_ANA, 10);
  ts->enable = tag(T_MSG, 11);
  ts->filter = tag(T_MSG, 12);
  ts->violation = tag(T_MSG, 13);
  RULE_REC r{};
  std::snprintf(r.name, sizeof r.name, "2OF3");
  r.seq = 4;
  r.enable = 1;
  r.filter = RULE_UPPER;
  // Preset to the opposite value, so that the NO read later must have been written by
  // mntr_show_rule, which is given null as its last argument.
  p.write_text(tag(T_MSG, 13), "YES");
  mntr_show_rule(task, &r, ts, nullptr);
  EXPECT_EQ(p.read_text(tag(T_MSG, 10)), "2OF3");
  EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 4);
  EXPECT_EQ(p.read_text(tag(T_MSG, 11)), "YES");
  EXPECT_EQ(p.read_text(tag(T_MSG, 12)), "UPPER");
  EXPECT_EQ(p.read_text(tag(T_MSG, 13)), "NO");
  // The tag set keeps the address of the rule shown, not a copy, so it must be cleared or shown
  // another rule before that rule goes away.
  EXPECT_EQ(ts->rule, &r);
  // Showing no rule blanks the texts and sets the sequence to 0. The violation tag becomes empty
  // rather than NO, and the link to the rule is dropped.
  mntr_show_rule(task, nullptr, ts, nullptr);
  EXPECT_EQ(p.read_text(tag(T_MSG, 10)), "");
  EXPECT_EQ(p.read_int(tag(T_ANA, 10)), 0);
  EXPECT_EQ(p.read_text(tag(T_MSG, 11)), "");
  EXPECT_EQ(p.read_text(tag(T_MSG, 12)), "");
  EXPECT_EQ(p.read_text(tag(T_MSG, 13)), "");
  EXPECT_EQ(ts->rule, nullptr);
  mntr_free_ruletags(&list, ts);
}

// ---- no task needed ----

TEST(RuleZones, BandTestsOfOnePoint) {
  CALC_REC split{};
  split.type = CALC_SPLIT;
  CALC_REC xbarr{};
  xbarr.type = CALC_XBARR;
  // SPLIT, width 2, CL 10, UCL 16, LCL 4: zone widths |16 - 11| / 3.
  SUBG_CALC s{};
  s.owner = &split;
  s.centre = 10;
  s.ucl = 16;
  s.lcl = 4;
  s.constant = 2;
  double su = 0, sl = 0;
  // The split width is halved around the centre: 10 + 2 / 2 = 11 and 10 - 1 = 9. Each side then
  // has a third of what remains up to its limit, (16 - 11) / 3 above and (9 - 4) / 3 below.
  ASSERT_EQ(mntr_zone_sigma(&s, &su, &sl), 0);
  EXPECT_DOUBLE_EQ(su, 5.0 / 3);
  EXPECT_DOUBLE_EQ(sl, 5.0 / 3);
  // Either output may be left out, but without a subgroup there is nothing to compute.
  EXPECT_EQ(mntr_zone_sigma(&s, nullptr, &sl), 0);
  EXPECT_EQ(mntr_zone_sigma(nullptr, &su, &sl), -1);

  struct Case { const CALC_REC* calc; int16_t type, zone, filter; uint8_t limits; double usl, lsl, v; int bits; };
  const double ui0 = 16 - 2.0;  // zone 0 inner upper bound without split: UCL - (16 - 10) / 3
  // Without a split a zone is (16 - 10) / 3 = 2 wide, so zone 0 runs from 14 to 16, and its inner
  // bound counts as within, not beyond. Within zone 3 starts at the UCL and ends at the USL: with
  // 18 given, 19 is outside, with none even 1e30 is inside. Beyond zone 4 compares with the
  // tolerance limits, and their flags decide, not the values stored. Zone 5 and type 3 are refused
  // with -1.
  const Case cases[] = {
      {&split, RULE_BEYOND, 2, RULE_EITHER, 0, 0, 0, 10.0, 0},   // inner bounds 11 and 9: neither side
      {&split, RULE_BEYOND, 2, RULE_EITHER, 0, 0, 0, 11.5, MNTR_UPPER},
      {&split, RULE_BEYOND, 2, RULE_EITHER, 0, 0, 0, 8.5, MNTR_LOWER},
      {&split, RULE_WITHIN, 2, RULE_EITHER, 0, 0, 0, 10.0, 0},
      {&xbarr, RULE_BEYOND, 0, RULE_EITHER, 0, 0, 0, ui0, 0},         // on UI: not beyond
      {&xbarr, RULE_WITHIN, 0, RULE_EITHER, 0, 0, 0, ui0, MNTR_UPPER}, // on UI: within
      {&xbarr, RULE_WITHIN, 0, RULE_EITHER, 0, 0, 0, 16.5, 0},         // above UO
      {&xbarr, RULE_WITHIN, 3, RULE_EITHER, 0, 0, 0, 1e30, MNTR_UPPER},  // no USL: up to MAX
      {&xbarr, RULE_WITHIN, 3, RULE_EITHER, 0, 0, 0, 16.0, MNTR_UPPER},
      {&xbarr, RULE_WITHIN, 3, RULE_EITHER, 0, 0, 0, -1e30, MNTR_LOWER},
      {&xbarr, RULE_WITHIN, 3, RULE_EITHER, LIM_USL, 18, 0, 19.0, 0},  // above the USL
      {&xbarr, RULE_BEYOND, 4, RULE_EITHER, LIM_USL | LIM_LSL, 18, 2, 18.5, MNTR_UPPER},
      {&xbarr, RULE_BEYOND, 4, RULE_EITHER, LIM_USL | LIM_LSL, 18, 2, 1.5, MNTR_LOWER},
      {&xbarr, RULE_BEYOND, 4, RULE_EITHER, 0, 18, 2, 1e30, 0},        // no tolerance limits: nothing beyond
      {&xbarr, RULE_TREND, 2, RULE_BOTH, 0, 0, 0, 10.0, MNTR_UPPER},   // starts on the upper side
      {&xbarr, RULE_TREND, 2, RULE_EITHER, 0, 0, 0, 10.0, 0},
      {&xbarr, RULE_BEYOND, 5, RULE_EITHER, 0, 0, 0, 10.0, -1},
      {&xbarr, 3, 0, RULE_EITHER, 0, 0, 0, 10.0, -1},
  };
  for (const Case& k : cases) {
    // Each case works on its own copy, so the flags, limits and value of one row can't carry over
    // to the next.
    SUBG_CALC p = s;
    p.owner = const_cast<CALC_REC*>(k.calc);
    // The control limits are given in each of these cases, so a row's own flags only add tolerance
    // limits. The second table sets its flags alone.
    p.limit_flags = k.limits | LIM_CENTRE | LIM_LCL | LIM_UCL;
    p.usl = k.usl;
    p.lsl = k.lsl;
    p.value = k.v;
    RULE_REC r{};
    std::snprintf(r.name, sizeof r.name, "R");
    r.type = k.type;
    r.zone = k.zone;
    r.filter = k.filter;
    EXPECT_EQ(mntr_test_zone(&r, &p), k.bits) << k.type << " zone " << k.zone << " v " << k.v;
  }

  // A side whose limits were never given has no band: before the limits are computed they hold 0,
  // and no point may be found beyond or within them.
  struct Missing { int16_t type, zone, filter; uint8_t limits; double v; int bits; };
  // Each rule needs just the limits its band is built from. Beyond zone 2 needs the centre alone,
  // so 11 fires over 10; beyond zone 0 needs centre and UCL, so 15 fires over 14 but not once the
  // centre is missing. With only the upper limit given, -17 stays silent although it is below the
  // 0 held as LCL.
  const Missing missing[] = {
      {RULE_BEYOND, 3, RULE_EITHER, 0, 1.0, 0},                          // 3SIGMA on 0 = UCL = LCL
      {RULE_BEYOND, 3, RULE_EITHER, 0, -1.0, 0},
      {RULE_BEYOND, 2, RULE_EITHER, 0, 1.0, 0},                          // 8CONS around a centre of 0
      {RULE_BEYOND, 0, RULE_EITHER, 0, 1.0, 0},                          // 2OF3
      {RULE_BEYOND, 1, RULE_EITHER, 0, -1.0, 0},                         // 4OF5
      {RULE_TREND, 2, RULE_BOTH, 0, 10.0, 0},
      {RULE_WITHIN, 3, RULE_EITHER, 0, 1e30, 0},
      {RULE_BEYOND, 3, RULE_EITHER, LIM_CENTRE | LIM_UCL, 17.0, MNTR_UPPER},  // an upper limit only
      {RULE_BEYOND, 3, RULE_EITHER, LIM_CENTRE | LIM_UCL, -17.0, 0},
      {RULE_BEYOND, 0, RULE_EITHER, LIM_CENTRE | LIM_UCL, 15.0, MNTR_UPPER},
      {RULE_BEYOND, 0, RULE_EITHER, LIM_UCL, 15.0, 0},                   // no centre: no zone width
      {RULE_BEYOND, 2, RULE_EITHER, LIM_CENTRE, 11.0, MNTR_UPPER},
      {RULE_BEYOND, 4, RULE_EITHER, LIM_USL, 19.0, MNTR_UPPER},          // tolerance limits need no control limits
  };
  for (const Missing& k : missing) {
    SUBG_CALC p = s;
    p.owner = &xbarr;
    p.limit_flags = k.limits;
    p.usl = 18;
    p.value = k.v;
    // Zeroes what the flags say is not given, as in a subgroup whose limits are not computed yet.
    // A test that ignored the flags would then find 1.0 beyond a UCL of 0.
    if (!(k.limits & LIM_UCL)) p.ucl = 0;
    if (!(k.limits & LIM_LCL)) p.lcl = 0;
    if (!(k.limits & LIM_CENTRE)) p.centre = 0;
    RULE_REC r{};
    std::snprintf(r.name, sizeof r.name, "R");
    r.type = k.type;
    r.zone = k.zone;
    r.filter = k.filter;
    EXPECT_EQ(mntr_test_zone(&r, &p), k.bits) << "limits " << int(k.limits) << " zone " << k.zone << " v " << k.v;
  }
}

TEST(RuleZones, FiltersAndMaskWords) {
  RULE_REC r{};
  // The filters 0 to 4 are accepted with result 1 and stored, here with a null task.
  for (int16_t f = 0; f <= 4; ++f) {
    EXPECT_EQ(mntr_set_filter(nullptr, &r, f), 1);
    EXPECT_EQ(r.filter, f);
  }
  EXPECT_EQ(mntr_set_filter(nullptr, &r, 7), 0);
  EXPECT_EQ(r.filter, RULE_NONE);
  // Set to a real filter first, because the call before already left RULE_NONE and would hide a
  // call that changes nothing.
  r.filter = RULE_UPPER;
  EXPECT_EQ(mntr_set_filter(nullptr, &r, -1), 0);
  EXPECT_EQ(r.filter, RULE_NONE);
  EXPECT_EQ(mntr_set_filter(nullptr, nullptr, 1), -1);

  // Rule ids count from 1 with 32 to a word: id 33 is (33 - 1) / 32 = word 1, bit 0, and id 32 is
  // word 0, bit 31. mntr_mask_rule goes the other way: 1 x 32 + 0 + 1 = 33.
  EXPECT_EQ(mntr_mask_word(33), 1);
  EXPECT_EQ(mntr_mask_bit(33), 1u);
  EXPECT_EQ(mntr_mask_word(32), 0);
  EXPECT_EQ(mntr_mask_bit(32), 0x80000000u);
  EXPECT_EQ(mntr_mask_rule(1, 0), 33);
  EXPECT_EQ(mntr_mask_rule(0, 31), 32);
  MASK_REC* masks = nullptr;
  MASK_REC* m1 = mntr_get_mask(&masks, 1);
  ASSERT_NE(m1, nullptr);
  // Entries are looked up by this number: asking for word 1 again returns the same entry, while
  // word 0 is not found and gets a new one at the end of the list. The list is in order of
  // creation, not of word.
  m1->word = 1;
  EXPECT_EQ(mntr_get_mask(&masks, 1), m1);
  MASK_REC* m0 = mntr_get_mask(&masks, 0);
  EXPECT_NE(m0, m1);
  EXPECT_EQ(m1->next, m0);
  EXPECT_EQ(mntr_get_mask(nullptr, 0), nullptr);
  while (masks) mntr_free_mask(&masks, masks);
}

}  // namespace

}  // namespace rule_test
