// Alerthub as a program: its command lines and what each leaves in the registry, and its run on a
// kernel application against the alarm logger stand-in (LocalServer32 while it runs, its statuses,
// a failed set-up, signal 15, the end through a kernel stop).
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
#include "kvtestuser.h"

#include "alerthub_fixture.h"

namespace alerthub_test {

namespace {

using namespace ahtest;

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
      // A run without a kernel application: the task cannot register (said on standard error), the
      // server ends with 1, its key goes.
      {{}, 1, [&] { EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, kServerLs)); }},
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

TEST_F(HubRun, RunsOnTheKernelServesAndEndsWithTheKernelStop) {
  ASSERT_TRUE(start_hub());
  ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();
  EXPECT_TRUE(log_in_order({"Init", "INIT", "Running"})) << log();
  EXPECT_EQ(value(HKEY_CLASSES_ROOT, kServerLs), kHub);

  // From this process over COM: the alarm server object is made once the group list is in; a
  // logbook collection is, and answers through IDispatch.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  kvps_register_KVALARMSERVERLib();
  IUnknown *srv = nullptr;
  EXPECT_TRUE(eventually([&] {
    return CoCreateInstance(CLSID_AlarmServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void **)&srv) == S_OK;
  }, 20000, 20));
  ASSERT_NE(srv, nullptr);
  srv->Release();
  IDispatch *d = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_LBColl, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, (void **)&d), S_OK);
  ASSERT_NE(d, nullptr);
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[1].vt = VT_BSTR;  // arguments go last first: the item, then its key
  args[1].bstrVal = SysAllocString(u"tank overflow checked");
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString(u"k1");
  DISPPARAMS dp{args, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 1033, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  VariantClear(&args[0]);
  VariantClear(&args[1]);
  DISPPARAMS none{};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(d->Invoke(2, IID_NULL, 1033, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 1);
  d->Release();
  CoUninitialize();

  EXPECT_EQ(kvkern_stop(), 0);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
  EXPECT_TRUE(log_in_order({"Running", "Normal Shutdown"})) << log();
  EXPECT_FALSE(has_key(HKEY_CLASSES_ROOT, kServerLs));
}

// While the task cannot register yet (this test holds the kernel's lock), the class objects are up
// and refuse the alarm server with E_FAIL; once it has and the group list is in, they make it.
TEST_F(HubRun, TheAlarmServerIsRefusedUntilTheTaskIsUp) {
  ASSERT_EQ(kv_lock(me), 0);
  ASSERT_TRUE(start_hub());
  bool started = eventually([&] { return hub.output().find("Service started") != std::string::npos; }, 20000, 20);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IUnknown *srv = nullptr;
  HRESULT before = started ? CoCreateInstance(CLSID_AlarmServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void **)&srv)
                           : S_OK;
  bool up_early = kv_find_task(me, "ALERTHUB") >= 0 && hub_text() != "";
  kv_unlock(me);
  EXPECT_TRUE(started) << hub.output();
  EXPECT_FALSE(up_early);
  EXPECT_EQ(before, E_FAIL);
  EXPECT_EQ(srv, nullptr);
  ASSERT_TRUE(hub_shows(1, "Running")) << log();
  kvps_register_KVALARMSERVERLib();
  EXPECT_TRUE(eventually([&] {
    return CoCreateInstance(CLSID_AlarmServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void **)&srv) == S_OK;
  }, 20000, 20));
  if (srv) srv->Release();
  CoUninitialize();
  EXPECT_EQ(kvkern_stop(), 0);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
}

// A first set-up that fails shows status 2 with its text; the loop runs on and signal 15 sets up again.
TEST_F(HubRun, AFailedSetUpShowsAnErrorAndSignal15SetsUpAgain) {
  write_al_srv(false);
  ASSERT_TRUE(start_hub());
  ASSERT_TRUE(hub_shows(2, "Set-up failed")) << hub.output() << log();
  EXPECT_TRUE(hub.running());
  write_al_srv(true);
  ASSERT_EQ(kv_signal_task(me, "ALERTHUB", 15), 0);
  EXPECT_TRUE(hub_shows(1, "RUN")) << log();
  EXPECT_EQ(kvkern_stop(), 0);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
}

