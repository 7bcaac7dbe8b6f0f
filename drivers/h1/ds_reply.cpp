// Receiving a request's body and sending answers: receive_request, send_reply, send_error_reply,
// the head of an answer, finding a request's data set, and tag names of object.ct.
#include <algorithm>
#include <cstring>

#include "ds_internal.h"
#include "kvtagname.h"

using namespace dsx;

namespace {

// Moves a request from the mailbox into a data set's record and its answer back out. find_dataset
// maps the sender's station and tag to a registered record, receive_request fills the record's
// buffer and keeps the scan counters in step, and set_reply_head can prepare the answer's head.
// All answers leave through send_reply, error answers included, and it derives the length from the
// head, so count and element size must be right before the call. The shared counters and foreign
// links are used under the layer's lock.
void swap_head(void* body) {
  uint8_t* b = static_cast<uint8_t*>(body);
  for (int i = 0; i < DS_HEAD; i += 2) std::swap(b[i], b[i + 1]);
}

// Data bytes that a head announces.
uint32_t data_bytes(const DS_HEAD_REC& h) {
  int size = ds_elem_size(h.word0);
  // Size 0 means bits: 10 bits give 2 bytes, and 16 give 3, one more than they fill. Otherwise 10
  // elements of size 2 give 20. The 32-bit product cannot overflow, as the size is at most 15.
  return size == 0 ? uint32_t(h.count) / 8 + 1 : uint32_t(h.count) * uint32_t(size);
}

}  // namespace

int receive_request(const DS_SETUP* s, MCI_DATASET* r) {
  if (!s || !r) return KV_E_BADARG;
  if (r->origin == 1) {
    // The trigger's read of the whole data set: the template head with kind 2.
    void* body = r->msg.body && r->msg.size >= DS_HEAD ? r->msg.body : r->tmpl_body;
    if (!body || !r->tmpl_body) return DS_E_NOBODY;
    // A handler with its own buffer gets a copy of the head; without one the template itself
    // serves as the body.
    if (body != r->tmpl_body) std::memcpy(body, r->tmpl_body, DS_HEAD);
    DS_HEAD_REC h = ds_get_head(body);
    h.code = DS_CODE_WHOLE;
    ds_put_head(body, h);
    r->msg.body = body;
    if (body == r->tmpl_body) r->msg.size = DS_HEAD;
    r->msg.len = DS_HEAD;
    r->msg.Type = uint16_t((r->msg.Type & ~DS_TYPE_KIND) | DS_READ);
    return 0;
  }
  if (r->origin == 2) return 0;
  Layer& l = layer();
  // Held over the read and the counter updates, so that no other thread shifts the positions
  // between them.
  std::lock_guard<std::recursive_mutex> g(l.mu);
  if (r->scan_pos >= l.known) return DS_E_SCANPOS;
  if (!r->msg.body || r->msg.size == 0) {
    if (!r->tmpl_body) return DS_E_NOBODY;
    r->msg.body = r->tmpl_body;
    r->msg.size = r->tmpl_size;
  }
  uint32_t own_tag = r->msg.User2;  // a foreign requester's tag was replaced by the data set's
  if (kv_read_app_mbx(s->task, s->task, s->req_mbx, &r->msg, int(r->scan_pos)) != 0) {
    int e = kv_get_errno(s->task);
    // Too large for the buffer: taken out all the same, or it would be met at every scan.
    if (e == KV_E_MSGSIZE) take_out(s, r->scan_pos);
    return e;
  }
  // The message is gone from here on, so the counters follow before a check below can return.
  l.known--;
  if (l.scan > r->scan_pos) l.scan--;
  // Only a registered record gets its tag back; a stray one keeps the tag just received, which its
  // sender is looked up by.
  if (entry_of(r)) r->msg.User2 = own_tag;
  if (r->msg.len < DS_HEAD) return DS_E_SHORT;
  uint8_t* b = static_cast<uint8_t*>(r->msg.body);
  if (r->msg.Type & DS_TYPE_SWAP) {
    // The sender's head is big-endian when its swapped word0 carries a format marker above 2.
    uint16_t w0 = uint16_t(b[0] << 8 | b[1]);
    // The bytes 20 03 read as 0x2003, marker 3, and are swapped; 03 20 read as 0x0320, marker 0,
    // and stay as they are.
    if ((w0 & DS_W0_MARKER) > 2) swap_head(b);
  }
  if ((r->msg.Type & DS_TYPE_KIND) == DS_WRITE && data_bytes(ds_get_head(b)) > uint32_t(r->msg.len - DS_HEAD))
    return DS_E_SHORT;
  return 0;
}

