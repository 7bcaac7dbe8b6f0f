// Cursors against the historian stand-in: the state machine with calls in a bad order, rows
// handed out one by one through a smaller fetch area, callbacks that stop or fail, cached queries
// by text and key, and the request trace with the bind values. Cursor keys and the SQL text pool
// are checked in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbs_plant.h"

namespace cursor_test {

using namespace dbsplant;

namespace {

// One call of the state machine with the outcome expected of it. The test runs the steps in table
// order on a single cursor, so the state a step starts from is the one in the row before it;
// inserting or moving a row changes what the later rows must expect.
struct Step {
  const char* op;
  // The error code is compared only when this is nonzero; for a passing step the test expects code
  // 0 whatever the table says.
  int rc;
  int code;   // error code after a failing step
  int state;  // cursor state after the step
};

// prepare, execute, fetch, fetchrow, close, commit (the cursor's side); -35 execute without
// prepare, -36 fetch without execute.
const Step kSteps[] = {
    {"execute", -1, DBE_NOPREP, DBC_CLOSED},   {"fetch", -1, DBE_NOEXEC, DBC_CLOSED},
    {"fetchrow", -1, DBE_NOEXEC, DBC_CLOSED},  {"prepare", 0, 0, DBC_PREPARED},
    {"fetch", -1, DBE_NOEXEC, DBC_PREPARED},   {"fetchrow", -1, DBE_NOEXEC, DBC_PREPARED},
    {"execute", 0, 0, DBC_EXECUTED},           {"fetch", 0, 0, DBC_FETCHING},
    {"execute", 0, 0, DBC_EXECUTED},           {"fetchrow", 0, 0, DBC_FETCHING},
    {"commit", 0, 0, DBC_FETCHING},            {"prepare", 0, 0, DBC_PREPARED},
    {"close", 0, 0, DBC_CLOSED},               {"close", 0, 0, DBC_CLOSED},
    {"execute", -1, DBE_NOPREP, DBC_CLOSED},   {"prepare", 0, 0, DBC_PREPARED},
    {"execute", 0, 0, DBC_EXECUTED},
};

// Maps a step's name to the cursor call and returns its result unchanged. The fetch count in n is
// dropped, because the table checks return code, error code and state only.
int run_step(DBS_CURSOR* c, const std::string& op) {
  int n = 0;
  if (op == "prepare") return dbs_prepare_cursor(c);
  if (op == "execute") return dbc_execute_cursor(c, 0);
  if (op == "fetch") return dbc_fetch_cursor(c, 5, &n);
  if (op == "fetchrow") return dbc_fetch_row(c, nullptr, nullptr);
  if (op == "close") return dbc_close_cursor(c, 0);
  if (op == "commit") return dbc_commit_cursor(c, 0);
  // No step expects -99, so a misspelled op in the table shows up as a mismatch instead of passing
  // unnoticed.
  return -99;
}

// Runs the step table on a DB1 cursor, then tries a cursor without a session and one on the RS
// session. The client part only records strings under keys; the expectations are checked
// afterwards on the collected result, followed by the stub's request log, which shows what was
// really sent.
TEST(DbsCursor, StateMachineRefusesCallsOutOfOrder) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "OPEN alias=RS reply word=0x1012\n"
            "DSQL sql=\"SELECT A FROM T\" reply cols=i4:A\n"
            "FTCH reply rows=5\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBSTATES", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    DBS_CURSOR* k = dbs_open_cursor(s, "SELECT A FROM T", DBS_READER, 30);
    rep.set("open", k != nullptr);
    if (!k) return;
    int i = 0;
    for (const Step& st : kSteps) {
      // The code is reported after passing steps too, so it is cleared first; otherwise a code
      // left by an earlier refused step could be taken for this one's.
      dbs_clear_error();
      std::string key = "step" + std::to_string(i++);
      int rc = run_step(k, st.op);
      rep.set(key, std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()) + "/" + std::to_string(k->state));
    }
    // A cursor of no session is refused before anything is sent.
    DBS_CURSOR* lone = dbc_new_cursor("SELECT A FROM T", nullptr, nullptr, 0, DBS_READER);
    // The call is evaluated as the argument, before the body reads the error code, so the code
    // belongs to that very call.
    auto with_code = [](int rc) { return std::to_string(rc) + "/" + std::to_string(dbs_get_errcode()); };
    rep.set("lone_prepare", with_code(dbs_prepare_cursor(lone)));
    rep.set("lone_execute", with_code(dbc_execute_cursor(lone, 0)));
    rep.set("lone_fetchrow", with_code(dbc_fetch_row(lone, nullptr, nullptr)));
    dbc_free_cursor(lone);
    // On a server whose commits reset open statements, the commit sets an executed cursor back.
    DBS_SESSION* rs = dbs_attach_sesslist(db.list(), "RS", &s->hist_mbx, &s->reply_mbx, task);
    DBS_CURSOR* r = dbs_open_cursor(rs, "SELECT A FROM T", DBS_READER, 30);
    dbs_prepare_cursor(r);
    dbc_execute_cursor(r, 0);
    rep.set("rs_before", r->state);
    rep.set("rs_commit", dbs_commit(rs, 0, 0));
    // The state is expected to go from 2 after the execute to 1 after the commit. The fetch that
    // follows must then fail with -36, just as fetch does on a cursor that is merely prepared.
    rep.set("rs_after", r->state);
    rep.set("rs_fetch", with_code(dbc_fetch_row(r, nullptr, nullptr)));
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  int i = 0;
  for (const Step& st : kSteps) {
    // Builds the same keys in the same order as the client loop, step0 upward; the two loops must
    // number alike or results get compared with the wrong rows.
    std::string key = "step" + std::to_string(i++);
    std::string want = std::to_string(st.rc) + "/" + std::to_string(st.rc ? st.code : 0) + "/" + std::to_string(st.state);
    EXPECT_EQ(r[key], want) << key << " " << st.op;
  }
  EXPECT_TRUE(has_values(r, {{"lone_prepare", "-1/-43"},
                             {"lone_execute", "-1/-43"},
                             {"lone_fetchrow", "-1/-43"},
                             {"rs_before", "2"},
                             {"rs_commit", "0"},
                             {"rs_after", "1"},
                             {"rs_fetch", "-1/-36"}}));
  // Only the steps that may run sent anything: three prepares (the second closed the statement
  // first), three executes, two fetches, one commit, and the closes.
  std::string log = stub.log();
  // Both sessions write to the same log, and RS prepares, executes and commits as well, so the
  // counts below take DB1's lines alone.
  auto db1 = [&](const std::string& fnc) {
    size_t n = 0;
    for (const std::string& l : requests(log, fnc))
      if (field(l, "alias") == "DB1") n++;
    return n;
  };
  EXPECT_EQ(db1("PREP"), 3u) << log;
  EXPECT_EQ(db1("EXEC"), 3u) << log;
  EXPECT_EQ(db1("FTCH"), 2u) << log;
  EXPECT_EQ(db1("COMM"), 1u) << log;
  EXPECT_EQ(db1("CLST"), 3u) << log;  // re-prepare, close, and the free at the end
}

