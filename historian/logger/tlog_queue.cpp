// Tablelog's rows on their way into the database. Every row is read into a record of its own
// first; the record waits in the send queue until the row can be sent, then in the in-flight
// list until the historian has executed it and the commit that covers it has succeeded. Only
// then is the row's done tag written: a row that the historian refused, or that was lost with a
// historian that stopped or was restarted, is never confirmed. Rows lost with their session go
// back to the front of the send queue and are sent again on a new session; a row that cannot be
// kept (the queue is full, or the historian refused the row itself) is counted as dropped, in
// the message tag and the daily log. A row that reached the historian and was not refused by it
// may be stored already when its session is lost: the historian made its commit and died before
// the answer, or the commit of another client stored it (the historian serves the clients that
// log on alike on one database connection, so another's commit takes this session's work with
// it). Each such row is put in doubt of its own, and the table is looked at before it is sent
// again (tlog_row.cpp); only a row whose execute was answered with an error is sent again at once.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <string>

#include "kvmsg.h"
#include "tablelog.h"

namespace {

std::deque<TLOG_ROW> g_queue;     // rows waiting to be sent, oldest first
std::deque<TLOG_ROW> g_flight;    // rows sent, not yet confirmed, in send order
struct COMMIT {
  HS_SESSION* hs;
  uint32_t id;
};
std::deque<COMMIT> g_commits;     // commits sent, not yet answered, in send order
uint32_t g_commit_seq;
std::vector<HS_SESSION*> g_broken;
std::vector<HS_SESSION*> g_rollback;  // broken sessions whose work is undone before they go
std::string g_db_reason;              // the database's text of the last fault of its own
long g_dropped;
// Keys of the rows confirmed lately, per checkable table: a row in doubt equal to one of them is
// found in the table once for each, and counts as stored only when the table holds more.
std::map<const TLOG_TABLE*, std::deque<std::string>> g_confirmed;

int64_t now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The class of a result with the database code of the reply it came in (the last one taken).
int fault_of(int result) { return hs_fault(result, long(int32_t(hs_get_dbcode()))); }

bool lost_with_session(int result) { return fault_of(result) == HS_FAULT_LOST; }

void note_reason()
{
  if (hs_get_dbcode() != 0)
    g_db_reason = hs_get_errtext();
}

std::map<const HS_SESSION*, std::string> g_broken_why;  // the database's text, when it said why

void mark_broken(HS_SESSION* hs)
{
  if (hs && std::find(g_broken.begin(), g_broken.end(), hs) == g_broken.end()) {
    g_broken.push_back(hs);
    g_broken_why[hs] = hs_get_dbcode() != 0 ? hs_get_errtext() : "";
  }
}

// The session's connection to the database is gone: what it executed and did not commit is gone
// with it, and no later commit on it (the historian may log on again behind it) stores it.
void bury_executed(HS_SESSION* hs)
{
  for (TLOG_ROW& r : g_flight)
    if (r.hs == hs && r.state == TLOG_ROW_EXECUTED) {
      r.state = TLOG_ROW_DEAD;
      r.commit = 0;
    }
}

std::vector<const HS_SESSION*> g_commit_refused;  // of those, the ones whose commit was refused

void want_rollback(HS_SESSION* hs, bool commit)
{
  mark_broken(hs);
  if (commit && std::find(g_commit_refused.begin(), g_commit_refused.end(), hs) == g_commit_refused.end())
    g_commit_refused.push_back(hs);
  if (std::find(g_rollback.begin(), g_rollback.end(), hs) == g_rollback.end())
    g_rollback.push_back(hs);
}

void confirm(const TLOG_ROW& r)
{
  if (tlog_row_checkable(r.table)) {
    std::deque<std::string>& keys = g_confirmed[r.table];
    keys.push_back(tlog_row_key(r));
    if (keys.size() > TLOG_QUEUE_MAX)
      keys.pop_front();
  }
  tlog_write_done(r.table);
  tlog_row_stored(r.table);
}

bool session_open(const HS_SESSION* hs)
{
  for (HS_SESSION* s = hs_first_session(); s; s = s->next)
    if (s == hs)
      return true;
  return false;
}

}  // namespace

void tlog_q_drop(const TLOG_TABLE* t, const char* why, bool reported)
{
  g_dropped++;
  if (tlog_stopping())
    return;
  // A row whose refusal the message tag shows already is counted in the daily log only, so that
  // the message tag keeps the reason.
  if (reported)
    tlog_log("E_ROWS_DROPPED", t ? t->job : "", why, g_dropped);
  else
    tlog_msg(TLOG_S_ERROR, "E_ROWS_DROPPED", t ? t->job : "", why, g_dropped);
}

long tlog_q_dropped() { return g_dropped; }

void tlog_q_push(TLOG_ROW&& r)
{
  if (g_queue.size() >= TLOG_QUEUE_MAX) {
    tlog_q_drop(r.table, msg_get("E_QUEUE_FULL"), false);
    return;
  }
  g_queue.push_back(std::move(r));
}

