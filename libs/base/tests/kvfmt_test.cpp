// Tests of the formatter: generated formats checked against the C library's snprintf on the subset
// where the two agree, and a table of the cases where the formatter means to differ.

#include "kvfmt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kvfmt_test {

namespace {

// Formats with both and compares text, length and terminator. Formats are built at run time, so
// the compiler's format check does not see them.
template <typename... A> void expect_same(const std::string &f, A... a)
{
  char want[1024], got[1024];
  int wn = snprintf(want, sizeof want, f.c_str(), a...);
  ASSERT_GE(wn, 0);
  ASSERT_LT(wn, int(sizeof want));
  memset(got, 0x55, sizeof got);
  int gn = fmt_sprintf(got, f.c_str(), a...);
  ASSERT_EQ(std::string(got, size_t(gn < 0 ? 0 : gn)), std::string(want, size_t(wn)))
      << "format \"" << f << "\"";
  ASSERT_EQ(got[gn], '\0') << f;
}

// The same, with the '*' width and precision before the value where the format has them.
template <typename T> void expect_same_starred(const std::string &f, bool sw, bool sp, int w, int p, T value)
{
  if (sw && sp)
    expect_same(f, w, p, value);
  else if (sw)
    expect_same(f, w, value);
  else if (sp)
    expect_same(f, p, value);
  else
    expect_same(f, value);
}

template <typename... A> std::string fmt(const char *f, A... a)
{
  char buf[512];
  int n = fmt_sprintf(buf, f, a...);
  EXPECT_EQ(n, int(strlen(buf))) << f;
  return buf;
}

const char *const FLAGS[] = {"", "-", "+", "0", "-0", "+0"};
const char *const WIDTHS[] = {"", "1", "4", "11", "*"};
const char *const PRECS[] = {"", ".", ".0", ".1", ".4", ".11", ".*"};
const int STAR_WIDTHS[] = {5, -5, 0};
const int STAR_PRECS[] = {3, -1, 0};

TEST(Format, IntegerConversionsAgreeWithSnprintf)
{
  const int values[] = {0, 1, -1, 7, -7, 10, 255, -256, 4096, 65535, 123456789, INT_MAX, INT_MIN};
  for (const char *flag : FLAGS)
    for (const char *width : WIDTHS)
      for (const char *prec : PRECS)
        for (const char *len : {"", "l"})
          for (char conv : std::string("diuoxX")) {
            std::string f = std::string("<%") + flag + width + prec + len + conv + ">";
            bool sw = width[0] == '*', sp = prec[0] == '.' && prec[1] == '*';
            bool zero_prec = !strcmp(prec, ".") || !strcmp(prec, ".0");
            bool is_signed = conv == 'd' || conv == 'i';
            bool is_long = len[0] == 'l';
            for (int v : values)
              for (int w : STAR_WIDTHS)
                for (int p : STAR_PRECS) {
                  if ((!sw && w != STAR_WIDTHS[0]) || (!sp && p != STAR_PRECS[0]))
                    continue;
                  // A zero precision on the value 0 is one of the known differences.
                  if (v == 0 && (zero_prec || (sp && p == 0)))
                    continue;
                  long lv = is_signed ? long(v) : long(unsigned(v));
                  auto run = [&](auto value) { expect_same_starred(f, sw, sp, w, p, value); };
                  if (is_long && is_signed)
                    run(lv);
                  else if (is_long)
                    run((unsigned long)lv);
                  else if (is_signed)
                    run(v);
                  else
                    run(unsigned(v));
                  if (HasFatalFailure())
                    return;
                }
          }
}

TEST(Format, TextAndCharacterConversionsAgreeWithSnprintf)
{
  const char *const texts[] = {"", "a", "abc", "hello world", "twelve chars"};
  // The '0' flag is left out: it pads texts with zeros here (a known difference).
  for (const char *flag : {"", "-", "+"})
    for (const char *width : WIDTHS)
      for (const char *prec : PRECS) {
        std::string f = std::string("[%") + flag + width + prec + "s]";
        bool sw = width[0] == '*', sp = prec[0] == '.' && prec[1] == '*';
        for (const char *t : texts)
          for (int w : STAR_WIDTHS)
            for (int p : STAR_PRECS) {
              if ((!sw && w != STAR_WIDTHS[0]) || (!sp && p != STAR_PRECS[0]))
                continue;
              expect_same_starred(f, sw, sp, w, p, t);
              if (HasFatalFailure())
                return;
            }
        if (!sp) {
          std::string fc = std::string("[%") + flag + width + prec + "c]";
          for (int c : {'A', 'z', ' '})
            if (sw)
              for (int w : STAR_WIDTHS)
                expect_same(fc, w, c);
            else
              expect_same(fc, c);
        }
      }
}

// Random formats of several integer conversions among ordinary text, with every argument an int.
TEST(Format, GeneratedFormatsAgreeWithSnprintf)
{
  std::mt19937 rng(20260101);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const char *const literals[] = {"", "x", " = ", "%%", "ab%%cd", "\t", "[", "]"};
  // No zero precisions and no zero values, so the known difference on them cannot arise.
  const char *const widths[] = {"", "1", "4", "11", "*"};
  const char *const precs[] = {"", ".1", ".4", ".11", ".*"};
  const int pool[] = {1, -1, 7, 42, -42, 255, 1000, -99999, 65536, INT_MAX, INT_MIN, 3, 12};
  const int star_widths[] = {5, -5, 12, 1, -1};
  const int star_precs[] = {1, 3, 11, -2};
  for (int round = 0; round < 4000; round++) {
    std::string f = literals[pick(8)];
    std::vector<int> a;
    int conversions = 1 + pick(4);
    for (int c = 0; c < conversions; c++) {
      const char *w = widths[pick(5)], *p = precs[pick(5)];
      f += '%';
      f += FLAGS[pick(6)];
      f += w;
      f += p;
      f += "diuoxX"[pick(6)];
      f += literals[pick(8)];
      if (w[0] == '*')
        a.push_back(star_widths[pick(5)]);
      if (p[0] && p[1] == '*')
        a.push_back(star_precs[pick(4)]);
      a.push_back(pool[pick(13)]);
    }
    a.resize(12, 0);
    expect_same(f, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
    if (HasFatalFailure())
      return;
  }
}

TEST(Format, BoundedFormAgreesWithSnprintfOnEveryCut)
{
  struct Case {
    const char *f;
    int v;
    const char *s;
  } cases[] = {
      {"dom%d/ct/%s.ct", 12, "global"},
      {"%08d|%-8s|", -123, "ab"},
      {"%*s|", 12, "right"},
      {"%.3d %.2s", 7, "xyz"},
  };
  for (const Case &c : cases) {
    std::string f = c.f;
    char want[128];
    int full = snprintf(want, sizeof want, f.c_str(), c.v, c.s);
    for (int size = 0; size <= full + 2; size++) {
      SCOPED_TRACE(f + " size " + std::to_string(size));
      char w[128], g[128];
      memset(g, 0x55, sizeof g);
      snprintf(w, size_t(size), f.c_str(), c.v, c.s);
      int n = fmt_snprintf(g, size_t(size), f.c_str(), c.v, c.s);
      EXPECT_EQ(n, size == 0 ? 0 : std::min(full, size - 1));
      if (size > 0) {
        EXPECT_STREQ(g, w);
      }
      EXPECT_EQ(g[size], 0x55); // nothing written past the buffer
    }
  }
  EXPECT_EQ(fmt_snprintf(nullptr, 0, "%d", 5), 0);
}

TEST(Format, FloatConversionsAgreeWithSnprintf)
{
  std::vector<double> values = {0.0,    -0.0,    0.5,       1.5,      2.5,         0.125,  0.375,    1e-300,
                                5e-324, DBL_MAX, 9.9999995, 999999.5, 0.00001,     0.0001, 123456.0, 3.14159,
                                -2.75,  1e15,    1e16,      1e-5,     99.99999999, 1e100,  4.35,     0.1};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> ex(-12, 22);
  for (int i = 0; i < 300; i++)
    values.push_back((i % 2 ? -1 : 1) * mant(rng) * std::pow(10.0, ex(rng)));
  for (const char *flag : {"", "-", "+", "0"})
    for (const char *width : {"", "14"})
      for (const char *prec : {"", ".0", ".1", ".3", ".10", ".17"})
        for (char conv : std::string("feEgG"))
          for (double v : values) {
            std::string f = std::string("%") + flag + width + prec + conv;
            if (conv == 'g' || conv == 'G') {
              // The exponent form starts one step later here (a known difference):
              // leave out values whose exponent equals the precision.
              int p = prec[0] ? atoi(prec + 1) : 6;
              if (p == 0)
                p = 1;
              char e[64];
              snprintf(e, sizeof e, "%.*e", p - 1, v);
              if (atoi(strchr(e, 'e') + 1) == p)
                continue;
            }
            expect_same(f, v);
            if (HasFatalFailure())
              return;
          }
}

TEST(Format, CasesThatDifferFromSnprintf)
{
  const char *nul = nullptr;
  struct Case {
    std::string got, want;
  } cases[] = {
      // An integer precision of 0 still writes a digit.
      {fmt("%.0d", 0), "0"},
      {fmt("%+.0d", 0), "+0"},
      {fmt("%.x", 0), "0"},
      {fmt("%5.0u|", 0u), "    0|"},
      // The '0' flag pads texts and characters with zeros too; '-' still wins.
      {fmt("%05s", "ab"), "000ab"},
      {fmt("%03c", 'x'), "00x"},
      {fmt("%-05s|", "ab"), "ab   |"},
      // Only the syntax above makes a conversion; other characters are written as they stand
      // and take no argument (here the later %d gets the first argument).
      {fmt("%+-5d", 7), "-5d"},
      {fmt("% d|%d", 7), " d|7"},
      {fmt("%#x|%d", 255), "#x|255"},
      {fmt("%hd|%d", 5), "hd|5"},
      {fmt("%lld|%d", 5), "ld|5"},
      {fmt("%n|%d", 5), "n|5"},
      {fmt("%p|%d", 5), "p|5"},
      {fmt("%q", 0), "q"},
      {fmt("%5q", 0), "q"},
      // A format that ends inside a conversion ends the output.
      {fmt("abc%", 0), "abc"},
      {fmt("ab%5", 0), "ab"},
      {fmt("ab%-0*.", 3), "ab"},
      {fmt("ab%l", 3), "ab"},
      // Integers are 32 bits; 'l' reads a long and cuts it.
      {fmt("%ld", 5000000000L), "705032704"},
      {fmt("%lu", 0x1FFFFFFFFUL), "4294967295"},
      {fmt("%lx", -1L), "ffffffff"},
      // A null text.
      {fmt("%s", nul), "(null)"},
      {fmt("[%.3s]", nul), "[(nu]"},
      // Infinities and NaN, padded like a text.
      {fmt("%f", INFINITY), "+INF"},
      {fmt("%f", -INFINITY), "-INF"},
      {fmt("%e", NAN), "NaN"},
      {fmt("%E", INFINITY), "+INF"},
      {fmt("%6g", INFINITY), "  +INF"},
      {fmt("%-6.2f|", -INFINITY), "-INF  |"},
      {fmt("%06f", INFINITY), "00+INF"},
      // %g uses the exponent form only when the exponent is above the precision.
      {fmt("%g", 1e6), "1000000"},
      {fmt("%g", 1234567.0), "1234567"},
      {fmt("%G", 999999.5), "1000000"},
      {fmt("%.2g", 123.0), "123"},
      {fmt("%g", 1e7), "1e+07"},
      {fmt("%g", -12345678.0), "-1.23457e+07"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(Format, SystemTextsAndSmallCases)
{
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%.2d:%.2d:%.2d", 7, 5, 0), "07:05:00"},
      {fmt("%02d%s%02d%s%02d", 5, "-", 3, "-", 27), "05-03-27"},
      {fmt("%s/ct/global.ct", "ROOT"), "ROOT/ct/global.ct"},
      {fmt("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {fmt("%X %o", 255, 8), "FF 10"},
      {fmt("%.3f", 2.5), "2.500"},
      {fmt("%g %g", 0.0001, 0.00001), "0.0001 1e-05"},
      {fmt("%.0f|%.0e", 2.5, 2.5), "2|2e+00"},
      {fmt("100%%", 0), "100%"},
      {fmt("%+05d|%-05d|%-+5d|", -3, 3), "-0003|3    |+5d|"},
      {fmt("%s", ""), ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want);
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(fmt_sprintf(nullptr, "%d", 1), -1);
  const char *no_format = nullptr;
  EXPECT_EQ(fmt_snprintf(buf, sizeof buf, no_format, 1), -1);
  EXPECT_STREQ(buf, "");
}

TEST(Format, ConversionSteps)
{
  FMT_SPEC none = {0, 0, -1}, w6 = {0, 6, -1}, left6 = {FMT_LEFT, 6, -1}, zero6 = {FMT_ZERO, 6, -1},
           plus = {FMT_PLUS, 0, -1}, p3 = {0, 0, 3}, w6p3 = {0, 6, 3}, zero6p3 = {FMT_ZERO, 6, 3};
  char out[64];
  struct Result {
    int n;
    std::string got, want;
  };
  std::vector<Result> cases;
  auto add = [&](int n, const char *want) { cases.push_back({n, out, want}); };
  add(fmt_pad(out, sizeof out, &w6, "ab"), "    ab");
  add(fmt_pad(out, sizeof out, &left6, "ab"), "ab    ");
  add(fmt_pad(out, sizeof out, &zero6, "ab"), "0000ab");
  add(fmt_pad(out, sizeof out, &w6p3, "abcdef"), "   abc");
  add(fmt_pad(out, sizeof out, nullptr, "abc"), "abc");
  add(fmt_pad(out, sizeof out, &none, nullptr), "(null)");
  add(fmt_int_arg(out, sizeof out, &none, 255, 16, 1), "FF");
  add(fmt_int_arg(out, sizeof out, &none, 255, 16, 0), "ff");
  add(fmt_int_arg(out, sizeof out, &none, -255, 16, 0), "-ff");
  add(fmt_int_arg(out, sizeof out, &none, 8, 8, 0), "10");
  add(fmt_int_arg(out, sizeof out, &plus, 8, 8, 0), "10");
  add(fmt_int_arg(out, sizeof out, &plus, 8, 10, 0), "+8");
  add(fmt_int_arg(out, sizeof out, &zero6, -42, 10, 0), "-00042");
  add(fmt_int_arg(out, sizeof out, &zero6p3, -4, 10, 0), "  -004");
  add(fmt_int_arg(out, sizeof out, &p3, 0, 10, 0), "000");
  add(fmt_int_arg(out, sizeof out, nullptr, INT64_MIN, 10, 0), "-9223372036854775808");
  add(fmt_int_arg(out, sizeof out, nullptr, 4294967295LL, 10, 0), "4294967295");
  add(fmt_f(out, sizeof out, &w6, 3.14159), "3.141590");
  add(fmt_f(out, sizeof out, &zero6p3, -1.5), "-1.500");
  add(fmt_e(out, sizeof out, &p3, 12345.678, 0), "1.235e+04");
  add(fmt_e(out, sizeof out, &p3, 12345.678, 1), "1.235E+04");
  add(fmt_g(out, sizeof out, &none, 0.5, 0), "0.5");
  add(fmt_g(out, sizeof out, &none, 1.5e-7, 1), "1.5E-07");
  add(fmt_g(out, sizeof out, &left6, 2.0, 0), "2     ");
  for (const Result &r : cases) {
    EXPECT_EQ(r.got, r.want);
    EXPECT_EQ(r.n, int(r.want.size())) << r.want;
  }
  EXPECT_EQ(fmt_int_arg(out, sizeof out, &none, 5, 2, 0), -1);
  EXPECT_STREQ(out, "");

  // The steps append within a fixed buffer, as a formatter over tags uses them, and cut at its end.
  char line[16];
  size_t n = 0;
  n += size_t(fmt_pad(line + n, sizeof line - n, &left6, "temp"));
  n += size_t(fmt_f(line + n, sizeof line - n, &p3, 21.125));
  n += size_t(fmt_pad(line + n, sizeof line - n, nullptr, " degrees"));
  EXPECT_EQ(n, sizeof line - 1);
  EXPECT_STREQ(line, "temp  21.125 de");
  EXPECT_EQ(fmt_g(line, 1, nullptr, 1.0, 0), 0);
  EXPECT_STREQ(line, "");

  // Huge precisions and widths are written in full where there is room, and stop at the end.
  std::vector<char> big(3000);
  FMT_SPEC p2000 = {0, 0, 2000};
  EXPECT_EQ(fmt_f(big.data(), big.size(), &p2000, 0.5), 2002);
  EXPECT_EQ(std::string(big.data()), "0.5" + std::string(1999, '0'));
  EXPECT_EQ(fmt_e(big.data(), big.size(), &p2000, 0.5, 0), 2006);
  EXPECT_EQ(std::string(big.data()), "5." + std::string(2000, '0') + "e-01");
  FMT_SPEC wide = {0, INT_MAX, -1};
  EXPECT_EQ(fmt_int_arg(big.data(), 10, &wide, 1, 10, 0), 9);
  char s[32];
  std::string huge = "%2147483647d|%.99999999999d";
  EXPECT_EQ(fmt_snprintf(s, sizeof s, huge.c_str(), 1, 2), 31);
}

} // namespace

}  // namespace kvfmt_test
