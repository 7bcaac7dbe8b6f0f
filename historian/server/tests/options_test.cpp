// The options of Rowvault: every letter with its bounds and defaults, read from a command line
// (in this process), and the options whose effect shows from outside, on the real program.
#include <cstring>
#include <string>
#include <vector>

#include "hsc_arg.h"
#include "hsc_date.h"
#include "hsv_server.h"
#include "rowvault.h"
#include "rv_testing.h"

namespace options_test {

using namespace rvt;

namespace {

struct Settings {
  int instance, sess_idle, stmt_idle, log_on, log_level, trace, err, req, msgid, mode;
};

Settings take(std::vector<std::string> args, int* result)
{
  // The iterator keeps the vector: it lives until the next call.
  static std::vector<std::string> keep;
  static std::vector<char*> argv;
  keep = std::move(args);
  hsv_set_defaults();
  argv = {const_cast<char*>("rowvault")};
  for (auto& a : keep)
    argv.push_back(a.data());
  hsv.instance = hsv_find_instance(int(argv.size()) - 1, argv.data() + 1);
  arg_set_argv(int(argv.size()), argv.data());
  *result = hsv_read_options();
  return {hsv.instance, hsv.sess_idle, hsv.stmt_idle, hsv.log_on,     hsv.log_level,
          hsv.trace_level, hsv.err_display, hsv.req_display, hsv.msgid_trace, hsv.sess_mode};
}

}  // namespace

TEST(RowvaultOptions, EachLetterWithItsBoundsAndDefaults)
{
  // instance, session limit, statement limit, log on, log level, console level, error display,
  // request display, message-id trace, session mode.
  const Settings def{0, -1, 15, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::vector<std::string> args;
    Settings want;
  } cases[] = {
      {{}, def},
      {{"-U3", "-u3"}, {3, -1, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-U", "5"}, {5, -1, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-I5"}, {0, 15, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-I9999"}, {0, 4320, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-I0"}, {0, 0, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-Ix"}, def},
      {{"-I", "60"}, {0, 60, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-i400"}, {0, -1, 300, 0, 0, 0, 0, 0, 0, 0}},
      {{"-i3"}, {0, -1, 15, 0, 0, 0, 0, 0, 0, 0}},
      {{"-i0"}, {0, -1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {{"-L"}, {0, -1, 15, 1, 1, 0, 0, 0, 0, 0}},
      {{"-L3"}, {0, -1, 15, 1, 3, 0, 0, 0, 0, 0}},
      {{"-L0"}, def},
      {{"-L2", "-L0"}, def},
      {{"-V"}, {0, -1, 15, 0, 0, 1, 0, 0, 0, 0}},
      {{"-v3"}, {0, -1, 15, 0, 0, 3, 0, 0, 0, 0}},
      {{"-E"}, {0, -1, 15, 0, 0, 0, -1, 0, 0, 0}},
      {{"-E1"}, {0, -1, 15, 0, 0, 0, 1, 0, 0, 0}},
      {{"-ex"}, {0, -1, 15, 0, 0, 0, -1, 0, 0, 0}},
      {{"-S"}, {0, -1, 15, 0, 0, 0, 0, 1, 0, 0}},
      {{"-x"}, {0, -1, 15, 0, 0, 0, 0, 0, 1, 0}},
      {{"-Mode=nonbatch"}, {0, -1, 15, 0, 0, 0, 0, 0, 0, 1}},
      {{"-Mode=NONBATCH", "-mode=batch"}, def},
      {{"-Mode=x"}, def},
      {{"-Mx=NONBATCH"}, def},
      {{"-Q", "-Z9", "plain"}, def},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto& a : c.args)
      shown += a + " ";
    SCOPED_TRACE(shown);
    int r = 0;
    Settings got = take(c.args, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(0, std::memcmp(&got, &c.want, sizeof got))
        << got.instance << " " << got.sess_idle << " " << got.stmt_idle << " " << got.log_on << " "
        << got.log_level << " " << got.trace << " " << got.err << " " << got.req << " " << got.msgid << " "
        << got.mode;
  }
}

TEST(RowvaultOptions, DateAndTimeFormats)
{
  struct Case {
    std::vector<std::string> args;
    const char* all;
  } cases[] = {
      {{}, "year|mo|dy|hr|mi|sc"},
      {{"-time=hr:mi:sc"}, "year|mo|dy hr:mi:sc"},
      {{"-DATE=dy.mo.year"}, "dy.mo.year hr|mi|sc"},
      {{"-date=dy.mo"}, "year|mo|dy|hr|mi|sc"},       // two keywords: refused
      {{"-dote=dy.mo.year"}, "year|mo|dy|hr|mi|sc"},  // not "-date="
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    int r = 0;
    take(c.args, &r);
    EXPECT_STREQ(hsv_format_of(HSV_PART_ALL), c.all);
  }
}

TEST(RowvaultOptions, LogonOptions)
{
  struct Case {
    std::vector<std::string> args;
    int timeout, sleep, mode;
  } cases[] = {
      {{}, 30, 50, 0},
      {{"-Otimeout=5", "-Osleep=200"}, 5, 200, 0},
      {{"-Omode=NBL"}, 30, 50, 0},
      {{"-omode=x"}, 30, 50, 1},
      {{"-Otimeout=abc", "-Osleep="}, 30, 50, 0},
      {{"-L", "-Otimeout=7", "-V"}, 7, 50, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    int r = 0;
    take(c.args, &r);
    // The logon options are read again from the same items when the alias table is loaded.
    hsv_read_logon_options();
    EXPECT_EQ(hsv.ora_timeout, c.timeout);
    EXPECT_EQ(hsv.ora_sleep, c.sleep);
    EXPECT_EQ(hsv.ora_mode, c.mode);
  }
}

TEST(RowvaultOptions, SecondInstanceOptionThatDiffersIsRefused)
{
  int r = 0;
  take({"-U3", "-U4"}, &r);
  EXPECT_EQ(r, -1);
  take({"-U3", "-u3", "-L"}, &r);
  EXPECT_EQ(r, 0);
}

// ---- on the real program ----

namespace {

Config config_for(Kvapp& app, int instance)
{
  app.write_ini("[ROWVAULT]\nFatalErrorCodes = 3113\n");
  Config c = hist_config(app);
  c.instance = instance;
  return c;
}

// Rowvault running on instance 0 with these arguments, and a client with a session on HIST.
struct Running : RunningRowvault {
  Client cl{app, "CLIENT", 1};
  uint32_t s = 0;
  explicit Running(const std::vector<std::string>& args)
      : RunningRowvault([](Kvapp& app) { app.write_config(config_for(app, 0)); }, args, nullptr)
  {
    if (up)
      s = cl.open_handle("HIST");
  }
};

}  // namespace

TEST(RowvaultOptions, InstanceFromTheCommandLineOrTheStartArguments)
{
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* start_text;
    int exit_code;       // 0: runs
    const char* text;    // message tag
    const char* printed; // on standard output
  } cases[] = {
      {"-U3 -u3", {"-U3", "-u3"}, "", 0, "Historian running", ""},
      {"-U3 -U4", {"-U3", "-U4"}, "", 1, "Wrong option -U",
       "ERROR: -U option incorrectly processed!\n-u specified as 4, but Hist_instance set to 3\n"},
      {"start arguments alone", {}, "-L -U3", 0, "Historian running", ""},
      {"the command line wins", {"-L"}, "-U3", 1, "ct/ro7hist.ct: 0 mailbox tables for this instance, one expected",
       ""},
      // A letter the historian does not know is ignored, and said beside "running" and on standard
      // error (where it came from the start arguments, after the registration).
      {"an unknown letter in the start arguments", {}, "-U3 -Z", 0, "Historian running; Unknown option -Z, ignored",
       "rowvault: Unknown option -Z, ignored\n"},
      {"an unknown letter on the command line", {"-U3", "-Zq"}, "", 0,
       "Historian running; Unknown option -Zq, ignored", "rowvault: unknown option -Zq (ignored)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Kvapp app;
    app.write_config(config_for(app, 3));
    int16_t me = app.task("WATCHER");
    Rowvault rv;
    ASSERT_TRUE(rv.start(app, c.args, c.start_text));
    if (c.exit_code == 0) {
      EXPECT_TRUE(rv.wait_status(me, 1, c.text)) << read_text(me, rv_msg()) << rv.output();
      EXPECT_EQ(rv.stop(me), 0);
    } else {
      EXPECT_EQ(rv.wait_exit(), c.exit_code);
      EXPECT_EQ(read_text(me, rv_msg()), c.text);
    }
    EXPECT_NE(rv.output().find(c.printed), std::string::npos) << rv.output();
  }
}

TEST(RowvaultOptions, LogConsoleDisplayAndMessageIdOptionsShowFromOutside)
{
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool log_file;           // a daily log is written
    bool log_open_line;      // the OPEN trace line (level 1) is in it
    bool log_commit_line;    // the COMM trace line (level 2) is in it
    bool console_open_line;  // the OPEN trace line on the console
    bool msgids;             // message-id lines in the log
    const char* after_open;  // message tag after a good OPEN ("" = not checked)
    const char* after_bad;   // message tag after an OPEN of an unknown alias
  } cases[] = {
      {"nothing", {}, false, false, false, false, false, "", "Alias NOPE is not configured (client CLIENT)"},
      {"-L", {"-L"}, true, true, false, false, false, "", ""},
      {"-L0", {"-L0"}, false, false, false, false, false, "", ""},
      {"-L2 -X", {"-L2", "-X"}, true, true, true, false, true, "", ""},
      {"-X without log", {"-X"}, false, false, false, false, false, "", ""},
      {"-V", {"-V"}, false, false, false, true, false, "", ""},
      {"-S", {"-S"}, false, false, false, false, false, "OPEN from CLIENT", ""},
      {"-E1", {"-E1"}, false, false, false, false, false, "", "OPEN(  9,     0)"},
      {"-E", {"-E"}, false, false, false, false, false, "", "Alias NOPE is not configured (client CLIENT)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Running r(c.args);
    ASSERT_TRUE(r.up);
    if (c.after_open[0]) {
      EXPECT_EQ(read_text(r.me, rv_msg()), c.after_open);
    }
    EXPECT_EQ(r.cl.commit(r.s).result, HS_SUCCN);
    EXPECT_EQ(r.cl.open("NOPE").result, HSNOMATCH);
    if (c.after_bad[0]) {
      EXPECT_EQ(read_text(r.me, rv_msg()), c.after_bad);
    }
    EXPECT_EQ(r.rv.stop(r.me), 0);
    std::string log = r.app.log();
    EXPECT_EQ(!log.empty(), c.log_file) << log;
    EXPECT_EQ(log.find("OPEN(ID=-1,0) (CLIENT) HIST WRITER HISTMBX 3:0 CLIENTMBX 3:1") != std::string::npos,
              c.log_open_line)
        << log;
    EXPECT_EQ(log.find("COMM(ID=0,-1) (CLIENT)") != std::string::npos, c.log_commit_line) << log;
    EXPECT_EQ(r.rv.output().find("OPEN(ID=-1,0) (CLIENT) HIST WRITER") != std::string::npos, c.console_open_line)
        << r.rv.output();
    EXPECT_EQ(log.find("Received message id (") != std::string::npos, c.msgids) << log;
    EXPECT_EQ(log.find("Send message id (") != std::string::npos, c.msgids) << log;
  }
}

TEST(RowvaultOptions, IdleLimitsCountMinuteTicks)
{
  // Limit, ticks given, whether the statement or the session was closed by then.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int ticks;
    bool stmt_closed;
    bool sess_closed;
  } cases[] = {
      {"defaults: statements at 15", {"-L"}, 14, false, false},
      {"defaults: statements at 15, sessions never", {"-L"}, 15, true, false},
      {"-i0: statements never", {"-L", "-i0"}, 40, false, false},
      {"-I5 counts as 15", {"-L", "-I5", "-i0"}, 14, false, false},
      {"-I5 closes at 15", {"-L", "-I5", "-i0"}, 15, false, true},
      {"-Ix keeps sessions", {"-L", "-Ix", "-i0"}, 40, false, false},
      {"-I0 keeps sessions", {"-L", "-I0", "-i0"}, 40, false, false},
      {"-i400 counts as 300", {"-L", "-i400"}, 299, false, false},
      {"-i400 closes at 300", {"-L", "-i400"}, 300, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Running r(c.args);
    ASSERT_TRUE(r.up);
    ASSERT_NE(r.cl.prep_handle(r.s, "CREATE TABLE t (a INTEGER)"), 0u);
    tick(r.me, r.rv.task(), c.ticks);
    r.cl.sync();
    std::string log = r.app.log();
    EXPECT_EQ(log.find("LRUCL PREPSTMT (") != std::string::npos, c.stmt_closed) << log;
    EXPECT_EQ(log.find("LRUCL OPEN (") != std::string::npos, c.sess_closed) << log;
    EXPECT_EQ(r.rv.stop(r.me), 0);
  }
}

}  // namespace options_test
