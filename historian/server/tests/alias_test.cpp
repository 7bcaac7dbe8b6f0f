// Database aliases: the state machine (in this process, on a real kernel application), alias
// equivalence and session sharing, and on the real program the control tag, the alias status and
// message tags, the logon tags and the automatic reconnection after the database went away.
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include "hsv_alias.h"
#include "hsv_session.h"
#include "rowvault.h"
#include "rv_testing.h"

namespace alias_test {

using namespace rvt;

namespace {

// Rowvault's process-wide task, registered in the test application.
struct InProcess {
  Kvapp app;
  int16_t task;
  InProcess()
  {
    hsv_set_defaults();
    task = app.task("ROWVAULT");
    hsv.task = task;
    hsv.registered = 1;
  }
  ~InProcess() { hsv.registered = 0; }
};

HSV_ALIASREC make_rec(const char* name, const char* user, const char* pwd, const char* conn)
{
  uint8_t raw[256] = {};
  for (int i = 0; i < 24; i++)
    raw[i] = 0xFF;
  std::strncpy(reinterpret_cast<char*>(raw + 24), name, 31);
  std::strncpy(reinterpret_cast<char*>(raw + 56), user, 31);
  std::strncpy(reinterpret_cast<char*>(raw + 88), pwd, 31);
  std::strncpy(reinterpret_cast<char*>(raw + 120), conn, 135);
  HSV_ALIASREC r;
  hsv_alias_decode(raw, &r);
  return r;
}

}  // namespace

TEST(RowvaultAlias, StateMachineAcceptsAndRefusesAsItsTableSays)
{
  InProcess ip;
  HSV_ALIASREC rec = make_rec("A", "u", "p", "c");
  DBALIAS a;
  std::memset(&a, 0, sizeof a);
  std::strcpy(a.name, "A");
  a.rec = &rec;
  a.status_tag = tag(T_STAT, 1);
  a.ctrl_tag = a.msg_tag = NOTAG;

  // -1: refused (nothing written); otherwise the state afterwards. "same" marks a request that is
  // accepted without any change or write.
  const int R = -1;
  const int same = -2;
  struct Case {
    int from, sessions;
    int to[5];   // result state for the wanted states 0..4
  } cases[] = {
      {DBINACTIVE, 0, {0, R, 2, same, R}},
      {DBACTIVE, 1, {R, 1, same, 3, 4}},
      {DBCONNECTING, 0, {0, 1, 2, R, 4}},
      {DBCONNECTING, 1, {R, 1, 2, R, 4}},
      {DBDISCONNECTING, 1, {0, R, R, 3, R}},
      {DBFATALERROR, 1, {R, R, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    for (int w = 0; w <= 4; w++) {
      SCOPED_TRACE("from " + std::to_string(c.from) + " to " + std::to_string(w));
      a.state = c.from;
      a.sessions = c.sessions;
      write_int(ip.task, a.status_tag, 999);
      int r = hsv_alias_set_state(&a, w);
      if (c.to[w] == R) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(a.state, c.from);
        EXPECT_EQ(read_int(ip.task, a.status_tag), 999);
      } else if (c.to[w] == same) {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(a.state, c.from);
        EXPECT_EQ(read_int(ip.task, a.status_tag), 999);
      } else {
        EXPECT_EQ(r, 0);
        EXPECT_EQ(a.state, c.to[w]);
        EXPECT_EQ(read_int(ip.task, a.status_tag), hsv_state_value(c.to[w]));
      }
    }
  }
}

// Texts longer than the 120 characters of the tags: the alias message tag and the task's message
// tag hold the whole text when it fits, else a cut at a word that keeps the file, tag or
// placeholder the text names.
TEST(RowvaultAlias, LongTextsAreCutAtTheTagsLengthAtAWordKeepingTheirNames)
{
  InProcess ip;
  hsv.msg_tag = tag(T_TEXT, 4);
  hsv.status_tag = tag(T_STAT, 4);
  HSV_ALIASREC rec = make_rec("A", "u", "p", "c");
  DBALIAS a;
  std::memset(&a, 0, sizeof a);
  a.rec = &rec;
  a.msg_tag = tag(T_TEXT, 3);
  const std::string file = "/var/lib/korvane/plants/north-hall/line-4/database/history.db";
  struct Case {
    std::string text;
    std::string kept;  // what the tag must show at its end ("" when the text fits whole)
  } cases[] = {
      {"ORA-01653: unable to extend table (SQLite: database or disk is full; the open transaction was rolled back)",
       ""},
      {"ORA-12541: TNS:no listener (PostgreSQL: connection to server on socket failed: Connection refused; is "
       "the server running there and accepting connections?)",
       ""},
      {"the database file cannot be opened for writing because it lies on a file system mounted read-only: " + file,
       file},
      {"Row 2 of the alias table: the status tag names no tag of the application, so the alias state is not "
       "shown: STAT:17",
       "STAT:17"},
      {"Row 3 of the alias table: the connect text is still the installation's placeholder, to be replaced by "
       "the plant's own: %KVSQL_CONNECT%",
       "%KVSQL_CONNECT%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    hsv_alias_message(&a, 1653, c.text.c_str());
    hsv_status(c.text.c_str(), HSV_ST_ERROR);
    std::string whole_alias = "ROWVAULT 1653: " + c.text;
    for (const auto& [t, whole] : {std::pair{read_text(ip.task, a.msg_tag), whole_alias},
                                   std::pair{read_text(ip.task, hsv.msg_tag), c.text}}) {
      if (whole.size() <= 120) {
        EXPECT_EQ(t, whole);
        continue;
      }
      EXPECT_LE(t.size(), 120u) << t;
      EXPECT_GE(t.size(), 60u) << t;
      if (c.kept.empty()) {
        // Cut at a word: what it shows is the beginning of the text up to a blank, and marked.
        ASSERT_GE(t.size(), 4u);
        EXPECT_EQ(t.substr(t.size() - 4), " ...") << t;
        std::string head = t.substr(0, t.size() - 4);
        EXPECT_EQ(whole.rfind(head, 0), 0u) << t;
        EXPECT_EQ(whole[head.size()], ' ') << t;
      } else {
        EXPECT_EQ(t.substr(t.size() - c.kept.size()), c.kept) << t;
        size_t mark = t.find(" ... ");
        ASSERT_NE(mark, std::string::npos) << t;
        EXPECT_EQ(whole.rfind(t.substr(0, mark), 0), 0u) << t;
        EXPECT_EQ(whole[mark], ' ') << t;
      }
    }
  }
  hsv.msg_tag = KV_NOTAG;
  hsv.status_tag = KV_NOTAG;
}

TEST(RowvaultAlias, MessageTagByItsKind)
{
  InProcess ip;
  HSV_ALIASREC rec = make_rec("A", "u", "p", "c");
  DBALIAS a;
  std::memset(&a, 0, sizeof a);
  a.rec = &rec;
  a.msg_tag = tag(T_TEXT, 3);
  hsv_alias_message(&a, 3114, "ORA-03114: not connected to ORACLE and a very long text that goes on and on and on");
  std::string t = read_text(ip.task, a.msg_tag);
  // The tag holds 120 characters: the whole text.
  EXPECT_EQ(t, "ROWVAULT 3114: ORA-03114: not connected to ORACLE and a very long text that goes on and on and on");
  hsv_alias_message(&a, 0, "ignored");
  EXPECT_EQ(read_text(ip.task, a.msg_tag), "");
  a.msg_tag = tag(T_LONG, 1);
  hsv_alias_message(&a, -3114, "lost");
  KV_VALUE v;
  uint32_t lt = tag(T_LONG, 1);
  ASSERT_EQ(kv_read(ip.task, &lt, 1, &v), 0);
  EXPECT_EQ(v.l, -3114);
}

TEST(RowvaultAlias, EquivalenceNeedsTheWholeLogon)
{
  InProcess ip;
  HSV_ALIASREC ra = make_rec("A", "kv", "right", "/db/h.db");
  HSV_ALIASREC rb = make_rec("B", "kv", "right", "/db/h.db");
  HSV_ALIASREC rc = make_rec("C", "kv", "wrong", "/db/h.db");
  HSV_ALIASREC rd = make_rec("D", "kv", "right", "/db/other.db");
  DBALIAS al[4];
  std::memset(al, 0, sizeof al);
  HSV_ALIASREC* recs[] = {&ra, &rb, &rc, &rd};
  for (int i = 0; i < 4; i++) {
    std::strcpy(al[i].name, recs[i]->name);
    al[i].rec = recs[i];
    al[i].status_tag = al[i].ctrl_tag = al[i].msg_tag = NOTAG;
    al[i].next = i < 3 ? &al[i + 1] : nullptr;
  }
  hsv_aliases = &al[0];
  struct Case {
    const char *x, *y;
    int want;
  } cases[] = {
      {"A", "a", 0},   // the same alias by name, whatever the case
      {"A", "B", 0},   // the same whole logon
      {"A", "C", -1},  // another password: never one session
      {"A", "D", -1},  // another database
      {"A", "NONE", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hsv_alias_equivalent(c.x, c.y), c.want) << c.x << " " << c.y;

  // Sharing on OPEN: a WRITER session of A shares its database session with a WRITER of B only.
  SVSESS db;
  std::memset(&db, 0, sizeof db);
  HSOPEN wa;
  std::memset(&wa, 0, sizeof wa);
  std::strcpy(wa.mode, "WRITER");
  wa.alias = &al[0];
  wa.db = &db;
  hsv_sessions = &wa;
  HSOPEN probe;
  std::memset(&probe, 0, sizeof probe);
  std::strcpy(probe.mode, "writer");
  for (int i = 1; i < 4; i++) {
    probe.alias = &al[i];
    EXPECT_EQ(hsv_session_shared_db(&probe), i == 1 ? &db : nullptr) << al[i].name;
  }
  std::strcpy(wa.mode, "READER");
  probe.alias = &al[1];
  EXPECT_EQ(hsv_session_shared_db(&probe), nullptr);
  hsv_sessions = nullptr;
  hsv_aliases = nullptr;
}

// ---- on the real program ----

namespace {

struct Running : RunningRowvault {
  explicit Running(const Config& c, std::vector<std::string> args = {"-L2"}, const char* ini = "[ROWVAULT]\n")
      : RunningRowvault([&](Kvapp& app) { app.write_config(c); }, args, ini)
  {
  }
  Running(std::function<Config(Kvapp&)> make, std::vector<std::string> args = {"-L2"})
      : RunningRowvault([&](Kvapp& app) { app.write_config(make(app)); }, args)
  {
  }
};

Config controlled(Kvapp& app)
{
  Config c = hist_config(app);
  c.aliases[0].ctrl = tag(T_CTRL, 1);
  c.aliases[0].status = tag(T_STAT, 1);
  c.aliases[0].msg = tag(T_TEXT, 1);
  return c;
}

}  // namespace

TEST(RowvaultAlias, ControlTagDrivesTheStateMachine)
{
  Running r(controlled);
  Client c(r.app, "CLIENT", 1);
  uint32_t ctrl = tag(T_CTRL, 1), st = tag(T_STAT, 1);
  auto status_is = [&](int v) { return eventually([&] { return read_int(r.me, st) == v; }); };
  auto control = [&](int16_t v) {
    write_int(r.me, ctrl, v);
    c.sync();
  };
  EXPECT_EQ(read_int(r.me, st), 0);

  // Without sessions: disabled refuses OPEN; enabled again stays inactive.
  control(1);
  EXPECT_EQ(c.open("HIST").result, HSDISABLED);
  control(0);
  EXPECT_EQ(read_int(r.me, st), 0);
  EXPECT_EQ(read_text(r.me, rv_msg()), "Alias HIST inactive");

  uint32_t s = c.open_handle("HIST");
  ASSERT_TRUE(status_is(10));
  uint32_t create = c.prep_handle(s, "CREATE TABLE t (a INTEGER)");
  ASSERT_EQ(c.exec(create).result, HS_SUCCN);
  uint32_t ins = c.prep_handle(s, "INSERT INTO t VALUES (1)");
  ASSERT_EQ(c.exec(ins).result, HS_SUCCN);

  // Every value that shows the alias inactive disables its sessions, and 0 brings them back.
  for (int16_t off : {1, 2, -1}) {
    SCOPED_TRACE(off);
    control(off);
    EXPECT_TRUE(status_is(0));
    EXPECT_EQ(read_text(r.me, rv_msg()), "Alias HIST inactive");
    EXPECT_EQ(c.commit(s).result, HSDISABLED);
    EXPECT_EQ(c.exec(ins).result, HSDISABLED);
    control(0);
    EXPECT_TRUE(status_is(10));
    EXPECT_EQ(read_text(r.me, rv_msg()), "Alias HIST active");
    EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
    EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  }
  // A second non-zero value changes nothing.
  control(1);
  control(2);
  EXPECT_EQ(c.commit(s).result, HSDISABLED);
  control(0);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(r.app.path("hist.db"), "SELECT COUNT(*) FROM t"), 4);

  // The last session closed: inactive.
  EXPECT_EQ(c.close(s).result, HS_SUCCN);
  EXPECT_TRUE(status_is(0));
  std::string log = r.app.log();
  EXPECT_NE(log.find("Alias HIST active"), std::string::npos) << log;
  EXPECT_NE(log.find("Alias HIST inactive"), std::string::npos) << log;
}

namespace {

// The alias `a` with the status tag STAT:1 and the message tag TEXT:1, and beside it the alias
// `second` on the same logon with STAT:2 and the message tag `msg`.
Config with_second(Alias a, const char* second, uint32_t msg)
{
  a.status = tag(T_STAT, 1);
  a.msg = tag(T_TEXT, 1);
  Alias b = a;
  b.name = second;
  b.status = tag(T_STAT, 2);
  b.msg = msg;
  Config c;
  c.aliases = {a, b};
  return c;
}

}  // namespace

TEST(RowvaultAlias, LogonFailureShowsInTheAliasTagsWithoutThePassword)
{
  const std::string pwd = "Zq7-secret-Pw";
  Running r([&](Kvapp& app) {
    Alias a;
    a.name = "BROKEN";
    a.conn = app.path("no/such/dir/hist.db");
    a.pwd = pwd;
    return with_second(a, "COUNTED", tag(T_LONG, 0));
  }, {"-L3", "-V3", "-E1"});
  Client c(r.app, "CLIENT", 1);
  Reply rep = c.open("BROKEN");
  EXPECT_EQ(rep.result, HSDBERROR);
  EXPECT_EQ(rep.dbcode, 12154u) << rep.text;
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 110);
  std::string m = read_text(r.me, tag(T_TEXT, 1));
  EXPECT_EQ(m.rfind("ROWVAULT 12154: ", 0), 0u) << m;
  EXPECT_EQ(c.open("COUNTED").result, HSDBERROR);
  KV_VALUE v;
  uint32_t lt = tag(T_LONG, 0);
  ASSERT_EQ(kv_read(r.me, &lt, 1, &v), 0);
  EXPECT_EQ(v.l, 12154);

  // Nowhere a password: not in the reply, the tags, the log or the console.
  EXPECT_EQ(rep.text.find(pwd), std::string::npos) << rep.text;
  EXPECT_EQ(m.find(pwd), std::string::npos);
  EXPECT_EQ(read_text(r.me, rv_msg()).find(pwd), std::string::npos);
  EXPECT_EQ(r.rv.stop(r.me), 0);
  EXPECT_EQ(r.app.log().find(pwd), std::string::npos) << r.app.log();
  EXPECT_EQ(r.rv.output().find(pwd), std::string::npos) << r.rv.output();
  EXPECT_NE(r.app.log().find("ERROR: OPEN(17,12154)"), std::string::npos) << r.app.log();
}

TEST(RowvaultAlias, LogonTagsReplaceTheRecordTexts)
{
  uint32_t conn_tag = tag(T_TEXT, 5);
  Running r([&](Kvapp& app) {
    Config c;
    Alias a;
    a.name = "TAGGED";
    a.conn = app.path("missing/dir/x.db");
    a.conn_tag = conn_tag;
    // A tag that holds no text leaves the record's text.
    Alias b;
    b.name = "UNTAGGED";
    b.conn = app.path("b.db");
    b.conn_tag = tag(T_MBX, 6);
    c.aliases = {a, b};
    return c;
  });
  Client c(r.app, "CLIENT", 1);
  // The tag is read at each OPEN: empty, the record's bad path is used.
  EXPECT_EQ(c.open("TAGGED").result, HSDBERROR);
  write_text(r.me, conn_tag, r.app.path("tagged.db"));
  EXPECT_EQ(c.open("TAGGED").result, HS_SUCCY);
  EXPECT_TRUE(fs::exists(r.app.path("tagged.db")));
  Client c2(r.app, "CLIENT2", 2);
  EXPECT_EQ(c2.open("UNTAGGED").result, HS_SUCCY);
  EXPECT_TRUE(fs::exists(r.app.path("b.db")));
}

namespace {

// The database files of SQLite in WAL mode.
const char* const kDbFiles[] = {"", "-wal"};

void move_db(const std::string& from, const std::string& to)
{
  for (const char* sfx : kDbFiles) {
    std::error_code ec;
    fs::copy_file(from + sfx, to + sfx, fs::copy_options::overwrite_existing, ec);
  }
  for (const char* sfx : {"", "-wal", "-shm"})
    fs::remove(from + sfx);
}

Config reconnecting(Kvapp& app)
{
  fs::create_directories(app.path("db"));
  Alias a;
  a.name = "HIST";
  a.conn = app.path("db/hist.db");
  // A second alias on the same logon: its WRITER session shares the database session.
  return with_second(a, "SAME", tag(T_TEXT, 2));
}

}  // namespace

TEST(RowvaultAlias, ReconnectsAfterTheDatabaseFileWasRemovedAndRestored)
{
  Running r(reconnecting);
  std::string db = r.app.path("db/hist.db");
  Client c(r.app, "CLIENT", 1);
  Client other(r.app, "OTHER", 2);
  uint32_t s = c.open_handle("HIST");
  uint32_t s2 = other.open_handle("SAME");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t ins1 = c.prep_handle(s, "INSERT INTO t VALUES (1)");
  uint32_t ins2 = c.prep_handle(s, "INSERT INTO t VALUES (2)");
  uint32_t ins3 = c.prep_handle(s, "INSERT INTO t VALUES (3)");
  uint32_t ins4 = other.prep_handle(s2, "INSERT INTO t VALUES (4)");
  ASSERT_EQ(c.exec(ins1).result, HS_SUCCN);
  ASSERT_EQ(c.commit(s).result, HS_SUCCN);

  // The database goes away: the request fails and the alias shows the lost connection.
  move_db(db, r.app.path("saved.db"));
  Reply lost = c.exec(ins2);
  EXPECT_EQ(lost.result, HSDBERROR) << lost.text;
  EXPECT_EQ(int32_t(lost.dbcode), -3114) << lost.text;
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 110);
  EXPECT_EQ(read_text(r.me, tag(T_TEXT, 1)).rfind("ROWVAULT -3114: ", 0), 0u) << read_text(r.me, tag(T_TEXT, 1));

  // It comes back: the next request reconnects the alias, and the alias sharing its database
  // session with it, and prepares the statements again.
  move_db(r.app.path("saved.db"), db);
  EXPECT_EQ(c.exec(ins3).result, HS_SUCCN);
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 10);
  // Serving again: the alias's message and the historian's say so, not the failure that is over.
  EXPECT_EQ(read_text(r.me, tag(T_TEXT, 1)), "Alias HIST active");
  EXPECT_EQ(read_text(r.me, rv_msg()), "Alias HIST active");
  EXPECT_EQ(other.exec(ins4).result, HS_SUCCN);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM t WHERE a = 2"), 0);

