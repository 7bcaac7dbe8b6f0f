// Tablelog's row logging: the ten historian session slots and the statement slots, both reused in
// least-recently-used order; the "LOG INTO" statement of a table with its parameters laid out
// over one kernel read of all column tags; the completion callback and reporter; the SQL error
// report; the commit after each dispatch; the key-table statements of a session slot; the
// release of everything at shut-down.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <map>

#include "hsc_wbuf.h"
#include "hsnames.h"
#include "histdict.h"
#include "kvmsg.h"
#include "tablelog.h"

namespace {

struct SESS_SLOT {
  bool used;
  bool pending;            // set up, not yet connected
  HS_SESSION* hs;          // the writer side's historian session
  DBS_SESSION* dbs;
  uint32_t id;
  uint32_t last;
  uint32_t reply, hist;
  HS_STMT* upd;
  HS_DA* upd_da;
  char* upd_sql;
  HS_STMT* del;
  HS_DA* del_da;
  char* del_sql;
  char dbname[32];
};

struct STMT_SLOT {
  bool used;
  HS_STMT* stmt;
  uint32_t id;
  HS_SESSION* hs;
  uint32_t sess_id;
  uint32_t last;
  uint16_t ncols;
  std::vector<uint32_t> tags;
  std::vector<uint16_t> kinds;
  std::vector<uint16_t> offs;
  std::vector<uint8_t> vbuf;
  std::vector<char> text;        // text places of message columns
  std::vector<uint32_t> textpos; // each column's place in text (message columns)
  char bkey[TLOG_BATCH_KEY];
  uint32_t seq;
  char* sql;
  HS_DA* da;
  TLOG_TABLE* table;             // the table whose row the statement carries
};

SESS_SLOT g_sess[TLOG_SESSION_SLOTS];
int g_nsess;
std::vector<STMT_SLOT> g_stmt;
std::vector<uint16_t> g_schema_made;  // per statement slot index
int g_nstmt;
HS_SESSION* g_current;
bool g_abandon;          // releasing a lost session: nothing more is sent on it
bool g_away;             // the historian did not take the last try: retry later
bool g_show_running;     // a lost session or an absent historian was reported: say when it runs again
std::vector<int> g_opened;  // ids of the historian sessions opened (late replies to closed ones are ours)
std::string g_away_why;  // the database's text when it, not the historian, was not reached
int64_t g_retry_at;      // when to try again (steady milliseconds)
constexpr int64_t kRetryMs = 1000;

// The last try did not get through: the rows wait. When the answer carried the database's own
// error (its connection cannot be made, it cannot take the work), that is what the message says.
void away()
{
  g_away = true;
  g_away_why = hs_get_dbcode() != 0 ? hs_get_errtext() : "";
}

int64_t steady_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The column layout of a table's rows in one kernel read: every row record and the statement
// slot lay their values out the same way.
struct ROW_LAYOUT {
  std::vector<uint32_t> tags;
  std::vector<uint16_t> kinds, offs;
  std::vector<uint32_t> textpos;
  size_t vsize = 0, tsize = 0;
};
std::map<const TLOG_TABLE*, ROW_LAYOUT> g_layouts;

const ROW_LAYOUT& layout_of(const TLOG_TABLE* t)
{
  auto it = g_layouts.find(t);
  if (it != g_layouts.end())
    return it->second;
  ROW_LAYOUT l;
  uint16_t n = t->ncols;
  l.tags.resize(n);
  l.kinds.resize(n);
  l.offs.resize(n);
  l.textpos.assign(n, 0);
  for (uint16_t c = 0; c < n; c++)
    l.tags[c] = t->cols[c].tag;
  kv_get_tag_info(l.tags.data(), n, l.kinds.data(), l.offs.data());
  for (uint16_t c = 0; c < n; c++) {
    size_t end = size_t(l.offs[c]) + sizeof(KV_VALUE);
    if (end > l.vsize)
      l.vsize = end;
    if (l.kinds[c] == KV_MESSAGE) {
      l.textpos[c] = uint32_t(l.tsize);
      l.tsize += t->cols[c].textlen;
    }
  }
  return g_layouts.emplace(t, std::move(l)).first->second;
}

uint32_t now_ms()
{
  uint32_t ms = 0;
  kv_get_time(&ms, nullptr);
  return ms;
}

uint32_t next_id(uint32_t id, int index) { return (id == 0 ? uint32_t(index) : id) + 0x10000u; }

void free_da(HS_DA*& da)
{
  if (da) {
    hs_da_free_data(da);
    hs_da_free(da);
  }
  da = nullptr;
}

// The dbs session of the list whose writer side is hs.
DBS_SESSION* dbs_of(HS_SESSION* hs)
{
  if (!hs || !tl.sesslist)
    return nullptr;
  for (DBS_SESSION* s = dbs_first_session(tl.sesslist); s; s = dbs_next_session(tl.sesslist))
    if (s->writer == hs)
      return s;
  return nullptr;
}

// Takes a parameter area out of every statement of the session that still refers to it.
void unhook_area(HS_SESSION* hs, HS_DA* da)
{
  if (!hs || !da)
    return;
  for (HS_SESSION* s = hs_first_session(); s; s = s->next) {
    if (s != hs)
      continue;
    for (HS_STMT* st = s->stmts; st; st = st->next)
      if (st->par == da)
        st->par = nullptr;
  }
}

void release_stmt_slot(int i)
{
  STMT_SLOT& s = g_stmt[size_t(i)];
  if (!s.used)
    return;
  g_schema_made[size_t(i)] = 0;
  if (s.stmt && !tl.shutting && !g_abandon && hs_stmt_known(s.stmt)) {
    if (hs_close_stmt(s.stmt, HS_NOWAIT) != 0)
      tlog_sql_error("E_CLOSE_STATEMENT", nullptr);
  }
  s.stmt = nullptr;
  unhook_area(s.hs, s.da);
  free_da(s.da);
  std::free(s.sql);
  uint32_t id = s.id;
  s = STMT_SLOT();
  s.id = id;
  g_nstmt--;
}

void close_key_stmt(SESS_SLOT& s, HS_STMT*& st, HS_DA*& da, char*& sql)
{
  if (st && !tl.shutting && !g_abandon && hs_stmt_known(st)) {
    if (hs_close_stmt(st, HS_NOWAIT) != 0)
      tlog_sql_error("E_CLOSE_STATEMENT", nullptr);
  }
  st = nullptr;
  unhook_area(s.hs, da);
  free_da(da);
  std::free(sql);
  sql = nullptr;
}

int release_sess_slot(int i)
{
  SESS_SLOT& s = g_sess[i];
  if (!s.used)
    return 0;
  if (s.hs && !g_abandon) {
    if (tl.shutting) {
      if (hs_commit(s.hs, HS_NOWAIT) != 0)
        tlog_sql_error("E_COMMIT_WORK", nullptr);
    } else {
      // Another database needs the slot: its rows are committed and confirmed before it goes.
      tlog_q_commit_sent(s.hs);
      int r = hs_commit(s.hs, HS_WAIT);
      tlog_q_commit_reply(r, s.hs);
      if (r != 0)
        tlog_sql_error("E_COMMIT_WORK", nullptr);
      tlog_q_requeue(s.hs);
    }
  }
  if (s.hs && g_current == s.hs)
    g_current = nullptr;
  for (size_t k = 0; k < g_stmt.size(); k++)
    if (g_stmt[k].used && g_stmt[k].sess_id == s.id)
      release_stmt_slot(int(k));
  close_key_stmt(s, s.upd, s.upd_da, s.upd_sql);
  close_key_stmt(s, s.del, s.del_da, s.del_sql);
  if (s.hs) {
    DBS_SESSION* d = dbs_of(s.hs);
    if (!d) {
      tlog_msg(TLOG_S_ERROR, "E_CLOSE_DATABASE", s.dbname);
      return -1;
    }
    int w = dbs_detach(d, DBS_WRITER, 1);
    int wst = hs_get_status();
    int r = dbs_detach(d, DBS_READER, 1);
    int rst = hs_get_status();
    bool quiet_w = wst == -1 && tlog_stopping();
    bool quiet_r = rst == -1 && tlog_stopping();
    if ((w != 0 && !quiet_w) || (r != 0 && !quiet_r))
      tlog_msg(TLOG_S_ERROR, "E_CLOSE_DATABASE", s.dbname);
    if (w != 0)
      return -1;
    dbs_detach_sesslist(tl.sesslist, d);
  }
  uint32_t id = s.id;
  s = SESS_SLOT();
  s.id = id;
  g_nsess--;
  return 0;
}

// The session slot for the table's mailboxes and database, starting from the id it remembers.
int sess_slot(TLOG_TABLE* t)
{
  uint32_t id = t->sess_id;
  int idx = int(id & 0xFFFF);
  if (id != 0 && idx < TLOG_SESSION_SLOTS && g_sess[idx].used && g_sess[idx].id == id) {
    g_sess[idx].last = now_ms();
    return idx;
  }
  for (int i = 0; i < TLOG_SESSION_SLOTS; i++) {
    SESS_SLOT& s = g_sess[i];
    if (s.used && s.reply == t->reply_mbx && s.hist == t->hist_mbx && strcasecmp(s.dbname, t->dbname) == 0) {
      s.last = now_ms();
      t->sess_id = s.id;
      return i;
    }
  }
  int pick = -1;
  if (g_nsess < TLOG_SESSION_SLOTS) {
    for (int i = 0; i < TLOG_SESSION_SLOTS && pick < 0; i++)
      if (!g_sess[i].used)
        pick = i;
  }
  if (pick < 0) {
    for (int i = 0; i < TLOG_SESSION_SLOTS; i++)
      if (g_sess[i].used && (pick < 0 || g_sess[i].last < g_sess[pick].last))
        pick = i;
    if (pick < 0 || release_sess_slot(pick) != 0)
      return -1;
  }
  SESS_SLOT& s = g_sess[pick];
  uint32_t old = s.id;
  s = SESS_SLOT();
  s.used = true;
  s.pending = true;
  s.id = next_id(old, pick);
  s.last = now_ms();
  s.reply = t->reply_mbx;
  s.hist = t->hist_mbx;
  std::snprintf(s.dbname, sizeof s.dbname, "%s", t->dbname);
  g_nsess++;
  t->sess_id = s.id;
  return pick;
}

// The historian session of a slot, connected on first use.
HS_SESSION* slot_session(int i)
{
  SESS_SLOT& s = g_sess[i];
  if (!s.pending)
    return s.hs;
  // Requests still waiting in the historian's mailbox: it does not take them now (it is away, or
  // was just started again and is answering them). An open would only wait behind them, or for
  // nothing: the slot is tried again a moment later.
  uint16_t waiting = 0;
  if (kv_count_mbx(tl.task, s.hist, &waiting) == 0 && waiting > 0) {
    g_away = true;
    uint32_t id = s.id;
    s = SESS_SLOT();
    s.id = id;
    g_nsess--;
    return nullptr;
  }
  DBS_SESSION* d = dbs_attach_sesslist(tl.sesslist, s.dbname, &s.hist, &s.reply, tl.task);
  if (d && dbs_connect(d, DBS_WRITER) == 0 && d->writer) {
    s.dbs = d;
    s.hs = d->writer;
    s.pending = false;
    if (!tlog_own_session(s.hs->id))
      g_opened.push_back(s.hs->id);
    return s.hs;
  }
  // Rows wait for the historian and the open is tried again later.
  away();
  if (d)
    dbs_detach_sesslist(tl.sesslist, d);
  if (!tlog_stopping()) {
    tlog_msg(TLOG_S_ERROR, "E_OPEN_DATABASE", s.dbname);
    tlog_log("E_OPEN_DBASELOG", s.dbname, dbs_get_errtext());
  }
  uint32_t id = s.id;
  s = SESS_SLOT();
  s.id = id;
  g_nsess--;
  return nullptr;
}

// Reads all column tags of a table into a row record with one kernel read.
int read_row(TLOG_TABLE* t, TLOG_ROW* r)
{
  const ROW_LAYOUT& l = layout_of(t);
  r->table = t;
  r->vbuf.assign(l.vsize, 0);
  r->text.assign(l.tsize + 1, 0);
  for (uint16_t c = 0; c < t->ncols; c++) {
    if (l.kinds[c] != KV_MESSAGE)
      continue;
    KV_MSGVAL m;
    m.text = r->text.data() + l.textpos[c];
    m.size = uint16_t(t->cols[c].textlen - 1);
    m.len = 0;
    m.text[0] = 0;
    std::memcpy(r->vbuf.data() + l.offs[c], &m, sizeof m);
  }
  if (kv_read(tl.task, l.tags.data(), t->ncols, r->vbuf.data()) != 0) {
    tlog_msg(TLOG_S_ERROR, "E_READ_TAG_LNAME", kv_get_errno(tl.task), t->job);
    return -1;
  }
  return 0;
}

// Copies the values read (and the row's counters) into the parameter row.
void fill_row(STMT_SLOT& s)
{
  TLOG_TABLE* t = s.table;
  for (uint16_t c = 0; c < s.ncols; c++) {
    const TLOG_COLUMN* col = &t->cols[c];
    HS_COL& hc = s.da->col[c];
    if (hc.ind)
      hc.ind[0] = 0;
    if (col == t->seq_col) {
      int32_t v = int32_t(s.seq);
      std::memcpy(hc.data, &v, 4);
    } else if (col == t->bname_col) {
      dbs_put_text(s.da, c, 0, s.bkey);
    } else if (s.kinds[c] == KV_MESSAGE) {
      KV_MSGVAL m;
      std::memcpy(&m, s.vbuf.data() + s.offs[c], sizeof m);
      char* text = s.text.data() + s.textpos[c];
      size_t n = m.len < col->textlen ? m.len : size_t(col->textlen - 1);
      text[n] = 0;
      dbs_put_text(s.da, c, 0, text);
    } else {
      std::memcpy(hc.data, s.vbuf.data() + s.offs[c], size_t(hc.length));
    }
  }
}

// Builds "LOG INTO table (c1, c2) VALUES (?, ?)" in work buffer 0.
char* build_sql(const TLOG_TABLE* t)
{
  if (!wbuf_reset(0, 1024))
    return nullptr;
  char head[64];
  std::snprintf(head, sizeof head, "LOG INTO %s (", t->table);
  wbuf_append(0, head);
  for (int c = 0; c < t->ncols; c++) {
    wbuf_append(0, t->cols[c].name);
    if (c + 1 < t->ncols)
      wbuf_append(0, ", ");
  }
  wbuf_append(0, ") VALUES (");
  for (int c = 0; c < t->ncols; c++)
    wbuf_append(0, c + 1 < t->ncols ? "?, " : "?");
  char* sql = wbuf_append(0, ")");
  return sql ? strdup(sql) : nullptr;
}

int setup_area(STMT_SLOT& s)
{
  TLOG_TABLE* t = s.table;
  s.da = hs_da_new(s.ncols);
  if (!s.da) {
    tlog_fatal("F_SQL_SYNC", msg_get("E_HSDA_ERROR"), hs_get_status(), long(hs_get_dbcode()), hs_get_errtext());
  }
  for (uint16_t c = 0; c < s.ncols; c++) {
    const TLOG_COLUMN* col = &t->cols[c];
    int r;
    if (col == t->seq_col)
      r = dbs_define_col(s.da, c, HS_T_LONG, DBS_CODE_NUMBER, 4, col->name);
    else if (col == t->bname_col)
      r = dbs_define_col(s.da, c, HS_T_TEXT, HS_CODE_TEXT, TLOG_BATCH_KEY - 1, col->name);
    else if (s.kinds[c] == KV_MESSAGE)
      r = dbs_define_col(s.da, c, HS_T_TEXT, HS_CODE_TEXT, col->textlen - 1, col->name);
    else
      r = dbs_define_col(s.da, c, s.kinds[c], DBS_CODE_NUMBER, 0, col->name);
    if (r != 0)
      tlog_fatal("F_NO_MEMORY");
  }
  if (hs_da_alloc_rows(s.da, 1) != 0)
    tlog_fatal("F_NO_MEMORY");
  return 0;
}

// Enters a table's named columns into the history dictionary.
int enter_columns(STMT_SLOT& s)
{
  TLOG_TABLE* t = s.table;
  const char* seqcol = "";
  const char* timecol = "";
  for (int c = t->ncols - 1; c >= 0; c--) {
    if (t->cols[c].kind == TLOG_COL_SEQ)
      seqcol = t->cols[c].name;
    if (t->cols[c].kind == TLOG_COL_TIME)
      timecol = t->cols[c].name;
  }
  for (int c = 0; c < t->ncols; c++) {
    TLOG_COLUMN& col = t->cols[c];
    if (col.entered || !col.tagname[0])
      continue;
    DBS_SESSION* d = dbs_of(s.hs);
    if (!d) {
      tlog_msg(TLOG_S_ERROR, "E_DICT_ADD_FAIL", col.tagname, t->table, 0);
      if (tlog_stopping())
        return -1;
      continue;
    }
    if (!t->dict_opened) {
      t->dict_opened = 1;
      if (dbs_histdict_open(d) != 0) {
        tlog_text(TLOG_S_ERROR, dbs_get_errtext());
        return -1;
      }
    }
    HISTDICT_ENTRY e;
    std::memset(&e, 0, sizeof e);
    e.logfmt = 1;
    std::snprintf(e.tagname, sizeof e.tagname, "%.48s", col.tagname);
    std::snprintf(e.tablename, sizeof e.tablename, "%.40s", t->table);
    std::snprintf(e.valuecol, sizeof e.valuecol, "%.64s", col.name);
    std::snprintf(e.seqcol, sizeof e.seqcol, "%.64s", seqcol);
    std::snprintf(e.timecol, sizeof e.timecol, "%.64s", timecol);
    if (dbs_histdict_add(d, &e) != 0 && dbs_get_errcode() != -HSDUPLICATE) {
      tlog_msg(TLOG_S_ERROR, "E_DICT_ADD_FAIL", col.tagname, t->table, 1);
      if (tlog_stopping())
        return -1;
    }
    col.entered = 1;
  }
  return 0;
}

// The statement slot of a table, prepared; -1 when the row cannot be logged (g_away tells when
// that is because the historian is away: the row waits and is tried again).
int stmt_slot(TLOG_TABLE* t)
{
  uint32_t id = t->stmt_id;
  size_t idx = id & 0xFFFF;
  if (id != 0 && idx < g_stmt.size() && g_stmt[idx].used && g_stmt[idx].id == id && g_stmt[idx].table == t) {
    STMT_SLOT& s = g_stmt[idx];
    s.last = now_ms();
    return int(idx);
  }
  int si = sess_slot(t);
  if (si < 0)
    return -1;
  int pick = -1;
  if (g_nstmt < int(g_stmt.size()))
    for (size_t k = 0; k < g_stmt.size() && pick < 0; k++)
      if (!g_stmt[k].used)
        pick = int(k);
  if (pick < 0) {
    for (size_t k = 0; k < g_stmt.size(); k++)
      if (g_stmt[k].used && (pick < 0 || g_stmt[k].last < g_stmt[size_t(pick)].last))
        pick = int(k);
    if (pick < 0)
      return -1;
    release_stmt_slot(pick);
  }
  STMT_SLOT& s = g_stmt[size_t(pick)];
  uint32_t old = s.id;
  s = STMT_SLOT();
  s.used = true;
  s.id = next_id(old, pick);
  s.sess_id = g_sess[si].id;
  s.last = now_ms();
  s.table = t;
  g_nstmt++;
  t->stmt_id = s.id;

  s.ncols = t->ncols;
  const ROW_LAYOUT& l = layout_of(t);
  s.tags = l.tags;
  s.kinds = l.kinds;
  s.offs = l.offs;
  s.textpos = l.textpos;
  size_t vsize = l.vsize, tsize = l.tsize;
  s.vbuf.assign(vsize, 0);
  s.text.assign(tsize + 1, 0);
  setup_area(s);
  s.sql = build_sql(t);
  if (!s.sql)
    tlog_fatal("F_NO_MEMORY");
  s.hs = slot_session(si);
  if (!s.hs) {
    release_stmt_slot(pick);
    return -1;
  }
  while (!s.stmt) {
    s.stmt = hs_prepare(s.hs, s.sql, s.da, nullptr);
    int st = hs_get_status();
    bool go_on = s.stmt != nullptr;
    if (!s.stmt) {
      if (tlog_q_lost_with_session(st) || tlog_q_database_fault(st)) {
        // The historian did not answer or no longer knows the session, or the database cannot
        // take the work now: the rows wait.
        tlog_q_session_broken(s.hs);
        away();
        release_stmt_slot(pick);
        return -1;
      }
      if (st != HSNOTABLE) {
        tlog_op_error("E_PREPARE_STATEMENT", t->job);
        tlog_msg(TLOG_S_ERROR, "E_CANT_LOG", t->job);
        release_stmt_slot(pick);
        return -1;
      }
      // The table is missing: its schema creates it, once per slot.
      if (!t->schema[0]) {
        tlog_msg(TLOG_S_ERROR, "E_NO_SCHLNAME", t->job);
      } else if (!g_schema_made[size_t(pick)] && hs_create_schema(s.hs, t->schema, t->table) == 0) {
        g_schema_made[size_t(pick)] = 1;
        go_on = true;
      } else if (!g_schema_made[size_t(pick)]) {
        tlog_op_error("E_CREATE_SCHEMA", t->job);
      }
      if (!go_on) {
        tlog_msg(TLOG_S_ERROR, "E_CANT_LOG", t->job);
        release_stmt_slot(pick);
        return -1;
      }
    }
    if (go_on && !t->maxrec_sent) {
      const TLOG_SCHEMA* sc = tlog_find_schema(t->schema);
      int r = hs_set_maxrec(s.hs, t->table, sc ? sc->maxrec : 0);
      if (r != 0 && r != HSNOTSUPPORTED)
        tlog_msg(TLOG_S_ERROR, "E_MAXIMUM_RECORD", t->table);
      t->maxrec_sent = 1;
    }
  }
  enter_columns(s);
  return pick;
}

// The statement slot whose statement is st.
STMT_SLOT* slot_of(const void* st)
{
  if (!st)
    return nullptr;
  for (STMT_SLOT& s : g_stmt)
    if (s.used && s.stmt == st)
      return &s;
  return nullptr;
}

bool bad_result(int result) { return (result & 0x8000) != 0 || (result > 2 && result != HSENDOFFETCH); }

// The completion of a row's execute (with and without -E): the row is executed, refused, or
// lost with its session. A refusal of the row itself is reported; a lost session is taken care
// of by the next send of rows.
int row_completion(int fnc, int result, void* object)
{
  int r = tlog_q_exec_reply(bad_result(result) ? result : 0, object);
  if (bad_result(result) && !tlog_q_lost_with_session(result))
    tlog_report_completion(fnc, result, object);
  return r;
}

// The completion of a commit: the rows it covered are stored, and their done tags are written.
int commit_completion(int fnc, int result, void* object)
{
  int r = tlog_q_commit_reply(bad_result(result) ? result : 0, object);
  if (bad_result(result) && !tlog_q_lost_with_session(result))
    tlog_report_completion(fnc, result, object);
  return r;
}

// Commits a session; the rows sent on it wait for this commit's reply.
int commit_session(HS_SESSION* hs)
{
  if (!hs)
    return 0;
  tlog_q_commit_sent(hs);
  int r = hs_commit(hs, hs_completion(commit_completion));
  if (r != 0) {
    tlog_q_commit_unsent(hs);
    if (tlog_q_lost_with_session(r))
      tlog_q_session_broken(hs);
  }
  return r;
}

// The row's values into the statement slot's parameter row; false when the layouts differ.
bool load_row(STMT_SLOT& s, const TLOG_ROW& row)
{
  if (s.vbuf.size() != row.vbuf.size() || s.text.size() != row.text.size())
    return false;
  s.vbuf = row.vbuf;
  s.text = row.text;
  s.seq = row.seq;
  std::memcpy(s.bkey, row.bkey, sizeof s.bkey);
  s.table = row.table;
  fill_row(s);
  return true;
}

// The rows of the row's table that hold all of its values, counted by the historian on the
// table's session: 0, or -1 when the count could not be had (g_away: the historian is away).
int count_like(const TLOG_ROW& row, long* have)
{
  TLOG_TABLE* t = row.table;
  int k = stmt_slot(t);
  if (k < 0)
    return -1;
  STMT_SLOT& s = g_stmt[size_t(k)];
  if (!load_row(s, row))
    return -1;
  std::string sql = std::string("SELECT COUNT(*) FROM ") + t->table + " WHERE ";
  for (int c = 0; c < t->ncols; c++)
    sql += std::string(c ? " AND " : "") + t->cols[c].name + " = ?";
  HS_DA* res = hs_da_new(1);
  if (!res || dbs_define_col(res, 0, HS_T_LONG, DBS_CODE_NUMBER, 4, "N") != 0 || hs_da_alloc_rows(res, 1) != 0) {
    free_da(res);
    return -1;
  }
  HS_SESSION* hs = s.hs;
  HS_STMT* st = hs_prepare(hs, sql.c_str(), s.da, res);
  int r = -1;
  if (st) {
    int e = hs_execute(st, HS_WAIT);
    if ((e == 0 || e == HS_SUCCY) && hs_fetch(st, 1) >= 1 && (!res->col[0].ind || res->col[0].ind[0] == 0)) {
      int32_t n = 0;
      std::memcpy(&n, res->col[0].data, 4);
      *have = n;
      r = 0;
    }
  }
  if (r != 0 && (tlog_q_lost_with_session(hs_get_status()) || tlog_q_database_fault(hs_get_status()))) {
    tlog_q_session_broken(hs);
    away();
  }
  if (st) {
    // The areas are the slot's and this call's: the statement lets go of them before its close.
    st->par = nullptr;
    st->res = nullptr;
    if (!g_away)
      hs_close_stmt(st, HS_NOWAIT);
  }
  free_da(res);
  return r;
}

// A row in doubt after its session was lost is looked for in the table. It counts as stored when
// it is found more often than the rows equal to it that were confirmed lately account for; then
// it is confirmed and not sent again. Otherwise (not found, a table whose rows cannot be told
// apart, a count that failed) it is sent again. 1 settled, -1 not now (the historian is away: it
// waits).
int settle_doubt(uint32_t doubt)
{
  std::vector<TLOG_ROW> rows;
  for (const TLOG_ROW* r : tlog_q_in_doubt(doubt))
    rows.push_back(*r);
  std::vector<std::string> keys;
  for (const TLOG_ROW& r : rows)
    keys.push_back(tlog_row_checkable(r.table) ? tlog_row_key(r) : std::string());
  bool stored = !rows.empty();
  for (size_t i = 0; i < rows.size() && stored; i++) {
    if (!tlog_row_checkable(rows[i].table)) {
      stored = false;
      break;
    }
    long want = tlog_q_confirmed_like(rows[i].table, keys[i]);
    for (size_t j = 0; j < rows.size(); j++)
      want += rows[j].table == rows[i].table && keys[j] == keys[i];
    long have = 0;
    g_away = false;
    if (count_like(rows[i], &have) != 0) {
      if (g_away)
        return -1;
      stored = false;
    } else if (have < want) {
      stored = false;
    }
  }
  tlog_q_settle(doubt, stored);
  if (stored)
    tlog_log("E_ROWS_FOUND", long(rows.size()));
  return 1;
}

// Sends one waiting row: 0 sent, -1 not now (the historian is away or has enough rows in hand),
// -2 the row cannot be logged.
int send_row(TLOG_ROW& row)
{
  TLOG_TABLE* t = row.table;
  g_away = false;
  int k = stmt_slot(t);
  if (k < 0)
    return g_away ? -1 : -2;
  STMT_SLOT& s = g_stmt[size_t(k)];
  // Each row takes two request slots of the session (execute, commit); a session whose slots
  // are all in hand waits for replies rather than for a slot.
  if (s.hs->nslots > 0 && tlog_q_in_flight(s.hs) * 2 + 4 >= size_t(s.hs->nslots))
    return -1;
  if (s.hs != g_current) {
    commit_session(g_current);
    g_current = s.hs;
  }
  if (!load_row(s, row))
    return -2;
  HS_SESSION* hs = s.hs;
  HS_STMT* st = s.stmt;
  if (hs_execute(st, hs_completion(row_completion)) != 0) {
    int status = hs_get_status();
    if (tlog_q_lost_with_session(status) || tlog_q_database_fault(status)) {
      tlog_q_session_broken(hs);
      away();
      return -1;
    }
    tlog_op_error("E_EXECUTE_STATEMENT", t->job);
    return -2;
  }
  tlog_q_sent(std::move(row), hs, st);
  return 0;
}

// Sessions lost since the last look: their unconfirmed rows go back into the queue and the
// session slot is given up without sending anything more on it.
void recover_sessions()
{
  for (HS_SESSION* hs : tlog_q_take_broken()) {
    std::string why = tlog_q_broken_why(hs);
    bool undo = tlog_q_wants_rollback(hs);
    bool commit = tlog_q_commit_refused(hs);
    // The database, not the connection, failed: the session still holds what it executed, which
    // is undone so that nothing of it is stored beside the rows sent again. The replies before
    // the rollback's come first and are taken on the way.
    bool ours = false;
    for (int i = 0; i < TLOG_SESSION_SLOTS; i++)
      ours = ours || (g_sess[i].used && g_sess[i].hs == hs);
    if (undo && ours && !tlog_stopping())
      hs_rollback(hs, HS_WAIT);
    tlog_q_requeue(hs);
    for (int i = 0; i < TLOG_SESSION_SLOTS; i++)
      if (g_sess[i].used && g_sess[i].hs == hs) {
        g_abandon = true;
        release_sess_slot(i);
        g_abandon = false;
      }
    if (g_current == hs)
      g_current = nullptr;
    if (undo) {
      // The rows go again when the database takes them; until a commit is answered the message
      // tag keeps the database's reason (a row stored clears it).
      if (!tlog_stopping())
        tlog_msg(TLOG_S_ERROR, commit ? "E_DB_REFUSED" : "E_DB_CANNOT", why.c_str(), long(tlog_q_waiting()));
      g_retry_at = steady_ms() + kRetryMs;
      continue;
    }
    if (!tlog_stopping()) {
      if (!why.empty())
        tlog_msg(TLOG_S_ERROR, "E_DB_LOST", why.c_str(), long(tlog_q_waiting()));
      else
        tlog_msg(TLOG_S_ERROR, "E_HIST_LOST", long(tlog_q_waiting()));
    }
    g_show_running = true;
  }
}

// The SQL error report. The message tag gets the text of the result's key (with the kernel error
// number for -1, the first word of the database's text for a database error); an operation that
// failed on a named job or table also names the operation and the job there. With -L the daily
// log gets the operation and the database's text.
void sql_report(const char* op_key, const char* job, int result, bool direct)
{
  if (result == 0 || tlog_stopping())
    return;
  const char* key = hs_result_name(result);
  char rtext[512];
  if (result == -1) {
    std::snprintf(rtext, sizeof rtext, msg_get(key), kv_get_errno(tl.task));
  } else if (result == HSDBERROR) {
    char word[64] = "";
    std::sscanf(hs_get_errtext(), "%63s", word);
    std::snprintf(rtext, sizeof rtext, msg_get(key), word);
  } else {
    std::snprintf(rtext, sizeof rtext, "%s", msg_get(key));
  }
  const char* op = op_key && op_key[0] ? msg_get(op_key) : "";
  if (direct && job)
    tlog_msg(TLOG_S_ERROR, "E_OPERATION", job, op, rtext);
  else
    tlog_text(TLOG_S_ERROR, rtext);
  if (job)
    tlog_log("E_SQL_SYNC", job, op, hs_get_errtext());
  else
    tlog_log("E_SQL_ASYNC", op, hs_get_errtext());
}

}  // namespace

