// The task class in task processes of their own on a real kernel application, its status and
// message tags read by the test process as another task: the options and reports of both forms,
// the log file and its path, paths that are not plain files, many threads logging while the file
// fails, the identity of the explicit form, and the run loop ending on a stop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvmsg.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace kvtask_test {

namespace {

namespace fs = std::filesystem;
using kvkit::eventually;

enum { T_STAT = 1, T_TEXT };
uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }

const std::string kLong(300, 'L');

KVA_DEF task_def() {
  return kvkit::app_def({{"STATUS", KV_ANALOG, 4, 0, 0}, {"TEXT", KV_MESSAGE, 4, 200, 0}}, "D1", "U1");
}

enum class Form { alarm, diag };
const char* form_name(Form f) { return f == Form::alarm ? "alarm form" : "diagnostic form"; }
const char* task_name(Form f) { return f == Form::alarm ? "KVTPROBE" : "KVTDIAG"; }

// A Kvapp with message files in its installation directory (the Kvapp itself) and the test
// process registered as the task that reads the probe's tags.
struct Plant {
  kvkit::TestApp app{"KVT", task_def(), "kvtask"};
  int16_t me = -1;

  Plant() {
    EXPECT_TRUE(app.ok()) << app.error();
    me = int16_t(app.register_task("KVTREADER", "reads the probe's tags", "D1", "U1"));
    EXPECT_GE(me, 0);
    fs::create_directories(app.path("msg/en"));
    std::ofstream(app.path("msg/en/master.txt")) << "LOGERR \"Log file failure\"\n";
    std::string own = "HELLO Hello %s\nLINE \"line %d.%d\"\nLONG " + kLong + "\nEVIL \"bad %n %s %d %p\"\n";
    std::ofstream(app.path("msg/en/probe.txt")) << own;
    std::ofstream(app.path("msg/en/kvtdiag.txt")) << own;
  }
  std::string app_dir() const { return app.app_dir(); }

  int status() { return kvkit::read_int(me, tag(T_STAT)); }
  std::string text() { return kvkit::read_text(me, tag(T_TEXT)); }
  void preset() {
    kvkit::write_int(me, tag(T_STAT), 9);
    kvkit::write_text(me, tag(T_TEXT), "untouched");
  }
};

// The probe: a task of the class in a process of its own.
class Probe {
 public:
  std::vector<std::string> console;  // what the process printed besides its answers
  std::string ready;

  Probe(Plant& p, Form f, const std::string& args, const std::map<std::string, std::string>& extra = {},
        std::vector<std::string> argv = {}, bool define = true) {
    if (define) {
      EXPECT_GE(p.app.define_task("U1", "D1", task_name(f), args, tag(T_STAT), tag(T_TEXT)), 0);
    }
    auto env = p.app.env("U1", "D1", p.app_dir());
    env["KVDEBUGOUT"] = p.app.path("debug.out");
    for (const auto& [k, v] : extra) env[k] = v;
    if (argv.empty()) argv = f == Form::alarm ? std::vector<std::string>{"env", "probe"} : std::vector<std::string>{"diag"};
    argv.insert(argv.begin(), KVTASK_PROBE);
    EXPECT_TRUE(c_.start(argv, env));
    ready = reply();
  }
  ~Probe() {
    c_.send("quit");
    if (!c_.reaped(5000)) c_.kill();
  }
  std::string reply(int ms = 10000) {
    for (;;) {
      std::string l = c_.line(ms);
      if (l == "TIMEOUT" || l == "EOF") return l;
      if (l.rfind("= ", 0) == 0) return l.substr(2);
      console.push_back(l);
    }
  }
  std::string call(const std::string& cmd, int ms = 10000) {
    c_.send(cmd);
    return reply(ms);
  }
  // Field i of the state line: id lasterr debug log exact logerror sleep open.
  std::string state(int i) {
    std::istringstream in(call("state"));
    std::string w;
    for (int k = 0; k <= i && in >> w; k++) {
    }
    return w;
  }
  int count(const std::string& part) const { return int(kvkit::lines_with(join(console), part).size()); }
  static std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
  }

 private:
  kvkit::Child c_;
};

