// spc_rtdb.cpp: reading, converting and writing one tag by its kernel kind.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"

namespace {

// Reports message n naming the value when the trace level is at least `level`.
void fail(TASK_REC* t, int n, int name, int level = 0) {
  if (spc_trace_level < level) return;
  // The name is copied before spc_msg_fmt runs, because a message text may live in the buffer that
  // the formatting overwrites.
  std::string what = spc_msg_text(rtdb_clamp_name(name));
  spc_report(t, nullptr, spc_msg_fmt(n, {what}), SPC_SEV_WARN);
}

// A text of a kernel message value, which need not be terminated.
std::string text_of(const KV_VALUE* v) {
  if (!v->msg.text) return "";
  // A nonzero size caps the length: len 90 with size 80 gives 80. Size 0 means that no capacity is
  // stated, and len counts alone. strnlen then stops at an earlier terminator.
  size_t n = v->msg.len < v->msg.size || v->msg.size == 0 ? v->msg.len : v->msg.size;
  return std::string(v->msg.text, strnlen(v->msg.text, n));
}

// The integer conversion of a text, clamped to [lo, hi] (digits beyond the range do not wrap).
long long int_of(const char* s, long long lo, long long hi) {
  // strtoll saturates at its own range, so the clamp below also holds for very long digit strings:
  // "99999" with 16-bit limits gives 32767. Null or text without leading digits gives 0.
  long long v = std::strtoll(s ? s : "", nullptr, 10);
  return v < lo ? lo : v > hi ? hi : v;
}

// RTDB_LOCKED holds the kernel lock over both the write and the clearing of the change flag, with
// no gap between them. The flag is cleared even when the write failed, and the failure is reported
// after the unlock so that the lock is not held during reporting.
int write_one(TASK_REC* t, const uint32_t* tag, const KV_VALUE* v, int options, int name) {
  if (options & RTDB_LOCKED) kv_lock(t->task);
  int r = (options & RTDB_FORCED) ? kv_forced_write(t->task, tag, 1, v) : kv_write(t->task, tag, 1, v);
  if (options & RTDB_LOCKED) {
    rtdb_clear_chng(t, tag);
    kv_unlock(t->task);
  }
  if (r != 0) {
    fail(t, 7125, name);
    return -1;
  }
  return 0;
}

// The tag's kind for a write, or RTDB_NOKIND after the report options allow.
uint16_t write_kind(TASK_REC* t, const uint32_t* tag, int options, int name) {
  // RTDB_NOKIND stands for an unbound tag as well as for one whose kind the kernel cannot give.
  // RTDB_QUIET silences just this report; the writers still return -1, and a failed kernel write
  // is still reported.
  uint16_t kind = rtdb_bound(*tag) ? rtdb_tag_type(tag) : RTDB_NOKIND;
  if (kind == RTDB_NOKIND && !(options & RTDB_QUIET)) fail(t, 7124, name);
  return kind;
}

}  // namespace

// A number outside the range becomes SPC_NAME_MIN, not the nearer end, so the result can be used
// as a message number without a further check.
int16_t rtdb_clamp_name(int name) {
  return int16_t(name >= SPC_NAME_MIN && name <= SPC_NAME_MAX ? name : SPC_NAME_MIN);
}

// NaN is tested first because it fails both comparisons and its conversion to an integer is
// undefined. In range the fraction is cut toward zero: 2.9 gives 2 and -2.9 gives -2.
int16_t rtdb_to_i16(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -32768.0) return -32768;
  if (v >= 32767.0) return 32767;
  return int16_t(v);
}

// Works as rtdb_to_i16 does. Both limits are exact as doubles, so no value beyond the range
// reaches the cast.
int32_t rtdb_to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return int32_t(v);
}

// Reports nothing itself: a null pointer, an unbound tag and a failed kernel query give the same
// RTDB_NOKIND, and the caller decides whether that is worth a message.
uint16_t rtdb_tag_type(const uint32_t* tag) {
  if (!tag || !rtdb_bound(*tag)) return RTDB_NOKIND;
  uint16_t kind = RTDB_NOKIND;
  if (kv_get_tag_info(tag, 1, &kind, nullptr) != 0) return RTDB_NOKIND;
  return kind;
}

