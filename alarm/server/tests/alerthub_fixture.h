// The fixtures of Alerthub's tests: a registry, COM directory and service directory of the test's
// own (Hub), and a kernel application with the alarm logger stand-in, Alerthub's task entry and
// Alerthub registered, ready to start (HubRun). A derived fixture may give its own logger
// configuration and installation directory.
#pragma once
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvalarmserver.h"
#include "kvcom.h"
#include "kvreg.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace ahtest {

using kvkit::eventually;

// expect_registered compares this same string with each class's LocalServer32 value, so
// registration has to write the bare path, without quotes or arguments.
inline const std::string kHub = std::string(KV_BIN_DIR) + "/alerthub";
inline const char *kAppId = "AppID\\{B779AED0-153B-11d3-BB05-00609704670A}";
inline const char *kServerLs = "CLSID\\{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}\\LocalServer32";

// An open that fails for whatever reason counts as an absent key, not just a missing path.
inline bool has_key(HKEY root, const std::string &path) {
  HKEY k;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A text value ("" for the default value), or "<none>".
inline std::string value(HKEY root, const std::string &path, const char *name = "") {
  HKEY k;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char buf[1024] = "";
  DWORD size = sizeof buf, type = 0;
  // A null name asks the registry for the key's default value.
  LONG rc = RegQueryValueEx(k, *name ? name : nullptr, nullptr, &type, (BYTE *)buf, &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<none>";
  // Numbers come back in decimal, so a DWORD 16 and the text "16" look the same to the caller.
  if (type == REG_DWORD) return std::to_string(*(DWORD *)buf);
  return std::string(buf, strnlen(buf, size));
}

struct ClassKeys {
  const char *clsid, *progid, *desc;
};
// The server's own class is not in this table because its program IDs do not follow the pattern;
// expect_registered checks it separately.
inline const ClassKeys kClasses[] = {
    {"{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.Alarm", "Alarm Class"},
    {"{5AEC3E96-CFB3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.AlarmGroup", "AlarmGroup Class"},
    {"{5ACC52E3-CFE3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.AlarmFilter", "AlarmFilter Class"},
    {"{741EE27B-24FB-4B80-8BFE-FA245199793D}", "KVAlarmServer.LBColl", "LBColl Class"},
};

// SetUp points this process and the programs it starts at the same private directory, so what
// Alerthub registers in run() can be read back here with value() and has_key().
class Hub : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"alerthub"};
  std::map<std::string, std::string> env;
  void SetUp() override {
    env = {{"KVREGISTRY", dir.path}, {"KVCOMDIR", dir.path + "/com"}, {"KVSVC_RUNDIR", dir.path + "/run"},
           {"KVEVENTLOG", dir.path + "/events.log"}, {"KVNAME", ""}};
    for (auto &[k, v] : env) {
      // An empty value means "not set": a KVNAME inherited from the shell is removed before the
      // test body runs.
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // Runs Alerthub with these arguments; its exit code (-1: still running after 20 s).
  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> argv = {kHub};
    argv.insert(argv.end(), args.begin(), args.end());
    kvkit::Program p;
    // A failed start gives -2, distinct from the -1 of a timeout, and leaves *out untouched.
    if (!p.start(argv, env)) return -2;
    int rc = p.wait_exit(20000);
    if (out) *out = p.output();
    return rc;
  }
  // Every key and value of the scripts.
  void expect_registered() {
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, kAppId), "KVAlarmServer");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "AppID\\KVAlarmServer.EXE", "AppID"), "{B779AED0-153B-11d3-BB05-00609704670A}");
    for (const ClassKeys &c : kClasses) {
      SCOPED_TRACE(c.progid);
      // For KVAlarmServer.Alarm, v1 is KVAlarmServer.Alarm.1. The versioned name is what CurVer
      // and ProgID must hold, while VersionIndependentProgID holds the plain one.
      std::string k = std::string("CLSID\\") + c.clsid, v1 = std::string(c.progid) + ".1";
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, v1), c.desc);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, v1 + "\\CLSID"), c.clsid);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, c.progid), c.desc);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, std::string(c.progid) + "\\CLSID"), c.clsid);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, std::string(c.progid) + "\\CurVer"), v1);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k), c.desc);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k + "\\ProgID"), v1);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k + "\\VersionIndependentProgID"), c.progid);
      EXPECT_TRUE(has_key(HKEY_CLASSES_ROOT, k + "\\Programmable"));
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k + "\\LocalServer32"), kHub);
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k, "AppID"), "{B779AED0-153B-11d3-BB05-00609704670A}");
      EXPECT_EQ(value(HKEY_CLASSES_ROOT, k + "\\TypeLib"), "{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}");
    }
    std::string s = "CLSID\\{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}";
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, s), "Tarnwell Korvane Alarm Server");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, s + "\\ProgID"), "KV.AlarmServer.1");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, s + "\\VersionIndependentProgID"), "KV.AlarmServer");
    EXPECT_TRUE(has_key(HKEY_CLASSES_ROOT, s + "\\Implemented Categories\\{238345F2-2259-11d3-9B05-00104B8FCA2A}"));
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, s, "AppID"), "{B779AED0-153B-11d3-BB05-00609704670A}");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, s + "\\TypeLib"), "{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KV.AlarmServer.1"), "Tarnwell Korvane Alarm Server");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KV.AlarmServer\\CurVer"), "KV.AlarmServer.1");
    // A second program ID leads to the same class identifier under another description, although
    // the class itself names KV.AlarmServer.1 as its ProgID.
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KVAlarmServer.AlarmServer.1"), "Orbenco Korvane AlarmServer Class");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KVAlarmServer.AlarmServer\\CLSID"), "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "TypeLib\\{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}\\1.0"),
              "KVAlarm Server 1.0 Type Library");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "Interface\\{5ACC52E0-CFE3-11D2-A597-00C04F7D7A54}"), "IAlarm");
  }
  std::string service_key() { return "SYSTEM\\CurrentControlSet\\Services\\KVAlarmServer"; }
};

