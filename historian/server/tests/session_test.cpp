// Handles, sessions and the statement cache: the handle table and the sharing rule (in this
// process), and on the real program the freeing of handles with their objects, statement sharing,
// and the idle limits that close statements and sessions which the next request brings back.
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "hsv_session.h"
#include "rowvault.h"
#include "rv_testing.h"

namespace session_test {

using namespace rvt;

TEST(RowvaultHandles, SlotsRunTagAndErrors)
{
  hsv_handle_free_table();
  const char* err = nullptr;
  EXPECT_EQ(hsv_handle_find(0x00000001u, &err), nullptr);
  EXPECT_STREQ(err, "ERR_HISTORIAN_RESTARTED");

  static char objs[HSV_HANDLE_GROW + 2][8];
  uint32_t h[HSV_HANDLE_GROW + 2];
  h[0] = hsv_handle_new(objs[0]);
  uint16_t run = hsv_handle_run_tag();
  EXPECT_NE(run, 0);
  EXPECT_EQ(h[0], uint32_t(run));
  for (int i = 1; i < 10; i++)
    h[i] = hsv_handle_new(objs[i]);
  EXPECT_EQ(h[9] >> 16, 9u);

  // A freed slot is taken again only once the table is full up to its capacity.
  hsv_handle_free(h[3], objs[3]);
  EXPECT_EQ(hsv_handle_find(h[3], &err), nullptr);
  EXPECT_STREQ(err, "ERR_CORRUPT_HANDLE");
  EXPECT_EQ(hsv_handle_new(objs[10]) >> 16, 10u);
  for (int i = 11; i < HSV_HANDLE_GROW; i++)
    hsv_handle_new(objs[i]);
  EXPECT_EQ(hsv_handle_next_slot(), 3);
  EXPECT_EQ(hsv_handle_new(objs[3]) >> 16, 3u);
  EXPECT_EQ(hsv_handle_new(objs[HSV_HANDLE_GROW]) >> 16, uint32_t(HSV_HANDLE_GROW));

  // Another run's handle, a slot never used, another object: refused or left alone.
  EXPECT_EQ(hsv_handle_find((5u << 16) | uint16_t(run + 1), &err), nullptr);
  EXPECT_STREQ(err, "ERR_HISTORIAN_RESTARTED");
  EXPECT_EQ(hsv_handle_find((9000u << 16) | run, &err), nullptr);
  EXPECT_STREQ(err, "ERR_CORRUPT_HANDLE");
  hsv_handle_free(h[5], objs[6]);
  EXPECT_EQ(hsv_handle_find(h[5], &err), objs[5]);
  hsv_handle_free_table();
}

TEST(RowvaultHandles, TableStopsAtTheLargestSlot)
{
  hsv_handle_free_table();
  static char obj[8];
  uint32_t last = 0;
  for (int i = 0; i < 65536; i++)
    last = hsv_handle_new(obj);
  EXPECT_EQ(last >> 16, 65535u);
  EXPECT_EQ(hsv_handle_new(obj), 0u);
  hsv_handle_free(last, obj);
  EXPECT_EQ(hsv_handle_new(obj) >> 16, 65535u);
  hsv_handle_free_table();
}

TEST(RowvaultCache, SharedNodeNeedsTheSameTextAndEveryDescriptorField)
{
  SVSESS db, other;
  std::memset(&db, 0, sizeof db);
  std::memset(&other, 0, sizeof other);
  HSOPEN s;
  std::memset(&s, 0, sizeof s);
  s.db = &db;
  SVSTMT sv;
  std::memset(&sv, 0, sizeof sv);

  auto area = [](int16_t type, int16_t len, int16_t sub, int16_t disp, int n = 1) {
    SVDA* a = hsv_da_new(n);
    for (int i = 0; i < n; i++)
      a->col[i] = SVCOL{type, len, sub, disp, HSV_MODE_PARAM, 0, nullptr, nullptr, nullptr, {}, 0};
    a->cap = 10;
    return a;
  };
  const char* sql = "INSERT INTO t VALUES (?)";
  PREPSQL* node = hsv_node_new(&db, &sv, sql, 0, area(3, 21, 50, 20), nullptr);
  ASSERT_NE(node, nullptr);

  struct Case {
    const char* what;
    const char* sql;
    SVDA* par;
    SVDA* res;
    SVSESS* db;
    bool found;
  } cases[] = {
      {"the same", sql, area(3, 21, 50, 20), nullptr, &db, true},
      {"another length", sql, area(3, 31, 50, 20), nullptr, &db, false},
      {"another subtype", sql, area(3, 21, 52, 20), nullptr, &db, false},
      {"another display", sql, area(3, 21, 50, 30), nullptr, &db, false},
      {"another type", sql, area(4, 21, 50, 20), nullptr, &db, false},
      {"another column count", sql, area(3, 21, 50, 20, 2), nullptr, &db, false},
      {"with results", sql, area(3, 21, 50, 20), area(2, 8, 51, 0), &db, false},
      {"another text", "INSERT INTO t VALUES (?) ", area(3, 21, 50, 20), nullptr, &db, false},
      {"another database session", sql, area(3, 21, 50, 20), nullptr, &other, false},
  };
  for (const Case& c : cases) {
    s.db = c.db;
    node->idle = 7;
    PREPSQL* got = hsv_find_shared_sql(&s, c.sql, c.par, c.res);
    EXPECT_EQ(got, c.found ? node : nullptr) << c.what;
    if (c.found) {
      EXPECT_EQ(node->idle, 0);
    }
    hsv_da_free(c.par);
    hsv_da_free(c.res);
  }
  node->sv = nullptr;
  hsv_session_free_all();
}

// ---- on the real program ----

namespace {

struct Running : RunningRowvault {
  explicit Running(std::vector<std::string> args = {"-L2"}) : RunningRowvault(write_hist_config, args) {}
};

}  // namespace

TEST(RowvaultSessions, HandlesGoWithTheirObjects)
{
  Running r;
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t st1 = c.prep_handle(s, "INSERT INTO t VALUES (1)");
  uint32_t st2 = c.prep_handle(s, "INSERT INTO t VALUES (2)");

  // A session handle where a statement handle belongs, and the reverse.
  Reply wrong = c.exec(s);
  EXPECT_EQ(wrong.result, HSINVSTMT);
  EXPECT_NE(wrong.text.find("The handle names an object of another kind"), std::string::npos) << wrong.text;
  EXPECT_EQ(c.commit(st1).result, HSINVOPEN);

  // CLOS ends the session's statements with it: their handles name nothing any more.
  EXPECT_EQ(c.close(s).result, HS_SUCCN);
  for (uint32_t st : {st1, st2}) {
    Reply gone = c.exec(st);
    EXPECT_EQ(gone.result, HSINVSTMT);
    EXPECT_NE(gone.text.find("The handle names nothing open"), std::string::npos) << gone.text;
  }
  EXPECT_EQ(c.commit(s).result, HSINVOPEN);

  // A second OPEN of the same client replaces the first session with its statements.
  uint32_t s2 = c.open_handle("HIST");
  uint32_t st3 = c.prep_handle(s2, "INSERT INTO t VALUES (3)");
  uint32_t s3 = c.open_handle("HIST");
  EXPECT_NE(s3, s2);
  EXPECT_EQ(c.commit(s2).result, HSINVOPEN);
  EXPECT_EQ(c.exec(st3).result, HSINVSTMT);
  // New objects take slots again and work.
  uint32_t st4 = c.prep_handle(s3, "INSERT INTO t VALUES (4)");
  EXPECT_EQ(c.exec(st4).result, HS_SUCCN);
  EXPECT_EQ(c.clst(st4).result, HS_SUCCN);
  EXPECT_EQ(c.exec(st4).result, HSINVSTMT);
  EXPECT_EQ(c.commit(s3).result, HS_SUCCN);
  EXPECT_EQ(count_rows(r.app.path("hist.db"), "SELECT COUNT(*) FROM t"), 1);

  // Handles of an earlier run are told apart after a restart.
  EXPECT_EQ(r.rv.stop(r.me), 0);
  ASSERT_TRUE(r.rv.start(r.app, {"-L2"}));
  ASSERT_TRUE(r.rv.wait_status(r.me, 1, "Historian running"));
  Reply old = c.commit(s3);
  EXPECT_EQ(old.result, HSINVOPEN);
  EXPECT_NE(old.text.find("The historian was restarted"), std::string::npos) << old.text;
}

TEST(RowvaultSessions, WritersShareStatementsWithTheSameTextAndColumns)
{
  Running r;
  Client a(r.app, "A", 1), b(r.app, "B", 2), c(r.app, "C", 3), d(r.app, "D", 4);
  uint32_t sa = a.open_handle("HIST");
  ASSERT_EQ(a.exec(a.prep_handle(sa, "CREATE TABLE t (a VARCHAR(30))")).result, HS_SUCCN);
  const std::string sql = "INSERT INTO t VALUES (?)";
  Col text20{3, 21, 50, 20}, text30{3, 31, 50, 30};
  uint32_t pa = a.prep_handle(sa, sql, {text20});
  ASSERT_NE(pa, 0u);
  // Another WRITER of the alias: one database session, so one statement for both.
  uint32_t sb = b.open_handle("HIST");
  uint32_t pb = b.prep_handle(sb, sql, {text20});
  ASSERT_NE(pb, 0u);
  // The same text with a longer column is a statement of its own.
  uint32_t sc = c.open_handle("HIST");
  ASSERT_NE(c.prep_handle(sc, sql, {text30}), 0u);
  // A READER has a database session of its own: nothing to share with.
  uint32_t sd = d.open_handle("HIST", "READER");
  ASSERT_NE(d.prep_handle(sd, sql, {text20}), 0u);
  d.sync();
  std::string log = r.app.log();
  EXPECT_EQ(count_of(log, "SHARING PREPSTMT"), 1) << log;
  EXPECT_EQ(count_of(log, "OPENED PREPSTMT"), 4) << log;

  // Closing one of the sharing statements keeps the statement of the other; the last one closes it.
  EXPECT_EQ(a.clst(pa).result, HS_SUCCN);
  a.sync();
  EXPECT_EQ(count_of(r.app.log(), "CLOSED PREPSTMT"), 0);
  EXPECT_EQ(b.clst(pb).result, HS_SUCCN);
  b.sync();
  EXPECT_EQ(count_of(r.app.log(), "CLOSED PREPSTMT"), 1);
}

TEST(RowvaultSessions, IdleStatementLosesItsCursorAndIsPreparedAgain)
{
  Running r({"-L1"});
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t ins = c.prep_handle(s, "INSERT INTO t VALUES (1)");

  // Used within the limit, the count starts again.
  tick(r.me, r.rv.task(), 10);
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  tick(r.me, r.rv.task(), 10);
  c.sync();
  // The CREATE statement, not used since, is closed; the INSERT is not.
  std::string log = r.app.log();
  EXPECT_TRUE(line_with(log, "LRUCL PREPSTMT (15)", "CREATE TABLE t")) << log;
  EXPECT_FALSE(line_with(log, "LRUCL PREPSTMT", "INSERT INTO t VALUES (1)")) << log;

  tick(r.me, r.rv.task(), 5);
  c.sync();
  log = r.app.log();
  EXPECT_TRUE(line_with(log, "LRUCL PREPSTMT (15)", "INSERT INTO t VALUES (1)")) << log;
  // The next request prepares it again, without the client noticing.
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(r.app.path("hist.db"), "SELECT COUNT(*) FROM t"), 3);
}