void rtdb_clear_chng(TASK_REC* t, const uint32_t* tag) {
  if (t && tag && rtdb_bound(*tag)) kv_clear_chng(t->task, tag, 1);
}

// For a message tag the caller must set msg.text and msg.size before the call, as rtdb_read_dbl
// does. An unbound tag is reported only from trace level SPC_TRACE_RTDB on, a failed read from
// SPC_SEV_WARN on.
int rtdb_read_raw(TASK_REC* t, const uint32_t* tag, int name, KV_VALUE* value) {
  if (!t || !tag || !value) return -1;
  if (!rtdb_bound(*tag)) {
    fail(t, 7124, name, SPC_TRACE_RTDB);
    return -1;
  }
  if (kv_read(t->task, tag, 1, value) != 0) {
    fail(t, 7126, name, SPC_SEV_WARN);
    return -1;
  }
  return 0;
}

int rtdb_conv_dbl(TASK_REC* t, uint16_t kind, const KV_VALUE* v, int name, double* out) {
  if (!t || !v || !out) return -1;
  *out = 0;
  switch (kind) {
    case KV_DIGITAL:
    case KV_ANALOG: *out = v->i; return 0;
    case KV_FLOAT: *out = v->f; return 0;
    case KV_MESSAGE: *out = std::atof(text_of(v).c_str()); return 0;
    case KV_LONG: *out = v->l; return 0;
    default: fail(t, 7124, name); return -1;
  }
}

// Numbers get eight significant digits: 1234.5 stays as it is, while 123456789 becomes
// 1.2345679e+08. A size below 1 returns 0 before the kind is looked at.
int rtdb_conv_text(TASK_REC* t, uint16_t kind, const KV_VALUE* v, int name, char* buf, int size) {
  if (!t || !v || !buf) return -1;
  if (size < 1) return 0;
  buf[0] = 0;
  std::string s;
  char num[40];
  switch (kind) {
    case KV_DIGITAL:
    case KV_ANALOG: std::snprintf(num, sizeof num, "%.8g", double(v->i)); s = num; break;
    case KV_FLOAT: std::snprintf(num, sizeof num, "%.8g", v->f); s = num; break;
    case KV_LONG: std::snprintf(num, sizeof num, "%.8g", double(v->l)); s = num; break;
    case KV_MESSAGE: s = text_of(v); break;
    default: fail(t, 7124, name); return -1;
  }
  // Longer text is cut to size - 1 characters and is still terminated.
  std::snprintf(buf, size_t(size), "%s", s.c_str());
  return 0;
}

int rtdb_read_dbl(TASK_REC* t, const uint32_t* tag, int name, double* out) {
  if (!t || !tag || !out) return -1;
  *out = 0;
  if (!rtdb_bound(*tag)) {
    fail(t, 7124, name, SPC_SEV_WARN);
    return -1;
  }
  uint16_t kind = rtdb_tag_type(tag);
  if (kind == KV_MAILBOX) {
    fail(t, 7124, name, SPC_TRACE_RTDB);
    return -1;
  }
  // One byte more than the capacity given to the kernel, so the zeroed last byte ends a text that
  // fills it.
  char text[RTDB_TEXT_SIZE + 1] = "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_MESSAGE) {
    v.msg.text = text;
    v.msg.size = RTDB_TEXT_SIZE;
  }
  if (kv_read(t->task, tag, 1, &v) != 0) {
    fail(t, 7126, name, SPC_SEV_WARN);
    return -1;
  }
  // RTDB_NOKIND was not stopped above; if its read succeeds, the conversion rejects and reports
  // it.
  return rtdb_conv_dbl(t, kind, &v, name, out);
}

// A failed read is not passed on: d then holds 0, out becomes 0 and the result is 0. The null
// checks are the one way to -1. A value of 40000 gives 32767 with a report, -40000 gives -32768
// without one.
int rtdb_read_short(TASK_REC* t, const uint32_t* tag, int name, int16_t* out) {
  if (!t || !tag || !out) return -1;
  double d = 0;
  rtdb_read_dbl(t, tag, name, &d);
  if (d > 32767.0) {
    *out = 32767;
    fail(t, 7131, name);
  } else {
    *out = rtdb_to_i16(d);  // below -32768 stays at -32768; NaN gives 0
  }
  return 0;
}