// The run on a kernel application with the logger stand-in and a test task.
enum { T_STAT = 1, T_TEXT, T_ASEC, T_POLL, T_REQ, T_RSP };
// The type is in the low 16 bits and the element in the high 16: tag(T_TEXT, E_HUB) is 2 | 1 <<
// 16, or 0x10002.
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
// Each task has its own element of STATUS and TEXT, so their states do not overwrite one another.
enum { E_WARDEN = 0, E_HUB = 1 };

// The rows stand in the order of the T_ constants, which tag() uses as type numbers. A type added
// here needs its constant at the same place.
inline KVA_DEF def() {
  KVA_DEF d = kvkit::app_def({{"STATUS", KV_ANALOG, 3, 0, 0},
                              {"TEXT", KV_MESSAGE, 3, 80, 0},
                              {"ASEC", KV_ANALOG, 1, 0, 0},
                              {"POLL", KV_LONG, 1, 0, 0},
                              {"SRVREQ", KV_MAILBOX, 1, 0, 0},
                              {"SRVRSP", KV_MAILBOX, 1, 0, 1}},
                             "D1", "U1");
  d.maxmbx = 16;
  return d;
}

// The tag names are those of def(), and write_al_srv gives Alerthub the same poll, request and
// response tags. The 10 after "asec global" is the object number in the GLOBAL row that SetUp
// writes.
inline const char *kConfig =
    "lan 3\n"
    "asec global 10\n"
    "poll POLL\n"
    "srvreq SRVREQ\n"
    "srvrsp SRVRSP\n"
    "group PLANT ack \"Plant alarms\"\n"
    "alarm 100 group=PLANT \"Level high\"\n";

