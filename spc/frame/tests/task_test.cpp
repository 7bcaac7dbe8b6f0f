// Qualtrend's start-up as processes on the kernel: the role from the switches and from the domain
// table, the refusals of a domain table, the status and message tags and the exit codes of a task
// with nothing configured, with work, with a failed set-up and with its registration refused.
#include "spckit.h"

namespace task_test {

using namespace spckit;

namespace {

std::string probe() { return std::string(KV_TEST_BIN_DIR) + "/spc_probe"; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// The role decided by -T, else by the domain table: which task entry the process registered under
// shows in the status and message tags it leaves, and in the trace file's prefix and first line.
TEST(SpcStart, RoleFromSwitchOrDomainTable) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* user;
    const char* domain;
    bool domain_table;
    const char* code;  // trace file prefix
    uint32_t status;   // status tag of the task entry used
  };
  const std::vector<Case> cases = {
      {"-T GRAPH without a domain table", {"-TGRAPH", "-L3"}, "U1", "D1", false, "sg", tag(T_STAT, 1)},
      {"-t in mixed case", {"-tgRaPh", "-L3"}, "U1", "D1", false, "sg", tag(T_STAT, 1)},
      {"-T DATA without a domain table", {"-Tdata", "-L3"}, "U1", "D1", false, "sd", tag(T_STAT, 0)},
      {"root domain from the table", {"-L3"}, "U1", "D1", true, "sd", tag(T_STAT, 0)},
      {"child domain from the table", {"-L3"}, "U2", "D2", true, "sg", tag(T_STAT, 2)},
      {"another word falls back to the table", {"-TPLOT", "-L3"}, "U1", "D1", true, "sd", tag(T_STAT, 0)},
      {"the later -T wins", {"-TDATA", "-TGRAPH", "-L3"}, "U1", "D1", false, "sg", tag(T_STAT, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant p;
    ASSERT_TRUE(p.ok());
    if (c.domain_table) p.write_domains();
    p.write_int(c.status, 7);
    Task t(p, c.args, c.user, c.domain);
    EXPECT_EQ(t.wait_exit(20000), 0) << t.output();
    EXPECT_EQ(p.read_int(c.status), 0);
    std::string trace = p.trace(c.code, c.user, c.domain);
    EXPECT_TRUE(has(trace, std::string("START: ") + (std::string(c.code) == "sd" ? "spcdata" : "spcgraph"))) << trace;
    EXPECT_TRUE(has(trace, std::string("PROCS: ") + (std::string(c.code) == "sd" ? "Collect,Calculate,Monitor," : "Display")))
        << trace;
  }
}

// Domain names are matched without regard to case; a parent of blanks is the root.
TEST(SpcStart, DomainNamesWithoutCase) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_domains({{"other", ""}, {"d1", "    "}, {"d2", "d1"}});
  Task t(p, {"-L3"});
  EXPECT_EQ(t.wait_exit(20000), 0) << t.output();
  EXPECT_TRUE(has(p.trace("sd"), "START: spcdata")) << p.trace("sd");
}

// A domain table that cannot decide: the text printed, exit code 1, no task registered.
TEST(SpcStart, DomainTableRefusals) {
  struct Case {
    const char* what;
    std::function<void(Plant&)> setup;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"no domain table", [](Plant&) {}, "Cannot read the configuration table DOMAIN"},
      {"domain missing", [](Plant& p) { p.write_domains({{"D9", ""}, {"D2", "D9"}}); },
       "Domain D1 is not in the domain table"},
      {"two tables",
       [](Plant& p) {
         ctgen::CtFile f(0x200);
         f.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]").row({"D1", ""});
         f.table(2, "MORE").fields("x:u32").row({1u});
         p.write_ct(f, "ct/domain.ct");
       },
       "Table DOMAIN: not the table expected, or it cannot be read"},
      {"records of 40 bytes",
       [](Plant& p) {
         ctgen::CtFile f(0x200);
         f.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[8]").row({"D1", ""});
         p.write_ct(f, "ct/domain.ct");
       },
       "Table DOMAIN: records of 40 bytes, expected 44"},
      {"a record beyond the file's end",
       [](Plant& p) {
         ctgen::CtFile f(0x200);
         f.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]").row({"D9", ""}).row({"D1", ""});
         std::vector<uint8_t> b = f.bytes();
         b.resize(b.size() - 30);
         ctgen::write_bytes(p.dir() + "/ct/domain.ct", b);
       },
       "Cannot read the configuration table DOMAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plant p;
    ASSERT_TRUE(p.ok());
    c.setup(p);
    p.write_int(tag(T_STAT, 0), 7);
    Task t(p, {"-L3"});
    EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
    EXPECT_TRUE(has(t.output(), c.text)) << t.output();
    EXPECT_EQ(p.read_int(tag(T_STAT, 0)), 7);  // never registered
    EXPECT_TRUE(p.trace_files("sd").empty());
  }
}