int send_reply(const DS_SETUP* s, MCI_DATASET* r) {
  if (!s || !r) return KV_E_BADARG;
  if (dl_tag_kind(r->msg.User2) == DL_KIND_NONE) return DS_E_CTRLTAG;
  if (dl_tag_kind(r->reply_mbx) != KV_MAILBOX) return DS_E_REPLYMBX;
  uint16_t waiting = 0;
  if (kv_count_mbx(s->task, r->reply_mbx, &waiting) != 0) return DS_E_REPLYMBX;
  if (waiting > DS_MAX_WAITING) return DS_E_FULL;
  if (!r->msg.body) {
    if (!r->tmpl_body) return DS_E_NOBODY;
    r->msg.body = r->tmpl_body;
    r->msg.size = r->tmpl_size;
  }
  if (r->msg.size < DS_HEAD) return DS_E_BUFFER;
  r->msg.SrcTag = KV_NOTAG;
  DS_HEAD_REC h = ds_get_head(r->msg.body);
  int kind = r->msg.Type & DS_TYPE_KIND;
  // Kept in 32 bits until it is checked against the buffer: 65535 elements of 8 bytes would be cut
  // to a small number in the 16-bit length field.
  uint32_t len;
  switch (kind) {
    case DS_DESCRIBE:
    case DS_DESCRIPTION:
      len = uint32_t(h.count) + DS_HEAD;
      // Only after the length is taken, since until here the count is the length of the name.
      if (kind == DS_DESCRIPTION) h.count = r->tmpl_count;
      break;
    case DS_READ:
    case DS_WRITE_ANSWER:
      // These kinds go out as a bare head, whatever count it announces.
      len = DS_HEAD;
      break;
    case 6: case 8: case 10: case 12: case 14:
      return DS_E_KIND;
    default:  // 3, 4, 7, 9, 11, 13, 15
      len = data_bytes(h) + DS_HEAD;
  }
  // The head's count decides the length: never more than the body holds.
  if (len > r->msg.size) return DS_E_BUFFER;
  // Answers to describe, read and write requests (and those kinds themselves) carry the station.
  if (kind <= DS_WRITE_ANSWER || kind == DS_ERR_DESCRIBE || kind == DS_ERR_READ || kind == DS_ERR_WRITE)
    r->msg.User1 = uint16_t((r->msg.User1 & 0xFF00) | (s->station & 0xFF));
  r->msg.len = uint16_t(len);
  r->msg.SrcTsk = s->task;
  h.word0 = uint16_t((h.word0 & ~DS_W0_MARKER) | DS_MARKER);
  ds_put_head(r->msg.body, h);
  // The mask clears the old station and the swap bit, since the head was just written
  // little-endian. Type 0x0542 sent by station 3 becomes 0x0302.
  r->msg.Type = uint16_t((r->msg.Type & 0x00BF) | ((s->station & 0xFF) << 8));
  if (kv_write_app_mbx(s->task, s->task, r->reply_mbx, &r->msg) != 0) return kv_get_errno(s->task);
  return 0;
}