bool tlog_q_empty() { return g_queue.empty(); }
size_t tlog_q_waiting() { return g_queue.size(); }
TLOG_ROW& tlog_q_front() { return g_queue.front(); }
void tlog_q_pop() { g_queue.pop_front(); }

void tlog_q_sent(TLOG_ROW&& r, HS_SESSION* hs, HS_STMT* st)
{
  r.hs = hs;
  r.stmt = st;
  r.state = TLOG_ROW_SENT;
  r.commit = 0;
  r.doubt = 0;
  r.refused = false;
  r.sent_ms = now_ms();
  g_flight.push_back(std::move(r));
}

size_t tlog_q_in_flight(const HS_SESSION* hs)
{
  size_t n = 0;
  for (const TLOG_ROW& r : g_flight)
    n += r.hs == hs;
  return n;
}

int tlog_q_exec_reply(int result, void* stmt)
{
  // The oldest row of that statement still waiting for its execute reply (the historian answers
  // one session's requests in order). The statement may be gone already: it is only compared.
  auto it = std::find_if(g_flight.begin(), g_flight.end(),
                         [&](const TLOG_ROW& r) { return r.stmt == stmt && r.state == TLOG_ROW_SENT; });
  if (it == g_flight.end())
    return 0;
  if (result == 0 || result == HS_SUCCY) {
    it->state = TLOG_ROW_EXECUTED;
    if (it->hs && session_open(it->hs) && (it->hs->server & HS_SRV_NOCOMMIT)) {
      // A server without commits has stored the row with its execute.
      confirm(*it);
      g_flight.erase(it);
    }
    return 0;
  }
  int fault = fault_of(result);
  if (fault == HS_FAULT_LOST) {
    // The row and what the session executed before it are gone with the connection: they go again.
    note_reason();
    bury_executed(it->hs);
    it->state = TLOG_ROW_DEAD;
    it->refused = true;
    it->commit = 0;
    mark_broken(it->hs);
    return -1;
  }
  if (fault == HS_FAULT_DATABASE) {
    // The database cannot take it now: the session's work is undone and sent again later.
    note_reason();
    it->state = TLOG_ROW_DEAD;
    it->refused = true;
    it->commit = 0;
    want_rollback(it->hs, false);
    return -1;
  }
  // The historian refused the row itself: sending it again would fail again.
  TLOG_TABLE* t = it->table;
  g_flight.erase(it);
  tlog_q_drop(t, msg_get("E_ROW_REFUSED"), true);
  return -1;
}

void tlog_q_commit_sent(HS_SESSION* hs)
{
  uint32_t id = ++g_commit_seq;
  bool any = false;
  for (TLOG_ROW& r : g_flight)
    if (r.hs == hs && r.commit == 0 && r.state != TLOG_ROW_DEAD) {
      r.commit = id;
      any = true;
    }
  if (any)
    g_commits.push_back(COMMIT{hs, id});
}

void tlog_q_commit_unsent(HS_SESSION* hs)
{
  // The commit did not go out: its rows wait for the next one.
  for (auto it = g_commits.rbegin(); it != g_commits.rend(); ++it)
    if (it->hs == hs) {
      uint32_t id = it->id;
      for (TLOG_ROW& r : g_flight)
        if (r.commit == id)
          r.commit = 0;
      g_commits.erase(std::next(it).base());
      return;
    }
}

int tlog_q_commit_reply(int result, void* session)
{
  auto c = std::find_if(g_commits.begin(), g_commits.end(), [&](const COMMIT& k) { return k.hs == session; });
  if (c == g_commits.end())
    return 0;
  uint32_t id = c->id;
  g_commits.erase(c);
  bool ok = result == 0 || result == HS_SUCCY;
  if (!ok) {
    // A commit refused is not made: what it covered is undone and goes again with the session's
    // other rows. One whose connection was lost while it waited may have been made.
    note_reason();
    if (lost_with_session(result)) {
      bury_executed(static_cast<HS_SESSION*>(session));
      mark_broken(static_cast<HS_SESSION*>(session));
      return -1;
    }
    for (TLOG_ROW& r : g_flight)
      if (r.commit == id)
        r.commit = 0;
    want_rollback(static_cast<HS_SESSION*>(session), true);
    return -1;
  }
  for (auto it = g_flight.begin(); it != g_flight.end();) {
    if (it->commit == id && it->state != TLOG_ROW_DEAD) {
      confirm(*it);
      it = g_flight.erase(it);
    } else {
      ++it;
    }
  }
  return 0;
}

void tlog_q_session_broken(HS_SESSION* hs) { mark_broken(hs); }

bool tlog_q_lost_with_session(int result) { return lost_with_session(result); }

bool tlog_q_database_fault(int result)
{
  bool f = fault_of(result) == HS_FAULT_DATABASE;
  if (f)
    note_reason();
  return f;
}

