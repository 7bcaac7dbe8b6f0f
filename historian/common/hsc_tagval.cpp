// Tag values: bind, refresh, read and converting writes of a tag-or-local-value item.
#include "hsc_tagval.h"
#include "hsc_tagval_msg.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Moves values between a kernel tag and a caller's local value, converting by kind on the way.
// Reads fill a KV_VALUE through kv_read and pass it to tagval_to_double or tagval_to_text;
// converting writes choose the member by the tag's kind and end in write_tag. Two kinds are in
// play: tagval_kind reports the tag's and governs the kernel side, while item->kind governs the
// bytes behind item->value. An item needs tagval_init first, then a tag. Until then its tag reads
// and writes return -1 and the local value is what counts.
bool unbound(uint32_t tag) { return (tag & 0xFFFFu) == 0xFFFFu; }

// Numbers into the 16- and 32-bit kinds: truncated towards zero; values beyond the kind's range
// stop at its limits, and a value that is not a number gives 0.
template <class T>
T clamp_to(double v)
{
  // Must come first: comparisons with NaN are false, so it would otherwise reach the cast, which
  // is undefined for it.
  if (std::isnan(v))
    return 0;
  if (v <= std::numeric_limits<T>::min())
    return std::numeric_limits<T>::min();
  if (v >= std::numeric_limits<T>::max())
    return std::numeric_limits<T>::max();
  // Strictly inside the range here, so the cast is defined: 3.9 gives 3 and -3.9 gives -3, while
  // 40000 as int16_t already stopped at 32767.
  return static_cast<T>(v);
}

int16_t to_i16(double v) { return clamp_to<int16_t>(v); }
int32_t to_i32(double v) { return clamp_to<int32_t>(v); }

// atof and atoi of a text that may be null; atoi stops at the first character that is not part of
// an integer and, unlike atoi, has no undefined result on overflow.
double text_double(const char *text) { return text ? std::strtod(text, nullptr) : 0.0; }

long text_long(const char *text) { return text ? std::strtol(text, nullptr, 10) : 0; }

// strtol itself stops at the limits of long, so a text of too many digits still ends at 32767 or
// -32768 here.
int16_t long_i16(long v) { return v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : int16_t(v); }
int32_t long_i32(long v) { return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v); }

// Characters of a message value that may be used: never more than its buffer announces.
size_t msg_chars(const KV_MSGVAL &m)
{
  if (!m.text)
    return 0;
  return m.len < m.size ? m.len : m.size;
}

// Write one tag, with the lock and the clearing of the own change flag when asked.
int write_tag(int16_t task, const TAG_VAL *item, const KV_VALUE *value, int options)
{
  // With TAGVAL_LOCKED the write and the clearing of the change flag share one locked section. The
  // flag is cleared even when the write failed, and the kernel's own result is returned, not
  // folded to -1.
  if (options & TAGVAL_LOCKED)
    kv_lock(task);
  int r = (options & TAGVAL_FORCED) ? kv_forced_write(task, &item->tag, 1, value)
                                    : kv_write(task, &item->tag, 1, value);
  if (options & TAGVAL_LOCKED) {
    tagval_clear_chng(task, item);
    kv_unlock(task);
  }
  return r;
}

// The tag's kind for a write: -1 when the item cannot be written.
int write_kind(const TAG_VAL *item)
{
  if (!item || unbound(item->tag))
    return -1;
  // A failed kind lookup comes back as 0, so such a tag is written as digital; kinds above KV_LONG
  // are refused.
  int kind = tagval_kind(item);
  return (kind < 0 || kind > KV_LONG) ? -1 : kind;
}

}  // namespace

// Only the pointer to the storage is kept, so the storage must outlive the item. A text of length
// 20 needs 21 bytes.
void tagval_init(TAG_VAL *item, void *storage, int kind, int length)
{
  if (!item)
    return;
  item->tag = TAGVAL_UNBOUND;
  item->kind = static_cast<int16_t>(kind);
  item->length = static_cast<int16_t>(length);
  item->value = storage;
}

