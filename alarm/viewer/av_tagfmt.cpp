// tag_sprintf: printf-like formatting of alarm message texts whose arguments are tags. Each
// conversion (and each "*" of a width or precision) takes the next tag of the list and formats
// the tag's value by the conversion steps of the base library. A tag that cannot be read, or a
// list that has run out, shows "ERR" and the kernel error number, so a line is always produced.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alertpane.h"
#include "kvfmt.h"

namespace {

// One tag's value, read with its kind.
struct TAGVAL {
  int kind = -1;
  int64_t i = 0;
  double f = 0;
  std::string text;
};

int64_t clamp_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return int64_t(d);
}

// Reads the next tag of the list into *v: 0, or the error number (KV_E_NOTAG when the list is done).
int read_next(int16_t task, const uint32_t* tags, int ntags, int* next, int mode, TAGVAL* v) {
  if (*next >= ntags || !tags) return KV_E_NOTAG;
  uint32_t tag = tags[(*next)++];
  uint16_t kind = 0;
  // The type query names no task, so it leaves no error number of its own.
  if (kv_get_tag_info(&tag, 1, &kind, nullptr) != 0) return KV_E_NOTAG;
  char buf[256] = {};
  KV_VALUE val;
  std::memset(&val, 0, sizeof val);
  if (kind == KV_MESSAGE) val.msg = KV_MSGVAL{buf, 255, 0};
  int rc = mode == 1 ? kv_read(task, &tag, 1, &val) : kv_forced_read(task, &tag, 1, &val);
  if (rc != 0) return kv_get_errno(task);
  v->kind = kind;
  char num[64];
  switch (kind) {
    case KV_DIGITAL:
    case KV_ANALOG:
      v->i = val.i;
      v->f = val.i;
      std::snprintf(num, sizeof num, "%d", int(val.i));
      v->text = num;
      break;
    case KV_LONG:
      v->i = val.l;
      v->f = val.l;
      std::snprintf(num, sizeof num, "%ld", long(val.l));
      v->text = num;
      break;
    case KV_FLOAT:
      v->f = val.f;
      v->i = clamp_int(val.f);
      fmt_snprintf(num, sizeof num, "%g", val.f);
      v->text = num;
      break;
    case KV_MESSAGE: {
      size_t len = val.msg.len < 255 ? val.msg.len : 255;
      v->text.assign(buf, strnlen(buf, len));
      v->f = std::strtod(v->text.c_str(), nullptr);
      v->i = clamp_int(v->f);
      break;
    }
    default:
      break;
  }
  return 0;
}

// The word pair of %B by its precision.
const char* bool_word(int prec, bool on) {
  switch (prec) {
    case 1: return on ? "TRUE" : "FALSE";
    case 2: return on ? "HIGH" : "LOW";
    case 3: return msg_get(on ? "DIGON" : "DIGOFF");
    default: return on ? "ON" : "OFF";
  }
}

}  // namespace

int tag_sprintf(int16_t task, size_t size, char* out, const char* format, const uint32_t* tags, int ntags,
                int mode) {
  if (!out || size == 0) return 0;
  size_t n = 0;
  out[0] = 0;
  int next = 0;
  auto room = [&] { return size - n; };
  auto put = [&](char c) {
    if (n + 1 < size) out[n++] = c, out[n] = 0;
  };
  auto err = [&](int e) { n += size_t(fmt_snprintf(out + n, room(), "ERR%d", e)); };
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '%') {
      put(*p++);
      continue;
    }
    if (p[1] == '%') {
      put('%');
      p += 2;
      continue;
    }
    p++;
    FMT_SPEC conv{0, 0, -1};
    int e = 0;
    TAGVAL v;
    if (*p == '-') conv.flags |= FMT_LEFT, p++;
    else if (*p == '+') conv.flags |= FMT_PLUS, p++;
    if (*p == '0') conv.flags |= FMT_ZERO, p++;
    if (*p == '*') {
      p++;
      if ((e = read_next(task, tags, ntags, &next, mode, &v)) == 0) conv.width = int(v.i);
      if (conv.width < 0) conv.flags |= FMT_LEFT, conv.width = v.i < -255 ? 255 : -conv.width;
    } else {
      while (*p >= '0' && *p <= '9') {
        if (conv.width < 1000) conv.width = conv.width * 10 + (*p - '0');
        p++;
      }
    }
    if (*p == '.') {
      p++;
      conv.prec = 0;
      if (*p == '*') {
        p++;
        int e2 = read_next(task, tags, ntags, &next, mode, &v);
        if (e == 0) e = e2;
        conv.prec = e2 == 0 && v.i >= 0 ? int(v.i) : -1;
      } else {
        while (*p >= '0' && *p <= '9') {
          if (conv.prec < 1000) conv.prec = conv.prec * 10 + (*p - '0');
          p++;
        }
      }
    }
    if (*p == 'l') p++;
    if (!*p) break;  // the format ends inside a conversion
    char letter = *p++;
    // A line holds 255 characters: wider fields are cut there.
    if (conv.width > 255) conv.width = 255;
    if (conv.prec > 255) conv.prec = 255;
    int e3 = read_next(task, tags, ntags, &next, mode, &v);
    if (e == 0) e = e3;
    if (e != 0) {
      err(e);
      continue;
    }
    char c1[2] = {v.text.empty() ? '\0' : v.text[0], 0};
    FMT_SPEC nop = conv;
    nop.prec = -1;
    switch (letter) {
      case 'd': case 'i': case 'b': n += size_t(fmt_int_arg(out + n, room(), &conv, v.i, 10, 0)); break;
      case 'u': n += size_t(fmt_int_arg(out + n, room(), &conv, uint32_t(v.i), 10, 0)); break;
      case 'o': n += size_t(fmt_int_arg(out + n, room(), &conv, uint32_t(v.i), 8, 0)); break;
      case 'x': case 'X': n += size_t(fmt_int_arg(out + n, room(), &conv, uint32_t(v.i), 16, letter == 'X')); break;
      case 'e': case 'E': n += size_t(fmt_e(out + n, room(), &conv, v.f, letter == 'E')); break;
      case 'f': n += size_t(fmt_f(out + n, room(), &conv, v.f)); break;
      case 'g': case 'G': n += size_t(fmt_g(out + n, room(), &conv, v.f, letter == 'G')); break;
      case 'c': n += size_t(fmt_pad(out + n, room(), &nop, c1)); break;
      case 's': n += size_t(fmt_pad(out + n, room(), &conv, v.text.c_str())); break;
      case 'B': {
        bool on = v.f != 0;
        n += size_t(fmt_pad(out + n, room(), &nop, bool_word(conv.prec, on)));
        break;
      }
      default: put(letter); break;
    }
  }
  return int(n);
}
