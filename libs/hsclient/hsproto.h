// hsproto.h: the historian request protocol on the wire, shared by the historian client library
// and the historian: function and result codes, message ids and headers, the bounded writer and
// reader that every body is built and parsed with, the error prefix of replies, column
// descriptors, per-row statuses, and the splitting and joining of bodies longer than one message.
//
// All numbers are little-endian and unaligned; a text is its bytes and one NUL. A body comes out
// of a mailbox that any task may write into, so nothing in it is trusted: every read checks the
// bytes that are left before it takes any, and a failed read marks the reader, so that a whole
// decode can be checked once at its end. The encoders and decoders of whole bodies are in hsbody.h,
// the data areas with their descriptor lists and rows in hsda.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvkernel.h"

// ---- function codes (User1 of a request) ----
enum {
  FNC_HS_OPEN = 1,
  FNC_HS_CLOS = 2,
  FNC_HS_COMM = 3,
  FNC_HS_ROLL = 4,
  FNC_HS_DESC = 5,
  FNC_HS_DSQL = 6,
  FNC_HS_UNIQ = 7,
  FNC_HS_IMMD = 8,
  FNC_HS_CLST = 9,
  FNC_HS_PREP = 10,
  FNC_HS_EXEC = 11,
  FNC_HS_FTCH = 12,
  FNC_HS_NXID = 13,
  FNC_HS_RDID = 14,
  FNC_HS_SUID = 15,
  FNC_HS_SHUT = 16,
  FNC_HS_ESMP = 17,
  FNC_HS_FSMP = 18,
  FNC_HS_MAXR = 19,
  FNC_HS_SCHM = 20,
  FNC_HS_OPER = 21,
  FNC_HS_FLTR = 22,
  FNC_HS_LAST = 22,
};

// ---- result codes (User1 of a reply, and the status of the client library) ----
enum {
  HS_SUCCN = 0,        // success, nothing after the error prefix
  HS_SUCCY = 1,        // success, data after the error prefix
  HS_REGST = 2,        // pushed rows of a registered statement
  HSMAXOPENS = 3,
  HSMEMORY = 4,
  HSCONNECT = 5,
  HSPREPARE = 6,
  HSSTMTID = 7,
  HSENDOFFETCH = 8,
  HSNOMATCH = 9,
  HSTIMEDOUT = 10,
  HSINVOPEN = 11,
  HSINVSTMT = 12,
  HSDISABLED = 14,
  HSNOTSUPPORTED = 16,
  HSDBERROR = 17,
  HSUNKNOWN = 18,
  HSDUPLICATE = 19,
  HSTBLEXISTS = 20,
  HSFLDEXISTS = 21,
  HSNOTABLE = 22,
  HSNOFIELD = 23,
  HSNDXEXISTS = 24,
  HSSCHNOMATCH = 25,
  HSINVTOUTMBX = 26,
  HSUNSUPPTYPE = 27,
  HSDBLINKFAIL = 28,
  HS_RESULT_LAST = 28,
};

// ---- sizes ----
constexpr uint32_t HS_PART_DATA = 60000;   // body bytes in every part but the last
constexpr uint32_t HS_PART_PREFIX = 8;     // parts to come (u32), total length (u32)
constexpr uint32_t HS_PART_MSG = HS_PART_DATA + HS_PART_PREFIX;
constexpr uint32_t HS_ROWS_MAX = 614400;   // row bytes in one EXEC request or FTCH reply
constexpr uint32_t HS_ROWS_NOSIZE = 24576; // rows per message when the row size is 0
constexpr uint16_t HS_ERRTEXT_MAX = 250;   // text bytes of an error prefix, NUL included
constexpr uint32_t HS_ERRINFO_MIN = 7;     // an error prefix without text
// Largest body the joiner accepts: far above what one batch of rows with its statuses makes, low
// enough that a forged total cannot make a task allocate without bound.
constexpr uint32_t HS_BODY_MAX = 8u << 20;

constexpr uint32_t HS_NOMBX = 0xFFFFFFFFu; // SrcTag of a reply, or of a request that wants none

// ---- value types and descriptor words ----
enum {
  HS_T_INT16 = 0,   // 0 and 1: 16-bit integer
  HS_T_SHORT = 1,
  HS_T_DOUBLE = 2,  // 8-byte floating point
  HS_T_TEXT = 3,
  HS_T_LONG = 4,    // 32-bit integer
};
constexpr int16_t HS_CODE_TEXT = 50;  // third word of a text whose length includes its NUL

// Row flags: one byte per bound column in front of a row's values.
enum {
  HS_ROW_NULL = 0,
  HS_ROW_VALUE = 1,
  HS_ROW_CUT = 2,      // a value cut short (replies; null indicator 1)
  HS_ROW_NOTSENT = 3,  // replies only: the receiver leaves its value as it is
};