// State shared between a test and its callback: how many rows were handed over, and on which call
// to interrupt. With -1 neither interruption happens, since the call number is at least 1 when it
// is compared.
struct Rows {
  int calls = 0;
  int stop_at = -1;   // the callback returns 1 on this call (1-based)
  int fail_at = -1;   // and 7 on this one
  std::vector<std::string> seen;  // "row:value:text"
};

// Row callback that records its row and answers 0 to go on, 1 to stop or 7 to fail. The row
// argument is the index within the fetch area, not the overall row number.
int collect(void* user, HS_DA* da, int row) {
  Rows* r = static_cast<Rows*>(user);
  // Counted before the comparisons below, which makes stop_at and fail_at 1-based.
  r->calls++;
  char t[32];
  dbs_get_text(da, 1, row, t, sizeof t);
  // The cast to long drops the decimals, so row 29 reads "29:290:r29c1" and not "290.000000".
  r->seen.push_back(std::to_string(row) + ":" + std::to_string(long(dbs_get_double(da, 0, row))) + ":" + t);
  if (r->calls == r->stop_at) return 1;
  if (r->calls == r->fail_at) return 7;
  return 0;
}

// The first fetch fills the 30-row area and the second brings 15 rows. Being short, the second
// also marks the end, so the 46th call returns 1 without another request. A second run on the same
// cursor then checks what callback answers do to the return code.
TEST(DbsCursor, FortyFiveRowsThroughAThirtyRowArea) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "DSQL sql=\"SELECT N, TAG FROM R\" reply cols=i4:N,t8:TAG\n"
            "FTCH count=1 reply rows=30\n"
            "FTCH reply rows=15\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBROWS", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    DBS_CURSOR* k = dbs_open_cursor(s, "SELECT N, TAG FROM R", DBS_READER, 30);
    rep.set("cap", k && k->fetch ? k->fetch->cap : -1);
    dbs_prepare_cursor(k);
    dbc_execute_cursor(k, 0);
    Rows all;
    int rc;
    // The body is empty because collect does the work; each call hands over one row and the loop
    // ends on the first code other than DBC_ROW, here 1.
    while ((rc = dbc_fetch_row(k, collect, &all)) == DBC_ROW) {
    }
    rep.set("end", rc);
    rep.set("again", dbc_fetch_row(k, collect, &all));  // no third fetch after a short one
    rep.set("calls", all.calls);
    std::string seen;
    // Keeps the first and last row of both fetches: overall rows 0 and 29, then 30 and 44, whose
    // row indexes are 0 and 14 in the refilled area.
    for (size_t i = 0; i < all.seen.size(); i++)
      if (i == 0 || i == 29 || i == 30 || i == 44) seen += all.seen[i] + " ";
    rep.set("seen", seen);
    // Run again: the callback stops on the third row, the next call hands over the fourth; a
    // callback that answers 7 fails the call.
    dbc_execute_cursor(k, 0);
    Rows some;
    some.stop_at = 3;
    some.fail_at = 5;
    std::string results;
    // Expected is "0 0 2 0 -1 ": two plain rows, 2 when the callback stops on the third, 0 again
    // for the fourth, so a stop loses no row, and -1 with code -41 when the fifth call's callback
    // answers 7.
    for (int i = 0; i < 5; i++) results += std::to_string(dbc_fetch_row(k, collect, &some)) + " ";
    rep.set("results", results);
    rep.set("code", dbs_get_errcode());
    // The stub's values run on across the second execute: 45 rows went out before, so index 2 is
    // overall row 47 with value 470, and index 3 is row 48 with 480.
    rep.set("rows", some.seen[2] + " " + some.seen[3]);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"cap", "30"},
                             {"end", "1"},
                             {"again", "1"},
                             {"calls", "45"}}));
  // Row indexes within each fetch, values in order across both.
  EXPECT_TRUE(has_values(r, {{"seen", "0:0:r0c1 29:290:r29c1 0:300:r30c1 14:440:r44c1 "},
                             {"results", "0 0 2 0 -1 "},
                             {"code", "-41"},
                             {"rows", "2:470:r47c1 3:480:r48c1"}}));
  auto f = requests(stub.log(), "FTCH");
  // Two fetches for the first run and one for the second, whose five calls are all served from a
  // single 15-row fetch.
  ASSERT_EQ(f.size(), 3u) << stub.log();
  EXPECT_EQ(field(f[0], "want"), "30");
  EXPECT_EQ(field(f[1], "want"), "30");
  EXPECT_EQ(field(f[2], "want"), "30");
}

