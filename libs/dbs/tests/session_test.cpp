// Database client sessions against the historian stand-in, each client a task in a process of its
// own: which sides a commit reaches for every flag and change combination, session lists and
// their users, the server word queries, describes and their -22, immediate statements, the
// read-only reader transaction, and requests while the task is to stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "dbs_plant.h"

namespace session_test {

using namespace dbsplant;

namespace {

// The request trail between the DSQL markers `from` and `to` of a log.
std::string between(const std::string& log, const std::string& from, const std::string& to) {
  // The map is built from the whole log and not from the span between the markers, because the
  // sides are attached before the first marker and the span alone need not show which side a
  // request belongs to.
  auto m = modes(log);
  std::string out;
  bool in = false;
  for (const std::string& l : requests(log)) {
    std::string sql = sql_of(l);
    // Only DSQL lines count as markers. The start marker is skipped and the end marker ends the
    // loop before anything is added, so neither shows up in the result. A commit that reaches both
    // sides gives "COMM:RD COMM:WR", and one that sends nothing gives an empty string.
    if (field(l, "fnc") == "DSQL" && sql == from) {
      in = true;
      continue;
    }
    if (field(l, "fnc") == "DSQL" && sql == to) break;
    if (!in) continue;
    if (!out.empty()) out += ' ';
    out += field(l, "fnc") + ":" + side_of(m, l);
  }
  return out;
}

void mark(DBS_SESSION* s, const std::string& text) {
  HS_DA* a = nullptr;
  HS_DA* b = nullptr;
  dbs_describe_sql(s, text.c_str(), &a, &b);
  dbs_free_cols(a, 1);
  dbs_free_cols(b, 1);
}

// One row of the commit table. The changes are made first, then dbs_commit runs with the flags,
// and sent must equal the string from between() exactly, reader before writer, with an empty
// string for no request at all.
struct CommitCase {
  int flags;
  bool rd, wr;        // changes made before the commit
  const char* sent;   // COMM requests the commit sends
};

// Flags 0 and 1 mean both sides, 1 forced; 2 and 4 one side with changes; 3 and 5 one side forced.
const CommitCase kCommits[] = {
    {0, false, false, ""},           {0, true, false, "COMM:RD"},
    {0, false, true, "COMM:WR"},     {0, true, true, "COMM:RD COMM:WR"},
    {1, false, false, "COMM:RD COMM:WR"}, {1, true, false, "COMM:RD COMM:WR"},
    {1, false, true, "COMM:RD COMM:WR"},  {1, true, true, "COMM:RD COMM:WR"},
    {2, false, false, ""},           {2, true, false, "COMM:RD"},
    {2, false, true, ""},            {2, true, true, "COMM:RD"},
    {3, false, false, "COMM:RD"},    {3, false, true, "COMM:RD"},
    {4, false, false, ""},           {4, true, false, ""},
    {4, false, true, "COMM:WR"},     {4, true, true, "COMM:WR"},
    {5, false, false, "COMM:WR"},    {5, true, false, "COMM:WR"},
};

// All rows run one after the other in a single client and session. The child reports return codes
// and leftover changes under "case<i>", while the parent reads the requests from the log between
// "MARK <i>" and "END <i>", so both loops must number the rows alike.
TEST(DbsSession, CommitReachesTheSidesByFlagsAndChanges) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "DSQL sql=\"SELECT A FROM T\" reply cols=i4:A\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBCOMMIT", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    // Both sides are opened before the loop. A forced commit without changes is expected on both
    // of them, and no OPEN may fall between the markers.
    rep.set("attach", dbs_attach(s, DBS_ATTACH_READER | DBS_ATTACH_WRITER));
    DBS_CURSOR* rc = dbs_open_cursor(s, "SELECT A FROM T", DBS_READER, 5);
    // The -9 only stands for a cursor that could not be opened, so that it differs from the
    // expected 0.
    rep.set("prep", rc ? dbs_prepare_cursor(rc) : -9);
    int i = 0;
    for (const CommitCase& k : kCommits) {
      // Clears what the previous row left behind. Flags 4 after a reader change, for example, keep
      // that change, and it would spoil the next row. This commit comes before the marker and is
      // therefore not compared.
      dbs_commit(s, DBS_COMMIT_FORCE, 0);
      // Executing the query is what counts as a change on the reader side. The update is run with
      // 0 as its third argument, so that it does not commit by itself and its change is still
      // there for the commit under test.
      if (k.rd) dbc_execute_cursor(rc, 0);
      if (k.wr) dbs_exec_now(s, "UPDATE T SET A = 1", 0, 0);
      // Set after the changes have been made, so that their own requests stay outside the compared
      // span.
      mark(s, "MARK " + std::to_string(i));
      std::string key = "case" + std::to_string(i);
      rep.set(key, dbs_commit(s, k.flags, 0));
      // Two digits, the reader's count first and then the writer's, taken straight after the
      // commit.
      rep.set(key + "_left", std::to_string(s->rd_changes) + std::to_string(s->wr_changes));
      mark(s, "END " + std::to_string(i));
      i++;
    }
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"attach", "0"},
                             {"prep", "0"}}));
  std::string log = stub.log();
  int i = 0;
  for (const CommitCase& k : kCommits) {
    std::string key = "case" + std::to_string(i);
    SCOPED_TRACE("flags " + std::to_string(k.flags) + " reader " + std::to_string(k.rd) + " writer " + std::to_string(k.wr));
    EXPECT_EQ(r[key], "0");
    EXPECT_EQ(between(log, "MARK " + std::to_string(i), "END " + std::to_string(i)), k.sent);
    // A side keeps its changes exactly when the commit did not reach it.
    bool rd_left = k.rd && std::strstr(k.sent, "COMM:RD") == nullptr;
    bool wr_left = k.wr && std::strstr(k.sent, "COMM:WR") == nullptr;
    // With flags 2 and both sides changed, sent is "COMM:RD": the reader's change is gone, the
    // writer's stays, and the expected string is "01".
    EXPECT_EQ(r[key + "_left"], std::string(rd_left ? "1" : "0") + (wr_left ? "1" : "0"));
    i++;
  }
}

