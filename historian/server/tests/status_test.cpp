// Rowvault as a real process on the kernel: its status and message tags through start, run and
// stop, the daily log of those states, and the fatal configuration errors of start-up.
#include <functional>

#include "rv_testing.h"

namespace status_test {

using namespace rvt;

namespace {

// The alias HIST showing its state in STAT:1 and TEXT:1.
Config one_alias(const Kvapp& app)
{
  // Starts from the shared configuration and adds only the two state tags, so that the alias state
  // can be read from outside the process.
  Config c = hist_config(app);
  c.aliases[0].status = tag(T_STAT, 1);
  c.aliases[0].msg = tag(T_TEXT, 1);
  return c;
}

}  // namespace

// Follows one process through its whole life. The WATCHER task belongs to the test and outlives
// Rowvault, which is why the tags can still be read through it after the stop.
TEST(RowvaultStatus, StartRunStopShowsEachStateInTagsAndLog)
{
  Kvapp app;
  app.write_config(one_alias(app));
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L"}));
  ASSERT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg()) << rv.output();

  // A session makes the alias active; the exit writes every alias status back to 0.
  Client c(app, "CLIENT", 1);
  uint32_t s = c.open_handle("HIST");
  ASSERT_NE(s, 0u);
  // The session is left open on purpose: the 0 read from this tag after the stop then comes from
  // the shutdown and not from a CLOS.
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 10);

  EXPECT_EQ(rv.stop(me), 0) << rv.output();
  EXPECT_EQ(read_int(me, rv_status()), 0);
  EXPECT_EQ(read_text(me, rv_msg()), "Historian stopped");
  EXPECT_EQ(read_int(me, tag(T_STAT, 1)), 0);

  std::string log = app.log();
  size_t start = log.find("Historian starting");
  size_t stop = log.find("Historian stopped");
  // Both positions are checked against npos first. npos is the largest size_t, so without these
  // checks a log lacking the stop line would still pass the comparison below.
  EXPECT_NE(start, std::string::npos) << log;
  EXPECT_NE(stop, std::string::npos) << log;
  EXPECT_LT(start, stop);
  // The kernel no longer knows the task.
  char name[32];
  EXPECT_NE(kv_find_task(me, "ROWVAULT"), rv.task());
  (void)name;
}

namespace {

Alias plain_alias(const Kvapp& app, const char* name = "HIST")
{
  Alias a = hist_alias(app);
  a.name = name;
  return a;
}

// One start-up attempt. setup writes the files before the process starts, and args go in front of
// the -L that the loop adds. With exit code 0, text is the message shown while running and not one
// left after an exit.
struct FatalCase {
  const char* what;
  std::function<void(Kvapp&)> setup;
  std::vector<std::string> args;
  int exit_code;        // 0: it runs
  std::string text;     // the message tag after the exit
};

}  // namespace

