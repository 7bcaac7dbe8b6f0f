// Bootkeeper under kvsvc: registration against the hive files, the run script's argument vector,
// environment and output file in service mode, stop while the script runs, a start by hand, and the
// lines it logs when something is missing or a start fails.
#include "kvsvc_fixture.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>

namespace bootkeeper_test {

namespace {

const char *SVC = "Korvane Autostart Service";
const char *SETTINGS = "SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service\\Settings";
const char *ENVKEY = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The stand-in run script: records its arguments and environment, writes a line of output and, when
// KVRUN_WAIT is set, waits (bounded) for the file "release". SIGTERM is noted in the file "term";
// with KVRUN_TERM=exit it then ends at once (exit code 5), else it goes on waiting.
const char *SCRIPT = "#!/bin/sh\n"
                     "echo $$ > \"$KVREC/pid\"\n"
                     "trap 'touch \"$KVREC/term\"; [ \"$KVRUN_TERM\" = exit ] && exit 5' TERM\n"
                     "env > \"$KVREC/env\"\n"
                     "ls -l /proc/$$/fd > \"$KVREC/fds\"\n"
                     "printf '%s\\n' \"$0\" \"$@\" > \"$KVREC/args.tmp\"\n"
                     "mv \"$KVREC/args.tmp\" \"$KVREC/args\"\n"
                     "echo kvrun output\n"
                     "if [ -n \"$KVRUN_WAIT\" ]; then i=0; while [ ! -e \"$KVREC/release\" ] && [ $i -lt 3000 ]; do "
                     "sleep 0.01; i=$((i+1)); done; fi\n"
                     "exit ${KVRUN_EXIT:-0}\n";

// The account the service runs under: our own, or, as root (root is refused), nobody, which its
// supervisor then switches to.
std::string service_user() {
  struct passwd *pw = geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

void set_string(HKEY root, const std::string &path, const char *name, const std::string &value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueEx(key, name, 0, REG_SZ, (const BYTE *)value.c_str(), (DWORD)value.size() + 1);
  RegCloseKey(key);
}

void set_dword(HKEY root, const std::string &path, const char *name, DWORD v) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyEx(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  RegSetValueEx(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v);
  RegCloseKey(key);
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Names in dir that start with "Bootkeeper".
std::vector<std::string> output_files(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      if (strncmp(e->d_name, "Bootkeeper", 10) == 0) out.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return out;
}

} // namespace

class BootkeeperTest : public SvcTest {
 protected:
  std::string prog = std::string(KV_BIN_DIR) + "/bootkeeper";
  std::string bin, rec, tmpdir, kvapp;

  void SetUp() override {
    SvcTest::SetUp();
    bin = tmp.path + "/bin";
    rec = tmp.path + "/rec";
    tmpdir = tmp.path + "/tmpdir";
    kvapp = tmp.path + "/kvapp";
    for (const std::string &d : {bin, rec, tmpdir, kvapp}) mkdir(d.c_str(), 0700);
    write_script(bin + "/kvrun.bat", SCRIPT);
    set_env("KVHOME", tmp.path);
    set_env("KVBIN", bin);
    set_env("KVREC", rec);
    set_env("TMPDIR", tmpdir);
    std::ofstream(tmp.path + "/events.log").close();
    // As root the service runs as nobody: it must reach the hives, the event log and its directories.
    if (struct passwd *pw = geteuid() == 0 ? getpwnam("nobody") : nullptr) {
      chmod(tmp.path.c_str(), 0755);
      chmod((tmp.path + "/reg").c_str(), 0755);
      for (const std::string &d : {bin, rec, tmpdir, kvapp, tmp.path + "/events.log", bin + "/kvrun.bat"}) {
        ASSERT_EQ(chown(d.c_str(), pw->pw_uid, pw->pw_gid), 0) << d;
      }
    }
  }

  static void write_script(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
  }
  void set_env(const char *name, const std::string &value) { set_string(HKEY_LOCAL_MACHINE, ENVKEY, name, value); }
  void unset_env(const char *name) {
    HKEY key;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, ENVKEY, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValue(key, name);
      RegCloseKey(key);
    }
  }

  // Runs bootkeeper with the arguments; its exit code.
  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    kvkit::Program p;
    std::vector<std::string> argv = {prog};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv)) return -1;
    int rc = p.wait_exit(30000);
    if (out) *out = p.output();
    return rc;
  }

  // Registers as the service under our own account; the settings are written after (the install
  // removes an old entry with its settings).
  void install() {
    set_string(HKEY_LOCAL_MACHINE, SETTINGS, "ServiceAccount", service_user());
    ASSERT_EQ(run({"-Service"}), 0);
    started.push_back(SVC);
    set_string(HKEY_LOCAL_MACHINE, SETTINGS, "KvappDir", kvapp);
  }

  std::string events() { return slurp(tmp.path + "/events.log"); }
  bool logged(const std::string &text) { return events().find("0: " + text + "\n") != std::string::npos; }

  std::string hive(const char *name) { return slurp(tmp.path + "/reg/" + name + ".reg"); }

  void stop_service() {
    std::string out;
    kvsvc({"stop", SVC, "10000"}, &out);
    ASSERT_TRUE(eventually([&] { return kvsvc_request(SVC, "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }))
        << out;
    // Its last line comes after its stopped report: wait for it, so the next case's log starts clean.
    ASSERT_TRUE(eventually([&] { return logged("Service stopped"); })) << events();
  }
};

TEST_F(BootkeeperTest, RegistrationAgainstTheHives) {
  ASSERT_EQ(run({"-RegServer"}), 0);
  std::string cr = hive("HKEY_CLASSES_ROOT");
  EXPECT_NE(cr.find("[HKEY_CLASSES_ROOT\\AppID\\{677E1972-E97A-11D3-B46D-00A024D58295}]\n"
                    "@=\"Korvane Autostart Service\"\n"), std::string::npos) << cr;
  EXPECT_NE(cr.find("[HKEY_CLASSES_ROOT\\AppID\\Bootkeeper.EXE]\n"
                    "\"AppID\"=\"{677E1972-E97A-11D3-B46D-00A024D58295}\"\n"), std::string::npos) << cr;
  EXPECT_NE(cr.find("[HKEY_CLASSES_ROOT\\TypeLib\\{677E1971-E97A-11D3-B46D-00A024D58295}\\1.0]"), std::string::npos);
  EXPECT_EQ(cr.find("LocalService"), std::string::npos) << cr;
  EXPECT_EQ(hive("HKEY_LOCAL_MACHINE").find(SVC), std::string::npos);

  set_string(HKEY_LOCAL_MACHINE, SETTINGS, "ServiceAccount", service_user());
  ASSERT_EQ(run({"/service"}), 0);
  cr = hive("HKEY_CLASSES_ROOT");
  EXPECT_NE(cr.find("@=\"Korvane Autostart Service\"\n"
                    "\"LocalService\"=\"Korvane Autostart Service\"\n"
                    "\"ServiceParameters\"=\"-Service\"\n"), std::string::npos) << cr;
  std::string lm = hive("HKEY_LOCAL_MACHINE");
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::string entry = std::string("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\") + SVC + "]\n";
  size_t at = lm.find(entry);
  ASSERT_NE(at, std::string::npos) << lm;
  std::string body = lm.substr(at, lm.find("\n\n", at) - at);
  for (const std::string &v : {std::string("\"ImagePath\"=\"") + prog + "\"", std::string("\"Start\"=dword:00000002"),
                               std::string("\"Type\"=dword:00000010"), std::string("\"ObjectName\"=\"") + host +
                               "\\\\" + service_user() + "\"", std::string("\"DisplayName\"=\"") + SVC + "\""}) {
    EXPECT_NE(body.find(v), std::string::npos) << v << "\n" << body;
  }
  EXPECT_NE(body.find("\"DependOnService\"=hex(7):52,50,43,53,53,00,00"), std::string::npos) << body; // "RPCSS"
  EXPECT_EQ(lm.find("Password"), std::string::npos);

  // Registering again replaces the entry; unregistering removes it and keeps the AppID key.
  set_string(HKEY_LOCAL_MACHINE, SETTINGS, "ServiceAccount", service_user());
  ASSERT_EQ(run({"-Service"}), 0);
  ASSERT_EQ(run({"-unregserver"}), 0);
  cr = hive("HKEY_CLASSES_ROOT");
  EXPECT_NE(cr.find("[HKEY_CLASSES_ROOT\\AppID\\{677E1972-E97A-11D3-B46D-00A024D58295}]"), std::string::npos) << cr;
  EXPECT_EQ(cr.find("Bootkeeper.EXE"), std::string::npos) << cr;
  EXPECT_EQ(cr.find("TypeLib\\{677E1971"), std::string::npos) << cr;
  EXPECT_EQ(hive("HKEY_LOCAL_MACHINE").find(entry), std::string::npos);
}

// An account the service cannot run under: the install fails with its message on standard error
// and in the event log, a non-zero exit code, and the hives as they were; a usable one then installs
// and boots.
TEST_F(BootkeeperTest, AnAccountThatCannotBeUsedGivesNoService) {
  struct Case {
    const char *account; // null: no setting, the default account
    const char *why;
  } cases[] = {
      {"kv_no_such_account", "there is no such account on this machine"},
      {"root", "the service never runs as root"},
      {nullptr, "there is no such account on this machine"},
  };
  for (const Case &c : cases) {
    std::string account = c.account ? c.account : "SVC_Bootkeeper";
    SCOPED_TRACE(account);
    if (!c.account && getpwnam("SVC_Bootkeeper") != nullptr) continue; // this machine has one of that name
    RegDeleteTree(HKEY_LOCAL_MACHINE, SETTINGS);
    if (c.account) set_string(HKEY_LOCAL_MACHINE, SETTINGS, "ServiceAccount", account);
    std::ofstream(tmp.path + "/events.log", std::ios::trunc).close();
    std::string cr = hive("HKEY_CLASSES_ROOT"), lm = hive("HKEY_LOCAL_MACHINE");
    std::string out;
    EXPECT_NE(run({"-Service"}, &out), 0);
    std::string text = "Failed to initialize service user account \"" + account + "\" (" + c.why +
                       "; name a usable one in the settings' \"ServiceAccount\"): the service is not installed";
    EXPECT_EQ(out, text + "\n");
    EXPECT_TRUE(logged(text)) << events();
    EXPECT_EQ(hive("HKEY_CLASSES_ROOT"), cr);
    EXPECT_EQ(hive("HKEY_LOCAL_MACHINE"), lm);
    // No entry: the service's key holds only the settings the installer wrote.
    EXPECT_EQ(lm.find("ImagePath"), std::string::npos) << lm;
  }
  // A usable account installs as before, and the service boots its Kvapp.
  install();
  std::string out;
  ASSERT_EQ(kvsvc({"start", SVC}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return logged("KVRUN Process Terminated"); })) << events();
  stop_service();
}

TEST_F(BootkeeperTest, ServiceModeRunsTheScriptWithItsArguments) {
  std::string odd = tmp.path + "/my \"plant\" dir";
  mkdir(odd.c_str(), 0700);
  struct Case {
    const char *what;
    const char *kvname;     // null: not set
    int warm;               // -1: no value
    bool no_log_arg;        // "-NoLogFile" on the command line
    int no_log_reg;         // -1: no value
    bool odd_dir;
    std::vector<std::string> tail; // the arguments after -a
    bool file;
  } cases[] = {
      {"defaults", nullptr, -1, false, -1, false, {"-iKVAPP1", "-s"}, true},
      {"named, warm", "PLANT7", 1, false, -1, false, {"-iPLANT7", "-w", "-s"}, true},
      {"warm 2 adds nothing", nullptr, 2, false, -1, false, {"-iKVAPP1", "-s"}, true},
      {"NoLogFile argument", nullptr, -1, true, -1, false, {"-iKVAPP1", "-s"}, false},
      {"registry 0 turns the file on", nullptr, -1, true, 0, false, {"-iKVAPP1", "-s"}, true},
      {"registry 1", nullptr, -1, false, 1, false, {"-iKVAPP1", "-s"}, false},
      {"blanks and quotes", nullptr, -1, false, -1, true, {"-iKVAPP1", "-s"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kvname) set_env("KVNAME", c.kvname); else unset_env("KVNAME");
    RegDeleteTree(HKEY_LOCAL_MACHINE, "Software\\Tarnwell\\Korvane\\Bootkeeper");
    if (c.warm >= 0) set_dword(HKEY_LOCAL_MACHINE, "Software\\Tarnwell\\Korvane\\Bootkeeper", "WarmStartFlag", c.warm);
    install();
    std::string dir = c.odd_dir ? odd : kvapp;
    set_string(HKEY_LOCAL_MACHINE, SETTINGS, "KvappDir", dir);
    if (c.no_log_reg >= 0) set_dword(HKEY_LOCAL_MACHINE, SETTINGS, "NoLogFile", c.no_log_reg);
    if (c.no_log_arg) {
      static const char list[] = "-NoLogFile\0";
      HKEY key;
      ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, (std::string(KVSVC_SERVICES_KEY) + "\\" + SVC).c_str(), 0,
                             KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      RegSetValueEx(key, "Arguments", 0, REG_MULTI_SZ, (const BYTE *)list, sizeof list);
      RegCloseKey(key);
    }
    unlink((rec + "/args").c_str());
    std::ofstream(tmp.path + "/events.log", std::ios::trunc).close();
    for (const std::string &f : output_files(tmpdir)) unlink(f.c_str());
    std::string out;
    ASSERT_EQ(kvsvc({"start", SVC}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return logged("KVRUN Process Terminated"); })) << events();
    std::vector<std::string> want = {bin + "/kvrun.bat", "-a" + dir};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(lines(slurp(rec + "/args")), want);
    std::string env = slurp(rec + "/env");
    EXPECT_NE(env.find("KVBIN=" + bin + "\n"), std::string::npos) << env;
    std::string fds = slurp(rec + "/fds");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds; // not the service's control channel
    std::vector<std::string> files = output_files(tmpdir);
    if (c.file) {
      ASSERT_EQ(files.size(), 1u);
      struct stat st;
      ASSERT_EQ(stat(files[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(slurp(files[0]), "kvrun output\n");
    } else {
      EXPECT_TRUE(files.empty());
    }
    // The supervisor may take the running report after our look at the log.
    EXPECT_TRUE(eventually([&] { return state(SVC) == SERVICE_RUNNING; }));
    stop_service();
  }
}

// A stop while the script runs sends the script SIGTERM, and the service waits for its end,
// stop-pending meanwhile and never killing it: a script that ends on SIGTERM ends the stop; one that
// goes on keeps the service stop-pending until it has ended of its own.
TEST_F(BootkeeperTest, AStopDuringTheScriptSendsItSigtermAndWaitsForItsEnd) {
  struct Case {
    const char *what;
    const char *on_term; // KVRUN_TERM
    std::vector<std::string> texts;
  } cases[] = {
      {"ends on SIGTERM", "exit",
       {"Service started", "About to Create KVRUN Process", "Created KVRUN Process", "Stopping KVRUN Process (SIGTERM)",
        "KVRUN Process Terminated", "KVRUN exit code 5", "Service stopped"}},
      {"goes on after SIGTERM", "",
       {"Service started", "About to Create KVRUN Process", "Created KVRUN Process", "Stopping KVRUN Process (SIGTERM)",
        "KVRUN Process Terminated", "KVRUN exit code 3", "Service stopped"}},
  };
  set_env("KVRUN_WAIT", "1");
  set_env("KVRUN_EXIT", "3");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_env("KVRUN_TERM", c.on_term);
    install();
    for (const char *f : {"/args", "/term", "/release", "/pid"}) unlink((rec + f).c_str());
    std::ofstream(tmp.path + "/events.log", std::ios::trunc).close();
    std::string out;
    ASSERT_EQ(kvsvc({"start", SVC}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return exists(rec + "/args"); }));
    EXPECT_FALSE(exists(rec + "/term"));
    pid_t script = (pid_t)std::atol(slurp(rec + "/pid").c_str());
    ASSERT_GT(script, 0);
    if (*c.on_term) {
      // The stop ends when the script has ended on its SIGTERM.
      EXPECT_EQ(kvsvc({"stop", SVC, "20000"}, &out), 0) << out << events();
      EXPECT_TRUE(exists(rec + "/term"));
    } else {
      EXPECT_EQ(kvsvc({"stop", SVC, "300"}, &out), 3) << out;
      ASSERT_TRUE(eventually([&] { return exists(rec + "/term"); })) << events();
      // Told, not killed: the script runs on past its SIGTERM and the service is still stop-pending.
      EXPECT_EQ(state(SVC), SERVICE_STOP_PENDING);
      EXPECT_FALSE(logged("KVRUN Process Terminated"));
      EXPECT_EQ(kill(script, 0), 0);
      touch(rec + "/release");
    }
    ASSERT_TRUE(eventually([&] { return kvsvc_request(SVC, "STATUS", nullptr, nullptr) == ERROR_SERVICE_NOT_ACTIVE; }));
    EXPECT_EQ(kvsvc({"status", SVC}, &out), 0);
    EXPECT_NE(out.find("STOPPED pid 0 exit 0"), std::string::npos) << out;
    ASSERT_TRUE(eventually([&] { return logged("Service stopped"); })) << events();
    std::vector<std::string> texts;
    for (const std::string &l : lines(events())) texts.push_back(l.substr(l.find(": INFORMATION 0: ") + 17));
    EXPECT_EQ(texts, c.texts);
  }
}

TEST_F(BootkeeperTest, WhatIsMissingIsLoggedAndNothingStarts) {
  struct Case {
    const char *what;
    const char *unset; // environment value left out
    const char *bin;   // KVBIN, when not the script's directory
    std::string line;
    mode_t mode = 0755; // of the script
  } cases[] = {
      {"no KVHOME", "KVHOME", nullptr, "KVHOME is not set: KVRUN not started"},
      {"no KVBIN", "KVBIN", nullptr, "KVBIN is not set: KVRUN not started"},
      {"no script", nullptr, "/nonexistent/bin", "KVRUN.BAT not found in /nonexistent/bin: KVRUN not started"},
      {"script not executable", nullptr, nullptr, "KVRUN.BAT in " + bin + " is not executable: KVRUN not started", 0644},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    chmod((bin + "/kvrun.bat").c_str(), c.mode);
    set_env("KVHOME", tmp.path);
    set_env("KVBIN", c.bin ? c.bin : bin);
    if (c.unset) unset_env(c.unset);
    install();
    std::ofstream(tmp.path + "/events.log", std::ios::trunc).close();
    std::string out;
    ASSERT_EQ(kvsvc({"start", SVC}, &out), 0) << out;
    ASSERT_TRUE(eventually([&] { return logged(c.line); })) << events();
    // The supervisor may take the running report after our look at the log.
    EXPECT_TRUE(eventually([&] { return state(SVC) == SERVICE_RUNNING; }));
    EXPECT_FALSE(logged("About to Create KVRUN Process"));
    EXPECT_FALSE(exists(rec + "/args"));
    stop_service();
  }
}

TEST_F(BootkeeperTest, AFailedStartRemovesTheOutputFile) {
  write_script(bin + "/KVRUN.BAT", std::string("\x7f" "garbage\0\1\2", 11));
  unlink((bin + "/kvrun.bat").c_str());
  install();
  std::string out;
  ASSERT_EQ(kvsvc({"start", SVC}, &out), 0) << out;
  ASSERT_TRUE(eventually([&] { return logged("Exec format error"); })) << events();
  EXPECT_TRUE(logged("Failed to Create KVRUN Process"));
  EXPECT_FALSE(logged("Created KVRUN Process"));
  EXPECT_TRUE(output_files(tmpdir).empty());
  // The supervisor may take the running report after our look at the log.
    EXPECT_TRUE(eventually([&] { return state(SVC) == SERVICE_RUNNING; }));
  // A control the service does not know is logged and answered.
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE h = OpenService(scm, SVC, SERVICE_ALL_ACCESS);
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(h, 200, &st));
  ASSERT_TRUE(eventually([&] { return logged("Bad service request"); })) << events();
  EXPECT_TRUE(ControlService(h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  CloseServiceHandle(h);
  CloseServiceHandle(scm);
  stop_service();
}

TEST_F(BootkeeperTest, StartedByHandItRunsOnlyItsMessageLoop) {
  // No AppID key: the registry's error ends it.
  EXPECT_EQ(run({}), (int)ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(run({"-RegServer"}), 0);
  set_string(HKEY_LOCAL_MACHINE, SETTINGS, "KvappDir", kvapp);
  kvkit::Program p;
  ASSERT_TRUE(p.start({prog}, {{"KVHOME", tmp.path}, {"KVBIN", bin}, {"KVREC", rec}, {"TMPDIR", tmpdir}}));
  ASSERT_TRUE(eventually([&] { return p.output().find("Service started\n") != std::string::npos; })) << p.output();
  EXPECT_TRUE(p.running());
  kill(p.pid(), SIGTERM);
  p.wait_exit(10000);
  EXPECT_EQ(p.output(), "Service started\n");
  EXPECT_FALSE(exists(rec + "/args"));
  EXPECT_TRUE(events().empty());
}

}  // namespace bootkeeper_test
