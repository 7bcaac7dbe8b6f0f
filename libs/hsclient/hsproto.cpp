// hsproto.cpp: the wire primitives of the historian request protocol: bounded writer and reader,
// error prefix, column descriptors, row statuses, parts.
#include "hsproto.h"

#include <cstdlib>
#include <cstring>

// Builds and parses the pieces of request and reply bodies, and splits and rejoins bodies too long
// for one message. Each put goes through room() and nearly all gets through take(), which check
// the space left and set a lasting fail mark, so a run of calls can be judged by its last result.
// The sender cuts a long body with hs_part_build; the receiver passes each message to
// hs_join_feed, which keeps the assembly in an HS_JOIN between calls. Descriptors and row statuses
// are built on the same integer primitives.
void hs_header(MBXMSG* m, void* body, uint16_t len, uint32_t src_tag, uint16_t user1, uint32_t id) {
  m->body = body;
  m->size = len;
  m->len = len;
  m->SrcTag = src_tag;
  m->Type = 0;
  m->User1 = user1;
  m->User2 = id;
  m->SrcTsk = 0;
}

// ---- writer ----

void hs_wr_init(HS_WR* w, void* buf, uint32_t size) {
  w->buf = static_cast<uint8_t*>(buf);
  // A null buffer gets size 0, so the first put of a byte fails instead of writing through null.
  w->size = buf ? size : 0;
  w->len = 0;
  w->fail = 0;
}

// Room for n more bytes: a pointer to them, or null (and the writer failed).
static uint8_t* room(HS_WR* w, uint32_t n) {
  // len never exceeds size, so the subtraction cannot wrap, whereas len + n could. With size 10
  // and len 8, a put of 3 fails and one of 2 fits.
  if (w->fail || n > w->size - w->len) {
    w->fail = 1;
    return nullptr;
  }
  uint8_t* p = w->buf + w->len;
  w->len += n;
  return p;
}

int hs_put_u8(HS_WR* w, uint8_t v) {
  uint8_t* p = room(w, 1);
  if (!p) return -1;
  p[0] = v;
  return 0;
}

int hs_put_u16(HS_WR* w, uint16_t v) {
  uint8_t* p = room(w, 2);
  if (!p) return -1;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  return 0;
}

int hs_put_i16(HS_WR* w, int16_t v) { return hs_put_u16(w, uint16_t(v)); }

int hs_put_u32(HS_WR* w, uint32_t v) {
  uint8_t* p = room(w, 4);
  if (!p) return -1;
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
  return 0;
}

int hs_put_bytes(HS_WR* w, const void* src, uint32_t n) {
  uint8_t* p = room(w, n);
  if (!p) return -1;
  if (n) std::memcpy(p, src, n);
  return 0;
}

int hs_put_text_n(HS_WR* w, const char* s, uint32_t max_chars) {
  uint32_t n = s ? uint32_t(strnlen(s, max_chars)) : 0;
  uint8_t* p = room(w, n + 1);
  if (!p) return -1;
  if (n) std::memcpy(p, s, n);
  p[n] = 0;
  return 0;
}

// The limit is one below the largest u32, so that n + 1 for the NUL cannot wrap to 0.
int hs_put_text(HS_WR* w, const char* s) { return hs_put_text_n(w, s, UINT32_MAX - 1); }

int hs_wr_patch_u16(HS_WR* w, uint32_t at, uint16_t v) {
  // The order matters: at > len is ruled out first, which keeps len - at from wrapping. Only bytes
  // already written can be patched.
  if (w->fail || at > w->len || w->len - at < 2) return -1;
  w->buf[at] = uint8_t(v);
  w->buf[at + 1] = uint8_t(v >> 8);
  return 0;
}

// ---- reader ----

void hs_rd_init(HS_RD* r, const void* body, uint32_t len) {
  r->buf = static_cast<const uint8_t*>(body);
  r->len = body ? len : 0;
  r->pos = 0;
  r->fail = 0;
}

int hs_rd_bad(HS_RD* r) {
  r->fail = 1;
  return -1;
}

