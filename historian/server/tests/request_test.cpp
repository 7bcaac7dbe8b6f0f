// The request server against client processes that use the real historian client library: every
// function code gets a well-formed answer, an EXEC of 130000 bytes in parts is joined and
// dispatched once (also with other clients' requests and parts between its parts) and a fetch of
// 390 KB comes back in parts, more waiting requests than the header queue holds, handles of an
// earlier run are refused as such after a restart, a wait on a killed Rowvault ended at once and
// an open refused until it runs again, the key service from a database without key
// table, and a table of malformed requests, each answered without harm to the well-formed
// requests around it.
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hsnames.h"
#include "rv_client.h"
#include "rv_testing.h"

namespace request_test {

using namespace rvt;

namespace {

// A Kvapp with one SQLite alias HIST and Rowvault running with the daily log at level 2.
struct Plant {
  Kvapp app;
  Rowvault rv;
  int16_t me = -1;
  std::string db;

  explicit Plant(std::vector<std::string> args = {"-L2"})
  {
    db = app.path("hist.db");
    write_hist_config(app);
    app.write_ini("[ROWVAULT]\n");
    me = app.task("WATCHER");
    EXPECT_TRUE(rv.start(app, args));
    EXPECT_TRUE(rv.wait_status(me, 1, "Historian running")) << rv.output();
  }
  std::string flag(const std::string& name) const { return app.path(name); }
};

long ms_since(Clock::time_point t0)
{
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

bool wait_file(const std::string& path, int ms)
{
  return eventually([&] { return access(path.c_str(), F_OK) == 0; }, ms);
}

HS_SESSION* open_hist(int16_t task, Report& rep, int mbx = 1)
{
  hs_set_wait_limit(20);
  HS_SESSION* s = hs_open(task, tag(T_MBX, mbx), hist_mbx(), "HIST", "WRITER");
  rep.set("open", s ? 0 : hs_get_status());
  if (!s)
    rep.set("open_text", hs_get_errtext());
  return s;
}

// Runs a statement without parameters.
int run_sql(HS_SESSION* s, const char* sql)
{
  HS_STMT* st = hs_prepare(s, sql, nullptr, nullptr);
  if (!st)
    return hs_get_status();
  int r = hs_execute(st, HS_WAIT);
  hs_close_stmt(st, HS_WAIT);
  return r;
}

// An area of a 32-bit column and a text column of `text` bytes, `rows` rows in use.
HS_DA* wide_rows(int rows, int text)
{
  HS_DA* da = hs_da_new(2);
  da->col[0].type = HS_T_LONG;
  da->col[0].length = 4;
  da->col[1].type = HS_T_TEXT;
  da->col[1].length = int16_t(text + 1);
  da->col[1].code = HS_CODE_TEXT;
  da->col[1].fourth = int16_t(text);
  hs_da_alloc_rows(da, rows);
  for (int r = 0; r < rows; r++) {
    int32_t v = r;
    std::memcpy(da->col[0].data + r * 4, &v, 4);
    da->col[0].ind[r] = 0;
    std::memset(da->col[1].data + r * (text + 1), 'a' + r % 26, size_t(text));
    da->col[1].ind[r] = 0;
  }
  da->used = int16_t(rows);
  return da;
}

}  // namespace

TEST(RowvaultRequests, EveryFunctionCodeGetsAWellFormedAnswer)
{
  Plant p;
  LibClient c(p.app, "ALLCODES", [](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep);
    if (!s)
      return;
    std::string text;
    rep.set("create", run_sql(s, "CREATE TABLE tc (a NUMBER(5), b VARCHAR2(8))"));
    rep.set("3", hs_commit(s, HS_WAIT));
    rep.set("4", raw_request(s, FNC_HS_ROLL, handle_texts(s->handle, {})));
    HS_DA* d = hs_describe_table(s, "tc");
    rep.set("5", d ? 0 : hs_get_status());
    HS_DA *dp = nullptr, *dr = nullptr;
    rep.set("6", hs_describe_sql(s, "SELECT a FROM tc WHERE b = ?", &dp, &dr));
    rep.set("7", raw_request(s, FNC_HS_UNIQ, handle_texts(s->handle, {"tc"})));
    rep.set("8", raw_request(s, FNC_HS_IMMD, handle_texts(s->handle, {"DELETE FROM tc"}), &text));
    rep.set("8_text", text);
    HS_STMT* ins = hs_prepare(s, "INSERT INTO tc VALUES (1, 'x')", nullptr, nullptr);
    rep.set("10", ins ? 0 : hs_get_status());
    rep.set("11", ins ? hs_execute(ins, HS_WAIT) : -9);
    rep.set("9", ins ? hs_close_stmt(ins, HS_WAIT) : -9);
    HS_DA* res = hs_da_new(1);
    res->col[0].type = HS_T_DOUBLE;
    res->col[0].length = 8;
    hs_da_alloc_rows(res, 10);
    HS_STMT* q = hs_prepare(s, "SELECT a FROM tc", nullptr, res);
    if (q && hs_execute(q, HS_WAIT) == 0) {
      int16_t n = hs_fetch(q, 10);
      rep.set("12", n >= 0 ? hs_get_status() : hs_get_status());
      rep.set("12_rows", n);
    } else {
      rep.set("12", hs_get_status());
    }
    rep.set("15", hs_set_id(s, "TC", "K", 100, 1));
    rep.set("13_value", hs_next_id(s, "TC", "K"));
    rep.set("13", hs_get_status());
    rep.set("14_value", hs_read_id(s, "TC", "K"));
    rep.set("14", hs_get_status());
    for (int code : {int(FNC_HS_SHUT), int(FNC_HS_ESMP), int(FNC_HS_FSMP), 0, 23, 999})
      rep.set(std::to_string(code), raw_request(s, code, handle_texts(s->handle, {"x"})));
    rep.set("20", hs_create_schema(s, "NOSUCHSCHEMA", "tx"));
    std::vector<uint8_t> oper;
    for (const char* t : {"HIST", "opertab", "TAGNAME", "T1", ""}) {
      oper.insert(oper.end(), t, t + std::strlen(t));
      oper.push_back(0);
    }
    rep.set("21", raw_request(s, FNC_HS_OPER, oper, &text));
    rep.set("21_text", text);
    std::vector<uint8_t> fltr = handle_texts(q ? q->handle : 0, {});
    fltr.insert(fltr.end(), 4, 0);  // no filter columns, no rows
    rep.set("22", raw_request(s, FNC_HS_FLTR, fltr));
    rep.set("2", hs_close(s));
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.rv.output();
  ASSERT_EQ(r["open"], "0") << dump(r);
  EXPECT_EQ(r["create"], "0") << dump(r);
  // Every code answers as it must; nothing goes unanswered.
  struct Want {
    const char* code;
    std::vector<std::string> results;
  } wants[] = {
      {"2", {"0"}},   {"3", {"0"}},   {"4", {"0"}},   {"5", {"0"}},   {"6", {"0"}},   {"7", {"8"}},
      {"8", {"18"}},  {"9", {"0"}},   {"10", {"0"}},  {"11", {"0"}},  {"12", {"8"}},  {"13", {"0"}},
      {"14", {"0"}},  {"15", {"0"}},  {"16", {"18"}}, {"17", {"18"}}, {"18", {"18"}}, {"0", {"18"}},
      {"23", {"18"}}, {"999", {"18"}}, {"20", {"25"}}, {"21", {"25"}},
  };
  for (const Want& w : wants) {
    std::string got = r[w.code];
    bool ok = false;
    for (const std::string& x : w.results)
      ok = ok || got == x;
    EXPECT_TRUE(ok) << "code " << w.code << " answered " << got << "\n" << dump(r);
  }
  // A filter for a statement that is not registered: answered, whatever the answer.
  EXPECT_GE(std::atoi(r["22"].c_str()), 0) << dump(r);
  EXPECT_LE(std::atoi(r["22"].c_str()), HS_RESULT_LAST) << dump(r);
  EXPECT_EQ(r["13_value"], "101");
  EXPECT_EQ(r["14_value"], "101");
  EXPECT_NE(r["8_text"].find("IMMD(18,0) "), std::string::npos) << r["8_text"];
  EXPECT_NE(r["8_text"].find("Unknown function code 8"), std::string::npos) << r["8_text"];

  // MAXR is never answered; the request after it is.
  Client raw(p.app, "RAWMAXR", 2);
  uint32_t h = raw.open_handle("HIST");
  raw.send(FNC_HS_MAXR, Client::texts(h, true, {"tc"}));
  EXPECT_TRUE(raw.quiet(300));
  EXPECT_EQ(raw.commit(h).result, HS_SUCCN);
  EXPECT_EQ(p.rv.stop(p.me), 0);
}

TEST(RowvaultRequests, LongExecInPartsIsJoinedAndDispatchedOnceBetweenOtherRequests)
{
  Plant p;
  // Two clients send EXECs of 130 rows of 1007 bytes (three parts each) at the same time, while a
  // third sends single requests: each long request is dispatched once with all its rows.
  auto long_exec = [](const char* table) {
    return [table](int16_t task, Report& rep) {
      HS_SESSION* s = open_hist(task, rep);
      if (!s)
        return;
      std::string create = std::string("CREATE TABLE ") + table + " (a NUMBER(10), b VARCHAR2(1000))";
      rep.set("create", run_sql(s, create.c_str()));
      HS_DA* par = wide_rows(130, 1000);
      int32_t size = 0;
      hs_da_row_size(par, &size, nullptr);
      rep.set("body", 6 + 130 * size);
      std::string ins = std::string("INSERT INTO ") + table + " (a, b) VALUES (?, ?)";
      HS_STMT* st = hs_prepare(s, ins.c_str(), par, nullptr);
      rep.set("prep", st ? 0 : hs_get_status());
      for (int i = 0; st && i < 3; i++)
        rep.set("exec" + std::to_string(i), hs_execute(st, HS_WAIT));
      rep.set("commit", hs_commit(s, HS_WAIT));
      // All 390 rows back in one fetch: a reply of about 390 KB, sent in parts and joined.
      HS_DA* res = wide_rows(390, 1000);
      res->used = 0;
      std::string sel = std::string("SELECT a, b FROM ") + table + " ORDER BY a, b";
      HS_STMT* q = hs_prepare(s, sel.c_str(), nullptr, res);
      int n = q && hs_execute(q, HS_WAIT) == 0 ? hs_fetch(q, 390) : -1;
      rep.set("fetched", n);
      int good = 0;
      for (int r = 0; r < n; r++) {
        int32_t a = 0;
        std::memcpy(&a, res->col[0].data + r * 4, 4);
        const char* b = reinterpret_cast<const char*>(res->col[1].data + r * 1001);
        if (a == r / 3 && std::strlen(b) == 1000 && b[0] == 'a' + a % 26 && b[999] == 'a' + a % 26)
          good++;
      }
      rep.set("fetched_good", good);
      hs_close(s);
    };
  };
  LibClient a(p.app, "LONGA", long_exec("biga"));
  LibClient b(p.app, "LONGB", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep, 2);
    if (!s)
      return;
    rep.set("create", run_sql(s, "CREATE TABLE bigb (a NUMBER(10), b VARCHAR2(1000))"));
    HS_DA* par = wide_rows(130, 1000);
    HS_STMT* st = hs_prepare(s, "INSERT INTO bigb (a, b) VALUES (?, ?)", par, nullptr);
    rep.set("prep", st ? 0 : hs_get_status());
    for (int i = 0; st && i < 3; i++)
      rep.set("exec" + std::to_string(i), hs_execute(st, HS_WAIT));
    rep.set("commit", hs_commit(s, HS_WAIT));
    hs_close(s);
  });
  LibClient c(p.app, "SHORTC", [](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep, 3);
    if (!s)
      return;
    int bad = 0;
    for (int i = 0; i < 60; i++)
      if (hs_commit(s, HS_WAIT) != 0)
        bad++;
    rep.set("bad", bad);
    hs_close(s);
  });
  Result ra = a.result(), rb = b.result(), rc = c.result();
  ASSERT_EQ(ra["child"], "done") << dump(ra) << p.rv.output();
  ASSERT_EQ(rb["child"], "done") << dump(rb);
  ASSERT_EQ(rc["child"], "done") << dump(rc);
  EXPECT_GE(std::stol(ra["body"]), 130000);
  EXPECT_EQ(rc["bad"], "0");
  std::string log = p.app.log();
  // Each EXEC came whole: one dispatch with its 130 rows per send.
  EXPECT_EQ(count_of(log, "(LONGA) ROWS 130"), 3) << log;
  EXPECT_EQ(count_of(log, "(LONGB) ROWS 130"), 3) << log;
  EXPECT_EQ(count_of(log, "ROWS 130"), 6) << log;
  for (Result* r : {&ra, &rb}) {
    EXPECT_EQ((*r)["prep"], "0") << dump(*r);
    for (int i = 0; i < 3; i++)
      EXPECT_EQ((*r)["exec" + std::to_string(i)], "0") << dump(*r);
  }
  EXPECT_EQ(ra["fetched"], "390") << dump(ra);
  EXPECT_EQ(ra["fetched_good"], "390") << dump(ra);
  // Every row arrived whole.
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(*) FROM biga WHERE length(b) = 1000"), 390);
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(*) FROM bigb WHERE length(b) = 1000"), 390);
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(DISTINCT a) FROM biga"), 130);
  EXPECT_EQ(log.find("ERR_INVTOUTMBX"), std::string::npos);
  EXPECT_EQ(p.rv.stop(p.me), 0);
}