  EXPECT_EQ(r.rv.stop(r.me), 0);
  std::string log = r.app.log();
  EXPECT_NE(log.find("HISTORIAN: BEGIN: Reconnect alias HIST(0)"), std::string::npos) << log;
  EXPECT_NE(log.find("HISTORIAN: Disable equivalent alias SAME(0)"), std::string::npos) << log;
  EXPECT_NE(log.find("HISTORIAN: Enabled alias HIST(0)"), std::string::npos) << log;
  EXPECT_NE(log.find("HISTORIAN: END: Reconnect HIST(0)"), std::string::npos) << log;
}

TEST(RowvaultAlias, ReconnectsOnceTheDatabaseIsBackEvenAfterAFailedAttempt)
{
  Running r(reconnecting);
  std::string dir = r.app.path("db");
  Client c(r.app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_EQ(c.exec(c.prep_handle(s, "CREATE TABLE t (a INTEGER)")).result, HS_SUCCN);
  uint32_t ins = c.prep_handle(s, "INSERT INTO t VALUES (1)");
  ASSERT_EQ(c.commit(s).result, HS_SUCCN);

  fs::rename(dir, r.app.path("away"));
  EXPECT_EQ(c.exec(ins).result, HSDBERROR);
  // Still gone: the reconnection fails and is answered once.
  Reply again = c.exec(ins);
  EXPECT_EQ(again.result, HSDBERROR) << again.text;
  EXPECT_TRUE(c.quiet(100));
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 110);

  fs::rename(r.app.path("away"), dir);
  EXPECT_EQ(c.exec(ins).result, HS_SUCCN);
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 10);
  EXPECT_EQ(c.commit(s).result, HS_SUCCN);
  EXPECT_EQ(count_rows(dir + "/hist.db", "SELECT COUNT(*) FROM t"), 1);
}

