// Tablelog against the historian stand-in: start-up and stop with the status and message tags,
// fatal configurations, the firing rule and the priority order of the dispatch, skipped tables,
// the reply mailbox with and without -E, statement slots, schema creation and the history
// dictionary.
#include "tl_plant.h"

namespace run_test {

using namespace tlt;

namespace {

// The tables named in the EXEC lines of the stand-in's log, in order.
std::string exec_tables(const Stub& stub)
{
  std::vector<std::string> out;
  for (const std::string& l : stub.requests("EXEC")) {
    std::string sql = field(l, "sql");
    if (sql.rfind("LOG INTO ", 0) == 0)
      out.push_back(sql.substr(9, sql.find(' ', 9) - 9));
  }
  return join(out);
}

}  // namespace

TEST(TablelogRun, ReportsItsStatesAndStopsOnRequest)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_jobs({simple_job("T1")});
  Stub stub(p, "");
  ASSERT_TRUE(stub.ready());
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg() << tl.output();
  EXPECT_EQ(tl.stop(), 0) << tl.output();
  EXPECT_EQ(tl.status(), 0);
  EXPECT_EQ(tl.msg(), "Database logger stopped");
  std::string log = p.daily_log();
  for (const char* text : {"Database logger starting", "Loading ct/tablelog.ct", "Loading ct/dbschema.ct",
                           "Database logger running", "Database logger stopped"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

TEST(TablelogRun, FatalConfigurationsEndTheTaskWithTheirMessage)
{
  struct Case {
    const char* what;
    std::function<void(Plant&)> setup;
    const char* text;
  };
  const std::vector<Case> cases = {
      // Named by its full path ("@CT@"); why it cannot be opened goes to standard error.
      {"no configuration table", [](Plant&) {}, "Cannot open the configuration table @CT@"},
      {"no tables",
       [](Plant& p) {
         ctgen::CtFile f;
         p.write_ct(f, "d1/ct/tablelog.ct");
       },
       "No tables in ct/tablelog.ct"},
      {"every table rejected",
       [](Plant& p) {
         Job bad = simple_job("BAD");
         bad.db = "";
         p.write_jobs({bad});
       },
       "No logging table of ct/tablelog.ct passed its checks"},
      {"wrong header size",
       [](Plant& p) {
         ctgen::CtFile f;
         f.table(0, "OTHER").fields("x:u32").row({1u});
         f.table(1, "JOB").header("x:u32").fields("tag:u32").row({1u});
         p.write_ct(f, "d1/ct/tablelog.ct");
       },
       "Table 1 has the wrong header or record size"},
      {"reply mailbox not a mailbox",
       [](Plant& p) {
         p.write_jobs({simple_job("T1")});
         ctgen::CtFile g(0x200);
         g.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10u, hist_mbx()}).row({46u, tag(T_ANA, 3)});
         p.write_ct(g, "d1/ct/global.ct");
       },
       "The reply mailbox TABLELOGHISTMBX (global object 46) is not a mailbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant p;
    ASSERT_TRUE(p.ok());
    c.setup(p);
    Tablelog tl(p, {});
    EXPECT_EQ(tl.wait_exit(), 1) << tl.output();
    EXPECT_EQ(tl.status(), 0);
    std::string text = c.text;
    if (size_t at = text.find("@CT@"); at != std::string::npos) {
      text.replace(at, 4, p.dir() + "/d1/ct/tablelog.ct");
      EXPECT_NE(tl.output().find(p.dir() + "/d1/ct/tablelog.ct: No such file or directory"), std::string::npos)
          << tl.output();
    }
    EXPECT_EQ(tl.msg(), text);
    EXPECT_NE(tl.output().find(text), std::string::npos) << tl.output();  // on standard error too
  }
}

TEST(TablelogRun, DigitalTriggersFireOnOneAndChangeColumnsOnBothEdges)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = simple_job("T1");
  j.cols.push_back({tag(T_DIG, 1), "FLAG", 0, 1});
  j.cols.push_back({tag(T_MSG, 3), "BIG", 65535});  // the largest text length a record can hold
  p.write_jobs({j});
  Stub stub(p, "");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  p.write_int(tag(T_ANA, 0), 42);
  tl.put(tag(T_DIG, 0), 1);  // a row
  ASSERT_TRUE(stub.wait_for("EXEC", 1));
  tl.put(tag(T_DIG, 0), 0);  // nothing
  tl.put(tag(T_DIG, 1), 1);  // a row
  ASSERT_TRUE(stub.wait_for("EXEC", 2));
  tl.put(tag(T_DIG, 1), 0);  // a row
  ASSERT_TRUE(stub.wait_for("EXEC", 3));
  // The commit follows the row's reply: wait for it, then for a row that should not come.
  EXPECT_TRUE(stub.wait_for("COMM", 3)) << stub.log();
  sleep_ms(100);
  auto rows = stub.requests("EXEC");
  ASSERT_EQ(rows.size(), 3u) << stub.log();
  EXPECT_EQ(field(rows[0], "first"), "42");
  EXPECT_EQ(stub.requests("PREP").size(), 1u) << "the statement is prepared once";
  EXPECT_GE(stub.requests("COMM").size(), 3u) << "a commit after each dispatch";
  EXPECT_EQ(tl.stop(), 0);
}

TEST(TablelogRun, OneChangeDispatchesItsTablesInPriorityThenTableOrder)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  // Log priorities 0 and 10 both come out as 15, 2 as 7, 1 as 6; the same priority keeps the
  // order of the tables in the file.
  p.write_jobs({simple_job("PZERO", tag(T_ANA, 5), 0), simple_job("PTEN", tag(T_ANA, 5), 10),
                simple_job("PTWO", tag(T_ANA, 5), 2), simple_job("PONE", tag(T_ANA, 5), 1)});
  Stub stub(p, "");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  tl.put(tag(T_ANA, 5), 7);
  ASSERT_TRUE(stub.wait_for("EXEC", 4));
  EXPECT_EQ(exec_tables(stub), "PONE PTWO PZERO PTEN");
  tl.put(tag(T_ANA, 5), 0);  // an analog trigger fires on every change
  ASSERT_TRUE(stub.wait_for("EXEC", 8));
  EXPECT_EQ(tl.stop(), 0);
}

