// Alertcfg as a program: its command lines and what each leaves in the registry; a client that
// creates the design-time alarm server (Alertcfg launched by the activation) and browses the
// groups configured in its Kvapp; and the process's end after the last client object is gone.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alertcfg.h"
#include "kvalarmserver.h"
#include "kvcfg_text.h"
#include "kvcom.h"
#include "kvreg.h"
#include "kvtestkit.h"
#include "kvtestuser.h"

namespace alertcfg_test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until pred holds, at most ms milliseconds.
template <class P>
bool eventually(P pred, int ms) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const std::string kAlertcfg = std::string(KV_BIN_DIR) + "/alertcfg";
const char *kAppId = "{BBF3C9A8-63C7-11D4-91A1-000102353ED5}";
const char *kServer = "{BBF3C9BE-63C7-11D4-91A1-000102353ED5}";
const char *kGroup = "{BBF3C9D3-63C7-11D4-91A1-000102353ED5}";
const char *kCategory = "Component Categories\\{238345F2-2259-11d3-9B05-00104B8FCA2A}";

bool has_key(const std::string &path) {
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A text value ("" for the default value), or "<none>".
std::string value(const std::string &path, const char *name = "") {
  HKEY k;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<none>";
  char buf[1024] = "";
  DWORD size = sizeof buf, type = 0;
  LONG rc = RegQueryValueEx(k, *name ? name : nullptr, nullptr, &type, (BYTE *)buf, &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return "<none>";
  return std::string(buf, strnlen(buf, size));
}

std::string fixture(const std::string &name) {
  std::ifstream in(std::string(CNF_FIXTURES) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Alertcfg : public ::testing::Test {
protected:
  kvkit::TempDir dir{"alertcfg"};
  std::map<std::string, std::string> env;
  void SetUp() override {
    env = {{"KVREGISTRY", dir.path}, {"KVCOMDIR", dir.path + "/com"}, {"KVAPP", dir.path + "/app"},
           {"KVHOME", dir.path}};
    for (auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    mkdir((dir.path + "/app").c_str(), 0755);
  }
  int run(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kAlertcfg};
    argv.insert(argv.end(), args.begin(), args.end());
    kvkit::Program p;
    if (!p.start(argv, env)) return -2;
    return p.wait_exit(20000);
  }
  void expect_registered(bool yes) {
    SCOPED_TRACE(yes ? "registered" : "unregistered");
    std::string s = std::string("CLSID\\") + kServer, g = std::string("CLSID\\") + kGroup;
    std::string none = "<none>";
    auto is = [&](const std::string &path, const char *name, const std::string &v) {
      EXPECT_EQ(value(path, name), yes ? v : none) << path << " " << name;
    };
    is(std::string("AppID\\") + kAppId, "", "Alertcfg");
    is("AppID\\Alertcfg.EXE", "AppID", kAppId);
    is("KV.AlarmDevServer.1", "", "Tarnwell Korvane Alarm Development Server");
    is("KV.AlarmDevServer\\CLSID", "", kServer);
    is("KV.AlarmDevServer\\CurVer", "", "KV.AlarmDevServer.1");
    is("Alertcfg.AlarmServerDesign.1", "", "AlarmServerDesign Class");
    is("Alertcfg.AlarmServerDesign\\CLSID", "", kServer);
    is(s, "", "Tarnwell Korvane Alarm Development Server");
    is(s + "\\ProgID", "", "KV.AlarmDevServer.1");
    is(s + "\\VersionIndependentProgID", "", "KV.AlarmDevServer");
    is(s + "\\LocalServer32", "", kAlertcfg);
    is(s, "AppID", kAppId);
    is(s + "\\TypeLib", "", "{BBF3C9A7-63C7-11D4-91A1-000102353ED5}");
    EXPECT_EQ(has_key(s + "\\Implemented Categories\\{238345F2-2259-11d3-9B05-00104B8FCA2A}"), yes);
    EXPECT_FALSE(has_key(s + "\\Programmable"));
    is("Alertcfg.AlarmGroupDesign.1\\CLSID", "", kGroup);
    is("Alertcfg.AlarmGroupDesign\\CurVer", "", "Alertcfg.AlarmGroupDesign.1");
    is(g, "", "AlarmGroupDesign Class");
    is(g + "\\ProgID", "", "Alertcfg.AlarmGroupDesign.1");
    is(g + "\\VersionIndependentProgID", "", "Alertcfg.AlarmGroupDesign");
    is(g + "\\LocalServer32", "", kAlertcfg);
    is(g, "AppID", kAppId);
    EXPECT_FALSE(has_key(g + "\\Programmable"));
    is("TypeLib\\{BBF3C9A7-63C7-11D4-91A1-000102353ED5}\\1.0", "", "Alertcfg 1.0 Type Library");
    is(kCategory, "409", "Tarnwell Alarm Servers");
    // The category key stays: the run-time alarm server is listed under it as well.
    EXPECT_TRUE(has_key(kCategory));
  }
};

TEST_F(Alertcfg, CommandLinesAndTheRegistry) {
  struct Row {
    std::vector<std::string> args;
    int registered; // after the run: 1 registered, 0 not, -1 it serves (no registration word)
  };
  const std::vector<Row> rows = {
      {{"-RegServer"}, 1},  {{"/UnregServer"}, 0}, {{"/rEgSeRvEr"}, 1},  {{"-UNREGSERVER"}, 0},
      {{"x", "-regserver"}, 1}, {{"-unregserver"}, 0}, {{"RegServer"}, -1}, {{"-RegServer", "x"}, -1},
  };
  for (const Row &r : rows) {
    std::string line;
    for (const auto &a : r.args) line += a + " ";
    SCOPED_TRACE(line);
    if (r.registered >= 0) {
      EXPECT_EQ(run(r.args), 0);
      expect_registered(r.registered == 1);
      continue;
    }
    // Without a registration word it serves: its class objects are published (its class entry
    // names it), and it waits for a client.
    std::remove((dir.path + "/com/" + kServer + ".entry").c_str());
    kvkit::Program p;
    std::vector<std::string> argv = {kAlertcfg};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    ASSERT_TRUE(p.start(argv, env));
    EXPECT_TRUE(eventually([&] {
      std::ifstream f(dir.path + "/com/" + kServer + ".entry");
      long pid = 0;
      return bool(f >> pid) && pid == long(p.pid());
    }, 10000));
    p.kill_now();
    expect_registered(false);
  }
}

// The client side: the test process creates the server by its ProgID.
class AlertcfgRun : public Alertcfg {
protected:
  IAlarmServer *server = nullptr;
  pid_t pid = 0;
  void SetUp() override {
    Alertcfg::SetUp();
    ASSERT_EQ(run({"-RegServer"}), 0);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    kvps_register_KVALARMSERVERLib();
  }
  void TearDown() override {
    if (server) server->Release();
    server = nullptr;
    // The server ends by itself; one that does not is killed (kvcom reaps what it launched).
    if (pid > 0 && !eventually([&] { return ::kill(pid, 0) != 0; }, 15000)) {
      ::kill(pid, SIGKILL);
      eventually([&] { return ::kill(pid, 0) != 0; }, 5000);
    }
    CoUninitialize();
  }
  pid_t entry_pid() {
    std::ifstream f(dir.path + "/com/" + kServer + ".entry");
    long p = 0;
    f >> p;
    return pid_t(p);
  }
  IAlarmServer *create() {
    CLSID clsid;
    if (CLSIDFromProgID(u"KV.AlarmDevServer", &clsid) != S_OK) return nullptr;
    IAlarmServer *s = nullptr;
    if (CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IAlarmServer, (void **)&s) != S_OK) return nullptr;
    pid = entry_pid();
    return s;
  }
  void load(const std::string &text) {
    std::filesystem::remove_all(dir.path + "/app/cnf");
    std::string err;
    ASSERT_EQ(kvcfg::text_load(dir.path + "/app", text, "test", err), 0) << err;
  }
  // The titles of the root's children, through IEnumAlarmGroup::Next.
  std::vector<std::string> titles(IAlarmGroup *root) {
    std::vector<std::string> out;
    IEnumAlarmGroup *e = nullptr;
    if (root->GroupEnum(&e) != S_OK || !e) return out;
    e->Reset();
    for (;;) {
      IAlarmGroup *g[2] = {};
      ULONG got = 0;
      HRESULT hr = e->Next(2, g, &got);
      for (ULONG i = 0; i < got; i++) {
        BSTR t = nullptr;
        g[i]->GroupTitle(&t);
        out.push_back(kvcom_bstr_to_ansi(t));
        SysFreeString(t);
        g[i]->Release();
      }
      if (hr != S_OK) break;
    }
    e->Release();
    return out;
  }
  std::vector<std::string> type_range(ULONG *count) {
    IViewerConfiguration *vc = nullptr;
    std::vector<std::string> out;
    if (server->QueryInterface(IID_IViewerConfiguration, (void **)&vc) != S_OK) return out;
    ULONG *values = nullptr, mn = 7, mx = 7;
    BSTR *keys = nullptr;
    BSTR name = SysAllocString(u"Group Name");
    *count = 99;
    EXPECT_EQ(vc->TypeRange(name, count, &values, &keys, &mn, &mx), S_OK);
    for (ULONG i = 0; keys && i < *count; i++) {
      out.push_back(kvcom_bstr_to_ansi(keys[i]));
      SysFreeString(keys[i]);
    }
    CoTaskMemFree(keys);
    CoTaskMemFree(values);
    SysFreeString(name);
    vc->Release();
    return out;
  }
};

TEST_F(AlertcfgRun, AClientBrowsesTheGroupsOfTheConfigurationAsItIsNow) {
  load(fixture("alarm_groups.cnf"));
  server = create();
  ASSERT_NE(server, nullptr);
  EXPECT_GT(pid, 0);
  EXPECT_NE(pid, getpid());

  IAlarmGroup *root = nullptr, *again = nullptr;
  ASSERT_EQ(server->GetAlarmRoot(&root), S_OK);
  ASSERT_NE(root, nullptr);
  const std::vector<std::string> first = {"BOILER", "PUMPS", "Zones"};
  EXPECT_EQ(titles(root), first);
  ULONG n = 0;
  EXPECT_EQ(type_range(&n), first);
  EXPECT_EQ(n, 3u);
  // The same root again, with the same children (never twice).
  ASSERT_EQ(server->GetAlarmRoot(&again), S_OK);
  EXPECT_EQ(titles(again), first);
  EXPECT_EQ(titles(root), first);
  again->Release();

  struct Step {
    const char *what;
    std::string text;
    std::vector<std::string> groups;
  } steps[] = {
      {"the first FARWARDEN has no al_group, the second has", fixture("alarm_groups_second.cnf"), {"SECOND"}},
      {"no FARWARDEN", "ac OTHER o.ac \"x\"\n  cdb al_group\n    field GRPNAM 32\n  end\n  row al_group GRPNAM=A\nend\n",
       {}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    load(s.text);
    ASSERT_EQ(server->GetAlarmRoot(&again), S_OK);
    EXPECT_EQ(titles(again), s.groups);
    LONG count = -1;
    IEnumAlarmGroup *e = nullptr;
    ASSERT_EQ(again->GroupEnum(&e), S_OK);
    EXPECT_EQ(e->get_Count(&count), S_OK);
    EXPECT_EQ(count, LONG(s.groups.size()));
    e->Release();
    again->Release();
    EXPECT_EQ(type_range(&n), s.groups);
    EXPECT_EQ(n, s.groups.size());
  }
  root->Release();
}

TEST_F(AlertcfgRun, ThePropertyCatalogueAndTheEmptyAnswers) {
  server = create();
  ASSERT_NE(server, nullptr);
  IViewerConfiguration *vc = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IViewerConfiguration, (void **)&vc), S_OK);
  SAFEARRAY *sa = nullptr;
  EXPECT_EQ(vc->GetAvailableProperties(0, &sa), S_FALSE);
  EXPECT_EQ(sa, nullptr);
  ASSERT_EQ(vc->GetAvailableProperties(1, &sa), S_OK);
  ASSERT_NE(sa, nullptr);
  struct Prop {
    LONG id, type, code;
    std::string name;
  };
  auto props = [](SAFEARRAY *a) {
    std::vector<Prop> out;
    VARIANT *items = nullptr;
    SafeArrayAccessData(a, (void **)&items);
    for (ULONG i = 0; i < a->rgsabound[0].cElements; i++) {
      VARIANT *four = nullptr;
      if (items[i].vt != (VT_ARRAY | VT_VARIANT)) continue;
      SafeArrayAccessData(items[i].parray, (void **)&four);
      out.push_back({four[0].lVal, four[2].lVal, four[3].lVal, kvcom_bstr_to_ansi(four[1].bstrVal)});
      SafeArrayUnaccessData(items[i].parray);
    }
    SafeArrayUnaccessData(a);
    return out;
  };
  std::vector<Prop> all = props(sa);
  SafeArrayDestroy(sa);
  ASSERT_EQ(all.size(), 31u);
  for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i].id, LONG(i + 1));
  EXPECT_EQ(all[20].name, "Group Name");
  EXPECT_EQ(all[20].code, 0x13);
  EXPECT_EQ(all[20].type, VT_BSTR);
  EXPECT_EQ(all[8].code, 0x13); // Status: Alertcfg's column, not Alerthub's 0x33
  EXPECT_EQ(all[30].name, "SEQ");
  EXPECT_EQ(all[12].type, VT_R8);
  sa = nullptr;
  ASSERT_EQ(vc->GetGroupProperties(&sa), S_OK);
  std::vector<Prop> group = props(sa);
  SafeArrayDestroy(sa);
  std::vector<LONG> ids;
  for (const Prop &p : group) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<LONG>{1, 2, 3, 21, 28}));
  LONG yes = 0;
  BSTR m = SysAllocString(u"Acknowledge");
  EXPECT_EQ(vc->GetControl(0, m, &yes), S_OK);
  EXPECT_EQ(yes, 1);
  SysFreeString(m);
  vc->Release();

  IAlarmFilter *f = reinterpret_cast<IAlarmFilter *>(1);
  EXPECT_EQ(server->GetPresentFilter(&f), S_OK);
  EXPECT_EQ(f, nullptr);
  f = reinterpret_cast<IAlarmFilter *>(1);
  EXPECT_EQ(server->GetPotentialFilter(&f), S_OK);
  EXPECT_EQ(f, nullptr);
  OPCEVENTSERVERSTATUS *st = nullptr;
  EXPECT_EQ(server->GetStatus(&st), E_NOTIMPL);
  EXPECT_EQ(server->GetStatusEx(0), S_OK);

  // A group through IAlarmGroup and IAlarm: the title, and S_OK for what needs the alarm logger.
  load(fixture("alarm_groups.cnf"));
  IAlarmGroup *root = nullptr;
  ASSERT_EQ(server->GetAlarmRoot(&root), S_OK);
  IEnumAlarmGroup *e = nullptr;
  ASSERT_EQ(root->GroupEnum(&e), S_OK);
  IUnknown *u = nullptr;
  EXPECT_EQ(e->Item(0, &u), E_INVALIDARG);
  EXPECT_EQ(e->Item(4, &u), E_INVALIDARG);
  ASSERT_EQ(e->Item(2, &u), S_OK);
  IAlarm *alarm = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IAlarm, (void **)&alarm), S_OK);
  BSTR t = nullptr;
  EXPECT_EQ(alarm->AlarmString(&t), S_OK);
  EXPECT_EQ(kvcom_bstr_to_ansi(t), "PUMPS");
  SysFreeString(t);
  EXPECT_EQ(alarm->Acknowledge(), S_OK);
  EXPECT_EQ(alarm->Disable(), S_OK);
  alarm->Release();
  IAlarmGroup *g = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IAlarmGroup, (void **)&g), S_OK);
  EXPECT_EQ(g->IsGroupAcknowledge(&yes), S_OK);
  EXPECT_EQ(yes, 1);
  BSTR opr = SysAllocString(u"op");
  EXPECT_EQ(g->GroupAcknowledge(opr), S_OK);
  SysFreeString(opr);
  g->Release();
  u->Release();
  e->Release();
  root->Release();
}