// A printer of the test's registry: its numbers, its format and its spooler command.
struct Printer {
  const char *key;
  std::vector<std::pair<const char *, DWORD>> numbers;
  // Must not be null, since define() takes its length.
  const char *format;
  std::string spooler;  // empty: tee into the printer's file
};

// SetUp prepares everything but leaves Alerthub stopped, so a test can change its tables, hub_env
// or printers before calling start_hub(). The test process is itself a registered task, and reads
// Alerthub's status and text tags through that registration.
class HubRun : public Hub {
 protected:
  kvkit::TestApp app{"AHR", def(), "alerthub"};
  int16_t me = -1;
  // The two processes are declared after app, so they are destroyed before the application they
  // are attached to.
  kvkit::Child warden;
  kvkit::Program hub;

  void SetUp() override {
    // This must come first: env is still empty until it runs, and the programs started below are
    // given it.
    Hub::SetUp();
    // Writing to a pipe whose reader has exited then fails with an error instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("TESTER", "the test task", "D1", "U1"));
    ASSERT_GE(me, 0);
    ctgen::CtFile g(0x200);
    g.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10, tag(T_ASEC)});
    g.write(app.app_dir() + "/d1/ct/global.ct");
    write_al_srv(true);
    std::ofstream(app.path("warden.cfg")) << warden_config();
    ASSERT_GE(app.define_task("U1", "D1", "WARDEN", "-p 100", tag(T_STAT, E_WARDEN), tag(T_TEXT, E_WARDEN)), 0);
    // Alerthub's entry as an operator defines it: the run manager never starts it.
    kvkit::Program def;
    // The arguments 1:1 and 2:1 are type and element: the tags tag(T_STAT, E_HUB) and tag(T_TEXT,
    // E_HUB) that hub_status() and hub_text() read.
    ASSERT_TRUE(def.start({std::string(KV_BIN_DIR) + "/kvkern", "define", app.name(), "U1", "ALERTHUB", "-d", "D1", "-a",
                           hub_args(), "-s", "1:1", "-m", "2:1"},
                          env));
    ASSERT_EQ(def.wait_exit(20000), 0) << def.output();
    ASSERT_EQ(def.output().rfind("ALERTHUB ", 0), 0u) << def.output();
    ASSERT_EQ(run({"-RegServer"}), 0);
    ASSERT_TRUE(warden.start({std::string(KV_BIN_DIR) + "/warden"}, app.env("U1", "D1", app.app_dir())));
    std::string l = warden.line(10000);
    ASSERT_EQ(l.rfind("READY", 0), 0u) << l;
  }
  // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
  virtual std::string warden_config() { return kConfig; }
  // Alerthub's arguments in its task entry (its log levels).
  virtual std::string hub_args() { return "-l5"; }
  // The logger's model, one line each.
  std::vector<std::string> dump() {
    std::vector<std::string> out;
    warden.send("dump");
    // A timeout or closed output ends the list as END does, and the lines read so far are
    // returned.
    for (std::string l = warden.line(5000); l != "END" && l != "TIMEOUT" && l != "EOF"; l = warden.line(5000))
      out.push_back(l);
    return out;
  }
  std::string occ(uint32_t seq) {
    for (const std::string &l : dump())
      if (l.find(" seq=" + std::to_string(seq) + " ") != std::string::npos && l.rfind("OCC", 0) == 0) return l;
    return "";
  }
  virtual std::string kvhome() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }

  void TearDown() override {
    if (hub.running()) {
      kv_signal_task(me, "ALERTHUB", 1);
      hub.wait_exit(10000);
    }
    if (warden.pid() > 0) {
      warden.send("quit");
      if (!warden.reaped(5000)) warden.kill();
    }
  }
  // al_srv.ct, right or with records the task cannot use.
  void write_al_srv(bool good) {
    ctgen::CtFile f(0x200);
    // Both variants carry the same three tags; the bad one adds a fourth u32, so its records have
    // a different layout.
    if (good) f.table(0, "ALSRV").fields("req:u32 rsp:u32 poll:u32").row({tag(T_REQ), tag(T_RSP), tag(T_POLL)});
    else f.table(0, "ALSRV").fields("req:u32 rsp:u32 poll:u32 x:u32").row({tag(T_REQ), tag(T_RSP), tag(T_POLL), 0});
    f.write(app.app_dir() + "/d1/ct/al_srv.ct");
  }
  std::map<std::string, std::string> hub_env;  // more of Alerthub's environment
  bool start_hub() {
    auto e = app.env("U1", "D1", kvhome());
    // Later layers win: the application's environment, then the fixture's, then hub_env. Empty
    // entries are skipped here, so the blank KVNAME does not replace the application's value.
    for (auto &[k, v] : env)
      if (!v.empty()) e[k] = v;
    for (auto &[k, v] : hub_env) e[k] = v;
    // True means the process was started, not that it is ready; hub_shows() waits for that.
    return hub.start({kHub}, e);
  }
  int hub_status() { return kvkit::read_int(me, tag(T_STAT, E_HUB)); }
  std::string hub_text() { return kvkit::read_text(me, tag(T_TEXT, E_HUB)); }
  bool hub_shows(int status, const std::string &text, int ms = 20000) {
    // Status and text must match in the same poll, taken about every 20 ms. The text is compared
    // whole.
    return eventually([&] { return hub_status() == status && hub_text() == text; }, ms, 20);
  }
  std::string log() { return kvkit::slurp(app.app_dir() + "/" + app.name() + "/D1/U1/log/ALERTHUB.log"); }
  // Whether the log holds these texts in this order.
  bool log_in_order(const std::vector<std::string> &texts) {
    // The log is read once, so all the texts are sought in one snapshot.
    std::string l = log();
    size_t at = 0;
    for (const std::string &t : texts) {
      at = l.find(t, at);
      if (at == std::string::npos) return false;
      // The search resumes behind the match, so listing the same text twice requires two
      // occurrences. An empty list gives true.
      at += t.size();
    }
    return true;
  }
  // The file a printer's jobs go to, and the printer defined in the registry.
  std::string out(const std::string &key) { return dir.path + "/" + key + ".job"; }
  void define(const Printer &p) {
    HKEY k = nullptr;
    std::string path = std::string("SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\") + p.key;
    // A failure here returns from define() alone; the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // For a key P1 the default command is tee "<dir>/P1.job", the file that out("P1") names.
    std::string spooler = p.spooler.empty() ? "tee \"" + out(p.key) + "\"" : p.spooler;
    // The size includes the terminating zero, as REG_SZ data requires.
    RegSetValueEx(k, "Spooler", 0, REG_SZ, (const BYTE *)spooler.c_str(), DWORD(spooler.size() + 1));
    RegSetValueEx(k, "Format", 0, REG_SZ, (const BYTE *)p.format, DWORD(strlen(p.format) + 1));
    for (auto &[name, v] : p.numbers) RegSetValueEx(k, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v);
    RegCloseKey(k);
  }
  // Alerthub started and seen running, and COM up in this process for the test's clients.
  void start_hub_for_clients(bool *com) {
    ASSERT_TRUE(start_hub());
    ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();
    // S_OK is demanded, so a thread on which COM is already initialised fails here. *com is set
    // after this step and keeps its old value if an earlier one fails.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    *com = true;
    kvps_register_KVALARMSERVERLib();
  }
  int kvkern_stop() {
    kvkit::Program p;
    // As in run(), -2 means the program could not be started; otherwise the result is that of
    // wait_exit.
    if (!p.start({std::string(KV_BIN_DIR) + "/kvkern", "stop", app.name()}, env)) return -2;
    return p.wait_exit(20000);
  }
};

}  // namespace ahtest
