// The data-set layer's tables and its main-thread work: start-up flush of the request mailbox,
// registration, the scan of the request mailbox (describe, define, requests to the handlers) and
// the control-tag trigger.
#include <cstring>
#include <string>
#include <vector>

#include "ds_internal.h"

namespace dsx {

// Keeps one table of data sets for the whole process and feeds their handlers from two triggers,
// the request mailbox and the control tags. dataset_layer_init has to run before the first
// dataset_register, because the mailbox entry takes its tag from the set-up stored there.
// dataset_requests walks the mailbox by position: scan is the next position to look at, known the
// number of messages, and both drop when a message behind the scan is taken out. Describe and
// define requests are received and handled here; other requests reach the handler as a bare
// header, whose body is left for receive_request.
Layer& layer() {
  static Layer l;
  return l;
}

// Builds the value by shifts, so neither the host's byte order nor alignment matters. The bytes 12
// 34 (hex) give 0x3412 with be false and 0x1234 with be true.
uint64_t get_value(const uint8_t* p, int size, bool be) {
  uint64_t v = 0;
  for (int i = 0; i < size; i++) v |= uint64_t(p[be ? size - 1 - i : i]) << (8 * i);
  return v;
}

// Bytes of v above size are dropped: 0x12345 stored with size 2 leaves 0x2345.
void put_value(uint8_t* p, int size, bool be, uint64_t v) {
  for (int i = 0; i < size; i++) p[be ? size - 1 - i : i] = uint8_t(v >> (8 * i));
}

int take_out(const DS_SETUP* setup, uint32_t pos) {
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  if (pos >= l.known) return DS_E_SCANPOS;
  MBXMSG m{};
  m.size = 0;  // no buffer: the message goes without its body
  if (kv_read_app_mbx(setup->task, setup->task, setup->req_mbx, &m, int(pos)) != 0) return kv_get_errno(setup->task);
  l.known--;
  // The messages behind pos move down one place, so the scan follows them. With pos 3, scan 4 and
  // known 6 the result is scan 3 and known 5, and the old message 4 is looked at next.
  if (l.scan > pos) l.scan--;
  return 0;
}

Entry* entry_of_tag(uint32_t tag) {
  Layer& l = layer();
  // Starts at 1 because entry 0 is the request mailbox, not a data set.
  for (size_t i = 1; i < l.entries.size(); i++)
    if (l.entries[i]->tag == tag) return l.entries[i].get();
  return nullptr;
}

Entry* entry_of(const MCI_DATASET* rec) {
  Layer& l = layer();
  // Index 0 is also what a record has that was never registered, such as one from stray, so those
  // give null here.
  if (!rec || rec->index == 0 || rec->index >= l.entries.size()) return nullptr;
  return l.entries[rec->index].get();
}

}  // namespace dsx

using namespace dsx;

DS_HEAD_REC ds_get_head(const void* body) {
  const uint8_t* b = static_cast<const uint8_t*>(body);
  DS_HEAD_REC h;
  h.word0 = uint16_t(get_value(b, 2, false));
  h.count = uint16_t(get_value(b + 2, 2, false));
  h.start = uint16_t(get_value(b + 4, 2, false));
  h.code = uint16_t(get_value(b + 6, 2, false));
  return h;
}

void ds_put_head(void* body, const DS_HEAD_REC& h) {
  uint8_t* b = static_cast<uint8_t*>(body);
  put_value(b, 2, false, h.word0);
  put_value(b + 2, 2, false, h.count);
  put_value(b + 4, 2, false, h.start);
  put_value(b + 6, 2, false, h.code);
}

const DS_SETUP* dataset_setup() { return &layer().setup; }