// The bytes each thread of a process has read through system calls, by thread id.
std::map<long, uint64_t> bytes_read_by_thread(pid_t pid) {
  std::map<long, uint64_t> out;
  std::error_code ec;
  for (const auto &t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream io(t.path() / "io");
    for (std::string key; io >> key;) {
      uint64_t v = 0;
      io >> v;
      if (key == "rchar:") out[std::stol(t.path().filename())] = v;
    }
  }
  return out;
}

// Calls that read the configuration afresh, repeated: what they read is read by the main thread
// (its thread id is the process id), not by the threads that carry the calls to it.
TEST_F(AlertcfgRun, EveryCallRunsOnTheMainThread) {
  load(fixture("alarm_groups.cnf"));
  server = create();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(pid, 0);
  if (bytes_read_by_thread(getpid()).empty()) GTEST_SKIP() << "no per-thread I/O accounting in /proc";
  IAlarmGroup *root = nullptr;
  ASSERT_EQ(server->GetAlarmRoot(&root), S_OK);
  root->Release();
  const auto before = bytes_read_by_thread(pid);
  ASSERT_EQ(before.count(long(pid)), 1u);
  const std::vector<std::string> groups = {"BOILER", "PUMPS", "Zones"};
  for (int i = 0; i < 20; i++) {
    root = nullptr;
    ASSERT_EQ(server->GetAlarmRoot(&root), S_OK);
    EXPECT_EQ(titles(root), groups);
    root->Release();
  }
  const auto after = bytes_read_by_thread(pid);
  uint64_t main_thread = 0, others = 0;
  for (const auto &[tid, n] : after) {
    auto b = before.find(tid);
    uint64_t d = n - (b == before.end() ? 0 : b->second);
    (tid == long(pid) ? main_thread : others) += d;
  }
  EXPECT_GT(main_thread, 0u);
  EXPECT_GT(main_thread, 10 * others) << "main " << main_thread << ", other threads " << others;
}

