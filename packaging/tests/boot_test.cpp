// The installed plant at boot, with the Kvapp of the guide docs/first-kvapp.md: this build tree
// installed into a prefix of its own, the Kvapp made by the guide's own blocks (its files, the
// stand-in PLC on a free port, SQLite as its database), the auto-start service Bootkeeper
// registered from the installation in a private registry with that Kvapp as its KvappDir, and the
// services started as the installed unit starts them (`kvsvc boot`). The installed run script runs
// the Kvapp's start list with the installed programs; a task killed is started again, the restart
// in the script's output; the script has no time limit of its own: it runs on until the service is
// stopped. `kvsvc stop` (the unit's stop) then reaches the plant: the service tells the script to
// stop, the script stops the tasks in the reverse order and removes the application, the service
// reports stopped, and nothing is left (no process, shared memory, socket or COM entry). The
// service booted again runs the same Kvapp on; after its second stop every sample of both runs is
// logged, each as the PLC gave it.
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

#include "demo_script.h"
#include "guide_plant.h"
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

// The run script's output file, Bootkeeper's "Bootkeeper??????" in dir, other than the files of
// earlier runs ("" while there is none).
std::string output_file(const std::string& dir, const std::vector<std::string>& earlier) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("Bootkeeper", 0) == 0 &&
        std::find(earlier.begin(), earlier.end(), e.path().string()) == earlier.end())
      return e.path().string();
  return "";
}

// A series cut into runs of the plant task: each run counts its samples from 1, so a run begins
// where the sample number does not grow.
template <class T, class F>
std::vector<std::vector<T>> runs(const std::vector<T>& all, F number) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < all.size(); i++) {
    if (i == 0 || number(all[i]) <= number(all[i - 1])) out.emplace_back();
    out.back().push_back(all[i]);
  }
  return out;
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


