// check_write and merge_partial without a kernel: one table of requests (element sizes 1, 2, 4
// and 8, byte orders, bit orders, bit bases, bit data sets) with the head and data they become,
// and the element after the merge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dataset.h"

namespace write_test {

namespace {

struct Case {
  const char* what;
  // The data set.
  int ds_size;
  bool ds_swap;
  // The request head and data.
  uint16_t word0, count, start, code;
  std::vector<uint8_t> data;
  // What check_write gives and leaves.
  int rc;
  uint16_t out_word0, out_count, out_code;
  std::vector<uint8_t> out_data;
  // For partial writes: the fetched element and the element after merge_partial (-1 skipped).
  std::vector<uint8_t> fetched, merged;
  int merge_rc;
};

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}
std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

constexpr uint16_t W(int size, uint16_t flags = 0) { return uint16_t(size << 12 | flags | 3); }

}  // namespace

TEST(DatasetWrite, CheckWriteAndMergePartial) {
  const uint16_t SW = DS_W0_BYTESWAP, LSB = DS_W0_BITORDER, B1 = DS_W0_BITBASE;
  const Case cases[] = {
      // Whole elements: nothing to convert.
      {"whole code", 2, false, W(2), 2, 10, DS_CODE_WHOLE, {1, 2, 3, 4}, DS_E_WHOLE, W(2), 2, DS_CODE_WHOLE, {1, 2, 3, 4}, {}, {}, 0},
      {"size 0 request", 2, false, W(0), 16, 10, 0x105, {1, 2, 3}, DS_E_WHOLE, W(0), 16, 0x105, {1, 2, 3}, {}, {}, 0},
      {"size 3", 2, false, W(3), 1, 10, 0x105, {1, 2, 3}, DS_E_ELEMSIZE, W(3), 1, 0x105, {1, 2, 3}, {}, {}, 0},
      // Whole-element codes of the request: bytes, then elements of the data set.
      {"words into words", 2, false, W(2), 2, 10, 0x600, {1, 2, 3, 4}, DS_E_WHOLE, W(2), 2, DS_CODE_WHOLE, {1, 2, 3, 4}, {}, {}, 0},
      {"bytes into longs", 4, false, W(1), 8, 10, 0x800, {1, 2, 3, 4, 5, 6, 7, 8}, DS_E_WHOLE, W(4), 2, DS_CODE_WHOLE, {1, 2, 3, 4, 5, 6, 7, 8}, {}, {}, 0},
      // Byte orders differ: the bytes of each element turn, the order of the elements stays.
      {"words swapped", 2, true, W(2), 2, 10, 0x600, {1, 2, 3, 4}, DS_E_WHOLE, W(2, SW), 2, DS_CODE_WHOLE, {2, 1, 4, 3}, {}, {}, 0},
      {"longs swapped", 4, true, W(4), 2, 10, 0x800, {1, 2, 3, 4, 5, 6, 7, 8}, DS_E_WHOLE, W(4, SW), 2, DS_CODE_WHOLE, {4, 3, 2, 1, 8, 7, 6, 5}, {}, {}, 0},
      {"long class 0x900 swapped", 4, true, W(4), 2, 10, 0x900, {1, 2, 3, 4, 5, 6, 7, 8}, DS_E_WHOLE, W(4, SW), 2, DS_CODE_WHOLE, {4, 3, 2, 1, 8, 7, 6, 5}, {}, {}, 0},
      {"one long into a double", 8, false, W(4), 1, 10, 0xB00, {7, 0, 0, 0}, DS_E_WHOLE, W(8), 1, DS_CODE_WHOLE, {0, 0, 0, 0, 0, 0, 0x1C, 0x40}, {}, {}, 0},
      // A wider request element than the data set's.
      {"long into words as bytes", 2, false, W(4), 1, 10, 0x800, {1, 2, 3, 4}, DS_E_WHOLE, W(2), 2, DS_CODE_WHOLE, {1, 2, 3, 4}, {}, {}, 0},
      // Bits: 0x105 in a word, from the most significant bit, then from the least.
      {"bit 5 msb first", 2, false, W(2), 1, 10, 0x105, {1, 0}, 0, W(2), 1, 0x105, {0x00, 0x04}, {0x11, 0x00}, {0x11, 0x04}, 0},
      {"bit 5 lsb first", 2, false, W(2, LSB), 1, 10, 0x105, {1, 0}, 0, W(2, LSB), 1, 0x105, {0x20, 0x00}, {0x00, 0x11}, {0x20, 0x11}, 0},
      {"bit 5 cleared", 2, false, W(2, LSB), 1, 10, 0x105, {0, 0}, 0, W(2, LSB), 1, 0x105, {0x00, 0x00}, {0xFF, 0xFF}, {0xDF, 0xFF}, 0},
      {"bit 5 swapped word", 2, true, W(2, LSB), 1, 10, 0x105, {1, 0}, 0, W(2, LSB | SW), 1, 0x105, {0x00, 0x20}, {0x00, 0x00}, {0x00, 0x20}, 0},
      {"bit base 1", 2, false, W(2, LSB | B1), 1, 10, 0x106, {1, 0}, 0, W(2, LSB | B1), 1, 0x106, {0x20, 0x00}, {0, 0}, {0x20, 0}, 0},
      {"bit 0 with bit base 1", 2, false, W(2, B1), 1, 10, 0x100, {1, 0}, DS_E_BITNO, W(2, B1), 1, 0x100, {1, 0}, {}, {}, 0},
      {"bit 31 of a long", 4, false, W(4, LSB), 1, 10, 0x11F, {1, 0, 0, 0}, 0, W(4, LSB), 1, 0x11F, {0, 0, 0, 0x80}, {0, 0, 0, 0}, {0, 0, 0, 0x80}, 0},
      {"bit 20 of a word set", 2, false, W(1), 1, 10, 0x114, {1}, DS_E_WIDER, W(1), 1, 0x114, {1, 0, 0, 0}, {}, {}, 0},
      {"bit 3 of a byte set", 1, false, W(1), 1, 10, 0x103, {1}, 0, W(1), 1, 0x103, {0x10}, {0x01}, {0x11}, 0},
      {"bit in an 8-byte element", 8, false, W(1, LSB), 1, 10, 0x103, {1}, 0, W(8, LSB), 1, 0x103, {8, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, -1},
      // Bytes of a word: the high byte (0x400) and the low byte (0x408).
      {"high byte from a byte", 2, false, W(1), 1, 10, 0x400, {0xAB}, 0, W(2), 1, 0x400, {0x00, 0xAB}, {0x34, 0x12}, {0x34, 0xAB}, 0},
      {"low byte", 2, false, W(2), 1, 10, 0x408, {0xCD, 0}, 0, W(2), 1, 0x408, {0xCD, 0x00}, {0x34, 0x12}, {0xCD, 0x12}, 0},
      {"high byte of a word", 2, false, W(2), 1, 10, 0x400, {0xEF, 0}, 0, W(2), 1, 0x400, {0x00, 0xEF}, {0x34, 0x12}, {0x34, 0xEF}, 0},
      {"word class partial", 4, false, W(2), 1, 10, 0x600, {0x22, 0x11}, 0, W(4), 1, 0x600, {0, 0, 0x22, 0x11}, {1, 2, 3, 4}, {1, 2, 3, 4}, -1},
      // A data set of bits takes a bit, a byte, a word, a long or 64 bits of it.
      {"bit set: byte", 0, false, W(1), 1, 10, 0x400, {0x5A}, DS_E_WHOLE, W(0), 8, DS_CODE_WHOLE, {0x5A}, {}, {}, 0},
      {"bit set: bad code", 0, false, W(1), 1, 10, 0x300, {1}, DS_E_BITSET, W(1), 1, 0x300, {1}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> body(64, 0xEE);
    DS_HEAD_REC h{c.word0, c.count, c.start, c.code};
    ds_put_head(body.data(), h);
    std::memcpy(body.data() + DS_HEAD, c.data.data(), c.data.size());
    MCI_DATASET r;
    r.elem_size = uint8_t(c.ds_size);
    r.byte_swap = c.ds_swap;
    r.tmpl_start = 10;
    r.tmpl_count = 16;
    r.msg.body = body.data();
    r.msg.size = uint16_t(body.size());
    r.msg.len = uint16_t(DS_HEAD + c.data.size());
    int rc = check_write(&r);
    ASSERT_EQ(rc, c.rc);
    DS_HEAD_REC o = ds_get_head(body.data());
    EXPECT_EQ(o.word0, c.out_word0);
    EXPECT_EQ(o.count, c.out_count);
    EXPECT_EQ(o.code, c.out_code);
    EXPECT_EQ(hex(body.data() + DS_HEAD, c.out_data.size()), hex(c.out_data));
    if (rc != 0) continue;
    EXPECT_EQ(r.msg.len, DS_HEAD + c.out_data.size());
    uint64_t v = ds_partial_value(&r);
    std::memcpy(body.data() + DS_HEAD, c.fetched.data(), c.fetched.size());
    EXPECT_EQ(merge_partial(&r, v), c.merge_rc);
    EXPECT_EQ(hex(body.data() + DS_HEAD, c.merged.size()), hex(c.merged));
  }
}

TEST(DatasetWrite, ShortOrEmptyRequestsAreRefused) {
  uint8_t body[16] = {};
  ds_put_head(body, {W(2), 4, 0, 0x600});  // 4 words announced, 2 given
  MCI_DATASET r;
  r.elem_size = 2;
  r.msg.body = body;
  r.msg.size = sizeof body;
  r.msg.len = DS_HEAD + 4;
  EXPECT_EQ(check_write(&r), DS_E_SHORT);
  r.msg.len = 4;
  EXPECT_EQ(check_write(&r), DS_E_SHORT);
  EXPECT_EQ(merge_partial(&r, 1), -1);
  r.msg.body = nullptr;
  EXPECT_EQ(check_write(&r), DS_E_SHORT);
}

}  // namespace write_test