TEST(RowvaultStatus, ConfigurationErrorsAreFatalWithTheirMessage)
{
  const std::string ct = "ct/ro7hist.ct";
  // Builds the file table by table, for layouts that a Config does not describe: missing or
  // repeated tables, unknown kinds and records of the wrong size.
  auto file = [](Kvapp& app, std::function<void(ctgen::CtFile&)> build) {
    ctgen::CtFile f;
    build(f);
    app.write_config(f);
  };
  std::vector<FatalCase> cases = {
      // Named by its full path ("@CT@"); why it cannot be opened goes to standard error.
      {"no configuration table", [](Kvapp&) {}, {}, 1, "Cannot open the configuration table @CT@"},
      {"instance above 9",
       [](Kvapp& app) {
         // The file and the -U option agree on 10, so the tables are there for the asking; the
         // number itself is what makes start-up find none.
         Config c;
         c.instance = 10;
         c.aliases = {plain_alias(app)};
         app.write_config(c);
       },
       {"-U10"}, 1, "No configuration tables for this instance in " + ct},
      {"a file without tables", [&](Kvapp& app) { file(app, [](ctgen::CtFile&) {}); }, {}, 1,
       "No configuration tables for this instance in " + ct},
      {"two mailbox tables before the alias table",
       [&](Kvapp& app) {
         // The alias table is complete, which leaves the count of mailbox tables as the only
         // fault. Both are for instance 0 and so both are counted.
         file(app, [&](ctgen::CtFile& f) {
           add_mailbox_table(f, {hist_mbx()}, 0);
           add_mailbox_table(f, {tag(T_MBX, 5)}, 0);
           add_alias_table(f, {plain_alias(app)}, 0);
         });
       },
       {}, 1, ct + ": 2 mailbox tables for this instance, one expected"},
      {"no alias table",
       [&](Kvapp& app) { file(app, [&](ctgen::CtFile& f) { add_mailbox_table(f, {hist_mbx()}, 0); }); }, {}, 1,
       ct + ": 0 alias tables for this instance, one expected"},
      {"a table of unknown kind",
       [&](Kvapp& app) {
         file(app, [&](ctgen::CtFile& f) {
           // Kind 7 is fatal here because its header carries the running instance, 0. The next
           // case has the same kind under instance 4, where it does no harm.
           f.table(7, "ODD").header("instance:i16=0").fields("x:u32").row({1});
           add_alias_table(f, {plain_alias(app)}, 0);
           add_mailbox_table(f, {hist_mbx()}, 0);
         });
       },
       {}, 1, ct + " holds a table of an unknown kind"},
      {"tables of other instances and without header are told apart",
       [&](Kvapp& app) {
         // Only one alias table may count, or start-up would fail as in the cases above. OTHER
         // belongs to instance 3 and is passed over, so the table written with -1 has to serve
         // instance 0. The SPARE table has no header, and its kind does not stop the start.
         file(app, [&](ctgen::CtFile& f) {
           f.table(7, "ODD").header("instance:i16=4").fields("x:u32").row({1});
           add_alias_table(f, {plain_alias(app, "OTHER")}, 3);
           f.table(2, "SPARE").fields("x:u32").row({1});
           add_alias_table(f, {plain_alias(app)}, -1);
           add_mailbox_table(f, {hist_mbx()}, 0);
         });
       },
       {}, 0, "Historian running"},
      {"mailbox records of 8 bytes",
       [&](Kvapp& app) {
         file(app, [&](ctgen::CtFile& f) {
           add_alias_table(f, {plain_alias(app)}, 0);
           // Two u32 fields make 8 bytes. The first is a valid mailbox tag, so the record size
           // alone is at fault.
           f.table(1, "MAILBOXES").header("instance:i16=0").fields("tag:u32 x:u32").row({hist_mbx(), 0u});
         });
       },
       {}, 1, ct + ": mailbox records are not 4 bytes"},
      {"no mailbox records",
       [&](Kvapp& app) {
         Config c;
         c.aliases = {plain_alias(app)};
         // A Config comes with a mailbox already, as the cases that set none rely on, so it has to
         // be emptied here.
         c.mailboxes.clear();
         app.write_config(c);
       },
       {}, 1, ct + ": no request mailboxes"},
      {"a mailbox that is not a mailbox tag",
       [&](Kvapp& app) {
         Config c;
         c.aliases = {plain_alias(app)};
         // A good entry comes first, so the case also shows that the check goes past the first
         // record.
         c.mailboxes = {hist_mbx(), tag(T_STAT, 3)};
         app.write_config(c);
       },
       {}, 1, ct + ": a request mailbox is not a mailbox tag"},
      {"a mailbox listed twice",
       [&](Kvapp& app) {
         Config c;
         c.aliases = {plain_alias(app)};
         // The two equal tags are kept apart by another one, so comparing neighbours only would
         // not find them.
         c.mailboxes = {hist_mbx(), tag(T_MBX, 4), hist_mbx()};
         app.write_config(c);
       },
       {}, 1, ct + ": a request mailbox is listed twice"},
      {"alias records of 200 bytes",
       [&](Kvapp& app) {
         file(app, [&](ctgen::CtFile& f) {
           f.table(0, "ALIASES").header("instance:i16=0").fields("x:char[200]").row({"HIST"});
           add_mailbox_table(f, {hist_mbx()}, 0);
         });
       },
       {}, 1, ct + ": alias records are not 256 bytes"},
      {"no alias records",
       [&](Kvapp& app) {
         Config c;
         app.write_config(c);
       },
       {}, 1, ct + ": no database aliases"},
      {"no minute tag",
       [&](Kvapp& app) {
         Config c;
         c.aliases = {plain_alias(app)};
         app.write_config(c);
         app.write_globals(NOTAG);
       },
       {}, 1, "The minute tag (global object 11) is not configured"},
      {"the minute tag is an alias control tag",
       [&](Kvapp& app) {
         Config c;
         Alias a = plain_alias(app);
         // The alias is otherwise valid; the clash is that one tag would serve both as the minute
         // tag and as this alias's control tag.
         a.ctrl = minute_tag();
         c.aliases = {a};
         app.write_config(c);
       },
       {}, 1, "The minute tag cannot be watched"},
      {"a record cut off",
       [&](Kvapp& app) {
         ctgen::CtFile f;
         add_mailbox_table(f, {hist_mbx()}, 0);
         // The alias table goes last so that the 100 bytes taken off the end come out of its
         // 256-byte records, leaving the last one incomplete.
         add_alias_table(f, {plain_alias(app), plain_alias(app, "SECOND")}, 0);
         std::vector<uint8_t> b = f.bytes();
         // Guards the iterator arithmetic below. A failed ASSERT returns from this lambda only, so
         // the loop would still go on to start the process, without a configuration file.
         ASSERT_GT(b.size(), 100u);
         b.erase(b.end() - 100, b.end());
         ctgen::write_bytes(app.path("d1/ct/ro7hist.ct"), b);
       },
       {}, 1, "Cannot read the configuration table " + ct},
  };

  for (const FatalCase& fc : cases) {
    SCOPED_TRACE(fc.what);
    // Each case has its own application and process, so tags and log lines of an earlier case
    // cannot satisfy a later one.
    Kvapp app;
    fc.setup(app);
    int16_t me = app.task("WATCHER");
    Rowvault rv;
    std::vector<std::string> args = fc.args;
    args.push_back("-L");
    ASSERT_TRUE(rv.start(app, args));
    // A process that is expected to run does not end by itself, so it is stopped here and the
    // checks for a fatal exit are skipped.
    if (fc.exit_code == 0) {
      EXPECT_TRUE(rv.wait_status(me, 1, fc.text)) << read_text(me, rv_msg());
      EXPECT_EQ(rv.stop(me), 0);
      continue;
    }
    EXPECT_EQ(rv.wait_exit(), fc.exit_code) << rv.output();
    EXPECT_EQ(read_int(me, rv_status()), 0);
    std::string text = fc.text;
    // The full path depends on the application made for this pass, so the table of cases holds a
    // four-character mark that is replaced here.
    if (size_t at = text.find("@CT@"); at != std::string::npos) {
      text.replace(at, 4, app.path("d1/ct/ro7hist.ct"));
      EXPECT_NE(rv.output().find(app.path("d1/ct/ro7hist.ct") + ": No such file or directory"), std::string::npos)
          << rv.output();
    }
    EXPECT_EQ(read_text(me, rv_msg()), text);
    // Fatal messages are in the daily log too, and on standard error.
    EXPECT_NE(app.log().find(text), std::string::npos) << app.log();
    EXPECT_NE(rv.output().find(text), std::string::npos) << rv.output();
    // The task deregistered on its way out.
    EXPECT_LT(kv_find_task(me, "ROWVAULT"), 0);
  }
}

