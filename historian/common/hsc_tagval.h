// Tag values: a configured item that is read from a tag of the real-time database or, when no tag
// is configured or it cannot be read, taken from a local value held by the caller. Reads convert
// whatever the tag's kind to a double or a text; writes convert a double or a text to the tag's
// kind. Single-threaded callers.
#pragma once

#include <cstdint>

#include "kvkernel.h"

// Tag reference of an item without a tag (no tag in the low half).
constexpr uint32_t TAGVAL_UNBOUND = 0xFFFEFFFFu;

// The item, owned by the caller (usually inside a larger record).
struct TAG_VAL {
  uint32_t tag;     // tag reference: data-type number (low half) and element index (high half)
  int16_t kind;     // kernel kind of the local value: 0 digital, 1 analog, 2 float, 3 message, 4 long
  int16_t length;   // capacity of a text local value, without its terminator
  void *value;      // the local value: 16 bits, a double, length + 1 bytes of text, or 32 bits
};

// Write options.
enum { TAGVAL_FORCED = 4, TAGVAL_LOCKED = 8 };
// What tagval_put_double and tagval_put_text write.
enum { TAGVAL_PUT_TAG = 1, TAGVAL_PUT_LOCAL = 2, TAGVAL_PUT_BOTH = 3 };

// Longest text of a number and the text read from a message tag by a refresh.
constexpr int TAGVAL_TEXT_MAX = 80;

void tagval_init(TAG_VAL *item, void *storage, int kind, int length);
void tagval_bind_text(int16_t task, TAG_VAL *item, const uint32_t *configured,
                      const char *default_text);
int tagval_refresh(int16_t task, TAG_VAL *item);
int tagval_kind(const TAG_VAL *item);
void tagval_clear_chng(int16_t task, const TAG_VAL *item);
void tagval_copy_value(const TAG_VAL *item, KV_VALUE *value);
int tagval_read_double(int16_t task, const TAG_VAL *item, double *out);
int tagval_to_double(int kind, const KV_VALUE *value, double *out);
int tagval_read_text(int16_t task, const TAG_VAL *item, char *buffer, int size);
int tagval_to_text(int kind, const KV_VALUE *value, char *buffer, int size);
int tagval_read_raw(int16_t task, const uint32_t *tag, KV_VALUE *value);
int tagval_put_double(int16_t task, TAG_VAL *item, double value, int mode, int options);
int tagval_put_text(int16_t task, TAG_VAL *item, const char *text, int mode, int options);
int tagval_write_double(int16_t task, const TAG_VAL *item, double value, int options);
int tagval_write_text(int16_t task, const TAG_VAL *item, const char *text, int options);
void tagval_set_double(TAG_VAL *item, double value);
void tagval_set_text(TAG_VAL *item, const char *text);