TEST(TablelogRun, ATableThatFailsItsChecksIsSkippedAndTheOthersLog)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  struct Case {
    const char* job;
    std::function<void(Job&)> spoil;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"BADMBX", [](Job& j) { j.hist = tag(T_ANA, 1); }, "BADMBX: the historian mailbox is not a mailbox"},
      {"BADTRIG", [](Job& j) { j.log_trig = tag(T_MBX, 3); }, "BADTRIG: the log trigger cannot be a mailbox"},
      {"NODB", [](Job& j) { j.db = ""; }, "NODB: no database name"},
      {"NOCOLS", [](Job& j) { j.cols.clear(); }, "NOCOLS: no columns"},
      {"NONAME", [](Job& j) { j.cols.push_back({tag(T_ANA, 1), ""}); }, "NONAME: column 2 has no name"},
      {"BADTAG", [](Job& j) { j.cols.push_back({tag(T_MBX, 4), "BOX"}); },
       "BADTAG: the tag of column BOX is not a digital, analog, float, message or long tag"},
      {"SQLNAME", [](Job& j) { j.table = "T1; DROP TABLE X"; }, "SQLNAME: T1; DROP TABLE X is not a plain table or column name"},
      {"BATCH2", [](Job& j) { j.batch_trig = tag(T_DIG, 9); }, "BATCH2: a batch trigger needs a current-batch tag"},
      {"BATCH1", [](Job& j) { j.cols.push_back({NOTAG, "BNAME", 0, 0, 3}); },
       "BATCH1: a batch-name column without tag needs a current-batch tag"},
      // A trigger naming no tag of the application would never fire.
      {"NOTRIG", [](Job& j) { j.log_trig = 0x00050C0Cu; },
       "NOTRIG: the log trigger (3084:5) names no tag of the application"},
      {"NOSEQ", [](Job& j) { j.seq_trig = 0x00010C0Cu; },
       "NOSEQ: the sequence trigger (3084:1) names no tag of the application"},
  };
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    Job j = simple_job(c.job);
    c.spoil(j);
    jobs.push_back(j);
  }
  jobs.push_back(simple_job("GOOD"));
  p.write_jobs(jobs);
  Stub stub(p, "");
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg();
  tl.put(tag(T_DIG, 0), 1);
  ASSERT_TRUE(stub.wait_for("EXEC", 1));
  sleep_ms(100);
  EXPECT_EQ(exec_tables(stub), "GOOD");
  std::string log = p.daily_log();
  for (const Case& c : cases)
    EXPECT_NE(log.find(c.text), std::string::npos) << c.text << "\n" << log;
  EXPECT_EQ(tl.stop(), 0);
}