// The next n bytes, or null (and the reader failed) when fewer are left.
static const uint8_t* take(HS_RD* r, uint32_t n) {
  if (r->fail || n > r->len - r->pos) {
    r->fail = 1;
    return nullptr;
  }
  const uint8_t* p = r->buf + r->pos;
  r->pos += n;
  return p;
}

int hs_get_u8(HS_RD* r, uint8_t* v) {
  const uint8_t* p = take(r, 1);
  if (!p) return -1;
  *v = p[0];
  return 0;
}

int hs_get_u16(HS_RD* r, uint16_t* v) {
  const uint8_t* p = take(r, 2);
  if (!p) return -1;
  *v = uint16_t(p[0] | (p[1] << 8));
  return 0;
}

int hs_get_i16(HS_RD* r, int16_t* v) {
  uint16_t u;
  if (hs_get_u16(r, &u) < 0) return -1;
  *v = int16_t(u);
  return 0;
}

int hs_get_u32(HS_RD* r, uint32_t* v) {
  const uint8_t* p = take(r, 4);
  if (!p) return -1;
  *v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  return 0;
}

int hs_get_bytes(HS_RD* r, uint32_t n, const uint8_t** out) {
  const uint8_t* p = take(r, n);
  if (!p) return -1;
  *out = p;
  return 0;
}

int hs_get_text(HS_RD* r, const char** s, uint32_t* len) {
  if (r->fail) return -1;
  // Nothing left means not even a NUL; leaving here also keeps an empty reader's null buffer away
  // from memchr.
  if (r->pos >= r->len) return hs_rd_bad(r);
  const uint8_t* start = r->buf + r->pos;
  const void* nul = std::memchr(start, 0, r->len - r->pos);
  if (!nul) return hs_rd_bad(r);
  uint32_t n = uint32_t(static_cast<const uint8_t*>(nul) - start);
  r->pos += n + 1;
  *s = reinterpret_cast<const char*>(start);
  if (len) *len = n;
  return 0;
}

// ---- error prefix ----

int hs_put_errinfo(HS_WR* w, uint32_t dbcode, const char* text) {
  uint32_t n = text ? uint32_t(strnlen(text, HS_ERRTEXT_MAX - 1)) : 0;
  hs_put_u32(w, dbcode);
  // The length counts the NUL: "abc" is sent as 4. An empty text is sent as 0, yet its NUL still
  // follows, which makes 4 + 2 + 1 = 7 bytes.
  hs_put_u16(w, uint16_t(n ? n + 1 : 0));
  return hs_put_text_n(w, text, n);
}

int hs_get_errinfo(HS_RD* r, HS_ERRINFO* e) {
  uint32_t code;
  uint16_t len;
  const uint8_t* p;
  if (hs_get_u32(r, &code) < 0 || hs_get_u16(r, &len) < 0) return -1;
  if (len > HS_ERRTEXT_MAX) return hs_rd_bad(r);
  // Length 0 is a single NUL; otherwise exactly len bytes whose last is the NUL.
  uint32_t n = len ? len : 1;
  if (hs_get_bytes(r, n, &p) < 0) return -1;
  if (p[n - 1] != 0) return hs_rd_bad(r);
  // The caller's struct is filled only after every check has passed; its text points into the body
  // and lives no longer than that.
  e->dbcode = code;
  e->len = len;
  e->text = reinterpret_cast<const char*>(p);
  return 0;
}

// ---- column descriptors ----

int hs_put_coldesc(HS_WR* w, const HS_COLDESC* d) {
  hs_put_i16(w, d->type);
  hs_put_i16(w, d->length);
  hs_put_i16(w, d->code);
  return hs_put_i16(w, d->fourth);
}

int hs_get_coldesc(HS_RD* r, HS_COLDESC* d) {
  // Decoded into a local first, so a descriptor cut short leaves *d unchanged.
  HS_COLDESC t;
  if (hs_get_i16(r, &t.type) < 0 || hs_get_i16(r, &t.length) < 0 || hs_get_i16(r, &t.code) < 0 ||
      hs_get_i16(r, &t.fourth) < 0)
    return -1;
  *d = t;
  return 0;
}