int tlog_engine_init(int stmt_slots)
{
  if (stmt_slots < 1)
    stmt_slots = 1;
  if (stmt_slots > 0xFFFF)
    stmt_slots = 0xFFFF;
  try {
    g_stmt.assign(size_t(stmt_slots), STMT_SLOT());
    g_schema_made.assign(size_t(stmt_slots), 0);
  } catch (...) {
    return -1;
  }
  for (SESS_SLOT& s : g_sess)
    s = SESS_SLOT();
  g_nsess = g_nstmt = 0;
  g_current = nullptr;
  g_away = g_abandon = g_show_running = false;
  g_retry_at = 0;
  g_opened.clear();
  return 0;
}

long tlog_engine_shutdown()
{
  tl.shutting = 1;
  for (int i = 0; i < TLOG_SESSION_SLOTS; i++)
    release_sess_slot(i);
  for (size_t k = 0; k < g_stmt.size(); k++)
    release_stmt_slot(int(k));
  g_stmt.clear();
  g_schema_made.clear();
  g_current = nullptr;
  long open = tlog_q_clear();
  g_layouts.clear();
  return open;
}

void tlog_flush_rows(int bound_ms)
{
  if (!tlog_q_busy())
    return;
  // The stop is under way: the client library is told so (else it ends its first wait at once),
  // the stop request no longer ends the kernel's waits, and every wait of the library is held to
  // the bound, so that a historian that does not answer keeps the stop only that long.
  hs_set_shutdown(1);
  int bound_s = (bound_ms + 999) / 1000;
  int limit = hs_get_wait_limit(0);
  if (limit == 0 || limit > bound_s)
    hs_set_wait_limit(bound_s);
  int prev = kv_mask_signal(tl.task, KV_SIG_TERM, 1);
  int64_t end = steady_ms() + bound_ms;
  g_retry_at = 0;
  for (;;) {
    tlog_send_rows();
    tlog_commit_current();
    int64_t left = end - steady_ms();
    if (!tlog_q_busy() || left <= 0)
      break;
    if (tlog_await_replies(uint32_t(left < kRetryMs ? left : kRetryMs)) != 0)
      break;
  }
  if (prev == 0)
    kv_mask_signal(tl.task, KV_SIG_TERM, 0);
}