TEST(RowvaultSessions, IdleSessionIsClosedAndReconnectedByTheNextRequest)
{
  Running r({"-L1", "-I15", "-i0"});
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t ins = c.prep_handle(s, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  tick(r.me, r.rv.task(), 15);
  c.sync();
  std::string log = r.app.log();
  EXPECT_NE(log.find("LRUCL OPEN (15) CLIENT WRITER"), std::string::npos) << log;
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(r.app.path("hist.db"), "SELECT COUNT(*) FROM t"), 2);
}

}  // namespace session_test

namespace session_test {

// Two clients on one alias share a database session: a failing request of the second is logged
// for the second, whether the first is still on the session or has closed its own since.
TEST(RowvaultSessions, TheLogNamesTheClientWhoseRequestFailedOnASharedSession)
{
  for (bool first_closes : {false, true}) {
    SCOPED_TRACE(first_closes ? "the first client has gone" : "both clients on the session");
    Running r;
    Client a(r.app, "W1CALL", 1), b(r.app, "TLOG", 2);
    uint32_t sb = b.open_handle("HIST");
    ASSERT_EQ(b.exec(b.prep_handle(sb, "CREATE TABLE t (a INTEGER PRIMARY KEY)")).result, HS_SUCCN);
    uint32_t sa = a.open_handle("HIST");
    if (first_closes) {
      EXPECT_EQ(a.close(sa).result, HS_SUCCN);
    }
    uint32_t ins = b.prep_handle(sb, "LOG INTO t (a) VALUES (1)");
    ASSERT_NE(ins, 0u);
    EXPECT_EQ(b.exec(ins).result, HS_SUCCN);
    EXPECT_EQ(b.exec(ins).result, HSDUPLICATE);
    EXPECT_NE(b.prep(sb, "LOG INTO t (nosuch) VALUES (1)").result, HS_SUCCY);
    b.sync();
    std::string log = r.app.log();
    EXPECT_EQ(count_of(log, "for TLOG:"), 2) << log;
    EXPECT_EQ(log.find("for W1CALL:"), std::string::npos) << log;
  }
}

}  // namespace session_test