TEST(RowvaultRequests, HandlesOfAnEarlierRunAreRefusedAsSuch)
{
  Plant p;
  std::string opened = p.flag("opened"), restarted = p.flag("restarted");
  LibClient c(p.app, "OLDHANDLE", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep);
    if (!s)
      return;
    rep.set("create", run_sql(s, "CREATE TABLE r (a NUMBER(5))"));
    HS_STMT* st = hs_prepare(s, "INSERT INTO r VALUES (1)", nullptr, nullptr);
    rep.set("prep", st ? 0 : hs_get_status());
    std::ofstream(opened) << "1";
    if (!wait_file(restarted, 20000)) {
      rep.set("restart", "not seen");
      return;
    }
    rep.set("commit", hs_commit(s, HS_WAIT));
    rep.set("commit_text", hs_get_errtext());
    rep.set("exec", st ? hs_execute(st, HS_WAIT) : -9);
    rep.set("exec_text", hs_get_errtext());
  });
  ASSERT_TRUE(wait_file(opened, 20000)) << dump(c.result(1)) << p.rv.output();
  EXPECT_EQ(p.rv.stop(p.me), 0);
  Rowvault again;
  ASSERT_TRUE(again.start(p.app, {"-L2"}));
  ASSERT_TRUE(again.wait_status(p.me, 1, "Historian running")) << again.output();
  std::ofstream(restarted) << "1";
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["commit"], std::to_string(HSINVOPEN)) << dump(r);
  EXPECT_NE(r["commit_text"].find("restarted"), std::string::npos) << dump(r);
  EXPECT_EQ(r["exec"], std::to_string(HSINVSTMT)) << dump(r);
  EXPECT_NE(r["exec_text"].find("restarted"), std::string::npos) << dump(r);
  EXPECT_EQ(again.stop(p.me), 0);
}

