// Filling a message text with typed arguments. The text comes from a file of the installation, so
// no conversion of it is handed to printf with an argument of a kind it did not ask for: each
// argument is shown by its own kind, and printf only ever sees a number under a number conversion.
#include <cstdio>
#include <cstring>
#include <string>

#include "kvmsg.h"

namespace {

constexpr int kNumberCap = 1000000;  // a width or precision stops growing here, past every limit

// One conversion as the text writes it.
struct SPEC {
  std::string flags;
  int width = 0;  // 0: none
  int prec = -1;  // -1: none
  char conv = 0;
};

bool is_int_conv(char c) { return c && std::strchr("diouxXc", c); }
bool is_dbl_conv(char c) { return c && std::strchr("feEgG", c); }

const char* read_number(const char* p, int* v) {
  *v = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (*v < kNumberCap) *v = *v * 10 + (*p - '0');
  return p;
}

// A text value: cut to the precision (when it has one), padded with blanks to the width.
void put_text(std::string& out, const SPEC& sp, const char* v, size_t n, bool cut = true) {
  if (cut && sp.prec >= 0 && size_t(sp.prec) < n) n = size_t(sp.prec);
  size_t fill = size_t(sp.width) > n ? size_t(sp.width) - n : 0;
  bool left = sp.flags.find('-') != std::string::npos;
  if (!left) out.append(fill, ' ');
  out.append(v, n);
  if (left) out.append(fill, ' ');
}

void put_char(std::string& out, const SPEC& sp, char c) { put_text(out, sp, &c, c ? 1 : 0, false); }

// A number through printf, with the text's flags, width and precision and a conversion that fits
// the value's type.
template <class T>
void put_number(std::string& out, const SPEC& sp, const char* length, char conv, T v) {
  std::string d = "%" + sp.flags;
  if (sp.width) d += std::to_string(sp.width);
  if (sp.prec >= 0) d += "." + std::to_string(sp.prec);
  d += length;
  d += conv;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, d.c_str(), v);
  if (n <= 0) return;
  if (size_t(n) < sizeof buf) {
    out.append(buf, size_t(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + size_t(n) + 1);
  std::snprintf(&out[at], size_t(n) + 1, d.c_str(), v);
  out.resize(at + size_t(n));
}

void put_arg(std::string& out, const SPEC& sp, const MSG_ARG& a, const MSG_FMT& how) {
  char c = sp.conv;
  switch (a.kind) {
    case MSG_ARG::MSG_TEXT: {
      if (c == 'c') {  // a null text has no first character either
        put_char(out, sp, a.text && *a.text ? *a.text : ' ');
        break;
      }
      const char* t = a.text ? a.text : how.null_text ? how.null_text : "";
      put_text(out, sp, t, std::strlen(t));
      break;
    }
    case MSG_ARG::MSG_INT:
      if (c == 's') {
        std::string v = std::to_string(a.num);
        put_text(out, sp, v.data(), v.size());
      } else if (c == 'c') {
        put_char(out, sp, char(a.num & 0xFF));
      } else if (is_dbl_conv(c)) {
        put_number(out, sp, "ll", 'd', a.num);
      } else {
        long long v = a.num;
        if (how.low32 && c != 'd' && c != 'i' && v < 0) v &= 0xFFFFFFFFll;
        put_number(out, sp, "ll", c, v);
      }
      break;
    case MSG_ARG::MSG_DBL:
      if (c == 's') {
        SPEC plain;
        std::string v;
        put_number(v, plain, "", 'g', a.dbl);
        put_text(out, sp, v.data(), v.size());
      } else {
        put_number(out, sp, "", is_dbl_conv(c) ? c : 'g', a.dbl);
      }
      break;
  }
}

}  // namespace

std::string msg_format(const char* text, const MSG_ARG* args, size_t nargs, const MSG_FMT& how) {
  std::string out;
  if (!text) return out;
  size_t next = 0;
  for (const char* p = text; *p && out.size() < how.max_len;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    const char* start = p++;
    SPEC sp;
    while (*p && std::strchr("-+ #0", *p)) sp.flags += *p++;
    p = read_number(p, &sp.width);
    if (*p == '.') p = read_number(p + 1, &sp.prec);
    while (*p && std::strchr("hlLqjzt", *p)) p++;
    sp.conv = *p;
    bool known = is_int_conv(sp.conv) || is_dbl_conv(sp.conv) || sp.conv == 's';
    bool fits = sp.width <= how.max_width && sp.prec <= how.max_prec;
    bool filled = next < nargs;
    if (!known || !fits || (!filled && how.keep_unfilled)) {
      if (!*p) {  // the text ends inside the conversion
        out += start;
        break;
      }
      out.append(start, size_t(++p - start));
      continue;
    }
    p++;
    if (filled) put_arg(out, sp, args[next++], how);  // else: a conversion without an argument shows nothing
  }
  if (out.size() > how.max_len) out.resize(how.max_len);
  return out;
}
