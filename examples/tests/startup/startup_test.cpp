// Every program of build/bin started the wrong ways a person at a terminal starts it: asked for
// its usage, without an argument, outside a kernel application (no application named, or one that
// is not running), without KVHOME, with an option it does not know, on a Kvapp that lacks a file
// or holds a table not yet compiled. Each is a real process; its standard error must name the
// cause and it must end within 5 s with a status other than 0 (the usage: the status its
// description gives; Statefix's and Tagupgrade's errors may stand on standard output, where their
// descriptions put them; Alerthub, whose set-up is tried again on signal 15, says it within 5 s
// and runs on; a COM server started by hand with no argument has no client to serve and says so;
// Statefix without an argument says what its scan found). A netlib map that names a host is one more wrong Kvapp. Then every run-time task,
// started properly on a kernel application with `kvkern task`, is stopped with SIGTERM and with
// SIGINT: it must end in order (status 0 in its status tag, its entry no longer registered), and
// Statefix must find nothing wrong afterwards.
//
// Of the simulators (sim/) only the stand-ins a plant runs with today are in: asked for their
// usage, and the alarm logger's among the tasks stopped in order. Left out: the other simulators,
// the benchmarks (bench/), the test peers (hsstub, kvcom_test_peer) and the demo's helpers
// (demorows, demopg, spcsummary, alarmwatch).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "startup_kvapp.h"
#include "startup_run.h"