// Rowvault killed while a request of a session waits for it: the wait ends within a second or
// two with a lost link (not after the whole wait limit), and a new open is refused at once while
// no Rowvault runs; once one runs again, the open is served.
TEST(RowvaultRequests, AWaitOnAKilledRowvaultEndsAtOnceAndAnOpenWaitsForItsNextRun)
{
  Plant p;
  std::string opened = p.flag("opened"), held = p.flag("held"), refused = p.flag("refused"),
              restarted = p.flag("restarted");
  LibClient c(p.app, "KILLED", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep);
    if (!s)
      return;
    std::ofstream(opened) << "1";
    if (!wait_file(held, 20000)) {
      rep.set("held", "not seen");
      return;
    }
    auto t0 = Clock::now();
    rep.set("commit", hs_commit(s, HS_WAIT));
    rep.set("commit_ms", ms_since(t0));
    t0 = Clock::now();
    HS_SESSION* again = hs_open(task, tag(T_MBX, 2), hist_mbx(), "HIST", "WRITER");
    rep.set("away", again ? 0 : hs_get_status());
    rep.set("away_ms", ms_since(t0));
    rep.set("away_text", hs_get_errtext());
    std::ofstream(refused) << "1";
    if (!wait_file(restarted, 60000)) {
      rep.set("restart", "not seen");
      return;
    }
    rep.set("back", hs_open(task, tag(T_MBX, 3), hist_mbx(), "HIST", "WRITER") ? 0 : hs_get_status());
  });
  ASSERT_TRUE(wait_file(opened, 20000)) << dump(c.result(1)) << p.rv.output();
  // Held, so that the commit waits in its mailbox; then killed.
  ASSERT_EQ(::kill(p.rv.pid(), SIGSTOP), 0);
  std::ofstream(held) << "1";
  ASSERT_TRUE(eventually(
      [&] {
        uint16_t n = 0;
        return kv_count_mbx(p.me, hist_mbx(), &n) == 0 && n > 0;
      },
      10000));
  p.rv.kill_now();
  ASSERT_TRUE(wait_file(refused, 60000)) << dump(c.result(1));
  Rowvault next;
  ASSERT_TRUE(next.start(p.app, {"-L2"}));
  ASSERT_TRUE(next.wait_status(p.me, 1, "Historian running")) << next.output();
  std::ofstream(restarted) << "1";
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["commit"], std::to_string(HSCONNECT)) << dump(r);
  EXPECT_LT(std::stol(r["commit_ms"]), 3000) << dump(r);
  EXPECT_EQ(r["away"], std::to_string(HSCONNECT)) << dump(r);
  EXPECT_LT(std::stol(r["away_ms"]), 1000) << dump(r);
  EXPECT_NE(r["away_text"].find("no longer runs"), std::string::npos) << dump(r);
  EXPECT_EQ(r["back"], "0") << dump(r);
  EXPECT_EQ(next.stop(p.me), 0);
}

