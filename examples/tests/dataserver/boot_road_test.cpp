// The demo plant started as at boot, through run-boot.sh: Bootkeeper registered as a service in a
// private registry runs kvhome/bin/kvrun.bat with the arguments it built, which starts the demo
// Kvapp's start list in its order; SIGTERM to the run script (as a shutdown sends it) stops the
// tasks in the reverse order; the plant's rows are logged; the output file the script prints holds
// the run script's output; the service ends stopped and unregistered. Afterwards nothing is left: no
// process of the plant or of the service, no shared memory, no socket of the service or COM layers,
// no output file but the printed one. Also a Ctrl-C in the middle of the run, which stops the plant
// in order and the service the same way.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_road.h"
#include "demo_script.h"
#include "kvtestkit.h"

namespace boot_road_test {

namespace {

using namespace demo;

const std::string kBootScript = std::string(KV_SOURCE_DIR) + "/examples/run-boot.sh";

// The text after `label` up to the end of its line ("" when missing).
std::string rest_of_line(const std::string& text, const std::string& label)
{
  size_t at = text.find(label);
  if (at == std::string::npos)
    return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// One run of run-boot.sh; at the end whatever a failed run left is stopped and its directory goes.
struct Boot {
  Demo script;
  pid_t pid = script.pid();  // the script's: its application is BOOT<pid>
  std::string dir;           // the script's /tmp/kvboot-XXXXXX, once it printed it

  explicit Boot(int seconds)
      : script(kBootScript, {kBuild},
               {{"DEMO_SECONDS", std::to_string(seconds)}, {"DEMO_PERIOD_MS", "40"}, {"DEMO_ROWS", "all"}})
  {
  }
  std::string app() const { return "BOOT" + std::to_string(pid); }
  bool learn_dir()
  {
    std::string reg = rest_of_line(script.output(), "private registry  ");
    if (reg.size() > 9 && reg.compare(reg.size() - 9, 9, "/registry") == 0)
      dir = reg.substr(0, reg.size() - 9);
    return !dir.empty();
  }
  ~Boot()
  {
    if (!learn_dir())
      return;
    // A run cut short by a failed test may have left the service with its plant: each of its
    // processes has the private registry in its environment.
    for (int pid : processes_with("KVREGISTRY=" + dir + "/registry")) ::kill(pid, SIGKILL);
    kvkit::scrub(app(), -1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The lines of the run script's output as run-boot.sh printed them (after "  | ").
std::string printed_output(const std::string& out)
{
  std::istringstream in(out.substr(out.find("The run script's output (")));
  std::string line, text;
  std::getline(in, line);
  while (std::getline(in, line) && line.rfind("  |", 0) == 0)
    text += (line.size() > 4 ? line.substr(4) : "") + "\n";
  return text;
}

// What run-boot.sh must leave: the plant gone, the service gone and unregistered, no socket, only
// the printed output file.
void expect_boot_left_nothing(const Boot& b, const std::string& out, const std::string& file)
{
  std::string app = b.app();
  int slot = int(number_after(out, "kernel slot "));
  EXPECT_GE(slot, 0) << out;
  EXPECT_TRUE(kvkit::app_gone(app, slot)) << "shared memory of " << app << " is left";
  EXPECT_TRUE(processes_of(app).empty()) << "a process of " << app << " is left";
  // The service's supervisor, Bootkeeper and the run script all had the private registry.
  EXPECT_TRUE(processes_with("KVREGISTRY=" + b.dir + "/registry").empty()) << "a process of the service is left";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(b.dir + "/svc")) {
    if (e.path().extension() == ".sock") left.push_back(e.path().string());
    if (e.path().extension() == ".out") {  // the service program's own output (sanitizer reports)
      std::string text = kvkit::slurp(e.path().string());
      EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
      EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(b.dir + "/com")) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << left.front();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(b.dir + "/tmp")) files.push_back(e.path().string());
  EXPECT_EQ(files, std::vector<std::string>{file});
  std::string hklm = kvkit::slurp(b.dir + "/registry/HKEY_LOCAL_MACHINE.reg");
  EXPECT_EQ(hklm.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Korvane Autostart Service]"),
            std::string::npos)
      << hklm;
  EXPECT_NE(out.find("left behind: no service process, no socket of the service or COM layers"), std::string::npos)
      << out;
  EXPECT_NE(out.find("the service is unregistered"), std::string::npos) << out;
  size_t stop = out.find("$ kvsvc stop \"Korvane Autostart Service\"\n");
  ASSERT_NE(stop, std::string::npos) << out;
  EXPECT_NE(out.find("Korvane Autostart Service: STOPPED", stop), std::string::npos) << out;
}

// The plant was stopped as the unit stops it: `kvsvc stop` alone, whose stop Bootkeeper passed on
// to the run script as SIGTERM, the script's end before the service's.
void expect_stopped_by_the_service(const Boot& b, const std::string& out)
{
  EXPECT_EQ(out.find("$ kill"), std::string::npos) << out;
  EXPECT_LT(out.find("$ kvsvc stop \"Korvane Autostart Service\"\n"), out.find("The run script's output (")) << out;
  std::string events = kvkit::slurp(b.dir + "/events.log");
  std::vector<size_t> at;
  for (const char* t : {"Created KVRUN Process\n", "Stopping KVRUN Process (SIGTERM)\n", "KVRUN Process Terminated\n",
                        "KVRUN exit code 0\n", "Service stopped\n"})
    at.push_back(events.find(std::string("INFORMATION 0: ") + t, at.empty() ? 0 : at.back()));
  for (size_t i = 0; i < at.size(); i++) EXPECT_NE(at[i], std::string::npos) << i << "\n" << events;
}

TEST(BootRoad, TheServiceRunsThePlantWithTheArgumentsItBuilt)
{
  Boot b(3);
  int rc = b.script.wait_exit(180000);
  const std::string& out = b.script.output();
  ASSERT_TRUE(b.learn_dir()) << out;
  ASSERT_EQ(rc, 0) << out;
  std::string kvapp = b.dir + "/plant/kvapp";
  EXPECT_NE(out.find("KvappDir          " + kvapp + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Korvane Autostart Service: RUNNING pid "), std::string::npos) << out;

  // The output file: the run script's whole output, made by Bootkeeper for it (0600).
  std::string file = rest_of_line(out, "The run script's output (");
  ASSERT_GT(file.size(), 2u) << out;
  file.resize(file.size() - 2);  // "):"
  EXPECT_EQ(file.rfind(b.dir + "/tmp/Bootkeeper", 0), 0u) << file;
  std::string text = kvkit::slurp(file);
  EXPECT_EQ(printed_output(out), text);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The arguments as Bootkeeper built them: the Kvapp, the instance of the service's KVNAME, a cold
  // start by the service.
  EXPECT_EQ(text.rfind("kvrun: -a" + kvapp + " -i" + b.app() + " -s\n", 0), 0u) << text;
  EXPECT_NE(text.find("application       " + b.app() + " (kernel slot"), std::string::npos) << text;

  // The start list's tasks started in its order, stopped in the reverse order when the service's
  // stop reached the run script.
  expect_stopped_by_the_service(b, out);
  std::vector<size_t> at;
  for (const std::string& l : std::vector<std::string>{"  ROWVAULT          running (process ", "  TABLELOG          running (process ",
                        "  PLANTSIM          running (process ", " the Kvapp runs: 3 tasks of startlist.txt; SIGTERM stops it\n",
                        "  PLANTSIM          stopped (exit code 0)",
                        "  TABLELOG          stopped (exit code 0)", "  ROWVAULT          stopped (exit code 0)",
                        "  PILOT             stopped", "  the application " + b.app() + " is deleted"})
    at.push_back(text.find(l, at.empty() ? 0 : at.back()));
  for (size_t i = 0; i < at.size(); i++) EXPECT_NE(at[i], std::string::npos) << i << "\n" << text;

  // The plant's rows: every sample logged, in the database and as run-boot.sh printed them.
  long last = last_sample(out);
  EXPECT_GE(last, 10) << out;
  EXPECT_NE(text.find("Plant simulation stopped after sample " + std::to_string(last) + "\n"), std::string::npos) << text;
  expect_complete(database_rows(kvapp + "/plant.db"), last, "in the database");
  expect_complete(printed_rows(out), last, "printed by run-boot.sh");
  expect_nothing_left(b.app(), text, kvapp);

  // Every line fits 100 columns, the run script's as run-boot.sh prints them too.
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 100u) << l;

  expect_boot_left_nothing(b, out, file);
}

TEST(BootRoad, CtrlCStopsThePlantInOrderAndTheServiceTheSameWay)
{
  Boot b(120);
  ASSERT_TRUE(b.script.wait_for([](const std::string& o) { return o.find("run script        process") != std::string::npos; },
                                120000))
      << b.script.output();
  ASSERT_TRUE(b.learn_dir()) << b.script.output();
  std::string kvapp = b.dir + "/plant/kvapp";
  // Well into the run: rows are committed and more are coming.
  ASSERT_TRUE(kvkit::eventually([&] { return database_rows(kvapp + "/plant.db").size() >= 10; }, 60000, 50))
      << b.script.output();
  std::vector<Row> before = database_rows(kvapp + "/plant.db");
  b.script.interrupt();
  int rc = b.script.wait_exit(120000);
  const std::string& out = b.script.output();
  EXPECT_EQ(rc, 130) << out;
  EXPECT_NE(out.find("boot: interrupted: stopping the plant and the service"), std::string::npos) << out;

  std::string file = rest_of_line(out, "The run script's output (");
  ASSERT_GT(file.size(), 2u) << out;
  file.resize(file.size() - 2);
  std::string text = kvkit::slurp(file);
  EXPECT_EQ(printed_output(out), text);
  // The run script was told to stop early and stopped in order: every committed row is kept, and
  // the rows go on without a gap to the plant's last sample.
  EXPECT_NE(text.find(" stopping: the tasks in the reverse order, then the application "), std::string::npos) << text;
  expect_stopped_by_the_service(b, out);
  long last = last_sample(out);
  ASSERT_GE(last, long(before.size())) << out;
  std::vector<Row> after = database_rows(kvapp + "/plant.db");
  expect_complete(after, last, "after Ctrl-C");
  std::set<long> kept;
  for (const Row& r : after) kept.insert(r.sample);
  for (const Row& r : before) EXPECT_TRUE(kept.count(r.sample)) << "committed row " << r.sample << " is lost";
  expect_nothing_left(b.app(), text, kvapp);

  expect_boot_left_nothing(b, out, file);
}

}  // namespace

}  // namespace boot_road_test