// The rule with count=1 refuses the first commit only. The first call must fail and leave the
// change counted, and the second must then succeed and clear it. The server's 17 comes back as the
// error code -17, and the db value 3114 as the error number.
TEST(DbsSession, FailedCommitKeepsTheChangesAndSaysWhy) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "COMM count=1 reply 17 db=3114 text=\"COMM(17,3114) ORA-03114: not connected\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBCOMFAIL", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    dbs_exec_now(s, "UPDATE T SET A = 1", 0, 0);
    rep.set("commit", dbs_commit_all(db.list(), 0));
    rep.set("code", dbs_get_errcode());
    rep.set("num", dbs_get_errnum());
    rep.set("text", dbs_get_errtext());
    rep.set("wr_changes", s->wr_changes);
    // The flags are 0, so this call sends a COMM only because the failed one kept wr_changes at 1.
    rep.set("again", dbs_commit_all(db.list(), 0));
    rep.set("wr_changes2", s->wr_changes);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"commit", "-1"},
                             {"code", "-17"},
                             {"num", "3114"},
                             {"text", "dbs_commit(); SQLERR(-17, 3114): COMM(17,3114) ORA-03114: not connected"},
                             {"wr_changes", "1"},
                             {"again", "0"},
                             {"wr_changes2", "0"}}));
}