TEST(RowvaultRequests, KeyServiceFromADatabaseWithoutKeyTable)
{
  Plant p;
  LibClient c(p.app, "KEYS", [](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep);
    if (!s)
      return;
    rep.set("next_before", hs_next_id(s, "BATCH", "LINE1"));
    rep.set("next_before_status", hs_get_status());
    rep.set("read_before_status", (hs_read_id(s, "BATCH", "LINE1"), hs_get_status()));
    rep.set("set", hs_set_id(s, "BATCH", "LINE1", 1000, 10));
    rep.set("set_again", hs_set_id(s, "BATCH", "LINE1", 5, 1));
    rep.set("next1", hs_next_id(s, "BATCH", "LINE1"));
    rep.set("next2", hs_next_id(s, "BATCH", "LINE1"));
    rep.set("read", hs_read_id(s, "BATCH", "LINE1"));
    rep.set("other", hs_next_id(s, "BATCH", "LINE2"));
    rep.set("other_status", hs_get_status());
    rep.set("long_key", hs_set_id(s, "BATCH", std::string(80, 'K').c_str(), 1, 1));
    hs_close(s);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r) << p.rv.output();
  EXPECT_EQ(r["next_before"], "0");
  EXPECT_EQ(r["next_before_status"], std::to_string(HSNOTABLE));
  EXPECT_EQ(r["read_before_status"], std::to_string(HSNOTABLE));
  EXPECT_EQ(r["set"], "0");
  EXPECT_EQ(r["set_again"], "0");
  EXPECT_EQ(r["next1"], "1010");
  EXPECT_EQ(r["next2"], "1020");
  EXPECT_EQ(r["read"], "1020");
  EXPECT_EQ(r["other"], "0");
  EXPECT_EQ(r["other_status"], std::to_string(HSENDOFFETCH));
  EXPECT_EQ(r["long_key"], std::to_string(HSDBERROR));
  EXPECT_EQ(p.rv.stop(p.me), 0);
  // The database's failures are in the daily log under the request that met them.
  std::string log = p.app.log();
  EXPECT_TRUE(line_with(log, "NXID for KEYS:", "")) << log;
  EXPECT_NE(log.find("(osql3_oparse)"), std::string::npos) << log;
  EXPECT_EQ(count_rows(p.db, "SELECT cur_val FROM serial_table WHERE key_ref = 'LINE1'"), 1020);
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(*) FROM serial_table"), 1);
}