// Service mode through kvsvc: the kernel environment comes from the registry, as a service's does.
class HubService : public HubRun {
 protected:
  void SetUp() override {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    HubRun::SetUp();
    if (HasFatalFailure()) return;
    HKEY k;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                             nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    auto e = app.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    e["KVCOMDIR"] = env["KVCOMDIR"];
    for (auto &[name, v] : e)
      if (!v.empty()) RegSetValueEx(k, name.c_str(), 0, REG_SZ, (const BYTE *)v.c_str(), DWORD(v.size() + 1));
    RegCloseKey(k);
  }
  void TearDown() override {
    std::string out;
    if (kvsvc({"status", "KVAlarmServer"}, &out) == 0 && out.find("STOPPED") == std::string::npos) {
      kv_signal_task(me, "ALERTHUB", 1);
      kvsvc({"stop", "KVAlarmServer", "10000"}, &out);
    }
    HubRun::TearDown();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      pid_t p = waitpid(-1, nullptr, WNOHANG);
      if (p < 0) break;
      if (p == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int kvsvc(const std::vector<std::string> &args, std::string *out) {
    kvkit::Program p;
    std::vector<std::string> argv = {std::string(KV_BIN_DIR) + "/kvsvc"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!p.start(argv, env)) return -1;
    int rc = p.wait_exit(60000);
    *out = p.output();
    return rc;
  }
};

TEST_F(HubService, AStopControlLeavesTheTaskRunningUntilTheKernelStops) {
  // The COM activation start never starts the task.
  auto e = app.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
  for (auto &[k, v] : env)
    if (!v.empty()) e[k] = v;
  kvkit::Program embedding;
  ASSERT_TRUE(embedding.start({kHub, "-Embedding"}, e));
  EXPECT_EQ(embedding.wait_exit(20000), 0);
  EXPECT_EQ(hub_text(), "");

  ASSERT_EQ(run({"-Service"}), 0);
  std::string out;
  ASSERT_EQ(kvsvc({"start", "KVAlarmServer"}, &out), 0) << out;
  EXPECT_TRUE(hub_shows(1, "Running")) << log();
  EXPECT_TRUE(eventually([&] { return kvkit::slurp(dir.path + "/events.log").find("Service started") != std::string::npos; },
                         10000, 20));
  EXPECT_TRUE(eventually([&] { return kvsvc({"status", "KVAlarmServer"}, &out) == 0 && out.find("RUNNING") != std::string::npos; },
                         10000, 50)) << out;
  // A stop control: stop pending, the task still runs.
  EXPECT_EQ(kvsvc({"stop", "KVAlarmServer", "500"}, &out), 3) << out;
  EXPECT_EQ(hub_status(), 1);
  EXPECT_EQ(hub_text(), "Running");
  // The kernel's stop ends the task, and with it the service.
  EXPECT_EQ(kvkern_stop(), 0);
  EXPECT_TRUE(eventually([&] { return kvsvc({"status", "KVAlarmServer"}, &out) == 0 && out.find("STOPPED") != std::string::npos; },
                         20000, 50)) << out;
  EXPECT_TRUE(eventually([&] { return kvkit::slurp(dir.path + "/events.log").find("Service stopped") != std::string::npos; },
                         10000, 20));
  // The key goes after the service has reported its stop, as the process ends.
  EXPECT_TRUE(eventually([&] { return !has_key(HKEY_CLASSES_ROOT, kServerLs); }, 10000, 20));
}

// A second local user writes the alarm server's class entry in the shared COM directory while
// Alerthub is down, naming the socket of another live root server (this test process, serving a
// class of its own): Alerthub starts, replaces the entry saying whose it was, and serves root's
// client.
TEST_F(HubRun, AnEntryOfAnotherUserNamingAnotherServerDoesNotStopIt) {
  kvkit::LocalUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  ::chmod(dir.path.c_str(), 0755);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  kvps_register_KVALARMSERVERLib();
  IStream *other = nullptr;
  ASSERT_EQ(kvcom_memory_stream(&other), S_OK);
  static const CLSID kOther = {0x5E0B1A79, 0x7C4D, 0x4E21, {0x9A, 0x11, 0x30, 0x6F, 0x2B, 0x4C, 0x1D, 0x79}};
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kOther, other, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  std::string me = std::to_string(getpid());
  ASSERT_TRUE(user.write_new_file(dir.path + "/com/{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}.entry",
                                  me + " srv-" + me + ".sock\n"));
  ASSERT_TRUE(start_hub());
  ASSERT_TRUE(hub_shows(1, "Running")) << hub.output() << log();
  IUnknown *srv = nullptr;
  EXPECT_TRUE(eventually([&] {
    return CoCreateInstance(CLSID_AlarmServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, (void **)&srv) == S_OK;
  }, 20000, 20)) << hub.output();
  ASSERT_NE(srv, nullptr);
  srv->Release();
  EXPECT_EQ(hub.output().find("served already"), std::string::npos) << hub.output();
  EXPECT_NE(hub.output().find("user " + user.name()), std::string::npos) << hub.output();
  CoRevokeClassObject(cookie);
  other->Release();
  CoUninitialize();
  EXPECT_EQ(kvkern_stop(), 0);
  EXPECT_EQ(hub.wait_exit(20000), 0) << hub.output();
}

}  // namespace

}  // namespace alerthub_test