int tlog_table_session(TLOG_TABLE* t, HS_SESSION** out, int* slot_index)
{
  *out = nullptr;
  int si = sess_slot(t);
  if (si < 0)
    return -1;
  HS_SESSION* hs = slot_session(si);
  if (!hs)
    return -1;
  // What a counter action sends is committed after the dispatch, as the rows are.
  if (hs != g_current) {
    commit_session(g_current);
    g_current = hs;
  }
  *out = hs;
  if (slot_index)
    *slot_index = si;
  return 0;
}

int tlog_log_row(TLOG_TABLE* t)
{
  TLOG_ROW row;
  if (read_row(t, &row) != 0)
    return -1;
  if (t->seq_col || t->bname_col) {
    // The counters live in the historian's key table: they need the session now.
    HS_SESSION* hs = nullptr;
    if (tlog_table_session(t, &hs, nullptr) != 0 || tlog_row_counters(t, hs, &row.seq, row.bkey) != 0) {
      tlog_q_drop(t, msg_get("E_NO_COUNTERS"), true);
      return -1;
    }
  }
  tlog_q_push(std::move(row));
  tlog_send_rows();
  return 0;
}

void tlog_send_rows()
{
  recover_sessions();
  if (tlog_q_empty())
    return;
  int64_t now = steady_ms();
  if (g_retry_at != 0 && now < g_retry_at)
    return;
  bool was_away = g_retry_at != 0;
  g_retry_at = 0;
  while (!tlog_q_empty()) {
    TLOG_ROW& front = tlog_q_front();
    int r = front.doubt != 0 ? settle_doubt(front.doubt) : send_row(front);
    if (r >= 0) {
      if (r == 0)
        tlog_q_pop();
      if (g_show_running) {
        g_show_running = false;
        tlog_msg(TLOG_S_RUNNING, "S_RUNNING");
      }
      continue;
    }
    if (r == -2) {
      // The error shown for it is this table's: rows of other tables stored do not clear it.
      if (tl.error_shown)
        tl.error_table = tlog_q_front().table;
      tlog_q_drop(tlog_q_front().table, msg_get("E_ROW_REFUSED"), true);
      tlog_q_pop();
      continue;
    }
    if (g_away) {
      // The historian is away: the rows wait, and the message tag says so.
      g_retry_at = now + kRetryMs;
      if (!was_away && !tlog_stopping()) {
        if (!g_away_why.empty())
          tlog_msg(TLOG_S_ERROR, "E_DB_UNREACHABLE", tlog_q_front().table->job, g_away_why.c_str(),
                   long(tlog_q_waiting()));
        else
          tlog_msg(TLOG_S_ERROR, "E_HIST_UNREACHABLE", tlog_q_front().table->job, long(tlog_q_waiting()));
      }
      g_show_running = true;
    }
    break;
  }
  recover_sessions();
}

