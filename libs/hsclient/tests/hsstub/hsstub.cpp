// hsstub: a historian stand-in for tests. A kernel task that reads historian requests from the
// historian's request mailbox, joins their parts, decodes them with the protocol's codec, keeps
// sessions, statements and counters as a historian would, and answers each request as its script
// says: the standard answer, another result or data, later, never, twice, or with noise around it.
// Every request is written as one line to the request log. See README.md for the script and the
// log.
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hsbody.h"
#include "hsclient.h"
#include "hsnames.h"
#include "hsstub.h"
#include "kvdom.h"
#include "kvkernel.h"

using namespace hsstub;

namespace {

// pass() discards messages of this type before it looks at anything else in them, so noise never
// reaches the log as a request.
constexpr uint16_t NOISE_TYPE = 0x7A7A;  // marker of the stand-in's own noise messages

// Made by a successful OPEN. task and reply_mbx are the sender of that request, and push_rows
// writes there later without being asked; alias is what the rules are matched against for every
// later request of the session.
struct Session {
  std::string alias, mode, client;
  int16_t task = 0;        // the client task
  uint32_t reply_mbx = 0;
};

// Made by a successful PREP, which hands over the two areas of the decoded request. They belong to
// the statement until CLST or the end of main drops them. ref is the client's own value from PREP
// and goes back to it with each push.
struct Stmt {
  uint32_t session = 0;    // session handle
  std::string sql;
  int kind = 0;
  uint32_t ref = 0;
  HS_DA* res = nullptr;    // descriptors from PREP (no storage)
  HS_DA* par = nullptr;
  long produced = 0;       // rows generated so far (fetched or pushed)
};

// A reply kept for a later "release". The body is a copy, because the request's buffers are gone
// by then; send_reply sets the body pointer of the header when it sends.
struct Held {
  MBXMSG h;
  std::vector<uint8_t> body;
};

// The whole state of the process. Requests are served one at a time from the loop in main, so
// nothing here is locked.
struct Stub {
  int16_t task = -1;
  uint32_t mbx = KV_NOTAG;
  uint16_t run = 0x4B31;
  uint32_t next_index = 1;
  std::vector<Rule> rules;
  std::map<uint32_t, Session> sessions;
  std::map<uint32_t, Stmt> stmts;
  std::map<std::string, std::pair<long, long>> counters;  // table|key -> value, increment
  std::vector<Held> held;
  FILE* log = stdout;
  long seq = 0;
  // Once set it stays set: pass() returns at once, requests stay unread in the mailbox, and the
  // process lives on until its lifetime ends or it is told to stop.
  bool stalled = false;
  bool leave = false;
} g;

void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(g.log, fmt, ap);
  va_end(ap);
  std::fputc('\n', g.log);
  std::fflush(g.log);
}

// Skips seven characters, the length of a prefix such as FNC_HS_. The rest is what rules name and
// what the log shows.
std::string short_name(int fnc) { return hs_fnc_name(fnc) + 7; }

// Keeps a text within one log line: line breaks become blanks, and quotes and backslashes get a
// backslash in front.
std::string quoted(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    o += (c == '\n' || c == '\r') ? ' ' : c;
  }
  return o + "\"";
}

// The index is in the upper half and the run tag in the lower: with run 0x4B31 the first handle is
// 0x00014B31, and the log shows it as 1 where it prints handle >> 16. Sessions and statements draw
// from the same index, so their handles differ from each other.
uint32_t new_handle() { return (g.next_index++ << 16) | g.run; }

// ---- areas and generated rows ----

void drop_area(HS_DA* da) {
  hs_da_free_data(da);
  hs_da_free(da);
}

// A copy of an area's columns with storage for rows rows.
HS_DA* area_like(const HS_DA* cols, int rows) {
  // Null comes back for missing columns or failed storage, and callers test for it. Column names
  // are not copied. The caller drops the result with drop_area.
  if (!cols) return nullptr;
  HS_DA* da = hs_da_new(cols->ncols);
  if (!da) return nullptr;
  for (int i = 0; i < cols->ncols; i++) {
    da->col[i].type = cols->col[i].type;
    da->col[i].length = cols->col[i].length;
    da->col[i].code = cols->col[i].code;
    da->col[i].fourth = cols->col[i].fourth;
  }
  // At least one row is allocated, so an answer with 0 rows still has an area that describes its
  // columns.
  if (hs_da_alloc_rows(da, rows < 1 ? 1 : rows) != 0) {
    hs_da_free(da);
    return nullptr;
  }
  return da;
}