int dataset_layer_init(const DS_SETUP* setup) {
  if (!setup) return KV_E_BADARG;
  // The layer and every station byte of its messages hold 8 bits: a larger number would be cut
  // into another station's.
  if (setup->station > 255) return DS_E_STATION;
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  l.setup = *setup;
  // Describe requests may stay in the mailbox below, yet both counters start at 0:
  // dataset_requests counts the mailbox anew and begins at position 0, where it meets them.
  l.scan = l.known = 0;
  uint16_t count = 0;
  if (kv_count_mbx(setup->task, setup->req_mbx, &count) != 0) return kv_get_errno(setup->task);
  if (count == 0) return 0;
  std::vector<MBXMSG> hdrs;
  try {
    hdrs.resize(count);
  } catch (const std::bad_alloc&) {
    return DS_E_MEMORY;
  }
  uint16_t got = 0;
  if (kv_query_mbx(setup->task, setup->req_mbx, hdrs.data(), 0, count, &got) != 0) return kv_get_errno(setup->task);
  // Requests left from before the start are stale; a describe request is still worth answering.
  int pos = 0;
  // pos moves on only past a message that stays; one that is read out lets the next slide into its
  // place. For read, describe, write: the read goes at 0, the describe stays at 0, and the write
  // is then taken out at 1.
  for (uint16_t i = 0; i < got; i++) {
    if ((hdrs[i].Type & DS_TYPE_KIND) == DS_DESCRIBE) {
      pos++;
      continue;
    }
    MBXMSG m{};
    if (kv_read_app_mbx(setup->task, setup->task, setup->req_mbx, &m, pos) != 0) return kv_get_errno(setup->task);
  }
  // Registration cleared the task's change flags: the describe requests that stay are announced,
  // so the first wait finds them.
  if (pos > 0 && kv_set_chng(setup->task, &setup->req_mbx, 1) != 0) return kv_get_errno(setup->task);
  return 0;
}

