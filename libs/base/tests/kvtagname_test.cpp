// Tag names: the parse cases with their codes, element offsets against a brute-force row-major
// count, and lookups in object tables written with ctgen, checked against a linear scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ct_testdir.h"
#include "ctgen.h"
#include "kvtagname.h"

namespace kvtagname_test {

namespace {

using ctgen::tagref;
using kvtest::TempDir;

struct Obj {
  std::string name, dims;
  uint32_t ref;
};

ctgen::Table& object_table(ctgen::CtFile& f, uint16_t id) {
  return f.table(id, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] ref:u32");
}

// Writes ct/object.ct below dir with the objects split into tables at the given record counts.
void write_objects(const std::string& dir, const std::vector<Obj>& objs, std::vector<size_t> split = {},
                   uint16_t version = 0x300) {
  ctgen::CtFile f(version);
  size_t at = 0;
  split.push_back(objs.size());
  uint16_t id = 1;
  for (size_t end : split) {
    auto& t = object_table(f, id++);
    for (; at < end; at++) t.row({objs[at].name, ctgen::Value::bytes({}), objs[at].dims, objs[at].ref});
  }
  f.write(dir + "/ct/object.ct");
}

struct Parsed {
  TAGNAME_REC* r = tagname_new();
  ~Parsed() { tagname_free(r); }
};

TEST(TagName, ParseCases) {
  struct Case {
    const char* text;
    int code;
    const char *node, *name, *subs, *member;
  } cases[] = {
      {"PLANT1:LEVEL[2][3].HI", 0, "PLANT1", "LEVEL", "[2][3]", "HI"},
      {"LEVEL", 0, "", "LEVEL", "", ""},
      {"N:T", 0, "N", "T", "", ""},
      {"T.M", 0, "", "T", "", "M"},
      {"T[0]", 0, "", "T", "[0]", ""},
      {"@a$_9:_x@$1.m_2", 0, "@a$_9", "_x@$1", "", "m_2"},
      {"NODE1234:T", 0, "NODE1234", "T", "", ""},
      {"T[65533]", 0, "", "T", "[65533]", ""},
      {"T[1][2][3][4][5]", 0, "", "T", "[1][2][3][4][5]", ""},
      {"T[1][2].M234567890123456", 0, "", "T", "[1][2]", "M234567890123456"},
      // syntax
      {"A:B:C", -5, nullptr, nullptr, nullptr, nullptr},
      {":A", -5, nullptr, nullptr, nullptr, nullptr},
      {"A:", -5, nullptr, nullptr, nullptr, nullptr},
      {"NAME.", -5, nullptr, nullptr, nullptr, nullptr},
      {"A.B.C", -5, nullptr, nullptr, nullptr, nullptr},
      {"NAME.M[1]", -5, nullptr, nullptr, nullptr, nullptr},
      {"[1]", -5, nullptr, nullptr, nullptr, nullptr},
      {"T[1]:N", -5, nullptr, nullptr, nullptr, nullptr},
      {"N:.M", -5, nullptr, nullptr, nullptr, nullptr},
      {"", -5, nullptr, nullptr, nullptr, nullptr},
      // characters
      {"1ABC", -6, nullptr, nullptr, nullptr, nullptr},
      {"N:1T", -6, nullptr, nullptr, nullptr, nullptr},
      {"T.1M", -6, nullptr, nullptr, nullptr, nullptr},
      {"TA G", -6, nullptr, nullptr, nullptr, nullptr},
      {"T-1", -6, nullptr, nullptr, nullptr, nullptr},
      {"N-1:T", -6, nullptr, nullptr, nullptr, nullptr},
      {"T\xE4", -6, nullptr, nullptr, nullptr, nullptr},
      {"T[1].M[2]", -6, nullptr, nullptr, nullptr, nullptr},
      // lengths
      {"NODE12345:T", -7, nullptr, nullptr, nullptr, nullptr},
      {"T23456789012345678901234567890123", -7, nullptr, nullptr, nullptr, nullptr},
      {"T2345678901234567890123456789012", 0, "", "T2345678901234567890123456789012", "", ""},
      {"T.M2345678901234567", -7, nullptr, nullptr, nullptr, nullptr},
      {"NODE:T2345678901234567890123456.M", -7, nullptr, nullptr, nullptr, nullptr},  // 33 joined
      {"NODE:T234567890123456789012345.M", 0, "NODE", "T234567890123456789012345", "", "M"},  // 32 joined
      {"T234567890123456789012345678901234567890123456789", -7, nullptr, nullptr, nullptr, nullptr},
      // subscripts
      {"T[65534]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[300][300]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[1]x", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[1", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[a]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[1] [2]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[99999999999]", -8, nullptr, nullptr, nullptr, nullptr},
      {"T[1][2][3][4][5][6]", -9, nullptr, nullptr, nullptr, nullptr},
  };
  Parsed p;
  ASSERT_NE(p.r, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tagname_parse(p.r, c.text), c.code);
    if (c.code != 0) continue;
    EXPECT_STREQ(p.r->node, c.node);
    EXPECT_STREQ(p.r->name, c.name);
    EXPECT_STREQ(p.r->subs, c.subs);
    EXPECT_STREQ(p.r->member, c.member);
  }
}

TEST(TagName, RecordsAndArguments) {
  EXPECT_EQ(tagname_parse(nullptr, "T"), -2);
  TAGNAME_REC dead{};  // no magic
  EXPECT_EQ(tagname_parse(&dead, "T"), -2);
  Parsed p;
  EXPECT_EQ(p.r->magic, TAGNAME_MAGIC);
  EXPECT_EQ(tagname_parse(p.r, nullptr), -3);
  uint32_t tag = 7;
  KVCM_FILE f{};
  EXPECT_EQ(tagname_lookup(&dead, &f, &tag), -2);
  EXPECT_EQ(tagname_lookup(p.r, nullptr, &tag), -3);
  EXPECT_EQ(tagname_lookup(p.r, &f, nullptr), -3);
  EXPECT_EQ(tagname_lookup(p.r, &f, &tag), -1);  // a closed handle holds no name
  EXPECT_EQ(tag, 7u);
  // A new parse clears what the record held.
  ASSERT_EQ(tagname_parse(p.r, "N:T[1].M"), 0);
  ASSERT_EQ(tagname_parse(p.r, "X"), 0);
  EXPECT_STREQ(p.r->node, "");
  EXPECT_STREQ(p.r->subs, "");
  EXPECT_STREQ(p.r->member, "");
  tagname_free(nullptr);
  tagname_free(&dead);  // ignored: not a live record
  EXPECT_EQ(tagname_open_ct(nullptr, "."), 9);
  EXPECT_EQ(tagname_open_ct(&f, nullptr), 9);
}

class ObjectTable : public ::testing::Test {
 protected:
  void open() { ASSERT_EQ(tagname_open_ct(&f, dir.path().c_str()), KVCM_OK); }
  void TearDown() override {
    if (f.state) kvcm_close(&f);
  }
  // The lookup of text: its code, and the tag reference (or the untouched marker).
  std::pair<int, uint32_t> lookup(const std::string& text) {
    Parsed p;
    int rc = tagname_parse(p.r, text.c_str());
    if (rc != 0) return {rc, 0};
    uint32_t tag = 0xDEADBEEFu;
    rc = tagname_lookup(p.r, &f, &tag);
    return {rc, tag};
  }
  TempDir dir;
  KVCM_FILE f{};
};

TEST_F(ObjectTable, OpenChecksTheFirstTable) {
  EXPECT_EQ(tagname_open_ct(&f, dir.path().c_str()), 1);
  ctgen::CtFile bad(0x200);
  bad.table(1, "OBJECT").fields("name:char[32] rest:bytes[128]").row({"A"});
  bad.write(dir / "ct/object.ct");
  EXPECT_EQ(tagname_open_ct(&f, dir.path().c_str()), 11);
  EXPECT_EQ(f.state, nullptr);  // closed again
  ctgen::parse("magic \"XY\"\n").write(dir / "ct/object.ct");
  EXPECT_EQ(tagname_open_ct(&f, dir.path().c_str()), 7);
  ctgen::parse("version 0x300\n").write(dir / "ct/object.ct");
  EXPECT_EQ(tagname_open_ct(&f, dir.path().c_str()), 10);
  EXPECT_EQ(f.state, nullptr);
}

TEST_F(ObjectTable, ElementOffsetsAreRowMajor) {
  const uint32_t base = tagref(12, 100);
  write_objects(dir.path(), {{"CUBE", "[4][3][5]", base}, {"LEVEL", "[10][5]", base}, {"SCALAR", "", base}, {"VEC", "[7]", base}});
  open();
  // Every element of the cube, in the order a row-major walk visits them.
  uint32_t expect = 0;
  for (int a = 0; a < 4; a++)
    for (int b = 0; b < 3; b++)
      for (int c = 0; c < 5; c++, expect++) {
        auto [rc, tag] = lookup("CUBE[" + std::to_string(a) + "][" + std::to_string(b) + "][" + std::to_string(c) + "]");
        ASSERT_EQ(rc, 0) << a << b << c;
        EXPECT_EQ(tag, base + (expect << 16)) << a << b << c;
      }
  struct Case {
    const char* text;
    int code;
    uint32_t offset;
  } cases[] = {
      {"LEVEL[2][3]", 0, 13},   {"LEVEL[9][4]", 0, 49},  {"LEVEL[0][0]", 0, 0},
      {"LEVEL[2][5]", -11, 0},  {"LEVEL[10][0]", -11, 0}, {"LEVEL[2]", -10, 0},
      {"LEVEL", -10, 0},        {"LEVEL[1][2][3]", -10, 0}, {"SCALAR", 0, 0},
      {"SCALAR[0]", -10, 0},    {"VEC[6]", 0, 6},        {"VEC[7]", -11, 0},
      {"CUBE[3][2][4]", 0, 59}, {"CUBE[0][3][0]", -11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [rc, tag] = lookup(c.text);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(tag, c.code == 0 ? base + (c.offset << 16) : 0xDEADBEEFu);
  }
}

TEST_F(ObjectTable, DeclaredDimensionsFromTheFileAreBounded) {
  write_objects(dir.path(),
                {{"BIG", "[65535]", tagref(1, 0)},
                 {"HIGH", "[100]", tagref(1, 0xFFF0)},
                 {"HUGE", "[99999999999999999999][2]", tagref(1, 0)},
                 {"ODD", "10 x 5", tagref(1, 0)},
                 {"WIDE", "[2][65534]", tagref(1, 0)},
                 {"WIDER", "[65534][65534][65534]", tagref(1, 0)},
                 {"ZERO", "[0]", tagref(1, 0)}});
  open();
  struct Case {
    const char* text;
    int code;
    uint32_t tag;
  } cases[] = {
      {"BIG[1]", -11, 0},                       // a declared size above 65534
      {"HIGH[15]", 0, tagref(1, 0xFFFF)},       // the last index the half holds
      {"HIGH[16]", -11, 0},                     // the element would overflow the index half
      {"HUGE[0][1]", -11, 0},
      {"ODD[2][3]", 0, tagref(1, 13)},          // digits are read wherever they stand
      {"WIDE[1][1]", -11, 0},                   // an offset above 65534
      {"WIDE[0][65533]", 0, tagref(1, 65533)},
      {"WIDER[1][0][0]", -11, 0},
      {"WIDER[0][0][7]", 0, tagref(1, 7)},
      {"ZERO[0]", -11, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [rc, tag] = lookup(c.text);
    EXPECT_EQ(rc, c.code);
    EXPECT_EQ(tag, c.code == 0 ? c.tag : 0xDEADBEEFu);
  }
}

// Two tables of sorted names; every name and many absent ones are looked up and compared with a
// linear scan of all records.
TEST_F(ObjectTable, LookupsAgreeWithALinearScan) {
  std::vector<std::string> names;
  std::mt19937 rng(20261215);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$@";
  for (int i = 0; i < 400; i++) {
    std::string n(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_"[rng() % 27]);
    size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; k++) n += alphabet[rng() % 39];
    if (i % 5 == 0) n = "PLC" + std::to_string(rng() % 4) + ":" + n;
    if (i % 7 == 0) n += ".HI";
    names.push_back(n);
  }
  names.push_back(std::string(32, 'Z'));  // a name filling its field, unterminated
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<Obj> objs;
  for (size_t i = 0; i < names.size(); i++) objs.push_back({names[i], "", tagref(uint16_t(i + 1), uint16_t(i))});
  size_t split = names.size() / 3;  // the first table ends well before the middle
  write_objects(dir.path(), objs, {split});
  open();

  std::vector<std::string> keys = names;
  for (const std::string& n : names) {
    keys.push_back(n + "0");                                    // just after a name
    keys.push_back(n.substr(0, n.size() - 1));                  // just before
  }
  keys.push_back("AAAA");  // below most names of the first table
  keys.push_back("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  size_t checked = 0;
  for (const std::string& k : keys) {
    Parsed p;
    if (tagname_parse(p.r, k.c_str()) != 0) continue;
    std::string canon = (p.r->node[0] ? std::string(p.r->node) + ":" : "") + p.r->name +
                        (p.r->member[0] ? std::string(".") + p.r->member : "");
    auto it = std::find_if(objs.begin(), objs.end(), [&](const Obj& o) { return o.name == canon; });
    uint32_t tag = 0xDEADBEEFu;
    int rc = tagname_lookup(p.r, &f, &tag);
    SCOPED_TRACE(k);
    if (it == objs.end()) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(tag, 0xDEADBEEFu);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(tag, it->ref);
    }
    checked++;
  }
  EXPECT_GT(checked, names.size() * 2);
}

TEST_F(ObjectTable, TheTwoTablesOfTheExample) {
  std::vector<Obj> objs;
  for (char c = 'A'; c <= 'Z'; c++) objs.push_back({std::string(1, c), "", tagref(uint16_t(c), 0)});
  write_objects(dir.path(), objs, {13}, 0x200);  // A..M, then N..Z
  open();
  EXPECT_EQ(lookup("M"), std::make_pair(0, tagref('M', 0)));
  EXPECT_EQ(lookup("P"), std::make_pair(0, tagref('P', 0)));
  EXPECT_EQ(lookup("A"), std::make_pair(0, tagref('A', 0)));
  EXPECT_EQ(lookup("_"), std::make_pair(-1, 0xDEADBEEFu));   // after every name
  EXPECT_EQ(lookup("AA"), std::make_pair(-1, 0xDEADBEEFu));  // within the first table's range
  EXPECT_EQ(lookup("$"), std::make_pair(-1, 0xDEADBEEFu));   // below every name
}

TEST_F(ObjectTable, EveryTableIsChecked) {
  struct Case {
    const char* what;
    uint32_t second_rec_size;  // of the table that holds the key
    uint32_t second_count;
  } cases[] = {
      {"records larger than the buffer", 200, 3},
      {"records smaller", 120, 3},
      {"an empty table", 170, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctgen::CtFile file(0x300);
    auto& t0 = object_table(file, 1);
    t0.row({"ALPHA", ctgen::Value::bytes({}), "", tagref(1, 1)});
    auto& t1 = file.table(2, "OBJECT2");
    if (c.second_rec_size == 170) t1.fields("name:char[32] rest:bytes[108] dims:char[26] ref:u32");
    else t1.fields("name:char[32] rest:bytes[" + std::to_string(c.second_rec_size - 32) + "]");
    for (uint32_t i = 0; i < c.second_count; i++) t1.row({std::string("OMEGA") + char('0' + i)});
    file.write(dir / "ct/object.ct");
    if (f.state) kvcm_close(&f);
    open();
    EXPECT_EQ(lookup("OMEGA1"), std::make_pair(-1, 0xDEADBEEFu));
    EXPECT_EQ(lookup("ALPHA"), std::make_pair(0, tagref(1, 1)));
  }
}

TEST_F(ObjectTable, AShortFileIsNotFound) {
  std::vector<Obj> objs;
  for (int i = 0; i < 20; i++) objs.push_back({"T" + std::to_string(10 + i), "", tagref(1, uint16_t(i))});
  ctgen::CtFile file(0x300);
  auto& t = object_table(file, 1);
  for (const Obj& o : objs) t.row({o.name, ctgen::Value::bytes({}), o.dims, o.ref});
  file.truncate(file.data_offset(0) + 170 * 10);  // the last record, read first, is missing
  file.write(dir / "ct/object.ct");
  open();
  EXPECT_EQ(lookup("T12"), std::make_pair(-1, 0xDEADBEEFu));
}

}  // namespace

}  // namespace kvtagname_test
