// spc_rtdb_ref.cpp: TAG_REF, a tag with a configured local value beside it: binding, reading the
// tag into the local value, and getting and putting a value by mode.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "spcmsg.h"
#include "spcrtdb.h"
#include "spctask.h"

// The value stays the caller's memory and must outlive the reference. Its type must fit the kind:
// int16_t for digital and analog, double for float, int32_t for long, and for a message a buffer
// of len + 1 bytes. The tag starts unbound.
void rtdb_init_ref(TAG_REF* r, void* value, uint16_t kind, uint16_t len, int name) {
  if (!r) return;
  r->tag = RTDB_UNBOUND;
  r->kind = kind;
  r->len = len;
  r->value = value;
  r->name = rtdb_clamp_name(name);
}

void rtdb_set_local_dbl(TAG_REF* r, double v) {
  if (!r || !r->value) return;
  switch (r->kind) {
    case KV_DIGITAL:
    case KV_ANALOG: *static_cast<int16_t*>(r->value) = rtdb_to_i16(v); break;
    case KV_FLOAT: *static_cast<double*>(r->value) = v; break;
    // With len 10 the value 2.5 becomes "2.500000" and two blanks; with len 4 it is cut to "2.50".
    case KV_MESSAGE:
      // Left-aligned in the field width, six decimals, cut to the capacity.
      std::snprintf(static_cast<char*>(r->value), size_t(r->len) + 1, "%-*f", int(r->len), v);
      break;
    case KV_LONG: *static_cast<int32_t*>(r->value) = rtdb_to_i32(v); break;
    default: break;
  }
}

// Null counts as empty text. For a numeric kind the leading number is taken, so text without one
// stores 0.
void rtdb_set_local_text(TAG_REF* r, const char* text) {
  if (!r || !r->value) return;
  if (r->kind == KV_MESSAGE) {
    std::snprintf(static_cast<char*>(r->value), size_t(r->len) + 1, "%s", text ? text : "");
    return;
  }
  rtdb_set_local_dbl(r, std::atof(text ? text : ""));
}

// The output is zeroed first, so a reference without a value reads as 0 or as an empty text.
void rtdb_local_raw(const TAG_REF* r, KV_VALUE* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  if (!r || !r->value) return;
  switch (r->kind) {
    case KV_DIGITAL:
    case KV_ANALOG: out->i = *static_cast<const int16_t*>(r->value); break;
    case KV_FLOAT: out->f = *static_cast<const double*>(r->value); break;
    case KV_MESSAGE: {
      char* s = static_cast<char*>(r->value);
      size_t n = strnlen(s, r->len);
      // The message text is not copied: out points into the local value and changes with it.
      out->msg.text = s;
      out->msg.size = out->msg.len = uint16_t(n);
      break;
    }
    case KV_LONG: out->l = *static_cast<const int32_t*>(r->value); break;
    default: break;
  }
}

// The tag's kind may differ from the local kind. A message tag is passed on as text, so a local
// message keeps it unchanged, while a local analog value turns "7.9" into 7. Other kinds go
// through a double. On failure the local value is untouched, and an unbound tag fails without a
// report.
int rtdb_read_ref(TASK_REC* t, TAG_REF* r) {
  if (!t || !r) return -1;
  if (!rtdb_bound(r->tag)) return -1;
  uint16_t kind = rtdb_tag_type(&r->tag);
  if (kind == KV_MAILBOX || kind == RTDB_NOKIND) {
    std::string what = spc_msg_text(r->name);
    spc_report(t, nullptr, spc_msg_fmt(7124, {what}), SPC_SEV_WARN);
    return -1;
  }
  if (kind == KV_MESSAGE) {
    char text[RTDB_TEXT_SIZE + 1];
    if (rtdb_read_text(t, &r->tag, r->name, text, sizeof text) != 0) return -1;
    rtdb_set_local_text(r, text);
    return 0;
  }
  double d = 0;
  if (rtdb_read_dbl(t, &r->tag, r->name, &d) != 0) return -1;
  rtdb_set_local_dbl(r, d);
  return 0;
}

int rtdb_get_dbl(TASK_REC* t, const TAG_REF* r, int mode, double* out) {
  if (!t || !r || !out) return -1;
  *out = 0;
  // For reading, RTDB_BOTH picks one source: the tag when it is bound, otherwise the local value.
  // If the read of a bound tag fails, the local value does not step in.
  if (mode == RTDB_BOTH) mode = rtdb_bound(r->tag) ? RTDB_TAG : RTDB_LOCAL;
  if (mode == RTDB_TAG) return rtdb_read_dbl(t, &r->tag, r->name, out);
  if (mode == RTDB_LOCAL) {
    KV_VALUE v;
    rtdb_local_raw(r, &v);
    return rtdb_conv_dbl(t, r->kind, &v, r->name, out);
  }
  return -1;
}

// Chooses its source as rtdb_get_dbl does. The buffer is emptied before the choice, so an unknown
// mode returns -1 with an empty text.
int rtdb_get_text(TASK_REC* t, const TAG_REF* r, int mode, char* buf, int size) {
  if (!t || !r || !buf) return -1;
  if (size >= 1) buf[0] = 0;
  if (mode == RTDB_BOTH) mode = rtdb_bound(r->tag) ? RTDB_TAG : RTDB_LOCAL;
  if (mode == RTDB_TAG) return rtdb_read_text(t, &r->tag, r->name, buf, size);
  if (mode == RTDB_LOCAL) {
    KV_VALUE v;
    rtdb_local_raw(r, &v);
    return rtdb_conv_text(t, r->kind, &v, r->name, buf, size);
  }
  return -1;
}

// For writing, RTDB_BOTH means both places, unlike in rtdb_get_dbl. The local value is set even
// when the tag write fails, and the result tells of the tag write alone: an unbound tag gives -1
// although the local value has changed.
int rtdb_put_dbl(TASK_REC* t, TAG_REF* r, double v, int mode, int options) {
  if (!t || !r) return -1;
  int res = 0;
  if (mode == RTDB_TAG || mode == RTDB_BOTH) res = rtdb_write_dbl(t, &r->tag, v, options, r->name);
  if (mode == RTDB_LOCAL || mode == RTDB_BOTH) rtdb_set_local_dbl(r, v);
  return res;
}

// Tag and local value are converted separately from the same text, by the tag's kind and by the
// reference's kind.
int rtdb_put_text(TASK_REC* t, TAG_REF* r, const char* text, int mode, int options) {
  if (!t || !r) return -1;
  int res = 0;
  if (mode == RTDB_TAG || mode == RTDB_BOTH) res = rtdb_write_text(t, &r->tag, text, options, r->name);
  if (mode == RTDB_LOCAL || mode == RTDB_BOTH) rtdb_set_local_text(r, text);
  return res;
}

// The reference must have been through rtdb_init_ref, which sets the value's place and kind. The
// default goes into the local value only, not into the tag, and serves for a null or unbound tag
// as well as for a failed read.
void rtdb_bind_dbl(TASK_REC* t, TAG_REF* r, const uint32_t* tag, double def) {
  if (!r) return;
  r->tag = tag ? *tag : RTDB_UNBOUND;
  if (rtdb_read_ref(t, r) != 0) rtdb_set_local_dbl(r, def);
}

void rtdb_bind_text(TASK_REC* t, TAG_REF* r, const uint32_t* tag, const char* def) {
  if (!r) return;
  r->tag = tag ? *tag : RTDB_UNBOUND;
  // rtdb_read_ref leaves the local value alone on failure, so the default is what remains there.
  if (rtdb_read_ref(t, r) != 0) rtdb_set_local_text(r, def);
}
