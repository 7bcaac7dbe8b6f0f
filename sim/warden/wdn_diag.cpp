// Protocol C of the stand-in logger: the diagnostic interface's alarm and logon messages (see
// sim/README.md). Every message is recorded; ADD raises an occurrence of the configured
// definition (diagaid), ACK and RETURN change it, DELETE ends every alarm of the sending task.
// When anybody else acknowledges such an alarm (a line command, the viewer, the alarm server),
// the acknowledgement goes back to the acknowledge mailbox the ADD named, so that the PLC hears
// of it.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "dgmsg.h"
#include "wdn_task.h"

namespace {

constexpr uint32_t kEpoch1980 = 315532800;  // 1980-01-01 00:00 in seconds since 1970

// A diagnostic alarm of the model: who raised it, and where its acknowledgement goes.
struct DIAGOCC {
  int16_t src = -1;       // the sending task, as the kernel stamped it
  uint32_t record = 0;    // the record index of its ADD
  uint32_t errid = 0;     // the PLC's sequence number (ErrID#)
  uint32_t seq = 0;       // the occurrence in the model
  uint32_t reply = 0xFFFFFFFFu;  // the acknowledge mailbox of the ADD (its SrcTag)
};

struct OUT {
  int16_t dest;
  uint32_t mbx;
  diag_ack_msg ack;
};

struct DIAG {
  bool hooked = false;
  uint32_t restarts = 0;
  std::vector<DIAGOCC> occ;
  std::deque<OUT> out;
  std::vector<std::string> received;
  bool from_peer = false;  // an acknowledgement the PLC itself sent: nothing goes back
  uint64_t logons = 0, alarms = 0, refused = 0, acks = 0;
};

DIAG& ds() {
  static DIAG d;
  return d;
}

void note(const std::string& s) { std::fprintf(stderr, "WARDEN: %s\n", s.c_str()); }

void record(const std::string& line) {
  auto& r = ds().received;
  r.push_back(line);
  if (r.size() > 2000) r.erase(r.begin());
}

// A text field of a received record: up to its terminator, never past the field.
std::string field(const char* p, size_t room) { return std::string(p, strnlen(p, room)); }

// A text as it goes into a recorded line: control characters and quotes cannot break the line.
std::string shown(const std::string& s) {
  std::string r;
  for (unsigned char c : s) r += c < 0x20 || c == 0x7F ? '.' : c == '"' ? '\'' : char(c);
  return r;
}

// The message's time (local wall-clock seconds since 1980) in seconds since 1970 UTC.
WDN_TIME time_of(WDN_TASK* t, uint32_t local1980) {
  if (local1980 == 0) return wdn_now(t);
  time_t wall = time_t(local1980) + kEpoch1980;
  struct tm tm;
  gmtime_r(&wall, &tm);
  tm.tm_isdst = -1;
  time_t utc = mktime(&tm);
  return WDN_TIME{utc < 0 ? 0 : uint32_t(utc), 0};
}

DIAGOCC* find(int16_t src, uint32_t record, uint32_t errid) {
  for (DIAGOCC& o : ds().occ)
    if (o.src == src && o.record == record && o.errid == errid) return &o;
  return nullptr;
}

// Occurrences that left the model (acknowledged and returned, a restart) are forgotten.
void prune(WDN_TASK* t) {
  auto& v = ds().occ;
  for (size_t i = 0; i < v.size();)
    if (!wdn_find_occ(&t->model, v[i].seq)) v.erase(v.begin() + long(i));
    else i++;
}

bool is_mailbox(uint32_t tag) {
  uint16_t k = 0xFFFF;
  return (tag & 0xFFFFu) != 0xFFFFu && kv_get_tag_info(&tag, 1, &k, nullptr) == 0 && k == KV_MAILBOX;
}

// Somebody acknowledged an occurrence: a diagnostic one gets its acknowledgement sent back.
void on_acked(const WDN_OCC& o) {
  DIAG& d = ds();
  if (d.from_peer) return;
  for (const DIAGOCC& x : d.occ) {
    if (x.seq != o.seq) continue;
    char line[160];
    uint32_t seq = (x.record << 16) | (x.errid & 0xFFFFu);
    std::snprintf(line, sizeof line, "ACKTO dest=%d mbx=%u aid=%u seq=%u", int(x.src), unsigned(x.reply), unsigned(o.aid),
                  unsigned(seq));
    if (!is_mailbox(x.reply)) {
      record(std::string(line) + " refused: no acknowledge mailbox");
      return;
    }
    record(line);
    d.out.push_back(OUT{x.src, x.reply, diag_ack_msg{DG_REQ_ACK, 0, o.aid, seq}});
    return;
  }
}

void logon(const MBXMSG& h, const std::vector<uint8_t>& body) {
  diag_logon_msg m;
  std::memcpy(&m, body.data(), sizeof m);
  char line[200];
  std::snprintf(line, sizeof line, "LOGON src=%d srctag=%u task=%u mark=0x%X name=\"%s\"", int(h.SrcTsk),
                unsigned(h.SrcTag), unsigned(m.TaskId), unsigned(m.Mark), shown(field(m.Name, sizeof m.Name)).c_str());
  record(line);
  ds().logons++;
}

void alarm(WDN_TASK* t, const MBXMSG& h, const std::vector<uint8_t>& body) {
  DIAG& d = ds();
  diag_alarm_msg m;
  std::memcpy(&m, body.data(), sizeof m);
  const char* name = dg_request_name(m.Request);
  const std::string comment = field(m.Comment, sizeof m.Comment), instance = field(m.Instance, sizeof m.Instance),
                    type = field(m.Type, sizeof m.Type);
  char line[400];
  std::snprintf(line, sizeof line,
                "ALARM req=%s src=%d srctag=%u task=%u record=%u errid=%u time=%u area=%u comment=\"%s\" instance=\"%s\" "
                "type=\"%s\"",
                name ? name : std::to_string(m.Request).c_str(), int(h.SrcTsk), unsigned(h.SrcTag), unsigned(m.TaskId),
                unsigned(m.Record), unsigned(m.ErrID), unsigned(m.Time), unsigned(m.Area), shown(comment).c_str(),
                shown(instance).c_str(), shown(type).c_str());
  std::string why;
  DIAGOCC* o = m.Request == DG_REQ_DELETE ? nullptr : find(h.SrcTsk, m.Record, m.ErrID);
  if (m.Request == DG_REQ_ADD) {
    if (o) {
      why = "active already";
    } else {
      std::vector<std::string> vars = {comment.substr(0, WDN_VAR_MAX), instance, type, std::to_string(m.Area)};
      uint32_t seq = 0;
      int rc = wdn_raise_again(&t->model, t->model.cfg.diag_aid, vars, time_of(t, m.Time), &seq);
      if (rc != WDN_OK) why = wdn_result_text(rc);
      else d.occ.push_back(DIAGOCC{h.SrcTsk, m.Record, m.ErrID, seq, h.SrcTag});
    }
  } else if (m.Request == DG_REQ_ACK || m.Request == DG_REQ_RETURN) {
    int rc = WDN_E_NOSEQ;
    if (o && m.Request == DG_REQ_ACK) {
      d.from_peer = true;
      rc = wdn_ack(&t->model, o->seq, "PLC", wdn_now(t));
      d.from_peer = false;
    } else if (o) {
      rc = wdn_return(&t->model, o->seq, time_of(t, m.Time));
    }
    if (rc != WDN_OK) why = o ? wdn_result_text(rc) : "no such alarm";
  } else if (m.Request == DG_REQ_DELETE) {
    for (const DIAGOCC& x : d.occ)
      if (x.src == h.SrcTsk) wdn_drop(&t->model, x.seq);
  } else {
    why = "no such request";
  }
  prune(t);
  if (why.empty()) {
    record(line);
    d.alarms++;
  } else {
    record(std::string(line) + " refused: " + why);
    d.refused++;
  }
}

// A message on the diagnostic mailbox: type 0, an alarm request (132 bytes) or a logon (100).
bool take(WDN_TASK* t, uint32_t mbx, const MBXMSG& h, const std::vector<uint8_t>& body) {
  if (mbx != t->diag_mbx || h.Type != 0) return false;
  uint32_t req = 0;
  if (body.size() >= 4) std::memcpy(&req, body.data(), 4);
  if (body.size() == DG_LOGON_SIZE && req == DG_REQ_LOGON) {
    logon(h, body);
  } else if (body.size() == DG_ALARM_SIZE) {
    alarm(t, h, body);
  } else {
    char line[160];
    std::snprintf(line, sizeof line, "DIAG src=%d srctag=%u len=%zu refused: neither an alarm nor a logon message",
                  int(h.SrcTsk), unsigned(h.SrcTag), body.size());
    record(line);
    note(line);
    ds().refused++;
  }
  return true;
}

void flush(WDN_TASK* t) {
  auto& q = ds().out;
  while (!q.empty()) {
    OUT& o = q.front();
    MBXMSG h{};
    h.body = &o.ack;
    h.size = h.len = uint16_t(sizeof o.ack);
    if (kv_write_app_mbx(t->id, o.dest, o.mbx, &h) != 0) {
      int e = kv_get_errno(t->id);
      if (e == KV_E_MBXFULL) return;
      note("acknowledgement to task " + std::to_string(o.dest) + " lost: kernel error " + std::to_string(e));
    } else {
      ds().acks++;
    }
    q.pop_front();
  }
}

void service(WDN_TASK* t) {
  DIAG& d = ds();
  if (!is_mailbox(t->diag_mbx)) return;
  if (!d.hooked) {
    d.hooked = true;
    t->model.acked = on_acked;
    d.restarts = t->restarts;
  }
  if (t->restarts != d.restarts) {
    d.restarts = t->restarts;
    d.occ.clear();
    d.out.clear();
  }
  // A mailbox that the viewer's protocol reads already comes here by its hand-off.
  if (t->diag_mbx != wdn_view_mailbox()) {
    for (int i = 0; i < 64; i++) {
      MBXMSG h{};
      uint16_t got = 0;
      if (kv_query_mbx(t->id, t->diag_mbx, &h, 0, 1, &got) != 0 || got == 0) {
        kv_get_errno(t->id);
        break;
      }
      std::vector<uint8_t> body(h.len ? h.len : 1);
      h.body = body.data();
      h.size = uint16_t(body.size());
      if (kv_read_app_mbx(t->id, t->id, t->diag_mbx, &h, 0) != 0) {
        note("diagnostic mailbox: kernel error " + std::to_string(kv_get_errno(t->id)));
        break;
      }
      body.resize(h.len);
      if (!take(t, t->diag_mbx, h, body)) {
        char line[128];
        std::snprintf(line, sizeof line, "DIAG src=%d type=%d len=%u refused: no such message", int(h.SrcTsk),
                      int(h.Type), unsigned(h.len));
        record(line);
        note(line);
        d.refused++;
      }
    }
  }
  prune(t);
  flush(t);
}

void command(WDN_TASK* t, const std::vector<std::string>& w, const std::string&, std::string* out) {
  DIAG& d = ds();
  std::string sub = w.size() > 1 ? w[1] : "state";
  if (sub == "state" && w.size() <= 2) {
    std::string mbx = !is_mailbox(t->diag_mbx) ? "none" : t->diag_mbx == wdn_view_mailbox() ? "shared" : "own";
    *out = "OK aid=" + std::to_string(t->model.cfg.diag_aid) + " mailbox=" + mbx + " logons=" + std::to_string(d.logons) +
           " alarms=" + std::to_string(d.alarms) + " refused=" + std::to_string(d.refused) +
           " open=" + std::to_string(d.occ.size()) + " acks=" + std::to_string(d.acks) +
           " queued=" + std::to_string(d.out.size()) + "\n";
    return;
  }
  if (sub == "received" && w.size() == 2) {
    out->clear();
    for (const std::string& l : d.received) *out += l + "\n";
    *out += "END\n";
    return;
  }
  *out = "ERR usage: diag [state] | received\n";
}

}  // namespace

void wdn_diag_install() {
  wdn_add_command("diag", command);
  wdn_add_service(service);
  wdn_add_handoff(take);
}
