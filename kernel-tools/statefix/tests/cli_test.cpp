// The statefix program as a user runs it: argument errors and usage texts, the start-up
// checks, the scan cycle on a test clock, numbered dump files and their rotation, the
// script file, and names that must never be taken for a format.
#include "sf_testing.h"

namespace cli_test {

using namespace sftest;
using namespace kvshm;

namespace {

std::map<std::string, std::string> env_for(const Home& h, const std::string& dir, const std::string& name,
                                           const char* second = "20") {
  return {{"KVHOME", h.path}, {"KVAPP", dir}, {"KVNAME", name}, {"STATEFIX_SECOND_MS", second}, {"KVPATH", ""}};
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

const char* NAME_LINE = "STATEFIX: Korvane Windows 95/NT Kernel State Analysis & Repair v6.1J\n";

}  // namespace

TEST(SfCommandLine, ArgumentErrors) {
  Home home;
  TempDir dir;
  std::string df = dir.path + "/d.txt";
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"-k"}, "ERROR: Option '-k' requires option '-r'\n"},
      {{"-x5", "NAME"}, "ERROR: Option '-x' requires option '-c' or '-b'\n"},
      {{"-c", "-x5", "NAME", "more"}, "ERROR: Nothing may follow the dump-file name of option '-x'\n"},
      {{"-c", "-x"}, "ERROR: Option '-x' requires a dump-file name\n"},
      {{"-cx601", "N"}, "ERROR: Option '-x' keeps 601 files, outside the range 1-600\n"},
      {{"-l86401"}, "ERROR: Option '-l' has 86401 seconds, outside the range 1-86400\n"},
      {{"-l0x15181"}, "ERROR: Option '-l' has 86401 seconds, outside the range 1-86400\n"},
      {{"-l"}, "ERROR: Option '-l' requires a number of seconds\n"},
      {{"-dw"}, "ERROR: Option '-w' requires a number of seconds\n"},
      {{"-b"}, "ERROR: Option '-b' requires a number of scans\n"},
      {{"-c0"}, "ERROR: Option '-c' has 0 scans, outside the range 1-1000000\n"},
      {{"-dz"}, "ERROR: Unknown option '-z' (-h shows the options)\n"},
      {{"-f"}, "ERROR: Option '-f' requires a dump file\n"},
      {{"-t"}, "ERROR: Option '-t' requires a dump file\n"},
      {{df, df + "2"}, "ERROR: Only one dump file may be given\n"},
      {{dir.path + "/no/such/dir/d.txt"}, "ERROR: Cannot open the dump file '" + dir.path + "/no/such/dir/d.txt'\n"},
      {{"--bogus"}, "Unknown hidden option '--bogus'\n"},
      {{"--error"}, "Option '--error' requires an error number to be specified\n"},
      {{"--error31"}, "Option '--error' requires an error number in the range 1-30\n"},
      // The test hooks fake errors: with repairs they would terminate real processes.
      {{"--error4", "-r"}, "Option '--error' cannot be combined with option '-r'\n"},
      {{"-r", "--error8"}, "Option '--error' cannot be combined with option '-r'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome r = run_statefix(c.args, env_for(home, dir.path, "NOSUCHAPP"));
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_EQ(r.out, NAME_LINE + c.text);
  }
  // With -a the environment must name the application.
  Outcome r = run_statefix({"-a"}, {{"KVHOME", home.path}, {"KVAPP", ""}, {"KVNAME", "X"}, {"KVPATH", ""}});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.out, "ERROR: With -a the KVAPP environment variable")) << r.out;
  r = run_statefix({"-a"}, {{"KVHOME", home.path}, {"KVAPP", "/tmp"}, {"KVNAME", "SEVENTEEN_LETTERS"}, {"KVPATH", ""}});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.out, "ERROR: With -a the KVNAME environment variable")) << r.out;
}

TEST(SfCommandLine, UsageTexts) {
  Home home;
  auto env = env_for(home, "/tmp", "X");
  Outcome r = run_statefix({"-hl"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(NAME_LINE) + "-l<n>: a task may hold the RTDB lock n seconds (1-86400, default 5).\n");
  for (auto args : {std::vector<std::string>{"-h"}, {"-hz"}, {"-hlx"}, {"--hidden", "-d"}, {"--help"}, {"-d", "--help"}}) {
    r = run_statefix(args, env);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "\nUsage: STATEFIX [-<option(s)> ...] [<dump file>]\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "  -x[n] <name>  one dump file per scan")) << r.out;
  }
  r = run_statefix({"--hidden"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(NAME_LINE) +
                       "Usage: STATEFIX --hidden\n"
                       "       --hidden ..... print hidden options (listed below)\n"
                       "   or: STATEFIX [--<hidden option(s)> ...] [-<normal option(s)> ...]\n"
                       "       --critical ... do not enter critical mode\n"
                       "       --details .... print execution details\n"
                       "       --timing ..... run timing test and print results\n"
                       "       --error# ..... induce error # (for test purposes)\n");
}

TEST(SfCommandLine, StartUpChecks) {
  Outcome r = run_statefix({}, {{"KVHOME", ""}, {"KVPATH", ""}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(NAME_LINE) + "ERROR: The KVHOME environment variable must be set to the program directory\n");
  TempDir empty;
  r = run_statefix({}, {{"KVHOME", empty.path}, {"KVPATH", ""}});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(NAME_LINE) + "ERROR: The message translation file 'STATEFIX' is missing\n");
}

// A kernel of another layout version is not analysed.
TEST(SfCommandLine, KernelVersionMismatch) {
  Home home;
  Live live;
  ASSERT_GE(live.app.slot, 0);
  {
    UGD* u = ker_find_app(live.app.name.c_str());
    ASSERT_TRUE(u);
    u->kversion = 0x0650;
    ker_release_app();
  }
  Outcome r = run_statefix({"-a", "-d"}, env_for(home, live.dir.path, live.app.name));
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: An application runs on a kernel of version 6.80,\n"
                              "       but this program works with version 6.81 only;\n"))
      << r.out;
}

