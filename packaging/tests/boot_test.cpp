// The installed plant at boot: this build tree installed into a prefix of its own, the auto-start
// service Bootkeeper registered from it in a private registry with the demo Kvapp as its
// KvappDir, and the services started as the installed unit starts them (`kvsvc boot`). The
// installed run script runs the Kvapp's start list with the installed programs; a task killed is
// started again, the restart in the script's output; the script has no time limit of its own: it
// runs on well past the demo's own limit, which the service's environment holds, until the
// service is stopped. `kvsvc stop` (the unit's stop) then reaches the plant: the service tells
// the script to stop, the script stops the tasks in the reverse order and removes the
// application, the service reports stopped; nothing is left (no process, shared memory, socket or
// COM entry), and every sample of both runs of the plant is logged.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "demo_road.h"
#include "demo_script.h"
#include "install_kit.h"
#include "kvreg.h"
#include "kvtestenv.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace boot_test {

namespace {

namespace fs = std::filesystem;
using namespace demo;
using install_kit::Result;
using install_kit::run;

const char* const kService = "Korvane Autostart Service";
const char* const kSettings = "SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service\\Settings";

// The account the service runs under: ours, or as root (never a service's account) nobody.
struct passwd* service_account() { return geteuid() == 0 ? getpwnam("nobody") : getpwuid(geteuid()); }

// Everything below path (and path itself) given to the account.
void give(const std::string& path, const struct passwd* pw) {
  if (geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
  if (!fs::is_directory(path)) return;
  for (const auto& e : fs::recursive_directory_iterator(path))
    ASSERT_EQ(::lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0) << e.path();
}

// The texts the service logged, in order (the event log's lines after their "INFORMATION 0: ").
std::vector<std::string> logged(const std::string& file) {
  std::vector<std::string> texts;
  const std::string mark = ": INFORMATION 0: ";
  for (const std::string& l : install_kit::lines(kvkit::slurp(file)))
    if (size_t at = l.find(mark); at != std::string::npos) texts.push_back(l.substr(at + mark.size()));
  return texts;
}

bool has(const std::vector<std::string>& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

// The run script's output file, Bootkeeper's "Bootkeeper??????" in dir ("" while there is none).
std::string output_file(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("Bootkeeper", 0) == 0) return e.path().string();
  return "";
}

// The processes of the service (each has the private registry in its environment) that run the
// program `path` (their first argument), or whose parent is `parent`. The run script's subshells
// carry its command line for a moment, a task's process that of its program.
std::vector<int> service_processes(const std::string& registry, const std::string& path, int parent = 0) {
  std::vector<int> found;
  for (int pid : processes_with("KVREGISTRY=" + registry)) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (parent) {
      // The parent is the field after the state, after the name in parentheses.
      std::string stat = kvkit::slurp(proc + "/stat");
      size_t at = stat.rfind(") ");
      if (at != std::string::npos && std::atoi(stat.c_str() + stat.find(' ', at + 2) + 1) == parent)
        found.push_back(pid);
    } else if (std::string cmd = kvkit::slurp(proc + "/cmdline"); cmd.compare(0, cmd.find('\0'), path) == 0) {
      found.push_back(pid);
    }
  }
  return found;
}

// The outputs and daily logs of the Kvapp's tasks (run/*.out, .../log/*), for a failure's message.
std::string task_outputs(const std::string& kvapp) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(kvapp, ec)) {
    const std::string path = e.path().string();
    if (e.is_regular_file() && (e.path().extension() == ".out" || path.find("/log/") != std::string::npos))
      all += "--- " + path + "\n" + kvkit::slurp(path);
  }
  return all;
}

// Whatever a failed run left: the service's processes and the application.
struct Leftovers {
  std::string registry, app;
  ~Leftovers() {
    for (int pid : processes_with("KVREGISTRY=" + registry)) ::kill(pid, SIGKILL);
    kvkit::scrub(app, -1);
  }
};

}  // namespace

