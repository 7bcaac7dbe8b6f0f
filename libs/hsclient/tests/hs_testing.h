// Test helpers of the historian client library: data areas built from column lists, and
// typed access to their values.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hsda.h"

namespace hstest {

using Bytes = std::vector<uint8_t>;

// The four numbers are copied unchanged into an HS_COL. length is in bytes and is also the step
// from one row to the next, so it has to fit the type: 2 for put_i16, 4 for put_i32, 8 for
// put_f64.
struct ColDef {
  int16_t type, length, code, fourth;
  const char* name;
};

// An area with the given columns and `rows` rows of storage (none when rows is 0).
inline HS_DA* make_area(const std::vector<ColDef>& cols, int rows) {
  HS_DA* da = hs_da_new(int(cols.size()));
  for (size_t i = 0; i < cols.size(); i++) {
    HS_COL& c = da->col[i];
    c.type = cols[i].type;
    c.length = cols[i].length;
    c.code = cols[i].code;
    c.fourth = cols[i].fourth;
    hs_da_set_name(da, int(i), cols[i].name);
  }
  // An area made with 0 rows serves for comparing columns only; the put and get helpers below need
  // row storage.
  if (rows) {
    EXPECT_EQ(hs_da_alloc_rows(da, rows), 0);
  }
  return da;
}

// The row storage is reached through the descriptor, so it has to go first.
inline void drop(HS_DA* da) {
  hs_da_free_data(da);
  hs_da_free(da);
}

// Values of a column lie back to back: with length 8, row 3 starts at byte 24. Neither index is
// checked.
inline uint8_t* val(HS_DA* da, int col, int row) { return da->col[col].data + size_t(row) * size_t(da->col[col].length); }
// The copy avoids an unaligned access. Indicator 0 marks the value as present and so undoes an
// earlier put_null.
inline void put_i16(HS_DA* da, int col, int row, int16_t v) {
  std::memcpy(val(da, col, row), &v, 2);
  da->col[col].ind[row] = 0;
}
inline void put_i32(HS_DA* da, int col, int row, int32_t v) {
  std::memcpy(val(da, col, row), &v, 4);
  da->col[col].ind[row] = 0;
}
inline void put_f64(HS_DA* da, int col, int row, double v) {
  std::memcpy(val(da, col, row), &v, 8);
  da->col[col].ind[row] = 0;
}
// Clearing the whole field first keeps the rest of a longer earlier text out. A text that fills
// the field has no NUL: "abcdef" in length 4 is stored as "abcd", which get_text reads back by
// stopping at the length.
inline void put_text(HS_DA* da, int col, int row, const char* s) {
  std::memset(val(da, col, row), 0, size_t(da->col[col].length));
  std::memcpy(val(da, col, row), s, std::min(std::strlen(s), size_t(da->col[col].length)));
  da->col[col].ind[row] = 0;
}
// Only the indicator changes; the bytes of the value stay as they were.
inline void put_null(HS_DA* da, int col, int row) { da->col[col].ind[row] = -1; }
inline int16_t get_i16(HS_DA* da, int col, int row) {
  int16_t v;
  std::memcpy(&v, val(da, col, row), 2);
  return v;
}
inline int32_t get_i32(HS_DA* da, int col, int row) {
  int32_t v;
  std::memcpy(&v, val(da, col, row), 4);
  return v;
}
inline double get_f64(HS_DA* da, int col, int row) {
  double v;
  std::memcpy(&v, val(da, col, row), 8);
  return v;
}
inline std::string get_text(HS_DA* da, int col, int row) {
  return std::string(reinterpret_cast<char*>(val(da, col, row)), strnlen(reinterpret_cast<char*>(val(da, col, row)), size_t(da->col[col].length)));
}


// Whether two areas have the same columns (and, over `rows` rows, the same values and indicators).
inline ::testing::AssertionResult same_area(HS_DA* a, HS_DA* b, int rows = 0, int a_first = 0, int b_first = 0) {
  if (!a || !b) return ::testing::AssertionFailure() << "missing area";
  if (a->ncols != b->ncols) return ::testing::AssertionFailure() << a->ncols << " columns against " << b->ncols;
  for (int i = 0; i < a->ncols; i++) {
    const HS_COL& x = a->col[i];
    const HS_COL& y = b->col[i];
    if (x.type != y.type || x.length != y.length || x.code != y.code || x.fourth != y.fourth)
      return ::testing::AssertionFailure() << "column " << i << " differs";
    // A column without a name equals one with an empty name.
    if (std::string(x.name ? x.name : "") != std::string(y.name ? y.name : ""))
      return ::testing::AssertionFailure() << "name of column " << i << " differs";
    // a_first and b_first let a block of rows in one area be compared with the same rows at
    // another place in the other.
    for (int r = 0; r < rows; r++) {
      int16_t ix = x.ind[a_first + r], iy = y.ind[b_first + r];
      if (ix != iy) return ::testing::AssertionFailure() << "indicator " << i << "/" << r << ": " << ix << " " << iy;
      // Both are null here, so whatever bytes lie in the two fields does not matter.
      if (ix < 0) continue;
      size_t n = size_t(x.length);
      const uint8_t* vx = x.data + size_t(a_first + r) * n;
      const uint8_t* vy = y.data + size_t(b_first + r) * n;
      // Texts are compared up to their NUL and without the last byte of the field; other types
      // byte for byte, so 0.0 and -0.0 count as different.
      if (x.type == HS_T_TEXT ? std::strncmp((const char*)vx, (const char*)vy, n - 1) != 0 : std::memcmp(vx, vy, n) != 0)
        return ::testing::AssertionFailure() << "value " << i << "/" << r << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace hstest