// Counter for callbacks that need no row data. With stop_at 0 the callback does not stop, because
// n is already 1 or more when it is compared.
struct Count {
  int n = 0;
  int stop_at = 0;
};
int count_rows(void* user, HS_DA*, int) {
  Count* c = static_cast<Count*>(user);
  return ++c->n == c->stop_at ? 1 : 0;
}
// Bind callback: puts 42 into the first parameter of the given row. The test looks for that value
// in the EXEC request.
void bind42(HS_DA* bind, int row, void*) { dbs_put_double(bind, 0, row, 42); }

// Repeats one text under two keys and reads from the DSQL count whether a cursor was reused. The
// order of the runs matters: each depends on which cursors the earlier ones left cached.
TEST(DbsCursor, CachedQueriesByTextAndKey) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "DSQL sql=\"SELECT A FROM Q*\" reply cols=i4:A\n"
            "DSQL sql=\"SELECT A FROM P WHERE B = ?\" reply params=i4:B cols=i4:A\n"
            "FTCH reply rows=8\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBQUERY", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    // The addresses serve as keys; the values are not used by the test.
    static int k1, k2;
    const char* q = "SELECT A FROM Q1";
    auto run = [&](const void* key, int flags, int rows, int limit, int stop_at = 0) {
      Count n;
      n.stop_at = stop_at;
      // The result is stored before n.n is read, so the string pairs the returned row count with
      // the number of callback calls, as in "8/8" or, with limit 5, "5/5".
      int rc = dbs_query(s, q, key, nullptr, count_rows, &n, flags, rows, limit);
      std::string out = std::to_string(rc);
      return out + "/" + std::to_string(n.n);
    };
    rep.set("first", run(&k1, DBC_RUN_KEEP, 30, 0));
    rep.set("same", run(&k1, DBC_RUN_KEEP, 30, 0));
    rep.set("other_key", run(&k2, DBC_RUN_KEEP, 30, 0));
    // Two cursors now exist for the same text, under k1 and k2, yet the pool holds the text once
    // with two references.
    rep.set("shared_text", dbs_name_find(q) ? dbs_name_find(q)->refs : -1);
    // Without DBC_RUN_KEEP the run still uses the cursor cached under k1 but frees it afterwards,
    // so the lookup below finds nothing and the next k1 run must describe the statement again.
    rep.set("not_kept", run(&k1, 0, 30, 0));
    rep.set("found_after_free", dbs_find_keyed_cursor(s, q, &k1) != nullptr);
    rep.set("described_again", run(&k1, DBC_RUN_KEEP, 30, 0));
    rep.set("limit", run(&k1, DBC_RUN_KEEP, 30, 5));
    rep.set("stop", run(&k1, DBC_RUN_KEEP, 30, 0, 3));
    rep.set("limit16", run(&k1, DBC_RUN_KEEP, 65536, 0));   // too many buffer rows: refused
    // Going from 30 to 100 buffer rows enlarges the cached cursor's fetch area without a new DSQL;
    // the count of 3 below would be 4 if the cursor were made anew.
    rep.set("resized", run(&k1, DBC_RUN_KEEP, 100, 0));
    DBS_CURSOR* kc = dbs_find_keyed_cursor(s, q, &k1);
    rep.set("cap", kc && kc->fetch ? kc->fetch->cap : -1);
    Count n;
    rep.set("bound", dbs_query(s, "SELECT A FROM P WHERE B = ?", nullptr, bind42, count_rows, &n, DBC_RUN_KEEP, 10, 0));
    rep.set("null_session", dbs_query(nullptr, q, nullptr, nullptr, count_rows, &n, 0, 10, 0));
    int no_rows = dbs_query(s, q, nullptr, nullptr, count_rows, &n, 0, 0, 0);
    // The call sits in its own statement above, because the operands of + may be evaluated in any
    // order and the error code could otherwise be read too early.
    rep.set("no_rows", std::to_string(no_rows) + "/" + std::to_string(dbs_get_errcode()));
    int cursors = 0;
    // Three remain: Q1 under k1, Q1 under k2 and the kept query on P. The refused calls leave none
    // behind.
    for (DBS_CURSOR* k = s->cursors; k; k = k->next) cursors++;
    rep.set("cursors", cursors);
    // Closed before counting, since cached cursors hold references to their texts until the
    // session goes.
    db.close();
    rep.set("pool_left", dbs_name_count());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"first", "8/8"},
                             {"same", "8/8"},
                             {"other_key", "8/8"},
                             {"shared_text", "2"},
                             {"not_kept", "8/8"},
                             {"found_after_free", "0"},
                             {"described_again", "8/8"},
                             {"limit", "5/5"},
                             {"stop", "3/3"},
                             {"limit16", "-1/0"},
                             {"resized", "8/8"},
                             {"cap", "100"},
                             {"bound", "8"},
                             {"null_session", "-1"},
                             {"no_rows", "-1/-45"},
                             {"cursors", "3"},
                             {"pool_left", "0"}}));
  std::string log = stub.log();
  size_t q1 = 0;
  for (const std::string& l : requests(log, "DSQL"))
    if (sql_of(l) == "SELECT A FROM Q1") q1++;
  EXPECT_EQ(q1, 3u) << log;  // k1, k2, and k1 again after the run that did not keep it
  std::vector<std::string> wants;
  for (const std::string& l : requests(log, "FTCH")) wants.push_back(field(l, "want"));
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(wants.size(), 2u);
  // The last two fetches come from the resized run and the bound query; the null session and the
  // zero-row call sent none.
  EXPECT_EQ(wants[wants.size() - 2], "100") << log;
  EXPECT_EQ(wants.back(), "10");
  bool bound = false;
  for (const std::string& l : requests(log, "EXEC"))
    if (sql_of(l) == "SELECT A FROM P WHERE B = ?" && field(l, "first") == "42") bound = true;
  EXPECT_TRUE(bound) << log;
}

