// Command lines that show the usage, the exit status of -e (with and without -a), clearing
// users with -c (inside the critical section, only by the application's own user or root), and
// the mailbox dump's registration and lock.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "shmtool_testing.h"

namespace ops_test {

using namespace sttest;
using namespace kvshm;
using kvtest::App;
using kvtest::Proc;

namespace {

// Output lines other than the warnings about other tests' sections.
std::string own_output(const std::string& out) { return normalise(out, "\x01", -1); }

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The running words of an application's instances, read through -lu.
std::vector<bool> running(const std::string& app) {
  Outcome r = shmtool({"-lu", app});
  std::vector<bool> v;
  for (const std::string& l : lines(r.out))
    if (l.size() > 8 && std::isdigit(static_cast<unsigned char>(l[2])) && l.find("PLANT") != std::string::npos)
      v.push_back(l.compare(3, 5, " RUN ") == 0);
  return v;
}

}  // namespace

TEST(ShmtoolCommandLine, UsageCases) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string refused;  // the line before the usage: what was refused ("" none)
  } cases[] = {
      {"no argument", {}, ""},
      {"unknown option", {"-x"}, "shmtool: unknown option -x"},
      {"unknown letter after -l", {"-lq"}, "shmtool: unknown option -lq"},
      {"-c with -e", {"-c", "-e", "APP", "USER"}, "shmtool: -c does not go with -e"},
      {"-c without a user", {"-c", "APP"}, "shmtool: -c takes an application name and user names"},
      {"a lone dash", {"-"}, "shmtool: unknown option -"},
      {"-c with letters after it", {"-cx", "APP", "USER"}, "shmtool: unknown option -cx"},
      {"-h", {"-h"}, ""},
      {"--help", {"--help"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = shmtool(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(own_output(r.out), "");
    std::vector<std::string> l = lines(r.err);
    if (!c.refused.empty()) {
      ASSERT_FALSE(l.empty());
      EXPECT_EQ(l[0], c.refused);
      l.erase(l.begin());
    }
    ASSERT_EQ(l.size(), 8u) << r.err;
    EXPECT_EQ(l[0].rfind("Usage: shmtool", 0), 0u) << r.err;
    EXPECT_EQ(l[4].rfind("  -c app user", 0), 0u) << r.err;
    EXPECT_EQ(l[7].rfind("  -i<name>    <name> is a name, also one that begins with '-'", 0), 0u) << r.err;
  }
}

TEST(ShmtoolCommandLine, WithoutTheMessageFileKeysStandForThemselves) {
  RunOpts o;
  o.home = "/nonexistent";
  Outcome r = shmtool({"-x"}, o);
  ASSERT_TRUE(r.exited);
  // The loader says which file was not found where; what was refused is named, the usage is keys.
  EXPECT_EQ(r.err, "shmtool: message file msg/en/shmtool.txt not found below KVHOME=/nonexistent: its texts show as "
                   "their keys; KVHOME names the installation directory, which holds msg/\n"
                   "shmtool: unknown option -x\nUSAGE\nUSE_L\nUSE_U\nUSE_M\nUSE_C\nUSE_A\nUSE_E\nUSE_I\n");
  // The headings have texts of their own.
  App a(shm_def(kvtest::unique_name("MK")));
  ASSERT_GE(a.slot, 0);
  r = shmtool({"-lum", a.name}, o);
  EXPECT_TRUE(has_line(r.out, "Index   Domain Name     User Name")) << r.out;
  EXPECT_TRUE(has_line(r.out, "Segment  ID          Address     Used        Free")) << r.out;
  EXPECT_TRUE(has_line(r.out, "  0ACTIVEPLANT           OPER            ")) << r.out;
}

TEST(ShmtoolExistence, ExitStatusCases) {
  // A name of the full 16 characters, so that longer names on the command line show their cut.
  std::string na = kvtest::unique_name("ME");
  na.resize(16, 'X');
  KVA_DEF da = shm_def(na);
  App a(da), b(shm_def(kvtest::unique_name("ME")));
  ASSERT_GE(a.slot, 0);
  ASSERT_GE(b.slot, 0);
  std::string nope = kvtest::unique_name("MN"), dir = da.app_dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-e", a.name, b.name}, 1},
      {{"-e", a.name, nope}, 0},
      {{"-e"}, 0},
      {{"-e", nope}, 0},
      {{"-e", a.name + "TAIL"}, 1},
      {{"-e", lower(a.name)}, 1},
      {{"-e", "-i" + a.name}, 1},
      {{a.name, "-E"}, 1},
      {{"-a" + dir, "-e"}, 1},
      {{"-a" + upper(dir), "-e"}, 1},
      {{"-a/tmp/kvapp-" + nope, "-e"}, 0},
      {{"-a" + dir, "-e", a.name}, 1},
      {{"-a" + dir, "-e", b.name}, 0},
      {{"-a" + dir, "-e", a.name, b.name}, 0},
      {{"-a/tmp/kvapp-" + nope, "-e", a.name}, 0},
      {{"-l", a.name}, 0},  // without -e the status is 0
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& s : c.args) shown += s + " ";
    SCOPED_TRACE(shown);
    Outcome r = shmtool(c.args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
  }
  // -e alone prints nothing; with -l it lists as well.
  EXPECT_EQ(own_output(shmtool({"-e", a.name}).out), "");
  Outcome r = shmtool({"-l", "-e", a.name});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(normalise(r.out, a.name, a.slot), "{APPLINE}\n");
}

TEST(ShmtoolClear, ClearsOnlyTheNamedUsersOfTheNamedApplication) {
  // Both applications have the same users; the one made first usually lies in a lower slot and
  // is passed over on the way to the named one.
  App other(shm_def(kvtest::unique_name("MO"))), a(shm_def(kvtest::unique_name("MA")));
  ASSERT_GE(other.slot, 0);
  ASSERT_GE(a.slot, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // after "-c" and the application
    std::vector<bool> after;        // running words of a's instances afterwards
    std::vector<std::string> out;   // own output lines
  } cases[] = {
      {"unknown user", {"NOBODY"}, {true, true}, {}},
      {"one user", {"MAINT"}, {true, false}, {"Cleared user 1 (MAINT) in application " + a.name}},
      {"again, and another in other case", {"maint", "oPeR"}, {false, false},
       {"Cleared user 0 (OPER) in application " + a.name, "Cleared user 1 (MAINT) in application " + a.name}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"-c", a.name};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = shmtool(args);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string want;
    for (const std::string& l : c.out) want += l + "\n";
    EXPECT_EQ(own_output(r.out), want);
    EXPECT_EQ(running(a.name), c.after);
    EXPECT_EQ(running(other.name), (std::vector<bool>{true, true}));
  }
}

TEST(ShmtoolClear, WithListingPrintsTheListInstead) {
  App a(shm_def(kvtest::unique_name("MA")));
  ASSERT_GE(a.slot, 0);
  Outcome r = shmtool({"-c", "-lu", a.name, "OPER"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  std::string out = normalise(r.out, a.name, a.slot);
  EXPECT_EQ(out.find("Cleared"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("{APPLINE}\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n  0     PLANT           OPER            \n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  1 RUN PLANT           MAINT           \n"), std::string::npos) << out;
}

TEST(ShmtoolClear, WaitsForTheCriticalSection) {
  App a(shm_def(kvtest::unique_name("MW")));
  ASSERT_GE(a.slot, 0);
  Proc holder(a.name, "OPER", "PLANT");
  ASSERT_GE(Proc::result(holder.call("reg HOLDER")), 0);
  ASSERT_EQ(holder.call("crithang"), "= 0 0");
  int out_rd, err_rd;
  RunOpts o;
  pid_t pid = start_shmtool({"-c", a.name, "MAINT"}, o, &out_rd, &err_rd);
  ASSERT_GT(pid, 0);
  // While the task holds the section nothing may change.
  usleep(400 * 1000);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "shmtool did not wait for the critical section";
  // The holder dies inside: the section is abandoned and taken over.
  holder.kill();
  Outcome r = finish_shmtool(pid, out_rd, err_rd, 10000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(own_output(r.out), "Cleared user 1 (MAINT) in application " + a.name + "\n");
  EXPECT_EQ(running(a.name), (std::vector<bool>{true, false}));
}

TEST(ShmtoolClear, OnlyTheOwnerOrRootMayClear) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as other users";
  App a(shm_def(kvtest::unique_name("MP")));
  ASSERT_GE(a.slot, 0);
  // A member of the application's group can open its memory, but it is not the owner.
  RunOpts other;
  other.uid = 65534;
  other.gid = getegid();
  Outcome r = shmtool({"-c", a.name, "MAINT"}, other);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(own_output(r.out), "");
  EXPECT_EQ(r.err, "shmtool: application " + a.name + " belongs to another user; no user cleared\n");
  EXPECT_EQ(running(a.name), (std::vector<bool>{true, true}));
  // Once the memory belongs to that user, the same command clears.
  char mn[64];
  ker_main_name(mn, a.slot);
  int fd = shm_open(mn, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, 65534, gid_t(-1)), 0);
  close(fd);
  r = shmtool({"-c", a.name, "MAINT"}, other);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(own_output(r.out), "Cleared user 1 (MAINT) in application " + a.name + "\n");
  EXPECT_EQ(running(a.name), (std::vector<bool>{true, false}));
}

TEST(ShmtoolMailboxDump, RegistrationFailuresAreReported) {
  struct Case {
    const char* what;
    bool clear_first;    // instance 0 is not running
    bool name_taken;     // a task of the name SHMTOOL runs
    const char* line;
  } cases[] = {
      {"instance 0 not running", true, false, "shmtool: cannot register as a task of the application (code -5)"},
      {"task name in use", false, true, "shmtool: cannot register as a task of the application (code -22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App a(shm_def(kvtest::unique_name("MR")));
    ASSERT_GE(a.slot, 0);
    Proc t(a.name, "OPER", "PLANT");
    if (c.name_taken) {
      ASSERT_GE(Proc::result(t.call("reg SHMTOOL")), 0);
    }
    if (c.clear_first) {
      ASSERT_EQ(shmtool({"-c", a.name, "OPER"}).status, 0);
    }
    Outcome r = shmtool({"-lmb", a.name});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
    EXPECT_EQ(r.out.find("Mailbox heap 0"), std::string::npos) << r.out;
  }
}

TEST(ShmtoolMailboxDump, ABlockedConsoleKeepsNoTaskWaiting) {
  App a(shm_def(kvtest::unique_name("MB")));
  ASSERT_GE(a.slot, 0);
  Proc w(a.name, "OPER", "PLANT");
  ASSERT_GE(Proc::result(w.call("reg WRITER")), 0);
  for (int i = 0; i < 40; i++) ASSERT_EQ(w.call("mwrite 3:0 8 " + std::to_string(i)), "= 0 0");
  // Standard output into a small pipe that nobody reads: shmtool blocks in its first large write.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_GE(fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  RunOpts o;
  o.out_fd = p[1];
  int out_rd, err_rd;
  pid_t pid = start_shmtool({"-lmb", a.name}, o, &out_rd, &err_rd);
  ASSERT_GT(pid, 0);
  close(p[1]);
  // A write into the pipe waits for room for all of it: once something has arrived and
  // shmtool neither ends nor writes more, it waits in its write.
  int queued = 0;
  for (int i = 0; i < 600 && queued == 0; i++) {
    usleep(50 * 1000);
    ioctl(p[0], FIONREAD, &queued);
  }
  usleep(300 * 1000);
  int later = 0;
  ioctl(p[0], FIONREAD, &later);
  EXPECT_GT(queued, 0);
  EXPECT_EQ(later, queued);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "shmtool ended without its output taken";
  // The writer takes the lock at once, and no task SHMTOOL is left registered.
  EXPECT_EQ(w.call("lock", 3000), "= 0 0");
  EXPECT_EQ(w.call("mwrite 3:1 8 99", 3000), "= 0 0");
  EXPECT_EQ(w.call("unlock", 3000), "= 0 0");
  {
    UGD* u = ker_find_app(a.name.c_str());
    ASSERT_NE(u, nullptr);
    INSTREC* in = kp<INSTREC>(u->inst_tab);
    int slot = ker_find_task_name(in, "SHMTOOL");
    EXPECT_GT(slot, 0);
    if (slot > 0) {
      EXPECT_EQ(in->task[slot].stat & ST_REG, 0);
    }
    ker_release_app();
  }
  // Drained, the dump ends normally and is complete.
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, 1000) > 0) {
      char b[8192];
      ssize_t n = read(p[0], b, sizeof b);
      if (n <= 0) break;
      out.append(b, size_t(n));
    }
    if (std::chrono::steady_clock::now() > end) break;
  }
  close(p[0]);
  Outcome r = finish_shmtool(pid, -1, err_rd, 10000);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_GT(out.size(), 4096u + size_t(queued));
  EXPECT_TRUE(has_line(out, "\tMailbox Tag 3:0 -- Count = 40")) << out;
  EXPECT_TRUE(has_line(out, "\t\tMsg 39 - Rv=0; Len=8")) << out;
}

TEST(ShmtoolClear, TextsOfTheMessageFileCannotMisreadTheArguments) {
  // An installation whose text takes its arguments in other forms and asks for more of them.
  char tmpl[] = "/tmp/shmtool-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{home};
  std::filesystem::create_directories(home + "/msg/en");
  std::ofstream(home + "/msg/en/shmtool.txt") << "CLRUSER \"Cleared %s [%d] %-6s| %s %n %p%%\"\n";
  App a(shm_def(kvtest::unique_name("MF")));
  ASSERT_GE(a.slot, 0);
  RunOpts o;
  o.home = home;
  Outcome r = shmtool({"-c", a.name, "MAINT"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  char want[200];
  std::snprintf(want, sizeof want, "Cleared 1 [MAINT] %-6s|  %%n %%p%%", a.name.c_str());
  // (This installation has no texts for the warnings other tests' sections may cause.)
  EXPECT_EQ(grep(r.out, "Cleared"), std::vector<std::string>{want}) << r.out;
}

}  // namespace ops_test
