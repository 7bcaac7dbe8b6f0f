// Alerthub as a program: its command lines and what each leaves in the registry, and its run on a
// kernel application against the alarm logger stand-in (LocalServer32 while it runs, its statuses,
// a failed set-up, signal 15, the end through a kernel stop).
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvreg.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace {

using kvkit::eventually;

const std::string kHub = std::string(KV_BIN_DIR) + "/alerthub";
const char *kAppId = "AppID\\{B779AED0-153B-11d3-BB05-00609704670A}";
const char *kServerLs = "CLSID\\{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}\\LocalServer32";

bool has_key(HKEY root, const std::string &path) {
  HKEY k;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A text value ("" for the default value), or "<none>".
std::string value(HKEY root, const std::string &path, const char *name = "") {
  HKEY k;
  if (RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char buf[1024] = "";
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(k, *name ? name : nullptr, nullptr, &type, (BYTE *)buf, &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<none>";
  if (type == REG_DWORD) return std::to_string(*(DWORD *)buf);
  return std::string(buf, strnlen(buf, size));
}

struct ClassKeys {
  const char *clsid, *progid, *desc;
};
const ClassKeys kClasses[] = {
    {"{5AEC3E93-CFB3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.Alarm", "Alarm Class"},
    {"{5AEC3E96-CFB3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.AlarmGroup", "AlarmGroup Class"},
    {"{5ACC52E3-CFE3-11D2-A597-00C04F7D7A54}", "KVAlarmServer.AlarmFilter", "AlarmFilter Class"},
    {"{741EE27B-24FB-4B80-8BFE-FA245199793D}", "KVAlarmServer.LBColl", "LBColl Class"},
};

class Hub : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"alerthub"};
  std::map<std::string, std::string> env;
  void SetUp() override {
    env = {{"KVREGISTRY", dir.path}, {"KVCOMDIR", dir.path + "/com"}, {"KVSVC_RUNDIR", dir.path + "/run"},
           {"KVEVENTLOG", dir.path + "/events.log"}, {"KVNAME", ""}};
    for (auto &[k, v] : env) {
      if (v.empty()) unsetenv(k.c_str());
      else setenv(k.c_str(), v.c_str(), 1);
    }
  }
  // Runs Alerthub with these arguments; its exit code (-1: still running after 20 s).
  int run(const std::vector<std::string> &args, std::string *out = nullptr) {
    std::vector<std::string> argv = {kHub};
    argv.insert(argv.end(), args.begin(), args.end());
    kvkit::Program p;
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
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KVAlarmServer.AlarmServer.1"), "Orbenco Korvane AlarmServer Class");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "KVAlarmServer.AlarmServer\\CLSID"), "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "TypeLib\\{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}\\1.0"),
              "KVAlarm Server 1.0 Type Library");
    EXPECT_EQ(value(HKEY_CLASSES_ROOT, "Interface\\{5ACC52E0-CFE3-11D2-A597-00C04F7D7A54}"), "IAlarm");
  }
  std::string service_key() { return "SYSTEM\\CurrentControlSet\\Services\\KVAlarmServer"; }
};

// The command lines one after the other on one registry, each with its exit code and what it left.
TEST_F(Hub, CommandLinesAndTheRegistry) {
  struct Row {
    std::vector<std::string> args;
    int code;
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      // Not registered: the run ends at once with the registry's error for the missing AppID key.
      {{"-RegServer", "now"}, ERROR_FILE_NOT_FOUND, [&] { EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, kAppId)); }},
      {{"-RegServer"}, 0, [&] { expect_registered(); }},
      {{"/regserver"}, 0, [&] { expect_registered(); EXPECT_EQ(value(HKEY_CLASSES_ROOT, kAppId, "LocalService"), "<none>"); }},
      // The COM activation start removes the key that would launch the server and runs nothing.
      {{"-Embedding"}, 0, [&] {
         EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, kServerLs));
         EXPECT_TRUE(has_key(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClasses[0].clsid + "\\LocalServer32"));
       }},
      // A run without a kernel application: the task cannot register, the server ends, its key goes.
      {{}, 0, [&] { EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, kServerLs)); }},
      {{"RegServer", "-Service"}, 0, [&] {
         expect_registered();
         EXPECT_EQ(value(HKEY_CLASSES_ROOT, kAppId, "LocalService"), "KVAlarmServer");
         EXPECT_EQ(value(HKEY_CLASSES_ROOT, kAppId, "ServiceParameters"), "-Service");
         EXPECT_EQ(value(HKEY_LOCAL_MACHINE, service_key(), "Start"), "3");
         EXPECT_EQ(value(HKEY_LOCAL_MACHINE, service_key(), "ImagePath"), kHub);
         EXPECT_EQ(value(HKEY_LOCAL_MACHINE, service_key(), "DisplayName"), "KVAlarmServer");
       }},
      {{"/RegServer"}, 0, [&] {
         EXPECT_EQ(value(HKEY_CLASSES_ROOT, kAppId, "LocalService"), "<none>");
         EXPECT_FALSE(has_key(HKEY_LOCAL_MACHINE, service_key()));
       }},
      {{"-Service"}, 0, [&] { EXPECT_TRUE(has_key(HKEY_LOCAL_MACHINE, service_key())); }},
      {{"-UnregServer"}, 0, [&] {
         EXPECT_TRUE(has_key(HKEY_CLASSES_ROOT, "AppID"));
         EXPECT_TRUE(has_key(HKEY_CLASSES_ROOT, "CLSID"));
         EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, "AppID\\KVAlarmServer.EXE"));
         EXPECT_FALSE(has_key(HKEY_LOCAL_MACHINE, service_key()));
         EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, "TypeLib\\{5ACC52D3-CFE3-11D2-A597-00C04F7D7A54}"));
         EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, "KV.AlarmServer"));
         EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, "CLSID\\{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}"));
         for (const ClassKeys &c : kClasses) {
           EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, std::string("CLSID\\") + c.clsid)) << c.progid;
           EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, c.progid)) << c.progid;
         }
       }},
  };
  for (const Row &r : rows) {
    std::string line;
    for (const std::string &a : r.args) line += a + " ";
    SCOPED_TRACE("alerthub " + line);
    std::string out;
    EXPECT_EQ(run(r.args, &out), r.code) << out;
    r.check();
  }
}

}  // namespace