// The trace hook takes a plain function with no user pointer, so the lines are gathered in a
// global.
std::vector<std::string> g_lines;
int keep_line(const char* text) {
  g_lines.push_back(text);
  return 0;
}

// Switches tracing on for one session, off, then on for all sessions, and compares the lines
// exactly. The OPEN lines of both sides appear after the attach, and the INSERT is described on
// the reading side although its cursor is a writer's.
TEST(DbsCursor, TraceShowsTheRequestsAndTheBindValues) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "DSQL sql=\"INSERT INTO T (A,B) VALUES (?,?)\" reply params=i4:A,i4:B\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBTRACE", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    dbs_trace_hook = keep_line;
    s->trace = 1;  // this session only
    DBS_CURSOR* k = dbs_open_cursor(s, "INSERT INTO T (A,B) VALUES (?,?)", DBS_WRITER, 0);
    // The bind area already exists after opening, so the values can be set before the prepare. The
    // trace must print them in place of the markers: '1' for the number and (null) for the null
    // text.
    dbs_put_double(k->bind, 0, 0, 1);
    dbs_put_text(k->bind, 1, 0, nullptr);
    dbs_prepare_cursor(k);
    dbc_execute_cursor(k, 0);
    dbc_close_cursor(k, 0);
    s->trace = 0;
    dbs_exec_now(s, "DELETE FROM T", 0, 0);  // not traced
    dbs_trace_flag = 1;                      // every session
    // The forced commit goes to both sides and gives the last two of the 8 lines, one for RD and
    // one for WR.
    dbs_commit(s, DBS_COMMIT_FORCE, 0);
    dbs_trace_flag = 0;
    for (size_t i = 0; i < g_lines.size(); i++) rep.set("line" + std::to_string(i), g_lines[i]);
    rep.set("lines", g_lines.size());
    dbs_trace_hook = nullptr;
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["leaked"], "0");
  EXPECT_EQ(r["lines"], "8") << dump(r);
  EXPECT_TRUE(has_values(r, {{"line0", "DBTRACE(RD:DB1) FNC_HS_OPEN:  "},
                             {"line1", "DBTRACE(RD:DB1) FNC_HS_DSQL:  INSERT INTO T (A,B) VALUES (?,?)"},
                             {"line2", "DBTRACE(WR:DB1) FNC_HS_OPEN:  "},
                             {"line3", "DBTRACE(WR:DB1) FNC_HS_PREP:  INSERT INTO T (A,B) VALUES (?,?)"},
                             {"line4", "DBTRACE(WR:DB1) FNC_HS_EXEC:  INSERT INTO T (A,B) VALUES ('1',(null))"},
                             {"line5", "DBTRACE(WR:DB1) FNC_HS_CLST:  INSERT INTO T (A,B) VALUES (?,?)"},
                             {"line6", "DBTRACE(RD:DB1) FNC_HS_COMM:  "},
                             {"line7", "DBTRACE(WR:DB1) FNC_HS_COMM:  "}}));
}

