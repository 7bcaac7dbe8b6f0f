// Operator actions that become messages to the logger: the single and the group
// acknowledgement and a new logbook entry, each on a change of its tag of a view, and the
// operator name they carry.
#include <algorithm>
#include <cstring>
#include <new>

#include "alertpane.h"

namespace {

// Integer division keeps whole records only, so a message never ends in the middle of one, and the
// byte count of a full message stays within KV_MAXBODY.
constexpr size_t kAcksPerMessage = KV_MAXBODY / sizeof(view_ack_rec);

// The active record at scroll position + selection, or null when that lies outside the view's
// list (or the list points past the active list).
const view_active_rec* selected(VIEWER_TASK* t, VIEW_REC* v, uint32_t* index) {
  // Two steps of lookup: scroll 10 with selection 3 picks entry 13 of the view's list, and the
  // value there is the index into the active list. The sum is signed so that a negative position
  // is caught before the cast to size_t.
  long at = long(v->scroll) + long(v->selection);
  if (at < 0 || size_t(at) >= v->alarms.size() || v->alarms[size_t(at)] >= t->active.size()) {
    task_log(t, 3, "ACK: Selected line %ld is outside the %zu alarms of View %s", at, v->alarms.size(), v->name);
    return nullptr;
  }
  *index = v->alarms[size_t(at)];
  return &t->active[*index];
}

// Only the low four bits count: 0x12 and 0x02 both give state 2, which the acknowledgement
// handlers skip.
int state_of(const view_active_rec& a) { return a.state & 0x0F; }

// Copies the operator name held in the task, so read_operator must have run first.
view_ack_rec ack_of(VIEWER_TASK* t, const view_active_rec& a) {
  view_ack_rec r{};
  r.aid = a.aid;
  r.seq = a.seq;
  r.bind = a.bind;
  std::memcpy(r.op, t->op, sizeof r.op);
  return r;
}

// The values of message tags read in one kv_read, each into its own 256-byte buffer; false
// when the read fails.
bool read_texts(VIEWER_TASK* t, const std::vector<uint32_t>& tags, std::vector<std::string>* out) {
  size_t n = tags.size();
  std::vector<uint16_t> kinds(n), offsets(n);
  // Must come before offsets[n - 1] is used; no tags is a success with no texts.
  if (n == 0) return true;
  if (kv_get_tag_info(tags.data(), int(n), kinds.data(), offsets.data()) != 0) return false;
  std::vector<std::vector<char>> bufs(n, std::vector<char>(256, 0));
  // Sized from the last tag's offset. The check in the loop refuses any offset whose value would
  // reach past this buffer.
  std::vector<uint8_t> values(size_t(offsets[n - 1]) + sizeof(KV_VALUE), 0);
  for (size_t i = 0; i < n; i++) {
    if (size_t(offsets[i]) + sizeof(KV_VALUE) > values.size()) return false;
    // Offering 255 of the 256 bytes leaves a zero at the end of each buffer.
    KV_MSGVAL m{bufs[i].data(), 255, 0};
    std::memcpy(values.data() + offsets[i], &m, sizeof m);
  }
  if (kv_read(t->id, tags.data(), int(n), values.data()) != 0) return false;
  for (size_t i = 0; i < n; i++) {
    KV_MSGVAL m;
    std::memcpy(&m, values.data() + offsets[i], sizeof m);
    // A tag that is not a message tag yields an empty string, so the output still has one entry
    // per tag.
    size_t len = kinds[i] == KV_MESSAGE ? (m.len < 255 ? m.len : 255) : 0;
    out->push_back(std::string(bufs[i].data(), strnlen(bufs[i].data(), len)));
  }
  return true;
}

}  // namespace

// Leaves an empty name when the operator tag is not text or the read fails; callers carry on and
// send their message with it.
void read_operator(VIEWER_TASK* t) {
  std::memset(t->op, 0, sizeof t->op);
  if (!t->oper_is_text) return;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  // The read writes straight into the task's name field, at most 8 characters; the terminator goes
  // in at index 8.
  v.msg = KV_MSGVAL{t->op, 8, 0};
  if (kv_read(t->id, &t->oper, 1, &v) != 0) {
    task_report(t, "KV_READ", 2, {msg_get("OPER"), kv_get_errno(t->id)});
    std::memset(t->op, 0, sizeof t->op);
  }
  t->op[8] = 0;
}