int hs_coldesc_accept(HS_COLDESC* d) {
  if (d->length < 1) return -1;
  switch (d->type) {
    case HS_T_INT16:
    case HS_T_SHORT:
      return d->length == 2 ? 0 : -1;
    case HS_T_DOUBLE:
      return d->length == 8 ? 0 : -1;
    case HS_T_LONG:
      return d->length == 4 ? 0 : -1;
    case HS_T_TEXT:
      // A text of length 20 with code 0 becomes length 21, fourth 20, code 50. As the code is then
      // no longer 0, a second call adds no further byte.
      if (d->code == 0) {
        if (d->length == INT16_MAX) return -1;
        d->fourth = d->length;
        d->code = HS_CODE_TEXT;
        d->length = int16_t(d->length + 1);
      }
      return 0;
    default:
      return 0;  // other types travel as their raw bytes
  }
}

// ---- row statuses ----

int hs_put_rowstat(HS_WR* w, const HS_ROWSTAT* s) {
  hs_put_u16(w, s->row);
  hs_put_u16(w, s->result);
  return hs_put_u32(w, s->dbcode);
}

int hs_get_rowstat(HS_RD* r, HS_ROWSTAT* s) {
  HS_ROWSTAT t;
  if (hs_get_u16(r, &t.row) < 0 || hs_get_u16(r, &t.result) < 0 || hs_get_u32(r, &t.dbcode) < 0) return -1;
  *s = t;
  return 0;
}

int hs_put_rowstats(HS_WR* w, const HS_ROWSTAT* s, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) hs_put_rowstat(w, &s[i]);
  HS_ROWSTAT end = {0, 0, 0};
  // Results of the earlier puts can be ignored because a failed writer makes this last one fail
  // too.
  return hs_put_rowstat(w, &end);
}

int hs_get_rowstats(HS_RD* r, uint32_t rows, HS_ROWSTAT* out, uint32_t out_max, uint32_t* n) {
  uint32_t count = 0;
  if (n) *n = 0;
  for (uint32_t i = 0; i <= rows; i++) {
    // hs_rd_left also gives 0 for a failed reader, so fail is tested as well; otherwise an earlier
    // decoding error would pass for a missing list.
    if (i == 0 && hs_rd_left(r) == 0 && !r->fail) break;  // no list at all
    HS_ROWSTAT s;
    if (hs_get_rowstat(r, &s) < 0) return -1;
    if (s.result == 0) break;
    if (s.row >= (rows ? rows : 1)) return hs_rd_bad(r);
    // count goes on past out_max, so *n can be larger than the number of entries stored in out.
    if (out && count < out_max) out[count] = s;
    count++;
  }
  if (n) *n = count;
  return 0;
}

// ---- parts ----

uint32_t hs_part_count(uint32_t total) {
  if (total <= HS_PART_DATA) return 1;
  // 150000 bytes make 2 full parts and one of 30000, so 3; 120000 make exactly 2.
  return total / HS_PART_DATA + (total % HS_PART_DATA ? 1 : 0);
}

uint32_t hs_part_build(const void* body, uint32_t total, uint32_t i, void* out) {
  uint32_t parts = hs_part_count(total);
  if (!body || !out || total <= HS_PART_DATA || i >= parts) return 0;
  uint32_t off = i * HS_PART_DATA;
  uint32_t data = i + 1 < parts ? HS_PART_DATA : total - off;
  HS_WR w;
  hs_wr_init(&w, out, HS_PART_MSG);
  // For 150000 bytes the three parts carry 2, 1 and 0 here; the 0 marks the final part.
  hs_put_u32(&w, parts - 1 - i);
  hs_put_u32(&w, total);
  hs_put_bytes(&w, static_cast<const uint8_t*>(body) + off, data);
  return w.fail ? 0 : w.len;
}