int tlog_rows_waiting() { return tlog_q_busy() ? 1 : 0; }

void tlog_commit_current()
{
  if (!g_current)
    return;
  if (commit_session(g_current) != 0 && !tlog_q_lost_with_session(hs_get_status()))
    tlog_sql_error("E_COMMIT_WORK", nullptr);
  g_current = nullptr;
}

int tlog_completion_hook(int fnc, int result, void* object)
{
  // Closing a statement or session on a historian that no longer knows it (it was restarted, or
  // the session was given up) has nothing left to close.
  if ((fnc == FNC_HS_CLST || fnc == FNC_HS_CLOS) && tlog_q_lost_with_session(result))
    return -1;
  tlog_report_completion(fnc, result, object);
  return -1;
}

int tlog_own_session(int id)
{
  for (int k : g_opened)
    if (k == id)
      return 1;
  return 0;
}

void tlog_report_completion(int fnc, int result, void* object)
{
  if (tlog_stopping())
    return;
  const char* op = fnc == FNC_HS_COMM ? "E_COMMIT_WORK"
                   : fnc == FNC_HS_ROLL ? "E_ROLLBACK_WORK"
                   : fnc == FNC_HS_CLST ? "E_CLOSE_STATEMENT"
                   : fnc == FNC_HS_EXEC ? "E_EXECUTE_STATEMENT"
                                        : "";
  const char* job = nullptr;
  const TLOG_TABLE* table = nullptr;
  if (fnc == FNC_HS_CLST || fnc == FNC_HS_EXEC) {
    STMT_SLOT* s = slot_of(object);
    if (s && s->table) {
      job = s->table->job;
      table = s->table;
    }
  }
  sql_report(op, job, result, false);
  // The error is that table's: a row of another table stored since does not clear it.
  if (table && tl.error_shown)
    tl.error_table = table;
}

