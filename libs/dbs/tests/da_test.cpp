// Typed values of data areas, in-process: column definitions, conversions between numbers and
// texts in both directions (with the integer ranges held), nulls and copies, out-of-range access,
// name lists and the builders over an area, column maps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "kvdbs.h"

namespace da_test {

namespace {

struct Area {
  HS_DA* da;
  explicit Area(int n) : da(dbs_new_cols(n)) {}
  ~Area() { dbs_free_cols(da, 1); }
};

struct DefCase {
  int type, code, length;
  int want_length, want_fourth;
};

TEST(DbsArea, DefineColumnLengthsByType) {
  const DefCase cases[] = {
      {HS_T_INT16, 51, 99, 2, 0}, {HS_T_SHORT, 51, 0, 2, 0}, {HS_T_DOUBLE, 51, 3, 8, 0}, {HS_T_LONG, 51, 1, 4, 0},
      {HS_T_TEXT, 50, 10, 11, 10}, {HS_T_TEXT, 52, 14, 14, 14},
  };
  for (const DefCase& k : cases) {
    Area a(1);
    ASSERT_EQ(dbs_define_col(a.da, 0, k.type, k.code, k.length, "C"), 0);
    EXPECT_EQ(a.da->col[0].length, k.want_length) << k.type << "/" << k.code;
    EXPECT_EQ(a.da->col[0].fourth, k.want_fourth);
    EXPECT_EQ(a.da->col[0].code, k.code);
    EXPECT_STREQ(a.da->col[0].name, "C");
  }
  Area a(2);
  EXPECT_EQ(dbs_define_col(a.da, 0, 5, 51, 4, "X"), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
  EXPECT_EQ(dbs_define_col(a.da, 2, HS_T_LONG, 51, 4, "X"), -1);
  EXPECT_EQ(dbs_define_col(a.da, -1, HS_T_LONG, 51, 4, "X"), -1);
  EXPECT_EQ(dbs_define_col(a.da, 0, HS_T_TEXT, 50, 0, "X"), -1);
  EXPECT_EQ(dbs_define_col(a.da, 0, HS_T_LONG, 51, 4, nullptr), 0);
  EXPECT_EQ(a.da->col[0].name, nullptr);
  EXPECT_EQ(dbs_new_cols(0x8000), nullptr);
  EXPECT_EQ(dbs_new_cols(-1), nullptr);
}

// One area with a column of every kind and three rows.
class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    da = dbs_new_cols(5);
    dbs_define_col(da, 0, HS_T_INT16, 51, 2, "S");
    dbs_define_col(da, 1, HS_T_LONG, 51, 4, "L");
    dbs_define_col(da, 2, HS_T_DOUBLE, 51, 8, "D");
    dbs_define_col(da, 3, HS_T_TEXT, 50, 10, "T");
    dbs_define_col(da, 4, HS_T_TEXT, 50, 3, "U");
    ASSERT_EQ(dbs_alloc_rows(da, 3), 0);
  }
  void TearDown() override { dbs_free_cols(da, 1); }
  std::string text(int col, int row, int size = 64) {
    char b[64];
    return dbs_get_text(da, col, row, b, size) ? b : "<null>";
  }
  HS_DA* da = nullptr;
};

struct PutCase {
  int col;
  const char* in;      // put as text (null: put null)
  double num;          // used when in is "#"
  std::string text;    // read back as text
  double value;        // read back as a double
};

TEST_F(Values, ConversionsBothWays) {
  const PutCase cases[] = {
      {0, "2.9", 0, "2", 2},           {0, "-2.9", 0, "-2", -2},
      {0, "#", 2.9, "2", 2},           {0, "#", -2.9, "-2", -2},
      {0, "1e10", 0, "32767", 32767},  {0, "#", -1e10, "-32768", -32768},   // held to the type's range
      {1, "#", 1e12, "2147483647", 2147483647.0}, {1, "-3000000000", 0, "-2147483648", -2147483648.0},
      {1, "nan", 0, "0", 0},           {1, "#", NAN, "0", 0},
      {1, "abc", 0, "0", 0},           {1, "  12xyz", 0, "12", 12},
      {2, "#", 1.5, "1.5", 1.5},       {2, "#", 123456789.0, "1.2345679e+08", 123456789.0},
      {2, "0.1", 0, "0.1", 0.1},
      {3, "ABCDEFGHIJKLMNO", 0, "ABCDEFGHIJ", 0},   // 15 characters into a text of 10
      {3, "12.5", 0, "12.5", 12.5},    {3, "#", 2.0 / 3, "0.66666667", 0.66666667},
      {4, "#", 123456.0, "123", 123},  // "%.8g" cut to the column
      {3, nullptr, 0, "", 0},          {1, nullptr, 0, "", 0},
  };
  for (const PutCase& k : cases) {
    SCOPED_TRACE(std::string(da->col[k.col].name) + " " + (k.in ? k.in : "null") + " " + std::to_string(k.num));
    if (k.in && std::strcmp(k.in, "#") == 0) dbs_put_double(da, k.col, 1, k.num);
    else dbs_put_text(da, k.col, 1, k.in);
    EXPECT_EQ(da->col[k.col].ind[1], k.in ? 0 : -1);
    EXPECT_EQ(text(k.col, 1), k.text);
    EXPECT_DOUBLE_EQ(dbs_get_double(da, k.col, 1), k.value);
  }
  // The buffer size counts the NUL.
  dbs_put_text(da, 3, 0, "ABCDEFGH");
  EXPECT_EQ(text(3, 0, 5), "ABCD");
  EXPECT_EQ(text(3, 0, 1), "");
  char b[4];
  EXPECT_EQ(dbs_get_text(da, 3, 0, b, 0), nullptr);
}

TEST_F(Values, NullsCopiesAndRawBytes) {
  dbs_put_double(da, 1, 0, 77);
  dbs_put_text(da, 3, 0, "PUMP");
  // A null source makes the target null: it reads 0 and an empty text.
  dbs_put_text(da, 2, 2, nullptr);
  dbs_copy_value(da, 1, 0, da, 2, 2);
  EXPECT_EQ(da->col[1].ind[0], -1);
  EXPECT_EQ(dbs_get_double(da, 1, 0), 0);
  EXPECT_EQ(text(1, 0), "");
  // Texts go as texts, numbers as numbers, across kinds.
  dbs_copy_value(da, 4, 1, da, 3, 0);
  EXPECT_EQ(text(4, 1), "PUM");
  dbs_put_double(da, 2, 0, 41.75);
  dbs_copy_value(da, 0, 1, da, 2, 0);
  EXPECT_EQ(text(0, 1), "41");
  dbs_copy_value(da, 3, 1, da, 2, 0);
  EXPECT_EQ(text(3, 1), "41.75");
  // From a missing area, a bad column or a column without storage: null.
  dbs_put_double(da, 1, 2, 5);
  dbs_copy_value(da, 1, 2, nullptr, 0, 0);
  EXPECT_EQ(da->col[1].ind[2], -1);
  HS_DA* bare = dbs_new_cols(1);
  dbs_define_col(bare, 0, HS_T_LONG, 51, 4, "X");
  dbs_put_double(da, 1, 2, 5);
  dbs_copy_value(da, 1, 2, bare, 0, 0);
  EXPECT_EQ(da->col[1].ind[2], -1);
  dbs_free_cols(bare, 1);
  // Raw bytes.
  int32_t v = 123456;
  dbs_put_raw(da, 1, 1, &v, 4);
  int32_t back = 0;
  EXPECT_NE(dbs_get_raw(da, 1, 1, &back, 4), nullptr);
  EXPECT_EQ(back, 123456);
  dbs_put_raw(da, 3, 1, "0123456789ABC", 13);  // a text's last copied byte is its NUL
  EXPECT_EQ(text(3, 1), "0123456789");
  dbs_put_raw(da, 1, 1, nullptr, 4);
  back = 9;
  dbs_get_raw(da, 1, 1, &back, 4);
  EXPECT_EQ(back, 0);
  EXPECT_EQ(da->col[1].ind[1], -1);
  // A whole row null.
  dbs_null_row(da, 0);
  for (int c = 0; c < 5; c++) EXPECT_EQ(da->col[c].ind[0], -1);
}

TEST_F(Values, OutOfRangeAccessDoesNothing) {
  dbs_put_double(da, 1, 0, 5);
  const int bad[][2] = {{-1, 0}, {5, 0}, {1, -1}, {1, 3}, {1, 32767}, {32767, 0}};
  for (auto& cr : bad) {
    dbs_put_double(da, cr[0], cr[1], 1);
    dbs_put_text(da, cr[0], cr[1], "1");
    dbs_put_raw(da, cr[0], cr[1], "x", 1);
    EXPECT_EQ(dbs_get_double(da, cr[0], cr[1]), 0);
    char b[8] = "x";
    EXPECT_EQ(dbs_get_text(da, cr[0], cr[1], b, sizeof b), nullptr);
    EXPECT_STREQ(b, "");
    EXPECT_EQ(dbs_get_raw(da, cr[0], cr[1], b, sizeof b), nullptr);
  }
  dbs_null_row(da, 3);
  dbs_null_row(da, -1);
  EXPECT_EQ(dbs_get_double(da, 1, 0), 5);
  EXPECT_EQ(dbs_get_double(nullptr, 0, 0), 0);
  // Without storage nothing is read or written.
  EXPECT_EQ(dbs_drop_rows(da), 5);
  dbs_put_double(da, 1, 0, 5);
  EXPECT_EQ(dbs_get_double(da, 1, 0), 0);
  EXPECT_EQ(dbs_alloc_rows(da, 0), 0);
  EXPECT_EQ(dbs_alloc_rows(da, -1), -1);
  EXPECT_EQ(dbs_alloc_rows(da, 2), 0);
  EXPECT_EQ(da->cap, 2);
}

TEST(DbsArea, NameListsAndBuildersOverAnArea) {
  Area a(3);
  dbs_define_col(a.da, 0, HS_T_LONG, 51, 4, "ID");
  dbs_define_col(a.da, 1, HS_T_TEXT, 50, 16, "NAME");
  dbs_define_col(a.da, 2, HS_T_DOUBLE, 51, 8, "VAL");
  char out[80];
  EXPECT_EQ(dbs_col_names(a.da, 3, nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "ID,NAME,VAL");
  EXPECT_EQ(dbs_col_names(a.da, 9, nullptr, out, sizeof out), 0);  // stops at the column count
  EXPECT_STREQ(out, "ID,NAME,VAL");
  const int16_t idx[] = {2, 7, 0, -1};
  EXPECT_EQ(dbs_col_names(a.da, 4, idx, out, sizeof out), 0);
  EXPECT_STREQ(out, "VAL,ID");
  EXPECT_EQ(dbs_col_names(a.da, 3, nullptr, out, 8), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_Q2LONG);
  EXPECT_EQ(dbs_find_col(a.da, "NAME"), 1);
  EXPECT_EQ(dbs_find_col(a.da, "name"), -1);
  EXPECT_EQ(dbs_build_insert_cols(a.da, "TL_LOG", 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "LOG INTO TL_LOG (ID,NAME,VAL) VALUES (?,?,?)");
  EXPECT_EQ(dbs_build_insert_cols(a.da, "TL_LOG", 1, out, sizeof out), 0);
  EXPECT_STREQ(out, "INSERT INTO TL_LOG (ID,NAME,VAL) VALUES (?,?,?)");
  EXPECT_EQ(dbs_build_register_cols(a.da, "TL_LOG", out, sizeof out), 0);
  EXPECT_STREQ(out, "REGISTER FOR LOG TL_LOG ID,NAME,VAL");
  // A column name from a configuration file that is no identifier stops the build.
  dbs_define_col(a.da, 1, HS_T_TEXT, 50, 16, "NAME) VALUES (1);--");
  EXPECT_EQ(dbs_build_insert_cols(a.da, "TL_LOG", 1, out, sizeof out), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
  // Shared column descriptions.
  Area p(1);
  EXPECT_EQ(dbs_share_col(p.da, 0, a.da, 2), 0);
  EXPECT_EQ(p.da->col[0].type, HS_T_DOUBLE);
  EXPECT_EQ(p.da->col[0].length, 8);
  dbs_clear_error();
  EXPECT_EQ(dbs_share_col(p.da, 1, a.da, 0), 0);
  EXPECT_EQ(dbs_get_errcode(), DBE_INVARG);
}

TEST(DbsArea, ColumnMapPairsByName) {
  auto area = [](std::initializer_list<std::pair<const char*, int>> cols) {
    HS_DA* da = dbs_new_cols(int(cols.size()));
    int i = 0;
    for (auto& [name, len] : cols) {
      if (len > 0) dbs_define_col(da, i++, HS_T_TEXT, 50, len, name);
      else dbs_define_col(da, i++, -len, 51, 0, name);
    }
    return da;
  };
  // a = {A, B, C}, b = {B, D}: four pairs.
  HS_DA* a = area({{"A", -4}, {"B", -4}, {"C", -4}});
  HS_DA* b = area({{"B", -4}, {"D", -4}});
  DBS_COLMAP* m = dbs_col_map(a, b);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->n, 4);
  const DBS_COLPAIR want[] = {{0, -1, -1}, {1, 0, 0}, {2, -1, -1}, {-1, 1, -1}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(m->pair[i].a, want[i].a) << i;
    EXPECT_EQ(m->pair[i].b, want[i].b) << i;
    EXPECT_EQ(m->pair[i].code, want[i].code) << i;
  }
  dbs_col_map_free(m);
  dbs_free_cols(a, 1);
  dbs_free_cols(b, 1);
  // Differences: type, text length.
  a = area({{"X", -4}, {"N", 20}, {"Y", -2}});
  b = area({{"X", -2}, {"N", 30}, {"Y", -2}});
  m = dbs_col_map(a, b);
  ASSERT_EQ(m->n, 3);
  EXPECT_EQ(m->pair[0].code, DBS_MAP_TYPE);
  EXPECT_EQ(m->pair[1].code, DBS_MAP_LENGTH);
  EXPECT_EQ(m->pair[2].code, DBS_MAP_SAME);
  dbs_col_map_free(m);
  dbs_free_cols(a, 1);
  dbs_free_cols(b, 1);
  EXPECT_EQ(dbs_col_map_new(0), nullptr);
}

}  // namespace

}  // namespace da_test