TEST(TablelogRun, AMessageInTheReplyMailboxThatIsNoReplyIsReportedAndTheLoopGoesOn)
{
  for (const char* opt : {"", "-E"}) {
    SCOPED_TRACE(opt);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_jobs({simple_job("T1")});
    Stub stub(p, "");
    Tablelog tl(p, args_with(opt));
    ASSERT_TRUE(tl.running()) << tl.msg();
    char body[8] = "hello";
    MBXMSG m;
    std::memset(&m, 0, sizeof m);
    m.body = body;
    m.len = 6;
    m.size = sizeof body;
    m.SrcTag = tag(T_MBX, 2);
    m.User2 = 0x7FFF0001u;
    ASSERT_EQ(kv_write_mbx(p.task(), reply_mbx(), &m), 0);
    EXPECT_TRUE(tl.shows("Unsolicited message received (reply mailbox 3:2)")) << tl.msg();
    EXPECT_EQ(tl.status(), 2);
    tl.put(tag(T_DIG, 0), 1);
    EXPECT_TRUE(stub.wait_for("EXEC", 1));
    EXPECT_EQ(tl.stop(), 0);
  }
}

// The replies to the logger's own asynchronous requests belong to the client library: an error
// reply reaches the report (and is not taken for an unsolicited message), and, with and without
// -E, the done tag is written only for a row the historian took and committed.
TEST(TablelogRun, ErrorRepliesOfRowsReachTheReportAndTheDoneTagTellsTheTruth)
{
  struct Case {
    const char* opt;
    const char* script;
    const char* text;  // expected in the message tag; "" for none
    int done;          // the done tag after the row
  };
  const std::vector<Case> cases = {
      {"", "", "", 1},
      {"-E", "", "", 1},
      {"", "EXEC reply 17 text=\"ORA-00001: unique constraint violated\"\n", "Database error ORA-00001:", 0},
      {"-E", "EXEC reply 17 text=\"ORA-00001: unique constraint violated\"\n", "Database error ORA-00001:", 0},
      {"", "PREP sql=\"LOG INTO*\" reply 6\n", "T1: the row cannot be logged", 0},
      {"-E", "PREP sql=\"LOG INTO*\" reply 6\n", "T1: the row cannot be logged", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.opt) + " " + c.script);
    Plant p;
    ASSERT_TRUE(p.ok());
    Job j = simple_job("T1");
    j.done = tag(T_DIG, 7);
    p.write_jobs({j});
    Stub stub(p, c.script);
    Tablelog tl(p, args_with(c.opt, {"-L"}));
    ASSERT_TRUE(tl.running()) << tl.msg();
    tl.put(tag(T_DIG, 0), 1);
    ASSERT_TRUE(stub.wait_for(c.done || !std::strstr(c.script, "PREP") ? "COMM" : "PREP", 1)) << stub.log();
    if (*c.text) {
      EXPECT_TRUE(tl.shows(c.text)) << tl.msg();
      EXPECT_EQ(tl.status(), 2);
    } else {
      EXPECT_TRUE(eventually([&] { return p.read_int(tag(T_DIG, 7)) == 1; }));
    }
    sleep_ms(150);
    EXPECT_EQ(p.read_int(tag(T_DIG, 7)), c.done);
    EXPECT_EQ(tl.msg().find("Unsolicited"), std::string::npos) << tl.msg();
    EXPECT_EQ(tl.stop(), 0);
  }
}

