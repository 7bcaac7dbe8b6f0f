// Protocol A of the stand-in logger: the alarm server's block messages. Requests come in the
// logger's request mailbox (srvreq); each is answered in the requesting task's own instance of
// the response mailbox (srvrsp), in as many blocks as needed, waiting while that mailbox is full.
// The fault switches ("srv ...") change the responses so that the alarm server's receive can be
// shown against every kind of block a logger may send.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "kvdalsrv.h"
#include "kvkernel.h"
#include "wdn_task.h"

namespace {

struct BLOCK {
  std::vector<uint8_t> body;  // empty: a message without body
  uint16_t type = 0;
  uint16_t user1 = 0;
  int16_t dest = -1;  // the requesting task: its instance gets the response
};

struct SWITCHES {
  int number_from = 0;  // the index of the first block, 0 or 1
  int id = -1;          // the id of every response instead of its own (-1 off)
  int recsize = -1;     // the record size of every response with records (-1 off)
  int cut = 0;          // bytes cut off the end of every block
  bool backtoback = false;  // every response is followed at once by an active list
  bool stall = false;       // only the first block of each response goes out
  bool hold = false;        // requests are left in the mailbox, unread (a logger that is busy)
};

struct SRV {
  SWITCHES sw;
  std::deque<BLOCK> out;
  std::vector<std::string> received;  // one line per request block, the latest 2000
  std::vector<std::string> acks;      // one line per acknowledgement record, the latest 2000
  uint64_t sent = 0;
  uint64_t requests = 0;
};

SRV& srv() {
  static SRV s;
  return s;
}

void note(const std::string& s) { std::fprintf(stderr, "WARDEN: %s\n", s.c_str()); }

// Seconds of 1980-01-01 00:00 local time: the logger's "no time".
uint32_t no_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return uint32_t(std::mktime(&tm));
}

void put_text(char* dst, size_t room, const std::string& s) { std::memcpy(dst, s.data(), std::min(room, s.size())); }