// The default is used only when the first refresh fails, for instance without a configured tag.
// For a numeric item it is converted to a number, and a null default gives 0 or an empty text.
void tagval_bind_text(int16_t task, TAG_VAL *item, const uint32_t *configured,
                      const char *default_text)
{
  if (!item)
    return;
  item->tag = configured ? *configured : TAGVAL_UNBOUND;
  if (tagval_refresh(task, item) != 0)
    tagval_set_text(item, default_text);
}

int tagval_refresh(int16_t task, TAG_VAL *item)
{
  // The unsigned cast lets one comparison refuse negative kinds too: -1 becomes 65535.
  if (!item || unbound(item->tag) || static_cast<uint16_t>(item->kind) > KV_LONG)
    return -1;
  // The item's kind picks the path, and the tag's kind is converted to it inside the read. The
  // local value is replaced only after a successful read, so a failure keeps the previous one.
  if (item->kind == KV_MESSAGE) {
    char text[TAGVAL_TEXT_MAX + 1];
    int r = tagval_read_text(task, item, text, sizeof text);
    if (r == 0)
      tagval_set_text(item, text);
    return r;
  }
  // A double holds 16- and 32-bit integers exactly, so the numeric kinds can share this path
  // without loss.
  double v;
  int r = tagval_read_double(task, item, &v);
  if (r == 0)
    tagval_set_double(item, v);
  return r;
}

int tagval_kind(const TAG_VAL *item)
{
  if (!item)
    return -1;
  uint16_t kind = 0;
  if (kv_get_tag_info(&item->tag, 1, &kind, nullptr) != 0)
    return 0;
  return kind;
}

void tagval_clear_chng(int16_t task, const TAG_VAL *item)
{
  if (item && !unbound(item->tag))
    kv_clear_chng(task, &item->tag, 1);
}

void tagval_copy_value(const TAG_VAL *item, KV_VALUE *value)
{
  if (!item || !value)
    return;
  // Zeroed first, so an item without storage or with another kind yields a zero value.
  std::memset(value, 0, sizeof *value);
  const void *v = item->value;
  switch (item->kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    if (v)
      std::memcpy(&value->i, v, sizeof value->i);
    break;
  case KV_FLOAT:
    if (v)
      std::memcpy(&value->f, v, sizeof value->f);
    break;
  case KV_LONG:
    if (v)
      std::memcpy(&value->l, v, sizeof value->l);
    break;
  case KV_MESSAGE:
    if (v) {
      char *text = static_cast<char *>(item->value);
      // The local text is length + 1 bytes: never more than length characters count.
      size_t n = strnlen(text, item->length > 0 ? size_t(item->length) : 0);
      // The text is lent, not copied: the value is usable only while the item's storage exists and
      // is unchanged.
      value->msg.text = text;
      value->msg.size = static_cast<uint16_t>(n);
      value->msg.len = static_cast<uint16_t>(n);
    }
    break;
  }
}

int tagval_read_double(int16_t task, const TAG_VAL *item, double *out)
{
  // Cleared before the checks, so the caller sees 0 after a failure as well.
  if (out)
    *out = 0.0;
  if (!item || !out || unbound(item->tag))
    return -1;
  int kind = tagval_kind(item);
  if (kind == KV_MAILBOX)
    return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  char text[TAGVAL_TEXT_MAX + 1] = "";
  if (kind == KV_MESSAGE) {
    v.msg.text = text;
    v.msg.size = TAGVAL_TEXT_MAX;
  }
  if (kv_read(task, &item->tag, 1, &v) != 0)
    return -1;
  return tagval_to_double(kind, &v, out);
}

int tagval_to_double(int kind, const KV_VALUE *value, double *out)
{
  if (!value || !out)
    return -1;
  switch (kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    *out = value->i;
    return 0;
  case KV_FLOAT:
    *out = value->f;
    return 0;
  // Text that does not start with a number gives 0 and still counts as success; "12 bar" gives 12.
  case KV_MESSAGE: {
    // The text of a tag need not be terminated: convert a terminated copy.
    char text[256];
    size_t n = msg_chars(value->msg);
    if (n > sizeof text - 1)
      n = sizeof text - 1;
    if (n)
      std::memcpy(text, value->msg.text, n);
    text[n] = '\0';
    *out = text_double(text);
    return 0;
  }
  case KV_LONG:
    *out = value->l;
    return 0;
  default:
    return -1;
  }
}