// ---- in-process: keys and the pool ----

char g_key;
// Comparison for key 2, with 0 meaning equal as in strcmp. Two nulls are equal, and a null never
// equals a text; without this test strcmp would be called on a null pointer.
int by_text(const void* given, const void* mine) {
  if (!given || !mine) return given != mine;
  return std::strcmp(static_cast<const char*>(given), static_cast<const char*>(mine));
}
int g_freed = 0;
// Counts the call and really releases the key, which must come from malloc or strdup.
void count_free(void* p) {
  g_freed++;
  std::free(p);
}

// Checks lookup by key, key 2 and name key, refusal of duplicates, and who frees an owned key. The
// cursors are never prepared here; the test works on the session's list and the text pool.
TEST(DbsCursor, KeysFindCursorsAndRefuseDuplicates) {
  uint32_t h = HISTMBX, m = reply_mbx(0);
  DBS_SESSION* s = dbs_new_session("DB1", &h, &m, 1);
  DBS_SESSION* other = dbs_new_session("DB2", &h, &m, 1);
  ASSERT_TRUE(s && other);
  int binding = 0;
  // Builds cursors that differ only in key 2, so two with the same key 2 count as duplicates.
  auto make = [&](void* key2) {
    DBS_CURSOR* c = dbc_new_cursor("SELECT A FROM T", nullptr, nullptr, 0, DBS_READER);
    c->key = &g_key;
    c->key2 = key2;
    c->namekey = &binding;
    return c;
  };
  DBS_CURSOR* a = make(reinterpret_cast<void*>(intptr_t(7)));   // a variant number as key 2
  EXPECT_EQ(dbs_add_cursor(s, a), 0);
  EXPECT_EQ(dbs_add_cursor(s, a), 0);                            // already there
  EXPECT_EQ(dbs_find_cursor(s, &g_key, reinterpret_cast<void*>(intptr_t(7)), &binding), a);
  // Lookups with a number come before b is added: b compares through by_text, which would treat
  // the number 8 as the address of a string.
  EXPECT_EQ(dbs_find_cursor(s, &g_key, reinterpret_cast<void*>(intptr_t(8)), &binding), nullptr);
  // A cursor belongs to one session at a time; the refusal leaves it in the first, where it is
  // still counted below.
  EXPECT_EQ(dbs_add_cursor(other, a), -1);
  EXPECT_EQ(dbs_get_errcode(), DBE_DBC2SESS);
  EXPECT_EQ(dbs_add_cursor(s, make(reinterpret_cast<void*>(intptr_t(7)))), -1);  // freed by the call
  EXPECT_EQ(dbs_get_errcode(), DBE_DUP_CSR);
  // Key 2 compared through the cursor's own function, and owned by it.
  char* text = strdup("variant-a");
  DBS_CURSOR* b = make(text);
  b->key2_cmp = by_text;
  b->key2_free = count_free;
  b->own = DBC_OWN_KEY2;
  EXPECT_EQ(dbs_add_cursor(s, b), 0);
  // The literal and the strdup copy have different addresses, so a hit proves that by_text was
  // used and not a pointer comparison.
  EXPECT_EQ(dbs_find_cursor(s, &g_key, "variant-a", &binding), b);
  EXPECT_EQ(dbs_find_sql_cursor(s, "SELECT A FROM T"), b);       // the newest first
  // One reference each for a and b; the refused duplicate has given its own back.
  EXPECT_EQ(dbs_name_find("SELECT A FROM T")->refs, 2);
  // Closing and freeing by name key: both go, the owned key with its own free function.
  int elsewhere = 0;
  DBS_CURSOR* c = make(nullptr);
  c->namekey = &elsewhere;
  EXPECT_EQ(dbs_add_cursor(s, c), 0);
  // Both cursors bound to &binding go, whatever their key 2, while c stays because its name key is
  // &elsewhere. Only b owns its key, so g_freed is 1 and not 2.
  EXPECT_EQ(dbs_close_cursors(s, &binding, nullptr, 1), 0);
  EXPECT_EQ(g_freed, 1);
  EXPECT_EQ(s->cursors, c);
  EXPECT_EQ(c->next, nullptr);
  EXPECT_EQ(dbs_name_find("SELECT A FROM T")->refs, 1);
  // Frees c with the session and so drops the last reference, which removes the text from the
  // pool.
  dbs_free_session(s);
  dbs_free_session(other);
  EXPECT_EQ(dbs_name_find("SELECT A FROM T"), nullptr);
}