void tlog_sql_error(const char* op_key, const char* job) { sql_report(op_key, job, hs_get_status(), false); }

void tlog_op_error(const char* op_key, const char* name)
{
  int st = hs_get_status();
  if (st == 0 || st == HS_SUCCY)
    st = HSUNKNOWN;
  sql_report(op_key, name, st, true);
}

bool tlog_row_checkable(const TLOG_TABLE* t)
{
  if (!t)
    return false;
  if (t->seq_col)
    return true;
  for (int c = 0; c < t->ncols; c++)
    if (t->cols[c].kind == TLOG_COL_TIME)
      return true;
  return false;
}

std::string tlog_row_key(const TLOG_ROW& r)
{
  const TLOG_TABLE* t = r.table;
  if (!t)
    return std::string();
  const ROW_LAYOUT& l = layout_of(t);
  std::string key;
  auto add = [&](const char* p, size_t n) {
    key += std::to_string(n);
    key += ':';
    key.append(p, n);
  };
  for (uint16_t c = 0; c < t->ncols && c < l.offs.size(); c++) {
    const TLOG_COLUMN* col = &t->cols[c];
    size_t off = l.offs[c];
    if (col == t->seq_col) {
      std::string v = std::to_string(r.seq);
      add(v.data(), v.size());
    } else if (col == t->bname_col) {
      add(r.bkey, strnlen(r.bkey, sizeof r.bkey));
    } else if (l.kinds[c] == KV_MESSAGE) {
      KV_MSGVAL m{};
      if (off + sizeof m <= r.vbuf.size())
        std::memcpy(&m, r.vbuf.data() + off, sizeof m);
      size_t n = m.len < col->textlen ? m.len : size_t(col->textlen ? col->textlen - 1 : 0);
      size_t pos = l.textpos[c];
      if (pos + n > r.text.size())
        n = pos < r.text.size() ? r.text.size() - pos : 0;
      add(r.text.data() + (pos < r.text.size() ? pos : 0), n);
    } else {
      size_t n = l.kinds[c] == KV_FLOAT ? 8 : l.kinds[c] == KV_LONG ? 4 : 2;
      if (off + n <= r.vbuf.size())
        add(reinterpret_cast<const char*>(r.vbuf.data() + off), n);
    }
  }
  return key;
}

