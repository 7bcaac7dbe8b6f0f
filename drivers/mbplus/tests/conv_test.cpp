// The element conversions as one table: adjust, convert, shift and reverse over every element
// size and code class, with the value read back from the record's buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mci.h"

namespace conv_test {

namespace {

// Runs the mci value conversions over tables of records: each row sets up a message head and a raw
// value, calls one function and compares the value read back from the buffer. Rec keeps the value
// right behind the MCI_HEAD bytes; its m.buf points into the object's own buf, so a copy would
// still point at the old one. Values are read back as host integers, so the tables assume a
// little-endian machine. One more test chains mci_adjust, a count of 1 and mci_shift_value.
struct Rec {
  uint8_t buf[32] = {};
  MCI_MSG m{};
  Rec(uint16_t w0, uint16_t count, uint16_t code, uint64_t value, int vsize) {
    m.buf = buf;
    m.cap = sizeof buf;
    mci_set_head(&m, w0, count, 1, code);
    std::memcpy(buf + MCI_HEAD, &value, size_t(vsize));
  }
  uint64_t value(int s) const {
    uint64_t v = 0;
    std::memcpy(&v, buf + MCI_HEAD, size_t(s));
    return v;
  }
  double dvalue() const {
    double d;
    std::memcpy(&d, buf + MCI_HEAD, 8);
    return d;
  }
};

// The size goes into the top four bits and the low digit is 3: w0(2) is 0x2003.
uint16_t w0(int size, uint16_t flags = 0) { return uint16_t(size << 12 | flags | 3); }
uint64_t dbits(double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  return v;
}

struct AdjustCase {
  const char* what;
  uint16_t word0, count, code;
  uint64_t in;
  int rc, size, count_after;
  uint64_t out;  // value of the new element size
};

TEST(PlusnetConv, AdjustTable) {
  // An element with an offset takes the smallest of 1, 2, 4 or 8 bytes that reaches it, and the
  // count becomes that size: offset 10 gives 2 and 2, offset 20 gives 4 and 4. Rows without an
  // offset turn into bytes: five elements of 2 bytes become ten of 1. A double made smaller is cut
  // toward zero, -2.9 to -2, which is 0xFE. Refused rows keep size, count and value.
  const AdjustCase cases[] = {
      {"bit data set: no element size", w0(0), 4, 0x105, 1, MCI_E_NOSIZE, 0, 4, 1},
      {"whole elements", w0(2), 4, 0xC00, 1, MCI_E_NOSIZE, 2, 4, 1},
      {"size 3", w0(3), 4, 0x105, 1, MCI_E_ESIZE, 3, 4, 1},
      {"size 16", w0(15), 4, 0x105, 1, MCI_E_ESIZE, 15, 4, 1},
      {"bytes of 2-byte elements: no offset", w0(2), 5, 0x600, 0x1234, 0, 1, 10, 0x34},
      {"1-byte code limit", w0(1), 3, 0x400, 7, 0, 1, 3, 7},
      {"4-byte code limit", w0(4), 3, 0x800, 7, 0, 1, 12, 7},
      {"8-byte code limit", w0(8), 2, 0xB00, 7, 0, 1, 16, 7},
      {"code below the bit codes", w0(2), 2, 0x0050, 7, 0, 1, 4, 7},
      {"bit 3 of a byte", w0(1), 1, 0x103, 1, 0, 1, 1, 1},
      {"bit 10 of a word", w0(2), 1, 0x10A, 1, 0, 2, 2, 1},
      {"bit 5 of a word, to a byte", w0(2), 1, 0x105, 0x0101, 0, 1, 1, 1},
      {"bit 20 of a long", w0(4), 1, 0x114, 0xABCD, 0, 4, 4, 0xABCD},
      {"byte class 0x300 of a long", w0(4), 1, 0x302, 9, 0, 1, 1, 9},
      {"class 0x400 offset 12 of a long", w0(4), 1, 0x40C, 9, 0, 2, 2, 9},
      {"class 0x600 offset 20 of a long", w0(4), 1, 0x614, 9, 0, 4, 4, 9},
      {"class 0x800 offset 40 of a double", w0(8), 1, 0x828, dbits(5.75), 0, 8, 8, dbits(5.75)},
      {"class 0x800 offset 3 of a double: truncated", w0(8), 1, 0x803, dbits(-2.9), 0, 1, 1, 0xFE},
      {"offset 64 or more", w0(8), 1, 0x1FF, 1, MCI_E_OFFSET, 8, 1, 1},
      {"swapped word, bit 9", w0(2, MCI_W0_BYTESWAP), 1, 0x109, 0x0201, 0, 2, 2, 0x0102},
  };
  for (const AdjustCase& c : cases) {
    Rec r(c.word0, c.count, c.code, c.in, 8);
    EXPECT_EQ(mci_adjust(&r.m), c.rc) << c.what;
    int s = mci_elem_size(mci_word0(&r.m));
    EXPECT_EQ(s, c.size) << c.what;
    EXPECT_EQ(mci_count(&r.m), c.count_after) << c.what;
    // A refused record can keep size 0 or 15, and value() has room for 8 bytes only, so one byte
    // is compared then.
    EXPECT_EQ(r.value(s >= 1 && s <= 8 ? s : 1), c.out) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(mci_word0(&r.m) & MCI_W0_BYTESWAP, 0) << c.what;
    }
  }
}

struct ConvertCase {
  const char* what;
  int from, to;
  uint64_t in;
  uint64_t out;  // bytes of the target size (8: a double's bits)
};

TEST(PlusnetConv, ConvertTable) {
  // Some inputs have bits set above the source size, which must not leak into the result:
  // 0xFFFFFF80 as a byte gives 0x0080. Integers count as unsigned, while a double keeps its sign:
  // -7.99 becomes -7, 0xFFFFFFF9.
  const ConvertCase cases[] = {
      {"byte to word: zero-extended", 1, 2, 0xFFFFFF80, 0x0080},
      {"byte to long", 1, 4, 0xFFFFFFFF, 0xFF},
      {"byte to double", 1, 8, 0xC8, dbits(200.0)},
      {"word to long", 2, 4, 0xFFFF8001, 0x8001},
      {"word to double, unsigned", 2, 8, 0xFFFF, dbits(65535.0)},
      {"word to byte: in place", 2, 1, 0x1234, 0x34},
      {"long to word: low bytes", 4, 2, 0x12345678, 0x5678},
      {"long to double, unsigned", 4, 8, 0xFFFFFFFF, dbits(4294967295.0)},
      {"double to long: toward zero", 8, 4, dbits(-7.99), 0xFFFFFFF9},
      {"double to word", 8, 2, dbits(1234.9), 1234},
      {"double to byte", 8, 1, dbits(255.5), 255},
      {"double NaN to long", 8, 4, dbits(NAN), 0},
      {"huge double to long: no trap", 8, 4, dbits(1e300), 0xFFFFFFFF},
      {"double to double", 8, 8, dbits(3.5), dbits(3.5)},
      {"size 0: unchanged", 0, 2, 0xABCD, 0xABCD},
      {"size 3: unchanged", 3, 4, 0xABCDEF, 0xABCDEF},
  };
  for (const ConvertCase& c : cases) {
    Rec r(w0(c.from), 1, 0x100, c.in, 8);
    mci_convert_value(&r.m, c.to);
    EXPECT_EQ(r.value(c.to), c.out) << c.what;
  }
  Rec sw(w0(2, MCI_W0_BYTESWAP), 1, 0x100, 0x3412, 8);
  mci_convert_value(&sw.m, 4);
  EXPECT_EQ(sw.value(4), 0x1234u) << "swapped word undone first";
  // The flag must go with the swap, or a later step would turn the bytes round again.
  EXPECT_EQ(mci_word0(&sw.m) & MCI_W0_BYTESWAP, 0);
}

struct ShiftCase {
  const char* what;
  uint16_t word0, code;
  int swap;
  uint64_t in, out;
  int size;
};

TEST(PlusnetConv, ShiftTable) {
  // Bit 10 of a word is 1 << 10 = 0x0400; in the other bit order it is bit 15 - 10 = 5, 0x0020;
  // with the swap wanted, the bytes of 0x0400 change places to 0x0004. Offsets wrap at 32: 35
  // shifts by 3, and 7 - 10 = -3 becomes 29, which leaves nothing in a byte.
  const ShiftCase cases[] = {
      {"bit 10 of a word", w0(2), 0x10A, 0, 1, 0x0400, 2},
      {"bit 10 of a word, other bit order", w0(2, MCI_W0_BITORDER), 0x10A, 0, 1, 0x0020, 2},
      {"bit 10, swap wanted", w0(2), 0x10A, 1, 1, 0x0004, 2},
      {"bit 3 of a byte", w0(1), 0x103, 0, 1, 0x08, 1},
      {"bit 9 of a byte: shifted out", w0(1), 0x109, 0, 1, 0, 1},
      {"other order past the element: offset mod 32 beyond width", w0(1, MCI_W0_BITORDER), 0x10A, 0, 1, 0, 1},
      {"class 0x300", w0(4), 0x302, 0, 1, 0x4, 4},
      {"class 0x400", w0(4), 0x40C, 0, 1, 0x1000, 4},
      {"class 0x600", w0(4), 0x614, 0, 1, 0x100000, 4},
      {"class 0x800 offset 35 of a long: mod 32", w0(4), 0x823, 0, 1, 0x8, 4},
      {"class 0xB00 offset 4", w0(4), 0xB04, 0, 1, 0x10, 4},
      {"double: not shifted", w0(8), 0x805, 0, 0x1234, 0x1234, 8},
      {"swapped source undone", w0(2, MCI_W0_BYTESWAP), 0x101, 0, 0x0100, 0x0002, 2},
  };
  for (const ShiftCase& c : cases) {
    Rec r(c.word0, 1, c.code, c.in, 8);
    mci_shift_value(&r.m, c.swap);
    EXPECT_EQ(r.value(c.size), c.out) << c.what;
  }
}

// Writing bit 10 of a 16-bit data set: adjust, the fitting step's count of 1, then shift.
TEST(PlusnetConv, Bit10OfAWordEndsAsOneShiftedElement) {
  for (uint16_t order : {uint16_t(0), MCI_W0_BITORDER}) {
    Rec r(w0(2, order), 1, 0x10A, 1, 2);
    ASSERT_EQ(mci_adjust(&r.m), 0);
    // mci_adjust leaves the count at 2, the bytes of the word, while the shift is meant for one
    // element.
    mci_set_count(&r.m, 1);
    mci_shift_value(&r.m, 0);
    EXPECT_EQ(mci_elem_size(mci_word0(&r.m)), 2);
    EXPECT_EQ(r.value(2), order ? 1u << 5 : 1u << 10);
  }
}

TEST(PlusnetConv, ReverseBytes) {
  const std::vector<std::vector<uint8_t>> in = {{}, {1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8}};
  // v is a copy, and want is taken from it before the call reverses it in place.
  for (std::vector<uint8_t> v : in) {
    std::vector<uint8_t> want(v.rbegin(), v.rend());
    mci_reverse_bytes(v.data(), int(v.size()));
    EXPECT_EQ(v, want);
  }
}

// A buffer too small for an element is left alone, never written past.
TEST(PlusnetConv, SmallBufferUntouched) {
  uint8_t buf[10] = {};
  MCI_MSG m{};
  m.buf = buf;
  m.cap = sizeof buf;
  // The head announces an element of 8 bytes, but only 2 of the buffer's 10 bytes lie behind it.
  mci_set_head(&m, w0(8), 1, 0, 0x803);
  buf[8] = 0x55;
  mci_convert_value(&m, 1);
  mci_shift_value(&m, 1);
  EXPECT_EQ(buf[8], 0x55);
}

}  // namespace

}  // namespace conv_test
