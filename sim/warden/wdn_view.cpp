// Protocol B of the stand-in logger: the alarm viewer's messages (see wdn_view.h and
// sim/README.md). Every registered viewer is bound at once; after every change of the model the
// viewers get the active list and the logbooks anew; a restart tells them that the logger
// stopped. The fault switches ("view ...") change what goes out, so that the viewer can be
// shown against every kind of message a logger may send.
#include "wdn_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>

#include "kvdom.h"
#include "kvkernel.h"

namespace {

constexpr uint32_t kEpoch1980 = 315532800;  // 1980-01-01 00:00 UTC in seconds since 1970

struct OUT {
  int16_t dest;
  WDN_VIEWMSG msg;
};

struct SWITCHES {
  size_t split = 0;       // group records per GROUP_BIND message (0: as many as fit)
  int inject = 0;         // a message put between GROUP_BIND and ALARM_BIND: 4 ACTIVE, 2 STOPPED
  uint32_t miscount = 0;  // added to the count of every ACTIVE and LOGBOOK message
  bool stall = false;     // a binding stops after its START_BIND
  bool silence = false;   // nothing goes out
};

// One instance, held by vs(), is shared by the service and the view command. The set keeps a
// viewer once however often it registers, though registering again binds it again unless silence
// is on.
struct VIEWS {
  bool resolved = false;
  uint32_t ack = 0xFFFFFFFFu, view = 0xFFFFFFFFu;
  std::set<int16_t> viewers;
  std::deque<OUT> out;
  SWITCHES sw;
  uint32_t pushed = 0;    // the model's change count the viewers last got
  uint32_t restarts = 0;  // the restarts told already
  std::vector<std::string> received;
  uint64_t sent = 0;
};

VIEWS& vs() {
  static VIEWS v;
  return v;
}

void note(const std::string& s) { std::fprintf(stderr, "WARDEN: %s\n", s.c_str()); }

// Writes no terminator. Records start zeroed, so a caller that passes sizeof - 1 gets a terminated
// text; the op fields pass the full size and may be filled without one.
void put_text(char* dst, size_t room, const std::string& s) { std::memcpy(dst, s.data(), std::min(room, s.size())); }

// Times up to 1980 give 0 instead of wrapping round; 315532860 gives 60.
uint32_t since_1980(const WDN_TIME& x) { return x.sec > kEpoch1980 ? x.sec - kEpoch1980 : 0; }

template <class R>
void append(std::vector<uint8_t>* b, const R& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  b->insert(b->end(), p, p + sizeof r);
}

void record(const std::string& line) {
  auto& r = vs().received;
  r.push_back(line);
  if (r.size() > 2000) r.erase(r.begin());
}

bool is_mailbox(uint32_t t) {
  uint16_t k = 0xFFFF;
  return (t & 0xFFFFu) != 0xFFFFu && kv_get_tag_info(&t, 1, &k, nullptr) == 0 && k == KV_MAILBOX;
}

void queue_to(int16_t dest, WDN_VIEWMSG m) { vs().out.push_back(OUT{dest, std::move(m)}); }

void queue_binding(const WDN_TASK* t, int16_t dest) {
  const SWITCHES& sw = vs().sw;
  std::vector<WDN_VIEWMSG> msgs = wdn_view_binding(*t, sw.split);
  bool injected = false;
  for (size_t i = 0; i < msgs.size(); i++) {
    uint16_t type = msgs[i].type;
    // The count alone is falsified and the body stays as built: miscount 1 on a list of three says
    // four.
    if (type == VIEWMSG_ACTIVE || type == VIEWMSG_LOGBOOK) msgs[i].user2 += sw.miscount;
    queue_to(dest, msgs[i]);
    if (sw.stall && type == VIEWMSG_START_BIND) return;
    // Goes in once, after the first GROUP_BIND message; with split set, further group messages may
    // follow it. For the stopped message nothing but the type is set.
    if (sw.inject && !injected && type == VIEWMSG_GROUP_BIND) {
      injected = true;
      WDN_VIEWMSG x;
      if (sw.inject == VIEWMSG_ACTIVE) x = wdn_view_active(*t);
      x.type = uint16_t(sw.inject);
      queue_to(dest, x);
    }
  }
}

void queue_lists(const WDN_TASK* t, int16_t dest) {
  WDN_VIEWMSG a = wdn_view_active(*t), l = wdn_view_logbooks(*t);
  a.user2 += vs().sw.miscount;
  l.user2 += vs().sw.miscount;
  queue_to(dest, a);
  queue_to(dest, l);
}

void apply_acks(WDN_TASK* t, const MBXMSG& h, const std::vector<uint8_t>& body) {
  uint32_t n = h.User2 & VIEWMSG_COUNT_MASK;
  // The product is taken in 64 bits so that a huge count cannot wrap to a fitting length. A
  // mismatch drops the whole message before a record is applied.
  if (uint64_t(n) * sizeof(view_ack_rec) != body.size()) return note("acknowledgement: count does not fit the length, dropped");
  for (uint32_t i = 0; i < n; i++) {
    view_ack_rec a;
    std::memcpy(&a, body.data() + size_t(i) * sizeof a, sizeof a);
    std::string op(a.op, strnlen(a.op, sizeof a.op));
    char line[128];
    std::snprintf(line, sizeof line, "ACK aid=%u seq=%u bind=%u op=\"%s\"", unsigned(a.aid), unsigned(a.seq & WDN_SEQ_MASK),
                  unsigned(a.bind), op.c_str());
    record(line);
    // The mask takes the sequence number back out of the word that wdn_view_seq_word built. The
    // aid must match too; otherwise the acknowledgement is recorded but the model stays as it is.
    WDN_OCC* o = wdn_find_occ(&t->model, a.seq & WDN_SEQ_MASK);
    if (o && o->aid == a.aid) wdn_ack(&t->model, o->seq, op, wdn_now(t));
  }
}

void apply_logbook(WDN_TASK* t, const MBXMSG& h, const std::vector<uint8_t>& body) {
  uint32_t n = h.User2 & VIEWMSG_COUNT_MASK;
  size_t at = 0;
  for (uint32_t e = 0; e < n; e++) {
    view_logbook_head head;
    // at never passes body.size(), as it moves on only after these two checks, so the subtraction
    // cannot wrap. Entries ahead of a bad one have already been applied and stay so.
    if (body.size() - at < sizeof head) return note("logbook: entry passes the body, dropped");
    std::memcpy(&head, body.data() + at, sizeof head);
    at += sizeof head;
    if (body.size() - at < head.bytes) return note("logbook: text passes the body, dropped");
    const char* text = reinterpret_cast<const char*>(body.data() + at);
    std::string op(head.op, strnlen(head.op, sizeof head.op));
    char line[160];
    std::snprintf(line, sizeof line, "LOGBOOK seq=%u aid=%u lines=%u bytes=%u op=\"%s\"", unsigned(head.seq & WDN_SEQ_MASK),
                  unsigned(head.aid), unsigned(head.lines), unsigned(head.bytes), op.c_str());
    record(line);
    size_t pos = 0;
    // Ends at the line count or at the entry's bytes, whichever comes first. For the lines ab and
    // cd, each with a zero byte, bytes is 6 and pos goes 0, 3, 6.
    for (uint16_t l = 0; l < head.lines && pos < head.bytes; l++) {
      size_t len = strnlen(text + pos, head.bytes - pos);
      std::string s(text + pos, len);
      record("LINE \"" + s + "\"");
      WDN_OCC* o = wdn_find_occ(&t->model, head.seq & WDN_SEQ_MASK);
      if (o && o->aid == head.aid) wdn_logbook(&t->model, o->seq, op, s.substr(0, WDN_LOGBOOK_MAX), wdn_now(t));
      pos += len + 1;
    }
    // Moves by the stated bytes and not by pos, so text left over after the counted lines does not
    // shift the next entry.
    at += head.bytes;
  }
}

void handle(WDN_TASK* t, const MBXMSG& h, const std::vector<uint8_t>& body) {
  char line[160];
  std::snprintf(line, sizeof line, "VIEW type=%d src=%d srctag=%u len=%u count=%u", int(h.Type), int(h.SrcTsk),
                unsigned(h.SrcTag), unsigned(h.len), unsigned(h.User2 & VIEWMSG_COUNT_MASK));
  bool ours = h.Type == VIEWMSG_REGISTER || h.Type == VIEWMSG_UNREGISTER || h.Type == VIEWMSG_ACK || h.Type == VIEWMSG_LOGBOOK;
  // Another protocol's message on the same mailbox (the diagnostic interface's) goes there.
  if (!ours && wdn_handoff(t, vs().ack, h, body)) return;
  record(line);
  switch (h.Type) {
    case VIEWMSG_REGISTER:
      vs().viewers.insert(h.SrcTsk);
      if (!vs().sw.silence) queue_binding(t, h.SrcTsk);
      break;
    case VIEWMSG_UNREGISTER:
      vs().viewers.erase(h.SrcTsk);
      break;
    case VIEWMSG_ACK: apply_acks(t, h, body); break;
    case VIEWMSG_LOGBOOK: apply_logbook(t, h, body); break;
    default: note(std::string(line) + ": no such message");
  }
}

// Writes queued messages until the viewer's mailbox is full; false when it is.
bool flush(WDN_TASK* t) {
  auto& q = vs().out;
  while (!q.empty()) {
    OUT& o = q.front();
    // h points into the body of the queue's front element, so the element must not be popped
    // before the write.
    MBXMSG h{};
    h.body = o.msg.body.empty() ? nullptr : o.msg.body.data();
    h.size = h.len = uint16_t(o.msg.body.size());
    h.Type = o.msg.type;
    h.User2 = o.msg.user2;
    if (kv_write_app_mbx(t->id, o.dest, vs().view, &h) != 0) {
      int e = kv_get_errno(t->id);
      // A full mailbox keeps the message at the front for the next turn, which preserves the
      // order. Any other error drops it, so that one undeliverable message does not block the
      // rest.
      if (e == KV_E_MBXFULL) return false;
      note("message to viewer " + std::to_string(o.dest) + " lost: kernel error " + std::to_string(e));
    } else {
      vs().sent++;
    }
    q.pop_front();
  }
  return true;
}

void service(WDN_TASK* t) {
  VIEWS& v = vs();
  // Looked up once, in the first turn. Unless both objects are mailboxes, v.ack keeps its default
  // and the service does nothing from then on.
  if (!v.resolved) {
    v.resolved = true;
    const uint32_t objs[2] = {64, 66};
    uint32_t tags[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    dom_get_globals(tags, 2, objs);
    if (is_mailbox(tags[0]) && is_mailbox(tags[1])) {
      v.ack = tags[0];
      v.view = tags[1];
    }
    // Changes and restarts before the first turn count as told: a viewer that registers gets the
    // current state in its binding.
    v.pushed = t->model.changes;
    v.restarts = t->restarts;
  }
  if (!is_mailbox(v.ack)) return;
  if (t->restarts != v.restarts) {
    v.restarts = t->restarts;
    // Messages still queued describe the logger before the restart and are discarded before the
    // stop message is queued. The viewers are forgotten and have to register again; as the mailbox
    // is read further down, a registration waiting there counts for the restarted logger.
    v.out.clear();
    if (!v.sw.silence)
      for (int16_t d : v.viewers) queue_to(d, WDN_VIEWMSG{VIEWMSG_LOGGER_STOPPED, 0, {}});
    v.viewers.clear();
  }
  // The limit of 64 messages a turn lets the loop get back to its tick under a steady flow; the
  // rest wait for the next turn.
  for (int i = 0; i < 64; i++) {
    MBXMSG h{};
    uint16_t got = 0;
    if (kv_query_mbx(t->id, v.ack, &h, 0, 1, &got) != 0 || got == 0) {
      kv_get_errno(t->id);
      break;
    }
    // An empty message still gets one byte, so data() has storage to point to; the resize after
    // the read brings the body back to h.len.
    std::vector<uint8_t> body(h.len ? h.len : 1);
    h.body = body.data();
    h.size = uint16_t(body.size());
    if (kv_read_app_mbx(t->id, t->id, v.ack, &h, 0) != 0) {
      note("viewer mailbox: kernel error " + std::to_string(kv_get_errno(t->id)));
      break;
    }
    body.resize(h.len);
    handle(t, h, body);
  }
  // Comes after the mailbox, so acknowledgements applied in this turn are queued for the viewers
  // in the same turn. pushed moves on even under silence: lists held back then go out only with
  // the next change.
  if (t->model.changes != v.pushed) {
    v.pushed = t->model.changes;
    if (!v.sw.silence)
      for (int16_t d : v.viewers) queue_lists(t, d);
  }
  flush(t);
}

bool on_off(const std::string& w, bool* b) {
  if (w != "on" && w != "off") return false;
  *b = w == "on";
  return true;
}

bool count_or_off(const std::string& w, unsigned long hi, unsigned long* out) {
  if (w == "off") return *out = 0, true;
  char* end = nullptr;
  unsigned long n = std::strtoul(w.c_str(), &end, 10);
  // strtoul would take a minus sign and wrap the number, hence the test of the first character. 0
  // is refused because off is the word for it, and *end refuses 12x.
  if (w.empty() || w[0] == '-' || *end || n == 0 || n > hi) return false;
  *out = n;
  return true;
}

void command(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  SWITCHES& sw = vs().sw;
  const char* usage =
      "ERR usage: view [state] | received | bind | split N|off | inject active|stopped|off | miscount N|off | "
      "stall on|off | silence on|off\n";
  std::string sub = w.size() > 1 ? w[1] : "state";
  if (sub == "state" && w.size() <= 2) {
    std::string viewers;
    for (int16_t d : vs().viewers) viewers += (viewers.empty() ? "" : ",") + std::to_string(d);
    *out = "OK viewers=" + (viewers.empty() ? std::string("none") : viewers) + " split=" +
           (sw.split ? std::to_string(sw.split) : "off") + " inject=" +
           (sw.inject == VIEWMSG_ACTIVE ? "active" : sw.inject ? "stopped" : "off") +
           " miscount=" + (sw.miscount ? std::to_string(sw.miscount) : "off") + " stall=" + (sw.stall ? "on" : "off") +
           " silence=" + (sw.silence ? "on" : "off") + " sent=" + std::to_string(vs().sent) +
           " queued=" + std::to_string(vs().out.size()) + "\n";
    return;
  }
  if (sub == "received" && w.size() == 2) {
    out->clear();
    for (const std::string& l : vs().received) *out += l + "\n";
    *out += "END\n";
    return;
  }
  if (sub == "bind" && w.size() == 2) {
    for (int16_t d : vs().viewers) queue_binding(t, d);
    *out = "OK\n";
    return;
  }
  if (w.size() != 3) return void(*out = usage);
  bool ok = true;
  unsigned long n = 0;
  // The && leaves the switch alone when the word is refused. The closing true is needed because
  // off assigns 0, which would otherwise count as failure.
  if (sub == "split") ok = count_or_off(w[2], 675, &n) && (sw.split = n, true);
  else if (sub == "miscount") ok = count_or_off(w[2], 0xFFFF, &n) && (sw.miscount = uint32_t(n), true);
  else if (sub == "inject") {
    ok = w[2] == "active" || w[2] == "stopped" || w[2] == "off";
    if (ok) sw.inject = w[2] == "active" ? VIEWMSG_ACTIVE : w[2] == "stopped" ? VIEWMSG_LOGGER_STOPPED : 0;
  } else if (sub == "stall") ok = on_off(w[2], &sw.stall);
  else if (sub == "silence") ok = on_off(w[2], &sw.silence);
  else ok = false;
  *out = ok ? "OK\n" : usage;
}

}  // namespace

uint32_t wdn_view_seq_word(const WDN_OCC& o) { return (o.lan_id & 0xFFu) << 24 | (o.seq & WDN_SEQ_MASK); }

std::vector<view_group_rec> wdn_view_groups(const WDN_TASK& t) {
  std::vector<view_group_rec> v;
  for (const WDN_GROUP& g : t.model.cfg.groups) {
    view_group_rec r{};
    for (int i = 0; i < 3; i++) {
      r.fg[i] = g.fg[i];
      r.bg[i] = g.bg[i];
      r.third[i] = g.third[i];
    }
    put_text(r.name, sizeof r.name - 1, g.name);
    put_text(r.text, sizeof r.text - 1, g.message);
    r.ack_required = g.ack_required ? 1 : 0;
    v.push_back(r);
  }
  return v;
}

std::vector<view_alarm_rec> wdn_view_alarms(const WDN_TASK& t) {
  std::vector<view_alarm_rec> v;
  const WDN_CONFIG& c = t.model.cfg;
  for (size_t i = 0; i < c.defs.size(); i++) {
    const WDN_DEF& d = c.defs[i];
    view_alarm_rec r{};
    r.aid = d.aid;
    r.priority = d.priority;
    r.group = uint16_t(d.group);
    for (int k = 0; k < 4; k++)
      r.args[k] = i < t.arg_tags.size() && size_t(k) < t.arg_tags[i].size() ? t.arg_tags[i][size_t(k)] : 0xFFFFFFFFu;
    put_text(r.tag, sizeof r.tag - 1, d.tag_name);
    put_text(r.text, sizeof r.text - 1, d.text);
    put_text(r.area, sizeof r.area - 1, d.area);
    // A group index beyond the configured groups leaves the name empty instead of reading past the
    // list.
    if (d.group < c.groups.size()) put_text(r.group_name, sizeof r.group_name - 1, c.groups[d.group].name);
    v.push_back(r);
  }
  return v;
}

namespace {

// A list in messages of one type: per records each, the total in every message.
template <class R>
void split_list(std::vector<WDN_VIEWMSG>* out, uint16_t type, const std::vector<R>& recs, size_t per) {
  size_t fit = KV_MAXBODY / sizeof(R);
  per = per && per < fit ? per : fit;
  size_t at = 0;
  // Runs at least once, so an empty list still gives one message with count 0. Five records at two
  // each make bodies of 2, 2 and 1, and each message says 5.
  do {
    WDN_VIEWMSG m;
    m.type = type;
    m.user2 = uint32_t(recs.size());
    for (size_t i = at; i < recs.size() && i < at + per; i++) append(&m.body, recs[i]);
    out->push_back(std::move(m));
    at += per;
  } while (at < recs.size());
}

}  // namespace

std::vector<WDN_VIEWMSG> wdn_view_binding(const WDN_TASK& t, size_t per_message) {
  std::vector<WDN_VIEWMSG> out;
  out.push_back(WDN_VIEWMSG{VIEWMSG_START_BIND, 0, {}});
  split_list(&out, VIEWMSG_GROUP_BIND, wdn_view_groups(t), per_message);
  split_list(&out, VIEWMSG_ALARM_BIND, wdn_view_alarms(t), 0);
  out.push_back(wdn_view_active(t));
  out.push_back(wdn_view_logbooks(t));
  return out;
}

WDN_VIEWMSG wdn_view_active(const WDN_TASK& t) {
  WDN_VIEWMSG m;
  m.type = VIEWMSG_ACTIVE;
  const WDN_MODEL& md = t.model;
  size_t fit = KV_MAXBODY / sizeof(view_active_rec), n = 0;
  for (const WDN_OCC& o : md.occ) {
    if (n == fit) {
      note("active list cut at " + std::to_string(fit) + " of " + std::to_string(md.occ.size()) + " alarms");
      break;
    }
    view_active_rec r{};
    r.seq = wdn_view_seq_word(o);
    r.aid = o.aid;
    r.t_ack = since_1980(o.ack);
    r.t_normal = since_1980(o.normal);
    r.t_alarm = since_1980(o.initial);
    r.bind = uint32_t(o.def);
    r.ms_alarm = o.initial.ms;
    r.ms_normal = o.normal.ms;
    // The low four bits carry the state and 0x10 says that there is a logbook: state 3 with one
    // gives 0x13.
    r.state = uint8_t((o.state & 0x0F) | (o.logbook.empty() ? 0 : 0x10));
    size_t at = 0;
    for (const std::string& v : o.vars) {
      // Each text needs its zero byte within the 48: after one of 40 characters at is 41, so 6
      // more fit and 7 do not. Stopping here, and not skipping, keeps the texts in their
      // positions.
      if (at + v.size() + 1 > 48) break;
      std::memcpy(r.vars + at, v.data(), v.size());
      at += v.size() + 1;
    }
    put_text(r.op, sizeof r.op, o.op);
    append(&m.body, r);
    n++;
  }
  // The number packed, not the number of occurrences: after a cut the count still fits the body.
  m.user2 = uint32_t(n);
  return m;
}

WDN_VIEWMSG wdn_view_logbooks(const WDN_TASK& t) {
  WDN_VIEWMSG m;
  m.type = VIEWMSG_LOGBOOK;
  for (const WDN_OCC& o : t.model.occ) {
    if (o.logbook.empty()) continue;
    std::vector<uint8_t> text;
    for (const WDN_LOGLINE& l : o.logbook) {
      text.insert(text.end(), l.text.begin(), l.text.end());
      text.push_back(0);
    }
    // An entry goes in whole or not at all, and the first that does not fit ends the list.
    if (m.body.size() + sizeof(view_logbook_head) + text.size() > KV_MAXBODY) {
      note("logbooks cut at " + std::to_string(m.user2) + " entries");
      break;
    }
    view_logbook_head h{};
    h.seq = wdn_view_seq_word(o);
    h.aid = o.aid;
    h.lines = uint16_t(o.logbook.size());
    h.bytes = uint16_t(text.size());
    put_text(h.op, sizeof h.op, o.logbook.front().op);
    append(&m.body, h);
    m.body.insert(m.body.end(), text.begin(), text.end());
    m.user2++;
  }
  return m;
}

// Gives 0xFFFFFFFF until the first service turn has looked the mailboxes up.
uint32_t wdn_view_mailbox() { return vs().resolved && is_mailbox(vs().ack) ? vs().ack : 0xFFFFFFFFu; }

void wdn_view_install() {
  wdn_add_command("view", command);
  wdn_add_service(service);
}