int tagval_read_text(int16_t task, const TAG_VAL *item, char *buffer, int size)
{
  if (buffer && size > 0)
    buffer[0] = '\0';
  if (!item || unbound(item->tag))
    return -1;
  if (size <= 0 || !buffer)
    return size <= 0 ? 0 : -1;
  int kind = tagval_kind(item);
  if (kind == KV_MAILBOX)
    return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kind == KV_MESSAGE) {
    // The kernel gets the caller's buffer directly; tagval_to_text then cuts and terminates the
    // text in place.
    v.msg.text = buffer;
    v.msg.size = static_cast<uint16_t>(size > UINT16_MAX ? UINT16_MAX : size);
  }
  if (kv_read(task, &item->tag, 1, &v) != 0)
    return -1;
  return tagval_to_text(kind, &v, buffer, size);
}

int tagval_to_text(int kind, const KV_VALUE *value, char *buffer, int size)
{
  if (!value || !buffer || size <= 0)
    return (kind < 0 || kind > KV_LONG) ? -1 : 0;
  char num[TAGVAL_TEXT_MAX + 1];
  const char *src = num;
  size_t n;
  switch (kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
    // Eight significant digits: 123456789 would come out as 1.2345679e+08.
    n = std::snprintf(num, sizeof num, "%.8g", double(value->i));
    break;
  case KV_FLOAT:
    n = std::snprintf(num, sizeof num, "%.8g", value->f);
    break;
  case KV_LONG:
    n = std::snprintf(num, sizeof num, "%.8g", double(value->l));
    break;
  case KV_MESSAGE:
    src = value->msg.text;
    n = msg_chars(value->msg);
    break;
  default:
    buffer[0] = '\0';
    return -1;
  }
  if (n > sizeof num - 1 && src == num)
    n = sizeof num - 1;
  // Always terminated: at most size - 1 characters.
  if (n > size_t(size) - 1)
    n = size_t(size) - 1;
  // The source may be the buffer itself after tagval_read_text, hence memmove. The test also keeps
  // a null message text out of the call.
  if (n)
    std::memmove(buffer, src, n);
  buffer[n] = '\0';
  return 0;
}

int tagval_read_raw(int16_t task, const uint32_t *tag, KV_VALUE *value)
{
  if (!tag || unbound(*tag) || !value)
    return -1;
  // The value is passed on uncleared, so for a message tag the caller sets the text pointer and
  // size beforehand.
  return kv_read(task, tag, 1, value) == 0 ? 0 : -1;
}

int tagval_put_double(int16_t task, TAG_VAL *item, double value, int mode, int options)
{
  if (!item)
    return -1;
  int r = 0;
  // The local value is set below even when this write fails; the result speaks for the tag alone
  // and is 0 when only the local value is asked for.
  if (mode & TAGVAL_PUT_TAG)
    r = tagval_write_double(task, item, value, options);
  if (mode & TAGVAL_PUT_LOCAL)
    tagval_set_double(item, value);
  return r;
}

int tagval_put_text(int16_t task, TAG_VAL *item, const char *text, int mode, int options)
{
  if (!item)
    return -1;
  int r = 0;
  if (mode & TAGVAL_PUT_TAG)
    r = tagval_write_text(task, item, text, options);
  if (mode & TAGVAL_PUT_LOCAL)
    tagval_set_text(item, text);
  return r;
}