// Nothing configured: 3201, no run loop, status 0 with 3004, exit code 0; the start lines show the
// states in order.
TEST(SpcStart, NothingConfiguredStopsWithExitZero) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_domains();
  Task t(p, {"-L3"});
  EXPECT_EQ(t.wait_exit(20000), 0) << t.output();
  EXPECT_EQ(p.read_int(tag(T_STAT, 0)), 0);
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "SPC task stopped");
  std::string trace = p.trace("sd");
  size_t a = trace.find("SYST:\t\tSPC task starting"), b = trace.find("SYST:\t\tNothing configured"),
         c = trace.find("SYST:\t\tSPC task stopped"), e = trace.find("END  ");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c < e && b != std::string::npos && c != std::string::npos)
      << trace;
  EXPECT_FALSE(has(trace, "SPC task running"));
}

// With work the task runs until the kernel stops it: status 1 with 3002 while it runs, then 4 with
// 3005 and 0 with 3004, exit code 0.
TEST(SpcStart, RunsUntilStoppedThenReportsItsStates) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_domains();
  Task t(p, {"-L3"}, "U1", "D1", probe(), {{"SPC_PROBE_SETUP", "work"}});
  ASSERT_TRUE(kvkit::eventually([&] { return p.read_int(tag(T_STAT, 0)) == 1; }, 20000)) << t.output();
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "SPC task running");
  EXPECT_EQ(kv_signal_task(p.peer(), "spcdata", KV_SIG_TERM), 0);
  EXPECT_EQ(t.wait_exit(20000), 0) << t.output();
  EXPECT_EQ(p.read_int(tag(T_STAT, 0)), 0);
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "SPC task stopped");
  std::string trace = p.trace("sd");
  size_t a = trace.find("SPC task running"), b = trace.find("SPC task run loop ended"),
         c = trace.find("SPC task stopped");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << trace;
}

// A failed set-up is no success: the task still stops cleanly (status 0, 3004) and exits with 1.
TEST(SpcStart, FailedSetUpExitsOne) {
  Plant p;
  ASSERT_TRUE(p.ok());
  p.write_domains();
  Task t(p, {}, "U1", "D1", probe(), {{"SPC_PROBE_SETUP", "fail"}});
  EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
  EXPECT_EQ(p.read_int(tag(T_STAT, 0)), 0);
  EXPECT_EQ(p.read_text(tag(T_TEXT, 0)), "SPC task stopped");
}

// Registration refused (a user the application does not have): 1001 printed, exit code 1.
TEST(SpcStart, RegistrationRefusedExitsOne) {
  Plant p;
  ASSERT_TRUE(p.ok());
  Task t(p, {"-TDATA"}, "NOBODY", "D1");
  EXPECT_EQ(t.wait_exit(20000), 1) << t.output();
  EXPECT_TRUE(has(t.output(), "Cannot register the task spcdata with the kernel")) << t.output();
}

// The trace level from -L: a bare -L, 0 or a negative number give 2; no -L opens no trace file.
TEST(SpcStart, TraceLevelSwitch) {
  struct Case {
    std::vector<std::string> args;
    const char* line;  // "" : no trace file
  };
  const std::vector<Case> cases = {{{"-L"}, "TRACE: Level 2 [0.1.1 04/05/1994]"},
                                   {{"-l0"}, "TRACE: Level 2 [0.1.1 04/05/1994]"},
                                   {{"-L-4"}, "TRACE: Level 2 [0.1.1 04/05/1994]"},
                                   {{"-L7", "-L5"}, "TRACE: Level 5 [0.1.1 04/05/1994]"},
                                   {{"-X9", "other"}, ""},
                                   {{}, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Plant p;
    ASSERT_TRUE(p.ok());
    p.write_domains();
    Task t(p, c.args);
    EXPECT_EQ(t.wait_exit(20000), 0) << t.output();
    if (*c.line) {
      EXPECT_TRUE(has(p.trace("sd"), c.line)) << p.trace("sd");
    } else {
      EXPECT_TRUE(p.trace_files("sd").empty());
    }
  }
}

}  // namespace task_test