// Statement kinds of a PREP reply (hs_sql_kind).
enum {
  HS_KIND_PLAIN = 0,
  HS_KIND_LOG = 1,       // "log " insert
  HS_KIND_REGISTER = 2,  // "register " statement: its rows are pushed
  HS_KIND_BLOCK = 3,     // "begin " block or a braced text without a call
  HS_KIND_CALL = 4,      // braced procedure call: EXEC replies carry rows
};

// ---- server word of an OPEN reply ----
enum {
  HS_SRV_READONLY = 0x0001,   // a reader transaction can be made read-only
  HS_SRV_RESETSTMT = 0x0002,  // a commit resets the open statements to prepared
  HS_SRV_NOCOMMIT = 0x0004,   // commits are not sent
};
constexpr uint16_t HS_SERVER_WORD = 0x1010;  // what this system's historian answers
inline int hs_server_kind(uint16_t word) { return (word >> 12) & 0xF; }
inline int hs_server_level(uint16_t word) { return (word >> 8) & 0xF; }

// ---- message ids and headers ----
// HS_MSGID: the client's session id in the high half, the request slot in the low half.
inline uint32_t hs_msgid(int session, int slot) {
  return (uint32_t(uint16_t(session)) << 16) | uint16_t(slot);
}
inline int16_t hs_msgid_session(uint32_t id) { return int16_t(id >> 16); }
inline int16_t hs_msgid_slot(uint32_t id) { return int16_t(id & 0xFFFF); }

// Fills a header for a body of len bytes: buffer size = length, Type 0, SrcTsk 0 (the kernel and
// the senders put in the real sender). A request carries the client's reply mailbox, its function
// code and its id; a reply HS_NOMBX, its result and the id of the request it answers.
void hs_header(MBXMSG* m, void* body, uint16_t len, uint32_t src_tag, uint16_t user1, uint32_t id);

// ---- bounded writer ----
// Writes into a caller's buffer of `size` bytes; a put that does not fit writes nothing, marks the
// writer failed and every later put fails too.
struct HS_WR {
  uint8_t* buf;
  uint32_t size;
  uint32_t len;   // bytes written
  int fail;       // 1 once a put did not fit
};

void hs_wr_init(HS_WR* w, void* buf, uint32_t size);
int hs_put_u8(HS_WR* w, uint8_t v);
int hs_put_u16(HS_WR* w, uint16_t v);
int hs_put_i16(HS_WR* w, int16_t v);
int hs_put_u32(HS_WR* w, uint32_t v);
int hs_put_bytes(HS_WR* w, const void* p, uint32_t n);
// A text and its NUL; null counts as the empty text.
int hs_put_text(HS_WR* w, const char* s);
// At most max_chars characters of s and a NUL.
int hs_put_text_n(HS_WR* w, const char* s, uint32_t max_chars);
// Overwrites a u16 written earlier at offset `at` (a count known only after its items).
int hs_wr_patch_u16(HS_WR* w, uint32_t at, uint16_t v);

// ---- bounded reader ----
struct HS_RD {
  const uint8_t* buf;
  uint32_t len;
  uint32_t pos;
  int fail;       // 1 once a read found too few bytes or a malformed item
};

void hs_rd_init(HS_RD* r, const void* body, uint32_t len);
inline uint32_t hs_rd_left(const HS_RD* r) { return r->fail ? 0 : r->len - r->pos; }
// Marks the reader failed (a decoder found a value it cannot accept); returns -1.
int hs_rd_bad(HS_RD* r);
int hs_get_u8(HS_RD* r, uint8_t* v);
int hs_get_u16(HS_RD* r, uint16_t* v);
int hs_get_i16(HS_RD* r, int16_t* v);
int hs_get_u32(HS_RD* r, uint32_t* v);
// n bytes in place: *p points into the body.
int hs_get_bytes(HS_RD* r, uint32_t n, const uint8_t** p);
// A text in place: its NUL must lie inside the body. *len (may be null) gets its length.
int hs_get_text(HS_RD* r, const char** s, uint32_t* len);

// ---- HS_ERRINFO, the prefix of every reply body ----
struct HS_ERRINFO {
  uint32_t dbcode;    // database error code, 0 when none
  uint16_t len;       // text bytes with the NUL, 0 when there is no text
  const char* text;   // decoded: points into the body ("" when there is none)
};

// Writes the prefix; the text is cut to 249 characters. Null or empty text: 7 bytes.
int hs_put_errinfo(HS_WR* w, uint32_t dbcode, const char* text);
// Reads the prefix: a length above 250, a text that is not NUL-terminated at its length, or a
// missing byte fails.
int hs_get_errinfo(HS_RD* r, HS_ERRINFO* e);