TEST(InstalledPlant, BootsTheGuidesKvappStopsItInOrderAndBootsItAgainWithEverySampleLogged) {
  kvkit::TempDir tmp("kvboot");
  struct passwd* pw = service_account();
  ASSERT_NE(pw, nullptr) << "no account for the service";
  const std::string account = pw->pw_name;
  const std::string prefix = tmp.path + "/korvane", reg = tmp.path + "/registry", svc = tmp.path + "/svc",
                    out = tmp.path + "/tmp", com = tmp.path + "/com", plant = tmp.path + "/plant",
                    events = tmp.path + "/events.log", db = plant + "/plant.db";
  const std::string app = kvkit::unique_name("IBT");
  Leftovers left{reg, app};
  Result r = install_kit::install(prefix);
  ASSERT_EQ(r.code, 0) << r.out;

  // The guide's Kvapp, made by the guide's blocks as a reader's shell runs them, with the PLC
  // stand-in running in that shell (ours, not the service's: the PLC is outside the plant).
  ASSERT_EQ(::chmod(tmp.path.c_str(), 0755), 0);
  guide::Shell sh(tmp.path, {{"KVPATH", ""}, {"HOME", tmp.path}});
  ASSERT_EQ(sh.run(guide::settings(plant, app, "plant.db", "korvane", tmp.path + "/pgpass")).rc, 0);
  std::string plc;
  ASSERT_EQ(guide::make_kvapp(sh, guide::read(), &plc), "");
  std::vector<std::string> tasks;
  for (const std::string& l : install_kit::lines(kvkit::slurp(plant + "/startlist.txt")))
    if (!l.empty() && l[0] != '#') tasks.push_back(l.substr(0, l.find(' ')));
  ASSERT_EQ(tasks.size(), 7u) << kvkit::slurp(plant + "/startlist.txt");

  // The places of the service: the registry, its run directory (ours), and what the service's
  // account writes: the script's output directory, the COM directory, the Kvapp, the event log.
  ASSERT_EQ(::mkdir(reg.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(svc.c_str(), 0700), 0);
  for (const std::string& d : {out, com}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  std::ofstream(events).close();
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
    EXPECT_EQ(RegSetValueEx(key, "KvappDir", 0, REG_SZ, (const BYTE*)plant.c_str(), DWORD(plant.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // The rows of TANKLOG by the runs of the plant task; the rows of run k (from 0), or none yet.
  auto rows_of_run = [&](size_t k) {
    auto all = runs(database_rows(db, "ROWID", "TANKLOG"), [](const Row& row) { return row.sample; });
    return k < all.size() ? all[k] : std::vector<Row>{};
  };
  // A line of the script's list of tasks: the task's name in its column, then what it says.
  auto entry = [](const std::string& task, const std::string& what) {
    return "  " + task + std::string(task.size() < 17 ? 17 - task.size() : 0, ' ') + " " + what;
  };
  const std::vector<std::string> one_run = {"Service started",          "About to Create KVRUN Process",
                                            "Created KVRUN Process",    "Stopping KVRUN Process (SIGTERM)",
                                            "KVRUN Process Terminated", "KVRUN exit code 0",
                                            "Service stopped"};
  std::vector<std::string> files, seen;
  std::vector<long> last;
  std::string file, text;
  auto script_says = [&](const std::string& what) {
    if (file.empty()) file = output_file(out, files);
    text = file.empty() ? "" : kvkit::slurp(file);
    return text.find(what) != std::string::npos;
  };

  for (size_t boot = 0; boot < 2; boot++) {
    SCOPED_TRACE("boot " + std::to_string(boot + 1));
    file.clear();
    // Boot: the unit's start.
    r = run({prefix + "/bin/kvsvc", "boot"}, env, 30000);
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find(std::string(kService) + ": started"), std::string::npos) << r.out;
    ASSERT_TRUE(kvkit::eventually([&] { return script_says(" the Kvapp runs: 7 tasks of startlist.txt"); }, 90000, 50))
        << text << kvkit::slurp(events) << task_outputs(plant);
    const auto up = Clock::now();
    // The installed run script with the arguments Bootkeeper built, running the installed programs.
    EXPECT_EQ(text.rfind("kvrun: -a" + plant + " -i" + app + " -s\n", 0), 0u) << text;
    r = run({prefix + "/bin/kvsvc", "status", kService}, env, 30000);
    long service = number_after(r.out, "RUNNING pid ");
    ASSERT_GT(service, 0) << r.out;
    std::vector<int> script = service_processes(reg, "", int(service));
    ASSERT_EQ(script.size(), 1u) << text;
    EXPECT_NE(kvkit::slurp("/proc/" + std::to_string(script[0]) + "/cmdline").find(prefix + "/bin/kvrun.bat"),
              std::string::npos);
    EXPECT_EQ(service_processes(reg, prefix + "/bin/plantsim").size(), 1u);
    EXPECT_EQ(service_processes(reg, prefix + "/bin/warden").size(), 1u);
    ASSERT_TRUE(kvkit::eventually([&] { return rows_of_run(boot).size() >= 5; }, 30000, 50))
        << text << task_outputs(plant);

    if (boot == 0) {
      // A task killed where it stands (the alarm logger) is started again, and the script says so.
      long warden = number_after(text, entry("WARDEN", "running (process "));
      ASSERT_GT(warden, 0) << text;
      ASSERT_EQ(::kill(pid_t(warden), SIGKILL), 0);
      ASSERT_TRUE(kvkit::eventually([&] { return script_says(" WARDEN started again (process "); }, 30000, 50))
          << text;
      EXPECT_NE(text.find(" WARDEN ended (killed by signal 9) after "), std::string::npos) << text;
      EXPECT_NE(text.find(" WARDEN started again (process " +
                          std::to_string(number_after(text, "WARDEN started again (process ")) + ", restart 1)\n"),
                std::string::npos)
          << text;

      // No time limit of its own: well past the demo's limit after the Kvapp came up, the script
      // still runs and the plant it runs still logs.
      size_t at_restart = rows_of_run(0).size();
      ASSERT_TRUE(kvkit::eventually(
          [&] {
            return (Clock::now() - up > std::chrono::seconds(3) && rows_of_run(0).size() >= at_restart + 10) ||
                   has(logged(events), "KVRUN Process Terminated");
          },
          60000, 100))
          << text << task_outputs(plant);
      EXPECT_FALSE(has(logged(events), "KVRUN Process Terminated")) << text;
      EXPECT_FALSE(script_says(" stopping: ")) << text;
      EXPECT_EQ(::kill(script[0], 0), 0) << "the run script ended\n" << text;
      r = run({prefix + "/bin/kvsvc", "status", kService}, env, 30000);
      EXPECT_NE(r.out.find(std::string(kService) + ": RUNNING pid "), std::string::npos) << r.out;
    }

    // The unit's stop: `kvsvc stop` reaches the plant, and the service ends stopped.
    const auto stop_at = Clock::now();
    r = run({prefix + "/bin/kvsvc", "stop", kService, "60000"}, env, 90000);
    EXPECT_EQ(r.code, 0) << r.out << "\n" << kvkit::slurp(file) << kvkit::slurp(events);
    EXPECT_NE(r.out.find(std::string(kService) + ": STOPPED"), std::string::npos) << r.out;
    ASSERT_EQ(r.code, 0);
    EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(40));
    seen.insert(seen.end(), one_run.begin(), one_run.end());
    ASSERT_TRUE(kvkit::eventually([&] { return logged(events).size() >= seen.size(); }, 15000, 20))
        << kvkit::slurp(events);
    EXPECT_EQ(logged(events), seen);

    // The tasks stopped in the reverse order of the start list, the run manager's slot, the
    // application deleted and nothing of it left.
    text = kvkit::slurp(file);
    std::vector<std::string> order = {" stopping: the tasks in the reverse order, then the application " +
                                      app + "\n"};
    for (auto t = tasks.rbegin(); t != tasks.rend(); ++t) order.push_back(entry(*t, "stopped (exit code 0)"));
    order.push_back(entry("PILOT", "stopped\n"));
    order.push_back("  the application " + app + " is deleted\n");
    for (size_t i = 0, at = 0; i < order.size(); i++) {
      at = text.find(order[i], at);
      ASSERT_NE(at, std::string::npos) << order[i] << "\n" << text;
    }
    last.push_back(number_after(text, "Plant simulation stopped after sample "));
    EXPECT_GE(last.back(), 5) << text;

    // Nothing of the service is left: no process (the service ends just after it reported stopped,
    // its supervisor after it), no socket, no COM entry; and nothing of the application.
    EXPECT_TRUE(kvkit::eventually([&] { return processes_with("KVREGISTRY=" + reg).empty(); }, 15000, 20))
        << "a process of the service is left";
    expect_nothing_left(app, text, plant);
    std::vector<std::string> rest;
    for (const std::string& d : {svc, com})
      for (const auto& e : fs::directory_iterator(d))
        if (d == com || e.path().extension() == ".sock") rest.push_back(e.path().string());
    EXPECT_EQ(rest, std::vector<std::string>{});
    files.push_back(file);
  }

  // Every sample logged: each run of the plant task from sample 1 to its last, each with the
  // values the PLC gave in that run.
  auto rows = runs(database_rows(db, "ROWID", "TANKLOG"), [](const Row& row) { return row.sample; });
  auto given = runs(guide::plc_samples(plant + "/run/plc.out"), [](const guide::Sample& s) { return s.n; });
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(given.size(), 2u);
  for (size_t k = 0; k < 2; k++) {
    EXPECT_EQ(long(given[k].size()), last[k]) << "the PLC's run " << k + 1;
    guide::expect_as_the_plc_gave(rows[k], given[k], last[k], "the run of boot " + std::to_string(k + 1));
  }
}

}  // namespace boot_test
