// kvfmt.cpp: the base library's formatter (syntax and differences from sprintf in kvfmt.h).
//
// Every conversion writes through one bounded sink, so the unbounded fmt_sprintf, the bounded
// fmt_snprintf and the public conversion steps share one implementation. Doubles are turned into
// digits by std::to_chars, which rounds exactly and never looks at the locale.

#include "kvfmt.h"

#include "kvbdefs.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Digits of a double beyond this precision are all zeros (a double's exact decimal expansion has
// at most 1074 digits after the point); they are written without being computed.
constexpr int MAX_DIGIT_PREC = 1100;

struct Sink {
  char *out;
  size_t cap; // characters that fit before the NUL
  size_t n = 0;

  void put(char c)
  {
    if (n < cap)
      out[n++] = c;
  }
  void put(const char *s, size_t len)
  {
    size_t k = len < cap - n ? len : cap - n;
    if (k) {
      memcpy(out + n, s, k);
      n += k;
    }
  }
  void fill(char c, size_t count)
  {
    size_t k = count < cap - n ? count : cap - n;
    if (k) {
      memset(out + n, c, k);
      n += k;
    }
  }
  int finish()
  {
    if (out)
      out[n] = 0;
    return n > size_t(INT_MAX) ? INT_MAX : int(n);
  }
};

Sink bounded(char *out, size_t size)
{
  if (!out || size == 0)
    return Sink{nullptr, 0};
  return Sink{out, size - 1};
}

const FMT_SPEC NO_SPEC = {0, 0, -1};

// Writes sign, body (in up to three parts: head, zeros, tail) padded to the width; numeric zero
// padding goes between the sign and the body.
void emit_padded(Sink &s, const FMT_SPEC &sp, char sign, const char *head, size_t head_len, size_t zeros,
                 const char *tail, size_t tail_len, bool zero_pad_ok)
{
  size_t len = (sign ? 1 : 0) + head_len + zeros + tail_len;
  size_t pad = sp.width > 0 && size_t(sp.width) > len ? size_t(sp.width) - len : 0;
  bool left = sp.flags & FMT_LEFT;
  bool zero = !left && (sp.flags & FMT_ZERO) && zero_pad_ok;
  if (!left && !zero)
    s.fill(' ', pad);
  if (sign)
    s.put(sign);
  if (zero)
    s.fill('0', pad);
  s.put(head, head_len);
  s.fill('0', zeros);
  s.put(tail, tail_len);
  if (left)
    s.fill(' ', pad);
}

void emit_text(Sink &s, const FMT_SPEC &sp, const char *text)
{
  if (!text)
    text = "(null)";
  size_t len = sp.prec >= 0 ? strnlen(text, size_t(sp.prec)) : strlen(text);
  emit_padded(s, sp, 0, text, len, 0, nullptr, 0, true);
}

void emit_int(Sink &s, const FMT_SPEC &sp, int64_t value, int base, bool upper)
{
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  uint64_t mag = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  char buf[24];
  size_t n = 0;
  do {
    buf[sizeof buf - 1 - n++] = digits[mag % unsigned(base)];
    mag /= unsigned(base);
  } while (mag);
  char sign = value < 0 ? '-' : (base == 10 && (sp.flags & FMT_PLUS)) ? '+' : 0;
  size_t min_digits = sp.prec > 0 ? size_t(sp.prec) : 1;
  size_t zeros = min_digits > n ? min_digits - n : 0;
  emit_padded(s, sp, sign, "", 0, zeros, buf + sizeof buf - n, n, sp.prec < 0);
}

// The special values, padded like a text.
bool emit_special(Sink &s, const FMT_SPEC &sp, double v)
{
  if (std::isnan(v)) {
    FMT_SPEC t = {sp.flags, sp.width, -1};
    emit_text(s, t, "NaN");
    return true;
  }
  if (std::isinf(v)) {
    FMT_SPEC t = {sp.flags, sp.width, -1};
    emit_text(s, t, v > 0 ? "+INF" : "-INF");
    return true;
  }
  return false;
}

char sign_of(const FMT_SPEC &sp, double v)
{
  return std::signbit(v) ? '-' : (sp.flags & FMT_PLUS) ? '+' : 0;
}