namespace {

// The value of a long-analog tag.
long read_long(int16_t task, uint32_t t)
{
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  return kv_read(task, &t, 1, &v) == 0 ? long(v.l) : -1;
}

}  // namespace

// A logon refused makes the alias fatal and its message tag names the failure; once a later OPEN
// logs on, the alias serves again and says so, with the historian's text of the state (a
// long-analog message tag gets the code 0 of no error again), in the historian's message too.
TEST(RowvaultAlias, ALogonAcceptedAfterARefusedOneSaysSoInTheMessageTags)
{
  uint32_t conn_tag = tag(T_TEXT, 5);
  Running r([&](Kvapp& app) {
    Alias a;
    a.name = "TAGGED";
    a.conn = app.path("missing/dir/x.db");
    a.conn_tag = conn_tag;
    return with_second(a, "COUNTED", tag(T_LONG, 0));
  });
  Client c(r.app, "CLIENT", 1);
  Client c2(r.app, "CLIENT2", 2);
  EXPECT_EQ(c.open("TAGGED").result, HSDBERROR);
  EXPECT_EQ(c2.open("COUNTED").result, HSDBERROR);
  EXPECT_EQ(read_text(r.me, tag(T_TEXT, 1)).rfind("ROWVAULT 12154: ", 0), 0u) << read_text(r.me, tag(T_TEXT, 1));
  EXPECT_EQ(read_long(r.me, tag(T_LONG, 0)), 12154);
  write_text(r.me, conn_tag, r.app.path("tagged.db"));
  EXPECT_EQ(c.open("TAGGED").result, HS_SUCCY);
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 1)), 10);
  EXPECT_EQ(read_text(r.me, tag(T_TEXT, 1)), "Alias TAGGED active");
  EXPECT_EQ(read_text(r.me, rv_msg()), "Alias TAGGED active");
  EXPECT_EQ(c2.open("COUNTED").result, HS_SUCCY);
  EXPECT_EQ(read_int(r.me, tag(T_STAT, 2)), 10);
  EXPECT_EQ(read_long(r.me, tag(T_LONG, 0)), 0);
  EXPECT_EQ(read_text(r.me, rv_msg()), "Alias COUNTED active");
}

}  // namespace alias_test