void process_ack(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_ack");
  if (!v) return;
  if (v->alarms.empty()) return task_log(t, 3, "ACK: No alarms to Acknowledge");
  uint32_t index = 0;
  const view_active_rec* a = selected(t, v, &index);
  if (!a || state_of(*a) == 2) return;
  read_operator(t);
  view_ack_rec r = ack_of(t, *a);
  task_log(t, 3, "ACK: Single ACK on AID %ld, seq %ld, Opr %s", long(r.aid), long(r.seq), t->op);
  av_send(t, VIEWMSG_ACK, VIEWMSG_NO_REPLY, 1, &r, sizeof r);
}

void process_grpack(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_grpack");
  if (!v) return;
  if (v->alarms.empty()) return task_log(t, 3, "ACK: No alarms to Acknowledge");
  std::vector<view_ack_rec> recs;
  try {
    // Reserving for the whole list makes a memory shortage show here, before anything is sent.
    recs.reserve(v->alarms.size());
  } catch (const std::bad_alloc&) {
    return task_report(t, "RUNMEM", 2, {msg_get("GRPACK")});
  }
  read_operator(t);
  // Indexes past the active list and alarms in state 2 are passed over without a report.
  for (uint32_t i : v->alarms)
    if (i < t->active.size() && state_of(t->active[i]) != 2) recs.push_back(ack_of(t, t->active[i]));
  task_log(t, 3, "ACK: Group ACK on %ld alarms by %s", long(recs.size()), t->op);
  // A message holds at most 63488 bytes: a larger group goes in several messages.
  size_t at = 0;
  // The body runs at least once, so a group with nothing left to acknowledge still sends one
  // message with count 0 and no body. If a send fails, the remaining records are dropped while
  // earlier messages stand.
  do {
    size_t n = std::min(kAcksPerMessage, recs.size() - at);
    if (av_send(t, VIEWMSG_ACK, VIEWMSG_NO_REPLY, uint32_t(n), n ? &recs[at] : nullptr,
                uint16_t(n * sizeof(view_ack_rec))) != 0)
      return;
    at += n;
  } while (at < recs.size());
}

void process_logbook(KVDTP_TAG*, KVDTP_VALUE*, int16_t nwords, KVDTP_WORD* words) {
  VIEWER_TASK* t = av_task();
  VIEW_REC* v = av_view_of(nwords, words);
  task_log(t, 8, "DTP: process_logbook");
  if (!v || v->alarms.empty() || !t->have_logbooks) return;
  uint32_t index = 0;
  const view_active_rec* a = selected(t, v, &index);
  if (!a) return;
  uint32_t bind = a->bind;
  char tag[49] = "";
  // The tag serves the log line only; a binding index outside the definitions leaves it empty and
  // the entry is still made.
  if (bind < t->defs.size()) std::snprintf(tag, sizeof tag, "%.48s", t->defs[bind].tag);
  task_log(t, 4, "LOG: New Logbook entry on alarm %s", tag);
  task_log(t, 4, "LOG: Allocating %d Loglines", int(v->entry_tags.size()));
  std::vector<std::string> lines;
  if (!read_texts(t, v->entry_tags, &lines)) return task_report(t, "KV_READ", 2, {msg_get("LOGBOOK"), kv_get_errno(t->id)});
  read_operator(t);
  view_logbook_head head{};
  head.seq = a->seq;
  head.aid = a->aid;
  std::memcpy(head.op, t->op, sizeof head.op);
  std::vector<uint8_t> body;
  try {
    body.reserve(v->entry_tags.size() * 256 + sizeof head);
  } catch (const std::bad_alloc&) {
    return task_report(t, "RUNMEM", 2, {msg_get("LOGMSG")});
  }
  // Keeps room for the header in front, which is copied in last because its line and byte counts
  // are known only after the texts are appended.
  body.resize(sizeof head);
  for (const std::string& l : lines) {
    if (l.empty()) continue;
    task_log(t, 4, "LOG: Adding '%s' to new logbook", l.c_str());
    body.insert(body.end(), l.begin(), l.end());
    body.push_back(0);
    head.lines++;
  }
  size_t bytes = body.size() - sizeof head;
  // This test also has to precede the narrowing of both sizes to 16 bits below.
  if (body.size() > KV_MAXBODY) {
    // More text than one message holds: the kernel would refuse it.
    task_report(t, "MBXACKERR", 2, {int(KV_E_TOOLONG)});
    return;
  }
  head.bytes = uint16_t(bytes);
  std::memcpy(body.data(), &head, sizeof head);
  av_send(t, VIEWMSG_LOGBOOK, t->view_mbx, 1, body.data(), uint16_t(body.size()));
}
