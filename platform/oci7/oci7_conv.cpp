// oci7_conv.cpp: conversions between external buffer types and backend values.
#include "oci7_conv.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "oci7.h"

namespace kvoci {

// Checks buffer types and moves values between the caller's row arrays and the backend's Value and
// Cell forms. buffer_type_ok states which lengths a type may have, and read_bind and write_define
// rely on them when they choose a width. read_bind turns one row of a bound array into a Value;
// write_define puts one fetched Cell into a row of a define array together with its indicator,
// length and return code. Between them stand the number and text helpers, which decide how a value
// looks when its type changes.
bool buffer_type_ok(int ftype, int len, bool define) {
  switch (ftype) {
    case OCI_INTEGER:
      return len == 1 || len == 2 || len == 4 || len == 8;
    case OCI_UNSIGNED:
      return len == 1 || len == 2 || len == 4;
    case OCI_FLOAT:
      return len == 4 || len == 8;
    case OCI_DATE:
      return len >= 7;
    case OCI_STRING:
    case OCI_CHARZ:
      return define ? len >= 1 : (len >= 1 || len == -1);
    case OCI_VARCHAR2:
    case OCI_CHAR:
    case OCI_LONG:
    case OCI_RAW:
      return len >= 0;
    default:
      return false;
  }
}

// An integer of the host's byte order at p, of the width of T.
template <class T>
static int64_t load(const unsigned char *p) {
  // Copied bytewise, as the caller's buffer need not be aligned for T.
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

int read_bind(const BindSpec &b, int row, Value &v, Error &e) {
  // The kind starts as Null, so a return of 0 before a kind is set means a null value.
  v = Value();
  if (b.ind && b.ind[row] < 0) return 0;  // -1: null
  // A zero-terminated text bound with length -1 is one value for every row.
  size_t stride = b.len > 0 ? static_cast<size_t>(b.len) : 0;
  // Rows lie len bytes apart: with len 10, row 3 starts at byte 30.
  const unsigned char *p = b.buf + stride * static_cast<size_t>(row);
  switch (b.ftype) {
    case OCI_STRING:
    case OCI_CHARZ: {
      // With a positive length the buffer may be filled to its end without a terminator; the text
      // is then len bytes long.
      size_t n = b.len < 0 ? std::strlen(reinterpret_cast<const char *>(p))
                           : strnlen(reinterpret_cast<const char *>(p), static_cast<size_t>(b.len));
      if (n == 0) return 0;  // an empty text is null, as on Oracle
      v.kind = Value::Text;
      v.s = reinterpret_cast<const char *>(p);
      v.n = n;
      return 0;
    }
    case OCI_VARCHAR2:
    case OCI_CHAR:
    case OCI_LONG:
    case OCI_RAW: {
      size_t n = static_cast<size_t>(b.len);
      // The per-row length can only shorten the value, never reach past the row's slot. Trailing
      // blanks are kept.
      if (b.alen && b.alen[row] < n) n = b.alen[row];
      if (n == 0) return 0;
      v.kind = Value::Text;
      v.s = reinterpret_cast<const char *>(p);
      v.n = n;
      return 0;
    }
    case OCI_INTEGER:
      v.kind = Value::Int;
      // The width decides the sign extension: the byte 0xFF is -1 here and 255 as OCI_UNSIGNED.
      v.i = b.len == 1   ? load<int8_t>(p)
            : b.len == 2 ? load<int16_t>(p)
            : b.len == 4 ? load<int32_t>(p)
                         : load<int64_t>(p);
      return 0;
    case OCI_UNSIGNED:
      v.kind = Value::Int;
      v.i = b.len == 1 ? load<uint8_t>(p) : b.len == 2 ? load<uint16_t>(p) : load<uint32_t>(p);
      return 0;
    case OCI_FLOAT: {
      double d;
      if (b.len == 4) {
        float f;
        std::memcpy(&f, p, 4);
        d = f;
      } else
        std::memcpy(&d, p, 8);
      // NaN and the infinities are refused before they reach the backend.
      if (!std::isfinite(d)) {
        e.set(1426, "a bound floating value is not a finite number");
        return 1426;
      }
      v.kind = Value::Real;
      v.d = d;
      return 0;
    }
    case OCI_DATE: {
      if (!date_from_bytes(p, v.dt)) {
        char hex[40];
        std::snprintf(hex, sizeof hex, "%02x %02x %02x %02x %02x %02x %02x", p[0], p[1], p[2], p[3],
                      p[4], p[5], p[6]);
        e.set(1861, std::string("the bound 7-byte date ") + hex + " (row " + std::to_string(row) +
                        ") is not a valid date");
        return 1861;
      }
      v.kind = Value::Date;
      return 0;
    }
    default:
      break;
  }
  e.set(1460, "external type " + std::to_string(b.ftype) + " cannot be bound");
  return 1460;
}

// Whole values below 1e15 are written out in full; others get 15 significant digits, which gives
// 0.1 rather than 0.10000000000000001. Negative zero becomes 0.
std::string number_text(double v) {
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    if (std::strcmp(buf, "-0") == 0) std::strcpy(buf, "0");
  } else {
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return buf;
}

// Accepts blanks around the number but nothing else. out is written only on success.
bool parse_number(const char *s, size_t n, double &out) {
  // strtod needs a terminating zero, which s with its length n need not have.
  std::string t(s, n);
  const char *b = t.c_str();
  while (*b == ' ') b++;
  if (!*b) return false;
  char *end = nullptr;
  errno = 0;
  double d = std::strtod(b, &end);
  if (end == b) return false;
  while (*end == ' ') end++;
  if (*end) return false;
  // strtod also reads "inf", "nan" and hex: none of them is a number of the database.
  for (const char *q = b; q < end; q++)
    if ((*q >= 'a' && *q <= 'z' && *q != 'e') || (*q >= 'A' && *q <= 'Z' && *q != 'E'))
      return false;
  // A text beyond the range of a double, such as 1e400, comes back from strtod as infinity.
  if (!std::isfinite(d)) return false;
  out = d;
  return true;
}

// Trims what a PostgreSQL numeric text carries beyond the value: "1.50" is 1.5, "2.000" is 2.
static std::string numeric_text(const char *s, size_t n) {
  std::string t(s, n);
  // Zeros may go only behind a decimal point: 100 must stay 100, and in 1.5e10 the last zero
  // belongs to the exponent.
  if (t.find('.') != std::string::npos && t.find_first_of("eE") == std::string::npos) {
    while (!t.empty() && t.back() == '0') t.pop_back();
    if (!t.empty() && t.back() == '.') t.pop_back();
    // A text like .00 loses all its characters above and is zero.
    if (t.empty() || t == "-") t = "0";
  }
  return t;
}

// The value of a cell as text, as Oracle would convert it.
static std::string cell_text(const OraType &t, const Cell &c) {
  switch (c.kind) {
    case Cell::Int:
      return std::to_string(c.i);
    case Cell::Real:
      return number_text(c.d);
    case Cell::Text:
      break;
    case Cell::Null:
      return std::string();
  }
  std::string s(c.s, c.n);
  // The blank padding of a CHAR column is dropped here; write_define pads again to the buffer's
  // own width if its type asks for that.
  if (t.t == OT::Char) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
  } else if (t.t == OT::Date) {
    DateTime d;
    // A text that does not parse as a date is passed on unchanged instead of failing.
    if (date_parse(s, d)) {
      char buf[kDateTextLen + 1];
      date_format(d, buf);
      s = buf;
    }
  } else if (t.t == OT::Number || t.t == OT::Integer || t.t == OT::Smallint || t.t == OT::Float) {
    s = numeric_text(c.s, c.n);
  }
  return s;
}

// On success d is always set, but i only when is_int is true, so callers must test is_int before
// using i.
static int cell_number(const OraType &t, const Cell &c, double &d, int64_t &i, bool &is_int,
                       Error &e) {
  is_int = false;
  if (c.kind == Cell::Int) {
    i = c.i;
    d = static_cast<double>(c.i);
    is_int = true;
    return 0;
  }
  if (c.kind == Cell::Real) {
    d = c.d;
    return 0;
  }
  if (t.t == OT::Date) {
    e.set(932, "a DATE column cannot be fetched into a number");
    return 932;
  }
  // An integer text is read exactly; anything else as a double.
  std::string s(c.s, c.n);
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // An integer text too large for 64 bits sets errno and goes on to parse_number. Within range the
  // exact path matters: 9007199254740993 would become 9007199254740992 as a double.
  if (end != s.c_str() && *end == '\0' && errno == 0) {
    i = v;
    d = static_cast<double>(v);
    is_int = true;
    return 0;
  }
  if (!parse_number(c.s, c.n, d)) {
    e.set(1722, "the value '" + s.substr(0, 40) + "' is not a number");
    return 1722;
  }
  return 0;
}

// v at p in the host's byte order, as a T.
template <class T>
static void store(unsigned char *p, int64_t v) {
  T x = static_cast<T>(v);
  std::memcpy(p, &x, sizeof x);
}

static void put_len(const DefineSpec &d, int row, size_t n) {
  // The length array holds 16-bit values, so longer lengths are reported as 65535.
  if (d.rlen) d.rlen[row] = static_cast<unsigned short>(n > 65535 ? 65535 : n);
}

// Returns 0 or an Oracle number. With 1406 the shortened text has still been written, while 1405
// means a null met a column without an indicator.
int write_define(const DefineSpec &d, int row, const OraType &t, const Cell &c, Error &e) {
  unsigned char *p = d.buf + static_cast<size_t>(d.len) * static_cast<size_t>(row);
  if (d.rcode) d.rcode[row] = 0;
  if (c.kind == Cell::Null) {
    if (d.ind) d.ind[row] = -1;
    put_len(d, row, 0);
    // Without this the buffer would still show the text of an earlier fetch.
    if (d.ftype == OCI_STRING || d.ftype == OCI_CHARZ) p[0] = '\0';
    if (d.ind) return 0;
    if (d.rcode) d.rcode[row] = 1405;
    return 1405;
  }
  if (d.ind) d.ind[row] = 0;
  switch (d.ftype) {
    case OCI_INTEGER:
    case OCI_UNSIGNED: {
      double v = 0;
      int64_t iv = 0;
      bool is_int = false;
      int rc = cell_number(t, c, v, iv, is_int, e);
      if (rc) return rc;
      if (!is_int) {
        // The limit lies just below the largest 64-bit value, about 9.22e18, so llround cannot
        // overflow. Written as a negation, the test also catches NaN.
        if (!(std::fabs(v) < 9.2e18)) {
          e.set(1455, "the value " + number_text(v) + " does not fit a " +
                          std::to_string(d.len * 8) + "-bit integer");
          return 1455;
        }
        // Fractions round half away from zero: 2.5 gives 3 and -2.5 gives -3.
        iv = std::llround(v);
      }
      int64_t lo, hi;
      // The range is checked before the value is narrowed; otherwise 300 would be stored in one
      // byte as 44.
      if (d.ftype == OCI_UNSIGNED) {
        lo = 0;
        hi = d.len == 1 ? 255 : d.len == 2 ? 65535 : 4294967295LL;
      } else {
        lo = d.len == 1 ? -128 : d.len == 2 ? -32768 : d.len == 4 ? INT32_MIN : INT64_MIN;
        hi = d.len == 1 ? 127 : d.len == 2 ? 32767 : d.len == 4 ? INT32_MAX : INT64_MAX;
      }
      if (iv < lo || iv > hi) {
        e.set(1455, "the value " + std::to_string(iv) + " does not fit a " +
                        std::to_string(d.len * 8) + "-bit integer");
        return 1455;
      }
      // In range, the low bytes of the value are the value in either signedness.
      if (d.len == 1)
        store<int8_t>(p, iv);
      else if (d.len == 2)
        store<int16_t>(p, iv);
      else if (d.len == 4)
        store<int32_t>(p, iv);
      else
        store<int64_t>(p, iv);
      put_len(d, row, static_cast<size_t>(d.len));
      return 0;
    }
    case OCI_FLOAT: {
      double v = 0;
      int64_t iv = 0;
      bool is_int = false;
      int rc = cell_number(t, c, v, iv, is_int, e);
      if (rc) return rc;
      if (d.len == 4) {
        float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
      } else {
        std::memcpy(p, &v, 8);
      }
      put_len(d, row, static_cast<size_t>(d.len));
      return 0;
    }
    case OCI_DATE: {
      bool numeric =
          t.t == OT::Number || t.t == OT::Float || t.t == OT::Integer || t.t == OT::Smallint;
      // The column type counts too, because a numeric column may deliver its value as text, which
      // must not be tried as a date.
      if (c.kind != Cell::Text || numeric) {
        e.set(932, "a number cannot be fetched into a DATE buffer");
        return 932;
      }
      DateTime dt;
      if (!date_parse(std::string_view(c.s, c.n), dt)) {
        e.set(1861, "the value '" + std::string(c.s, c.n > 40 ? 40 : c.n) + "' is not a date");
        return 1861;
      }
      date_to_bytes(dt, p);
      put_len(d, row, 7);
      return 0;
    }
    default:
      break;
  }
  // Text buffers.
  std::string s = cell_text(t, c);
  size_t room;
  // For ABC in 6 bytes, OCI_STRING writes ABC and a zero with length 3, OCI_CHARZ writes ABC, two
  // blanks and a zero with length 5, and OCI_CHAR writes ABC and three blanks with length 6. The
  // reported length leaves out the terminator.
  bool terminate = d.ftype == OCI_STRING || d.ftype == OCI_CHARZ;
  bool pad = d.ftype == OCI_CHAR || d.ftype == OCI_CHARZ;
  room = terminate ? static_cast<size_t>(d.len - 1) : static_cast<size_t>(d.len);
  size_t n = s.size() < room ? s.size() : room;
  std::memcpy(p, s.data(), n);
  size_t filled = n;
  if (pad) {
    std::memset(p + n, ' ', room - n);
    filled = room;
  }
  if (terminate) p[filled] = '\0';
  put_len(d, row, filled);
  if (n < s.size()) {
    // On truncation the indicator carries the full length: 12 characters into a 10-byte OCI_STRING
    // store 9 and set it to 12. A length above 32767 does not fit a short and becomes -2.
    if (d.ind) d.ind[row] = static_cast<short>(s.size() > 32767 ? -2 : s.size());
    if (d.rcode) d.rcode[row] = 1406;
    return 1406;
  }
  return 0;
}

}  // namespace kvoci
