// Data areas on the wire: descriptor lists, rows with nulls, cut and over-long texts, flags of
// replies, the row limit of one message, and received rows that do not fit the area or the body.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hs_testing.h"

namespace da_test {

namespace {

using namespace hstest;

const std::vector<ColDef> MIXED = {
    {HS_T_SHORT, 2, 0, 0, "ID"},
    {HS_T_LONG, 4, 0, 0, "COUNT"},
    {HS_T_DOUBLE, 8, 51, 2, "VALUE"},
    {HS_T_TEXT, 11, HS_CODE_TEXT, 10, "NAME"},
};

Bytes encode_rows(HS_DA* da, int first, int* n) {
  Bytes buf(1 << 20);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  EXPECT_EQ(hs_da_put_rows(&w, da, first, n), 0);
  buf.resize(w.len);
  return buf;
}

TEST(HsDataArea, StorageAndBoundColumns) {
  HS_DA* da = make_area(MIXED, 0);
  EXPECT_EQ(da->cap, 1);
  EXPECT_EQ(da->used, 0);
  EXPECT_EQ(hs_da_count_bound(da, nullptr), 0);  // nothing bound before storage
  ASSERT_EQ(hs_da_alloc_rows(da, 5), 0);
  EXPECT_EQ(da->cap, 5);
  EXPECT_EQ(da->used, 1);
  int bytes;
  EXPECT_EQ(hs_da_count_bound(da, &bytes), 4);
  EXPECT_EQ(bytes, 32);
  int32_t size, per;
  EXPECT_EQ(hs_da_row_size(da, &size, &per), 4);
  EXPECT_EQ(size, 2 + 4 + 8 + 11 + 4);
  EXPECT_EQ(per, int32_t(614400 / 29));
  for (int c = 0; c < 4; c++)
    for (int i = 0; i < da->col[c].length * 5; i++) ASSERT_EQ(da->col[c].data[i], 0);
  ASSERT_EQ(hs_da_alloc_rows(da, 2), 0);  // replaces the storage
  EXPECT_EQ(da->cap, 2);
  EXPECT_EQ(hs_da_alloc_rows(da, 0), -1);
  EXPECT_EQ(hs_da_alloc_rows(da, 32768), -1);
  EXPECT_EQ(hs_da_alloc_rows(nullptr, 1), -1);
  drop(da);

  HS_DA* empty = hs_da_new(0);
  EXPECT_EQ(hs_da_row_size(empty, &size, &per), 0);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(per, 24576);
  hs_da_free(empty);
  EXPECT_EQ(hs_da_new(-1), nullptr);
  EXPECT_EQ(hs_da_new(32768), nullptr);
}

TEST(HsDataArea, RowsWithNullsAndTextsRoundTrip) {
  HS_DA* out = make_area(MIXED, 4);
  out->used = 4;
  put_i16(out, 0, 0, -7);
  put_i32(out, 1, 0, 123456789);
  put_f64(out, 2, 0, 2.5);
  put_text(out, 3, 0, "pump 1");
  for (int c = 0; c < 4; c++) put_null(out, c, 1);  // all null
  put_i16(out, 0, 2, 32767);
  put_null(out, 1, 2);
  put_f64(out, 2, 2, -1e300);
  put_text(out, 3, 2, "");
  put_i16(out, 0, 3, 1);
  put_i32(out, 1, 3, -1);
  put_null(out, 2, 3);
  put_text(out, 3, 3, "0123456789ABCDE");  // 15 characters in 11 bytes: no NUL inside the value

  int n;
  Bytes rows = encode_rows(out, 0, &n);
  EXPECT_EQ(n, 4);
  // Row 1 is four zero flags only; row 3's text goes as its first 10 characters and a NUL.
  EXPECT_EQ(rows.size(), size_t((4 + 2 + 4 + 8 + 7) + 4 + (4 + 2 + 8 + 1) + (4 + 2 + 4 + 11)));
  const char* tail = reinterpret_cast<const char*>(rows.data() + rows.size() - 11);
  EXPECT_EQ(std::string(tail, 11), std::string("0123456789\0", 11));

  HS_DA* in = make_area(MIXED, 4);
  for (int c = 0; c < 4; c++) std::memset(in->col[c].data, 0xEE, size_t(in->col[c].length) * 4);  // stale values
  HS_RD r;
  hs_rd_init(&r, rows.data(), uint32_t(rows.size()));
  ASSERT_EQ(hs_da_get_rows(in, &r, 4, 0), 4);
  EXPECT_EQ(hs_rd_left(&r), 0u);
  EXPECT_EQ(get_i16(in, 0, 0), -7);
  EXPECT_EQ(get_i32(in, 1, 0), 123456789);
  EXPECT_EQ(get_f64(in, 2, 0), 2.5);
  EXPECT_EQ(get_text(in, 3, 0), "pump 1");
  for (int c = 0; c < 4; c++) {
    EXPECT_EQ(in->col[c].ind[1], -1);
    for (int i = 0; i < in->col[c].length; i++) EXPECT_EQ(val(in, c, 1)[i], 0) << "a null value is zero bytes";
  }
  EXPECT_EQ(get_i16(in, 0, 2), 32767);
  EXPECT_EQ(in->col[1].ind[2], -1);
  EXPECT_EQ(get_f64(in, 2, 2), -1e300);
  EXPECT_EQ(in->col[3].ind[2], 0);
  EXPECT_EQ(get_text(in, 3, 2), "");
  EXPECT_EQ(get_i32(in, 1, 3), -1);
  EXPECT_EQ(in->col[2].ind[3], -1);
  EXPECT_EQ(get_text(in, 3, 3), "0123456789");
  drop(out);
  drop(in);
}

TEST(HsDataArea, ShortTextColumnCutsToItsLength) {
  // A column of length 10 holding 15 characters sends its first 9 and a NUL.
  HS_DA* da = make_area({{HS_T_TEXT, 10, HS_CODE_TEXT, 9, "T"}}, 1);
  std::memcpy(da->col[0].data, "ABCDEFGHIJ", 10);
  da->col[0].ind[0] = 0;
  int n;
  Bytes rows = encode_rows(da, 0, &n);
  EXPECT_EQ(rows, (Bytes{1, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 0}));
  drop(da);
}

// Flags of reply rows: 0 null, 3 not sent, k a value with indicator k - 1 (0 for non-texts);
// received texts longer than their column are cut to it.
TEST(HsDataArea, ReplyFlagsAndOverlongTexts) {
  HS_DA* da = make_area({{HS_T_LONG, 4, 0, 0, "N"}, {HS_T_TEXT, 6, HS_CODE_TEXT, 5, "T"}}, 2);
  put_i32(da, 0, 1, 4711);
  put_text(da, 1, 1, "keep");
  da->col[1].ind[1] = 9;
  Bytes rows = {
      // row 0: a value cut short (flag 2) and an over-long text
      2, 2, 0x01, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0,
      // row 1: not sent, then flag 7 on the text
      3, 7, 'x', 'y', 0,
  };
  HS_RD r;
  hs_rd_init(&r, rows.data(), uint32_t(rows.size()));
  ASSERT_EQ(hs_da_get_rows(da, &r, 2, 0), 2);
  EXPECT_EQ(hs_rd_left(&r), 0u);
  EXPECT_EQ(get_i32(da, 0, 0), 1);
  EXPECT_EQ(da->col[0].ind[0], 0);     // a non-text value reads indicator 0
  EXPECT_EQ(get_text(da, 1, 0), "abcde");
  EXPECT_EQ(da->col[1].ind[0], 1);
  EXPECT_EQ(get_i32(da, 0, 1), 4711);  // flag 3: left alone
  EXPECT_EQ(da->col[0].ind[1], 0);
  EXPECT_EQ(get_text(da, 1, 1), "xy");
  EXPECT_EQ(da->col[1].ind[1], 6);

  // In request rows any flag but 0 is a value: flag 3 carries one too.
  Bytes req = {3, 1, 0x02, 0, 0, 0, 'q', 0};
  hs_rd_init(&r, req.data(), uint32_t(req.size()));
  ASSERT_EQ(hs_da_get_req_rows(da, &r, 1, 1), 1);
  EXPECT_EQ(get_i32(da, 0, 1), 2);
  EXPECT_EQ(da->col[0].ind[1], 0);
  EXPECT_EQ(get_text(da, 1, 1), "q");
  drop(da);
}

// Rows are stored only where the area has room from the offset (capacity minus offset); the
// others are read past, so what follows them can still be read.
TEST(HsDataArea, ReceivedRowsNeverPassTheCapacity) {
  HS_DA* src = make_area({{HS_T_SHORT, 2, 0, 0, "A"}, {HS_T_TEXT, 5, HS_CODE_TEXT, 4, "B"}}, 6);
  src->used = 6;
  for (int i = 0; i < 6; i++) {
    put_i16(src, 0, i, int16_t(100 + i));
    put_text(src, 1, i, std::to_string(i).c_str());
  }
  int n;
  Bytes rows = encode_rows(src, 0, &n);
  rows.push_back(0xAB);  // what follows the rows
  struct Case {
    int cap, offset, count;
    int stored;   // -1: refused
  } cases[] = {
      {6, 0, 6, 6}, {5, 3, 6, 2}, {5, 0, 6, 5}, {5, 5, 6, 0}, {5, 6, 6, -1}, {5, -1, 6, -1}, {1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    HS_DA* dst = make_area({{HS_T_SHORT, 2, 0, 0, "A"}, {HS_T_TEXT, 5, HS_CODE_TEXT, 4, "B"}}, c.cap);
    HS_RD r;
    hs_rd_init(&r, rows.data(), uint32_t(rows.size()));
    int got = hs_da_get_rows(dst, &r, c.count, c.offset);
    EXPECT_EQ(got, c.stored) << c.cap << "/" << c.offset;
    if (got > 0) {
      EXPECT_EQ(get_i16(dst, 0, c.offset), 100);
      EXPECT_EQ(get_i16(dst, 0, c.offset + got - 1), 100 + got - 1);
      EXPECT_EQ(get_text(dst, 1, c.offset + got - 1), std::to_string(got - 1));
    }
    if (got >= 0 && c.count == 6) {
      uint8_t next;
      EXPECT_EQ(hs_get_u8(&r, &next), 0);
      EXPECT_EQ(next, 0xAB) << "the reader is behind every row of the message";
    }
    drop(dst);
  }
  drop(src);
}

// Rows that run past the message: refused without a byte written outside the area.
TEST(HsDataArea, MalformedRowsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    int count;
  } cases[] = {
      {"flags cut short", {1}, 1},
      {"fixed value cut short", {1, 1, 0x10, 0, 0}, 1},
      {"text without its NUL", {0, 1, 'a', 'b', 'c'}, 1},
      {"second row missing", {0, 0}, 2},
      {"count above the rows sent", {1, 0, 5, 0, 0, 0}, 3},
  };
  for (const Case& c : cases) {
    HS_DA* da = make_area({{HS_T_LONG, 4, 0, 0, "N"}, {HS_T_TEXT, 4, HS_CODE_TEXT, 3, "T"}}, 4);
    HS_RD r;
    hs_rd_init(&r, c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(hs_da_get_rows(da, &r, c.count, 0), -1) << c.what;
    EXPECT_TRUE(r.fail) << c.what;
    hs_rd_init(&r, c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(hs_da_get_req_rows(da, &r, c.count, 0), -1) << c.what;
    drop(da);
  }
}

// One EXEC request takes rows until the next could pass 614400 bytes: 1000 rows of ten full
// 100-byte texts (1010 bytes a row) go as 608 and 392.
TEST(HsDataArea, RowBatchesStopAtTheLimit) {
  std::vector<ColDef> cols(10, ColDef{HS_T_TEXT, 100, HS_CODE_TEXT, 99, "C"});
  HS_DA* da = make_area(cols, 1000);
  da->used = 1000;
  std::string full(99, 'z');
  for (int row = 0; row < 1000; row++)
    for (int c = 0; c < 10; c++) put_text(da, c, row, full.c_str());
  int32_t size, per;
  hs_da_row_size(da, &size, &per);
  EXPECT_EQ(size, 1010);
  EXPECT_EQ(per, 608);
  int n;
  Bytes first = encode_rows(da, 0, &n);
  EXPECT_EQ(n, 608);
  EXPECT_EQ(first.size(), 608u * 1010u);
  Bytes second = encode_rows(da, 608, &n);
  EXPECT_EQ(n, 392);
  EXPECT_EQ(second.size(), 392u * 1010u);
  EXPECT_EQ(encode_rows(da, 1000, &n).size(), 0u);
  EXPECT_EQ(n, 0);

  // Short texts let more rows in than rows-per-message says.
  for (int row = 0; row < 1000; row++)
    for (int c = 0; c < 10; c++) put_text(da, c, row, "short");
  encode_rows(da, 0, &n);
  EXPECT_EQ(n, 1000);
  drop(da);

  // A row larger than the limit still goes, one per request.
  std::vector<ColDef> huge(20, ColDef{HS_T_TEXT, 32767, HS_CODE_TEXT, 32766, "H"});
  HS_DA* big = make_area(huge, 3);
  big->used = 3;
  std::string t(32766, 'h');
  for (int row = 0; row < 3; row++)
    for (int c = 0; c < 20; c++) put_text(big, c, row, t.c_str());
  Bytes buf(2 << 20);
  HS_WR w;
  hs_wr_init(&w, buf.data(), uint32_t(buf.size()));
  ASSERT_EQ(hs_da_put_rows(&w, big, 0, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(w.len, 20u + 20u * 32767u);
  // A writer without room fails rather than cut a row.
  hs_wr_init(&w, buf.data(), 1000);
  EXPECT_EQ(hs_da_put_rows(&w, big, 0, &n), -1);
  drop(big);
}

TEST(HsDataArea, DescriptorListsRoundTrip) {
  HS_DA* da = make_area(MIXED, 2);
  uint8_t buf[512];
  HS_WR w;
  HS_RD r;

  // Request form: bound columns only, no names. Column 1 loses its storage and is left out.
  std::free(da->col[1].data);
  da->col[1].data = nullptr;
  hs_wr_init(&w, buf, sizeof buf);
  ASSERT_EQ(hs_da_put_descs(&w, da), 0);
  EXPECT_EQ(w.len, 2u + 3u * 8u);
  HS_DA* got;
  hs_rd_init(&r, buf, w.len);
  ASSERT_EQ(hs_da_get_descs(&r, &got, 0), 0);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->ncols, 3);
  EXPECT_EQ(got->col[1].type, HS_T_DOUBLE);
  EXPECT_EQ(got->col[1].code, 51);
  EXPECT_EQ(got->col[1].fourth, 2);
  EXPECT_EQ(got->col[2].length, 11);
  EXPECT_EQ(got->col[2].name, nullptr);
  EXPECT_EQ(got->col[0].data, nullptr);  // no storage
  hs_da_free(got);

  // Reply form: every column with its name.
  hs_wr_init(&w, buf, sizeof buf);
  ASSERT_EQ(hs_da_put_named_descs(&w, da), 0);
  hs_rd_init(&r, buf, w.len);
  ASSERT_EQ(hs_da_get_descs(&r, &got, 1), 0);
  ASSERT_EQ(got->ncols, 4);
  EXPECT_STREQ(got->col[0].name, "ID");
  EXPECT_STREQ(got->col[3].name, "NAME");
  EXPECT_EQ(got->col[1].type, HS_T_LONG);
  EXPECT_EQ(hs_rd_left(&r), 0u);
  hs_da_free(got);
  // Checked and skipped without an area.
  hs_rd_init(&r, buf, w.len);
  EXPECT_EQ(hs_da_get_descs(&r, nullptr, 1), 0);
  EXPECT_EQ(hs_rd_left(&r), 0u);
  drop(da);

  // An empty list gives no area; a text with third word 0 is adjusted.
  const uint8_t empty[] = {0, 0};
  hs_rd_init(&r, empty, 2);
  got = reinterpret_cast<HS_DA*>(1);
  EXPECT_EQ(hs_da_get_descs(&r, &got, 1), 0);
  EXPECT_EQ(got, nullptr);
  const uint8_t text0[] = {1, 0, 3, 0, 20, 0, 0, 0, 0, 0, 'C', 0};
  hs_rd_init(&r, text0, sizeof text0);
  ASSERT_EQ(hs_da_get_descs(&r, &got, 1), 0);
  EXPECT_EQ(got->col[0].length, 21);
  EXPECT_EQ(got->col[0].code, HS_CODE_TEXT);
  EXPECT_EQ(got->col[0].fourth, 20);
  hs_da_free(got);
}

TEST(HsDataArea, MalformedDescriptorListsAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
    int named;
  } cases[] = {
      {"count above the bytes", {0xFF, 0xFF, 1, 0, 2, 0, 0, 0, 0, 0}, 0},
      {"count above 32767", {0x00, 0x80}, 0},
      {"descriptor cut short", {1, 0, 1, 0, 2, 0}, 0},
      {"name without its NUL", {1, 0, 1, 0, 2, 0, 0, 0, 0, 0, 'A', 'B'}, 1},
      {"bad length in the second column",
       {2, 0, 1, 0, 2, 0, 0, 0, 0, 0, 'A', 0, 4, 0, 8, 0, 0, 0, 0, 0, 'B', 0}, 1},
      {"text of length 0", {1, 0, 3, 0, 0, 0, 50, 0, 0, 0}, 0},
      {"no count", {7}, 0},
  };
  for (const Case& c : cases) {
    HS_RD r;
    hs_rd_init(&r, c.bytes.data(), uint32_t(c.bytes.size()));
    HS_DA* got = nullptr;
    EXPECT_EQ(hs_da_get_descs(&r, &got, c.named), -1) << c.what;
    EXPECT_EQ(got, nullptr) << c.what;
    EXPECT_TRUE(r.fail) << c.what;
  }
}

}  // namespace

}  // namespace da_test