// The process ends 5 s after the last object is released (then takes a second to go); an object
// made 3 s after the release keeps it alive, and the wait starts again at that one's release.
TEST_F(AlertcfgRun, TheProcessEndsFiveSecondsAfterTheLastRelease) {
  server = create();
  ASSERT_NE(server, nullptr);
  pid_t first = pid;
  server->Release();
  server = nullptr;
  auto released = Clock::now();
  // 3 s later, a new object of the same process.
  eventually([&] { return Clock::now() - released >= std::chrono::seconds(3); }, 4000);
  ASSERT_EQ(::kill(first, 0), 0);
  server = create();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(pid, first);
  IAlarmGroup *root = nullptr;
  ASSERT_EQ(server->GetAlarmRoot(&root), S_OK);
  root->Release();
  server->Release();
  server = nullptr;
  released = Clock::now();
  ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }, 15000));
  auto after = Clock::now() - released;
  EXPECT_GE(after, std::chrono::milliseconds(4900));
  EXPECT_LE(after, std::chrono::milliseconds(9000));
}

// A switch it does not know gives the usage line and publishes nothing; a second Alertcfg fails
// with a message and the first keeps its entry; SIGTERM ends the server with what it published gone.
// A second local user writes the entry of Alertcfg's class in the shared COM directory, naming the
// socket of another live root server (this test process, serving a class of its own): Alertcfg
// started by hand replaces the entry, saying whose it was, and serves; a client reaches it.
TEST_F(AlertcfgRun, AnEntryOfAnotherUserNamingAnotherServerIsReplaced) {
  kvkit::LocalUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  ::chmod(dir.path.c_str(), 0755);
  IStream *other = nullptr;
  ASSERT_EQ(kvcom_memory_stream(&other), S_OK);
  static const CLSID kOther = {0x5E0B1A78, 0x7C4D, 0x4E21, {0x9A, 0x11, 0x30, 0x6F, 0x2B, 0x4C, 0x1D, 0x78}};
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kOther, other, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
  std::string me = std::to_string(getpid());
  ASSERT_TRUE(user.write_new_file(dir.path + "/com/" + kServer + ".entry", me + " srv-" + me + ".sock\n"));
  kvkit::Program cfg;
  ASSERT_TRUE(cfg.start({kAlertcfg, "-Embedding"}, env));
  ASSERT_TRUE(eventually([&] { return entry_pid() == cfg.pid(); }, 10000)) << cfg.output();
  EXPECT_EQ(cfg.output().find("another Alertcfg runs"), std::string::npos) << cfg.output();
  EXPECT_NE(cfg.output().find("user " + user.name()), std::string::npos) << cfg.output();
  server = create();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(pid, cfg.pid());
  IAlarmGroup *root = nullptr;
  EXPECT_EQ(server->GetAlarmRoot(&root), S_OK);
  if (root) root->Release();
  server->Release();
  server = nullptr;
  CoRevokeClassObject(cookie);
  other->Release();
  ::kill(cfg.pid(), SIGTERM);
  EXPECT_EQ(cfg.wait_exit(20000), 0) << cfg.output();
}