// The texts of the lines of a log or debugger output that hold `part` (date and time cut off).
std::string texts_with(const std::string& out, const std::string& part) {
  std::string s;
  for (const std::string& l : kvkit::lines_with(out, part)) s += (s.empty() ? "" : " ") + l.substr(l.size() > 18 ? 18 : 0);
  return s;
}

}  // namespace

TEST(TaskClass, OptionsAndReportsOfBothForms) {
  struct Row {
    const char* what;
    std::string args;
    std::vector<std::string> cmds;
    std::function<std::string(Plant&, Probe&, const std::string& dbg_out)> observe;
    std::string alarm, diag;
    std::string user = "U1";
    bool block_dir = false;
  };
  auto level = [](Plant&, Probe& p, const std::string&) { return p.state(2); };
  // Lines of the console: the debugger output of the alarm form, standard output of the other.
  auto marks = [](Plant&, Probe& p, const std::string& dbg) {
    return texts_with(dbg.empty() ? Probe::join(p.console) : dbg, "MARK");
  };
  auto status = [](Plant& pl, Probe&, const std::string&) { return std::to_string(pl.status()); };
  auto text = [](Plant& pl, Probe&, const std::string&) { return pl.text(); };
  std::string evil = msg_format("bad %n %s %d %p", {"x"});
  Row rows[] = {
      {"-d0", "-d0", {}, level, "1", "0"},
      {"-d at the end", "-s20 -d", {}, level, "1", "1"},
      {"-d5", "-d5", {}, level, "5", "5"},
      {"-x with -d2", "-x -d2", {"log 1 MARK1", "log 2 MARK2", "log 3 MARK3"}, marks, "MARK2", "MARK2"},
      {"-d2 alone", "-d2", {"log 1 MARK1", "log 2 MARK2", "log 3 MARK3"}, marks, "MARK1 MARK2", "MARK1 MARK2"},
      {"-l where the log directory cannot be made",
       "-l2 -d",
       {"log 1 MARK"},
       [](Plant&, Probe& p, const std::string& dbg) {
         return "log=" + p.state(3) + " open=" + p.state(7) + " out=" +
                texts_with(dbg.empty() ? Probe::join(p.console) : dbg, "MARK") + " logerr=" +
                std::to_string(p.count("Log file failure"));
       },
       "log=0 open=0 out=MARK logerr=0",
       "log=0 open=0 out=MARK logerr=0",
       "U1",
       true},
      {"status 7", "", {"status 7 HELLO world"}, status, "2", "7"},
      {"status -1", "", {"status -1 HELLO world"}, status, "2", "-1"},
      {"text of the constructor", "", {}, text, "RUN", "untouched"},
      {"a key without text", "", {"status 1 NOTEXT"}, text, "NOTEXT", "NOTEXT"},
      {"a text with arguments", "", {"status 1 HELLO world"}, text, "Hello world", "Hello world"},
      {"a long text", "", {"status 1 LONG"}, text, kLong.substr(0, 79), kLong.substr(0, 159)},
      {"printf conversions of a file's text", "", {"status 1 EVIL x"}, text, evil, evil},
      {"registration -5",
       "-d",
       {"exit", "log 1 MARK"},
       [](Plant& pl, Probe& p, const std::string&) {
         return "id=" + p.state(0) + " err=" + p.state(1) + " status=" + std::to_string(pl.status()) + " text=" +
                pl.text() + " logerr=" + std::to_string(p.count("Log file failure"));
       },
       "id=-5 err=-5 status=9 text=untouched logerr=0",
       "id=-5 err=-5 status=9 text=untouched logerr=0",
       "NOBODY"},
  };
  for (Form f : {Form::alarm, Form::diag})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(form_name(f)) + ": " + r.what);
      Plant pl;
      ASSERT_GE(pl.me, 0);
      pl.preset();
      if (r.block_dir) {
        // A file where the first log directory should be: nothing below it can be made.
        std::string first = f == Form::alarm ? pl.app.name() : task_name(f);
        std::ofstream(pl.app.path(first)) << "in the way\n";
      }
      std::string dbg_file = pl.app.path("debug.out");
      Probe p(pl, f, r.args, {{"KVUSER", r.user}, {"KVDEBUGOUT", dbg_file}});
      ASSERT_NE(p.ready, "TIMEOUT");
      for (const std::string& c : r.cmds) ASSERT_NE(p.call(c), "TIMEOUT") << c;
      std::string dbg = f == Form::alarm ? kvkit::slurp(dbg_file) : "";
      EXPECT_EQ(r.observe(pl, p, dbg), f == Form::alarm ? r.alarm : r.diag);
      if (f == Form::diag) {
        EXPECT_TRUE(kvkit::slurp(dbg_file).empty());
      }
    }
}