// ---- HS_COLDESC, one column descriptor (8 bytes) ----
struct HS_COLDESC {
  int16_t type;    // HS_T_*
  int16_t length;  // bytes per value
  int16_t code;    // database type; HS_CODE_TEXT: a text length that includes the NUL
  int16_t fourth;  // scale, or the character count of a text
};

int hs_put_coldesc(HS_WR* w, const HS_COLDESC* d);
int hs_get_coldesc(HS_RD* r, HS_COLDESC* d);
// Checks a received descriptor and makes it what a data area holds: a text with third word 0 gets
// its character count in the fourth word, the third word 50 and one byte more per value. Fails
// (-1) for a length below 1, a fixed-size type (0, 1, 2, 4) whose length is not its size, or a
// text whose length with the NUL does not fit 16 bits.
int hs_coldesc_accept(HS_COLDESC* d);

// ---- HS_ROWSTAT, one per-row status of an EXEC reply (8 bytes) ----
struct HS_ROWSTAT {
  uint16_t row;     // row number within the request's rows
  uint16_t result;  // result code; 0 ends the list
  uint32_t dbcode;
};

int hs_put_rowstat(HS_WR* w, const HS_ROWSTAT* s);
int hs_get_rowstat(HS_RD* r, HS_ROWSTAT* s);
// Writes n statuses and the closing entry of zeros.
int hs_put_rowstats(HS_WR* w, const HS_ROWSTAT* s, uint32_t n);
// Reads a status list of a reply to a request of `rows` rows: entries up to and including the
// closing one (result 0), at most rows + 1 of them (the failed rows and the closing entry). A body
// that ends where a list would start holds none. The failed rows' entries go to out (the first
// out_max of them) and their number to *n. Fails for a part of an entry or a row number that is not
// one of the request's rows (0 is accepted for a request without rows).
int hs_get_rowstats(HS_RD* r, uint32_t rows, HS_ROWSTAT* out, uint32_t out_max, uint32_t* n);

// ---- splitting a body into parts ----
// Parts of a body of `total` bytes: 1 for a body of at most 60000 bytes, which goes as one message
// without prefix.
uint32_t hs_part_count(uint32_t total);
// Part i (0-based) of a body longer than 60000 bytes as one message in out (HS_PART_MSG bytes):
// prefix (parts still to come, total) and its data. Returns the message length, 0 when the body
// needs no parts or i is not one of its parts.
uint32_t hs_part_build(const void* body, uint32_t total, uint32_t i, void* out);

// ---- joining parts ----
// The joiner takes the messages of one request or reply in the order they arrive and checks each
// against what the first part announced: the count of parts to come goes down by one per part, every
// part but the last carries exactly 60000 bytes, the last exactly the rest, the total never changes.
// A sequence that breaks any rule is dropped whole and reported, never half used.
enum {
  HS_JOIN_DONE = 0,     // the body is complete: body, total (kept until a new first part or a reset)
  HS_JOIN_MORE = 1,     // a part was taken and more are to come
  HS_JOIN_SINGLE = 2,   // not a part: the message is a whole body on its own; nothing was taken
  HS_JOIN_EFIRST = -1,  // a first part whose count of parts to come does not fit its total
  HS_JOIN_ESEQ = -2,    // a part that does not announce one part less than the one before
  HS_JOIN_ELEN = -3,    // a part whose length is not what the sequence needs
  HS_JOIN_ETOTAL = -4,  // a part whose total differs from the first part's
  HS_JOIN_ESTRAY = -5,  // a final part without its earlier parts
  HS_JOIN_ENOMEM = -6,
};

struct HS_JOIN {
  int handle_bodies;  // bodies start with a non-zero handle (requests): see hs_join_init
  int active;         // an assembly is in progress
  uint8_t* body;      // total + 1 bytes (a NUL after the body), owned
  uint32_t total;
  uint32_t got;       // body bytes taken so far
  uint32_t left;      // parts to come announced by the last part taken
  MBXMSG first;       // header of the first part (set by the caller with hs_join_feed_msg)
};

// handle_bodies 1 (the historian's side: request bodies start with a session or statement handle,
// which is never 0): a short message whose first word is 0 is a final part, and while an assembly
// is in progress a short message with another first word is a request of its own (HS_JOIN_SINGLE,
// the assembly goes on). handle_bodies 0 (the client's side: reply bodies start with an error code
// that is often 0): the caller feeds only the messages of the request it waits for, and every
// message after a first part is taken as the next part.
void hs_join_init(HS_JOIN* j, int handle_bodies);
// Frees the assembly or the finished body; the joiner can be used again.
void hs_join_reset(HS_JOIN* j);
// One message of `len` bytes. A message of at least HS_PART_MSG bytes starts a new assembly when
// none is in progress (dropping a finished body).
int hs_join_feed(HS_JOIN* j, const void* msg, uint32_t len);
// The same for a message with its header: the first part's header is kept in j->first.
int hs_join_feed_msg(HS_JOIN* j, const MBXMSG* m);