// Digits of |v| in fixed or exponent form with prec (<= MAX_DIGIT_PREC) digits after the point.
size_t to_digits(char *buf, size_t size, double a, std::chars_format form, int prec)
{
  auto r = std::to_chars(buf, buf + size, a, form, prec);
  return r.ec == std::errc() ? size_t(r.ptr - buf) : 0;
}

constexpr size_t DIGIT_BUF = MAX_DIGIT_PREC + 340;

void emit_f(Sink &s, const FMT_SPEC &sp, double v)
{
  if (emit_special(s, sp, v))
    return;
  int prec = sp.prec < 0 ? 6 : sp.prec;
  int dprec = prec < MAX_DIGIT_PREC ? prec : MAX_DIGIT_PREC;
  char buf[DIGIT_BUF];
  size_t n = to_digits(buf, sizeof buf, std::fabs(v), std::chars_format::fixed, dprec);
  emit_padded(s, sp, sign_of(sp, v), buf, n, size_t(prec - dprec), nullptr, 0, true);
}

void emit_e(Sink &s, const FMT_SPEC &sp, double v, bool upper)
{
  if (emit_special(s, sp, v))
    return;
  int prec = sp.prec < 0 ? 6 : sp.prec;
  int dprec = prec < MAX_DIGIT_PREC ? prec : MAX_DIGIT_PREC;
  char buf[DIGIT_BUF];
  size_t n = to_digits(buf, sizeof buf, std::fabs(v), std::chars_format::scientific, dprec);
  char *e = static_cast<char *>(memchr(buf, 'e', n));
  size_t head = e ? size_t(e - buf) : n;
  if (e && upper)
    *e = 'E';
  emit_padded(s, sp, sign_of(sp, v), buf, head, size_t(prec - dprec), buf + head, n - head, true);
}

// Removes trailing zeros after the point, and then a bare point, from buf[0, len).
size_t strip_zeros(const char *buf, size_t len)
{
  if (!memchr(buf, '.', len))
    return len;
  while (len > 0 && buf[len - 1] == '0')
    len--;
  if (len > 0 && buf[len - 1] == '.')
    len--;
  return len;
}

void emit_g(Sink &s, const FMT_SPEC &sp, double v, bool upper)
{
  if (emit_special(s, sp, v))
    return;
  int prec = sp.prec < 0 ? 6 : sp.prec == 0 ? 1 : sp.prec;
  int dprec = prec < MAX_DIGIT_PREC ? prec : MAX_DIGIT_PREC;
  double a = std::fabs(v);
  char buf[DIGIT_BUF];
  // The decimal exponent after rounding to the precision's significant digits.
  size_t n = to_digits(buf, sizeof buf, a, std::chars_format::scientific, dprec - 1);
  const char *e = static_cast<const char *>(memchr(buf, 'e', n));
  int exp = 0;
  if (e) { // the digits are not NUL-terminated: read the exponent within them
    const char *q = e + 1, *end = buf + n;
    bool neg = q < end && *q == '-';
    if (q < end && (*q == '-' || *q == '+'))
      q++;
    for (; q < end; q++)
      exp = exp * 10 + (*q - '0');
    if (neg)
      exp = -exp;
  }
  char sign = sign_of(sp, v);
  if (exp < -4 || exp > prec) {
    size_t head = e ? size_t(e - buf) : n;
    size_t keep = strip_zeros(buf, head);
    if (e && upper)
      buf[head] = 'E';
    emit_padded(s, sp, sign, buf, keep, 0, buf + head, n - head, true);
  } else {
    int decimals = prec - 1 - exp;
    if (decimals < 0)
      decimals = 0;
    if (decimals > MAX_DIGIT_PREC)
      decimals = MAX_DIGIT_PREC;
    n = to_digits(buf, sizeof buf, a, std::chars_format::fixed, decimals);
    emit_padded(s, sp, sign, buf, strip_zeros(buf, n), 0, nullptr, 0, true);
  }
}

// A decimal number in the format, saturating instead of overflowing.
int read_number(const char *&p)
{
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < INT_MAX)
      v = v * 10 + (*p - '0');
    p++;
  }
  return v > INT_MAX ? INT_MAX : int(v);
}