std::vector<uint8_t> group_records(const WDN_TASK* t, size_t* n) {
  std::vector<uint8_t> v;
  for (const WDN_GROUP& g : t->model.cfg.groups) {
    srr_group_rec r{};
    put_text(r.name, sizeof r.name - 1, g.name);
    put_text(r.text, sizeof r.text - 1, g.message);
    r.flags = g.ack_required ? 1 : 0;
    v.insert(v.end(), reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
  }
  *n = t->model.cfg.groups.size();
  return v;
}

std::vector<uint8_t> alarm_records(const WDN_TASK* t, size_t* n) {
  const WDN_MODEL& m = t->model;
  std::vector<uint8_t> v;
  v.reserve(m.occ.size() * sizeof(srr_alarm_rec));
  uint32_t none = no_time();
  auto when = [&](const WDN_TIME& x) { return x.sec ? x.sec : none; };
  for (const WDN_OCC& o : m.occ) {
    const WDN_DEF& d = m.cfg.defs[o.def];
    srr_alarm_rec r{};
    r.lan_id = o.lan_id;
    r.seq = o.seq;
    r.aid = o.aid;
    r.priority = d.priority;
    r.state = uint16_t(o.state);
    r.logbook = o.logbook.empty() ? 0 : 1;
    r.t_initial = when(o.initial);
    r.t_ack = when(o.ack);
    r.t_normal = when(o.normal);
    r.ms_initial = o.initial.ms;
    r.ms_normal = o.normal.ms;
    put_text(r.tag, sizeof r.tag - 1, d.tag_name);
    put_text(r.group, sizeof r.group - 1, m.cfg.groups[d.group].name);
    put_text(r.area, sizeof r.area - 1, d.area);
    put_text(r.text, sizeof r.text - 1, d.text);
    for (int i = 0; i < 4; i++) put_text(r.var[i], sizeof r.var[i] - 1, o.vars[i]);
    put_text(r.op, sizeof r.op - 1, o.op);
    v.insert(v.end(), reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
  }
  *n = m.occ.size();
  return v;
}

std::vector<uint8_t> logbook_records(const WDN_TASK* t, size_t* n) {
  std::vector<uint8_t> v;
  *n = 0;
  for (const WDN_OCC& o : t->model.occ)
    for (const WDN_LOGLINE& l : o.logbook) {
      srr_logbook_rec r{};
      r.one = 1;
      r.seq = o.seq;
      r.aid = o.aid;
      put_text(r.op, sizeof r.op, l.op);
      r.one16 = 1;
      put_text(r.text, sizeof r.text, l.text);
      v.insert(v.end(), reinterpret_cast<uint8_t*>(&r), reinterpret_cast<uint8_t*>(&r) + sizeof r);
      ++*n;
    }
  return v;
}

// Cuts a response into blocks (at most 255) and queues them, the switches applied.
void respond(int id, size_t size, const std::vector<uint8_t>& recs, size_t n, int16_t dest) {
  const SWITCHES& sw = srv().sw;
  size_t eff = size && sw.recsize >= 0 ? size_t(sw.recsize) : size;
  size_t per = eff ? SRR_BLOCK_RECORDS / eff : 0;
  size_t blocks = n && per ? (n + per - 1) / per : 1;
  if (blocks > size_t(SRR_MAX_BLOCKS)) {
    note("response id " + std::to_string(id) + " cut at " + std::to_string(SRR_MAX_BLOCKS * per) + " of " +
         std::to_string(n) + " records");
    blocks = SRR_MAX_BLOCKS;
    n = SRR_MAX_BLOCKS * per;
  }
  for (size_t b = 0; b < blocks; b++) {
    size_t first = b * per, count = n && per ? std::min(n, first + per) - first : 0;
    BLOCK k;
    k.body.assign(SRR_BLOCK_EXTRA + count * eff, 0);
    uint32_t head[4] = {SRR_BLOCK_FORMAT, 0, uint32_t(eff), uint32_t(count)};
    std::memcpy(k.body.data(), head, sizeof head);
    for (size_t i = 0; i < count; i++)
      std::memcpy(k.body.data() + SRR_BLOCK_HEAD + i * eff, recs.data() + (first + i) * size, std::min(size, eff));
    k.body.resize(k.body.size() > size_t(sw.cut) ? k.body.size() - size_t(sw.cut) : 0);
    k.type = uint16_t(sw.id >= 0 ? sw.id : id);
    k.user1 = uint16_t((b + size_t(sw.number_from)) << 8 | blocks);
    k.dest = dest;
    srv().out.push_back(std::move(k));
    if (sw.stall) break;
  }
}

void respond_list(WDN_TASK* t, int id, int16_t dest) {
  size_t n = 0;
  std::vector<uint8_t> r = id == RSP_GROUP_LIST ? group_records(t, &n) : id == RSP_ACTIVE_LIST ? alarm_records(t, &n)
                                                                                                : logbook_records(t, &n);
  respond(id, size_t(srr_record_size(id)), r, n, dest);
}

// The records of a request block, checked against its length; null when it does not hold them.
const uint8_t* records_of(const std::vector<uint8_t>& body, uint32_t size, uint32_t* n) {
  if (body.size() < SRR_BLOCK_EXTRA) return nullptr;
  uint32_t got_size = 0;
  std::memcpy(&got_size, body.data() + 8, 4);
  std::memcpy(n, body.data() + 12, 4);
  if (got_size != size || uint64_t(SRR_BLOCK_EXTRA) + uint64_t(*n) * size != body.size()) return nullptr;
  return body.data() + SRR_BLOCK_HEAD;
}

void handle(WDN_TASK* t, const MBXMSG& h, const std::vector<uint8_t>& body) {
  int id = h.Type, index = h.User1 >> 8, count = h.User1 & 0xFF;
  uint32_t size = 0, n = 0;
  if (body.size() >= 16) {
    std::memcpy(&size, body.data() + 8, 4);
    std::memcpy(&n, body.data() + 12, 4);
  }
  char line[160];
  std::snprintf(line, sizeof line, "REQ id=%d index=%d count=%d len=%u size=%u n=%u src=%d", id, index, count,
                unsigned(h.len), unsigned(size), unsigned(n), int(h.SrcTsk));
  auto& rec = srv().received;
  rec.push_back(line);
  if (rec.size() > 2000) rec.erase(rec.begin());
  srv().requests++;
  bool last = index + 1 >= count;  // the logger answers a request once, after its last block
  WDN_TIME now = wdn_now(t);
  switch (id) {
    case REQ_GROUP_LIST: respond_list(t, RSP_GROUP_LIST, h.SrcTsk); break;
    case REQ_ACTIVE_LIST: respond_list(t, RSP_ACTIVE_LIST, h.SrcTsk); break;
    case REQ_LOGBOOK_LIST: respond_list(t, RSP_LOGBOOK_LIST, h.SrcTsk); break;
    case REQ_ACKNOWLEDGE_ALARM:
    case REQ_INSERT_LOGBK_ENTRY: {
      bool ack = id == REQ_ACKNOWLEDGE_ALARM;
      const uint8_t* r = records_of(body, ack ? sizeof(srr_ack_rec) : sizeof(srr_logbook_rec), &n);
      if (!r) return note(std::string(line) + ": records do not fit the block, dropped");
      for (uint32_t i = 0; i < n; i++) {
        if (ack) {
          srr_ack_rec a;
          std::memcpy(&a, r + size_t(i) * sizeof a, sizeof a);
          WDN_OCC* o = wdn_find_occ(&t->model, a.seq);
          std::string op(a.op, strnlen(a.op, 8));
          bool match = o && o->aid == a.aid;
          if (match) wdn_ack(&t->model, a.seq, op, now);
          char seen[120];
          std::snprintf(seen, sizeof seen, "ACK aid=%u seq=%u op=\"%s\"%s", unsigned(a.aid), unsigned(a.seq), op.c_str(),
                        match ? "" : " (no such occurrence)");
          auto& acks = srv().acks;
          acks.push_back(seen);
          if (acks.size() > 2000) acks.erase(acks.begin());
        } else {
          srr_logbook_rec l;
          std::memcpy(&l, r + size_t(i) * sizeof l, sizeof l);
          WDN_OCC* o = wdn_find_occ(&t->model, l.seq);
          if (o && o->aid == l.aid)
            wdn_logbook(&t->model, l.seq, std::string(l.op, strnlen(l.op, 8)), std::string(l.text, strnlen(l.text, 160)), now);
        }
      }
      if (last) respond(ack ? RSP_ACKNOWLEDGE_ALARM : RSP_INSERT_LOGBK_ENTRY, 0, {}, 0, h.SrcTsk);
      break;
    }
    default: return note(std::string(line) + ": no such request");
  }
  if (srv().sw.backtoback && last) respond_list(t, RSP_ACTIVE_LIST, h.SrcTsk);
}

// Writes queued blocks until the response mailbox is full; false when it is.
bool flush(WDN_TASK* t) {
  auto& q = srv().out;
  while (!q.empty()) {
    BLOCK& k = q.front();
    MBXMSG h{};
    h.body = k.body.empty() ? nullptr : k.body.data();
    h.size = h.len = uint16_t(k.body.size());
    h.Type = k.type;
    h.User1 = k.user1;
    if (kv_write_app_mbx(t->id, k.dest, t->srv_rsp, &h) != 0) {
      int e = kv_get_errno(t->id);
      if (e == KV_E_MBXFULL) return false;
      note("response to task " + std::to_string(k.dest) + " lost: kernel error " + std::to_string(e));
      q.clear();
      return true;
    }
    srv().sent++;
    q.pop_front();
  }
  return true;
}

void service(WDN_TASK* t) {
  if ((t->srv_req & 0xFFFFu) == 0xFFFFu) return;
  if (srv().sw.hold) {
    flush(t);
    return;
  }
  // One request at a time: its response is out before the next is read.
  for (int i = 0; i < 64 && flush(t) && srv().out.empty(); i++) {
    MBXMSG h{};
    uint16_t got = 0;
    if (kv_query_mbx(t->id, t->srv_req, &h, 0, 1, &got) != 0 || got == 0) {
      kv_get_errno(t->id);
      return;
    }
    std::vector<uint8_t> body(h.len ? h.len : 1);
    h.body = body.data();
    h.size = uint16_t(body.size());
    if (kv_read_app_mbx(t->id, t->id, t->srv_req, &h, 0) != 0) {
      note("request mailbox: kernel error " + std::to_string(kv_get_errno(t->id)));
      return;
    }
    body.resize(h.len);
    handle(t, h, body);
  }
}

bool on_off(const std::string& w, bool* v) {
  if (w != "on" && w != "off") return false;
  *v = w == "on";
  return true;
}

bool num_or_off(const std::string& w, long lo, long hi, int* v) {
  if (w == "off") return *v = (lo > 0 ? 0 : -1), true;
  char* end = nullptr;
  long n = std::strtol(w.c_str(), &end, 10);
  if (w.empty() || *end || n < lo || n > hi) return false;
  *v = int(n);
  return true;
}

void command(WDN_TASK*, const std::vector<std::string>& w, const std::string&, std::string* out) {
  SWITCHES& sw = srv().sw;
  const char* usage =
      "ERR usage: srv [state] | received | acks | number 0|1 | id N|off | recsize N|off | short N|off | backtoback on|off | "
      "stall on|off | hold on|off\n";
  std::string sub = w.size() > 1 ? w[1] : "state";
  bool ok = true;
  if (sub == "state" && w.size() <= 2) {
    auto o = [](int v) { return v < 0 ? std::string("off") : std::to_string(v); };
    *out = "OK number=" + std::to_string(sw.number_from) + " id=" + o(sw.id) + " recsize=" + o(sw.recsize) +
           " short=" + (sw.cut ? std::to_string(sw.cut) : "off") + " backtoback=" + (sw.backtoback ? "on" : "off") +
           " stall=" + (sw.stall ? "on" : "off") + " hold=" + (sw.hold ? "on" : "off") + " requests=" + std::to_string(srv().requests) +
           " sent=" + std::to_string(srv().sent) + " queued=" + std::to_string(srv().out.size()) + "\n";
    return;
  }
  if (sub == "acks" && w.size() == 2) {
    for (const std::string& l : srv().acks) *out += l + "\n";
    *out += "END\n";
    return;
  }
  if (sub == "received" && w.size() == 2) {
    out->clear();
    for (const std::string& l : srv().received) *out += l + "\n";
    *out += "END\n";
    return;
  }
  if (w.size() != 3) return void(*out = usage);
  if (sub == "number") ok = (w[2] == "0" || w[2] == "1") && (sw.number_from = w[2][0] - '0', true);
  else if (sub == "id") ok = num_or_off(w[2], -1, 65535, &sw.id);
  else if (sub == "recsize") ok = num_or_off(w[2], -1, 63446, &sw.recsize);
  else if (sub == "short") ok = num_or_off(w[2], 1, 63466, &sw.cut);
  else if (sub == "backtoback") ok = on_off(w[2], &sw.backtoback);
  else if (sub == "stall") ok = on_off(w[2], &sw.stall);
  else if (sub == "hold") ok = on_off(w[2], &sw.hold);
  else ok = false;
  *out = ok ? "OK\n" : usage;
}

}  // namespace

void wdn_srv_install() {
  wdn_add_command("srv", command);
  wdn_add_service(service);
}