namespace startup_test {

namespace {

using startup_kit::bin;
using startup_kit::Fault;
using startup_kit::Kvapp;
using startup_kit::Proc;

// Where a row starts its program: with no kernel application in the environment, or as a task
// of the application of a lacking Kvapp or of one that holds text tables.
enum Where { CLEAN, LACK, TEXT };

// A task's entry: its name, the element of its status and message tags, its domain.
struct Entry {
  std::string name;
  int elem = 0;
  std::string domain = "PLANT";
};

constexpr int kNonZero = -2;  // any status but 0
constexpr int kAny = -3;      // any status: what the program found decides it

struct Row {
  std::string prog;
  std::string way;
  Where where = CLEAN;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // changes: "@BASE@", "@DIR@" and "@HOME@" are replaced
  int code = kNonZero;
  std::vector<std::string> says;  // in standard error ("@DIR@" replaced); a usage row: in either output
  bool usage = false;
  bool either = false;      // the texts may stand in either output (the program's errors go to standard output)
  bool runs_on = false;     // the program says it within 5 s and keeps running; SIGTERM then ends it with 0
  Entry entry;              // a row in an application
  std::string start_args;   // the entry's start arguments
};

// The run-time tasks: program, entry, the arguments that pick the task.
struct Task {
  std::string prog;
  Entry entry;
  std::vector<std::string> args;
  std::string msgfile;   // its message file
  std::string lacking;   // what a lacking Kvapp names for it
  std::string text;      // its own table, which a text Kvapp holds in text form
};

const std::vector<Task>& tasks() {
  static const std::vector<Task> t = {
      {"rowvault", {"ROWVAULT", 0}, {}, "kvhmhist.txt", "plant/ct/global.ct", "plant/ct/ro7hist.ct"},
      {"tablelog", {"TABLELOG", 1}, {}, "tablelog.txt", "plant/ct/global.ct", "plant/ct/tablelog.ct"},
      {"qualtrend", {"spcdata", 5}, {"-TDATA"}, "qualtrend.txt", "plant/ct/global.ct", "plant/ct/spcapp.ct"},
      {"qualtrend", {"spcgraph", 6}, {"-TGRAPH"}, "qualtrend.txt", "plant/ct/global.ct", "plant/ct/spcgraph.ct"},
      {"plusnet", {"PLUSNET", 4}, {}, "plusnet.txt", "netlib.map", "plant/ct/plusnet.ct"},
      {"xtidrv", {"XTIDRV", 11}, {}, "xtidrv.txt", "plant/ct/xtidrv.ct", "plant/ct/xtidrv.ct"},
      {"dravik", {"DRAVIK1", 12}, {"7"}, "dravik.txt", "ct/qn__.ct", "ct/qn__.ct"},
      {"alertpane", {"ALERTPANE", 10}, {}, "alertpane.txt", "plant/ct/global.ct", "plant/ct/alertpane.ct"},
      {"diagpost", {"DIAGPOST", 13}, {}, "diagpost.txt", "plant/ct/diagpost.ct", "plant/ct/diagpost.ct"},
      {"alerthub", {"ALERTHUB", 9, "SHARED"}, {}, "al_srv.txt", "shared/ct/al_srv.ct", "shared/ct/al_srv.ct"},
  };
  return t;
}

Row usage(const std::string& prog, int code, std::vector<std::string> says, std::vector<std::string> args = {"--help"}) {
  Row r;
  r.prog = prog;
  r.way = "asked for its usage (" + args[0] + ")";
  r.args = std::move(args);
  r.code = code;
  r.says = std::move(says);
  r.usage = true;
  return r;
}

Row clean(const std::string& prog, const std::string& way, std::vector<std::string> args, std::vector<std::string> says,
          int code = kNonZero, std::map<std::string, std::string> env = {}) {
  Row r;
  r.prog = prog;
  r.way = way;
  r.args = std::move(args);
  r.says = std::move(says);
  r.code = code;
  r.env = std::move(env);
  return r;
}

std::vector<Row> rows() {
  std::vector<Row> rs;
  const std::vector<std::string> outside = {"KVNAME", "not set", "kvkern task"};
  // The run-time tasks.
  for (const Task& t : tasks()) {
    std::vector<std::string> a = t.args;
    // Alerthub: the registry knows it (the test registers it), so that it reaches the kernel.
    std::string what = t.prog + (t.args.empty() || t.prog == "dravik" ? "" : " " + t.args[0]);
    auto with = [&](std::vector<std::string> more) {
      std::vector<std::string> v = a;
      v.insert(v.end(), more.begin(), more.end());
      return v;
    };
    if (t.entry.name != "spcgraph") {
      std::vector<std::string> says = {t.prog, "sage"};
      if (t.prog == "diagpost") says = {"DIAGPOST", "-dn"};
      rs.push_back(usage(t.prog, 0, says));
      if (t.prog != "alerthub") rs.push_back(usage(t.prog, 0, says, {"-?"}));
    }
    rs.push_back(clean(t.prog, what + ": no kernel application", a, outside));
    Row nr = clean(t.prog, what + ": its application is not running", a, {"NOSUCHAPP", "not running", "kvkern task"});
    nr.env = {{"KVNAME", "NOSUCHAPP"}, {"KVDOMAIN", t.entry.domain}, {"KVUSER", "OPERATOR"}, {"KVAPP", "@DIR@"}};
    rs.push_back(nr);
    {
      // In an application (a task that cannot register loads no message file).
      Row r = clean(t.prog, what + ": no KVHOME", a, {t.msgfile, "KVHOME"}, kNonZero, {{"KVHOME", ""}});
      r.where = LACK;
      r.entry = t.entry;
      r.runs_on = t.prog == "alerthub";
      rs.push_back(r);
    }
    if (t.prog != "alerthub") rs.push_back(clean(t.prog, what + ": an unknown option", with({"-Z"}), {"-Z"}));
    for (Where w : {LACK, TEXT}) {
      Row r;
      r.prog = t.prog;
      r.where = w;
      r.args = a;
      r.entry = t.entry;
      if (w == LACK) {
        r.way = what + ": a Kvapp without " + t.lacking;
        r.says = {"@DIR@/" + t.lacking};
      } else {
        r.way = what + ": " + t.text + " in text form";
        r.says = {"@DIR@/" + t.text, "text"};
      }
      // Alerthub shows a failed set-up and waits for signal 15, which sets it up again.
      r.runs_on = t.prog == "alerthub";
      rs.push_back(r);
    }
  }
  // Options in the start arguments that the task does not know.
  for (const char* p : {"rowvault", "tablelog"}) {
    Row r;
    r.prog = p;
    r.where = TEXT;
    r.way = std::string(p) + ": an unknown option in its start arguments";
    r.entry = {p == std::string("rowvault") ? "ROWVAULT" : "TABLELOG", p == std::string("rowvault") ? 0 : 1};
    r.start_args = "-Z";
    r.says = {"-Z"};
    rs.push_back(r);
  }
  {
    // A netlib map naming a peer by its host name (the test writes it in the base directory).
    Row r;
    r.prog = "plusnet";
    r.where = LACK;
    r.way = "plusnet: a netlib map that names a host";
    r.entry = {"PLUSNET", 4};
    r.env = {{"KVNETLIBMAP", "@BASE@/named.map"}};
    r.says = {"@BASE@/named.map", "line 3", "not a numeric address"};
    rs.push_back(r);
  }
  rs.push_back(clean("qualtrend", "qualtrend: a task kind it does not know", {"-TFOO"}, {"-TFOO", "DATA", "GRAPH"}));
  rs.push_back(clean("dravik", "dravik: no COM number", {}, {"COM argument is missing"}, 2));
  rs.push_back(clean("dravik", "dravik: a COM number dravik.prm does not hold", {"9"}, {"9", "@HOME@/ctgen/dravik.prm"}, 3));
  rs.push_back(clean("alerthub", "alerthub: not registered", {}, {"not registered", "alerthub -RegServer"}, kNonZero,
                     {{"KVREGISTRY", "@BASE@/empty"}}));
  // The COM servers and the service.
  for (const char* p : {"alertcfg", "datagate"}) {
    rs.push_back(usage(p, 2, {"usage", p}));
    rs.push_back(clean(p, std::string(p) + ": an unknown option", {"-Z"}, {"-Z", "usage"}, 2));
    rs.push_back(clean(p, std::string(p) + ": no argument (by hand, not by COM)", {},
                       {"without -Embedding", "no client to serve", "-RegServer", "usage"}, 2));
  }
  rs.push_back(usage("bootkeeper", 0, {"usage", "bootkeeper", "-Service"}));
  rs.push_back(clean("bootkeeper", "bootkeeper: not registered", {}, {"not registered", "bootkeeper -Service"}, kNonZero,
                     {{"KVREGISTRY", "@BASE@/empty"}}));
  // The kernel utilities.
  rs.push_back(usage("shmtool", 0, {"Usage: shmtool"}));
  rs.push_back(clean("shmtool", "shmtool: an unknown option", {"-Z"}, {"-Z", "Usage: shmtool"}, 0));
  rs.push_back(clean("shmtool", "shmtool: no KVHOME", {"-l"}, {"shmtool.txt", "KVHOME"}, 0, {{"KVHOME", ""}}));
  // Statefix's and Tagupgrade's errors go to standard output (their descriptions say so).
  rs.push_back(usage("statefix", 3, {"Usage: STATEFIX"}));
  rs.push_back(clean("statefix", "statefix: an unknown option", {"-Z"}, {"-Z"}, 3));
  rs.push_back(clean("statefix", "statefix: no KVHOME", {"-q"}, {"KVHOME", "must be set"}, 3, {{"KVHOME", ""}}));
  rs.push_back(clean("statefix", "statefix -a outside a kernel application", {"-a"}, {"KVAPP", "-a"}, 3));
  // Whatever the machine's applications hold, the one scan's result is said.
  rs.push_back(clean("statefix", "statefix: no argument", {}, {"STATEFIX: ", "a dump-file argument keeps the report"}, kAny));
  // The stand-ins a plant runs with, asked for their usage outside any application.
  for (const char* p : {"plantsim", "warden", "chartsim"}) {
    rs.push_back(usage(p, 0, {std::string("usage: ") + p}));
    rs.push_back(usage(p, 0, {std::string("usage: ") + p}, {"-h"}));
  }
  // The configuration tools.
  rs.push_back(usage("symbind", 0, {"usage", "symbind", "KVAPP"}));
  rs.push_back(clean("symbind", "symbind: no argument", {}, {"usage", "symbind"}, kNonZero));
  rs.push_back(clean("symbind", "symbind: a Kvapp that does not exist", {"/nonexistent"},
                     {"/nonexistent", "configuration database"}));
  rs.push_back(clean("symbind", "symbind: no KVHOME", {"@DIR@"}, {"symbind.txt", "KVHOME"}, kNonZero, {{"KVHOME", ""}}));
  rs.push_back(usage("tagupgrade", 0, {"usage", "tagupgrade", "-A"}));
  rs.push_back(clean("tagupgrade", "tagupgrade: no Kvapp", {}, {"KVAPP", "-A"}));
  rs.push_back(clean("tagupgrade", "tagupgrade: an unknown option", {"-Z"}, {"-Z", "usage"}));
  rs.push_back(clean("tagupgrade", "tagupgrade: a Kvapp that does not exist", {"-A/nonexistent"},
                     {"/nonexistent", "configuration database"}));
  for (Row& r : rs)
    if (r.prog == "statefix" || r.prog == "tagupgrade") r.either = true;
  // The tools around the system (kvkern, ctgen, cnftool, comgen and kvsvc are the model).
  for (const char* p : {"kvkern", "cnftool", "comgen", "kvsvc", "dgclient"}) {
    rs.push_back(usage(p, 2, {"usage", p}));
    rs.push_back(clean(p, std::string(p) + ": no argument", {}, {"usage", p}, 2));
    rs.push_back(clean(p, std::string(p) + ": an unknown option", {"-Z"}, {"usage"}, 2));
  }
  rs.push_back(usage("ctgen", 0, {"usage", "ctgen"}));
  rs.push_back(clean("ctgen", "ctgen: no argument", {}, {"usage", "ctgen"}, 2));
  rs.push_back(clean("ctgen", "ctgen: an unknown option", {"-Z"}, {"usage"}, 2));
  rs.push_back(clean("dgclient", "dgclient: no data server registered", {"machine"},
                     {"no data server", "datagate -RegServer"}, 2, {{"KVREGISTRY", "@BASE@/empty"}}));
  return rs;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

std::string tag_of(const char* type, int elem) { return std::string(type) + "[" + std::to_string(elem) + "]"; }

// The argument vector of a task started as the run manager would.
std::vector<std::string> as_task(const Kvapp& k, const Entry& e, const std::string& start, const std::string& prog,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> a = {bin("kvkern"), "task", k.name(), "OPERATOR", e.name, "-d", e.domain,
                                "-s", tag_of("STATUS", e.elem), "-m", tag_of("TEXT", e.elem)};
  if (!start.empty()) a.insert(a.end(), {"-a", start});
  a.push_back("--");
  a.push_back(bin(prog));
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// Alerthub is no task the run manager starts: its entry is defined, and it runs with the
// application's environment in its domain.
bool define_entry(const Kvapp& k, const Entry& e, const std::string& start) {
  std::vector<std::string> a = {bin("kvkern"), "define", k.name(), "OPERATOR", e.name, "-d", e.domain,
                                "-s", tag_of("STATUS", e.elem), "-m", tag_of("TEXT", e.elem)};
  if (!start.empty()) a.insert(a.end(), {"-a", start});
  Proc p;
  return p.start(a, k.env(), k.base() + "/define-" + e.name) && p.wait_exit(20000) == 0;
}

bool register_alerthub(const Kvapp& k) {
  Proc p;
  return p.start({bin("alerthub"), "-RegServer"}, k.env(), k.base() + "/alerthub-reg") && p.wait_exit(20000) == 0;
}

// What went wrong with one row ("" when nothing did).
std::string run_row(const Row& r, size_t i, Kvapp& lack, Kvapp& text) {
  Kvapp& k = r.where == TEXT ? text : lack;
  auto fill = [&](const std::string& s) {
    return replace_all(replace_all(replace_all(s, "@BASE@", k.base()), "@DIR@", k.dir()), "@HOME@", k.home());
  };
  std::vector<std::string> args;
  for (const std::string& a : r.args) args.push_back(fill(a));
  std::map<std::string, std::string> env;
  std::vector<std::string> argv;
  if (r.where == CLEAN) {
    env = k.env();
    argv = {bin(r.prog)};
    argv.insert(argv.end(), args.begin(), args.end());
  } else if (r.entry.name == "ALERTHUB") {
    if (!define_entry(k, r.entry, r.start_args)) return "the entry of ALERTHUB could not be defined";
    env = k.task_env(r.entry.domain);
    argv = {bin(r.prog)};
    argv.insert(argv.end(), args.begin(), args.end());
  } else {
    env = k.env();
    argv = as_task(k, r.entry, r.start_args, r.prog, args);
  }
  for (const auto& [name, v] : r.env) env[name] = fill(v);
  Proc p;
  if (!p.start(argv, env, k.base() + "/row" + std::to_string(i))) return "not started";
  bool both = r.usage || r.either;
  auto said = [&] { return both ? p.out() + p.err() : p.err(); };
  auto all_said = [&] {
    for (const std::string& s : r.says)
      if (said().find(fill(s)) == std::string::npos) return false;
    return true;
  };
  std::ostringstream why;
  int code;
  if (r.runs_on) {
    // Said within 5 s, still running; then stopped.
    bool told = kvkit::eventually([&] { return all_said() || !p.running(); }, 5000, 20);
    if (!told || !p.running()) why << "  " << (p.running() ? "did not say it within 5 s" : "ended") << "\n";
    ::kill(p.pid(), SIGTERM);
    code = p.wait_exit(5000);
    if (code != 0) why << "  ended on SIGTERM with " << code << " (-1: not within 5 s)\n";
  } else {
    code = p.wait_exit(5000);
    if (code == -1) why << "  did not end within 5 s\n";
    else if (r.code == kAny) {
    } else if (r.code == kNonZero ? code == 0 : code != r.code)
      why << "  ended with status " << code << ", not " << (r.code == kNonZero ? std::string("non-zero") : std::to_string(r.code)) << "\n";
  }
  for (const std::string& s : r.says)
    if (said().find(fill(s)) == std::string::npos)
      why << "  " << (both ? "the output" : "standard error") << " does not name \"" << fill(s) << "\"\n";
  if (why.str().empty()) return "";
  return why.str() + "  --- standard output:\n" + p.out() + "  --- standard error:\n" + p.err();
}

TEST(Startup, EveryProgramStartedWronglySaysWhatIsWrongAndEnds) {
  Kvapp lack("SUL", Fault::lacking), text("SUT", Fault::text_tables);
  ASSERT_TRUE(lack.ok()) << lack.error();
  ASSERT_TRUE(text.ok()) << text.error();
  std::filesystem::create_directories(lack.base() + "/empty");
  std::filesystem::create_directories(text.base() + "/empty");
  std::ofstream(lack.base() + "/named.map") << "timeout 2\nadapter 0 node 1\ndm DM.3.7.0.0.0 plc7:502\n";
  ASSERT_TRUE(register_alerthub(lack));
  ASSERT_TRUE(register_alerthub(text));

  // Rows of one task in one application run one after another (a task name is registered once);
  // the others at the same time.
  std::vector<Row> all = rows();
  std::map<std::string, std::vector<size_t>> lanes;
  for (size_t i = 0; i < all.size(); i++) {
    const Row& r = all[i];
    // Alerthub serves its classes in the application's registry: one at a time there.
    std::string lane = r.where == CLEAN ? "clean " + std::to_string(i) : std::to_string(r.where) + r.entry.name;
    if (r.prog == "alerthub") lane = r.where == TEXT ? "alerthub text" : "alerthub lack";
    lanes[lane].push_back(i);
  }
  std::vector<std::vector<size_t>> order;
  for (auto& [lane, idx] : lanes) order.push_back(idx);
  std::vector<std::string> failed(all.size());
  startup_kit::in_parallel(order.size(), 8, [&](size_t l) {
    for (size_t i : order[l]) failed[i] = run_row(all[i], i, lack, text);
  });
  for (size_t i = 0; i < all.size(); i++) {
    std::string cmd = all[i].prog;
    for (const std::string& a : all[i].args) cmd += " " + a;
    EXPECT_EQ(failed[i], "") << all[i].way << " [" << cmd << "]";
  }
}

// A task started on the whole Kvapp, until it is stopped.
struct Running {
  const Task* task = nullptr;
  Proc proc;
  std::string problem;  // "" while all is well
};

// Starts a task (from the test's main thread: a child dies with the thread that made it, and the
// test's own kernel task is used from one thread only).
void start_task(Kvapp& k, Running& r, const std::string& stem) {
  const Task& t = *r.task;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env = k.env();
  if (t.entry.name == "ALERTHUB") {
    if (!define_entry(k, t.entry, "")) {
      r.problem = "its entry could not be defined";
      return;
    }
    env = k.task_env(t.entry.domain);
    argv = {bin(t.prog)};
  } else {
    argv = as_task(k, t.entry, "", t.prog, t.args);
  }
  if (!r.proc.start(argv, env, stem)) r.problem = "not started";
}

// Waits (bounded) until the task shows that it runs: status 1, or 2 (an error while running, such
// as a peer that does not answer).
void wait_up(Kvapp& k, Running& r) {
  if (!r.problem.empty()) return;
  int16_t me = k.me();
  uint32_t st = startup_kit::tag(startup_kit::T_STATUS, r.task->entry.elem);
  bool up = kvkit::eventually([&] {
    int s = kvkit::read_int(me, st);
    return !r.proc.running() || s == 1 || s == 2;
  }, 30000, 20);
  if (!up || !r.proc.running())
    r.problem = "did not come up (status " + std::to_string(kvkit::read_int(me, st)) + ")";
}

// Sends the signal to each task at once, then checks each one's orderly end: within 5 s of the
// signal, status 0 in its status tag, its entry gone. (The test's own kernel task is used from
// this thread only.)
void stop_tasks(Kvapp& k, std::vector<Running*> run, int sig) {
  auto sent = std::chrono::steady_clock::now();
  for (Running* r : run)
    if (r->problem.empty()) ::kill(r->proc.pid(), sig);
  int16_t me = k.me();
  for (Running* r : run) {
    if (!r->problem.empty()) continue;
    const Task& t = *r->task;
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    int code = r->proc.wait_exit(std::max(1, 5000 - int(spent.count())));
    std::ostringstream why;
    if (code != 0) why << "ended with " << code << " (-1: not within 5 s); ";
    int st = kvkit::read_int(me, startup_kit::tag(startup_kit::T_STATUS, t.entry.elem));
    if (st != 0) why << "its status tag shows " << st << "; ";
    if (kv_find_task(me, t.entry.name.c_str()) >= 0) why << "its entry is still registered; ";
    r->problem = why.str();
  }
}

// The tasks stopped in order: the run-time's, and the alarm logger's stand-in (its configuration
// the demo's warden.cfg in the Kvapp directory).
const std::vector<Task>& stopped_tasks() {
  static const std::vector<Task> t = [] {
    std::vector<Task> v = tasks();
    v.push_back({"warden", {"WARDEN", 8}, {}, "", "", ""});
    return v;
  }();
  return t;
}

TEST(Startup, EveryRunTimeTaskStopsInOrderOnSigtermAndSigint) {
  Kvapp k("SUG", Fault::none);
  ASSERT_TRUE(k.ok()) << k.error();
  ASSERT_TRUE(register_alerthub(k));
  int16_t me = k.me();
  ASSERT_GE(me, 0);
  // The run manager's stand-in holds slot 0 of every instance, so that Statefix takes the
  // instances for attended.
  Proc pilot;
  ASSERT_TRUE(pilot.start({bin("kvkern"), "pilot", k.name()}, k.env(), k.base() + "/pilot"));
  ASSERT_TRUE(kvkit::eventually([&] { return kv_find_task(me, "PILOT") >= 0; }, 20000));

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    // The historian first (the others' requests go to it) and last.
    std::vector<Running> run(stopped_tasks().size());
    for (size_t i = 0; i < run.size(); i++) run[i].task = &stopped_tasks()[i];
    std::string stem = k.base() + "/" + std::to_string(sig) + "-";
    start_task(k, run[0], stem + run[0].task->entry.name);
    wait_up(k, run[0]);
    ASSERT_EQ(run[0].problem, "") << run[0].proc.out() << run[0].proc.err();
    // They come up side by side; the waits, one after another, take about the longest.
    for (size_t i = 1; i < run.size(); i++) start_task(k, run[i], stem + run[i].task->entry.name);
    for (size_t i = 1; i < run.size(); i++) wait_up(k, run[i]);
    std::vector<Running*> others;
    for (size_t i = 1; i < run.size(); i++) others.push_back(&run[i]);
    stop_tasks(k, others, sig);
    stop_tasks(k, {&run[0]}, sig);
    for (Running& r : run)
      EXPECT_EQ(r.problem, "") << r.task->entry.name << "\n--- standard output:\n" << r.proc.out() << "--- standard error:\n"
                               << r.proc.err();
    // Nothing is left for Statefix to find.
    Proc sf;
    auto env = k.env();
    env["KVAPP"] = k.dir();
    env["KVNAME"] = k.name();
    ASSERT_TRUE(sf.start({bin("statefix"), "-a", "-d", "-w1", k.base() + "/statefix.txt"}, env, stem + "statefix"));
    EXPECT_EQ(sf.wait_exit(20000), 0) << sf.out() << sf.err() << kvkit::slurp(k.base() + "/statefix.txt");
  }
  k.remove();
  EXPECT_GE(pilot.wait_exit(10000), 0);
}

}  // namespace

}  // namespace startup_test