TEST(DbsSession, SessionListsShareSessionsByAliasMailboxesAndTask) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "OPEN alias=K3 reply word=0x3512\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBLIST", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    // Only the reply mailbox of this second set is used, so x differs from a in that one part of
    // the key.
    Boxes other(1);
    DBS_SESSION* a = db.attach("K3");
    DBS_SESSION* a2 = db.attach("K3");
    DBS_SESSION* x = db.attach("K3", &other.reply);  // another reply mailbox
    DBS_SESSION* y = db.attach("k3");                 // names are exact
    rep.set("same", a == a2);
    rep.set("apart", a != x && a != y && x != y);
    rep.set("users", a->users);
    rep.set("count", db.list()->count);
    // Attaching to a list opens nothing at the server, so both sides are still closed here.
    rep.set("sides_before", (a->reader ? 1 : 0) + (a->writer ? 1 : 0));
    // The server word queries connect the reader when no side is open.
    rep.set("kind", dbs_server_kind(a));
    // The three queries split the word of the OPEN reply. 0x3512 gives kind 3, level 5 and flags
    // 0x12, which is 18.
    rep.set("level", dbs_server_level(a));
    rep.set("flags", dbs_server_flags(a));
    rep.set("hist_task_ok", dbs_hist_task(a) >= 0);
    rep.set("reader", a->reader != nullptr);
    rep.set("writer", a->writer != nullptr);
    int seen = 0;
    // dbs_next_session gets the list and not the current session, so the position of the walk is
    // not held in this loop. Do not nest a second walk of the same list inside it.
    for (DBS_SESSION* s = dbs_first_session(db.list()); s; s = dbs_next_session(db.list())) seen++;
    rep.set("seen", seen);
    // a has two users from the two equal attaches. The first detach only lowers the count to 1 and
    // leaves the reader open; the second takes the session off the list, so a is not read after
    // it.
    rep.set("detach1", dbs_detach_sesslist(db.list(), a));
    rep.set("users1", a->users);
    rep.set("reader1", a->reader != nullptr);
    rep.set("detach2", dbs_detach_sesslist(db.list(), a));
    rep.set("count2", db.list()->count);
    DBS_SESSLIST* l2 = dbs_new_sesslist();
    // Sharing works within one list: z has the same alias, mailboxes and task as the first session
    // but belongs to l2, so detaching it from the other list gives -2.
    DBS_SESSION* z = dbs_attach_sesslist(l2, "K3", &db.boxes().hist, &db.boxes().reply, task);
    rep.set("not_listed", dbs_detach_sesslist(db.list(), z));
    dbs_free_sesslist(l2);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"same", "1"},
                             {"apart", "1"},
                             {"users", "2"},
                             {"count", "3"},
                             {"sides_before", "0"},
                             {"kind", "3"},
                             {"level", "5"},
                             {"flags", "18"},
                             {"hist_task_ok", "1"},
                             {"reader", "1"},
                             {"writer", "0"},
                             {"seen", "3"},
                             {"detach1", "0"},
                             {"users1", "1"},
                             {"reader1", "1"},
                             {"detach2", "0"},
                             {"count2", "2"},
                             {"not_listed", "-2"}}));
  // The last user's detach closed the reader it had opened.
  EXPECT_TRUE(stub.wait_for("fnc=CLOS"));  // the stand-in's log line can trail the client's end
  std::string log = stub.log();
  // A single OPEN in the whole log shows that the word queries share one connection and that x and
  // y never connected.
  EXPECT_EQ(trail(log), "OPEN:RD CLOS:RD") << log;
}

TEST(DbsSession, DescribeTableGivesMinus22ForAMissingTable) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // The order of the describes matters. NAMES on DB1 uses up the first DB1 rule, OTHER then falls
  // to the rule that fails once, and NOSUCH finds both used up. K4 has a rule of its own.
  Stub stub(p,
            "OPEN alias=K4 reply word=0x4010\n"
            "DESC alias=DB1 count=1 reply cols=i4:id,t20:Name\n"
            "DESC alias=K4 reply cols=i4:id,t20:Name\n"
            "DESC count=1 reply 17 db=3113 text=\"DESC(17,3113) ORA-03113: end-of-file on channel\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBDESC", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    DBS_SESSION* k4 = db.attach("K4");
    HS_DA* da = nullptr;
    rep.set("found", dbs_describe_table(s, "NAMES", &da));
    rep.set("names", da && da->ncols == 2 ? std::string(da->col[0].name) + "," + da->col[1].name : "-");
    // A column sent as t20 is reported with length 21, one more than the server's 20; -1 would
    // mean that no area came back.
    rep.set("text_length", da ? da->col[1].length : -1);
    dbs_free_cols(da, 1);
    rep.set("k4", dbs_describe_table(k4, "NAMES", &da));
    rep.set("k4_names", da && da->ncols == 2 ? std::string(da->col[0].name) + "," + da->col[1].name : "-");
    dbs_free_cols(da, 1);
    // The server refuses this describe with a database error, which must stay a plain -1 and not
    // be taken for a missing table.
    rep.set("failed", dbs_describe_table(s, "OTHER", &da));
    rep.set("failed_code", dbs_get_errcode());
    rep.set("failed_text", dbs_get_errtext());
    rep.set("missing", dbs_describe_table(s, "NOSUCH", &da));
    rep.set("missing_code", dbs_get_errcode());
    rep.set("missing_text", dbs_get_errtext());
    // Freeing passes da by value and leaves the old pointer in it, so a null here shows that the
    // describes which failed cleared it.
    rep.set("missing_area", da == nullptr);
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"found", "0"},
                             {"names", "ID,NAME"},
                             {"text_length", "21"},
                             {"k4", "0"},
                             {"k4_names", "id,Name"},  // kind 4 keeps the server's case
                             {"failed", "-1"},
                             {"failed_code", "-17"},
                             {"failed_text", "cannot describe table OTHER; SQLERR(-17, 3113): DESC(17,3113) ORA-03113: end-of-file on channel"},
                             {"missing", "-22"},
                             {"missing_code", "-22"}}));
  // Only the start of the text is compared, as rfind with position 0 matches nowhere else; what
  // follows is left open.
  EXPECT_EQ(r["missing_text"].rfind("table NOSUCH does not exist; SQLERR(-22, 0): ", 0), 0u) << r["missing_text"];
  EXPECT_EQ(r["missing_area"], "1");
}

