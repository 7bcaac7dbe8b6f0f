// The stand-in logger's alarm model: occurrences raised, acknowledged, returned to normal and
// ended, their logbooks, and the text form the "dump" command prints.
#include <algorithm>
#include <cstdio>

#include "warden.h"

namespace {

// The alarm's occurrence in state 3 or 2, or null.
WDN_OCC* active_of(WDN_MODEL* m, uint32_t aid) {
  for (WDN_OCC& o : m->occ)
    if (o.aid == aid && (o.state == WDN_ACTIVE_UNACK || o.state == WDN_ACKED)) return &o;
  return nullptr;
}

// Compacts the vector, so an occurrence pointer or reference taken before this call must not be
// used after it.
void drop_gone(WDN_MODEL* m) {
  m->occ.erase(std::remove_if(m->occ.begin(), m->occ.end(), [](const WDN_OCC& o) { return o.state == WDN_GONE; }),
               m->occ.end());
}

// All checks come before a number is taken, so a refused raise uses up no SEQ and leaves the model
// unchanged.
int new_occurrence(WDN_MODEL* m, uint32_t aid, const std::vector<std::string>& vars, WDN_TIME now, uint32_t* seq) {
  const WDN_DEF* d = wdn_find_def(m->cfg, aid);
  if (!d) return WDN_E_NOAID;
  if (vars.size() > 4) return WDN_E_ARG;
  for (const std::string& v : vars)
    if (v.size() > WDN_VAR_MAX) return WDN_E_ARG;
  if (m->occ.size() >= WDN_MAX_OCC) return WDN_E_FULL;
  WDN_OCC o;
  o.lan_id = m->cfg.lan_id;
  o.seq = m->next_seq;
  // After the number equal to WDN_SEQ_MASK comes 1, so wrapping round skips 0.
  m->next_seq = (m->next_seq & WDN_SEQ_MASK) == WDN_SEQ_MASK ? 1 : m->next_seq + 1;
  // The hook gets the following number, not o.seq, and runs before the occurrence is listed: a
  // stop in between skips a number instead of giving it twice.
  if (m->numbered) m->numbered(m->next_seq);
  o.aid = aid;
  // Kept as an index that wdn_return and wdn_dump use again, so cfg.defs must keep its order while
  // occurrences exist.
  o.def = size_t(d - m->cfg.defs.data());
  o.state = WDN_ACTIVE_UNACK;
  o.initial = now;
  for (size_t i = 0; i < vars.size(); i++) o.vars[i] = vars[i];
  m->occ.push_back(o);
  m->changes++;
  if (seq) *seq = o.seq;
  return WDN_OK;
}

// Inner double quotes become single ones, so the closing quote stays unambiguous: a"b gives "a'b".
std::string quoted(const std::string& s) {
  std::string r = "\"";
  for (char c : s) r += c == '"' ? '\'' : c;
  return r + "\"";
}

// Milliseconds are padded to three digits: 5 s and 7 ms give 5.007, not 5.7.
std::string time_text(const WDN_TIME& t) {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%03u", t.sec, unsigned(t.ms));
  return b;
}

}  // namespace

// An occurrence that has returned but still waits for its acknowledgement does not block a new
// one; both then stand in the list.
int wdn_raise(WDN_MODEL* m, uint32_t aid, const std::vector<std::string>& vars, WDN_TIME now, uint32_t* seq) {
  if (!wdn_find_def(m->cfg, aid)) return WDN_E_NOAID;
  if (active_of(m, aid)) return WDN_E_ACTIVE;
  return new_occurrence(m, aid, vars, now, seq);
}

// Skips the active check, so one AID can have several active occurrences, told apart by SEQ alone.
// The diagnostic alarms need this because they share one AID.
int wdn_raise_again(WDN_MODEL* m, uint32_t aid, const std::vector<std::string>& vars, WDN_TIME now, uint32_t* seq) {
  return new_occurrence(m, aid, vars, now, seq);
}

int wdn_clear(WDN_MODEL* m, uint32_t aid, WDN_TIME now) {
  const WDN_DEF* d = wdn_find_def(m->cfg, aid);
  if (!d) return WDN_E_NOAID;
  // A flood may have left several occurrences of the alarm active: all of them return.
  bool any = false;
  for (WDN_OCC& o : m->occ) {
    if (o.aid != aid || (o.state != WDN_ACTIVE_UNACK && o.state != WDN_ACKED)) continue;
    any = true;
    o.normal = now;
    bool needs_ack = d->group < m->cfg.groups.size() ? m->cfg.groups[d->group].ack_required : true;
    // An acknowledged occurrence ends here; an unacknowledged one stays until wdn_ack, unless its
    // group needs no acknowledgement. A group index out of range counts as needing one.
    o.state = o.state == WDN_ACKED || !needs_ack ? WDN_GONE : WDN_NORMAL_UNACK;
  }
  if (!any) return WDN_E_NOTACTIVE;
  // Erasing waits until the loop is over, since it would invalidate the loop's iterators.
  drop_gone(m);
  m->changes++;
  return WDN_OK;
}

