// Keyword maps: the syntax of a key-file line, loading along KVPATH (new entries before older
// ones) and the lookups by the beginning of a keyword or by a value's digits.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "alertpane.h"
#include "kvtestkit.h"

namespace keymap_test {

namespace {

// Blanks, tabs, bars and line ends separate the parts of a line, and words after the value are
// ignored. A keyword with a bad value is still reported, with value 0 and the good flag off,
// unlike a comment line.
TEST(KeyLine, ValuesAndComments) {
  struct {
    const char* line;
    int kind;  // 0 comment, 1 good, 2 bad value
    const char* keyword;
    int32_t value;
  } cases[] = {
      {"", 0, "", 0},
      {"   ", 0, "", 0},
      {"* a comment", 0, "", 0},
      {" | * also one", 0, "", 0},
      {"|\r\n", 0, "", 0},
      {"ASC 5", 1, "ASC", 5},
      {"  |ASC|  | 5  trailing words", 1, "ASC", 5},
      {"ASC\t12\r\n", 1, "ASC", 12},
      {"K 0", 1, "K", 0},
      {"K -7", 1, "K", -7},
      {"K 0b101", 1, "K", 5},
      {"K 0d19", 1, "K", 19},
      {"K 0n19", 1, "K", 19},
      {"K 0o17", 1, "K", 15},
      {"K 017", 1, "K", 15},      // a leading 0 is octal
      {"K 0x1F", 1, "K", 31},
      {"K 0xff", 1, "K", 255},
      {"K -0x10", 1, "K", -16},
      {"K 2147483647", 1, "K", 2147483647},
      {"K -2147483648", 1, "K", INT32_MIN},
      {"K 2147483648", 2, "K", 0},  // too big
      {"K 0b102", 2, "K", 0},       // a digit not below the base
      {"K 018", 2, "K", 0},
      {"K 12x", 2, "K", 0},
      {"K 0x", 2, "K", 0},
      {"K -", 2, "K", 0},
      {"K", 2, "K", 0},             // no value at all
  };
  for (const auto& c : cases) {
    std::string kw;
    // Starting from -1 shows that the parser itself writes the 0 expected for a bad value.
    int32_t v = -1;
    bool good = false;
    int r = keymap_parse_line(c.line, &kw, &v, &good);
    // A result of 0 means there is no entry; otherwise the flag tells good values from bad.
    // Keyword and value are compared only when there is an entry.
    EXPECT_EQ(r == 0 ? 0 : good ? 1 : 2, c.kind) << c.line;
    if (r) {
      EXPECT_EQ(kw, c.keyword) << c.line;
      EXPECT_EQ(v, c.value) << c.line;
    }
  }
}

class Keymap : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp.path + "/key/en");
    // The old value is copied into a string because setenv may make the pointer from getenv
    // invalid.
    old = std::getenv("KVPATH") ? std::getenv("KVPATH") : "";
    setenv("KVPATH", tmp.path.c_str(), 1);
  }
  void TearDown() override { setenv("KVPATH", old.c_str(), 1); }
  // The temporary stream is closed at the end of the statement, so the text is completely on disk
  // before a test loads it.
  void file(const std::string& name, const std::string& text) {
    std::ofstream(tmp.path + "/key/en/" + name + ".key") << text;
  }
  kvkit::TempDir tmp{"avkeymap"};
  std::string old;
};

TEST_F(Keymap, LoadAndLookup) {
  auto m = keymap_new(0);
  EXPECT_EQ(keymap_load(m.get(), "missing"), -1);
  file("first", "* sort words\nAscending 1\nASCII 2\nbad 0b9\nDescending 0x7\n");
  // The count includes the entry with the bad value but not the comment. A second load returns the
  // total, 4 + 1 = 5, not just what it added.
  EXPECT_EQ(keymap_load(m.get(), "first"), 4);
  file("second", "ASC 9\n");
  EXPECT_EQ(keymap_load(m.get(), "second"), 5);  // the new entry comes first
  // The text must be the beginning of a keyword, in either case, and the first match wins: "asc"
  // meets the newer ASC, "ASCE" only Ascending. Digits match an entry's value. The entry with the
  // bad value is found neither by its name nor by "0".
  struct {
    const char* text;
    bool found;
    int32_t value;
  } cases[] = {
      {"asc", true, 9},  {"ASCE", true, 1}, {"asci", true, 2}, {"desc", true, 7}, {"d", true, 7},
      {"7", true, 7},    {"9", true, 9},    {"3", false, 0},   {"0", false, 0},   {"bad", false, 0},
      {"Ascendingly", false, 0},           {"x", false, 0},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so a lookup that leaves the flag alone fails.
    bool found = !c.found;
    EXPECT_EQ(keymap_lookup(m.get(), c.text, &found), c.value) << c.text;
    EXPECT_EQ(found, c.found) << c.text;
  }
  auto d = keymap_new(4);
  // A lookup without a match returns the default given to keymap_new, and one without a map
  // returns 0.
  EXPECT_EQ(keymap_lookup(d.get(), "asc"), 4);
  EXPECT_EQ(keymap_lookup(nullptr, "asc"), 0);
  keymap_free(&m);
  EXPECT_EQ(m, nullptr);
}

TEST(ShippedKeymaps, SortAndStatusWords) {
  std::string old = std::getenv("KVPATH") ? std::getenv("KVPATH") : "";
  setenv("KVPATH", (std::string(KV_SOURCE_DIR) + "/kvhome").c_str(), 1);
  auto s = keymap_new(0), st = keymap_new(0);
  // Both counts belong to the shipped files and must change when an entry is added there or
  // removed.
  EXPECT_EQ(keymap_load(s.get(), "al_sort"), 12);
  EXPECT_EQ(keymap_load(st.get(), "al_sts"), 5);
  // The loaded maps no longer need the path. The checks above do not stop the test on failure, so
  // this line is reached even when a count is wrong.
  setenv("KVPATH", old.c_str(), 1);
  EXPECT_EQ(keymap_lookup(s.get(), "area"), 7);
  EXPECT_EQ(keymap_lookup(s.get(), "unack"), 11);
  EXPECT_EQ(keymap_lookup(st.get(), "Unack"), 4);
}

}  // namespace

}  // namespace keymap_test