// The third argument of dbs_exec_now asks for a commit after the statement. The two rules make one
// statement fail at EXEC and another already at PREP, to show which steps still follow each
// failure.
TEST(DbsSession, ExecNowPreparesExecutesCommitsAndCloses) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p,
            "EXEC sql=\"DELETE FROM BAD\" reply 17 db=942 text=\"EXEC(17,942) ORA-00942: table or view does not exist\"\n"
            "PREP sql=\"GARBAGE\" reply 6 text=\"PREP(6,900) ORA-00900: invalid SQL statement\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBEXEC", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    rep.set("plain", dbs_exec_now(s, "DELETE FROM T", 0, 0));
    rep.set("plain_changes", s->wr_changes);
    rep.set("commit", dbs_exec_now(s, "DELETE FROM T", 1, 0));
    // The commit also covers the change left by the plain call before it, so the count drops from
    // 1 to 0.
    rep.set("commit_changes", s->wr_changes);
    // The commit that follows the failed execute succeeds, yet the call must still return -1 with
    // the error of the execute.
    rep.set("bad", dbs_exec_now(s, "DELETE FROM BAD", 1, 0));
    rep.set("bad_code", dbs_get_errcode());
    rep.set("bad_text", dbs_get_errtext());
    rep.set("garbage", dbs_exec_now(s, "GARBAGE", 0, 0));
    rep.set("garbage_code", dbs_get_errcode());
    rep.set("null", dbs_exec_now(s, nullptr, 0, 0));
    rep.set("null_code", dbs_get_errcode());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"plain", "0"},
                             {"plain_changes", "1"},
                             {"commit", "0"},
                             {"commit_changes", "0"},
                             {"bad", "-1"},
                             {"bad_code", "-17"},
                             {"bad_text", "dbs_exec_now(); SQLERR(-17, 942): EXEC(17,942) ORA-00942: table or view does not exist"},
                             {"garbage", "-1"},
                             {"garbage_code", "-6"},
                             {"null", "-1"},
                             {"null_code", "-45"}}));
  // The failed execute is still committed and closed; the refused prepare sends nothing more.
  EXPECT_TRUE(stub.wait_for("fnc=CLOS"));  // the stand-in's log line can trail the client's end
  // Read in groups: PREP EXEC CLST is the plain call, the next two groups add COMM before CLST,
  // and the lone PREP is GARBAGE. The null statement sends nothing, and CLOS comes from the end of
  // the client.
  EXPECT_EQ(trail(stub.log()),
            "OPEN:WR PREP:WR EXEC:WR CLST:WR PREP:WR EXEC:WR COMM:WR CLST:WR PREP:WR EXEC:WR COMM:WR CLST:WR PREP:WR "
            "CLOS:WR")
      << stub.log();
}

