// Tablelog's tag access: a tag read as text or as an integer, an integer written in the tag's own
// kind, the value a trigger entry holds, and the done tag.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tablelog.h"

namespace {

int kind_of(uint32_t tag)
{
  uint16_t k = 0xFFFF;
  if (!tlog_has(tag) || kv_get_tag_info(&tag, 1, &k, nullptr) != 0)
    return -1;
  return k;
}

// Reads one tag; a message tag's text goes to text (size bytes).
int read_value(uint32_t tag, int kind, KV_VALUE* v, char* text, int size)
{
  std::memset(v, 0, sizeof *v);
  if (kind == KV_MESSAGE) {
    v->msg.text = text;
    v->msg.size = uint16_t(size - 1);
    text[0] = 0;
  }
  if (kv_read(tl.task, &tag, 1, v) != 0) {
    tlog_msg(TLOG_S_ERROR, "E_READ_TAG", kv_get_errno(tl.task));
    return -1;
  }
  if (kind == KV_MESSAGE)
    text[v->msg.len < size ? v->msg.len : size - 1] = 0;
  return 0;
}

// Reads a tag of a kind up to long (a message tag's text goes to text): its kind, or -1 when it
// has none or cannot be read.
int read_tag(uint32_t tag, KV_VALUE* v, char* text, int size)
{
  int kind = kind_of(tag);
  if (kind < 0 || kind > KV_LONG)
    return -1;
  if (read_value(tag, kind, v, text, size) != 0)
    return -1;
  return kind;
}

// A float's value as an integer: truncated, held to the 32-bit range. A tag can hold NaN, which is
// no number at all: it gives the bottom of the range, so that a counter refuses it as negative.
long float_long(double f)
{
  if (std::isnan(f))
    return -2147483647L - 1;
  return f >= 2147483647.0 ? 2147483647L : f <= -2147483648.0 ? -2147483647L - 1 : long(f);
}

}  // namespace

int tlog_read_text(uint32_t tag, char* buf, int len)
{
  if (!buf || len < 1)
    return -1;
  buf[0] = 0;
  char text[81];
  KV_VALUE v;
  int kind = read_tag(tag, &v, text, sizeof text);
  if (kind < 0)
    return -1;
  char out[96];
  switch (kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    std::snprintf(out, sizeof out, "%d", v.i);
    break;
  case KV_FLOAT:
    std::snprintf(out, sizeof out, "%f", v.f);
    break;
  case KV_MESSAGE:
    std::snprintf(out, sizeof out, "%s", text);
    break;
  default:
    std::snprintf(out, sizeof out, "%ld", long(v.l));
    break;
  }
  std::snprintf(buf, size_t(len), "%s", out);
  return 0;
}

int tlog_read_int(uint32_t tag, long* value)
{
  *value = 0;
  char text[81];
  KV_VALUE v;
  int kind = read_tag(tag, &v, text, sizeof text);
  if (kind < 0)
    return -1;
  switch (kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    *value = v.i;
    break;
  case KV_FLOAT:
    *value = float_long(v.f);
    break;
  case KV_MESSAGE:
    if (std::sscanf(text, "%ld", value) != 1)
      *value = 0;
    break;
  default:
    *value = v.l;
    break;
  }
  return 0;
}

int tlog_write_int(uint32_t tag, long value, int forced)
{
  int kind = kind_of(tag);
  if (kind < 0 || kind > KV_LONG)
    return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  char text[32];
  switch (kind) {
  case KV_FLOAT:
    v.f = double(value);
    break;
  case KV_MESSAGE:
    std::snprintf(text, sizeof text, "%ld", value);
    v.msg.text = text;
    v.msg.len = uint16_t(std::strlen(text));
    v.msg.size = uint16_t(v.msg.len + 1);
    break;
  case KV_LONG:
    v.l = int32_t(value);
    break;
  default:
    v.i = int16_t(value);
    break;
  }
  int r = forced ? kv_forced_write(tl.task, &tag, 1, &v) : kv_write(tl.task, &tag, 1, &v);
  if (r != 0) {
    tlog_msg(TLOG_S_ERROR, "E_WRITE_TAG", kv_get_errno(tl.task));
    return -1;
  }
  return 0;
}

long tlog_trigger_value(const TLOG_TRIGGER* e)
{
  switch (e->kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    return e->value.i;
  case KV_FLOAT:
    return float_long(e->value.f);
  case KV_LONG:
    return e->value.l;
  default:
    return 0;
  }
}

void tlog_write_done(const TLOG_TABLE* t)
{
  if (!t || !tlog_has(t->done))
    return;
  uint32_t tag = t->done;
  int kind = kind_of(tag);
  if (kind < 0 || kind > KV_LONG)
    return;
  tlog_write_int(tag, 1, 1);
}