void hs_join_init(HS_JOIN* j, int handle_bodies) {
  // Overwrites the body pointer without freeing it, so a joiner that holds a body needs
  // hs_join_reset first.
  std::memset(j, 0, sizeof *j);
  j->handle_bodies = handle_bodies;
}

void hs_join_reset(HS_JOIN* j) {
  std::free(j->body);
  j->body = nullptr;
  j->active = 0;
  // handle_bodies and first are left alone, so the joiner keeps its mode for the next sequence.
  j->total = j->got = j->left = 0;
}

static int join_fail(HS_JOIN* j, int code) {
  hs_join_reset(j);
  return code;
}

static uint32_t first_word(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int hs_join_feed(HS_JOIN* j, const void* msg, uint32_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(msg);
  if (!p) len = 0;
  // A whole body sent without prefix has at most 60000 bytes, so a message of 60008 or more can
  // only belong to a series.
  bool part_sized = len >= HS_PART_MSG;
  bool final_marked = len >= HS_PART_PREFIX && first_word(p) == 0;

  if (!j->active) {
    if (!part_sized) {
      if (j->handle_bodies && final_marked) return join_fail(j, HS_JOIN_ESTRAY);
      return HS_JOIN_SINGLE;
    }
    hs_join_reset(j);  // a finished body of an earlier sequence goes
    uint32_t to_come = first_word(p);
    uint32_t total = first_word(p + 4);
    // The total is checked before anything is allocated from it. A total of 150000 must announce 2
    // parts to come.
    if (total <= HS_PART_DATA || total > HS_BODY_MAX || to_come != hs_part_count(total) - 1)
      return join_fail(j, HS_JOIN_EFIRST);
    if (len != HS_PART_MSG) return join_fail(j, HS_JOIN_ELEN);
    j->body = static_cast<uint8_t*>(std::malloc(size_t(total) + 1));
    if (!j->body) return join_fail(j, HS_JOIN_ENOMEM);
    j->body[total] = 0;
    std::memcpy(j->body, p + HS_PART_PREFIX, HS_PART_DATA);
    j->active = 1;
    j->total = total;
    j->got = HS_PART_DATA;
    j->left = to_come;
    return HS_JOIN_MORE;
  }

  // An assembly is in progress.
  if (j->handle_bodies && !part_sized && !final_marked) return HS_JOIN_SINGLE;  // someone else's request
  if (len < HS_PART_PREFIX) return join_fail(j, HS_JOIN_ELEN);
  uint32_t to_come = first_word(p);
  uint32_t total = first_word(p + 4);
  // left is at least 1 during an assembly, so after a part announcing 2 only one announcing 1
  // passes; a repeated or skipped part ends the assembly.
  if (to_come + 1 != j->left) return join_fail(j, HS_JOIN_ESEQ);
  if (total != j->total) return join_fail(j, HS_JOIN_ETOTAL);
  uint32_t data = len - HS_PART_PREFIX;
  uint32_t rest = j->total - j->got;
  // A middle part must be full and leave something for the final one, and the final one must bring
  // exactly the rest. This also keeps the copy below within the allocated total.
  if (to_come > 0 ? (len != HS_PART_MSG || rest <= HS_PART_DATA) : data != rest)
    return join_fail(j, HS_JOIN_ELEN);
  std::memcpy(j->body + j->got, p + HS_PART_PREFIX, data);
  j->got += data;
  j->left = to_come;
  if (to_come > 0) return HS_JOIN_MORE;
  j->active = 0;
  return HS_JOIN_DONE;
}

int hs_join_feed_msg(HS_JOIN* j, const MBXMSG* m) {
  // Noted before the feed, because hs_join_feed sets active when it takes a first part.
  bool starts = !j->active && m->len >= HS_PART_MSG;
  int rc = hs_join_feed(j, m->body, m->len);
  // Only the header is copied: first.body still points to the message's own buffer and first.len
  // is that part's length, while the joined data is in j->body.
  if (starts && rc == HS_JOIN_MORE) j->first = *m;
  return rc;
}
