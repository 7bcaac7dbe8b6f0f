// Tests of change entries, their builders, change lists and the comparison of two lists.
#include <cstdlib>
#include <cstring>
#include <string>

#include "chg_records.h"
#include "sym_fixture.h"

namespace chg_records_test {

using namespace symtest;

namespace {

// Checks how change entries are built from text, how they are collected into lists of chained
// blocks, and how two lists are compared. The builders join their values with separator
// characters, so their tests centre on values that do not fit or that contain a separator. The
// list tests follow the action letter A, U or D from chg_list_add or chg_diff into the blocks.
// Lists and the planned allocation failure outlive a single call, so TearDown resets both after
// each test.
struct ChgRecords : ::testing::Test {
  void TearDown() override {
    // Disarmed first, so that a failure planned by a test that stopped early cannot strike in a
    // later one.
    chg_fail_alloc_at(0);
    chg_release_all();
  }
};

// Rows with the same tag share one key: desc and address lie outside it, so changing either makes
// chg_diff report one update instead of a removal and an addition.
CHANGE_ENTRY row(const std::string& tag, const char* address = "DB1.0", const char* desc = "d") {
  return pelk_entry("T1", "3", tag.c_str(), "ANALOG", desc, "", address);
}

// Joins the action letters of all chained blocks in stored order, so one string checks both the
// kind and the order of the changes. A null list gives an empty string.
std::string actions(CHANGE_BLOCK* l) {
  std::string s;
  for (CHANGE_BLOCK* b = l; b; b = chg_block_next(b))
    for (int i = 0; i < chg_block_count(b); i++) s += chg_block_entry(b, i)->action;
  return s;
}

TEST_F(ChgRecords, TheEntryAfterTheFirst1285OpensASecondBlock) {
  CHANGE_BLOCK* l = nullptr;
  ASSERT_EQ(chg_list_create(&l, nullptr), 0);
  EXPECT_EQ(chg_block_used(l), 16u);
  for (int i = 0; i < 1285; i++) {
    CHANGE_ENTRY e = row("T" + std::to_string(i));
    ASSERT_EQ(chg_list_add(l, &e, 'A'), 0);
  }
  EXPECT_EQ(chg_block_count(l), 1285);
  // Each entry adds 476 bytes to the 16 of an empty block, here 16 + 1285 * 476 = 611676. A change
  // to the entry layout shows up here.
  EXPECT_EQ(chg_block_used(l), 16u + 1285u * 476u);
  EXPECT_EQ(chg_block_next(l), nullptr);
  CHANGE_ENTRY again = row("T0");
  ASSERT_EQ(chg_list_add(l, &again, 'A'), 0);  // the 1286th: into a new block, though T0 is in the first
  CHANGE_BLOCK* second = chg_block_next(l);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(chg_block_count(second), 1);
  EXPECT_EQ(chg_block_entry(second, 0)->action, 'A');
  CHANGE_ENTRY next = row("T1");
  // T1 already stands in the first block, yet it is accepted with its own action, because adding
  // looks for the key in the last block only.
  ASSERT_EQ(chg_list_add(l, &next, 'D'), 0);
  EXPECT_EQ(chg_block_entry(second, 1)->action, 'D');
  ASSERT_EQ(chg_list_add(l, &next, 'U'), 0);  // a key already in the last block: unchanged
  EXPECT_EQ(chg_block_count(second), 2);
  char key[CHG_KEY_SIZE];
  chg_entry_key(&next, key);
  CHANGE_BLOCK* found = nullptr;
  int index = -1;
  // The search begins at the first block, so it meets the older T1 with action A. T1 has index 1
  // in both blocks, and only found tells them apart.
  EXPECT_EQ(chg_find(key, l, &found, &index), 1);
  EXPECT_EQ(found, l);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(chg_find("nope", l, nullptr, nullptr), 0);
  EXPECT_EQ(chg_list_count(l), 1287);
  EXPECT_EQ(chg_list_free(l), 0);
  // The list is gone by now, so the answer has to come from the pointer's value and not from what
  // it points to.
  EXPECT_EQ(chg_list_live(l), 0);
}

TEST_F(ChgRecords, Comparisons) {
  // The result string also fixes the order of the changes. In "mixed", B has a new address and C
  // is new, which gives U and A in the order of the after list, and the removal of A follows as D.
  struct Case {
    const char* name;
    std::vector<CHANGE_ENTRY> before, after;
    std::string result;
  } cases[] = {
      {"reordered", {row("A"), row("B"), row("C")}, {row("C"), row("A"), row("B")}, ""},
      {"description changed only in case", {row("A", "DB1.0", "pump")}, {row("A", "DB1.0", "Pump")}, "U"},
      {"empty before", {}, {row("A"), row("B")}, "AA"},
      {"empty after", {row("A"), row("B")}, {}, "DD"},
      {"mixed", {row("A"), row("B", "DB1.0")}, {row("B", "DB2.0"), row("C")}, "UAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHANGE_BLOCK* before = list_of(c.before);
    CHANGE_BLOCK* after = list_of(c.after);
    CHANGE_BLOCK* result = nullptr;
    ASSERT_EQ(chg_diff(before, after, &result), 0);
    EXPECT_EQ(actions(result), c.result);
    chg_list_free(result);
    chg_list_free(before);
    chg_list_free(after);
  }
  CHANGE_BLOCK* l = list_of({row("A")});
  CHANGE_BLOCK* result = nullptr;
  EXPECT_EQ(chg_diff(l, nullptr, &result), -1);
  EXPECT_EQ(chg_diff(nullptr, l, &result), -1);  // no before list: not "everything is new"
  EXPECT_EQ(result, nullptr);
  chg_list_free(l);
  EXPECT_EQ(chg_diff(l, l, &result), -1);  // a list already freed
}

TEST_F(ChgRecords, BuildersRefuseWhatDoesNotFitOrWouldShiftFields) {
  char out[100];
  EXPECT_EQ(chg_format_pairs(2, out, sizeof out, "TABLE_NAME", "T1"), 0);
  EXPECT_STREQ(out, "TABLE_NAME==\rT1\n");
  char* v = chg_token(out, "==\r", 2);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "T1\n");
  std::free(v);
  // The count is of strings, not of pairs, so an odd count leaves a name without a value. A
  // refused call also empties the text of the earlier success.
  EXPECT_EQ(chg_format_pairs(3, out, sizeof out, "A", "1", "B"), -1);
  EXPECT_STREQ(out, "");
  struct Pair {
    const char* name;
    std::string value;
    int result;
  } pairs[] = {
      {"TABLE_NAME", "A=B", -1}, {"TABLE_NAME", "A\rB", -1}, {"TABLE_NAME", "A\nB", -1}, {"TAB=LE", "A", -1},
      {"TABLE_NAME", std::string(100 - 15, 'x'), 0}, {"TABLE_NAME", std::string(100 - 14, 'x'), -1},
  };
  // TABLE_NAME takes 10 characters, the separator 3, the line end and the closing null 1 each, 15
  // in all. A value of 85 therefore fills the 100 bytes exactly and one of 86 is refused.
  for (const Pair& p : pairs) {
    EXPECT_EQ(chg_format_pairs(2, out, sizeof out, p.name, p.value.c_str()), p.result) << p.value;
    if (p.result) {
      EXPECT_STREQ(out, "");
    }
  }

  TAG_RECORD t;
  EXPECT_EQ(chg_make_tag_record(&t, std::string(49, 'N').c_str(), "SHARED", "", "ANALOG", ""), -1);
  EXPECT_EQ(chg_make_tag_record(&t, std::string(48, 'N').c_str(), "SHARED", "", "ANALOG", ""), 0);
  EXPECT_EQ(chg_make_tag_record(&t, "N", "DOMAIN_9X", "", "ANALOG", ""), -1);
  EXPECT_EQ(chg_make_tag_record(&t, "N", "SHARED", std::string(17, '9').c_str(), "ANALOG", ""), -1);
  EXPECT_EQ(chg_make_tag_record(&t, "N", "SHARED", "", "ANALOGXXX", ""), -1);
  EXPECT_EQ(chg_make_tag_record(&t, "N", "SHARED", "", "ANALOG", std::string(82, 'd').c_str()), -1);
  EXPECT_EQ(chg_make_tag_record(&t, "N", "SHARED", "", "ANALOG", std::string(81, 'd').c_str()), 0);

  // A station named like the tag gives two tag groups.
  ASSERT_EQ(chg_make_tag_record(&t, "P1", "SHARED", "", "DIGITAL", "pump"), 0);
  char sec[260];
  // A value equal to the record's tag name is replaced by a whole tag group. The empty dimension
  // keeps its own line, so the later fields stay in position. An equals sign is allowed here,
  // unlike in chg_format_pairs.
  ASSERT_EQ(chg_format_values(3, sec, sizeof sec, &t, "P1", "a=b", "P1"), 0);
  EXPECT_STREQ(sec, "TAG==\rP1\nSHARED\n\nDIGITAL\npump\na=b\nTAG==\rP1\nSHARED\n\nDIGITAL\npump\n");
  EXPECT_EQ(chg_format_values(2, sec, sizeof sec, &t, "P1", "two\nlines"), -1);
  EXPECT_STREQ(sec, "");
  EXPECT_EQ(chg_format_values(1, sec, sizeof sec, nullptr, "x TAG==\r y"), -1);
  // The record accepts a line break in its description; it is the formatting that refuses it,
  // since the break would add a line to the group.
  ASSERT_EQ(chg_make_tag_record(&t, "P1", "SHARED", "", "DIGITAL", "two\nlines"), 0);
  EXPECT_EQ(chg_format_values(1, sec, sizeof sec, &t, "P1"), -1);
  // 258 characters, a line end and the closing null fill the 260 bytes of sec.
  EXPECT_EQ(chg_format_values(1, sec, sizeof sec, nullptr, std::string(258, 'v').c_str()), 0);
  EXPECT_EQ(chg_format_values(1, sec, sizeof sec, nullptr, std::string(259, 'v').c_str()), -1);

  CHANGE_ENTRY* e = nullptr;
  // A null first name means that there is no entry to make: success, with e left null, so callers
  // must test the pointer as well as the result.
  EXPECT_EQ(chg_make_entry(&e, nullptr, "a", "b", "c"), 0);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(chg_make_entry(&e, std::string(15, 'b').c_str(), "", "", ""), -1);
  EXPECT_EQ(chg_make_entry(&e, "$comm_def", std::string(100, 'a').c_str(), "", ""), -1);
  EXPECT_EQ(chg_make_entry(&e, "$comm_def", "", std::string(100, 'p').c_str(), ""), -1);
  EXPECT_EQ(chg_make_entry(&e, "$comm_def", "", "", std::string(260, 's').c_str()), -1);
  ASSERT_EQ(chg_make_entry(&e, std::string(14, 'b').c_str(), std::string(99, 'a').c_str(),
                           std::string(99, 'p').c_str(), std::string(259, 's').c_str()),
            0);
  EXPECT_EQ(e->action, ' ');
  char key[CHG_KEY_SIZE];
  chg_entry_key(e, key);
  // The key joins the first three fields with one character between them, 214 characters at most.
  // The fourth field is left out, so a change there does not alter the identity of the entry.
  EXPECT_EQ(std::strlen(key), 14u + 1 + 99 + 1 + 99);
  chg_entry_free(e);
}

TEST_F(ChgRecords, Tokens) {
  struct Case {
    const char* text;
    const char* sep;
    int count;
    int k;
    const char* item;  // null: none
  } cases[] = {
      {"a\nb\nc\n", "\n", 3, 2, "b"},   {"a\nb", "\n", 2, 2, "b"},       {"abc", "\n", 0, 1, nullptr},
      {"a\nb\n", "\n", 2, 3, nullptr},  {"a\n", "\n", 1, 0, nullptr},    {"TAG==\rX", "==\r", 2, 1, "TAG"},
      {"A=", "==\r", 1, 1, "A"},        {"\n\n", "\n", 2, 1, ""},
  };
  // Items count from 1, so item 0 does not exist. A text without any separator has no items, while
  // a last item after a separator counts even when nothing ends it. In "A=" the mere start of the
  // three-character separator is enough to end the item.
  for (const Case& c : cases) {
    EXPECT_EQ(chg_count_tokens(c.text, c.sep), c.count) << c.text;
    char* t = chg_token(c.text, c.sep, c.k);
    if (c.item) {
      ASSERT_NE(t, nullptr) << c.text;
      EXPECT_STREQ(t, c.item);
    } else {
      EXPECT_EQ(t, nullptr) << c.text;
    }
    std::free(t);
  }
  EXPECT_EQ(chg_count_tokens(nullptr, "\n"), 0);
  EXPECT_EQ(chg_token("a\n", nullptr, 1), nullptr);
}

TEST_F(ChgRecords, AnAllocationFailureReleasesEveryListAndSetsTheErrorWord) {
  CHANGE_BLOCK* before = list_of({row("A")});
  CHANGE_BLOCK* after = nullptr;
  chg_fail_alloc_at(1);
  int r = chg_list_create(&after, nullptr);
  // The word is 0x053DFFFF here and 0x053D0000 for chg_make_entry below: the low 16 bits differ
  // between the two callers.
  EXPECT_EQ(static_cast<uint32_t>(r), (5u << 24) | (61u << 16) | 0xFFFFu);
  EXPECT_EQ(chg_error(), static_cast<uint32_t>(r));
  EXPECT_EQ(chg_list_live(before), 0);  // released with everything else
  // Three times -1 leaves the stored word as it is.
  chg_set_error(-1, -1, -1);
  EXPECT_EQ(chg_error(), static_cast<uint32_t>(r));

  CHANGE_BLOCK* l = list_of({});
  // Armed only after the list exists; otherwise building the list would use up the failure.
  chg_fail_alloc_at(1);
  CHANGE_ENTRY* e = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(chg_make_entry(&e, "$comm_def", "", "", "")), (5u << 24) | (61u << 16));
  EXPECT_EQ(chg_list_live(l), 0);
}

}  // namespace

}  // namespace chg_records_test