// The cycle on a 20 ms clock: error scans counted in a row (-c) and in total (-b); a scan
// cycle without an application waits and scans again; -q ends it.
TEST(SfCycle, CountsAndStops) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "DEAD"}}));
  live.task(1).kill();  // an error every scan (nothing repairs it)
  auto env = env_for(home, live.dir.path, live.app.name);
  std::string df = live.dir.path + "/d.txt";
  struct Case {
    std::vector<std::string> args;
    int status, scans;
  } cases[] = {
      {{"-a", "-d", "-f", df}, 2, 1},              // the first error scan ends it
      {{"-a", "-d", "-s1", "-c3", "-f", df}, 2, 3},  // three error scans in a row
      {{"-a", "-d", "-s1", "-b2", "-f9", df}, 2, 2},  // two error scans in total
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::remove(df.c_str());
    uint32_t t0 = sf_ticks();
    Outcome r = run_statefix(c.args, env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_LT(sf_ticks() - t0, 10000u);
    std::string rep = slurp(df);
    EXPECT_EQ(count(rep, "\nSCAN "), c.scans) << rep;
    EXPECT_EQ(count(r.out, "ERRORS DETECTED"), c.scans) << r.out;
    EXPECT_EQ(count(rep, "My PID:  "), 1) << rep;
    EXPECT_TRUE(contains(rep, "(ERROR) Task 0:1 (DEAD) is marked active but actually dead\n")) << rep;
  }
  // -s without an application and without -q goes on scanning until it is stopped.
  Prog p({"-a", "-d", "-s1"}, env_for(home, "/tmp/none", "NOSUCHAPP"));
  EXPECT_TRUE(p.wait_output("No application found (directory /tmp/none, name NOSUCHAPP)", 3, 20000)) << p.out();
  EXPECT_EQ(p.finish(100, true), -1) << "it is still scanning";
  // With -q the first scan without an application ends the run.
  Outcome q = run_statefix({"-a", "-d", "-q", "-s1"}, env_for(home, "/tmp/none", "NOSUCHAPP"));
  EXPECT_EQ(q.status, 0) << q.out;
  EXPECT_EQ(count(q.out, "No application found"), 1) << q.out;
}

TEST(SfCycle, RepairsEndWithStatusOne) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "DEAD"}}));
  live.task(1).kill();
  Outcome r = run_statefix({"-a", "-r", "-d"}, env_for(home, live.dir.path, live.app.name));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "1. Slot ")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERRORS DETECTED\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "   Repairing slot ")) << r.out;
  r = run_statefix({"-a", "-d"}, env_for(home, live.dir.path, live.app.name));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, " ... OK (an instance was started and is now running)\n")) << r.out;
}

// Numbered dump files: the run name picked from a range, the header in the file of scan 0,
// one file per scan, and the files of uneventful scans deleted once enough followed them.
TEST(SfCycle, NumberedDumpFilesRotate) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "T1"}}));
  std::string files = live.dir.path + "/" + live.app.name + "/";
  fs::create_directories(files);
  std::ofstream(files + "00000000.ROTAT1") << "older run\n";
  std::ofstream(files + "00000000.ROTAT2") << "older run\n";
  Prog p({"-a", "-q", "-c", "-s1", "-x2", "ROTAT[1-3]"}, env_for(home, live.dir.path, live.app.name, "50"));
  // Wait for eight scans, then take the application away: -q ends the run.
  bool eight = wait_until([&] { return fs::exists(files + "00000008.ROTAT3"); });
  ASSERT_TRUE(eight) << p.out();
  usleep(100 * 1000);
  scrub(live.app.name, live.app.slot);
  EXPECT_EQ(p.finish(10000), 0) << p.out();

  EXPECT_EQ(slurp(files + "00000000.ROTAT1"), "older run\n");
  std::string head = slurp(files + "00000000.ROTAT3");
  EXPECT_TRUE(contains(head, "Options: -a -q -c -s1 -x2 ROTAT[1-3]\n")) << head;
  EXPECT_FALSE(contains(head, "SCAN ")) << head;
  // Scan 1 saw the instances start: kept. The quiet scans after it go, except the last ones.
  EXPECT_TRUE(fs::exists(files + "00000001.ROTAT3"));
  int last = 0;
  while (fs::exists(files + sf_printf("%08d.ROTAT3", last + 1)) || last < 8) last++;
  int gone = 0;
  for (int s = 2; s <= last; s++) {
    std::string f = files + sf_printf("%08d.ROTAT3", s);
    if (!fs::exists(f)) {
      gone++;
      continue;
    }
    // A kept file is one of the last two, or has something worth keeping.
    std::string t = slurp(f);
    EXPECT_TRUE(s >= last - 2 || contains(t, "CPU starvation")) << f << "\n" << t;
  }
  EXPECT_GE(gone, 1);
}