MCI_DATASET* dataset_register(const MCI_DATASET* rec) {
  if (!rec) return nullptr;
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  uint32_t tag = KV_NOTAG;
  // One byte longer than the field, so that a name filling all 50 bytes still ends in a zero for
  // the lookup.
  char name[sizeof rec->name + 1] = {};
  std::memcpy(name, rec->name, sizeof rec->name);
  if (resolve_tag_name(name, &tag) != 0 || tag != rec->msg.User2) return nullptr;
  try {
    // The first registration also creates the mailbox entry, which makes data-set indexes start at
    // 1 and leaves 0 free to mean "not in the table".
    if (l.entries.empty()) {
      auto e0 = std::make_unique<Entry>();
      e0->tag = l.setup.req_mbx;
      e0->cb = dataset_requests;
      l.entries.push_back(std::move(e0));
    }
    auto e = std::make_unique<Entry>();
    e->tag = rec->msg.User2;
    e->cb = dataset_trigger;
    e->rec = *rec;
    std::memcpy(e->rec.name, name, sizeof e->rec.name);
    e->rec.name[sizeof e->rec.name - 1] = 0;
    DS_HEAD_REC h;
    if (rec->tmpl_body && rec->tmpl_len >= DS_HEAD && rec->tmpl_size >= DS_HEAD) {
      h = ds_get_head(rec->tmpl_body);
      e->rec.tmpl_start = h.start;
      e->rec.tmpl_count = h.count;
      e->rec.elem_size = uint8_t(ds_elem_size(h.word0));
      e->rec.byte_swap = (h.word0 & DS_W0_BYTESWAP) ? 1 : 0;
      e->rec.bit_order = (h.word0 & DS_W0_BITORDER) ? 1 : 0;
      e->rec.flag10 = (h.word0 & DS_W0_FLAG10) ? 1 : 0;
      e->rec.bit_base = (h.word0 & DS_W0_BITBASE) ? 1 : 0;
    } else {
      h.start = rec->tmpl_start;
      h.count = rec->tmpl_count;
      h.code = DS_CODE_WHOLE;
      // Element size 2 with swapped bytes gives 0x2100 here, and 0x2103 once the marker is put in
      // below.
      h.word0 = uint16_t((rec->elem_size & 0xF) << 12 | (rec->byte_swap ? DS_W0_BYTESWAP : 0) |
                         (rec->bit_order ? DS_W0_BITORDER : 0) | (rec->flag10 ? DS_W0_FLAG10 : 0) |
                         (rec->bit_base ? DS_W0_BITBASE : 0));
    }
    h.word0 = uint16_t((h.word0 & ~DS_W0_MARKER) | DS_MARKER);
    ds_put_head(e->tmpl, h);
    // The record points at the entry's own head, so the caller's template need not outlive this
    // call. Copies handed to handlers share this same head.
    e->rec.tmpl_body = e->tmpl;
    e->rec.tmpl_size = DS_HEAD;
    e->rec.tmpl_len = DS_HEAD;
    e->rec.index = uint32_t(l.entries.size());
    e->rec.msg.body = nullptr;
    e->rec.msg.size = e->rec.msg.len = 0;
    l.entries.push_back(std::move(e));
    // The entry is held by pointer, so this address stays good while the table grows, until
    // dataset_layer_free.
    return &l.entries.back()->rec;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void dataset_layer_free() {
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  l.entries.clear();
  l.scan = l.known = 0;
}

int dataset_entries() { return int(layer().entries.size()); }

int dataset_entry(int i, uint32_t* tag, DL_CALLBACK* cb, uintptr_t* user) {
  Layer& l = layer();
  if (i < 0 || size_t(i) >= l.entries.size()) return -1;
  Entry* e = l.entries[size_t(i)].get();
  if (tag) *tag = e->tag;
  if (cb) *cb = e->cb;
  // dataset_trigger casts this value back to its record; dataset_requests ignores its own and uses
  // the layer's set-up.
  if (user) *user = i == 0 ? reinterpret_cast<uintptr_t>(&l.setup) : reinterpret_cast<uintptr_t>(&e->rec);
  return 0;
}

namespace {

// A record for answering a request whose data set is not known: the answer goes to the
// requester's own reply mailbox.
MCI_DATASET stray(const MBXMSG& hdr, uint32_t pos) {
  MCI_DATASET r;
  r.msg = hdr;
  r.msg.body = nullptr;
  r.msg.size = 0;
  r.reply_mbx = hdr.SrcTag;
  r.scan_pos = pos;
  return r;
}

// The foreign station's tag name in the data of a received describe or define: bounded to the
// bytes received, whatever terminator the sender left out.
std::string name_in(const MCI_DATASET& r) {
  const char* d = static_cast<const char*>(r.msg.body) + DS_HEAD;
  // A length below the head's 8 bytes counts as no name, where a plain unsigned subtraction would
  // wrap to a huge one.
  size_t n = r.msg.len > DS_HEAD ? r.msg.len - DS_HEAD : 0;
  return std::string(d, strnlen(d, n));
}

// Receives a describe or define request at pos and finds its data set: 0 with the entry, or the
// code already answered.
int receive_and_find(const DS_SETUP* s, const MBXMSG& hdr, uint32_t pos, std::vector<uint8_t>& buf,
                     MCI_DATASET& r, Entry** found) {
  r = stray(hdr, pos);
  buf.assign(size_t(hdr.len) + 9, 0);
  r.msg.body = buf.data();
  // The size field has 16 bits: for a message of 65530 bytes the buffer has 65539, and the size is
  // held at 65535 instead of wrapping to 3.
  r.msg.size = uint16_t(buf.size() > 0xFFFF ? 0xFFFF : buf.size());
  if (int rc = receive_request(s, &r)) {
    // With these two codes no message was received, so there is nothing to answer.
    if (rc != DS_E_SCANPOS && rc != DS_E_NOMSG) send_error_reply(s, &r, rc);
    return rc;
  }
  uint8_t from = uint8_t(r.msg.Type >> 8);
  Layer& l = layer();
  std::lock_guard<std::recursive_mutex> g(l.mu);
  Entry* e = nullptr;
  // Another station's tag number does not identify a data set here, so its request is matched by
  // the name it carries; the own station's tag is looked up directly.
  if (from != s->station) {
    uint32_t tag = KV_NOTAG;
    std::string name = name_in(r);
    if (resolve_tag_name(name.c_str(), &tag) != 0) {
      send_error_reply(s, &r, DS_E_NAME);
      return DS_E_NAME;
    }
    e = entry_of_tag(tag);
    if (e) {
      // The requester's own tag for the data set, for its later requests.
      e->foreign_tag = r.msg.User2;
      e->foreign_station = from;
      e->has_foreign = true;
      // Must follow the saving of the requester's tag above, which this overwrites. From here on
      // the request carries the data set's own tag.
      r.msg.User2 = tag;
    }
  } else {
    e = entry_of_tag(r.msg.User2);
  }
  if (!e) {
    int rc = send_error_reply(s, &r, DS_E_NODATASET);
    return rc ? rc : DS_E_NODATASET;
  }
  *found = e;
  return 0;
}

int describe_dataset(const DS_SETUP* s, const MBXMSG& hdr, uint32_t pos) {
  std::vector<uint8_t> buf;
  MCI_DATASET r;
  Entry* e = nullptr;
  if (int rc = receive_and_find(s, hdr, pos, buf, r, &e)) return rc;
  // Starting from the registered record makes the answer go to the data set's reply mailbox,
  // unlike errors sent with the stray record, which go to the requester's.
  MCI_DATASET a = e->rec;
  a.msg = r.msg;
  size_t name_len = strnlen(e->rec.name, sizeof e->rec.name);
  uint8_t body[DS_HEAD + sizeof e->rec.name];
  std::memcpy(body, e->tmpl, DS_HEAD);
  DS_HEAD_REC h = ds_get_head(body);
  h.count = uint16_t(name_len);  // the length; send_reply puts the template count in
  ds_put_head(body, h);
  std::memcpy(body + DS_HEAD, e->rec.name, name_len);
  a.msg.body = body;
  // Matches the length send_reply derives from the count: a name of 6 characters gives 14 for
  // both.
  a.msg.size = uint16_t(DS_HEAD + name_len);
  a.msg.Type = uint16_t((a.msg.Type & ~DS_TYPE_KIND) | DS_DESCRIPTION);
  a.msg.User2 = e->tag;
  return send_reply(s, &a);
}

int define_dataset(const DS_SETUP* s, const MBXMSG& hdr, uint32_t pos) {
  std::vector<uint8_t> buf;
  MCI_DATASET r;
  Entry* e = nullptr;
  if (int rc = receive_and_find(s, hdr, pos, buf, r, &e)) return rc;
  DS_HEAD_REC h = ds_get_head(r.msg.body);
  {
    std::lock_guard<std::recursive_mutex> g(layer().mu);
    e->rec.tmpl_start = h.start;
    e->rec.tmpl_count = h.count;
    e->rec.elem_size = uint8_t(ds_elem_size(h.word0));
    e->rec.byte_swap = (h.word0 & DS_W0_BYTESWAP) ? 1 : 0;
    e->rec.bit_order = (h.word0 & DS_W0_BITORDER) ? 1 : 0;
    e->rec.flag10 = (h.word0 & DS_W0_FLAG10) ? 1 : 0;
    e->rec.bit_base = (h.word0 & DS_W0_BITBASE) ? 1 : 0;
    h.word0 = uint16_t((h.word0 & ~DS_W0_MARKER) | DS_MARKER);
    // The fields above and this head describe the same layout and are changed under one lock;
    // later answers take their head from here.
    ds_put_head(e->tmpl, h);
  }
  if (!e->rec.handler) return 0;
  MCI_DATASET c = e->rec;
  // The body belongs to buf in this function, so the handler may use it only until it returns.
  c.msg = r.msg;
  // Tells receive_request that the body is already here, so it returns 0 without touching the
  // mailbox.
  c.origin = 2;
  c.scan_pos = pos;
  return c.handler(&c);
}

}  // namespace

int dataset_requests(uintptr_t, KV_VALUE) {
  Layer& l = layer();
  const DS_SETUP* s = &l.setup;
  uint16_t count = 0;
  if (kv_count_mbx(s->task, s->req_mbx, &count) != 0) return kv_get_errno(s->task);
  {
    std::lock_guard<std::recursive_mutex> g(l.mu);
    l.known = count;
    // The mailbox may hold fewer messages than at the last call; the scan must not stand beyond
    // its end.
    if (l.scan > l.known) l.scan = l.known;
    if (l.scan >= l.known) {
      dl_sleep(10);
      return 0;
    }
  }
  int result = 0;
  for (;;) {
    uint32_t pos;
    {
      std::lock_guard<std::recursive_mutex> g(l.mu);
      if (l.scan >= l.known) break;
      // The position is claimed before the message is handled. If the message is then taken out,
      // scan steps back and the next one is met at the same position; if it stays, the scan has
      // passed it. Either way the distance to known shrinks by one, which ends the loop.
      pos = l.scan++;
    }
    MBXMSG hdr{};
    uint16_t got = 0;
    if (kv_query_mbx(s->task, s->req_mbx, &hdr, int(pos), 1, &got) != 0 || got != 1) {
      take_out(s, pos);
      result = DS_E_NOMSG;
      continue;
    }
    int kind = hdr.Type & DS_TYPE_KIND;
    switch (kind) {
      case DS_DESCRIBE:
        result = describe_dataset(s, hdr, pos);
        continue;
      case DS_DESCRIPTION:
        result = define_dataset(s, hdr, pos);
        continue;
      case 6: case 8: case 10: case 12: case 14:
        take_out(s, pos);
        // Ends this call even with messages left; scan keeps its place, and the next call goes on
        // from there.
        return DS_E_KIND;
      default:
        break;
    }
    MCI_DATASET probe = stray(hdr, pos);
    // For a foreign sender this also replaces the tag in probe, which is why the handler's copy
    // takes its header from probe and not from hdr.
    MCI_DATASET* ds = find_dataset(&probe);
    if (!ds || !ds->handler) {
      take_out(s, pos);
      // A data set without a handler has its request dropped with no answer; only an unknown data
      // set is reported to the sender.
      int rc = ds ? 0 : send_error_reply(s, &probe, DS_E_NODATASET);
      return ds ? 0 : (rc ? rc : DS_E_NODATASET);
    }
    MCI_DATASET c = *ds;
    c.msg = probe.msg;  // the received header, User2 the data set's own tag
    c.origin = 0;
    c.scan_pos = pos;
    result = c.handler(&c);
  }
  return result;
}

int dataset_trigger(uintptr_t record, KV_VALUE value) {
  MCI_DATASET* rec = reinterpret_cast<MCI_DATASET*>(record);
  Layer& l = layer();
  if (!rec || !(l.setup.flags & DS_F_READ) || !rec->handler) return 0;
  bool set = false;
  // The tag's kind decides which member of the value is valid; a tag of another kind never
  // triggers.
  switch (dl_tag_kind(rec->msg.User2)) {
    case KV_DIGITAL: case KV_ANALOG: set = value.i != 0; break;
    case KV_LONG: set = value.l != 0; break;
    case KV_FLOAT: set = value.f != 0; break;
    default: set = false;
  }
  if (!set) return 0;
  // A buffered read of the whole data set, answered in its reply mailbox.
  MCI_DATASET c = *rec;
  c.msg.body = rec->tmpl_body;
  c.msg.size = rec->tmpl_size;
  c.msg.len = DS_HEAD;
  // For station 3 this is 0x0302, the form a read request from the own station would have.
  c.msg.Type = uint16_t((uint16_t(l.setup.station) << 8) | DS_READ);
  c.msg.SrcTag = KV_NOTAG;
  c.msg.SrcTsk = l.setup.task;
  c.origin = 1;
  // The handler's result is not passed on: the callback returns 0 in any case.
  c.handler(&c);
  return 0;
}
