// pg_test.cpp: what only the PostgreSQL backend does: lost and busy sessions, passwords, the
// server's absence, and cursors of a transaction that is rolled back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstring>
#include <deque>
#include <string>

#include "oci7.h"
#include "pgcluster.h"
#include "testdb.h"

namespace pg_test {

using kvtest::Cur;
using kvtest::error_text;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// The fixture gives each test a database of its own, one logon through the layer in lda_, and on
// demand a plain libpq session beside it that shows what the server itself sees.
class Pg : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kvtest::make_test_db("pg");
    ASSERT_EQ(0, logon(lda_, db_->logon())) << error_text(lda_, lda_.rc);
  }
  // Sessions are closed first and db_ is released last, because PostgreSQL does not drop a
  // database that still has sessions.
  void TearDown() override {
    if (raw_) PQfinish(raw_);
    // The area starts zeroed, so the magic number keeps ologof away from an area that was never
    // logged on.
    if (lda_.magic == OCI_MAGIC_LDA) ologof(&lda_);
    for (OCI_LDA &l : more_)
      if (l.magic == OCI_MAGIC_LDA) ologof(&l);
    db_.reset();
  }
  // User, password and connect string travel together in the one text, so the separate password
  // argument stays null. The lengths of -1 mean that the texts end at their terminators.
  int logon(OCI_LDA &lda, const std::string &text) {
    return olog(&lda, nullptr, text.c_str(), -1, nullptr, -1, nullptr, -1, 0);
  }
  // The cursor lives for this one statement. Nothing is committed here, so an INSERT stays in the
  // transaction of lda_ until the test calls ocom or orol.
  int run(const std::string &sql) {
    Cur c(lda_);
    return c.run(sql);
  }
  // Another session on the same database, as another program would have.
  PGconn *raw() {
    // Opened at first use and then kept, so that a BEGIN, a LOCK and a later COMMIT sent by
    // separate calls reach the same session.
    if (!raw_) {
      // Drops the three characters of the "pg:" prefix, which belongs to the layer's connect
      // strings and is unknown to libpq.
      std::string ci = db_->connect().substr(3);
      raw_ = PQconnectdb(ci.c_str());
    }
    return raw_;
  }
  // Both success states count, because some callers send a SELECT for its effect, such as
  // pg_terminate_backend. If there is no result at all, libpq reports a fatal error for the null
  // pointer, and this returns false.
  bool raw_exec(const char *sql) {
    PGresult *r = PQexec(raw(), sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }

  // Gives the first column of a single row. An error, no row or several rows give "?", so a state
  // query that matched two sessions would fail its comparison. The value is copied into the string
  // before PQclear frees the result that holds it.
  std::string raw_value(const char *sql) {
    PGresult *r = PQexec(raw(), sql);
    std::string v =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "?";
    PQclear(r);
    return v;
  }

  std::unique_ptr<kvtest::TestDb> db_;
  OCI_LDA lda_{};
  // A deque, because emplace_back leaves references to the earlier areas valid, and the areas must
  // stay in place until TearDown logs them off.
  std::deque<OCI_LDA> more_;
  PGconn *raw_ = nullptr;
};

