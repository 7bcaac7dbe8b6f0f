// Filling message texts with typed arguments: each conversion shows the next argument by its own
// kind, whatever the text asks; what no conversion covers is shown as written; the limits of each
// caller (width, precision, length, null and missing arguments) hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvmsg.h"

namespace kvmsg_format_test {

namespace {

struct Case {
  const char* text;
  std::vector<MSG_ARG> args;
  std::string want;
  MSG_FMT how = {};
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(msg_format(c.text, c.args.data(), c.args.size(), c.how), c.want) << c.text;
}

const char* const kNull = nullptr;

TEST(MsgFormat, ConversionsThatFitTheirArguments) {
  run({
      {"%s Slot %d (%s)", {"3.", 4, "APP"}, "3. Slot 4 (APP)"},
      {"[%-5d] [%05X] [%5s] [%-4s]", {42, 0xab, "ab", "x"}, "[42   ] [000AB] [   ab] [x   ]"},
      {"[%+d] [% d] [%#x] [%#o] [%i]", {7, 7, 255, 8, -3}, "[+7] [ 7] [0xff] [010] [-3]"},
      {"%lu items, %ld left, %lx", {4000000000u, -5L, 255}, "4000000000 items, -5 left, ff"},
      {"%hd %lld %zu %jd %qd %Lx %tX", {3, 1, 2, 3, 4, 255, 171}, "3 1 2 3 4 ff AB"},
      {"%.3d|%.3d|%5.3d|%-6.2x|%.0d|%05.3d", {5, -5, 7, 10, 0, 7}, "005|-005|  007|0a    ||  007"},
      {"%05d|%-05d|%+05d", {-42, -42, 42}, "-0042|-42  |+0042"},
      {"%.2s|%5.1s|%c|%3c|%-3c|", {"abcdef", "xyz", 'Q', 'A', 'B'}, "ab|    x|Q|  A|B  |"},
      {"%f|%.2f|%e|%G|%g|%10.3f|%-8.1E|", {1.5, 3.14159, 12345.678, 0.00001, 1e6, -2.5, 250.0},
       "1.500000|3.14|1.234568e+04|1E-05|1e+06|    -2.500|2.5E+02 |"},
  });
}

TEST(MsgFormat, PercentSignsAndWhatIsNoConversion) {
  run({
      {"100%% sure, %%%d%%", {5}, "100% sure, %5%"},
      {"%n %p %q stay %*d %-%d", {1, 2}, "%n %p %q stay %*d %-%d"},
      {"%n%s", {"T1", 7}, "%nT1"},
      {"a lone %", {1}, "a lone %"},
      {"ends in %-5", {1}, "ends in %-5"},
      {"ends in %-5.3l", {1}, "ends in %-5.3l"},
      {"%", {}, "%"},
      {"", {1}, ""},
  });
  EXPECT_EQ(msg_format(nullptr, {1, "x"}), "");
  EXPECT_EQ(msg_format(nullptr, nullptr, 0), "");
}

// The kind of the argument wins over the conversion: nothing is read as what it is not.
TEST(MsgFormat, WrongConversionShowsTheArgumentByItsKind) {
  run({
      {"text %d under a number", {"abc"}, "text abc under a number"},
      {"number %s under a text", {17}, "number 17 under a text"},
      {"%.1s|%5s|%-5s|%05s|", {17, 17, 17, 17}, "1|   17|17   |   17|"},
      {"%05d|%-5x|%.2u|%+e|", {"ab", "ab", "abc", "t"}, "   ab|ab   |ab|t|"},
      {"%c%c%c|%3c|%-3c|%c|", {"xyz", "", kNull, 'A', 0, 0x141}, "x  |  A|   |A|"},
      {"%f under an integer|%.2f|%5e|%-4g|", {3, 7, 42, 1}, "3 under an integer|07|   42|1   |"},
      {"%d|%5x|%-6d|%c|%.3u", {2.5, 0.5, 1e10, 1.5, 3.14159}, "2.5|  0.5|1e+10 |1.5|3.14"},
      {"%s|%.3s|%8s|%-6s|", {2.5, 3.14159, 0.125, -1.0}, "2.5|3.1|   0.125|-1    |"},
  });
}

TEST(MsgFormat, MissingArgumentsShowNothingOrStandAsWritten) {
  run({
      {"%s %s %s %s", {"T1", 7}, "T1 7  "},
      {"%d%%%s|", {}, "%|"},
      {"%s and %s and %d", {"only one"}, "only one and %s and %d", {.keep_unfilled = true}},
      {"%-5d|%.2f|%c", {}, "%-5d|%.2f|%c", {.keep_unfilled = true}},
  });
}

// A width or precision past the limit: the conversion is shown as written and takes no argument;
// long runs of digits neither wrap nor read on.
TEST(MsgFormat, WidthsAndPrecisionsOutOfRange) {
  std::string big(600, ' ');
  run({
      {"%513d|%.513s|%d", {1, "x", 2}, "%513d|%.513s|1"},
      {"%999999999s", {"T1", 7}, "%999999999s"},
      {"%99999999999999999999d|%.99999999999999999999s|%s", {"a"}, "%99999999999999999999d|%.99999999999999999999s|a"},
      {"%257s|%.1024d|%d", {1, 2}, "%257s|%.1024d|1", {.max_width = 256, .max_prec = 1023}},
      {"%600s|", {"x"}, big.substr(1) + "x|", {.max_width = 600}},
  });
  std::string zeros = msg_format("%.512d", {1});
  EXPECT_EQ(zeros, std::string(511, '0') + "1");
  EXPECT_EQ(msg_format("%512d|", {-1}), std::string(510, ' ') + "-1|");
  EXPECT_EQ(msg_format("%.1023d", {1}, {.max_width = 256, .max_prec = 1023}).size(), 1023u);
  std::string wide = msg_format("%.500f", {1e300});
  EXPECT_EQ(wide.size(), 302u + 500u);  // 301 digits, the point, 500 decimals
  EXPECT_EQ(wide.substr(0, 4), "1000");
  EXPECT_EQ(msg_format("%.300f", {1.0}), "1." + std::string(300, '0'));
}

TEST(MsgFormat, NullTextArguments) {
  run({
      {"[%s]", {kNull}, "[]"},
      {"[%s] [%d] [%c]", {kNull, kNull, kNull}, "[(null)] [(null)] [ ]", {.null_text = "(null)"}},
      {"[%.2s] [%-8s]", {kNull, kNull}, "[<n] [<null>  ]", {.null_text = "<null>"}},
      {"[%s]", {kNull}, "[]", {.null_text = nullptr}},
  });
}

TEST(MsgFormat, ResultIsCutAtTheBound) {
  std::string a3000(3000, 'a');
  EXPECT_EQ(msg_format(a3000.c_str(), {}).size(), 3000u);
  EXPECT_EQ(msg_format(std::string(5000, 'a').c_str(), {}).size(), 4095u);
  EXPECT_EQ(msg_format("%s%s", {a3000, a3000}).size(), 4095u);
  EXPECT_EQ(msg_format(a3000.c_str(), {}, {.max_len = 1023}), std::string(1023, 'a'));
  run({
      {"%s", {"abcdefghijklmnop"}, "abcdefghij", {.max_len = 10}},
      {"0123456789%s", {"x"}, "0123456789", {.max_len = 10}},
      {"ab%5d", {1}, "ab   ", {.max_len = 5}},
      {"ab%%cd", {}, "ab%", {.max_len = 3}},
      {"%-300s|", {"x"}, "x" + std::string(254, ' '), {.max_len = 255}},
      {"anything %s", {"x"}, "", {.max_len = 0}},
  });
}

// The kernel keeps 32-bit words: a caller can ask for an unsigned conversion of a negative
// number to show the word, not the 64-bit value.
TEST(MsgFormat, UnsignedConversionsOfNegativeNumbers) {
  run({
      {"%u %x %o %X %d %lu", {-1, -1, -1, -2, -1, -1}, "4294967295 ffffffff 37777777777 FFFFFFFE -1 4294967295",
       {.low32 = true}},
      {"%u %x %d", {-1, -1, -1}, "18446744073709551615 ffffffffffffffff -1"},
      {"%u", {4000000000u}, "4000000000", {.low32 = true}},
  });
}

enum Colour { RED, GREEN = 7 };

TEST(MsgFormat, ArgumentsOfEveryCKind) {
  std::string name = "pump";
  char buf[] = "buf";
  EXPECT_EQ(msg_format("%s %s %d %d %c %d %u %g %s", {name, buf, GREEN, true, 'z', short(-3),
                                                      18446744073709551615ull, 0.25f, std::string("tmp")}),
            "pump buf 7 1 z -3 18446744073709551615 0.25 tmp");
  MSG_ARG t("x"), i(5), d(0.5);
  EXPECT_EQ(t.kind, MSG_ARG::MSG_TEXT);
  EXPECT_EQ(i.kind, MSG_ARG::MSG_INT);
  EXPECT_EQ(d.kind, MSG_ARG::MSG_DBL);
}

}  // namespace

}  // namespace kvmsg_format_test
