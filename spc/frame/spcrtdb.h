// spcrtdb.h: tag access of the SPC task. Every read and write of the real-time database goes
// through these functions: they hide the kernel's five tag kinds behind a double and a text, keep a
// configured local value beside each tag (TAG_REF), resolve tags named at run time by the text of
// a message tag (TAG_NAMEREF), and report each failure with the message number that names the
// value concerned (11001..11499).
//
// Tag values are outside input. A number bound for a 16- or 32-bit tag or local value is clamped
// to the target's range, and NaN gives 0, so that no conversion is ever out of range.
//
// Every function with a result gives -1 at once for a null task, record or output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvkernel.h"
#include "spcdefs.h"

// A tag reference that names no tag: data type 65535, element 65534.
constexpr uint32_t RTDB_UNBOUND = 0xFFFEFFFFu;
constexpr uint16_t RTDB_NOKIND = 0xFFFF;   // no kind known
constexpr int RTDB_TEXT_SIZE = 80;         // message tags are read into 80 characters
inline bool rtdb_bound(uint32_t tag) { return (tag & 0xFFFFu) != 0xFFFFu; }

// A tag with its local value, embedded in the records of the other modules.
struct TAG_REF {
  uint32_t tag;     // kernel tag reference; RTDB_UNBOUND after rtdb_init_ref
  uint16_t kind;    // kind of the local value: KV_DIGITAL, KV_ANALOG (i16), KV_FLOAT (double),
                    // KV_MESSAGE (text of len characters in len + 1 bytes), KV_LONG (i32)
  uint16_t len;     // text capacity of a message value; field width of numbers written into it
  void* value;      // the local value, owned by the record that embeds the TAG_REF
  int16_t name;     // message number naming the value (SPC_NAME_MIN..SPC_NAME_MAX)
};

// A configured value that may name its tag at run time, embedded in collection records.
struct TAG_NAMEREF {
  uint32_t tag;       // the configured tag, RTDB_UNBOUND when none
  uint32_t resolved;  // the tag the configured tag's text names; RTDB_UNBOUND until resolved
  int16_t kind;       // kernel kind of the configured tag; -1 (65535) when there is none
  int16_t indirect;   // 1: the configured tag holds a tag name; 0: the value itself
  char text[34];      // the last name text read (kept and compared to 32 characters)
  int16_t name;       // message number naming the value
};

int16_t rtdb_clamp_name(int name);
// Saturating conversions used by every write: NaN gives 0.
int16_t rtdb_to_i16(double v);
int32_t rtdb_to_i32(double v);

void rtdb_init_ref(TAG_REF* r, void* value, uint16_t kind, uint16_t len, int name);
// The kernel kind of the tag, RTDB_NOKIND for null, an unbound tag or a tag the kernel does not know.
uint16_t rtdb_tag_type(const uint32_t* tag);
void rtdb_clear_chng(TASK_REC* t, const uint32_t* tag);

// One tag read raw (a message value's text, size and length name the caller's buffer).
int rtdb_read_raw(TASK_REC* t, const uint32_t* tag, int name, KV_VALUE* value);
int rtdb_read_dbl(TASK_REC* t, const uint32_t* tag, int name, double* out);
// Read as a double and stored clamped to 16 bits (7131 above 32767); 0 whenever the arguments are there.
int rtdb_read_short(TASK_REC* t, const uint32_t* tag, int name, int16_t* out);
int rtdb_read_text(TASK_REC* t, const uint32_t* tag, int name, char* buf, int size);
int rtdb_conv_dbl(TASK_REC* t, uint16_t kind, const KV_VALUE* value, int name, double* out);
int rtdb_conv_text(TASK_REC* t, uint16_t kind, const KV_VALUE* value, int name, char* buf, int size);

// Writes converted to the tag's kind with the RTDB_* options.
int rtdb_write_dbl(TASK_REC* t, const uint32_t* tag, double v, int options, int name);
int rtdb_write_text(TASK_REC* t, const uint32_t* tag, const char* text, int options, int name);

// ---- TAG_REF ----
int rtdb_read_ref(TASK_REC* t, TAG_REF* r);
int rtdb_get_dbl(TASK_REC* t, const TAG_REF* r, int mode, double* out);
int rtdb_get_text(TASK_REC* t, const TAG_REF* r, int mode, char* buf, int size);
int rtdb_put_dbl(TASK_REC* t, TAG_REF* r, double v, int mode, int options);
int rtdb_put_text(TASK_REC* t, TAG_REF* r, const char* text, int mode, int options);
void rtdb_set_local_dbl(TAG_REF* r, double v);
void rtdb_set_local_text(TAG_REF* r, const char* text);
// The local value as a kernel value (a text: its pointer, size and length both its length).
void rtdb_local_raw(const TAG_REF* r, KV_VALUE* out);
// Takes the tag (null: none) and its value; the default when the tag cannot be read.
void rtdb_bind_dbl(TASK_REC* t, TAG_REF* r, const uint32_t* tag, double def);
void rtdb_bind_text(TASK_REC* t, TAG_REF* r, const uint32_t* tag, const char* def);

// ---- TAG_NAMEREF ----
void rtdb_init_nameref(TAG_NAMEREF* n, const uint32_t* tag, int name);
int rtdb_read_named(TASK_REC* t, TAG_NAMEREF* n, double* out);
int rtdb_write_named(TASK_REC* t, TAG_NAMEREF* n, double v, int options);
int rtdb_resolve_nameref(TASK_REC* t, TAG_NAMEREF* n);
// A tag name to its tag reference through the Kvapp's ct/object.ct: 0, or -1 with the reason
// (5450, 5451) left in the message buffer for the caller to report.
int rtdb_lookup_name(TASK_REC* t, const char* name, uint32_t* tag);

// Discards every message waiting in the mailbox of the task's own instance, signal 1 blocked.
void rtdb_drain_mbx(TASK_REC* t, const uint32_t* mbx);