// Row r of the generated data: integers r*10+column, doubles r+column/10, texts "r<r>c<column>".
void fill_row(HS_DA* da, int row, long r) {
  for (int c = 0; c < da->ncols; c++) {
    HS_COL& col = da->col[c];
    if (!col.data) continue;
    uint8_t* v = col.data + size_t(row) * size_t(col.length);
    col.ind[row] = 0;
    switch (col.type) {
      case HS_T_INT16:
      case HS_T_SHORT: {
        // The remainder keeps the value within 16 bits: row 3277, column 0 gives 32770 and is
        // stored as 2.
        int16_t x = int16_t((r * 10 + c) % 32768);
        std::memcpy(v, &x, 2);
        break;
      }
      case HS_T_LONG: {
        int32_t x = int32_t(r * 10 + c);
        std::memcpy(v, &x, 4);
        break;
      }
      case HS_T_DOUBLE: {
        double x = double(r) + c / 10.0;
        std::memcpy(v, &x, 8);
        break;
      }
      default:
        // snprintf cuts to the field and keeps room for the NUL: in length 4, row 12 of column 0
        // reads "r12".
        std::snprintf(reinterpret_cast<char*>(v), size_t(col.length), "r%ldc%d", r, c);
    }
  }
}

// Columns from a script text "i2:A,i4:B,f8:C,t20:D" (t<n>: a text of n characters), each with an
// optional type code behind a second colon ("f8:C:51").
HS_DA* parse_cols(const std::string& text) {
  // Items are collected first because hs_da_new needs the number of columns. An empty text gives
  // null, and the caller drops any other result.
  struct Item {
    std::string type, name;
    int code = -1;
  };
  std::vector<Item> items;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    Item it;
    size_t colon = item.find(':');
    it.type = item.substr(0, colon);
    if (colon != std::string::npos) {
      it.name = item.substr(colon + 1);
      size_t second = it.name.find(':');
      if (second != std::string::npos) {
        // The code has to be read before the resize cuts it off: "C:51" gives code 51 and then the
        // name "C".
        it.code = std::atoi(it.name.c_str() + second + 1);
        it.name.resize(second);
      }
    }
    items.push_back(it);
  }
  if (items.empty()) return nullptr;
  HS_DA* da = hs_da_new(int(items.size()));
  for (size_t i = 0; i < items.size(); i++) {
    HS_COL& c = da->col[i];
    const std::string& t = items[i].type;
    // A type that matches none of these forms becomes a 4-byte integer.
    if (t == "i2") c.type = HS_T_INT16, c.length = 2;
    else if (t == "i4") c.type = HS_T_LONG, c.length = 4;
    else if (t == "f8") c.type = HS_T_DOUBLE, c.length = 8;
    else if (t.size() > 1 && t[0] == 't') c.type = HS_T_TEXT, c.length = int16_t(std::atoi(t.c_str() + 1)), c.code = 0;
    else c.type = HS_T_LONG, c.length = 4;
    // A text with a code of its own counts its characters without the NUL in the fourth word.
    if (items[i].code >= 0) {
      c.code = int16_t(items[i].code);
      if (c.type == HS_T_TEXT) c.fourth = c.length;
    }
    hs_da_set_name(da, int(i), items[i].name.c_str());
  }
  return da;
}

// ---- sending ----

void send_reply(MBXMSG h, const std::vector<uint8_t>& body) {
  // h is a copy, so the changes below do not reach the caller's header or a held one.
  h.body = const_cast<uint8_t*>(body.data());
  // Here SrcTsk and SrcTag still hold the destination; a body that fits one part is written
  // directly below.
  if (body.size() > HS_PART_DATA) {
    int r = hs_send_parts(g.task, &h, uint32_t(body.size()));
    if (r != 0) logf("SENDFAIL parts errno=%d", r);
    return;
  }
  // Both are read before SrcTag is overwritten, since the header carries the address of the client
  // only until then.
  int16_t to = h.SrcTsk;
  uint32_t box = h.SrcTag;
  h.SrcTag = HS_NOMBX;
  h.size = h.len = uint16_t(body.size());
  // The error number is fetched before the lock is released, so that it belongs to this write.
  kv_lock(g.task);
  int r = kv_write_app_mbx(g.task, to, box, &h);
  int e = r ? kv_get_errno(g.task) : 0;
  kv_unlock(g.task);
  if (r != 0) logf("SENDFAIL errno=%d", e);
}