TEST_F(Alertcfg, UsageSecondServerAndTermination) {
  auto com_clear = [&] {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir.path + "/com", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("srv-", 0) == 0 || e.path().extension() == ".entry") return false;
    }
    return true;
  };
  auto entry_pid = [&] {
    std::ifstream f(dir.path + "/com/" + kServer + ".entry");
    long pid = 0;
    return f >> pid ? pid_t(pid) : pid_t(0);
  };
  ASSERT_EQ(run({"-RegServer"}), 0);
  {
    kvkit::Program help;
    ASSERT_TRUE(help.start({kAlertcfg, "--help"}, env));
    EXPECT_EQ(help.wait_exit(20000), 2);
    EXPECT_NE(help.output().find("usage: alertcfg"), std::string::npos) << help.output();
  }
  EXPECT_TRUE(com_clear());
  kvkit::Program first;
  ASSERT_TRUE(first.start({kAlertcfg, "-Embedding"}, env));
  ASSERT_TRUE(eventually([&] { return entry_pid() == first.pid(); }, 10000)) << first.output();
  kvkit::Program second;
  ASSERT_TRUE(second.start({kAlertcfg, "-Embedding"}, env));
  EXPECT_NE(second.wait_exit(20000), 0);
  EXPECT_NE(second.output().find("another Alertcfg runs"), std::string::npos) << second.output();
  EXPECT_EQ(entry_pid(), first.pid());
  ::kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.wait_exit(20000), 0) << first.output();
  EXPECT_TRUE(com_clear());
}

} // namespace

}  // namespace alertcfg_test