bool tlog_q_wants_rollback(const HS_SESSION* hs)
{
  return std::find(g_rollback.begin(), g_rollback.end(), hs) != g_rollback.end();
}

const std::string& tlog_q_db_reason() { return g_db_reason; }

bool tlog_q_commit_refused(const HS_SESSION* hs)
{
  return std::find(g_commit_refused.begin(), g_commit_refused.end(), hs) != g_commit_refused.end();
}

std::string tlog_q_broken_why(const HS_SESSION* hs)
{
  auto it = g_broken_why.find(hs);
  return it == g_broken_why.end() ? std::string() : it->second;
}

bool tlog_q_busy() { return !g_queue.empty() || !g_flight.empty() || !g_broken.empty(); }

std::vector<HS_SESSION*> tlog_q_take_broken()
{
  // A session whose oldest row has waited longer than the wait limit counts as lost as well
  // (while running: its rows are then sent again on a new session). At the stop there is no time
  // left to send them again; they stay with their session, whose last commit may still store them.
  int limit = hs_get_wait_limit(0);
  if (limit > 0 && !tlog_stopping()) {
    int64_t now = now_ms();
    for (const TLOG_ROW& r : g_flight)
      if (now - r.sent_ms > int64_t(limit) * 1000)
        mark_broken(r.hs);
  }
  std::vector<HS_SESSION*> out;
  out.swap(g_broken);
  return out;
}

void tlog_q_requeue(HS_SESSION* hs)
{
  // The session's unconfirmed rows go back to the front of the queue, oldest first. Each one the
  // historian may have stored is in doubt of its own: a commit covers what the connection holds,
  // which may be only part of what this session sent, so no row's fate says another's.
  std::deque<TLOG_ROW> back;
  for (auto it = g_flight.begin(); it != g_flight.end();) {
    if (it->hs == hs) {
      TLOG_ROW r = std::move(*it);
      r.doubt = r.refused ? 0 : ++g_commit_seq;
      r.refused = false;
      r.hs = nullptr;
      r.stmt = nullptr;
      r.state = TLOG_ROW_WAITING;
      r.commit = 0;
      back.push_back(std::move(r));
      it = g_flight.erase(it);
    } else {
      ++it;
    }
  }
  g_commits.erase(std::remove_if(g_commits.begin(), g_commits.end(), [&](const COMMIT& c) { return c.hs == hs; }),
                  g_commits.end());
  // Replies taken meanwhile (the wait for a rollback) may have marked it again: it is done with.
  g_broken.erase(std::remove(g_broken.begin(), g_broken.end(), hs), g_broken.end());
  g_rollback.erase(std::remove(g_rollback.begin(), g_rollback.end(), hs), g_rollback.end());
  g_broken_why.erase(hs);
  g_commit_refused.erase(std::remove(g_commit_refused.begin(), g_commit_refused.end(), hs), g_commit_refused.end());
  for (auto it = back.rbegin(); it != back.rend(); ++it)
    g_queue.push_front(std::move(*it));
  while (g_queue.size() > TLOG_QUEUE_MAX) {
    tlog_q_drop(g_queue.back().table, msg_get("E_QUEUE_FULL"), false);
    g_queue.pop_back();
  }
}

long tlog_q_clear()
{
  // At shut-down (after the stop has waited for the historian as long as it may): rows never
  // sent are lost; rows sent and not confirmed go with the last commit of their session, which
  // the historian may still carry out. Both are counted and said.
  long never = long(g_queue.size());
  long open = long(g_flight.size());
  if (never > 0) {
    g_dropped += never;
    tlog_log("E_ROWS_LOST_AT_STOP", never, g_dropped);
  }
  if (open > 0)
    tlog_log("E_ROWS_OPEN_AT_STOP", open);
  g_queue.clear();
  g_flight.clear();
  g_commits.clear();
  g_broken.clear();
  g_rollback.clear();
  g_broken_why.clear();
  g_commit_refused.clear();
  g_confirmed.clear();
  return never + open;
}

std::vector<TLOG_ROW*> tlog_q_in_doubt(uint32_t doubt)
{
  std::vector<TLOG_ROW*> out;
  for (TLOG_ROW& r : g_queue)
    if (doubt != 0 && r.doubt == doubt)
      out.push_back(&r);
  return out;
}

void tlog_q_settle(uint32_t doubt, bool stored)
{
  if (doubt == 0)
    return;
  for (auto it = g_queue.begin(); it != g_queue.end();) {
    if (it->doubt != doubt) {
      ++it;
    } else if (stored) {
      confirm(*it);
      it = g_queue.erase(it);
    } else {
      it->doubt = 0;
      ++it;
    }
  }
}

long tlog_q_confirmed_like(const TLOG_TABLE* t, const std::string& key)
{
  auto it = g_confirmed.find(t);
  return it == g_confirmed.end() ? 0 : long(std::count(it->second.begin(), it->second.end(), key));
}