// A header to send back to the requester of req: SrcTsk and SrcTag say where (send_reply turns
// SrcTag into "no mailbox").
MBXMSG reply_header(const MBXMSG& req, uint16_t result, uint32_t id) {
  // User1 carries the result and User2 the message id by which the reply is tied to a request.
  // Normally that is the id of the request itself; the "stale" action passes a different one.
  MBXMSG h{};
  h.SrcTag = req.SrcTag;
  h.SrcTsk = req.SrcTsk;
  h.User1 = result;
  h.User2 = id;
  return h;
}

std::vector<uint8_t> errinfo_only(uint32_t db, const std::string& text) {
  std::vector<uint8_t> b(300);
  HS_WR w;
  hs_wr_init(&w, b.data(), uint32_t(b.size()));
  hs_put_errinfo(&w, db, text.c_str());
  b.resize(w.len);
  return b;
}

// Waits until task has taken its change of the request mailbox (at most 2 seconds).
void wait_taken(int16_t who) {
  // A change is a flag and not a count, so messages written without this wait could reach the
  // waiting task as a single wake-up. A failing test ends the wait as well.
  for (int i = 0; i < 2000; i++) {
    uint16_t flagged = 1;
    if (kv_test_chng(g.task, who, &g.mbx, 1, &flagged) != 0 || !flagged) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void noise(int n, int16_t who) {
  for (int i = 0; i < n; i++) {
    uint8_t b[4] = {};
    MBXMSG h{};
    h.body = b;
    h.size = h.len = 4;
    h.SrcTag = HS_NOMBX;
    h.Type = NOISE_TYPE;
    kv_write_mbx(g.task, g.mbx, &h);
    wait_taken(who);
  }
  logf("NOISE %d", n);
}

// Sends n new rows to each registered statement that has result columns. CLOS removes a session
// but leaves its statements, so those without a session are passed over. An empty alias_glob takes
// every session.
void push_rows(int n, const std::string& alias_glob) {
  for (auto& [handle, st] : g.stmts) {
    if (st.kind != HS_KIND_REGISTER || !st.res) continue;
    auto si = g.sessions.find(st.session);
    if (si == g.sessions.end()) continue;
    if (!alias_glob.empty() && !glob(alias_glob.c_str(), si->second.alias.c_str())) continue;
    HS_DA* da = area_like(st.res, n);
    if (!da) continue;
    // Counting on in produced makes the rows of successive pushes follow on: after a push of 3 the
    // next one starts with row 3.
    for (int r = 0; r < n; r++) fill_row(da, r, st.produced++);
    da->used = int16_t(n);
    // Room for encoding, 4096 bytes a row: 3 rows get 12352 bytes. The body is then cut to the
    // length really written.
    std::vector<uint8_t> body(64 + size_t(n) * 4096);
    HS_WR w;
    hs_wr_init(&w, body.data(), uint32_t(body.size()));
    hs_put_pushed(&w, st.ref, handle, da, 0, n);
    body.resize(w.len);
    drop_area(da);
    MBXMSG h{};
    h.body = body.data();
    h.size = h.len = uint16_t(body.size());
    h.SrcTag = si->second.reply_mbx;
    h.User1 = HS_REGST;
    // A push answers no request, so there is no message id to return.
    h.User2 = 0;
    int r = kv_write_app_mbx(g.task, si->second.task, si->second.reply_mbx, &h);
    logf("PUSH stmt=%u rows=%d r=%d", handle >> 16, n, r);
  }
}

// ---- serving one request ----

struct Req {
  MBXMSG hdr;
  const uint8_t* body;
  uint32_t len;
  uint32_t parts;
  int fnc;
  HS_REQ q{};
  bool decoded = false;
  Session* session = nullptr;
  uint32_t session_handle = 0;
  Stmt* stmt = nullptr;
  std::string alias, sql;
  std::string note;  // more for the log line
};

// The handle in these requests names a statement; the session is then found through it.
bool statement_code(int fnc) {
  return fnc == FNC_HS_CLST || fnc == FNC_HS_EXEC || fnc == FNC_HS_FTCH || fnc == FNC_HS_FLTR;
}

// The first rule in script order that fits wins. Its counters change here, so this may be called
// only once per request.
Rule* find_rule(Req& r) {
  std::string name = short_name(r.fnc);
  // An unknown function number gets a name of its own, so that a rule for "*" can still match it.
  if (r.fnc < 1 || r.fnc > FNC_HS_LAST) name = "?";
  for (Rule& rule : g.rules) {
    if (rule.fnc != "*" && rule.fnc != name) continue;
    if (!rule.alias.empty() && !glob(rule.alias.c_str(), r.alias.c_str())) continue;
    if (!rule.sql.empty() && !glob(rule.sql.c_str(), r.sql.c_str())) continue;
    // A used-up rule no longer matches, which lets a later rule take over.
    if (rule.count >= 0 && rule.used >= rule.count) continue;
    // Counts only requests that passed the tests above. With skip 2 and count 1, the first two go
    // on to later rules, the third is taken, and the fourth finds the rule used up.
    if (rule.seen++ < rule.skip) continue;
    rule.used++;
    return &rule;
  }
  return nullptr;
}

// The reply of a request: the standard one, changed by the options of a reply action.
struct Answer {
  bool send = true;
  uint16_t result = 0;
  std::vector<uint8_t> body;
};

// Builds the standard reply for the function, lets the action replace its result or body, and then
// updates sessions and statements. OPEN and PREP are recorded only when the final result is
// HS_SUCCY, so a scripted error for OPEN leaves no session behind.
Answer answer(Req& r, const Action* a) {
  Answer ans;
  long v = 0;
  bool given = a && !a->args.empty() && number(a->args[0], &v);
  uint32_t db = 0;
  if (a && a->has("db") && number(a->opt("db"), &v)) db = uint32_t(v);
  std::string text = a ? a->opt("text") : "";
  HS_REPLY rep{};
  rep.fnc = uint16_t(r.fnc);
  rep.err.dbcode = db;
  // Points into text, so it has to be set again whenever text is assigned, as happens below for a
  // malformed request.
  rep.err.text = text.c_str();
  int result = HS_SUCCN;
  HS_DA* own1 = nullptr;
  HS_DA* own2 = nullptr;
  uint32_t size = 4096;
  auto opt_num = [&](const char* k, long def) {
    long x;
    return a && a->has(k) && number(a->opt(k), &x) ? x : def;
  };

  // Handle checks as the historian makes them.
  bool bad_handle = false;
  // The cases below rely on this test: EXEC and FTCH use r.stmt without looking whether it is
  // there.
  if (r.decoded && r.fnc != FNC_HS_OPEN && r.fnc != FNC_HS_OPER) {
    if (statement_code(r.fnc)) bad_handle = !r.stmt;
    else bad_handle = !r.session;
  }
  if (!r.decoded) {
    result = HSUNKNOWN;
    if (text.empty()) text = "malformed or unknown request", rep.err.text = text.c_str();
  } else if (bad_handle) {
    result = statement_code(r.fnc) ? HSINVSTMT : HSINVOPEN;
  } else {
    switch (r.fnc) {
      case FNC_HS_OPEN: {
        result = HS_SUCCY;
        // A handle of 0, given or by default, means that a new one is made.
        uint32_t h = uint32_t(opt_num("handle", 0));
        if (!h) h = new_handle();
        rep.handle = h;
        rep.word = uint16_t(opt_num("word", HS_SERVER_WORD));
        r.session_handle = h;
        break;
      }
      case FNC_HS_DESC:
      case FNC_HS_UNIQ:
        // Without a "cols" option the table counts as unknown.
        own1 = a && a->has("cols") ? parse_cols(a->opt("cols")) : nullptr;
        result = own1 ? HS_SUCCY : HSNOTABLE;
        rep.cols = own1;
        break;
      case FNC_HS_DSQL:
        own1 = a && a->has("params") ? parse_cols(a->opt("params")) : nullptr;
        own2 = a && a->has("cols") ? parse_cols(a->opt("cols")) : nullptr;
        result = HS_SUCCY;
        rep.cols = own1;
        rep.cols2 = own2;
        break;
      case FNC_HS_PREP: {
        result = HS_SUCCY;
        uint32_t h = uint32_t(opt_num("handle", 0));
        if (!h) h = new_handle();
        rep.handle = h;
        rep.word = uint16_t(opt_num("kind", hs_sql_kind(r.sql.c_str())));
        break;
      }
      case FNC_HS_EXEC: {
        result = HS_SUCCN;
        rep.list = 1;
        rep.kind = int16_t(r.stmt->kind);
        rep.batch = r.q.number;
        if (rep.kind == HS_KIND_CALL) {
          // One output row per row sent (one for a call without rows).
          rep.list = r.stmt->par && r.stmt->par->ncols > 0;  // the client's bound columns
          // One row is made for a call that sent none; otherwise one for each row sent.
          int outs = r.q.number ? r.q.number : 1;
          own1 = area_like(r.stmt->par, outs);
          if (own1) {
            for (int i = 0; i < outs; i++) fill_row(own1, i, r.stmt->produced++);
            rep.area = own1;
            rep.nrows = r.q.number;
          }
          // The buffer grows by 4096 bytes for each row to be encoded, in both areas.
          size += uint32_t(outs) * 4096;
          int n = int(opt_num("rows", 0));
          own2 = area_like(r.stmt->res, n);
          if (own2) {
            for (int i = 0; i < n; i++) fill_row(own2, i, r.stmt->produced++);
            rep.area2 = own2;
            rep.nrows2 = uint16_t(n);
          }
          size += uint32_t(n) * 4096;
        }
        break;
      }
      case FNC_HS_FTCH: {
        int asked = r.q.number;
        int n = int(opt_num("rows", 0));
        // Never more rows than asked for, and fewer means the end: rows=2 with 3 asked gives 2
        // rows and HSENDOFFETCH, rows=5 gives 3 rows and HS_SUCCY. Without the option the first
        // fetch already ends.
        if (n > asked) n = asked;
        result = n < asked ? HSENDOFFETCH : HS_SUCCY;
        own1 = area_like(r.stmt->res, n);
        if (own1) {
          for (int i = 0; i < n; i++) fill_row(own1, i, r.stmt->produced++);
          rep.area = own1;
          rep.nrows = uint16_t(n);
        }
        size += uint32_t(n) * 4096;
        break;
      }
      case FNC_HS_NXID:
      case FNC_HS_RDID: {
        std::string key = std::string(r.q.text[0]) + "|" + r.q.text[1];
        // A key not seen before starts at 0 with increment 1, so its first NXID answers 1 and an
        // RDID before it answers 0. The "value" option changes the reply and leaves the counter as
        // it is.
        auto& c = g.counters[key];
        if (c.second == 0) c.second = 1;
        if (r.fnc == FNC_HS_NXID) c.first += c.second;
        result = HS_SUCCY;
        rep.value = uint32_t(opt_num("value", c.first));
        break;
      }
      case FNC_HS_SUID: {
        std::string key = std::string(r.q.text[0]) + "|" + r.q.text[1];
        // Only a new key is set; a second SUID changes nothing. After value 100 and increment 5
        // the next NXID answers 105. An increment of 0 is taken as 1.
        if (!g.counters.count(key)) g.counters[key] = {long(r.q.value), r.q.number ? long(r.q.number) : 1};
        result = HS_SUCCN;
        break;
      }
      case FNC_HS_MAXR:
        ans.send = a != nullptr;  // this system's historian does not answer it
        result = HS_SUCCN;
        break;
      case FNC_HS_CLOS:
      case FNC_HS_COMM:
      case FNC_HS_ROLL:
      case FNC_HS_CLST:
      case FNC_HS_SCHM:
      case FNC_HS_OPER:
      case FNC_HS_FLTR:
        result = HS_SUCCN;
        break;
      default:
        result = HSUNKNOWN;
    }
  }
  // Replaces the result and nothing else: handle, columns and rows built above stay in the reply.
  // Base 0 admits hex and negative numbers; -1 goes out as 65535.
  if (given) result = int(std::strtol(a->args[0].c_str(), nullptr, 0));
  ans.result = uint16_t(result);
  rep.result = uint16_t(result);
  ans.body.resize(size);
  HS_WR w;
  hs_wr_init(&w, ans.body.data(), size);
  // When the reply cannot be encoded, the writer starts over and the body holds just the error
  // information.
  if (hs_put_reply(&w, &rep) < 0) {
    hs_wr_init(&w, ans.body.data(), size);
    hs_put_errinfo(&w, db, text.c_str());
  }
  ans.body.resize(w.len);
  if (a && a->has("body")) {
    // A body of its own, in hex: for replies no historian would send.
    std::string hex = a->opt("body");
    ans.body.clear();
    // Two digits make a byte, and a single digit left at the end is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) ans.body.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  // Only now, because the reply refers to these areas until it is encoded.
  if (own1) drop_area(own1);
  if (own2) drop_area(own2);

  // What the answer does to the stand-in's own state.
  if (result == HS_SUCCY && r.fnc == FNC_HS_OPEN) {
    Session s;
    s.alias = r.alias;
    s.client = r.q.text[3] ? r.q.text[3] : "";
    s.mode = r.q.text[4] ? r.q.text[4] : "";
    s.task = r.hdr.SrcTsk;
    s.reply_mbx = r.hdr.SrcTag;
    g.sessions[r.session_handle] = s;
  } else if (result == HS_SUCCY && r.fnc == FNC_HS_PREP) {
    Stmt st;
    st.session = r.q.handle;
    st.sql = r.sql;
    st.kind = rep.word;
    st.ref = r.q.value;
    st.res = r.q.res;
    st.par = r.q.par;
    // Without this, hs_request_free in serve would release areas that the statement still uses.
    r.q.res = r.q.par = nullptr;  // the statement keeps them
    g.stmts[rep.handle] = st;
    r.note += " stmt=" + std::to_string(rep.handle >> 16) + " kind=" + std::to_string(rep.word);
  } else if (r.fnc == FNC_HS_CLST && r.stmt) {
    // CLST and CLOS take effect whatever result the script gives. r.stmt is no longer valid after
    // the erase; the log line in serve uses the copies in r.
    auto it = g.stmts.find(r.q.handle);
    if (it != g.stmts.end()) {
      drop_area(it->second.res);
      drop_area(it->second.par);
      g.stmts.erase(it);
    }
  } else if (r.fnc == FNC_HS_CLOS && r.session) {
    g.sessions.erase(r.q.handle);
  }
  return ans;
}

// Adds the number of rows and the first column of the first and last row to the log line, so a
// test can see that the rows arrived whole and in order.
void describe_exec(Req& r) {
  if (!r.stmt) return;
  int n = r.q.number;
  r.note += " rows=" + std::to_string(n);
  if (!r.stmt->par || n == 0) return;
  HS_DA* da = area_like(r.stmt->par, n);
  if (!da) return;
  // Reads through a copy of the reader, so the position kept in the request does not move.
  HS_RD rows = r.q.rows;
  int got = hs_da_get_req_rows(da, &rows, n, 0);
  // Too few rows, or bytes left over behind the last one, both count as bad.
  if (got != n || hs_rd_left(&rows) != 0) {
    r.note += " badrows";
  } else {
    auto first_value = [&](int row) {
      const HS_COL& c = da->col[0];
      if (!c.data || c.ind[row] < 0) return std::string("null");
      const uint8_t* v = c.data + size_t(row) * size_t(c.length);
      if (c.type == HS_T_TEXT) return quoted(std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), size_t(c.length))));
      // Column types other than text and the integers are logged as 0.
      int32_t x = 0;
      if (c.type == HS_T_LONG) std::memcpy(&x, v, 4);
      else if (c.type == HS_T_INT16 || c.type == HS_T_SHORT) { int16_t y; std::memcpy(&y, v, 2); x = y; }
      return std::to_string(x);
    };
    r.note += " first=" + first_value(0) + " last=" + first_value(n - 1);
  }
  drop_area(da);
}