TEST(DbsSession, ReaderTransactionIsMadeReadOnlyAndAFailedCommitIsNoSuccess) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  // skip=1 lets the first COMM through and count=1 refuses the second, so the failure hits the
  // third execute and the commit after it works again.
  Stub stub(p,
            "OPEN reply word=0x1011\n"
            "DSQL sql=\"SELECT A FROM T\" reply cols=i4:A\n"
            "COMM skip=1 count=1 reply 28 text=\"COMM(28,0) link to the database failed\"\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBRDONLY", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    DBS_CURSOR* rc = dbs_open_cursor(s, "SELECT A FROM T", DBS_READER, 5);
    rep.set("prep", rc ? dbs_prepare_cursor(rc) : -9);
    rep.set("exec1", dbc_execute_cursor(rc, 0));    // nothing to commit yet: read-only, then the query
    rep.set("exec2", dbc_execute_cursor(rc, 0));    // the reader ran: commit, read-only, query
    rep.set("exec3", dbc_execute_cursor(rc, 0));    // the commit fails: no read-only, no query
    rep.set("code3", dbs_get_errcode());
    rep.set("text3", dbs_get_errtext());
    rep.set("direct", dbs_set_readonly(s));         // the changes are still there: the commit again
    // Walks the session's chain of cursors. A count of 2 after several read-only transactions
    // shows that their statement is opened once and kept.
    rep.set("cursors", [&] {
      int n = 0;
      for (DBS_CURSOR* k = s->cursors; k; k = k->next) n++;
      return n;
    }());
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"prep", "0"},
                             {"exec1", "0"},
                             {"exec2", "0"},
                             {"exec3", "-1"},
                             {"code3", "-28"},
                             {"text3", "dbs_set_readonly(); dbs_commit(); SQLERR(-28, 0): COMM(28,0) link to the database failed"},
                             {"direct", "0"},
                             {"cursors", "2"}}));  // the query and the one read-only statement
  std::string log = stub.log();
  auto execs = requests(log, "EXEC");
  // Checked with ASSERT, since the lines below index up to execs[4]. The five are two from each of
  // the first two executes, none from the third, and one from the direct call.
  ASSERT_EQ(execs.size(), 5u) << log;
  std::string ro = "SET TRANSACTION READ ONLY";
  EXPECT_EQ(sql_of(execs[0]), ro);
  EXPECT_EQ(sql_of(execs[1]), "SELECT A FROM T");
  EXPECT_EQ(sql_of(execs[2]), ro);
  EXPECT_EQ(sql_of(execs[3]), "SELECT A FROM T");
  EXPECT_EQ(sql_of(execs[4]), ro);
  // One commit each from the second execute, the third, where it fails, and the direct call.
  EXPECT_EQ(requests(log, "COMM").size(), 3u) << log;
  EXPECT_EQ(lines_with(log, "sql=\"SET TRANSACTION READ ONLY\"").size(), 6u) << log;  // DSQL, PREP, 3 EXEC, CLST
}

TEST(DbsSession, RequestsWhileTheTaskIsToStopDoNotWait) {
  DbsPlant p;
  ASSERT_TRUE(p.ok());
  Stub stub(p, "COMM hold\n");
  ASSERT_TRUE(stub.ready());
  Client c(p, "DBSTOP", [&](int16_t task, Report& rep) {
    Sessions db(task, rep);
    DBS_SESSION* s = db.attach("DB1");
    // Done before the signal, so that the writer is opened while requests still wait for their
    // replies.
    rep.set("attach", dbs_attach(s, DBS_ATTACH_WRITER));
    rep.set("wait_running", dbs_wait_mode(0));
    // The task signals itself, which puts it in the stopping state at a known point, just before
    // the timed commit.
    rep.set("signal", kv_signal_task(task, "DBSTOP", 1));
    auto t0 = std::chrono::steady_clock::now();
    rep.set("commit", dbs_commit(s, DBS_COMMIT_FORCE, 0));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    rep.set("quick", ms < 3000);
    rep.set("stopping", hs_get_shutdown());
    rep.set("wait_stopping", dbs_wait_mode(0));
    dbs_set_stop(1);
    // The same argument 0 gives 0 while running, 1 once stopping, and 0 again after
    // dbs_set_stop(1), although the task is still to stop.
    rep.set("wait_mode_set", dbs_wait_mode(0));
  });
  Result r = c.result();
  ASSERT_EQ(r["child"], "done") << dump(r);
  EXPECT_TRUE(has_values(r, {{"leaked", "0"},
                             {"attach", "0"},
                             {"wait_running", "0"},
                             {"signal", "0"},
                             {"commit", "0"},
                             {"quick", "1"},
                             {"stopping", "1"},
                             {"wait_stopping", "1"},
                             {"wait_mode_set", "0"}}));
  EXPECT_TRUE(stub.wait_for("fnc=COMM", 1)) << stub.log();
}

}  // namespace

}  // namespace session_test
