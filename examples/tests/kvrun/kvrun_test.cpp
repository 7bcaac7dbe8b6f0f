// The installation's run script kvhome/bin/kvrun.bat on a small Kvapp of its own: the kernel
// application made from the Kvapp's tables, the tasks of its start list (test peers, kvrunpeer)
// started in the list's order with the list's arguments; a task killed is started again and the
// restart is in the script's output; a task that dies as it starts is started again at a bounded
// rate, each time later, not in a loop; a task killed shows the stopped state in its status and
// message tags until it runs again, its death said in one line of the script's own (no line of the
// shell's), and one that ran a while is started again at once; the script's output into a pipe
// that closes early stops the Kvapp in order; SIGTERM to the script alone (as a service's stop sends
// it) stops the tasks in the reverse order and deletes the application, and nothing is left: no
// process, no shared memory, no socket. A start list with errors starts nothing.
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_script.h"
#include "kvrun_kit.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace kvrun_test {

namespace {

using namespace demo;
using kvrun_kit::kRun;
using kvrun_kit::runs;

// The Kvapp: one domain with its operator, status and message tags for the tasks, the start list
// given; what a failed test leaves is removed at the end.
struct Kvapp {
  kvkit::TempDir tmp{"kvrun"};
  std::string name = kvkit::unique_name("KVR");
  std::string dir = tmp.path + "/kvapp";
  bool made = false;