void serve(const MBXMSG& hdr, const uint8_t* body, uint32_t len, uint32_t parts) {
  Req r;
  r.hdr = hdr;
  r.body = body;
  r.len = len;
  r.parts = parts;
  r.fnc = hdr.User1;
  // A function number without a known request form is never decoded; answer then gives HSUNKNOWN,
  // and q keeps its zeros for the log.
  if (hs_request_texts(r.fnc) >= 0) r.decoded = hs_get_request(body, len, uint16_t(r.fnc), &r.q) == 0;
  if (r.decoded) {
    if (r.fnc == FNC_HS_OPEN) {
      r.alias = r.q.text[2] ? r.q.text[2] : "";
    } else if (statement_code(r.fnc)) {
      // Goes from the handle to the statement and on to its session, so that rules can match the
      // SQL text and alias of a request that carries neither.
      auto it = g.stmts.find(r.q.handle);
      if (it != g.stmts.end()) {
        r.stmt = &it->second;
        r.sql = r.stmt->sql;
        auto si = g.sessions.find(r.stmt->session);
        if (si != g.sessions.end()) r.session = &si->second, r.alias = si->second.alias;
      }
    } else if (r.fnc != FNC_HS_OPER) {
      auto si = g.sessions.find(r.q.handle);
      if (si != g.sessions.end()) r.session = &si->second, r.alias = si->second.alias;
    }
    if (r.fnc == FNC_HS_PREP || r.fnc == FNC_HS_DSQL) r.sql = r.q.text[0] ? r.q.text[0] : "";
  }
  if (r.fnc == FNC_HS_EXEC) describe_exec(r);
  if (r.fnc == FNC_HS_FTCH) r.note += " want=" + std::to_string(r.q.number);
  if (r.fnc == FNC_HS_OPEN && r.decoded) r.note += " client=" + std::string(r.q.text[3]) + " mode=" + r.q.text[4];

  Rule* rule = find_rule(r);
  const Action* reply_action = nullptr;
  bool hold = false, drop = false, exit_after = false;
  if (rule)
    for (const Action& a : rule->actions) {
      // Actions run in script order, before the reply is built. A sleep therefore delays the
      // reply, and noise or pushed rows go out ahead of it. reply, hold, drop and exit are only
      // noted here; of several replies the last one counts.
      long n = 0;
      if (a.name == "reply") reply_action = &a;
      else if (a.name == "hold") hold = true;
      else if (a.name == "drop") drop = true;
      else if (a.name == "exit") exit_after = true;
      else if (a.name == "stall") g.stalled = true;
      else if (a.name == "sleep" && number(a.args[0], &n)) std::this_thread::sleep_for(std::chrono::milliseconds(n));
      else if (a.name == "noise" && number(a.args[0], &n)) noise(int(n), hdr.SrcTsk);
      else if (a.name == "push" && number(a.args[0], &n)) push_rows(int(n), a.opt("alias"));
      else if (a.name == "release") {
        // Held replies leave in the order they were held, and before the reply of the request that
        // releases them.
        for (const Held& h : g.held) send_reply(h.h, h.body);
        logf("RELEASE %zu", g.held.size());
        g.held.clear();
      } else if (a.name == "stale") {
        long res = HSDBLINKFAIL;
        if (!a.args.empty()) number(a.args[0], &res);
        // Same session but the next slot, so the client gets a reply whose id is not that of the
        // request it has just sent.
        uint32_t id = hs_msgid(hs_msgid_session(hdr.User2), hs_msgid_slot(hdr.User2) + 1);
        send_reply(reply_header(hdr, uint16_t(res), id), errinfo_only(0, ""));
        logf("STALE sid=%d slot=%d result=%ld", int(hs_msgid_session(id)), int(hs_msgid_slot(id)), res);
      }
    }
  // Runs for dropped and held requests too: an OPEN whose reply is dropped still creates its
  // session. A drop outweighs a hold.
  Answer ans = answer(r, reply_action);
  // There is no mailbox to answer to.
  if (hdr.SrcTag == HS_NOMBX) ans.send = false;
  std::string outcome;
  bool send_now = false;
  if (!ans.send || drop) {
    outcome = "dropped";
  } else if (hold) {
    g.held.push_back(Held{reply_header(hdr, ans.result, hdr.User2), ans.body});
    outcome = "held";
  } else {
    send_now = true;
    outcome = std::to_string(ans.result);
  }
  std::string name = r.fnc >= 1 && r.fnc <= FNC_HS_LAST ? short_name(r.fnc) : "FNC" + std::to_string(r.fnc);
  // handle is the one the request carried; a new statement appears as stmt= in the note. rule=0
  // means that no rule matched.
  logf("REQ seq=%ld fnc=%s sid=%d slot=%d task=%d len=%u parts=%u handle=0x%08x alias=%s%s%s rule=%d -> %s", ++g.seq,
       name.c_str(), int(hs_msgid_session(hdr.User2)), int(hs_msgid_slot(hdr.User2)), int(hdr.SrcTsk), unsigned(len),
       unsigned(parts), unsigned(r.q.handle), r.alias.empty() ? "-" : r.alias.c_str(),
       r.sql.empty() ? "" : (" sql=" + quoted(r.sql)).c_str(), r.note.c_str(), rule ? rule->line : 0, outcome.c_str());
  // The request is in the log before its reply leaves, so a client that has its reply will find
  // its request logged.
  if (send_now) send_reply(reply_header(hdr, ans.result, hdr.User2), ans.body);
  // Frees what the decoded request still owns; after a successful PREP the areas are no longer
  // among it.
  hs_request_free(&r.q);
  // Set after the reply has gone out; pass() and the loop in main then stop.
  if (exit_after) g.leave = true;
}