int rtdb_read_text(TASK_REC* t, const uint32_t* tag, int name, char* buf, int size) {
  if (!t || !tag || !buf) return -1;
  if (size >= 1) buf[0] = 0;
  if (!rtdb_bound(*tag)) {
    fail(t, 7124, name, SPC_TRACE_RTDB);
    return -1;
  }
  // Comes after the binding check, so an empty buffer still gives -1 for an unbound tag, but 0
  // without a read for a bound one.
  if (size < 1) return 0;
  uint16_t kind = rtdb_tag_type(tag);
  if (kind == KV_MAILBOX) {
    fail(t, 7124, name, SPC_SEV_WARN);
    return -1;
  }
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_MESSAGE) {
    v.msg.text = buf;
    // One byte is kept back for the terminator, and the capacity is limited to what the 16-bit
    // size field can hold.
    v.msg.size = uint16_t(size - 1 > 65535 ? 65535 : size - 1);
  }
  if (kv_read(t->task, tag, 1, &v) != 0) {
    buf[0] = 0;
    fail(t, 7126, name, SPC_TRACE_RTDB);
    return -1;
  }
  if (kind == KV_MESSAGE) {
    // The kernel need not terminate the text. With a buffer of 33 bytes the capacity is 32, so a
    // len of 50 puts the terminator at index 32, the last byte.
    buf[v.msg.len < v.msg.size ? v.msg.len : v.msg.size] = 0;
    return 0;
  }
  int r = rtdb_conv_text(t, kind, &v, name, buf, size);
  if (r != 0) buf[0] = 0;
  return r;
}

int rtdb_write_dbl(TASK_REC* t, const uint32_t* tag, double d, int options, int name) {
  if (!t || !tag) return -1;
  uint16_t kind = write_kind(t, tag, options, name);
  if (kind == RTDB_NOKIND) return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  char text[40];
  switch (kind) {
    // Integer kinds saturate instead of wrapping: 70000 written to an analog tag arrives as 32767.
    case KV_DIGITAL:
    case KV_ANALOG: v.i = rtdb_to_i16(d); break;
    case KV_FLOAT: v.f = d; break;
    case KV_MESSAGE:
      std::snprintf(text, sizeof text, "%.8g", d);
      v.msg.text = text;
      v.msg.len = uint16_t(std::strlen(text));
      v.msg.size = RTDB_TEXT_SIZE;
      break;
    case KV_LONG: v.l = rtdb_to_i32(d); break;
    default: fail(t, 7124, name); return -1;
  }
  return write_one(t, tag, &v, options, name);
}

int rtdb_write_text(TASK_REC* t, const uint32_t* tag, const char* text, int options, int name) {
  if (!t || !tag) return -1;
  uint16_t kind = write_kind(t, tag, options, name);
  if (kind == RTDB_NOKIND) return -1;
  const char* s = text ? text : "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  // Declared outside the switch because v.msg.text points into it until write_one has returned.
  std::string copy;
  switch (kind) {
    // Digital goes through a floating-point number and analog through an integer, so "1e3" gives
    // 1000 here but 1 for an analog tag.
    case KV_DIGITAL: v.i = rtdb_to_i16(std::atof(s)); break;
    case KV_ANALOG: v.i = int16_t(int_of(s, INT16_MIN, INT16_MAX)); break;
    case KV_FLOAT: v.f = std::atof(s); break;
    case KV_MESSAGE: {
      // The kernel copies the text; a text longer than one kernel value is cut at its capacity.
      size_t n = std::strlen(s);
      // Cut before the cast to 16 bits, where a length of 65536 would turn into 0.
      if (n > 65535) n = 65535;
      copy.assign(s, n);
      v.msg.text = copy.data();
      v.msg.len = uint16_t(n);
      v.msg.size = uint16_t(n > RTDB_TEXT_SIZE ? n : RTDB_TEXT_SIZE);
      break;
    }
    case KV_LONG: v.l = int32_t(int_of(s, INT32_MIN, INT32_MAX)); break;
    default: fail(t, 7124, name); return -1;
  }
  return write_one(t, tag, &v, options, name);
}