TEST_F(Pg, TerminatedSessionIsALostConnection) {
  ASSERT_EQ(0, run("CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, run("INSERT INTO S VALUES (1)"));
  // The application name and the database together pick out the layer's session. The raw session
  // must not match, as it has to live on to return the result.
  ASSERT_TRUE(
      raw_exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
               "WHERE application_name = 'korvane' AND datname = current_database()"));
  // The layer learns of the loss when it next talks to the server, so the first statement after
  // the termination is the one that fails.
  EXPECT_EQ(-3114, run("INSERT INTO S VALUES (2)"));
  // Finding the words at position 0 makes them the start of the text: the Oracle message comes
  // first and the server's own words follow in brackets.
  EXPECT_EQ(0u, error_text(lda_, -3114).find("ORA-03114: not connected to ORACLE (PostgreSQL: "))
      << error_text(lda_, -3114);
  // Commit must fail too, since a success would claim that the lost row was stored. The parse
  // after it shows that the layer does not quietly connect again.
  EXPECT_EQ(-3114, ocom(&lda_));
  Cur c(lda_);
  EXPECT_EQ(-3114, c.parse("SELECT K FROM S"));
  // The historian logs off and on again; the uncommitted row went with the session.
  ologof(&lda_);
  ASSERT_EQ(0, logon(lda_, db_->logon()));
  // The count is 0 and not error 942, so the table outlived the session: CREATE TABLE was
  // committed without a call of ocom.
  EXPECT_EQ((Rows{{"0"}}), kvtest::query(lda_, "SELECT COUNT(*) FROM S"));
}

TEST_F(Pg, BusyWhileAnotherSessionHoldsTheTableThenSucceeds) {
  ASSERT_EQ(0, run("CREATE TABLE S (K INTEGER)"));
  ASSERT_EQ(0, run("INSERT INTO S VALUES (1)"));
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO S VALUES (2)"));
  // This commit ends the layer's own lock on S from the first INSERT. Without it the LOCK TABLE
  // below would wait for a session that this same thread has to move on.
  ASSERT_EQ(0, ocom(&lda_));
  // PostgreSQL accepts LOCK TABLE only inside a transaction block, and holds the lock until that
  // block ends.
  ASSERT_TRUE(raw_exec("BEGIN"));
  ASSERT_TRUE(raw_exec("LOCK TABLE s IN ACCESS EXCLUSIVE MODE"));
  // The call has to come back by itself: the thread that would release the lock is the one waiting
  // here.
  EXPECT_EQ(-3123, ins.exec());
  EXPECT_NE(std::string::npos, error_text(lda_, -3123).find("lock")) << error_text(lda_, -3123);
  ASSERT_TRUE(raw_exec("COMMIT"));
  // The same statement again, in the same transaction, which the busy failure left intact.
  EXPECT_EQ(0, ins.exec());
  ASSERT_EQ(0, ocom(&lda_));
  // Two rows, 1 and 2: the blocked attempt added nothing and the repeated one added its row once.
  EXPECT_EQ((Rows{{"2"}}), kvtest::query(lda_, "SELECT COUNT(*) FROM S"));
}

// A wrong password, a missing one and an unknown role all give 1017, so the number does not tell
// whether the role exists. The row with the right password shows that the other refusals come from
// the credentials and not from the connect string.
TEST_F(Pg, PasswordsGoToTheServerAndStayUnseen) {
  const std::string base = "@" + db_->connect();
  const std::string role = kvpg::Cluster::password_role();
  struct Case {
    std::string logon;
    int rc;
  } cases[] = {
      {role + "/kv-wrong-pw" + base, 1017},
      {role + base, 1017},
      {role + "/kv-right-pw" + base, 0},
      {"kv_no_such_role/kv-any-pw" + base, 1017},
  };
  for (const Case &c : cases) {
    // Each logon gets a fresh area, because oerhms below reads the message of the failed logon
    // through that same area.
    OCI_LDA &l = more_.emplace_back();
    EXPECT_EQ(c.rc, logon(l, c.logon)) << c.logon;
    if (c.rc == 0) continue;
    char buf[400];
    oerhms(&l, l.rc, buf, sizeof buf);
    std::string t = buf;
    EXPECT_EQ(0u, t.find("ORA-01017: invalid username/password; logon denied")) << t;
    // The server's words are part of the message, so it is searched for the passwords of both rows
    // that send a wrong one.
    EXPECT_EQ(std::string::npos, t.find("kv-wrong-pw")) << t;
    EXPECT_EQ(std::string::npos, t.find("kv-any-pw")) << t;
  }
}

// 12541 is for a server that cannot be reached, here a directory given as host where none listens.
// 12154 covers a running server without that database, and a connect string with an open quote,
// which libpq cannot take apart.
TEST_F(Pg, NoServerNoDatabase) {
  struct Case {
    std::string connect;
    int rc;
  } cases[] = {
      {"pg:host=" + db_->dir() + " port=5432 dbname=x", 12541},
      {"pg:" + kvpg::Cluster::shared().conninfo("kv_no_such_db"), 12154},
      {"pg:host=/tmp dbname='open", 12154},
  };
  for (const Case &c : cases) {
    OCI_LDA &l = more_.emplace_back();
    EXPECT_EQ(c.rc, logon(l, "kv/kv@" + c.connect)) << c.connect;
  }
}

// The query runs in a transaction that has changes, so orol really ends it and takes the server's
// cursor with it. What the client had already received can still be handed out, and after that the
// fetch has to report the loss rather than a normal end of data.
TEST_F(Pg, RolledBackChangesEndTheCursorsOpenedWithThem) {
  ASSERT_EQ(0, run("CREATE TABLE S (K INTEGER)"));
  Cur ins(lda_);
  ASSERT_EQ(0, ins.parse("INSERT INTO S VALUES (:1)"));
  std::vector<int> k(600);
  for (int i = 0; i < 600; i++) k[static_cast<size_t>(i)] = i;
  // Bound by position number, with 4 as the size of one element: row i of the array execution
  // takes k[i].
  ASSERT_EQ(0, obndrn(&ins.cda, 1, k.data(), 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, oexn(&ins.cda, 600, 0));
  ASSERT_EQ(0, ocom(&lda_));
  ASSERT_EQ(0, run("INSERT INTO S VALUES (1000)"));  // changes: the rollback below is real
  Cur q(lda_);
  // The query sees 601 rows, 0 to 599 from the committed array and 1000 from the open transaction.
  ASSERT_EQ(0, q.parse("SELECT K FROM S ORDER BY K"));
  std::vector<int> got(600);
  ASSERT_EQ(0, odefin(&q.cda, 1, got.data(), 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr,
                      nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofetch(&q.cda));
  ASSERT_EQ(0, orol(&lda_));
  // The rows already on their way still come, then the cursor is known to be gone.
  EXPECT_EQ(1002, ofen(&q.cda, 600));
  // More than one row shows that the buffered rows were delivered. Fewer than 601 shows that the
  // fetch ended before the result did.
  EXPECT_GT(q.cda.rpc, 1u);
  EXPECT_LT(q.cda.rpc, 601u);
  EXPECT_NE(std::string::npos, error_text(lda_, 1002).find("rollback")) << error_text(lda_, 1002);
  // Executing it again works.
  ASSERT_EQ(0, q.exec());
  EXPECT_EQ(0, ofen(&q.cda, 600));
  // The new execution sees the table without the rolled-back 1000, so exactly 600 rows fill the
  // array and the fetch returns 0.
  EXPECT_EQ(600u, q.cda.rpc);
}

TEST_F(Pg, ReadersHoldNoTransactionOpen) {
  // An open transaction keeps old rows from being vacuumed for as long as it lasts; a logon that
  // only reads must not leave one behind, even with a cursor half fetched.
  const char *state =
      "SELECT state FROM pg_stat_activity WHERE application_name = 'korvane' AND datname = "
      "current_database()";
  ASSERT_EQ(0, run("CREATE TABLE S (K INTEGER)"));
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(0, run("INSERT INTO S VALUES (" + std::to_string(i) + ")"));
  // The inserts are not committed yet, which proves that the state query finds the layer's session
  // and would notice an open transaction.
  EXPECT_EQ("idle in transaction", raw_value(state));
  ASSERT_EQ(0, ocom(&lda_));
  Cur q(lda_);
  ASSERT_EQ(0, q.parse("SELECT K FROM S ORDER BY K"));
  int k = -1;
  ASSERT_EQ(0,
            odefin(&q.cda, 1, &k, 4, OCI_INTEGER, -1, nullptr, nullptr, -1, -1, nullptr, nullptr));
  ASSERT_EQ(0, q.exec());
  ASSERT_EQ(0, ofetch(&q.cda));
  // One of ten rows has been fetched and the cursor is still in use, yet the server sees no
  // transaction.
  EXPECT_EQ("idle", raw_value(state));
  ASSERT_EQ(0, ofetch(&q.cda));
  // The second row still arrives, so the idle state was not reached by giving up the cursor.
  EXPECT_EQ(1, k);
}

// The layer swaps the case of quoted names as well: "Mixed" is stored as "mIXED", which keeps it
// distinct from "MIXED", stored as "mixed". OFFSET is a reserved word in PostgreSQL, so the raw
// query has to quote it, while the layer's user does not.
TEST_F(Pg, NamesAreLowerCaseInTheServer) {
  // Tables made through the layer are ordinary lower-case tables to other programs.
  ASSERT_EQ(0, run("CREATE TABLE HIST_T (TAG CHAR(8), OFFSET INTEGER, \"Mixed\" INTEGER)"));
  ASSERT_EQ(0, run("INSERT INTO HIST_T VALUES ('a', 1, 2)"));
  ASSERT_EQ(0, ocom(&lda_));
  EXPECT_TRUE(raw_exec("SELECT tag, \"offset\", \"mIXED\" FROM hist_t"));
}

}  // namespace

// ---- stored procedures and functions, called in the two block forms of the layer

class PgCall : public Pg {
 protected:
  // The routines are created through the raw session, so their text reaches PostgreSQL without
  // passing through the layer. Outside a BEGIN each statement commits itself, which makes them
  // visible to lda_ at once.
  void SetUp() override {
    Pg::SetUp();
    // One argument of each mode: a is read, b is written and becomes null for a negative a, and c
    // is doubled in place.
    ASSERT_TRUE(raw_exec(
        "CREATE PROCEDURE kv_adjust(a IN integer, b OUT varchar(40), c INOUT numeric) "
        "LANGUAGE plpgsql AS $$ BEGIN b := CASE WHEN a < 0 THEN NULL ELSE 'got ' || a END; "
        "c := c * 2; END $$"));
    ASSERT_TRUE(raw_exec("CREATE FUNCTION kv_twice(x numeric) RETURNS numeric LANGUAGE sql AS "
                         "'SELECT x * 2'"));
    // The same name with a second argument, so that calls and descriptions have to tell the two
    // definitions apart.
    ASSERT_TRUE(raw_exec("CREATE FUNCTION kv_twice(x numeric, y numeric) RETURNS numeric "
                         "LANGUAGE sql AS 'SELECT (x + y) * 2'"));
    ASSERT_TRUE(raw_exec("CREATE PROCEDURE kv_fail(msg text) LANGUAGE plpgsql AS "
                         "$$ BEGIN RAISE EXCEPTION 'refused: %', msg; END $$"));
    ASSERT_TRUE(raw_exec("CREATE TABLE kv_log (n integer)"));
  }
  // Reads through lda_ and not the raw session, so it also sees what that logon has not committed.
  // Anything but one row of one column gives "?".
  std::string value(const char *sql) {
    Rows r = kvtest::query(lda_, sql);
    return r.size() == 1 && r[0].size() == 1 ? r[0][0] : "?";
  }
};

// The expected lists run in parallel, one entry for each argument. Mode 0 is in, 1 is out and 2 is
// in/out, so a, b and c of kv_adjust give 0, 1, 2. A function's value counts as an out argument at
// position 0, and ovrld numbers the definitions from 1, or is 0 when there is just one.
TEST_F(PgCall, ProceduresAndFunctionsAreDescribed) {
  struct Want {
    const char *name;
    std::vector<int> ovrld, pos, mode;
  };
  const Want cases[] = {
      {"KV_ADJUST", {0, 0, 0}, {1, 2, 3}, {0, 1, 2}},
      {"public.kv_adjust", {0, 0, 0}, {1, 2, 3}, {0, 1, 2}},
      // Two definitions: each with its value at position 0.
      {"kv_twice", {1, 1, 2, 2, 2}, {0, 1, 0, 1, 2}, {1, 0, 1, 0, 0}},
  };
  for (const Want &w : cases) {
    unsigned short ovrld[8], pos[8], level[8], arnlen[8], dtype[8];
    unsigned char defsup[8], mode[8], radix[8];
    // count goes in as the room in the arrays, 8, and comes back as the number of entries filled.
    unsigned int dtsiz[8], spare[8], count = 8;
    short prec[8], scale[8];
    char names[8][31];
    char *argnam[8];
    // The layer writes each name through a pointer, so every entry needs a buffer behind it before
    // the call.
    for (int i = 0; i < 8; i++) argnam[i] = names[i];
    ASSERT_EQ(0, odessp(&lda_, w.name, std::strlen(w.name), nullptr, 0, nullptr, 0, ovrld, pos,
                        level, argnam, arnlen, dtype, defsup, mode, dtsiz, prec, scale, radix,
                        spare, &count))
        << w.name << ": " << error_text(lda_, lda_.rc);
    // This has to stop the test on a mismatch, since the loop below uses count to index the
    // expected lists.
    ASSERT_EQ(w.pos.size(), count) << w.name;
    for (unsigned i = 0; i < count; i++) {
      EXPECT_EQ(w.ovrld[i], ovrld[i]) << w.name << " " << i;
      EXPECT_EQ(w.pos[i], pos[i]) << w.name << " " << i;
      EXPECT_EQ(w.mode[i], mode[i]) << w.name << " " << i;
    }
    if (std::string(w.name) == "KV_ADJUST") {
      // The procedure declares b in lower case; names come back in upper case, as Oracle gives
      // them.
      EXPECT_STREQ("B", names[1]);
      EXPECT_EQ(1, dtype[1]);  // VARCHAR2 (argument types keep no length in the catalogue)
      EXPECT_EQ(2, dtype[2]);  // NUMBER
    }
  }
  // More arguments than the arrays hold is an error, never a write past them.
  unsigned short pos[2];
  // Room for two, while kv_adjust has three arguments. The null pointers are arrays the caller
  // does not want.
  unsigned int count = 2;
  EXPECT_EQ(6550, odessp(&lda_, "kv_adjust", 9, nullptr, 0, nullptr, 0, nullptr, pos, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, &count));
  // A caller that loops up to count after the error therefore reads no entry.
  EXPECT_EQ(0u, count);
}

TEST_F(PgCall, OutputArgumentsComeBackIntoTheirBuffers) {
  Cur c(lda_);
  ASSERT_EQ(0, c.parse("begin KV_ADJUST(:V1, :V2, :V3); end;")) << error_text(lda_, c.cda.rc);
  int a = 21;
  char b[40] = "untouched";
  double v = 1.25;
  short ib = 0, iv = 0;
  // In OCI the length of an in/out argument is read as well as written, so lv starts at the 8
  // bytes of v, while lb is just filled in.
  unsigned short lb = 0, lv = 8;
  // Binding hands over addresses, and the values are read at each execution. That is why the
  // second run below needs no new bind after a changes.
  ASSERT_EQ(0, obndra(&c.cda, ":V1", -1, &a, 4, OCI_INTEGER, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndra(&c.cda, ":V2", -1, b, sizeof b, OCI_STRING, -1, &ib, &lb, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndra(&c.cda, ":V3", -1, &v, 8, OCI_FLOAT, -1, &iv, &lv, nullptr, 0, nullptr,
                      nullptr, -1, -1));
  ASSERT_EQ(0, c.exec()) << error_text(lda_, c.cda.rc);
  EXPECT_STREQ("got 21", b);
  EXPECT_EQ(0, ib);
  EXPECT_DOUBLE_EQ(2.5, v);
  // Run again with a value that makes the text null; in/out goes on from its new value.
  a = -1;
  ASSERT_EQ(0, c.exec()) << error_text(lda_, c.cda.rc);
  EXPECT_EQ(-1, ib);
  // v held 2.5 from the first call and is doubled again.
  EXPECT_DOUBLE_EQ(5.0, v);
  // A text cut to a short buffer: the indicator holds its whole length.
  Cur s(lda_);
  ASSERT_EQ(0, s.parse("begin kv_adjust(7, :V1, :V2); end;"));
  // "got 7" has five characters. Three of them and the terminator fit here, leaving "got", and the
  // indicator reports 5.
  char shortb[4];
  short is = 0;
  ASSERT_EQ(0, obndra(&s.cda, ":V1", -1, shortb, sizeof shortb, OCI_STRING, -1, &is, nullptr,
                      nullptr, 0, nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndra(&s.cda, ":V2", -1, &v, 8, OCI_FLOAT, -1, &iv, nullptr, nullptr, 0, nullptr,
                      nullptr, -1, -1));
  ASSERT_EQ(0, s.exec()) << error_text(lda_, s.cda.rc);
  EXPECT_STREQ("got", shortb);
  EXPECT_EQ(5, is);
}

// The layer picks the definition by the number of arguments. With x at 4.5 the first call gives
// 4.5 * 2 = 9, and the second, with a literal as its other argument, gives (4.5 - 1.5) * 2 = 6.
TEST_F(PgCall, FunctionValueGoesToTheFirstPlaceholder) {
  Cur c(lda_);
  // Of the two definitions, the one taking one argument.
  ASSERT_EQ(0, c.parse("begin :V1 := kv_twice(:V2); end;")) << error_text(lda_, c.cda.rc);
  double r = 0, x = 4.5;
  ASSERT_EQ(0, obndra(&c.cda, ":V1", -1, &r, 8, OCI_FLOAT, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndra(&c.cda, ":V2", -1, &x, 8, OCI_FLOAT, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, c.exec()) << error_text(lda_, c.cda.rc);
  EXPECT_DOUBLE_EQ(9.0, r);
  Cur two(lda_);
  ASSERT_EQ(0, two.parse("begin :V1 := kv_twice(:V2, -1.5); end;"));
  ASSERT_EQ(0, obndra(&two.cda, ":V1", -1, &r, 8, OCI_FLOAT, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, obndra(&two.cda, ":V2", -1, &x, 8, OCI_FLOAT, -1, nullptr, nullptr, nullptr, 0,
                      nullptr, nullptr, -1, -1));
  ASSERT_EQ(0, two.exec()) << error_text(lda_, two.cda.rc);
  EXPECT_DOUBLE_EQ(6.0, r);
}

// PostgreSQL refuses further statements in a transaction after an error until it is rolled back,
// so the count after each case would fail if the layer did not confine the failure to the one
// call.
TEST_F(PgCall, FailuresLeaveTheSessionAndItsTransactionUsable) {
  // A change before the failures: each failing call is undone alone.
  ASSERT_EQ(0, run("INSERT INTO KV_LOG (N) VALUES (1)"));
  struct Case {
    const char *sql;
    // A row refused at parse is never executed, so its exec_rc is not looked at. KV_FAIL is the
    // row that passes the parse and fails in the server.
    int parse_rc, exec_rc;
    const char *words;  // in the error text
  };
  const Case cases[] = {
      {"begin KV_NOPE(:V1); end;", 6550, 0, "KV_NOPE"},
      {"begin KV_ADJUST(:V1); end;", 6550, 0, "wrong number"},
      {"begin :V1 := KV_ADJUST(:V2, :V3, :V4); end;", 6550, 0, "procedure"},
      {"begin KV_TWICE(:V1); end;", 6550, 0, "function"},
      {"begin KV_ADJUST(:V1, 'x', :V2); end;", 6550, 0, "output"},
      {"begin KV_FAIL(:V1); end;", 0, 6510, "refused: boom"},
      {"begin KV_ADJUST('abc', :V1, :V2); end;", 1722, 0, "invalid number"},
  };
  for (const Case &k : cases) {
    Cur c(lda_);
    int rc = c.parse(k.sql);
    EXPECT_EQ(k.parse_rc, rc) << k.sql << ": " << error_text(lda_, rc);
    if (rc == 0) {
      char t[40] = "boom";
      double v = 1;
      obndra(&c.cda, ":V1", -1, t, sizeof t, OCI_STRING, -1, nullptr, nullptr, nullptr, 0, nullptr,
             nullptr, -1, -1);
      // KV_FAIL has no :V2, so the results of these binds are not checked.
      obndra(&c.cda, ":V2", -1, &v, 8, OCI_FLOAT, -1, nullptr, nullptr, nullptr, 0, nullptr,
             nullptr, -1, -1);
      rc = c.exec();
      EXPECT_EQ(k.exec_rc, rc) << k.sql << ": " << error_text(lda_, rc);
    }
    if (rc) {
      EXPECT_NE(std::string::npos, error_text(lda_, rc).find(k.words)) << error_text(lda_, rc);
    }
    EXPECT_EQ("1", value("SELECT COUNT(*) FROM KV_LOG")) << k.sql;
  }
  ASSERT_EQ(0, ocom(&lda_));
  // The other session sees the row, so the commit after all the failures was a real one.
  EXPECT_EQ("1", raw_value("SELECT count(*) FROM kv_log"));
}

}  // namespace pg_test