// The application's directory and name go into the file names as they stand.
TEST(SfCycle, PercentInDirectoryAndNameIsPrinted) {
  Home home;
  TempDir base;
  std::string dir = base.path + "/%s%n%x";
  fs::create_directories(dir);
  std::string name = "P%n" + std::to_string(getpid() % 100000);
  std::string err;
  KVA_DEF def = app_def(name, dir);
  int slot = kvkit::create_app(def, &err);
  ASSERT_GE(slot, 0) << err;
  struct Gone {
    std::string n;
    int s;
    ~Gone() { scrub(n, s); }
  } gone{name, slot};
  fs::create_directories(dir + "/" + name);
  Prog p({"-a", "-q", "-c", "-s1", "-x3", "RUN"}, env_for(home, dir, name, "20"));
  bool two = wait_until([&] { return fs::exists(dir + "/" + name + "/00000002.RUN"); });
  EXPECT_TRUE(two) << p.out();
  scrub(name, slot);
  EXPECT_EQ(p.finish(10000), 0) << p.out();
  EXPECT_TRUE(fs::exists(dir + "/" + name + "/00000000.RUN"));
  EXPECT_TRUE(contains(slurp(dir + "/" + name + "/00000001.RUN"), "Dir: " + dir + "\n"));
}

TEST(SfScript, RunsLineByLine) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}}));
  auto env = env_for(home, live.dir.path, live.app.name);
  std::string d1 = live.dir.path + "/one.txt", d2 = live.dir.path + "/two.txt";
  home.script("* every line is one command line\n"
              "\n"
              "-a -d -f " + d1 + "\n"
              "   *   an indented comment\n"
              "-a -d -z\n"
              "-a -f " + d2 + "\n");
  uint32_t t0 = sf_ticks();
  Outcome r = run_statefix({"-R"}, env);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_LT(sf_ticks() - t0, 5000u) << "without a terminal nobody is asked for a key";
  EXPECT_TRUE(contains(r.out, "1. Script line 3\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: Unknown option '-z' (-h shows the options)\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: Line 5 of the script file '" + home.path + "/bin/statefix.run' failed\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "--- Hit any key to close this window ---\n")) << r.out;
  EXPECT_TRUE(contains(slurp(d1), "Options: -a -d -f " + d1 + "\n"));
  EXPECT_FALSE(fs::exists(d2)) << "the script stops at the failed line";

  // Each line starts afresh; a line with -q that finds no application ends the script.
  home.script("-a -q -d\n-a -f " + d2 + "\n");
  r = run_statefix({"-R"}, env_for(home, "/tmp/none", "NOSUCHAPP"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(d2));
  home.script("-a -d\n-a -f " + d2 + "\n");
  r = run_statefix({"-R"}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(d2));
  EXPECT_FALSE(contains(slurp(d2), "-d")) << "settings are reset for every line";

  std::filesystem::remove(home.path + "/bin/statefix.run");
  r = run_statefix({"-R"}, env);
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(contains(r.out, "ERROR: Cannot open the script file '" + home.path + "/bin/statefix.run'\n")) << r.out;
}

// A dump-file name with a directory: the scan number goes before its base name, and the range
// of run names works there too.
TEST(SfCycle, NumberedDumpFileNameWithADirectory) {
  Home home;
  Live live;
  ASSERT_TRUE(live.up({{"U1", "PILOT"}, {"U1", "T1"}}));
  TempDir out;
  fs::create_directories(out.path + "/sub");
  std::ofstream(out.path + "/sub/00000000.PLANT1") << "older run\n";
  for (auto [name, header] : {std::pair<std::string, std::string>{out.path + "/d.txt", out.path + "/00000000.d.txt"},
                              {out.path + "/sub/PLANT[1-2]", out.path + "/sub/00000000.PLANT2"}}) {
    SCOPED_TRACE(name);
    Prog p({"-q", "-c", "-s1", "-x3", name}, env_for(home, live.dir.path, live.app.name, "20"));
    std::string scan1 = header;
    scan1.replace(scan1.rfind("00000000"), 8, "00000001");
    bool one = wait_until([&] { return fs::exists(scan1); });
    EXPECT_TRUE(one) << p.out();
    EXPECT_TRUE(contains(slurp(header), "Options: -q -c -s1 -x3 " + name + "\n"));
  }  // the run is ended there
  EXPECT_EQ(slurp(out.path + "/sub/00000000.PLANT1"), "older run\n");
}

}  // namespace cli_test
