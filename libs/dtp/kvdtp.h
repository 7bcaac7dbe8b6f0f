// DTP, the trigger library: a task keeps one trigger context, registers callbacks on tags (each
// with a priority, user words, a user value and an optional release function) and calls kvdtp_wait
// in its run loop. The wait takes every pending change of a watched tag from the kernel with its
// value and calls the callbacks of the changed tags, or blocks in the kernel until one changes.
//
// Two dispatch modes: tag by tag (mode 0), where the callbacks of each changed tag run as soon as
// its change is read, in ascending priority; and priority mode (1), where every pending change is
// read under the kernel lock first and the callbacks then run in ascending priority over all tags
// (equal priorities in the order of linking), each once, with the last value read.
//
// A context belongs to one thread. Callbacks may register, remove and re-prioritise callbacks of
// their own context (even their own record); they may not wait, dispatch, scan, destroy the
// context or change its value buffer (-6).
//
// User words and the user value hold uintptr_t, so that a task can keep a pointer in them.
#pragma once

#include <cstdint>

#include "kvkernel.h"
#include "kvtree.h"

// Results of every operation.
enum {
  KVDTP_OK = 0,
  KVDTP_ETREE = -1,      // the tag tree refused the new tag element; no kind for a changed tag
  KVDTP_EARG = -2,       // bad argument, unknown mode or list operation, record of another context
  KVDTP_ETAG = -3,       // invalid tag: data-type half 0xFFFF, or the kernel knows no kind for it
  KVDTP_ENOMEM = -4,     // out of memory
  KVDTP_ENOTWATCHED = -5,  // the tag is not watched by this context
  KVDTP_EINCALLBACK = -6,  // refused while a callback of this context is running
  KVDTP_EKERNEL = -7,    // a kernel call failed, or the wait ended by a signal or a stop request
  KVDTP_EKIND = -8,      // unknown value kind
  KVDTP_ENOCHANGE = -9,  // no change pending
};

constexpr int KVDTP_NHEADS = 30;          // priorities 0 to 29 link in constant time
constexpr uint16_t KVDTP_MIN_BUFFER = 80;  // the value buffer of a new context

// Kernel list operations of kvdtp_list_op.
enum {
  KVDTP_SET_CHNG = 0,    // set the task's own change flags of every watched tag
  KVDTP_CLEAR_CHNG = 1,  // clear them
  KVDTP_SET_WAIT = 4,    // arm the wake-up on every watched tag
  KVDTP_CLEAR_WAIT = 5,  // disarm it
};

typedef uintptr_t KVDTP_WORD;
struct KVDTP_TAG;
struct KVDTP_CB;
struct KVDTP_CTX;

// The value handed to a callback, by the tag's kind: .i (digital, analog), .f (float), .l (long),
// .msg (message: text, buffer size, length) or .mbx (mailbox: the first message's header, its body
// where the buffer held all of it). Valid only during the call, with what it points to.
typedef KV_VALUE KVDTP_VALUE;

// Callback: (changed tag element, its value, number of user words, user words). The element
// begins with the tag reference, so it can be passed wherever a tag reference is expected.
typedef void (*KVDTP_FUNC)(KVDTP_TAG* elem, KVDTP_VALUE* value, int16_t nwords, KVDTP_WORD* words);
// Release function: called once when a record is removed or its context destroyed, before its user
// words are freed; the element argument is always null. It must not change the context.
typedef void (*KVDTP_RELEASE)(KVDTP_TAG* elem, int16_t nwords, KVDTP_WORD* words);

// A stored message text: the text pointer points at the bytes that follow the block, which hold
// size + 1 bytes; the text is always NUL-terminated.
struct KVDTP_TEXT {
  char* text;
  uint16_t size;
  uint16_t len;
};

// A stored mailbox value: the header of the first message and, after the block, the bytes of its
// body that were read (hdr.body points at them, hdr.size counts them; hdr.len above hdr.size means
// the body was larger than the value buffer and was not read).
struct KVDTP_MBXCOPY {
  MBXMSG hdr;
  uint16_t cap;
};

// A watched tag.
struct KVDTP_TAG {
  uint32_t tag;     // the tag reference (first, see above)
  int16_t kind;     // the kernel's tag kind 0 to 5, -1 when not known
  union {
    int16_t i;
    double f;
    int32_t l;
    KVDTP_TEXT* text;
    KVDTP_MBXCOPY* mbx;
  } value;          // the value stored for priority mode
  KVDTP_CB* first;  // its callbacks in ascending priority
  KVDTP_CTX* ctx;
  KVDTP_TAG* prev;  // tag list, in the order of first registration
  KVDTP_TAG* next;
};

// A callback record.
struct KVDTP_CB {
  int16_t nwords;
  KVDTP_WORD* words;  // owned copy, or null
  KVDTP_WORD user;    // the key of kvdtp_remove_callbacks
  int32_t priority;   // lower numbers are called first
  int16_t pending;
  KVDTP_TAG* elem;    // null while unlinked
  KVDTP_FUNC func;
  KVDTP_RELEASE release;
  KVDTP_CB* gprev;    // global priority list
  KVDTP_CB* gnext;
  KVDTP_CB* tprev;    // its tag's callback list
  KVDTP_CB* tnext;
};

