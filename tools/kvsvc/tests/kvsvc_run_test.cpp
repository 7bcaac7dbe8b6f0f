// Services started by kvsvc: the states a service goes through, controls and their answers, what the
// program receives, accounts and the peer check, boot, and damaged entries.
#include "kvsvc_fixture.h"

#include <pwd.h>
#include <sys/fsuid.h>

namespace kvsvc_run_test {

namespace {

// Runs the real kvsvc program against services made by the fixture and compares exit codes,
// printed text, Win32 errors and the files the test program leaves in its directory. A test
// usually makes an entry, starts it, waits with eventually for a file or state, and moves the
// service on by touching go or stopok. Waiting is needed because a start can return while the
// service is still START_PENDING. Registry values such as those written by set_env_value must be
// in place before the start that is to see them.
void set_env_value(const char *name, const char *value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                           nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueEx(key, name, 0, REG_SZ, (const BYTE *)value, (DWORD)strlen(value) + 1);
  RegCloseKey(key);
}

// getline drops the line ends, and a final one adds no empty element: "a\nb\n" gives {a, b}.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

} // namespace

// Follows one service from START_PENDING through RUNNING and STOP_PENDING to STOPPED. The "slow"
// argument keeps it in each pending state until the test writes the matching file, so those states
// can be checked without racing the program.
TEST_F(SvcTest, StatesControlsArgumentsAndEnvironment) {
  make_service("Slow", {"slow", "with blank", "a \"quoted\" one", "$HOME;x"});
  set_env_value("KVTEST_VALUE", "from the registry");
  // Set in the caller's environment alone. Its absence from the env file shows that the service
  // gets the registry's environment and not that of whoever ran kvsvc.
  setenv("KVTEST_NOT_PASSED", "1", 1);
  std::string out;
  ASSERT_EQ(kvsvc({"start", "Slow"}, &out), 0) << out;
  EXPECT_NE(out.find("Slow: START_PENDING"), std::string::npos) << out;
  unsetenv("KVTEST_NOT_PASSED");
  std::string dir = svc_dir("Slow");
  // Waiting for env has to cover args too, which is read next without a wait of its own; the test
  // program must therefore write args no later than env.
  ASSERT_TRUE(eventually([&] { return exists(dir + "/env"); }));
  // make_service puts the directory first. Blanks, quotes, $ and ; arrive unchanged, so no shell
  // may split or expand the arguments on the way.
  EXPECT_EQ(lines(slurp(dir + "/args")),
            (std::vector<std::string>{dir, "slow", "with blank", "a \"quoted\" one", "$HOME;x"}));
  std::string env = slurp(dir + "/env");
  EXPECT_NE(env.find("KVTEST_VALUE=from the registry\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("KVTEST_NOT_PASSED"), std::string::npos);

  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenService(scm, "Slow", SERVICE_ALL_ACCESS);
  ASSERT_NE(h, nullptr);
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
  // Without the go file the service is still starting, and a stop is refused in that state instead
  // of being queued.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);

  touch(dir + "/go");
  ASSERT_TRUE(eventually([&] { return state("Slow") == SERVICE_RUNNING; }));
  // 1056 is ERROR_SERVICE_ALREADY_RUNNING; the tool turns it into exit code 1.
  EXPECT_EQ(kvsvc({"start", "Slow"}, &out), 1);
  EXPECT_NE(out.find("(1056)"), std::string::npos) << out;
  // A control it knows, one it does not (the handler's answer), one it does not accept.
  EXPECT_TRUE(ControlService(h, 130, &st));
  // No wait is needed: ControlService returns after the handler has answered, so the file it
  // writes is already there. 130 and 200 both lie in the user-defined range 128 to 255 and reach
  // the handler, whereas PAUSE is turned down because the service does not accept it.
  EXPECT_TRUE(exists(dir + "/control130"));
  EXPECT_FALSE(ControlService(h, 200, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);

  // The stop is delivered; the program answers late, so it stays stop-pending (and is not killed).
  EXPECT_EQ(kvsvc({"stop", "Slow", "300"}, &out), 3) << out;
  // Exit code 3 tells a stop that was delivered but still pending after the 300 ms from a failed
  // one, which gives 1.
  EXPECT_NE(out.find("Slow: STOP_PENDING"), std::string::npos) << out;
  EXPECT_EQ(kvsvc({"status", "Slow"}, &out), 0);
  EXPECT_NE(out.find("STOP_PENDING"), std::string::npos) << out;
  EXPECT_EQ(state("Slow"), SERVICE_STOP_PENDING);
  touch(dir + "/stopok");
  // NOT_ACTIVE means that no supervisor answers any more. The status read after this must come
  // from what was kept beyond the supervisor's life.
  ASSERT_TRUE(eventually([&] { return kvsvc_request("Slow", "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }));
  EXPECT_EQ(kvsvc({"status", "Slow"}, &out), 0);
  EXPECT_NE(out.find("Slow: STOPPED pid 0 exit 0"), std::string::npos) << out; // it reported its stop
  // The handle opened before the stop is still valid; the error is about the service's state, not
  // the handle.
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
}

// Stop of a service that does not exist names that (1060), of one that is not running 1062; a
// wait that is not a number of milliseconds is a usage error, not no wait at all.
TEST_F(SvcTest, StopSaysWhatIsWrongWithItsService) {
  // Never started, so its entry exists but nothing runs. That separates 1062 from the 1060 of a
  // name without an entry.
  make_service("Idle", {});
  // code is 1 when the service is at fault and 2 when the command line is. A wait of "0" is a
  // valid number and so gets as far as the service check, while 99999999999 is beyond a 32-bit int
  // and counts as a usage error.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *says;
  } cases[] = {
      {{"stop", "NoSuchService"}, 1, "kvsvc: NoSuchService: no such service (1060)\n"},
      {{"stop", "NoSuchService", "100"}, 1, "kvsvc: NoSuchService: no such service (1060)\n"},
      {{"stop", "Idle"}, 1, "kvsvc: Idle: the service is not running (1062)\n"},
      {{"stop", "Idle", "soon"}, 2, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n"},
      {{"stop", "Idle", "10s"}, 2, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n"},
      {{"stop", "Idle", ""}, 2, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n"},
      {{"stop", "Idle", "-5"}, 2, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n"},
      {{"stop", "Idle", "99999999999"}, 2, "usage: kvsvc start NAME | stop NAME [WAIT_MS] | status NAME | list | boot\n"},
      {{"stop", "Idle", "0"}, 1, "kvsvc: Idle: the service is not running (1062)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string out;
    EXPECT_EQ(kvsvc(c.args, &out), c.code);
    // Compares the whole output, so an extra message or a missing line end fails too.
    EXPECT_EQ(out, c.says);
  }
}

// 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, which the test program writes to the file
// direct. No supervisor is involved, so the directory is made by hand and the name is not added to
// started; the program has to end by itself.
TEST_F(SvcTest, StartedOutsideKvsvcSees1063) {
  std::string dir = svc_dir("Direct");
  mkdir(dir.c_str(), 0700);
  kvkit::Program p;
  ASSERT_TRUE(p.start({std::string(KV_TEST_BIN_DIR) + "/kvsvc_testsvc", dir}, {{"KV_SCM_FD", ""}}));
  EXPECT_EQ(p.wait_exit(20000), 0);
  EXPECT_EQ(slurp(dir + "/direct"), "1063");
  // A number that is no socket is no control channel either.
  kvkit::Program q;
  ASSERT_TRUE(q.start({std::string(KV_TEST_BIN_DIR) + "/kvsvc_testsvc", dir}, {{"KV_SCM_FD", "1"}, {"KV_SCM_NAME", "x"}}));
  EXPECT_EQ(q.wait_exit(20000), 0);
  EXPECT_EQ(slurp(dir + "/direct"), "1063");
}

TEST_F(SvcTest, DamagedEntriesStartNothing) {
  // Each case replaces one value of a good entry; type REG_NONE means delete it instead. Start is
  // tried with 9, which is outside the types 0 to 4, and with the right digit in the wrong
  // registry type. "no end" lacks the NULs that close a list. The explicit lengths keep the NUL
  // bytes that a plain literal would cut off.
  struct Case {
    const char *value;
    DWORD type;
    std::string data;
    const char *text;
  } cases[] = {
      {"ImagePath", REG_NONE, "", "no program"},
      {"Start", REG_DWORD, std::string("\x09\0\0\0", 4), "start type"},
      {"Start", REG_SZ, std::string("2\0", 2), "start type"},
      {"Arguments", REG_MULTI_SZ, "no end", "argument list"},
  };
  for (const Case &c : cases) {
    // Made afresh in each pass, because the last one deleted the key; damage from one case cannot
    // carry over to the next.
    make_service("Broken", {"x"});
    HKEY key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\Broken").c_str(), 0, KEY_ALL_ACCESS,
                           &key), ERROR_SUCCESS);
    if (c.type == REG_NONE) {
      RegDeleteValue(key, c.value);
    } else {
      RegSetValueEx(key, c.value, 0, c.type, (const BYTE *)c.data.data(), (DWORD)c.data.size());
    }
    RegCloseKey(key);
    std::string out;
    // Exit code 2 marks an entry that cannot be used; a sound entry whose start fails gives 1, as
    // with NoFile below.
    EXPECT_EQ(kvsvc({"start", "Broken"}, &out), 2) << c.value;
    EXPECT_NE(out.find("Broken: damaged service entry"), std::string::npos) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    // The program writes args when it runs, so a missing file shows that it was not launched.
    EXPECT_FALSE(exists(svc_dir("Broken") + "/args"));
    EXPECT_EQ(kvsvc_request("Broken", "STATUS", nullptr, nullptr), ERROR_SERVICE_NOT_ACTIVE);
    RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\Broken").c_str());
  }
  std::string out;
  make_service("NoFile", {"x"});
  HKEY key;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\NoFile").c_str(), 0,
                         KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const char *missing = "/nonexistent/program";
  RegSetValueEx(key, "ImagePath", 0, REG_SZ, (const BYTE *)missing, (DWORD)strlen(missing) + 1);
  RegCloseKey(key);
  // The entry itself is well formed, so the failure comes from launching: 2 is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(kvsvc({"start", "NoFile"}, &out), 1);
  EXPECT_NE(out.find("NoFile: the program file does not exist (2)"), std::string::npos) << out;
  EXPECT_EQ(kvsvc_request("NoFile", "STATUS", nullptr, nullptr), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(kvsvc({"start", "Missing"}, &out), 1);
  EXPECT_NE(out.find("no such service (1060)"), std::string::npos) << out;
}

TEST_F(SvcTest, BootStartsAutomaticServicesInDependencyOrder) {
  // Created before the service it depends on, so creation order would be the wrong start order.
  // The literal's own final NUL supplies the second one that ends the list. RPCSS has no entry
  // here, yet must not keep Second from starting.
  make_service("Second", {}, SERVICE_AUTO_START, "First\0RPCSS\0");
  make_service("First", {}, SERVICE_AUTO_START);
  make_service("OnDemand", {}, SERVICE_DEMAND_START);
  // Depends on a demand-start service. Boot must not start OnDemand for its sake, so Orphan fails
  // with 1068.
  make_service("Orphan", {}, SERVICE_AUTO_START, "OnDemand\0");
  std::string out;
  // One service that fails makes the exit code 1, but the others are started all the same.
  EXPECT_EQ(kvsvc({"boot"}, &out), 1) << out;
  EXPECT_NE(out.find("First: started"), std::string::npos) << out;
  EXPECT_NE(out.find("Second: started"), std::string::npos) << out;
  EXPECT_NE(out.find("Orphan: a service it depends on is not running (1068)"), std::string::npos) << out;
  ASSERT_TRUE(eventually([&] { return state("First") == SERVICE_RUNNING && state("Second") == SERVICE_RUNNING; }));
  EXPECT_EQ(kvsvc({"list"}, &out), 0);
  EXPECT_NE(out.find("First\tRUNNING\tAUTO"), std::string::npos) << out;
  EXPECT_NE(out.find("OnDemand\tSTOPPED\tDEMAND"), std::string::npos) << out;
  // No WAIT_MS is given, and the tool still reports STOPPED rather than returning at STOP_PENDING.
  EXPECT_EQ(kvsvc({"stop", "Second"}, &out), 0) << out;
  EXPECT_NE(out.find("Second: STOPPED"), std::string::npos) << out;
}

// A program that ends without reporting a stop is shown with 1067, ERROR_PROCESS_ABORTED, unlike
// the exit 0 of a reported one. The start itself succeeds, as it does not vouch for what the
// program does later. The result must be visible through both the tool and QueryServiceStatus
// after the supervisor has gone.
TEST_F(SvcTest, AProgramThatDiesShowsProcessAborted) {
  make_service("Dies", {"die"});
  std::string out;
  ASSERT_EQ(kvsvc({"start", "Dies"}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return kvsvc_request("Dies", "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }));
  EXPECT_EQ(kvsvc({"status", "Dies"}, &out), 0);
  EXPECT_NE(out.find("Dies: STOPPED pid 0 exit 1067"), std::string::npos) << out;
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenService(scm, "Dies", SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(h, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, (DWORD)ERROR_PROCESS_ABORTED);
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
}

TEST_F(SvcTest, StartsAtOnceRunOneService) {
  // "slow" holds the winner in START_PENDING until go is written, so the loser meets a live
  // service however the two runs interleave.
  make_service("Twice", {"slow"});
  kvkit::Program a, b;
  std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/kvsvc", "start", "Twice"};
  ASSERT_TRUE(a.start(argv));
  ASSERT_TRUE(b.start(argv));
  int ra = a.wait_exit(60000), rb = b.wait_exit(60000);
  // Which run wins is open, so the codes are compared in sorted order: one must be 0, the other 1.
  // For the same reason the 1056 text is looked for in both outputs joined.
  EXPECT_EQ(std::min(ra, rb), 0) << a.output() << b.output();
  EXPECT_EQ(std::max(ra, rb), 1) << a.output() << b.output();
  EXPECT_NE((a.output() + b.output()).find("(1056)"), std::string::npos);
  touch(svc_dir("Twice") + "/go");
  ASSERT_TRUE(eventually([&] { return state("Twice") == SERVICE_RUNNING; }));
  touch(svc_dir("Twice") + "/stopok");
  std::string out;
  EXPECT_EQ(kvsvc({"stop", "Twice"}, &out), 0) << out;
}

TEST_F(SvcTest, AccountsAndThePeerCheck) {
  struct passwd *pw = getpwnam("nobody");
  // Switching accounts needs root. The check comes before any service is made, so a skipped run
  // leaves nothing to stop.
  if (geteuid() != 0 || !pw) {
    GTEST_SKIP() << "needs root and the account nobody";
  }
  // Lets nobody pass through the temporary directory to reach its service's own directory.
  chmod(tmp.path.c_str(), 0755);
  // The C++ literal stands for .\nobody, where the dot means the local machine; it must resolve to
  // the plain account name.
  make_service("AsNobody", {}, SERVICE_DEMAND_START, nullptr, ".\\nobody");
  make_service("AsRootAccount", {}, SERVICE_DEMAND_START, nullptr, "root");
  std::string out;
  ASSERT_EQ(kvsvc({"start", "AsNobody"}, &out), 0) << out;
  ASSERT_EQ(kvsvc({"start", "AsRootAccount"}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return exists(svc_dir("AsNobody") + "/uid") && exists(svc_dir("AsRootAccount") + "/uid"); }));
  EXPECT_EQ(slurp(svc_dir("AsNobody") + "/uid"), std::to_string(pw->pw_uid));
  EXPECT_EQ(slurp(svc_dir("AsRootAccount") + "/uid"), "0"); // root is never switched to: it runs as its caller
  ASSERT_TRUE(eventually([&] { return state("AsNobody") == SERVICE_RUNNING; }));

  // Another user reaching the socket (path looked up as root, connected as nobody) is refused.
  uid_t uid = pw->pw_uid;
  // Done in a child because the id changes must not touch the test process, which still has to
  // clean up as root. The child's code tells the outcomes apart: 0 refused, 1 accepted, 2 some
  // other error, 9 ids not switched.
  int rc = kvkit::in_child([uid] {
    if (setresuid(0, uid, 0) != 0) return 9;
    // Changing the effective id also moves the file system id to nobody. Setting that back to 0
    // lets the path lookup pass the 0700 directory while the socket's peer still shows nobody.
    setfsuid(0);
    SERVICE_STATUS st;
    LONG r = kvsvc_request("AsNobody", "CONTROL 1", &st, nullptr);
    return r == ERROR_ACCESS_DENIED ? 0 : r == 0 ? 1 : 2;
  }, 20000);
  EXPECT_EQ(rc, 0);
  // CONTROL 1 is SERVICE_CONTROL_STOP, so a request wrongly let through would show up here as a
  // service that is stopping.
  EXPECT_EQ(state("AsNobody"), SERVICE_RUNNING);
  // Without that, the 0700 directory keeps it out.
  rc = kvkit::in_child([uid] {
    // With all three ids changed the file system id follows, so this attempt already fails at the
    // directory and does not reach the peer check.
    if (setresuid(uid, uid, uid) != 0) return 9;
    LONG r = kvsvc_request("AsNobody", "CONTROL 1", nullptr, nullptr);
    return r == ERROR_ACCESS_DENIED ? 0 : 1;
  }, 20000);
  EXPECT_EQ(rc, 0);
  // A run directory another user made is not used, not even by root.
  std::string foreign = tmp.path + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // The mode 0700 is right and the owner alone is wrong, so the refusal has to come from the owner
  // check. A group of -1 leaves the group as it is.
  ASSERT_EQ(chown(foreign.c_str(), uid, (gid_t)-1), 0);
  setenv("KVSVC_RUNDIR", foreign.c_str(), 1);
  std::string dir;
  EXPECT_EQ(kvsvc_rundir(&dir, true), ERROR_ACCESS_DENIED);
  // Must be restored before TearDown, whose requests find the two running supervisors through this
  // directory.
  setenv("KVSVC_RUNDIR", (tmp.path + "/run").c_str(), 1);
}

}  // namespace kvsvc_run_test
