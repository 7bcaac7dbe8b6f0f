// The decoding table's parser on a good table and on a table of bad lines, each refused with the
// file, its line and what is wrong; and the conversions of every type between an answer's data
// and tag values, both ways.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "plctags.h"

namespace {

// Drives the tag table code from text to bytes: pt_parse fills a PT_TABLE of data sets and their
// fields, and pt_decode, pt_encode and pt_fits then work on single PT_FIELD values, which field()
// builds here without a parser. Apart from the good table, each test walks an array of cases and
// adds the failing case to its message. The tests share only the constant kGood and field(), so
// they can run in any order. An element size of 2 stands for registers and 0 for packed bits
// throughout the codec tests.
const char kGood[] =
    "# a comment\n"
    "mailbox PLCMBX\n"
    "driver PDMBX   # the driver\n"
    "\n"
    "dataset PLCCTL[0] period 1000\n"
    "  0   uint16   0.01  LEVEL1\n"
    "  3   float32  1     FLOW\n"
    "  7.2 bit      -     VALVE write\n"
    "dataset COILS period 0\n"
    "  4   bit      1     PUMP write\n";

TEST(PlcTagsTable, AGoodTableIsReadWhole)
{
  // The ASSERT lines guard what follows them: a failed parse or a short vector ends the test
  // before sets[0] or fields[2] is indexed.
  PT_TABLE t;
  std::string err;
  ASSERT_EQ(pt_parse(kGood, "plctags.txt", &t, &err), 0) << err;
  EXPECT_EQ(t.mailbox, "PLCMBX");
  EXPECT_EQ(t.driver, "PDMBX");
  ASSERT_EQ(t.sets.size(), 2u);
  EXPECT_EQ(t.sets[0].ctrl, "PLCCTL[0]");
  EXPECT_EQ(t.sets[0].period_ms, 1000);
  ASSERT_EQ(t.sets[0].fields.size(), 3u);
  const PT_FIELD& v = t.sets[0].fields[2];
  EXPECT_EQ(v.line, 8);
  // The offset 7.2 is split into element 7 and bit 2; it is not read as a decimal number.
  EXPECT_EQ(v.offset, 7);
  EXPECT_EQ(v.bit, 2);
  EXPECT_EQ(v.type, PT_BIT);
  EXPECT_TRUE(v.write);
  EXPECT_EQ(t.sets[0].fields[0].scale, 0.01);
  EXPECT_FALSE(t.sets[0].fields[0].write);
  EXPECT_EQ(t.sets[1].period_ms, 0);
  // PUMP's offset 4 has no bit part, which is kept as -1, so that it differs from an explicit bit
  // 0.
  EXPECT_EQ(t.sets[1].fields[0].bit, -1);
}

// Each case: a table and the message it is refused with.
TEST(PlcTagsTable, BadLinesAreRefusedWithTheirLine)
{
  const std::string head = "mailbox M\ndriver D\n";  // lines 1 and 2
  struct Case {
    std::string text, err;
  } cases[] = {
      {"", "t.txt: line 1: no 'mailbox TAG': the task's own mailbox, where the driver answers"},
      {"mailbox M\ndataset C period 10\n", "t.txt: line 2: the period '10' is not 0 (never read) or 20..3600000 ms"},
      {"mailbox M\ndataset C period 1000\n 0 uint16 1 A\n", "t.txt: line 3: no 'driver TAG'"},
      {"mailbox M\nmailbox N\n", "t.txt: line 2: mailbox is given twice (first in line 1)"},
      {"mailbox\n", "t.txt: line 1: mailbox takes one tag (the task's own mailbox)"},
      {"driver A B\n", "t.txt: line 1: driver takes one tag (the driver's request mailbox)"},
      {head, "t.txt: line 2: no data set"},
      {head + "dataset C\n", "t.txt: line 3: a data set is 'dataset CONTROLTAG period MS'"},
      {head + "dataset C every 1000\n", "t.txt: line 3: a data set is 'dataset CONTROLTAG period MS'"},
      {head + "dataset C period -5\n", "t.txt: line 3: the period '-5' is not 0 (never read)"},
      {head + "dataset C period 3600001\n", "t.txt: line 3: the period '3600001' is not 0"},
      {head + "dataset C period 1e3\n", "t.txt: line 3: the period '1e3' is not 0"},
      {head + "dataset C period 1000\n", "t.txt: line 3: the data set C has no fields"},
      {head + "dataset C period 1000\ndataset E period 1000\n 0 uint16 1 A\n", "t.txt: line 3: the data set C has no fields"},
      {head + "dataset C period 1000\n 0 uint16 1 A\ndataset C period 500\n",
       "t.txt: line 5: the data set C is given twice (first in line 3)"},
      {head + "dataset C period 0\n 0 uint16 1 A\n", "t.txt: line 3: the data set C is never read (period 0) and has no field to write"},
      {head + " 0 uint16 1 A\n", "t.txt: line 3: a field comes before its data set"},
      {head + "dataset C period 1000\nfield 0 uint16 1 A\n", "t.txt: line 4: 'field' is no setting (mailbox, driver, dataset) and no field's offset"},
      {head + "dataset C period 1000\n 0 uint61 1 A\n", "t.txt: line 4: no type 'uint61'"},
      {head + "dataset C period 1000\n 0 uint16 1\n", "t.txt: line 4: a field is 'OFFSET TYPE SCALE TAG [write]'"},
      {head + "dataset C period 1000\n 0 uint16 1 A read\n", "t.txt: line 4: a field is 'OFFSET TYPE SCALE TAG [write]'"},
      {head + "dataset C period 1000\n 0 uint16 1 A write more\n", "t.txt: line 4: a field is 'OFFSET TYPE SCALE TAG [write]'"},
      {head + "dataset C period 1000\n 65536 uint16 1 A\n", "t.txt: line 4: the offset '65536' is not an element 0..65535"},
      {head + "dataset C period 1000\n .3 bit - A\n", "t.txt: line 4: the offset '.3' is not an element 0..65535"},
      {head + "dataset C period 1000\n 1.2 uint16 1 A\n", "t.txt: line 4: the offset '1.2': ELEMENT.BIT (bit 0..15) is for the type bit only"},
      {head + "dataset C period 1000\n 1.16 bit - A\n", "t.txt: line 4: the offset '1.16': ELEMENT.BIT"},
      {head + "dataset C period 1000\n 1. bit - A\n", "t.txt: line 4: the offset '1.': ELEMENT.BIT"},
      {head + "dataset C period 1000\n 1.2.3 bit - A\n", "t.txt: line 4: the offset '1.2.3': ELEMENT.BIT"},
      {head + "dataset C period 1000\n 0 uint16 0 A\n", "t.txt: line 4: the scale '0' is not a number other than 0"},
      {head + "dataset C period 1000\n 0 uint16 x A\n", "t.txt: line 4: the scale 'x' is not a number other than 0"},
      {head + "dataset C period 1000\n 0 uint16 nan A\n", "t.txt: line 4: the scale 'nan' is not a number other than 0"},
      {head + "dataset C period 1000\n 0 uint16 1e999 A\n", "t.txt: line 4: the scale '1e999' is not a number other than 0"},
      {head + "dataset C period 1000\n 0.1 bit 2 A\n", "t.txt: line 4: a bit has no scale ('-' or 1), not '2'"},
      {head + "dataset C period 1000\n 0 uint16 1 " + std::string(48, 'T') + "\n",
       "t.txt: line 4: the tag '" + std::string(48, 'T') + "' is longer than 47 characters"},
      {head + "dataset C period 1000\n 0 uint16 1 A\ndataset E period 1000\n 1 int16 1 A\n",
       "t.txt: line 6: the tag A is written by line 4 already"},
  };
  for (const Case& c : cases) {
    // A fresh table and message for each case, so nothing from an earlier refusal can satisfy or
    // upset the next one.
    PT_TABLE t;
    std::string err;
    EXPECT_EQ(pt_parse(c.text, "t.txt", &t, &err), -1) << c.text;
    // Only the beginning is compared, so an expected text may stop early, as the one for the
    // period '-5' does before the allowed range. A message shorter than the expected text still
    // fails.
    EXPECT_EQ(err.compare(0, c.err.size(), c.err), 0) << c.text << "\nsaid: " << err << "\nwant: " << c.err;
  }
}

TEST(PlcTagsTable, AFileThatCannotBeReadIsNamed)
{
  PT_TABLE t;
  std::string err;
  // A file that cannot be opened has no line to blame, so the message is the path and the reason,
  // without the 'line N' of the parser's refusals.
  EXPECT_EQ(pt_load("/nonexistent/plctags.txt", &t, &err), -1);
  EXPECT_EQ(err, "/nonexistent/plctags.txt: cannot be read");
}

// Sets just the four members the conversions are tested with; the others stay as PT_FIELD's own
// construction leaves them. The default bit of -1 means that no bit was given.
PT_FIELD field(PT_TYPE type, uint16_t offset, double scale = 1, int bit = -1)
{
  PT_FIELD f;
  f.type = type;
  f.offset = offset;
  f.scale = scale;
  f.bit = bit;
  return f;
}

// Registers as the driver answers them, big-endian words (the head's byte-swap bit set).
TEST(PlcTagsCodec, EveryTypeFromTheRegisters)
{
  float flow = 12.5f;
  uint32_t fw;
  // Copies the float's bit pattern, since a cast would convert the value to 12. The pattern
  // 0x41480000 goes into registers 2 and 3, high word first.
  std::memcpy(&fw, &flow, 4);
  const uint16_t regs[] = {5025, 0xFF38 /* -200 */, uint16_t(fw >> 16), uint16_t(fw), 0x0001, 0xE240, 0xE240, 0x0001, 0b101, 0xFFFF, 0xFFFE};
  // The same registers in both byte orders: be holds the high byte of each word first, le the low
  // byte. The word order is the same in both, because it belongs to the field's type.
  uint8_t be[sizeof regs], le[sizeof regs];
  for (size_t i = 0; i < sizeof regs / 2; i++) {
    be[2 * i] = uint8_t(regs[i] >> 8), be[2 * i + 1] = uint8_t(regs[i]);
    le[2 * i] = uint8_t(regs[i]), le[2 * i + 1] = uint8_t(regs[i] >> 8);
  }
  // Register 1 holds 0xFF38, which is 65336 unsigned and -200 signed, so a scale of 0.1 gives -20.
  // Registers 9 and 10 read high word first are 0xFFFFFFFE, or -2; read low word first they are
  // 0xFFFEFFFF, or -65537.
  struct Case {
    PT_FIELD f;
    double want;
  } cases[] = {
      {field(PT_UINT16, 0, 0.01), 50.25},     {field(PT_INT16, 1, 0.1), -20},
      {field(PT_UINT16, 1), 65336},           {field(PT_FLOAT32, 2), 12.5},
      {field(PT_UINT32, 4), 123456},          {field(PT_UINT32LW, 6), 123456},
      {field(PT_INT32, 9), -2},               {field(PT_INT32LW, 9), -65537},
      {field(PT_BIT, 8, 1, 0), 1},            {field(PT_BIT, 8, 1, 1), 0},
      {field(PT_BIT, 8, 1, 2), 1},            {field(PT_UINT32, 9, 0.5), 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pt_decode(c.f, be, true, 2), c.want) << c.f.type << " at " << c.f.offset;
    EXPECT_EQ(pt_decode(c.f, le, false, 2), c.want) << c.f.type << " at " << c.f.offset;
  }
  // Bits of a bit data set, low bit first in each byte as Modbus packs them.
  const uint8_t coils[] = {0x49, 0x02};
  // 0x49 has bits 0, 3 and 6 set and gives the first eight values; 0x02 has bit 1 set, which is
  // element 9, so the offset runs on into the second byte.
  const int want[] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
  for (uint16_t i = 0; i < 10; i++)
    EXPECT_EQ(pt_decode(field(PT_BIT, i), coils, true, 0), want[i]) << i;
}

TEST(PlcTagsCodec, ValuesToRegistersAndTheirLimits)
{
  // The value is divided by the scale and rounded before the range is checked: 50.25 at 0.01
  // becomes 5025, or 0x13A1, while 65535.4 rounds to 65535 and fits, but 65535.6 rounds to 65536
  // and is refused. 1e39 is beyond the largest float. A bit gives one byte of 0 or 1, not shifted
  // to its place in the register.
  struct Case {
    PT_FIELD f;
    double value;
    std::vector<uint8_t> want;  // empty: refused
  } cases[] = {
      {field(PT_UINT16, 0, 0.1), 12.5, {0x00, 0x7D}},
      {field(PT_UINT16, 0, 0.01), 50.25, {0x13, 0xA1}},
      {field(PT_INT16, 0), -2, {0xFF, 0xFE}},
      {field(PT_UINT16, 0), 65535.4, {0xFF, 0xFF}},
      {field(PT_UINT16, 0), 65535.6, {}},
      {field(PT_UINT16, 0), -1, {}},
      {field(PT_INT16, 0), 32768, {}},
      {field(PT_INT32, 0), 123456, {0x00, 0x01, 0xE2, 0x40}},
      {field(PT_INT32LW, 0), 123456, {0xE2, 0x40, 0x00, 0x01}},
      {field(PT_UINT32, 0), 4294967296.0, {}},
      {field(PT_FLOAT32, 0), 12.5, {0x41, 0x48, 0x00, 0x00}},
      {field(PT_FLOAT32LW, 0), 12.5, {0x00, 0x00, 0x41, 0x48}},
      {field(PT_FLOAT32, 0), 1e39, {}},
      {field(PT_FLOAT32, 0), NAN, {}},
      {field(PT_BIT, 0, 1, 3), 1, {0x01}},
      {field(PT_BIT, 0, 1, 3), 0, {0x00}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    std::string why;
    int rc = pt_encode(c.f, c.value, &out, &why);
    if (c.want.empty()) {
      EXPECT_EQ(rc, -1) << c.f.type << " " << c.value;
      EXPECT_FALSE(why.empty());
    } else {
      EXPECT_EQ(rc, 0) << c.f.type << " " << c.value << ": " << why;
      EXPECT_EQ(out, c.want) << c.f.type << " " << c.value;
    }
  }
}

TEST(PlcTagsCodec, AFieldMustFitItsDataSet)
{
  // A 32-bit type needs two registers: at offset 7 of 9 it takes 7 and 8, at offset 8 it would run
  // past the end. In registers a bit field must name its bit, in a bit data set it must not, and
  // only bit fields fit there. An element size of 4 is refused even for a uint16 at offset 0.
  struct Case {
    PT_FIELD f;
    uint16_t count, size;
    bool fits;
  } cases[] = {
      {field(PT_UINT16, 8), 9, 2, true},   {field(PT_UINT16, 9), 9, 2, false},
      {field(PT_FLOAT32, 7), 9, 2, true},  {field(PT_FLOAT32, 8), 9, 2, false},
      {field(PT_BIT, 3, 1, 2), 9, 2, true}, {field(PT_BIT, 3), 9, 2, false},
      {field(PT_BIT, 9), 10, 0, true},     {field(PT_BIT, 10), 10, 0, false},
      {field(PT_UINT16, 0), 10, 0, false}, {field(PT_BIT, 0, 1, 1), 10, 0, false},
      {field(PT_UINT16, 0), 10, 4, false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(pt_fits(c.f, c.count, c.size, &why), c.fits) << c.f.type << " at " << c.f.offset << " of " << c.count;
    // A reason must be there exactly when the field is refused; a field that fits leaves why
    // empty.
    EXPECT_EQ(why.empty(), c.fits) << why;
  }
}

}  // namespace
