// The rule history and monitor tables through a real Rowvault on SQLite and PostgreSQL: the
// rules of one rule history number, monitor rows newest first, deleting empty ranges, and mask
// words with bit 31 set kept whole in the int column.
#include <cstring>
#include <string>

#include "calc_plant.h"

namespace rule_mntr_test {

namespace {

using namespace calcplant;
using RuleMntr = CalcDb;

// Needs no database: checks the two conversions between a mask word and the signed column
// directly.
TEST(MaskWords, TheColumnKeepsTheBitsAndReadsBackEveryForm)
{
  struct Case {
    uint32_t mask;
    int32_t column;
  };
  // With bit 31 set the column turns negative: 0x80000081 is stored as -2147483648 + 129 =
  // -2147483519 and must read back as the same word.
  const Case cases[] = {{0, 0}, {1, 1}, {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, INT32_MIN}, {0xFFFFFFFFu, -1},
                        {0x80000081u, INT32_MIN + 0x81}};
  for (const Case& c : cases) {
    EXPECT_EQ(motr_mask_column(c.mask), c.column) << c.mask;
    EXPECT_EQ(motr_mask_value(double(c.column)), c.mask) << c.mask;
    // A column holding the unsigned value gives the same word.
    EXPECT_EQ(motr_mask_value(double(c.mask)), c.mask) << c.mask;
  }
  // Values that fit neither the signed nor the unsigned 32-bit range give an empty mask; 1e12 is
  // above the one, -3e9 below the other.
  EXPECT_EQ(motr_mask_value(1e12), 0u);
  EXPECT_EQ(motr_mask_value(-3e9), 0u);
}

TEST_P(RuleMntr, RulesMasksAndEmptyDeletes)
{
  Result r = run("SPCR1", 1, [](DBS_SESSION* s, Report& rep) {
    Obj x(s, 3, 7);
    if (!x.ok()) {
      rep.set("open", msg());
      return;
    }
    BTBL* rt = x.o->gtbl->common->hist[HT_MEAS_RULE];
    BTBL* mt = x.o->gtbl->common->hist[HT_INSP_MNTR];
    // Both numbers are drawn before any rule is written and still come out as 1 and 2, so they do
    // not depend on rows already stored.
    int32_t h1 = btbl_next_sid(s, rt, 4);
    int32_t h2 = btbl_next_sid(s, rt, 4);
    rep.set("hist", std::to_string(h1) + " " + std::to_string(h2));
    for (int16_t i = 1; i <= 4; i++) {
      // Gives history h1 the rule ids 11 to 14, with the last field alternating 1 and 0.
      RUHI_REC u{4, h1, int16_t(10 + i), i, int16_t(i % 2)};
      btbl_write(s, rt, 1, &u, ruhi_rec2da);
    }
    // A row under the second number, there to show that the range h1..h1 leaves it out.
    RUHI_REC later{4, h2, 20, 1, 0};
    btbl_write(s, rt, 1, &later, ruhi_rec2da);
    QDEF q;
    qdef_set_inst_range(&q, 4, h1, h1);
    std::string rules;
    rep.set("n", ruhi_fetch(s, rt, &q, [](void* rec, void* u) {
      RUHI_REC v;
      std::memcpy(&v, rec, sizeof v);
      *static_cast<std::string*>(u) += std::to_string(v.rule_hist) + ":" + std::to_string(v.rule_id) + " ";
      return 0;
    }, &rules));
    rep.set("rules", rules);
    // No history number lies in 50..60; deleting nothing must count as success, 0.
    qdef_set_inst_range(&q, 4, 50, 60);
    rep.set("del_empty", ruhi_delete(s, rt, &q));
    qdef_set_inst_range(&q, 4, 0, 100);
    // Unlike smp5_fetch, ruhi_fetch refuses a null handler. The range holds five rows, so -1
    // cannot stem from an empty result.
    rep.set("nofh", ruhi_fetch(s, rt, &q, nullptr, nullptr));
    // Subgroups ending at transactions 10, 20, 30; word 0 has rule 32, word 1 rules 33 and 40.
    for (int32_t t : {10, 20, 30}) {
      // The low bits carry the transaction, so each word is recognisable when read back: 10 gives
      // 8000000a, 30 gives 8000001e.
      MOTR_REC m0{9, t, 0, 0x80000000u | uint32_t(t)};
      MOTR_REC m1{9, t, 1, 0x81u};
      btbl_write(s, mt, 1, &m0, motr_rec2da);
      btbl_write(s, mt, 1, &m1, motr_rec2da);
    }
    // All 32 bits set is -1 in the column. This is the seventh row, after two words for each of
    // three subgroups.
    MOTR_REC all{9, 40, 0, 0xFFFFFFFFu};
    rep.set("write_all", btbl_write(s, mt, 1, &all, motr_rec2da));
    qdef_set_inst_range(&q, 9, 10, 40);
    qdef_set_flags(&q, QDEF_DESC);
    std::string masks;
    rep.set("m", motr_fetch(s, mt, &q, [](void* rec, void* u) {
      MOTR_REC v;
      std::memcpy(&v, rec, sizeof v);
      char b[40];
      std::snprintf(b, sizeof b, "%d/%d/%08x ", v.tran, v.mask_num, v.vio_mask);
      *static_cast<std::string*>(u) += b;
      return 0;
    }, &masks));
    rep.set("masks", masks);
    qdef_set_inst_range(&q, 9, 100, 200);
    rep.set("mdel_empty", motr_delete(s, mt, &q));
    // Removes both words of transaction 10, which leaves 5 of the 7 rows.
    qdef_set_inst_range(&q, 9, 10, 10);
    rep.set("mdel", motr_delete(s, mt, &q));
    qdef_set_inst_range(&q, 9, 0, 100);
    rep.set("mleft", motr_fetch(s, mt, &q, [](void*, void*) { return 0; }, nullptr));
    dbs_commit(s, 0, 0);
  });
  EXPECT_EQ(r["open"], "");
  EXPECT_EQ(r["hist"], "1 2");
  EXPECT_EQ(r["n"], "4");
  std::string rules = r["rules"];
  // Each rule is looked for on its own because the query asks for no order.
  for (const char* one : {"1:11 ", "1:12 ", "1:13 ", "1:14 "})
    EXPECT_NE(rules.find(one), std::string::npos) << rules;
  EXPECT_EQ(rules.find("2:"), std::string::npos) << rules;
  EXPECT_EQ(r["del_empty"], "0");
  EXPECT_EQ(r["nofh"], "-1");
  EXPECT_EQ(r["write_all"], "0");
  EXPECT_EQ(r["m"], "7");
  // Newest subgroup first; the two words of one subgroup in the database's order.
  std::string m = r["masks"];
  EXPECT_EQ(m.substr(0, 14), "40/0/ffffffff ") << m;
  for (const char* one : {"30/0/8000001e ", "30/1/00000081 ", "20/0/80000014 ", "10/0/8000000a ", "10/1/00000081 "})
    EXPECT_NE(m.find(one), std::string::npos) << m;
  // A missing entry makes find return npos, the largest value, so the left side of each comparison
  // must be present. That also covers 20/1, which the list above omits.
  EXPECT_LT(m.find("30/0/"), m.find("20/0/"));
  EXPECT_LT(m.find("20/1/"), m.find("10/0/"));
  EXPECT_EQ(r["mdel_empty"], "0");
  EXPECT_EQ(r["mdel"], "0");
  EXPECT_EQ(r["mleft"], "5");
}

INSTANTIATE_TEST_SUITE_P(Backends, RuleMntr, ::testing::Values(SQLITE, POSTGRES),
                         [](const auto& info) { return std::string(backend_name(info.param)); });

}  // namespace

}  // namespace rule_mntr_test