int wdn_ack(WDN_MODEL* m, uint32_t seq, const std::string& op, WDN_TIME now) {
  if (op.size() > WDN_OPERATOR_MAX) return WDN_E_ARG;
  WDN_OCC* o = wdn_find_occ(m, seq);
  if (!o) return WDN_E_NOSEQ;
  if (o->state == WDN_ACKED) return WDN_E_STATE;
  o->ack = now;
  o->op = op;
  // Active becomes acknowledged and stays listed; already returned to normal becomes gone.
  o->state = o->state == WDN_ACTIVE_UNACK ? WDN_ACKED : WDN_GONE;
  // Must run before drop_gone, which may destroy or move *o. The hook may use the reference only
  // during the call and must not change the list.
  if (m->acked) m->acked(*o);
  drop_gone(m);
  m->changes++;
  return WDN_OK;
}

int wdn_return(WDN_MODEL* m, uint32_t seq, WDN_TIME now) {
  WDN_OCC* o = wdn_find_occ(m, seq);
  if (!o) return WDN_E_NOSEQ;
  if (o->state != WDN_ACTIVE_UNACK && o->state != WDN_ACKED) return WDN_E_NOTACTIVE;
  const WDN_DEF& d = m->cfg.defs[o->def];
  bool needs_ack = d.group < m->cfg.groups.size() ? m->cfg.groups[d.group].ack_required : true;
  o->normal = now;
  o->state = o->state == WDN_ACKED || !needs_ack ? WDN_GONE : WDN_NORMAL_UNACK;
  drop_gone(m);
  m->changes++;
  return WDN_OK;
}

// Ends the occurrence in whatever state it is, without calling the acked hook, so a diagnostic
// DELETE sends no acknowledgement back.
int wdn_drop(WDN_MODEL* m, uint32_t seq) {
  WDN_OCC* o = wdn_find_occ(m, seq);
  if (!o) return WDN_E_NOSEQ;
  o->state = WDN_GONE;
  drop_gone(m);
  m->changes++;
  return WDN_OK;
}

int wdn_logbook(WDN_MODEL* m, uint32_t seq, const std::string& op, const std::string& text, WDN_TIME now) {
  if (op.size() > WDN_OPERATOR_MAX || text.size() > WDN_LOGBOOK_MAX) return WDN_E_ARG;
  WDN_OCC* o = wdn_find_occ(m, seq);
  if (!o) return WDN_E_NOSEQ;
  o->logbook.push_back(WDN_LOGLINE{op, text, now});
  m->changes++;
  return WDN_OK;
}

// next_seq is left alone, so numbering goes on after a reset.
void wdn_reset(WDN_MODEL* m) {
  m->occ.clear();
  m->changes++;
}

// The pointer holds only until an occurrence is added or removed.
WDN_OCC* wdn_find_occ(WDN_MODEL* m, uint32_t seq) {
  for (WDN_OCC& o : m->occ)
    if (o.seq == seq) return &o;
  return nullptr;
}

std::string wdn_dump(const WDN_MODEL& m) {
  std::string s = "MODEL lan=" + std::to_string(m.cfg.lan_id) + " next_seq=" + std::to_string(m.next_seq) +
                  " changes=" + std::to_string(m.changes) + " occurrences=" + std::to_string(m.occ.size()) + "\n";
  for (const WDN_OCC& o : m.occ) {
    const WDN_DEF& d = m.cfg.defs[o.def];
    // For a group index out of range the name prints empty; the reference keeps the conditional's
    // temporary string alive.
    const std::string& group = d.group < m.cfg.groups.size() ? m.cfg.groups[d.group].name : "";
    s += "OCC lan=" + std::to_string(o.lan_id) + " seq=" + std::to_string(o.seq) + " aid=" + std::to_string(o.aid) +
         " state=" + std::to_string(o.state) + " priority=" + std::to_string(d.priority) + " group=" + group +
         " area=" + d.area + " initial=" + time_text(o.initial) + " ack=" + time_text(o.ack) +
         " normal=" + time_text(o.normal) + " operator=" + quoted(o.op) + " logbook=" + std::to_string(o.logbook.size()) +
         " vars=" + quoted(o.vars[0]) + "," + quoted(o.vars[1]) + "," + quoted(o.vars[2]) + "," + quoted(o.vars[3]) + "\n";
    for (const WDN_LOGLINE& l : o.logbook)
      s += "LOG seq=" + std::to_string(o.seq) + " at=" + time_text(l.at) + " operator=" + quoted(l.op) +
           " text=" + quoted(l.text) + "\n";
  }
  return s + "END\n";
}

const char* wdn_result_text(int rc) {
  switch (rc) {
    case WDN_OK: return "ok";
    case WDN_E_NOAID: return "no such AID";
    case WDN_E_ACTIVE: return "alarm is active already";
    case WDN_E_NOTACTIVE: return "alarm is not active";
    case WDN_E_NOSEQ: return "no such SEQ";
    case WDN_E_STATE: return "occurrence is acknowledged already";
    case WDN_E_ARG: return "text too long for its field";
    case WDN_E_FULL: return "active list is full";
  }
  return "unknown result";
}
