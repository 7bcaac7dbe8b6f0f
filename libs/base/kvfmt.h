// kvfmt.h: the base library's own formatted printing.
//
// fmt_sprintf works in the manner of the C library's sprintf over a small, fixed syntax:
//   %[-|+][0][width|*][.precision|.*][l]conversion
// with the conversions d i u o x X c s f e E g G; "%%" gives "%". It differs from the C library
// where a task must not depend on the C library's choices:
//   - at most one of '-' and '+', before the '0'; a character that is no conversion (also ' ' and '#'
//     in the flag position) is written as it stands, and its argument is not taken;
//   - all integers are 32 bits; 'l' is accepted and reads a long, which is cut to 32 bits;
//   - an integer precision of 0 still writes one digit ("%.0d" of 0 gives "0");
//   - the '0' flag pads every conversion with zeros, texts and characters too;
//   - infinities and NaN are written "+INF", "-INF" and "NaN"; %g keeps the fixed notation up to an
//     exponent equal to the precision (1e6 with %g gives 1000000);
//   - the decimal point is always '.', whatever the locale;
//   - a null text prints as "(null)", cut like any text;
//   - a format that ends inside a conversion ends the output.
// fmt_sprintf writes without a size limit, as sprintf does; fmt_snprintf is its bounded form.
//
// The conversion steps (fmt_pad, fmt_int_arg, fmt_f, fmt_e, fmt_g) are public for formatters that
// take their values from elsewhere than an argument list. Each writes into (out, size): at most
// size - 1 characters and a terminating NUL (nothing when size is 0), and returns the number of
// characters written, so a caller can append with out + n and size - n.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Flags of one conversion.
enum {
  FMT_LEFT = 0x01, // '-': left-justify, pad on the right with blanks
  FMT_PLUS = 0x02, // '+': a plus sign before non-negative signed numbers
  FMT_ZERO = 0x04, // '0': pad on the left with zeros (after the sign)
};

// One conversion's flags, width (0: none) and precision (-1: none).
typedef struct FMT_SPEC {
  int flags;
  int width;
  int prec;
} FMT_SPEC;

int fmt_sprintf(char *buf, const char *format, ...) __attribute__((format(printf, 2, 3)));
int fmt_vsprintf(char *buf, const char *format, va_list args) __attribute__((format(printf, 2, 0)));

// Bounded forms: at most size - 1 characters and a NUL; the result is the length written.
int fmt_snprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int fmt_vsnprintf(char *buf, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Text justification (%s): text cut to the precision, then padded to the width. A null spec means
// no flags, width or precision; a null text prints as "(null)".
int fmt_pad(char *out, size_t size, const FMT_SPEC *spec, const char *text);

// An integer in base 8, 10 or 16 (upper-case hexadecimal digits when upper is not 0): the precision
// gives the minimum number of digits (0 counts as 1); a negative value is written with a minus sign
// in every base, so unsigned conversions pass the unsigned value. FMT_PLUS applies in base 10 only.
// -1 for another base.
int fmt_int_arg(char *out, size_t size, const FMT_SPEC *spec, int64_t value, int base, int upper);

// A double in fixed (%f), exponent (%e, upper: %E) and general (%g, upper: %G) notation; the
// precision is 6 when none is given.
int fmt_f(char *out, size_t size, const FMT_SPEC *spec, double value);
int fmt_e(char *out, size_t size, const FMT_SPEC *spec, double value, int upper);
int fmt_g(char *out, size_t size, const FMT_SPEC *spec, double value, int upper);