// A letter the logger does not know is ignored, and said: beside "running" in the message tag, and on
// standard error.
TEST(TablelogRun, AnUnknownOptionIsIgnoredAndSaid)
{
  struct Case {
    std::vector<std::string> args;
    const char* start_text;
    const char* printed;
  } cases[] = {
      {{}, "-S 2 -Z", "tablelog: Unknown option -Z, ignored\n"},
      {{"-Zq", "-L"}, "", "tablelog: unknown option -Zq (ignored)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_jobs({simple_job("TA")});
    Stub stub(p, "");
    Tablelog tl(p, c.args, c.start_text);
    ASSERT_TRUE(tl.running()) << tl.msg();
    EXPECT_EQ(tl.msg().rfind("Database logger running; Unknown option -Z", 0), 0u) << tl.msg();
    EXPECT_NE(tl.output().find(c.printed), std::string::npos) << tl.output();
    EXPECT_EQ(tl.stop(), 0);
  }
}

TEST(TablelogRun, StatementSlotsAreReusedLeastRecentlyUsedFirst)
{
  struct Case {
    const char* start_text;  // the options come from the task's start arguments
    size_t preps;
  };
  // Two tables logging by turns, three rows each: one slot prepares each row anew, two slots
  // prepare once per table; -S0 counts as one slot and a negative count as thirty.
  const std::vector<Case> cases = {{"-S 1", 6}, {"-S0", 6}, {"-S 2", 2}, {"-S -3", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_text);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_jobs({simple_job("TA", tag(T_DIG, 0)), simple_job("TB", tag(T_DIG, 1))});
    Stub stub(p, "");
    Tablelog tl(p, {}, c.start_text);
    ASSERT_TRUE(tl.running()) << tl.msg();
    for (int i = 0; i < 3; i++) {
      tl.put(tag(T_DIG, 0), 1);
      tl.put(tag(T_DIG, 0), 0);
      tl.put(tag(T_DIG, 1), 1);
      tl.put(tag(T_DIG, 1), 0);
    }
    ASSERT_TRUE(stub.wait_for("EXEC", 6));
    EXPECT_EQ(exec_tables(stub), "TA TB TA TB TA TB");
    size_t preps = 0;
    for (const std::string& l : stub.requests("PREP"))
      preps += field(l, "sql").rfind("LOG INTO", 0) == 0;
    EXPECT_EQ(preps, c.preps) << stub.log();
    EXPECT_EQ(tl.stop(), 0);
  }
}

TEST(TablelogRun, AMissingTableIsCreatedFromItsSchemaOnce)
{
  struct Case {
    const char* schema;
    size_t schm, execs;
    const char* text;
  };
  const std::vector<Case> cases = {{"SCH1", 1, 1, ""}, {"", 0, 0, "T1: the row cannot be logged"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    Plant p;
    ASSERT_TRUE(p.ok());
    Job j = simple_job("T1");
    j.schema = c.schema;
    p.write_jobs({j});
    Stub stub(p, "PREP sql=\"LOG INTO*\" count=1 reply 22\n");
    Tablelog tl(p, {"-L"});
    ASSERT_TRUE(tl.running()) << tl.msg();
    tl.put(tag(T_DIG, 0), 1);
    if (*c.text)
      EXPECT_TRUE(tl.shows(c.text)) << tl.msg();
    else
      EXPECT_TRUE(stub.wait_for("EXEC", 1)) << stub.log();
    sleep_ms(150);
    EXPECT_EQ(stub.requests("SCHM").size(), c.schm) << stub.log();
    EXPECT_EQ(stub.requests("EXEC").size(), c.execs) << stub.log();
    if (*c.text) {
      EXPECT_TRUE(eventually([&] {
        return p.daily_log().find("T1: the table does not exist and no schema is given") != std::string::npos;
      })) << p.daily_log();
    }
    EXPECT_EQ(tl.stop(), 0);
  }
}

TEST(TablelogRun, NamedColumnsAreEnteredInTheHistoryDictionaryOnce)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  Job j = simple_job("T1");
  j.cols = {{NOTAG, "STAMP", 0, 0, 1}, {tag(T_ANA, 0), "VAL", 0, 0, 0, "OVEN_TEMP"}, {tag(T_ANA, 1), "SEQ", 0, 0, 2},
            {tag(T_ANA, 2), "OTHER"}};
  p.write_jobs({j});
  const std::string params = "params=t48:TAGNAME,t40:TABLENAME,f8:LOGFMT";
  Stub stub(p, "DSQL sql=\"INSERT INTO HistDict*\" reply params=t48:TAGNAME,t40:TABLENAME,f8:LOGFMT,t40:VALUECOL,"
               "t64:NAMECOL,t64:SEQCOL,t64:TIMECOL,t64:QUALITYCOL,t14:CREATETIME\n"
               "DSQL sql=\"SELECT*HistDict*\" reply " + params + " cols=t48:TAGNAME,t40:TABLENAME,f8:LOGFMT\n");
  Tablelog tl(p, {"-L"});
  ASSERT_TRUE(tl.running()) << tl.msg();
  for (int i = 0; i < 2; i++) {
    tl.put(tag(T_DIG, 0), 1);
    tl.put(tag(T_DIG, 0), 0);
  }
  ASSERT_TRUE(stub.wait_for("COMM", 2));
  sleep_ms(100);
  std::vector<std::string> inserts;
  for (const std::string& l : stub.requests("EXEC"))
    if (field(l, "sql").rfind("INSERT INTO HistDict", 0) == 0)
      inserts.push_back(field(l, "first"));
  EXPECT_EQ(join(inserts), "OVEN_TEMP") << stub.log();
  EXPECT_EQ(tl.stop(), 0);
}

// Ten historian sessions at most, one per database: the eleventh database releases the least
// recently used session (committed, its statements dropped, closed), and that database's next
// row opens a session again.
TEST(TablelogRun, TheEleventhDatabaseReleasesTheLeastRecentlyUsedSession)
{
  Plant p;
  ASSERT_TRUE(p.ok());
  std::vector<Job> jobs;
  for (int i = 0; i < 11; i++) {
    Job j = simple_job("T" + std::to_string(i), tag(T_DIG, i));
    j.db = "DB" + std::to_string(i);
    jobs.push_back(j);
  }
  p.write_jobs(jobs);
  Stub stub(p, "");
  Tablelog tl(p, {});
  ASSERT_TRUE(tl.running()) << tl.msg();
  auto writers = [&] {
    size_t n = 0;
    for (const std::string& l : stub.requests("OPEN"))
      n += field(l, "mode") == "WRITER";
    return n;
  };
  for (int i = 0; i < 11; i++) {
    tl.put(tag(T_DIG, i), 1);
    tl.put(tag(T_DIG, i), 0);
    ASSERT_TRUE(stub.wait_for("EXEC", size_t(i + 1))) << i << "\n" << stub.log();
  }
  EXPECT_EQ(writers(), 11u);
  ASSERT_TRUE(stub.wait_for("CLOS", 1)) << stub.log();
  EXPECT_EQ(field(stub.requests("CLOS")[0], "alias"), "DB0");
  tl.put(tag(T_DIG, 0), 1);
  ASSERT_TRUE(stub.wait_for("EXEC", 12)) << stub.log();
  EXPECT_EQ(writers(), 12u);
  EXPECT_EQ(exec_tables(stub), "T0 T1 T2 T3 T4 T5 T6 T7 T8 T9 T10 T0");
  EXPECT_EQ(tl.stop(), 0);
}

}  // namespace run_test