  explicit Kvapp(const std::string& list)
  {
    std::filesystem::create_directories(dir + "/ct");
    kvkit::write_file(tmp.path + "/kernel.txt",
                      "version 0x300\n"
                      "table 1 KERNEL\n  header maxvalsegs:u16=4 maxmbx:u16=8 nmbx:u16=1\nend\n"
                      "table 2 DOMAINS\n  fields name:char[16] parent:char[16]\n  row PLANT\nend\n"
                      "table 3 USERS\n  fields user:char[16] domain:char[16]\n  row OPERATOR PLANT\nend\n"
                      "table 4 TYPES\n  fields name:char[16] kind:u16 count:u16 size:u16 perinst:u16\n"
                      "  row STATUS 1 8 0 0\n  row TEXT 3 8 80 0\nend\n");
    kvkit::Program ctgen;
    made = ctgen.start({kBin + "/ctgen", "-o", dir + "/ct/kernel.ct", tmp.path + "/kernel.txt"}) &&
           ctgen.wait_exit(30000) == 0;
    kvkit::write_file(dir + "/startlist.txt", list);
  }
  ~Kvapp()
  {
    for (int pid : processes_of(name)) ::kill(pid, SIGKILL);
    kvkit::scrub(name, -1);
  }
  // kvrun.bat as the service starts it, its programs from the build.
  std::unique_ptr<Demo> run() const { return kvrun_kit::start(dir, name); }
  std::string peers() const { return kvkit::slurp(dir + "/peers.log"); }
  // What the tasks with a status tag found in their tags as they started: a line each.
  std::vector<std::string> found() const
  {
    std::vector<std::string> out;
    std::istringstream in(kvkit::slurp(dir + "/found.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A tag's value as the kernel console reads it ("" when it cannot).
  std::string tag(const std::string& t) const
  {
    kvkit::Program read;
    if (!read.start({kBin + "/kvkern", "read", name, "OPERATOR", t})) return "";
    if (read.wait_exit(30000) != 0) return "";
    std::string out = read.output();
    size_t at = out.find(" = ");
    if (at == std::string::npos) return "";
    out = out.substr(at + 3);
    return out.substr(0, out.find('\n'));
  }
};

// A line of peers.log: when, what (start or stop), the task, its process, its arguments.
struct Note {
  long long ms;
  std::string what, task;
  long pid;
  std::vector<std::string> args;
};

std::vector<Note> notes(const std::string& text)
{
  std::vector<Note> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    Note n{};
    w >> n.ms >> n.what >> n.task >> n.pid;
    for (std::string a; w >> a;) n.args.push_back(a);
    out.push_back(n);
  }
  return out;
}

std::vector<Note> of(const std::vector<Note>& all, const std::string& what, const std::string& task)
{
  std::vector<Note> out;
  for (const Note& n : all)
    if (n.what == what && n.task == task) out.push_back(n);
  return out;
}

// SIGTERM to the script alone: it stops in order and ends by itself, leaving nothing.
void expect_stops_clean(const Kvapp& k, Demo& run) { kvrun_kit::expect_stops_clean(k.name, k.tmp.path, run); }

TEST(Kvrun, StartsTheListInOrderWithItsArgumentsAndStopsItInTheReverseOrder)
{
  Kvapp k("# three tasks; the last one has no status tag\n"
          "PEERA  OPERATOR  -      STATUS[0]  TEXT[0]  kvrunpeer  PEERA one two\n"
          "\n"
          "PEERB  OPERATOR  PLANT  STATUS[1]  TEXT[1]  kvrunpeer  PEERB\n"
          "PEERC  OPERATOR  -      -          -        kvrunpeer  PEERC --flag x=1\n");
  ASSERT_TRUE(k.made);
  auto run = k.run();
  ASSERT_TRUE(runs(*run)) << run->output();
  EXPECT_NE(run->output().find(" the Kvapp runs: 3 tasks of startlist.txt; SIGTERM stops it\n"), std::string::npos)
      << run->output();

  // Started in the list's order, each with its arguments, each as kvrun.bat says.
  std::vector<Note> n = notes(k.peers());
  ASSERT_EQ(n.size(), 3u) << k.peers();
  const std::vector<std::vector<std::string>> want = {{"PEERA", "one", "two"}, {"PEERB"}, {"PEERC", "--flag", "x=1"}};
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(want[i][0]);
    EXPECT_EQ(n[i].what, "start");
    EXPECT_EQ(n[i].task, want[i][0]);
    EXPECT_EQ(n[i].args, std::vector<std::string>(want[i].begin() + 1, want[i].end()));
    char line[64];
    std::snprintf(line, sizeof line, "  %-17s running (process %ld)\n", want[i][0].c_str(), n[i].pid);
    EXPECT_NE(run->output().find(line), std::string::npos) << run->output();
    if (i > 0) {
      EXPECT_LE(n[i - 1].ms, n[i].ms);
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_stops_clean(k, *run));

  // Stopped in the reverse order, each as it says.
  n = notes(k.peers());
  ASSERT_EQ(n.size(), 6u) << k.peers();
  const char* stops[] = {"PEERC", "PEERB", "PEERA"};
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(n[size_t(3 + i)].what, "stop");
    EXPECT_EQ(n[size_t(3 + i)].task, stops[i]);
    std::string line = "  " + std::string(stops[i]) + std::string(18 - std::strlen(stops[i]), ' ') + "stopped (exit code 0)";
    if (i > 0) line += std::string(": ") + stops[i] + " stopped";  // the tasks with a message tag
    at = run->output().find(line + "\n", at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << run->output();
  }
  EXPECT_NE(run->output().find("  PILOT             stopped\n", at == std::string::npos ? 0 : at), std::string::npos)
      << run->output();
}

TEST(Kvrun, ATaskThatEndsIsStartedAgainAndOneThatDiesAtOnceAtABoundedRate)
{
  Kvapp k("PEERA  OPERATOR  -  STATUS[0]  TEXT[0]  kvrunpeer  PEERA\n"
          "PEERD  OPERATOR  -  -          -        kvrunpeer  PEERD -x\n");
  ASSERT_TRUE(k.made);
  auto run = k.run();
  ASSERT_TRUE(runs(*run)) << run->output();

  // PEERA killed where it stands: started again, and the script says so.
  std::vector<Note> a = of(notes(k.peers()), "start", "PEERA");
  ASSERT_EQ(a.size(), 1u) << k.peers();
  ASSERT_EQ(::kill(pid_t(a[0].pid), SIGKILL), 0);
  ASSERT_TRUE(run->wait_for([](const std::string& o) { return o.find(" PEERA started again (process ") != std::string::npos; },
                            30000))
      << run->output();
  EXPECT_NE(run->output().find(" PEERA ended (killed by signal 9) after "), std::string::npos) << run->output();
  ASSERT_TRUE(kvkit::eventually([&] { return of(notes(k.peers()), "start", "PEERA").size() == 2; }, 15000, 20))
      << k.peers();
  a = of(notes(k.peers()), "start", "PEERA");
  EXPECT_NE(a[1].pid, a[0].pid);
  EXPECT_NE(run->output().find(" PEERA started again (process " + std::to_string(a[1].pid) + ", restart 1)\n"),
            std::string::npos)
      << run->output();
  EXPECT_EQ(::kill(pid_t(a[1].pid), 0), 0) << "the restarted PEERA runs";

  // PEERD dies as it starts: each start is logged, and each comes later than the one before (1 s,
  // 2 s, 4 s after an end within a minute of its start).
  ASSERT_TRUE(run->wait_for([](const std::string& o) { return o.find(" PEERD started again (process ") != std::string::npos &&
                                                              o.find(", restart 3)\n") != std::string::npos; },
                            60000))
      << run->output();
  // (the script says so as it starts the program, which notes its start a moment later)
  ASSERT_TRUE(kvkit::eventually([&] { return of(notes(k.peers()), "start", "PEERD").size() >= 4; }, 15000, 20))
      << k.peers();
  std::vector<Note> d = of(notes(k.peers()), "start", "PEERD");
  const long long delay[] = {1000, 2000, 4000};
  for (int i = 0; i < 3; i++)
    EXPECT_GE(d[size_t(i + 1)].ms - d[size_t(i)].ms, delay[i]) << "start " << i + 2 << " of PEERD\n" << k.peers();
  EXPECT_NE(run->output().find(" PEERD ended (exit code 3) after "), std::string::npos) << run->output();
  EXPECT_NE(run->output().find(": started again in 4 s\n"), std::string::npos) << run->output();
  ASSERT_NO_FATAL_FAILURE(expect_stops_clean(k, *run));
  // Still the fourth or fifth start: the stop came within seconds.
  EXPECT_LE(of(notes(k.peers()), "start", "PEERD").size(), 5u) << k.peers();
}

// The status and message text found by a start noted in found.log ("<ms> NAME PID STATUS TEXT").
std::string found_state(const std::string& line)
{
  std::istringstream w(line);
  std::string ms, task, pid, rest;
  w >> ms >> task >> pid;
  std::getline(w, rest);
  return rest.empty() ? rest : rest.substr(1);
}

TEST(Kvrun, ATaskKilledShowsItsStopUntilItRunsAgainAndTheScriptSaysItOnce)
{
  Kvapp k("LOGGER  OPERATOR  -  STATUS[0]  TEXT[0]  kvrunpeer  LOGGER\n");
  ASSERT_TRUE(k.made);
  auto run = k.run();
  ASSERT_TRUE(runs(*run)) << run->output();
  ASSERT_EQ(k.found().size(), 1u);

  auto kill_and_restart = [&](size_t death) {
    std::vector<Note> a = of(notes(k.peers()), "start", "LOGGER");
    ASSERT_EQ(a.size(), death) << k.peers();
    ASSERT_EQ(::kill(pid_t(a.back().pid), SIGKILL), 0);
    ASSERT_TRUE(kvkit::eventually([&] { return k.found().size() == death + 1; }, 60000, 20)) << run->output();
    // Until it ran again its tags said how it ended, not "running".
    EXPECT_EQ(found_state(k.found().back()), "0 stopped: killed by signal 9") << run->output();
    // And then it says it runs.
    EXPECT_TRUE(kvkit::eventually([&] { return k.tag("STATUS[0]") == "1" && k.tag("TEXT[0]") == "LOGGER running"; },
                                  30000, 50))
        << k.tag("STATUS[0]") << " " << k.tag("TEXT[0]");
    ASSERT_TRUE(run->wait_for([&](const std::string& o) {
      return o.find(" LOGGER started again (process ") != std::string::npos &&
             o.find(", restart " + std::to_string(death) + ")\n") != std::string::npos;
    }, 30000)) << run->output();
  };
  // Killed as it has just started: the restart waits its second.
  ASSERT_NO_FATAL_FAILURE(kill_and_restart(1));
  EXPECT_NE(run->output().find(" LOGGER ended (killed by signal 9) after "), std::string::npos) << run->output();
  EXPECT_NE(run->output().find(": started again in 1 s\n"), std::string::npos) << run->output();

  // Killed after it ran a while: started again at once.
  std::vector<Note> a = of(notes(k.peers()), "start", "LOGGER");
  ASSERT_EQ(a.size(), 2u);
  ASSERT_TRUE(kvkit::eventually([&] {
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return now.count() - a.back().ms >= 11000;
  }, 30000, 100));
  ASSERT_NO_FATAL_FAILURE(kill_and_restart(2));
  EXPECT_NE(run->output().find(": started again at once\n"), std::string::npos) << run->output();

  // One line of the script's per death, and none of the shell's.
  EXPECT_EQ(kvkit::lines_with(run->output(), " LOGGER ended (").size(), 2u) << run->output();
  EXPECT_EQ(run->output().find("Killed"), std::string::npos) << run->output();
  EXPECT_EQ(run->output().find(": line "), std::string::npos) << run->output();
  ASSERT_NO_FATAL_FAILURE(expect_stops_clean(k, *run));
  EXPECT_EQ(run->output().find("Killed"), std::string::npos) << run->output();
}

TEST(Kvrun, ItsOutputIntoAPipeClosedEarlyStopsTheKvappInOrder)
{
  Kvapp k("PEERA  OPERATOR  -  STATUS[0]  TEXT[0]  kvrunpeer  PEERA\n"
          "PEERB  OPERATOR  -  STATUS[1]  TEXT[1]  kvrunpeer  PEERB\n");
  ASSERT_TRUE(k.made);
  // As `kvrun.bat ... | sed '/the Kvapp runs/q'`: the reader ends once the Kvapp runs.
  const std::string pipe = k.tmp.path + "/pipe.sh";
  kvkit::write_file(pipe, "bash \"$@\" | sed '/ the Kvapp runs: /q'\necho \"kvrun.bat ended with ${PIPESTATUS[0]}\"\n");
  Demo run(pipe, {kRun, "-a" + k.dir, "-i" + k.name, "-s"}, {{"KVPROGDIR", kBin}, {"KVHOME", ""}});
  ASSERT_TRUE(runs(run)) << run.output();
  // The script's next line (a task's end) finds its reader gone.
  std::vector<Note> a = of(notes(k.peers()), "start", "PEERA");
  ASSERT_EQ(a.size(), 1u) << k.peers();
  ASSERT_EQ(::kill(pid_t(a[0].pid), SIGKILL), 0);
  EXPECT_EQ(run.wait_exit(90000), 0) << run.output();
  EXPECT_NE(run.output().find("kvrun.bat ended with 1\n"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("kvrun: the output is closed: the Kvapp is stopped\n"), std::string::npos) << run.output();
  EXPECT_EQ(of(notes(k.peers()), "stop", "PEERB").size(), 1u) << k.peers();
  EXPECT_TRUE(processes_of(k.name).empty()) << "a process of " << k.name << " is left";
  EXPECT_TRUE(kvkit::app_gone(k.name, -1)) << "shared memory of " << k.name << " is left";
}

// SIGTERM to the whole process group (a terminal's or a service manager's stop may send it so):
// each task stops by itself, and the script says how each ended, not how its own helpers did.
TEST(Kvrun, SigtermToTheWholeGroupStopsInOrderAndSaysHowEachTaskEnded)
{
  Kvapp k("PEERA  OPERATOR  -  STATUS[0]  TEXT[0]  kvrunpeer  PEERA\n"
          "PEERB  OPERATOR  -  STATUS[1]  TEXT[1]  kvrunpeer  PEERB\n");
  ASSERT_TRUE(k.made);
  auto run = k.run();
  ASSERT_TRUE(runs(*run)) << run->output();
  ASSERT_EQ(::kill(-run->pid(), SIGTERM), 0);
  EXPECT_EQ(run->wait_exit(90000), 0) << run->output();
  for (const char* t : {"PEERB", "PEERA"}) {
    std::string line = "  " + std::string(t) + std::string(18 - std::strlen(t), ' ') + "stopped (exit code 0): " + t + " stopped\n";
    EXPECT_NE(run->output().find(line), std::string::npos) << line << run->output();
  }
  EXPECT_EQ(run->output().find("killed by signal"), std::string::npos)
      << run->output() << "PEERA's output:\n" << kvkit::slurp(k.dir + "/run/peera.out") << "PEERB's output:\n"
      << kvkit::slurp(k.dir + "/run/peerb.out");
  EXPECT_TRUE(processes_of(k.name).empty()) << "a process of " << k.name << " is left";
  EXPECT_TRUE(kvkit::app_gone(k.name, -1)) << "shared memory of " << k.name << " is left";
}

TEST(Kvrun, AWrongKvappDirectoryIsNamed)
{
  Kvapp k("PEERA OPERATOR - - - kvrunpeer PEERA\n");
  Demo run(kRun, {"-a" + k.tmp.path + "/none", "-i" + k.name}, {{"KVPROGDIR", kBin}, {"KVHOME", ""}});
  EXPECT_EQ(run.wait_exit(30000), 1) << run.output();
  EXPECT_NE(run.output().find("kvrun: no Kvapp directory " + k.tmp.path + "/none\n"), std::string::npos) << run.output();
}

TEST(Kvrun, AStartListWithErrorsStartsNothing)
{
  struct Case {
    const char* list;
    const char* says;
  } cases[] = {
      {"PEERA OPERATOR - STATUS[0] TEXT[0] kvrunpeer PEERA\nPEERB OPERATOR\n",
       "startlist.txt:2: six words at least: TASK USER DOMAIN STATUS MESSAGE PROGRAM [ARGUMENT...]\n"},
      {"PEERA OPERATOR - - - kvrunpeer PEERA\n# again\nPEERA OPERATOR - - - kvrunpeer PEERA\n",
       "startlist.txt:3: task PEERA of OPERATOR is listed already (line 1)\n"},
      {"PEERA OPERATOR - STATUS(0) - kvrunpeer PEERA\n",
       "startlist.txt:1: status tag STATUS(0): '-', NAME, NAME[ELEMENT] or TYPE:ELEMENT\n"},
      {"PEERA OPERATOR - - - ../kvrunpeer PEERA\n",
       "startlist.txt:1: program ../kvrunpeer: a name of the programs' directory or an absolute path\n"},
      {"PEERA OPERATOR - - - nosuchpeer PEERA\n", "startlist.txt:1: no program nosuchpeer to run (programs' directory "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Kvapp k(c.list);
    ASSERT_TRUE(k.made);
    auto run = k.run();
    EXPECT_EQ(run->wait_exit(30000), 1) << run->output();
    EXPECT_NE(run->output().find(c.says), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("(kernel slot"), std::string::npos) << run->output();
    EXPECT_FALSE(std::filesystem::exists(k.dir + "/peers.log"));
    EXPECT_TRUE(kvkit::app_gone(k.name, -1));
  }
}

}  // namespace

}  // namespace kvrun_test