int tagval_write_double(int16_t task, const TAG_VAL *item, double value, int options)
{
  int kind = write_kind(item);
  if (kind < 0)
    return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  // Declared outside the switch because the message value points to it until write_tag returns.
  char text[TAGVAL_TEXT_MAX + 1];
  switch (kind) {
  case KV_FLOAT:
    v.f = value;
    break;
  case KV_MESSAGE: {
    int n = std::snprintf(text, sizeof text, "%.8g", value);
    if (n < 0)
      n = 0;
    if (n > TAGVAL_TEXT_MAX)
      n = TAGVAL_TEXT_MAX;
    v.msg.text = text;
    v.msg.size = TAGVAL_TEXT_MAX;
    v.msg.len = static_cast<uint16_t>(n);
    break;
  }
  case KV_LONG:
    v.l = to_i32(value);
    break;
  default:
    v.i = to_i16(value);
    break;
  }
  return write_tag(task, item, &v, options);
}

int tagval_write_text(int16_t task, const TAG_VAL *item, const char *text, int options)
{
  int kind = write_kind(item);
  if (kind < 0)
    return -1;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  switch (kind) {
  case KV_DIGITAL:
    // Digital tags parse a floating number, analog tags an integer: "1e2" writes 100 to a digital
    // tag but 1 to an analog one.
    v.i = to_i16(text_double(text));
    break;
  case KV_ANALOG:
    v.i = long_i16(text_long(text));
    break;
  case KV_FLOAT:
    v.f = text_double(text);
    break;
  case KV_LONG:
    v.l = long_i32(text_long(text));
    break;
  case KV_MESSAGE:
    tagval_text_value(text, &v.msg);
    break;
  }
  return write_tag(task, item, &v, options);
}

void tagval_text_value(const char *text, KV_MSGVAL *value)
{
  // A writable empty text, since the message value's pointer is not const; it is static because
  // the pointer outlives this call.
  static char empty[1] = "";
  char *t = text ? const_cast<char *>(text) : empty;
  size_t len = std::strlen(t);
  // One below the 16-bit limit, so that len + 1 still fits the size field.
  if (len > UINT16_MAX - 1)
    len = UINT16_MAX - 1;
  // The text's storage is len + 1 bytes: the size may not announce more than that.
  size_t size = len < TAGVAL_TEXT_MAX ? size_t(TAGVAL_TEXT_MAX) : len;
  // For "abc" the size starts at 80 and drops to 4; for 100 characters it stays 100.
  if (size > len + 1)
    size = len + 1;
  value->text = t;
  value->size = static_cast<uint16_t>(size);
  value->len = static_cast<uint16_t>(len);
}

void tagval_set_double(TAG_VAL *item, double value)
{
  if (!item || !item->value)
    return;
  switch (item->kind) {
  case KV_FLOAT:
    std::memcpy(item->value, &value, sizeof value);
    break;
  case KV_MESSAGE: {
    // With length 10, 2.5 becomes "2.500000" and two blanks; with length 4 it becomes "2.50". A
    // message tag gets "2.5" for the same number from tagval_write_double.
    int len = item->length > 0 ? item->length : 0;
    // Left-aligned in a field of the item's length, cut to that length.
    std::snprintf(static_cast<char *>(item->value), size_t(len) + 1, "%-*f", len, value);
    break;
  }
  case KV_LONG: {
    int32_t v = to_i32(value);
    std::memcpy(item->value, &v, sizeof v);
    break;
  }
  case KV_DIGITAL:
  case KV_ANALOG: {
    int16_t v = to_i16(value);
    std::memcpy(item->value, &v, sizeof v);
    break;
  }
  }
}

void tagval_set_text(TAG_VAL *item, const char *text)
{
  if (!item || !item->value)
    return;
  if (!text)
    text = "";
  switch (item->kind) {
  case KV_DIGITAL:
  case KV_ANALOG:
  case KV_FLOAT:
  case KV_LONG:
    tagval_set_double(item, text_double(text));   // atof, truncated to the kind
    break;
  case KV_MESSAGE: {
    // The copy is cut to the item's length, and a length of 0 or less leaves just the terminator.
    // The text must not overlap the local value, because memcpy does not allow it.
    size_t len = item->length > 0 ? size_t(item->length) : 0;
    size_t n = strnlen(text, len);
    char *local = static_cast<char *>(item->value);
    std::memcpy(local, text, n);
    local[n] = '\0';
    break;
  }
  }
}