namespace {

std::vector<uint8_t> part(uint32_t to_come, uint32_t total, uint32_t data, uint8_t fill = 'p')
{
  std::vector<uint8_t> b;
  Client::put32(b, to_come);
  Client::put32(b, total);
  b.insert(b.end(), data, fill);
  return b;
}

}  // namespace

TEST(RowvaultRequests, MalformedRequestsAreAnsweredAndHarmNothingAround)
{
  Plant p;
  Client cli(p.app, "RAWBAD", 1);
  uint32_t s = cli.open_handle("HIST");
  ASSERT_NE(s, 0u);
  ASSERT_EQ(cli.exec(cli.prep_handle(s, "CREATE TABLE good (a NUMBER(5))")).result, HS_SUCCN);
  uint32_t good = cli.prep_handle(s, "INSERT INTO good VALUES (1)");
  ASSERT_NE(good, 0u);
  // The statement's handle in an EXEC body of parts: to the server these are the bytes after the
  // part prefix, so a whole request is handle, row count 0, then filler.
  std::vector<uint8_t> whole;
  Client::put32(whole, good);
  Client::put16(whole, 0);
  whole.resize(130000, 'w');
  auto good_part = [&](uint32_t i) {
    std::vector<uint8_t> out(HS_PART_MSG);
    uint32_t n = hs_part_build(whole.data(), uint32_t(whole.size()), i, out.data());
    out.resize(n);
    return out;
  };

  struct Msg {
    int fnc;
    std::vector<uint8_t> body;
  };
  struct Case {
    const char* what;
    std::vector<Msg> msgs;   // sent in order with one request id
    int result;              // the one answer expected, -1 none
    int inserted;            // rows the case itself inserts
  };
  std::vector<uint8_t> not_ended = {'K', 'V', 'H', 'O', 'M', 'E', 0, 'H', 'I', 'S', 'T'};
  std::vector<uint8_t> prep_short = Client::texts(s, true, {});
  Client::put32(prep_short, 1);
  for (const char* t : {"SELECT a FROM good", "RAWBAD"})
    prep_short.insert(prep_short.end(), t, t + std::strlen(t) + 1);
  Client::put16(prep_short, 10);
  Client::put16(prep_short, 900);  // 900 descriptors announced, none sent
  std::vector<Case> cases = {
      {"empty OPEN", {{FNC_HS_OPEN, {}}}, HSUNKNOWN, 0},
      {"OPEN texts not ended", {{FNC_HS_OPEN, not_ended}}, HSUNKNOWN, 0},
      {"COMM shorter than a handle", {{FNC_HS_COMM, {1, 2}}}, HSUNKNOWN, 0},
      {"PREP announcing descriptors it lacks", {{FNC_HS_PREP, prep_short}}, HSUNKNOWN, 0},
      {"unknown codes", {{0, Client::texts(s, true, {})}}, HSUNKNOWN, 0},
      {"code 8", {{FNC_HS_IMMD, Client::texts(s, true, {"DELETE FROM good"})}}, HSUNKNOWN, 0},
      {"code above the last", {{4000, Client::texts(s, true, {})}}, HSUNKNOWN, 0},
      {"statement handle for a session code", {{FNC_HS_COMM, Client::texts(good, true, {})}}, HSINVOPEN, 0},
      {"session handle for a statement code", {{FNC_HS_EXEC, {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16),
                                                              uint8_t(s >> 24), 0, 0}}},
       HSINVSTMT, 0},
      {"handle naming nothing", {{FNC_HS_COMM, Client::texts(0x7FFF0000u | (s & 0xFFFF), true, {})}}, HSINVOPEN, 0},
      {"first part with a forged total", {{FNC_HS_EXEC, part(0, 0xFFFFFFF0u, HS_PART_DATA)}}, HSINVTOUTMBX, 0},
      {"first part with a count that does not fit its total",
       {{FNC_HS_EXEC, part(7, 130000, HS_PART_DATA)}}, HSINVTOUTMBX, 0},
      {"second part out of sequence", {{FNC_HS_EXEC, good_part(0)}, {FNC_HS_EXEC, part(5, 130000, HS_PART_DATA)}},
       HSINVTOUTMBX, 0},
      {"second part with another total", {{FNC_HS_EXEC, good_part(0)}, {FNC_HS_EXEC, part(1, 130001, HS_PART_DATA)}},
       HSINVTOUTMBX, 0},
      {"last part longer than the rest",
       {{FNC_HS_EXEC, good_part(0)}, {FNC_HS_EXEC, good_part(1)}, {FNC_HS_EXEC, part(0, 130000, 10001)}},
       HSINVTOUTMBX, 0},
      {"final part on its own", {{FNC_HS_EXEC, part(0, 130000, 100)}}, HSINVTOUTMBX, 0},
      {"well-formed parts", {{FNC_HS_EXEC, good_part(0)}, {FNC_HS_EXEC, good_part(1)}, {FNC_HS_EXEC, good_part(2)}},
       HS_SUCCN, 1},
      {"table name with a second statement", {{FNC_HS_DESC, Client::texts(s, true, {"good; DROP TABLE good"})}}, -2,
       0},
      {"SQL with a second statement", {{FNC_HS_DSQL, Client::texts(s, true, {"SELECT 1 FROM good; DROP TABLE good"})}},
       -2, 0},
      {"key reference without its end", {{FNC_HS_NXID, {uint8_t(s), uint8_t(s >> 8), uint8_t(s >> 16),
                                                        uint8_t(s >> 24), 'T', 0, 'K'}}},
       HSUNKNOWN, 0},
  };
  int expected_rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Another client's part in the middle of each case's messages changes nothing for either.
    uint32_t id = 0;
    for (size_t i = 0; i < c.msgs.size(); i++) {
      if (i == 0) {
        id = cli.send(c.msgs[i].fnc, c.msgs[i].body);
        continue;
      }
      MBXMSG m;
      std::vector<uint8_t> copy = c.msgs[i].body;
      hs_header(&m, copy.data(), uint16_t(copy.size()), cli.reply_mbx(), uint16_t(c.msgs[i].fnc), id);
      m.SrcTsk = cli.task();
      ASSERT_EQ(kv_write_mbx(cli.task(), hist_mbx(), &m), 0);
    }
    Reply r = cli.wait(id, 10000);
    if (c.result == -2) {
      EXPECT_GT(r.result, 1) << r.text;
      EXPECT_NE(r.result, -1) << "no answer";
    } else {
      EXPECT_EQ(r.result, c.result) << r.text;
    }
    if (r.result > 1) {
      // A failure's text begins with the code's name, the result and the database code.
      EXPECT_NE(r.text.find("(" + std::to_string(r.result) + ","), std::string::npos) << r.text;
    }
    EXPECT_TRUE(cli.quiet(20)) << "a second answer";
    expected_rows += c.inserted;
    // The well-formed request behind it is served.
    EXPECT_EQ(cli.exec(good).result, HS_SUCCN);
    expected_rows++;
  }
  EXPECT_EQ(cli.commit(s).result, HS_SUCCN);
  EXPECT_EQ(p.rv.stop(p.me), 0);
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(*) FROM good"), expected_rows);
}