const char* tlog_key_table(HS_SESSION* s)
{
  return s && hs_server_kind(s->server) == 6 ? "SERIAL" : "serial_table";
}

// Prepares one key-table statement of a session slot: the SQL described, the first of `nint`
// leading parameters a 32-bit integer, the texts after it.
static int key_stmt(SESS_SLOT& s, TLOG_TABLE* t, bool update, HS_STMT** st, HS_DA** da, char** sql)
{
  if (*st)
    return 0;
  char text[160];
  if (update)
    std::snprintf(text, sizeof text, "UPDATE %s SET cur_val = ? WHERE table_ref = ? and key_ref = ?",
                  tlog_key_table(s.hs));
  else
    std::snprintf(text, sizeof text, "DELETE FROM %s WHERE table_ref = ? and key_ref = ?", tlog_key_table(s.hs));
  const char* desc_key = update ? "E_DESCUPD_SEQUENCE" : "E_DESCDEL_SEQUENCE";
  const char* prep_key = update ? "E_PREPUPD_SEQUENCE" : "E_PREPDEL_SEQUENCE";
  HS_DA* par = nullptr;
  int r = hs_describe_sql(s.hs, text, &par, nullptr);
  if (r != 0 && r != HS_SUCCY) {
    tlog_op_error(desc_key, t->job);
    free_da(par);
    return -1;
  }
  // The described parameters give the text lengths; a server that describes none gets the
  // key table's own lengths.
  int want = update ? 3 : 2;
  if (!par || par->ncols < want) {
    free_da(par);
    par = hs_da_new(want);
    if (!par)
      tlog_fatal("F_NO_MEMORY");
    int c = 0;
    if (update)
      dbs_define_col(par, c++, HS_T_LONG, DBS_CODE_NUMBER, 4, nullptr);
    dbs_define_col(par, c++, HS_T_TEXT, HS_CODE_TEXT, 64, nullptr);
    dbs_define_col(par, c++, HS_T_TEXT, HS_CODE_TEXT, 64, nullptr);
  } else if (update) {
    HS_COL& c0 = par->col[0];
    c0.type = HS_T_LONG;
    c0.length = 4;
    c0.code = DBS_CODE_NUMBER;
    c0.fourth = 0;
  }
  if (hs_da_alloc_rows(par, 1) != 0)
    tlog_fatal("F_NO_MEMORY");
  HS_STMT* p = hs_prepare(s.hs, text, par, nullptr);
  if (!p) {
    tlog_op_error(prep_key, t->job);
    free_da(par);
    return -1;
  }
  *st = p;
  *da = par;
  *sql = strdup(text);
  return 0;
}