// A trigger context.
struct KVDTP_CTX {
  int32_t ntags;
  KVDTP_TAG* first_tag;
  KVDTP_TAG* last_tag;
  TREE_HEAD* tree;       // watched tags by tag reference
  int32_t capacity;      // of the tag arrays
  int32_t filled;
  uint32_t* tags;        // the tag references handed to the kernel, in tag-list order
  KVDTP_TAG** elems;     // their elements
  uint16_t bufsize;
  char* buffer;          // bufsize + 1 bytes: message texts and mailbox bodies read by the kernel
  KVDTP_CB* first_cb;    // global priority list
  KVDTP_CB* last_cb;
  KVDTP_CB* heads[KVDTP_NHEADS];  // the most recently linked record of each priority 0 to 29
  KVDTP_TAG* current;    // scan position: current element, element last returned, array index
  KVDTP_TAG* returned;
  int32_t index;
  KVDTP_CB* tag_next;    // iteration cursors of the dispatch, moved on when their record is unlinked
  KVDTP_CB* global_next;
  int16_t lock_held;     // the DTP holds the kernel lock for this context
  int16_t in_callback;
  int16_t prio_mode;     // 0 tag by tag, 1 global priority order
  int16_t list_changed;  // tags were added or removed; the tag arrays are rebuilt before next use
  // Elements and records removed while a callback runs are freed when it returns, so that the
  // element, value and user words it was given stay valid for the whole call.
  KVDTP_TAG* removed_tags;
  KVDTP_CB* removed_cbs;
};

// ---- the context ----
int kvdtp_init(KVDTP_CTX** out);                // 80-byte value buffer, tag-by-tag mode
KVDTP_CTX* kvdtp_create(uint16_t bufsize);      // with a buffer of max(bufsize, 80) bytes
int kvdtp_set_buffer_size(KVDTP_CTX* ctx, uint16_t size);  // -4 keeps the old buffer
int kvdtp_set_priority_mode(KVDTP_CTX* ctx, int mode);
int kvdtp_destroy(KVDTP_CTX* ctx);              // every release function is called

// ---- registration and removal ----
int kvdtp_add_callback(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, KVDTP_CB** out);
int kvdtp_insert(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
                 int32_t priority, KVDTP_CB** out);
int kvdtp_set_user_words(KVDTP_CB* rec, int16_t nwords, const KVDTP_WORD* words);
int kvdtp_set_priority(KVDTP_CB* rec, int32_t priority);
int kvdtp_set_user_value(KVDTP_CB* rec, KVDTP_WORD value);
int kvdtp_set_release(KVDTP_CB* rec, KVDTP_RELEASE func);
int kvdtp_find_tag(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_TAG** out);
int kvdtp_remove_callback(KVDTP_CTX* ctx, KVDTP_CB* rec);
// Removes the matching records of one tag (of all tags when tag is null): with neither func nor
// value every record; otherwise those whose function is func (any when null) and whose user value
// is value (any when 0).
int kvdtp_remove_callbacks(KVDTP_CTX* ctx, const uint32_t* tag, KVDTP_FUNC func, KVDTP_WORD value);
// The tree order: the four bytes of the two tag references as stored, compared byte by byte.
int kvdtp_compare_tags(const void* a, const void* b);

// The same registrations with the tag reference by value.
inline int kvdtp_add_callback(KVDTP_CTX* ctx, uint32_t tag, KVDTP_FUNC func, KVDTP_CB** out) {
  return kvdtp_add_callback(ctx, &tag, func, out);
}
inline int kvdtp_insert(KVDTP_CTX* ctx, uint32_t tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words,
                        int32_t priority, KVDTP_CB** out) {
  return kvdtp_insert(ctx, &tag, func, nwords, words, priority, out);
}

// ---- dispatch and wait (task: the calling task's kernel id) ----
// Handles every pending change, or waits for one and then handles the changes: 0 when callbacks
// were called, -9 when nothing changed, -7 when a kernel call failed or a signal or stop request
// ended the wait (the lock is released then), -6 inside a callback, -4, -2, -1.
int kvdtp_wait(KVDTP_CTX* ctx, int16_t task);
// kvdtp_wait with the wait bounded to ms milliseconds: -9 when nothing changed within them.
int kvdtp_wait_for(KVDTP_CTX* ctx, int16_t task, uint32_t ms);
// Handles the changes pending now, without waiting: 0, or -9 when none was pending.
int kvdtp_dispatch(KVDTP_CTX* ctx, int16_t task);
// The next changed watched tag and its value (into *value, whose text or body pointer and size
// name the buffer to fill); cont 0 starts a fresh scan. 0, -9 no more changes, -7, -6, -2.
int kvdtp_next_change(KVDTP_CTX* ctx, int16_t task, int cont, KVDTP_TAG** out, KVDTP_VALUE* value);
// Blocks until a watched tag changes: 0, or -7 (kernel failure, signal, stop request).
int kvdtp_wait_change(KVDTP_CTX* ctx, int16_t task);
// kvdtp_wait_change bounded to ms milliseconds: -9 when nothing changed within them.
int kvdtp_wait_change_for(KVDTP_CTX* ctx, int16_t task, uint32_t ms);
// Applies one kernel list operation (KVDTP_SET_CHNG ...) to every watched tag.
int kvdtp_list_op(KVDTP_CTX* ctx, int16_t task, int code);
// Brings the tag arrays up to date (start: the first element they hold, null for the first tag).
int kvdtp_build_tag_array(KVDTP_CTX* ctx, KVDTP_TAG* start, int keep_position);