TEST(RowvaultStatus, RegistrationFailureIsPrintedAndEndsTheProgram)
{
  Kvapp app;
  int16_t me = app.task("WATCHER");
  (void)me;
  Rowvault rv;
  // The last argument names an application that was not set up. The result is looked for in the
  // program's output, since registration is the very step that fails.
  ASSERT_TRUE(rv.start(app, {"-L"}, "", "NOSUCHAPP"));
  EXPECT_EQ(rv.wait_exit(), 1);
  EXPECT_NE(rv.output().find("ROWVAULT: Cannot register with the kernel (0)"), std::string::npos) << rv.output();
}

TEST(RowvaultStatus, StartUpGoesOnWhenTheDailyLogCannotBeOpened)
{
  Kvapp app;
  app.write_config(one_alias(app));
  // A file where the log directory should be made.
  std::ofstream(app.path(app.name)) << "in the way";
  int16_t me = app.task("WATCHER");
  Rowvault rv;
  ASSERT_TRUE(rv.start(app, {"-L"}));
  EXPECT_TRUE(rv.wait_status(me, 1, "Historian running")) << read_text(me, rv_msg());
  Client c(app, "CLIENT", 1);
  EXPECT_NE(c.open_handle("HIST"), 0u);
  EXPECT_EQ(rv.stop(me), 0);
  // An empty log proves that the file really was in the way; otherwise the checks above would pass
  // with logging intact.
  EXPECT_EQ(app.log(), "");
}

}  // namespace status_test