TEST(InstalledPlant, BootsRunsUntilTheServiceStopsItAndStopsInOrderWithEverySampleLogged) {
  kvkit::TempDir tmp("kvboot");
  struct passwd* pw = service_account();
  ASSERT_NE(pw, nullptr) << "no account for the service";
  const std::string account = pw->pw_name;
  const std::string prefix = tmp.path + "/korvane", reg = tmp.path + "/registry", svc = tmp.path + "/svc",
                    out = tmp.path + "/tmp", com = tmp.path + "/com", plant = tmp.path + "/plant",
                    kvapp = plant + "/kvapp", events = tmp.path + "/events.log";
  const std::string app = kvkit::unique_name("IBT");
  Leftovers left{reg, app};
  Result r = install_kit::install(prefix);
  ASSERT_EQ(r.code, 0) << r.out;

  // The places of the service: the registry, its run directory (ours), and what the service's
  // account writes: the script's output directory, the COM directory, the Kvapp, the event log.
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(reg.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(svc.c_str(), 0700), 0);
  for (const std::string& d : {out, com, plant}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  std::ofstream(events).close();

  // The demo Kvapp with the plant alone, as the demo's boot road makes it, then the service's.
  r = run({"/bin/bash", std::string(KV_SOURCE_DIR) + "/examples/run-demo.sh", "--prepare", KV_BUILD_DIR},
          {{"DEMO_ROADS", "none"}, {"DEMO_DIR", kvapp}, {"DEMO_NAME", app}, {"DEMO_PERIOD_MS", "40"}});
  ASSERT_EQ(r.code, 0) << r.out;
  for (const std::string& d : {out, com, plant, events}) ASSERT_NO_FATAL_FAILURE(give(d, pw));

  // The environment of the service: the installation, the application's name, and DEMO_SECONDS,
  // the demo's own time limit, which a run script that ran the demo would have stopped after.
  kvkit::write_file(reg + "/HKEY_LOCAL_MACHINE.reg",
                    "REGEDIT4\n\n"
                    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment]\n"
                    "\"KVHOME\"=\"" + prefix + "\"\n\"KVBIN\"=\"" + prefix + "/bin\"\n\"KVNAME\"=\"" + app + "\"\n"
                    "\"KVCOMDIR\"=\"" + com + "\"\n\"TMPDIR\"=\"" + out + "\"\n\"DEMO_SECONDS\"=\"1\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\" + kSettings + "]\n\"ServiceAccount\"=\"" + account + "\"\n");
  // The installed programs with the unit's environment and nothing of the build tree.
  const std::map<std::string, std::string> env = {{"KVREGISTRY", reg},       {"KVSVC_RUNDIR", svc},
                                                  {"KVEVENTLOG", events},    {"PATH", prefix + "/bin:/usr/bin:/bin"},
                                                  {"KVHOME", ""},            {"KVBIN", ""},
                                                  {"KVPROGDIR", ""},         {"KVPATH", ""},
                                                  {"LD_LIBRARY_PATH", ""}};
  r = run({prefix + "/bin/bootkeeper", "-Service"}, env, 30000);
  ASSERT_EQ(r.code, 0) << r.out;
  {
    kvkit::Env registry("KVREGISTRY", reg);
    HKEY key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, "KvappDir", 0, REG_SZ, (const BYTE*)kvapp.c_str(), DWORD(kvapp.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Boot: the unit's start.
  r = run({prefix + "/bin/kvsvc", "boot"}, env, 30000);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find(std::string(kService) + ": started"), std::string::npos) << r.out;
  std::string file, text;
  auto script_says = [&](const std::string& what) {
    if (file.empty()) file = output_file(out);
    text = file.empty() ? "" : kvkit::slurp(file);
    return text.find(what) != std::string::npos;
  };
  ASSERT_TRUE(kvkit::eventually([&] { return script_says(" the Kvapp runs: 3 tasks of startlist.txt"); }, 60000, 50))
      << text << kvkit::slurp(events);
  const auto up = Clock::now();
  // The installed run script with the arguments Bootkeeper built, running the installed programs.
  EXPECT_EQ(text.rfind("kvrun: -a" + kvapp + " -i" + app + " -s\n", 0), 0u) << text;
  r = run({prefix + "/bin/kvsvc", "status", kService}, env, 30000);
  long service = number_after(r.out, "RUNNING pid ");
  ASSERT_GT(service, 0) << r.out;
  std::vector<int> script = service_processes(reg, "", int(service));
  ASSERT_EQ(script.size(), 1u) << text;
  EXPECT_NE(kvkit::slurp("/proc/" + std::to_string(script[0]) + "/cmdline").find(prefix + "/bin/kvrun.bat"),
            std::string::npos);
  EXPECT_EQ(service_processes(reg, prefix + "/bin/plantsim").size(), 1u);

  // A task killed where it stands is started again, and the script says so.
  ASSERT_TRUE(kvkit::eventually([&] { return database_rows(kvapp + "/plant.db").size() >= 10; }, 30000, 50))
      << text << task_outputs(kvapp);
  long plantsim = number_after(text, "  PLANTSIM          running (process ");
  ASSERT_GT(plantsim, 0) << text;
  ASSERT_EQ(::kill(pid_t(plantsim), SIGKILL), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return script_says(" PLANTSIM started again (process "); }, 30000, 50)) << text;
  EXPECT_NE(text.find(" PLANTSIM ended (killed by signal 9) after "), std::string::npos) << text;
  EXPECT_NE(text.find(" PLANTSIM started again (process " + std::to_string(number_after(text, "PLANTSIM started again (process ")) +
                      ", restart 1)\n"),
            std::string::npos)
      << text;

  // No time limit of its own: three times the demo's limit after the Kvapp came up, the script
  // still runs and the plant it runs still logs (the restarted plant well on in its samples).
  auto second_run = [&] {
    std::vector<Row> rows = database_rows(kvapp + "/plant.db", "ROWID");
    size_t at = 1;
    while (at < rows.size() && rows[at].sample > rows[at - 1].sample) at++;
    return std::vector<Row>(rows.begin() + long(std::min(at, rows.size())), rows.end());
  };
  ASSERT_TRUE(kvkit::eventually(
      [&] {
        return (Clock::now() - up > std::chrono::seconds(3) && second_run().size() >= 30) ||
               has(logged(events), "KVRUN Process Terminated");
      },
      60000, 100))
      << text << task_outputs(kvapp);
  EXPECT_FALSE(has(logged(events), "KVRUN Process Terminated")) << text;
  EXPECT_FALSE(script_says(" stopping: ")) << text;
  EXPECT_EQ(::kill(script[0], 0), 0) << "the run script ended\n" << text;
  size_t before = second_run().size();
  ASSERT_TRUE(kvkit::eventually([&] { return second_run().size() > before; }, 15000, 50)) << "the plant stands";
  r = run({prefix + "/bin/kvsvc", "status", kService}, env, 30000);
  EXPECT_NE(r.out.find(std::string(kService) + ": RUNNING pid "), std::string::npos) << r.out;

  // The unit's stop: `kvsvc stop` reaches the plant, and the service ends stopped.
  const auto stop_at = Clock::now();
  r = run({prefix + "/bin/kvsvc", "stop", kService, "60000"}, env, 90000);
  EXPECT_EQ(r.code, 0) << r.out << "\n" << kvkit::slurp(file) << kvkit::slurp(events);
  EXPECT_NE(r.out.find(std::string(kService) + ": STOPPED"), std::string::npos) << r.out;
  ASSERT_EQ(r.code, 0);
  EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(40));
  ASSERT_TRUE(kvkit::eventually([&] { return has(logged(events), "Service stopped"); }, 15000, 20))
      << kvkit::slurp(events);
  EXPECT_EQ(logged(events),
            (std::vector<std::string>{"Service started", "About to Create KVRUN Process", "Created KVRUN Process",
                                      "Stopping KVRUN Process (SIGTERM)", "KVRUN Process Terminated",
                                      "KVRUN exit code 0", "Service stopped"}));

  // The tasks stopped in the reverse order of the start list, the run manager's slot, the
  // application deleted and nothing of it left.
  text = kvkit::slurp(file);
  std::vector<size_t> at;
  for (const std::string& l :
       {std::string(" stopping: the tasks in the reverse order of the start list, then the application ") + app,
        std::string("  PLANTSIM          stopped (exit code 0): Plant simulation stopped after sample "),
        std::string("  TABLELOG          stopped (exit code 0)"), std::string("  ROWVAULT          stopped (exit code 0)"),
        std::string("  PILOT             stopped\n"), "  the application " + app + " is deleted\n"})
    at.push_back(text.find(l, at.empty() ? 0 : at.back()));
  for (size_t i = 0; i < at.size(); i++) EXPECT_NE(at[i], std::string::npos) << i << "\n" << text;

  // Nothing of the service is left: no process (the service ends just after it reported stopped,
  // its supervisor after it), no socket, no COM entry; and nothing of the application.
  EXPECT_TRUE(kvkit::eventually([&] { return processes_with("KVREGISTRY=" + reg).empty(); }, 15000, 20))
      << "a process of the service is left";
  expect_nothing_left(app, text, kvapp);
  std::vector<std::string> rest;
  for (const std::string& d : {svc, com})
    for (const auto& e : fs::directory_iterator(d))
      if (d == com || e.path().extension() == ".sock") rest.push_back(e.path().string());
  EXPECT_EQ(rest, std::vector<std::string>{});

  // Every sample logged: the first run of the plant up to its kill, the second up to its stop,
  // each from sample 1 without a gap.
  std::vector<Row> rows = database_rows(kvapp + "/plant.db", "ROWID");
  std::vector<Row> second = second_run();
  ASSERT_LT(second.size(), rows.size());
  std::vector<Row> first(rows.begin(), rows.end() - long(second.size()));
  EXPECT_GE(first.size(), 10u);
  expect_complete(first, long(first.size()), "the plant's run up to its kill");
  long last = number_after(text, "Plant simulation stopped after sample ");
  EXPECT_GE(last, 30) << text;
  expect_complete(second, last, "the plant's run after its restart");
}

}  // namespace boot_test
