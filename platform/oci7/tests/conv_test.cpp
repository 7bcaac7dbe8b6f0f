// conv_test.cpp: 7-byte dates, date texts and numbers as the layer converts them.
#include <gtest/gtest.h>

#include <cstring>

#include "oci7.h"
#include "oci7_conv.h"
#include "oci7_date.h"

namespace conv_test {

using namespace kvoci;

namespace {

// Each valid row goes from bytes to a DateTime, to text, back to a DateTime and back to bytes, so
// a mistake in one direction shows unless its inverse repeats it. The fixed text column catches
// that case as well. Century and year are stored plus 100, hour, minute and second plus one, month
// and day as they are: 120, 104, 3, 19, 6, 36, 28 is 2004-03-19 05:35:27.
TEST(Dates, SevenBytesBothWays) {
  struct Case {
    unsigned char b[7];
    const char *text;  // null: not a valid date
  } cases[] = {
      {{119, 180, 1, 1, 1, 1, 1}, "1980-01-01 00:00:00"},
      {{120, 100, 2, 29, 24, 60, 60}, "2000-02-29 23:59:59"},
      {{120, 104, 3, 19, 6, 36, 28}, "2004-03-19 05:35:27"},
      {{100, 101, 1, 1, 1, 1, 1}, "0001-01-01 00:00:00"},
      {{199, 199, 12, 31, 24, 60, 60}, "9999-12-31 23:59:59"},
      {{120, 101, 2, 29, 1, 1, 1}, nullptr},  // 2001 is no leap year
      {{121, 100, 2, 29, 1, 1, 1}, nullptr},  // neither is 2100
      {{120, 104, 4, 31, 1, 1, 1}, nullptr},
      {{120, 104, 0, 1, 1, 1, 1}, nullptr},
      {{120, 104, 1, 1, 0, 1, 1}, nullptr},   // hour -1
      {{120, 104, 1, 1, 1, 61, 1}, nullptr},  // minute 60
      {{99, 104, 1, 1, 1, 1, 1}, nullptr},    // before Christ
      {{120, 200, 1, 1, 1, 1, 1}, nullptr},
      {{100, 100, 1, 1, 1, 1, 1}, nullptr},  // year 0
  };
  for (const Case &c : cases) {
    DateTime d;
    bool ok = date_from_bytes(c.b, d);
    EXPECT_EQ(c.text != nullptr, ok) << (c.text ? c.text : "invalid");
    // A refused date has no text to compare, so d is not used after a failure.
    if (!ok) continue;
    char buf[kDateTextLen + 1];
    date_format(d, buf);
    EXPECT_STREQ(c.text, buf);
    DateTime back;
    // An assertion, since back holds no parsed date to encode if the text is refused.
    ASSERT_TRUE(date_parse(buf, back));
    unsigned char out[7];
    date_to_bytes(back, out);
    EXPECT_EQ(0, std::memcmp(c.b, out, 7)) << c.text;
  }
}

// The date part needs two-digit months and days. The time may be left out or stop at the minutes,
// and what is left out becomes zero. A fraction is cut, not rounded: 27.987654 seconds stay 27.
TEST(Dates, TextForms) {
  struct Case {
    const char *text;
    const char *want;  // null: refused
  } cases[] = {
      {"2004-03-19 05:35:27", "2004-03-19 05:35:27"},
      {" 2004-03-19T05:35:27 ", "2004-03-19 05:35:27"},
      {"2004-03-19", "2004-03-19 00:00:00"},
      {"2004-03-19 05:35", "2004-03-19 05:35:00"},
      {"2004-03-19 05:35:27.987654", "2004-03-19 05:35:27"},
      {"2004-3-19", nullptr},
      {"19.03.2004", nullptr},
      {"2004-03-19 5:35:27", nullptr},
      {"2004-03-19 05:35:27.", nullptr},
      {"2004-03-19 05:35:27x", nullptr},
      {"2004-02-30", nullptr},
      {"", nullptr},
  };
  for (const Case &c : cases) {
    DateTime d;
    bool ok = date_parse(c.text, d);
    EXPECT_EQ(c.want != nullptr, ok) << c.text;
    if (!ok) continue;
    char buf[kDateTextLen + 1];
    date_format(d, buf);
    EXPECT_STREQ(c.want, buf) << c.text;
  }
}

// Negative zero loses its sign in the text. Parsing must use up the whole text and give a finite
// decimal number, so inf, nan, 0x10 and the overflowing 1e999 are refused, while spaces around the
// number are accepted.
TEST(Numbers, TextAndParsing) {
  struct Case {
    double v;
    const char *text;
  } out[] = {{42, "42"},
             {-0.0, "0"},
             {1.5, "1.5"},
             {-0.25, "-0.25"},
             {0.1, "0.1"},
             {1e20, "1e+20"},
             {123456789012345.0, "123456789012345"}};
  for (const Case &c : out) EXPECT_EQ(c.text, number_text(c.v));
  struct In {
    const char *text;
    bool ok;
    double v;
  } in[] = {{"12", true, 12},   {" -1.5 ", true, -1.5}, {"1e3", true, 1000}, {"abc", false, 0},
            {"", false, 0},     {"1.5x", false, 0},     {"inf", false, 0},   {"nan", false, 0},
            {"0x10", false, 0}, {"1e999", false, 0}};
  for (const In &c : in) {
    double d = 0;
    EXPECT_EQ(c.ok, parse_number(c.text, std::strlen(c.text), d)) << c.text;
    if (c.ok) {
      // Exact comparison works here because 12, -1.5 and 1000 have exact binary forms.
      EXPECT_EQ(c.v, d) << c.text;
    }
  }
}

// A length of -1 suits a string that is bound, whose end can be found by its terminator, but not
// one that is defined, where the room for the result must be known.
TEST(Buffers, TypesAndLengthsThatCanBeUsed) {
  struct Case {
    int ftype, len;
    bool bind, define;
  } cases[] = {
      {OCI_INTEGER, 2, true, true},    {OCI_INTEGER, 3, false, false},
      {OCI_UNSIGNED, 8, false, false}, {OCI_FLOAT, 8, true, true},
      {OCI_FLOAT, 2, false, false},    {OCI_DATE, 7, true, true},
      {OCI_DATE, 6, false, false},     {OCI_STRING, -1, true, false},
      {OCI_STRING, 0, false, false},   {OCI_VARCHAR2, 0, true, true},
      {OCI_CHAR, 10, true, true},      {OCI_NUMBER, 22, false, false},
      {99, 4, false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.bind, buffer_type_ok(c.ftype, c.len, false)) << c.ftype << "/" << c.len;
    EXPECT_EQ(c.define, buffer_type_ok(c.ftype, c.len, true)) << c.ftype << "/" << c.len;
  }
}

}  // namespace

}  // namespace conv_test