TEST(RowvaultRequests, ManyWaitingRequestsOnTwoMailboxesAreEachAnsweredOnce)
{
  Kvapp app;
  std::string db = app.path("hist.db");
  Config c = hist_config(app);
  uint32_t second = tag(T_MBX, 7);
  c.mailboxes = {hist_mbx(), second};
  app.write_config(c);
  app.write_ini("[ROWVAULT]\n");
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << rv.output();
  Client cli(app, "MANY", 1);
  uint32_t s = cli.open_handle("HIST");
  ASSERT_NE(s, 0u);

  // While Rowvault is held, 160 requests wait in the first mailbox and 90 in the second: more than
  // the header queue holds, so it is filled again and again, from both mailboxes.
  ASSERT_EQ(::kill(rv.pid(), SIGSTOP), 0);
  std::vector<uint8_t> body = Client::texts(s, true, {});
  const int n1 = 160, n2 = 90;
  for (int i = 0; i < n1 + n2; i++) {
    MBXMSG m;
    std::vector<uint8_t> copy = body;
    hs_header(&m, copy.data(), uint16_t(copy.size()), cli.reply_mbx(), FNC_HS_COMM, hs_msgid(7, i));
    m.SrcTsk = cli.task();
    ASSERT_EQ(kv_write_mbx(cli.task(), i < n1 ? hist_mbx() : second, &m), 0) << i;
  }
  ASSERT_EQ(::kill(rv.pid(), SIGCONT), 0);

  std::vector<int> seen(n1 + n2, 0);
  int got = 0, bad = 0;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (got < n1 + n2 && Clock::now() < end) {
    std::vector<uint8_t> buf(KV_MAXBODY);
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = buf.data();
    m.size = uint16_t(buf.size());
    if (kv_read_mbx(cli.task(), cli.reply_mbx(), &m, 0) != 0) {
      sleep_ms(2);
      continue;
    }
    int slot = hs_msgid_slot(m.User2);
    if (hs_msgid_session(m.User2) != 7 || slot < 0 || slot >= n1 + n2 || m.User1 != HS_SUCCN)
      bad++;
    else
      seen[size_t(slot)]++;
    got++;
  }
  EXPECT_EQ(got, n1 + n2);
  EXPECT_EQ(bad, 0);
  for (int i = 0; i < n1 + n2; i++)
    EXPECT_EQ(seen[size_t(i)], 1) << "request " << i;
  EXPECT_TRUE(cli.quiet(50));
  EXPECT_EQ(rv.stop(me), 0);
}