TEST(TaskClass, TheLogFileAndItsPath) {
  for (Form f : {Form::alarm, Form::diag}) {
    SCOPED_TRACE(form_name(f));
    Plant pl;
    ASSERT_GE(pl.me, 0);
    std::string dir = pl.app_dir() + "/" + (f == Form::alarm ? pl.app.name() : task_name(f)) + "/D1/U1/log";
    std::string want = dir + "/" + task_name(f) + ".log";
    fs::create_directories(dir);
    std::ofstream(want) << "an old log\n";
    {
      Probe p(pl, f, "-x -l3 -s0040");
      EXPECT_EQ(p.call("path"), want);
      EXPECT_EQ(p.state(3), "3");
      EXPECT_EQ(p.state(6), "40");
      for (int lv = 1; lv <= 4; lv++) ASSERT_EQ(p.call("log " + std::to_string(lv) + " HELLO level" + std::to_string(lv)), "0");
      EXPECT_EQ(p.count("log file name=" + want), 1);
    }
    std::string log = kvkit::slurp(want);
    EXPECT_EQ(log.find("an old log"), std::string::npos);
    // Exact levels: the level-3 line only.
    EXPECT_EQ(texts_with(log, "Hello"), f == Form::alarm ? "Hello level3\r" : "Hello level3");
    if (f == Form::diag) {
      EXPECT_EQ(log.rfind("KVTDIAG: DBG - log_level 3\n", 0), 0u) << log;
    }
    struct stat st;
    ASSERT_EQ(stat(want.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

TEST(TaskClass, ALogPathThatIsNoPlainFileIsLeftAlone) {
  enum What { symlink_to_file, dangling_symlink, fifo, directory };
  for (Form f : {Form::alarm, Form::diag})
    for (What w : {symlink_to_file, dangling_symlink, fifo, directory}) {
      SCOPED_TRACE(std::string(form_name(f)) + " " + std::to_string(int(w)));
      Plant pl;
      ASSERT_GE(pl.me, 0);
      std::string dir = pl.app_dir() + "/" + (f == Form::alarm ? pl.app.name() : task_name(f)) + "/D1/U1/log";
      std::string at = dir + "/" + task_name(f) + ".log";
      std::string victim = pl.app.path("victim.txt");
      fs::create_directories(dir);
      std::ofstream(victim) << "keep me\n";
      if (w == symlink_to_file) fs::create_symlink(victim, at);
      if (w == dangling_symlink) fs::create_symlink(pl.app.path("made-through-the-link"), at);
      if (w == fifo) {
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
      }
      if (w == directory) fs::create_directories(at);
      Probe p(pl, f, "-l -d");
      ASSERT_NE(p.ready, "TIMEOUT");  // a FIFO does not hold the start up
      EXPECT_EQ(p.state(3), "0");
      EXPECT_EQ(p.state(7), "0");
      EXPECT_EQ(p.call("log 1 HELLO there"), "0");
      EXPECT_EQ(p.count("Log file failure"), 0);
      EXPECT_EQ(kvkit::slurp(victim), "keep me\n");
      EXPECT_FALSE(fs::exists(pl.app.path("made-through-the-link")));
    }
}

TEST(TaskClass, ThreadsLoggingWhileTheFileFails) {
  for (Form f : {Form::alarm, Form::diag}) {
    SCOPED_TRACE(form_name(f));
    Plant pl;
    ASSERT_GE(pl.me, 0);
    // -d0 keeps the diagnostic form's console quiet, so that only the file takes the lines.
    Probe p(pl, f, "-l -d0");
    std::string path = p.call("path");
    ASSERT_EQ(p.state(7), "1");
    ASSERT_EQ(p.call("fsize 6000"), "0");
    ASSERT_EQ(p.call("threads 4 400", 30000), "0");
    EXPECT_EQ(p.state(3), "0");  // file logging is off
    EXPECT_EQ(p.state(7), "0");
    EXPECT_EQ(p.count("Log file failure"), 1);
    EXPECT_EQ(p.call("status 1 HELLO after"), "0");
    EXPECT_EQ(pl.text(), "Hello after");
    std::string log = kvkit::slurp(path);
    EXPECT_LE(log.size(), 6000u);
    // Every whole line is one line of one thread; only the last may be cut by the limit.
    std::istringstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GT(lines.size(), 20u);
    for (size_t i = f == Form::diag ? 1 : 0; i + 1 < lines.size(); i++) {
      int a = -1, b = -1;
      EXPECT_EQ(std::sscanf(lines[i].c_str() + 18, "line %d.%d", &a, &b), 2) << lines[i];
      EXPECT_TRUE(a >= 0 && a < 4 && b >= 0 && b < 400) << lines[i];
    }
  }
}

TEST(TaskClass, TheExplicitIdentity) {
  Plant pl;
  ASSERT_GE(pl.me, 0);
  pl.preset();
  Probe p(pl, Form::alarm, "-d -s5", {}, {"explicit", pl.app.name(), "D1", "U1", "probe"});
  EXPECT_GT(std::atoi(p.ready.c_str() + 6), 0) << p.ready;
  EXPECT_EQ(p.call("ident"), "KVTPROBE|task class probe|" + pl.app.name() + "|D1|U1|-");
  EXPECT_EQ(p.state(2), "1");
  EXPECT_EQ(p.state(6), "100");  // the sleep option is not read
  EXPECT_EQ(pl.text(), "RUN");
  EXPECT_EQ(pl.status(), 1);
  // An empty application name is kept as none; the registration fails.
  Probe q(pl, Form::alarm, "", {}, {"explicit", "", "D1", "U1", "probe"}, false);
  EXPECT_LT(std::atoi(q.ready.c_str() + 6), 0) << q.ready;
  EXPECT_EQ(q.call("ident"), "KVTPROBE|task class probe|-|D1|U1|-");
  EXPECT_EQ(q.call("errno"), "-1");
}

TEST(TaskClass, RunEndsOnAStopAndExitDeregisters) {
  for (Form f : {Form::alarm, Form::diag}) {
    SCOPED_TRACE(form_name(f));
    Plant pl;
    ASSERT_GE(pl.me, 0);
    Probe p(pl, f, "");
    ASSERT_EQ(p.call("stop"), "0");
    pl.preset();
    EXPECT_EQ(p.call("ident").rfind(std::string(task_name(f)) + "|", 0), 0u);
    std::string err;
    std::thread stopper([&] {
      kvkit::sleep_ms(100);
      kva_stop(pl.app.name(), &err);
    });
    EXPECT_EQ(p.call("run"), "27");
    stopper.join();
    EXPECT_EQ(p.call("stop"), "27");
    EXPECT_EQ(p.call("exit"), "0");
    EXPECT_EQ(pl.text(), f == Form::alarm ? "STOP" : "untouched");
    EXPECT_EQ(pl.status(), f == Form::alarm ? 0 : 9);
    EXPECT_EQ(kv_find_task(pl.me, task_name(f)), -1);
  }
}

}  // namespace kvtask_test