int send_error_reply(const DS_SETUP* s, MCI_DATASET* r, int code) {
  if (!s || !r) return KV_E_BADARG;
  int kind = r->msg.Type & DS_TYPE_KIND;
  // Only requests get an error answer. Answers and errors are passed over with 0, so two stations
  // cannot keep sending errors to each other.
  if (kind != DS_DESCRIBE && kind != DS_READ && kind != DS_WRITE) return 0;
  // Head, then two words (count 2 of size 2): the code and 0.
  uint8_t body[DS_HEAD + 4] = {};
  DS_HEAD_REC h;
  // Prefers the head that was received, then the template's; with neither, the fields stay 0.
  if (r->msg.body && r->msg.len >= DS_HEAD) h = ds_get_head(r->msg.body);
  else if (r->tmpl_body) h = ds_get_head(r->tmpl_body);
  h.word0 = uint16_t((h.word0 & DS_W0_FLAGS) | (2 << 12) | DS_MARKER);
  h.count = 2;
  ds_put_head(body, h);
  put_value(body + DS_HEAD, 2, false, uint16_t(code));
  // A copy takes the error body, so the caller's record keeps its own buffer and kind.
  MCI_DATASET e = *r;
  e.msg.body = body;
  e.msg.size = sizeof body;
  // Each error kind is the request's plus 9: 0 gives 9, 2 gives 11, 4 gives 13.
  e.msg.Type = uint16_t((r->msg.Type & ~DS_TYPE_KIND) | (kind == DS_DESCRIBE ? DS_ERR_DESCRIBE : kind == DS_READ ? DS_ERR_READ : DS_ERR_WRITE));
  return send_reply(s, &e);
}

MCI_DATASET* find_dataset(MCI_DATASET* r) {
  if (!r) return nullptr;
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  uint8_t from = uint8_t(r->msg.Type >> 8);
  if (from == l.setup.station) {
    Entry* e = entry_of_tag(r->msg.User2);
    return e ? &e->rec : nullptr;
  }
  for (size_t i = 1; i < l.entries.size(); i++) {
    Entry* e = l.entries[i].get();
    // The link exists only after that station has sent a describe or define for the data set;
    // until then its requests find nothing.
    if (e->has_foreign && e->foreign_station == from && e->foreign_tag == r->msg.User2) {
      r->msg.User2 = e->tag;
      return &e->rec;
    }
  }
  return nullptr;
}

void set_reply_head(MCI_DATASET* r, void* body, uint16_t size) {
  if (!r) return;
  Entry* e = entry_of(r);
  const void* tmpl = r->tmpl_body;
  if (body && size >= DS_HEAD) {
    r->msg.body = body;
    r->msg.size = size;
  } else {
    if (!tmpl) return;
    r->msg.body = r->tmpl_body;
    r->msg.size = r->tmpl_size;
  }
  DS_HEAD_REC t = tmpl ? ds_get_head(tmpl) : DS_HEAD_REC{};
  // The code field is kept from what the buffer already holds, so a caller's buffer needs a valid
  // head in its first 8 bytes.
  DS_HEAD_REC h = ds_get_head(r->msg.body);
  h.start = t.start;
  h.count = t.count;
  h.word0 = uint16_t((t.word0 & (0xF000 | DS_W0_FLAGS)) | DS_MARKER);
  ds_put_head(r->msg.body, h);
  // Provisional: send_reply sets the final length from the count and element size.
  r->msg.len = DS_HEAD;
  r->msg.Type = uint16_t((r->msg.Type & 0x00BF) | ((layer().setup.station & 0xFF) << 8));
  if (e) r->msg.User2 = e->tag;
}

int resolve_tag_name(const char* name, uint32_t* tag) {
  if (!name || !tag || !*name) return -1;
  TAGNAME_REC* rec = tagname_new();
  if (!rec) return -1;
  int rc = -1;
  if (tagname_parse(rec, name) == TAGNAME_OK) {
    KVCM_FILE f{};
    if (tagname_open_ct(&f, "{KVAPP}") == KVCM_OK) {
      uint32_t t = KV_NOTAG;
      if (tagname_lookup(rec, &f, &t) == TAGNAME_OK) {
        *tag = t;
        rc = 0;
      }
      kvcm_close(&f);
    }
  }
  tagname_free(rec);
  return rc;
}