void format(Sink &s, const char *p, va_list ap)
{
  while (*p) {
    if (*p != '%') {
      const char *q = strchr(p, '%');
      size_t len = q ? size_t(q - p) : strlen(p);
      s.put(p, len);
      p += len;
      continue;
    }
    p++;
    if (*p == '%') {
      s.put('%');
      p++;
      continue;
    }
    FMT_SPEC sp = {0, 0, -1};
    if (*p == '-') {
      sp.flags |= FMT_LEFT;
      p++;
    } else if (*p == '+') {
      sp.flags |= FMT_PLUS;
      p++;
    }
    if (*p == '0') {
      sp.flags |= FMT_ZERO;
      p++;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) { // a negative width from the argument list means left-justified
        sp.flags |= FMT_LEFT;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      sp.width = w;
      p++;
    } else {
      sp.width = read_number(p);
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        sp.prec = pr < 0 ? -1 : pr; // a negative precision counts as none
        p++;
      } else {
        sp.prec = read_number(p);
      }
    }
    bool is_long = false;
    if (*p == 'l') {
      is_long = true;
      p++;
    }
    char conv = *p;
    if (!conv)
      return; // the format ends inside a conversion: so does the output
    p++;
    switch (conv) {
    case 'd':
    case 'i': {
      int32_t v = is_long ? int32_t(uint32_t(va_arg(ap, long))) : va_arg(ap, int);
      emit_int(s, sp, v, 10, false);
      break;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      uint32_t v = is_long ? uint32_t(va_arg(ap, unsigned long)) : va_arg(ap, unsigned int);
      FMT_SPEC u = sp;
      u.flags &= ~FMT_PLUS;
      emit_int(s, u, v, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
      break;
    }
    case 'c': {
      char c = char(va_arg(ap, int));
      FMT_SPEC t = {sp.flags, sp.width, -1};
      emit_padded(s, t, 0, &c, 1, 0, nullptr, 0, true);
      break;
    }
    case 's':
      emit_text(s, sp, va_arg(ap, const char *));
      break;
    case 'f':
      emit_f(s, sp, va_arg(ap, double));
      break;
    case 'e':
    case 'E':
      emit_e(s, sp, va_arg(ap, double), conv == 'E');
      break;
    case 'g':
    case 'G':
      emit_g(s, sp, va_arg(ap, double), conv == 'G');
      break;
    default:
      s.put(conv); // not a conversion: written as it stands
      break;
    }
  }
}

} // namespace

int fmt_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
  Sink s = bounded(buf, size);
  if (!fmt) {
    s.finish();
    return KVB_FAIL;
  }
  va_list ap;
  va_copy(ap, args);
  format(s, fmt, ap);
  va_end(ap);
  return s.finish();
}

int fmt_snprintf(char *buf, size_t size, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = fmt_vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int fmt_vsprintf(char *buf, const char *fmt, va_list args)
{
  if (!buf)
    return KVB_FAIL;
  return fmt_vsnprintf(buf, SIZE_MAX, fmt, args);
}

int fmt_sprintf(char *buf, const char *fmt, ...)
{
  va_list ap;
  va_start(ap, fmt);
  int n = fmt_vsprintf(buf, fmt, ap);
  va_end(ap);
  return n;
}

int fmt_pad(char *out, size_t size, const FMT_SPEC *spec, const char *text)
{
  Sink s = bounded(out, size);
  emit_text(s, spec ? *spec : NO_SPEC, text);
  return s.finish();
}

int fmt_int_arg(char *out, size_t size, const FMT_SPEC *spec, int64_t value, int base, int upper)
{
  Sink s = bounded(out, size);
  if (base != 8 && base != 10 && base != 16) {
    s.finish();
    return KVB_FAIL;
  }
  emit_int(s, spec ? *spec : NO_SPEC, value, base, upper != 0);
  return s.finish();
}

int fmt_f(char *out, size_t size, const FMT_SPEC *spec, double value)
{
  Sink s = bounded(out, size);
  emit_f(s, spec ? *spec : NO_SPEC, value);
  return s.finish();
}

int fmt_e(char *out, size_t size, const FMT_SPEC *spec, double value, int upper)
{
  Sink s = bounded(out, size);
  emit_e(s, spec ? *spec : NO_SPEC, value, upper != 0);
  return s.finish();
}

int fmt_g(char *out, size_t size, const FMT_SPEC *spec, double value, int upper)
{
  Sink s = bounded(out, size);
  emit_g(s, spec ? *spec : NO_SPEC, value, upper != 0);
  return s.finish();
}