// ---- the mailbox pass ----

HS_JOIN g_join;
// Counts the parts before the last, which is why the joined request is served with one more.
uint32_t g_join_parts = 0;

// Empties the mailbox before returning, since one change can stand for several messages. It stops
// early on stall, exit or a failing kernel call.
void pass() {
  for (;;) {
    if (g.stalled || g.leave) return;
    MBXMSG h{};
    uint16_t got = 0;
    // The first look has no body buffer and only gives the length, from which the buffer for the
    // real read is made.
    if (kv_query_mbx(g.task, g.mbx, &h, 0, 1, &got) != 0 || got == 0) return;
    std::vector<uint8_t> body(h.len ? h.len : 1);
    h.body = body.data();
    h.size = h.len;
    if (kv_read_mbx(g.task, g.mbx, &h, 0) != 0) return;
    if (h.Type == NOISE_TYPE) continue;
    // Only EXEC can come in parts; other functions are served directly and leave a join in
    // progress untouched.
    int rc = h.User1 == FNC_HS_EXEC ? hs_join_feed_msg(&g_join, &h) : HS_JOIN_SINGLE;
    if (rc == HS_JOIN_SINGLE) {
      serve(h, body.data(), h.len, 1);
    } else if (rc == HS_JOIN_MORE) {
      g_join_parts++;
    } else if (rc == HS_JOIN_DONE) {
      MBXMSG first = g_join.first;
      // The body belongs to the join, so the reset has to wait until the request is served.
      serve(first, g_join.body, g_join.total, g_join_parts + 1);
      hs_join_reset(&g_join);
      g_join_parts = 0;
    } else {
      // Broken parts are logged and get no reply, so the client has to time out.
      logf("BROKEN parts code=%d sid=%d slot=%d", rc, int(hs_msgid_session(h.User2)), int(hs_msgid_slot(h.User2)));
      g_join_parts = 0;
    }
  }
}