// Seven references to six different texts. The counts assume an empty pool at the start, so a test
// that leaves a text behind in the same process would break this one.
TEST(DbsCursor, PoolKeepsTextsSortedAndCounted) {
  const char* texts[] = {"b", "a", "c", "a", "ab", "B", ""};
  std::vector<DBS_NAME*> refs;
  for (const char* t : texts) refs.push_back(dbs_name_ref(t));
  EXPECT_EQ(dbs_name_count(), 6);
  EXPECT_EQ(refs[1], refs[3]);
  EXPECT_EQ(refs[1]->refs, 2);
  int at = -1;
  // Byte order: "" < "B" < "a" < "ab" < "b" < "c".
  const char* order[] = {"", "B", "a", "ab", "b", "c"};
  for (int i = 0; i < 6; i++) {
    EXPECT_NE(dbs_name_search(order[i], &at), nullptr);
    EXPECT_EQ(at, i) << order[i];
  }
  EXPECT_EQ(dbs_name_search("aa", &at), nullptr);
  // For a missing text the search returns null but still sets the place where it belongs: "aa"
  // falls between "a" at 2 and "ab" at 3.
  EXPECT_EQ(at, 3);
  // The entry for "a" appears twice in refs and is released twice; it survives the first release,
  // so the second pointer is still valid.
  for (DBS_NAME* e : refs) EXPECT_EQ(dbs_name_unref(e), 0);
  EXPECT_EQ(dbs_name_count(), 0);
  DBS_NAME stray{};
  char t[] = "x";
  stray.text = t;
  // An entry the pool does not hold is refused, which matters here because both the entry and its
  // text live on the stack.
  EXPECT_EQ(dbs_name_unref(&stray), -1);
}

}  // namespace

}  // namespace cursor_test