// A reply lists at most 9999 failed rows: how many more failed is written to the daily log.
TEST(RowvaultRequests, FailedRowsBeyondTheReplyListAreCounted)
{
  Plant p;
  LibClient c(p.app, "MANYFAIL", [&](int16_t task, Report& rep) {
    HS_SESSION* s = open_hist(task, rep);
    if (!s)
      return;
    rep.set("create", run_sql(s, "CREATE TABLE mf (a INTEGER CHECK (a < 0), b VARCHAR(1))"));
    HS_DA* par = wide_rows(10005, 1);
    HS_STMT* st = hs_prepare(s, "INSERT INTO mf (a, b) VALUES (?, ?)", par, nullptr);
    rep.set("prep", st ? 0 : hs_get_status());
    rep.set("exec", st ? hs_execute(st, HS_WAIT) : -9);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_EQ(r["create"], "0") << dump(r);
  EXPECT_EQ(r["prep"], "0") << dump(r);
  EXPECT_NE(r["exec"], "0") << dump(r);
  EXPECT_TRUE(eventually([&] { return p.app.log().find("More rows failed than a reply lists: 6") != std::string::npos; }, 10000))
      << p.app.log();
  EXPECT_EQ(count_rows(p.db, "SELECT COUNT(*) FROM mf"), 0);
  EXPECT_EQ(p.rv.stop(p.me), 0);
}

}  // namespace request_test