// The type is in the lower half and the element in the upper: "1:0" gives 0x00000001 and "2:3"
// gives 0x00030002.
bool parse_tag(const char* s, uint32_t* tag) {
  unsigned a = 0, b = 0;
  if (std::sscanf(s, "%u:%u", &a, &b) != 2 || a > 0xFFFF || b > 0xFFFF) return false;
  *tag = b << 16 | a;
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: hsstub [-n TASK] [-m TYPE:ELEM] [-s SCRIPT] [-o LOG] [-r RUNTAG] [-t SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "HSSTUB", script, logfile;
  long lifetime = 120;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Each option takes a value, so one at the end without a value is an error.
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    long n = 0;
    if (a == "-n") name = v;
    else if (a == "-m" && parse_tag(v, &g.mbx)) {}
    else if (a == "-s") script = v;
    else if (a == "-o") logfile = v;
    else if (a == "-r" && number(v, &n) && n > 0 && n <= 0xFFFF) g.run = uint16_t(n);
    else if (a == "-t" && number(v, &n) && n > 0) lifetime = n;
    else return usage();
  }
  if (!script.empty()) {
    std::ifstream in(script);
    std::stringstream text;
    text << in.rdbuf();
    std::string err;
    if (!in || !parse_script(text.str(), &g.rules, &err)) {
      std::fprintf(stderr, "hsstub: %s: %s\n", script.c_str(), in ? err.c_str() : "cannot be read");
      return 1;
    }
  }
  if (!logfile.empty()) {
    g.log = std::fopen(logfile.c_str(), "a");
    if (!g.log) {
      std::fprintf(stderr, "hsstub: %s cannot be opened\n", logfile.c_str());
      return 1;
    }
  }
  int id = kv_register_task(name.c_str(), "historian stand-in");
  if (id < 0) {
    std::fprintf(stderr, "hsstub: no kernel task (%d)\n", id);
    return 1;
  }
  g.task = int16_t(id);
  // Without -m the mailbox is looked up as a global object of the domain in the environment.
  if (g.mbx == KV_NOTAG) {
    char app[129], dom[17];
    uint32_t obj = HS_HISTMBX_OBJECT;
    if (kv_get_env("KVAPP", app, sizeof app) && kv_get_env("KVDOMAIN", dom, sizeof dom))
      dom_walk_globals(&g.mbx, 1, &obj, app, dom);
    if (dom_unresolved(g.mbx)) {
      std::fprintf(stderr, "hsstub: no historian mailbox (global object 10)\n");
      // The task is already registered at this point, so it has to be given back before leaving.
      kv_exit_task(g.task);
      return 1;
    }
  }
  hs_join_init(&g_join, 1);
  std::printf("ready task=%d mbx=%u:%u\n", id, unsigned(g.mbx & 0xFFFF), unsigned(g.mbx >> 16));
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (!g.leave && std::chrono::steady_clock::now() < end && kv_test_term(g.task) != 1) {
    // Served before the first wait, so requests that were already in the mailbox are not left
    // lying.
    pass();
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);  // no body pointer: the kernel copies no body into it
    int pos = 0;
    // The time limit brings the loop back to its end conditions even when no request comes.
    kv_change_wait_for(g.task, &g.mbx, 1, &pos, &v, g.stalled ? 50 : 200);
  }
  hs_join_reset(&g_join);
  // Releases the areas of statements that no CLST closed.
  for (auto& [h, st] : g.stmts) {
    drop_area(st.res);
    drop_area(st.par);
  }
  logf("END requests=%ld", g.seq);
  kv_exit_task(g.task);
  if (g.log != stdout) std::fclose(g.log);
  return 0;
}