// The session slot of a counter statement, null when it holds no session.
static SESS_SLOT* counter_slot(int slot)
{
  return slot >= 0 && slot < TLOG_SESSION_SLOTS && g_sess[slot].hs ? &g_sess[slot] : nullptr;
}

// Runs a key-table statement on the counter (table name, key): its parameters from column
// `first` on are the two references, the ones before them are set already.
static int run_counter_stmt(HS_STMT* st, HS_DA* da, int first, TLOG_TABLE* t, const char* key, const char* error)
{
  dbs_put_text(da, first, 0, t->table);
  dbs_put_text(da, first + 1, 0, key);
  for (int c = 0; c < first + 2; c++)
    if (da->col[c].ind)
      da->col[c].ind[0] = 0;
  if (hs_execute(st, HS_NOWAIT) != 0) {
    tlog_op_error(error, t->job);
    return -1;
  }
  return 0;
}

int tlog_update_counter(int slot, TLOG_TABLE* t, const char* key, uint32_t value)
{
  SESS_SLOT* s = counter_slot(slot);
  if (!s || key_stmt(*s, t, true, &s->upd, &s->upd_da, &s->upd_sql) != 0)
    return -1;
  int32_t v = int32_t(value);
  std::memcpy(s->upd_da->col[0].data, &v, 4);
  return run_counter_stmt(s->upd, s->upd_da, 1, t, key, "E_EXECUPD_SEQUENCE");
}

int tlog_delete_counter(int slot, TLOG_TABLE* t, const char* key)
{
  SESS_SLOT* s = counter_slot(slot);
  if (!s || key_stmt(*s, t, false, &s->del, &s->del_da, &s->del_sql) != 0)
    return -1;
  return run_counter_stmt(s->del, s->del_da, 0, t, key, "E_EXECDEL_SEQUENCE");
}
