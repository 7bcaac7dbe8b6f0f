// Test plant of the database logger: a Kvapp in a temporary directory with a kernel application of
// its own, tablelog.ct written with ctgen, the historian (the stand-in hsstub with a script, or
// Rowvault on an SQLite file of the Kvapp) and Tablelog as processes of their own, and a test task
// in the test process that writes the trigger tags and reads what Tablelog reports. Everything is
// killed, reaped and removed at the end, also when a test fails.
//
// Kernel application: domain D1, user U1. Data types: STAT and TEXT (status and message tags:
// element 0 the historian's, 1 Tablelog's), MBX (0 the historian's request mailbox, 1 Tablelog's
// reply mailbox, 2 the test task's), CTRL (0 the historian's minute tag), and tags to log and to
// trigger with: DIG (digital), ANA (analog), LNG (long), FLT (float), MSG (message, 80
// characters). Global objects of D1: 10 the request mailbox, 11 the minute tag, 46 the reply
// mailbox, 24 the time tag MSG:15.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "histkit.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace tlt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL, T_DIG, T_ANA, T_LNG, T_FLT, T_MSG };
using histkit::NOTAG;
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
inline uint32_t hist_mbx() { return tag(T_MBX, 0); }
inline uint32_t reply_mbx() { return tag(T_MBX, 1); }
inline uint32_t tl_status() { return tag(T_STAT, 1); }
inline uint32_t tl_msg() { return tag(T_TEXT, 1); }
inline uint32_t time_tag() { return tag(T_MSG, 15); }

using kvkit::in_child;
using kvkit::lines_with;
using kvkit::sleep_ms;
using kvkit::slurp;

// Waits (at most ms) until pred() holds; returns pred().
template <class P>
bool eventually(P pred, int ms = 8000)
{
  return kvkit::eventually(pred, ms, 10);
}

// The value of "key=" in a stand-in log line ("" when absent; a quoted value without quotes).
inline std::string field(const std::string& line, const std::string& key)
{
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos)
    return "";
  p += key.size() + 2;
  if (p < line.size() && line[p] == '"') {
    size_t e = line.find('"', p + 1);
    return line.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
  }
  size_t e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

using histkit::Column;
using histkit::add_job;

// One logging table of tablelog.ct; its requests go to the historian's mailbox.
struct Job : histkit::Job {
  Job() { hist = hist_mbx(); }
};

// A process of its own with its standard output and error collected; killed and reaped at the
// end. A sanitizer report in its output fails the test.
class Proc : public kvkit::Program {
 public:
  ~Proc()
  {
    kill_now();
    EXPECT_TRUE(kvkit::sanitizer_clean(output())) << output();
  }
  int wait_exit(int ms = 8000) { return Program::wait_exit(ms); }
};

class Plant {
 public:
  Plant()
  {
    if (!app_.ok())
      ADD_FAILURE() << app_.error();
    histkit::write_global_objects(dir() + "/d1/ct/global.ct",
                                  {{10u, hist_mbx()}, {11u, tag(T_CTRL, 0)}, {46u, reply_mbx()}, {24u, time_tag()}});
    histkit::write_historian_config(dir() + "/d1/ct/ro7hist.ct", {histkit::sqlite_alias("HIST", db_path())},
                                    {hist_mbx()});
    int id = app_.register_task("TLTEST", "tablelog test", "D1", "U1");
    EXPECT_GE(id, 0);
    task_ = int16_t(id);
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  bool ok() const { return app_.ok() && task_ >= 0; }
  const std::string& name() const { return app_.name(); }
  const std::string& dir() const { return app_.app_dir(); }
  std::string db_path() const { return dir() + "/hist.db"; }
  int16_t task() const { return task_; }

  std::map<std::string, std::string> env() const { return app_.env("U1", "D1", home()); }

  void write_jobs(const std::vector<Job>& jobs) const
  {
    histkit::write_jobs(dir() + "/d1/ct/tablelog.ct", std::vector<histkit::Job>(jobs.begin(), jobs.end()));
  }
  // The historian's aliases in place of the SQLite alias HIST (before Rowvault starts).
  void write_aliases(const std::vector<histkit::Alias>& aliases) const
  {
    histkit::write_historian_config(dir() + "/d1/ct/ro7hist.ct", aliases, {hist_mbx()});
  }
  void write_ct(const ctgen::CtFile& f, const std::string& rel) const { f.write(dir() + "/" + rel); }

  // Defines a task entry (name, start text, status and message tags); its task id.
  int define(const std::string& task, const std::string& start_text, uint32_t status, uint32_t msg) const
  {
    return app_.define_task("U1", "D1", task, start_text, status, msg);
  }

  // Tablelog's daily logs, all files together.
  std::string daily_log() const
  {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fs::path(dir()) / name() / "D1" / "U1" / "log", ec))
      if (e.path().filename().string().rfind("tg", 0) == 0)
        all += slurp(e.path().string());
    return all;
  }

  // ---- tags of the test task ----
  int read_int(uint32_t t) const { return kvkit::read_int(task_, t); }
  std::string read_text(uint32_t t) const
  {
    std::string s = kvkit::read_text(task_, t);
    return s.rfind("<unreadable", 0) == 0 ? "<unreadable>" : s;
  }
  void write_int(uint32_t t, int value) const { EXPECT_EQ(kvkit::write_int(task_, t, value), 0); }
  void write_text(uint32_t t, const std::string& text) const { EXPECT_EQ(kvkit::write_text(task_, t, text), 0); }
  // Whether `other` has taken every change of the tags.
  bool taken(int16_t other, std::vector<uint32_t> tags) const { return kvkit::taken(task_, other, tags); }

 private:
  static std::string home() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }

  kvkit::TestApp app_{"TL", plant_def(), "tlplant"};
  int16_t task_ = -1;

  static KVA_DEF plant_def()
  {
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 200, 0},
                                {"MBX", KV_MAILBOX, 8, 0, 0},  {"CTRL", KV_ANALOG, 16, 0, 0},
                                {"DIG", KV_DIGITAL, 16, 0, 0}, {"ANA", KV_ANALOG, 16, 0, 0},
                                {"LNG", KV_LONG, 16, 0, 0},    {"FLT", KV_FLOAT, 16, 0, 0},
                                {"MSG", KV_MESSAGE, 16, 80, 0}});
    d.prog_dir = home();
    return d;
  }
};

// The historian stand-in with a script; its request log. A sanitizer report of it fails the test.
class Stub : public histkit::Stub {
 public:
  Stub(const Plant& p, const std::string& script)
      : histkit::Stub(p.dir(), script, p.env(), {"-n", "HSSTUB", "-m", "3:0"})
  {
    EXPECT_TRUE(ready()) << output();
  }
  ~Stub()
  {
    stop();
    EXPECT_TRUE(kvkit::sanitizer_clean(output())) << output();
  }
  bool wait_for(const std::string& fnc, size_t n, int ms = 8000) const { return wait_lines("fnc=" + fnc + " ", n, ms); }
};

// Rowvault serving the alias HIST on the plant's SQLite file.
class Rowvault {
 public:
  explicit Rowvault(const Plant& p)
  {
    p.define("ROWVAULT", "", tag(T_STAT, 0), tag(T_TEXT, 0));
    proc_.start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, p.env());
    ready_ = eventually([&] { return p.read_int(tag(T_STAT, 0)) == 1; }, 15000);
    EXPECT_TRUE(ready_) << proc_.output() << " " << p.read_text(tag(T_TEXT, 0));
  }
  bool ready() const { return ready_; }
  std::string output() { return proc_.output(); }

 private:
  Proc proc_;
  bool ready_ = false;
};

// A logging table of that name (job and table) with one column VAL of ANA:0.
inline Job simple_job(const std::string& name, uint32_t trig = tag(T_DIG, 0), uint16_t prio = 0)
{
  Job j;
  j.job = name;
  j.table = name;
  j.log_trig = trig;
  j.log_prio = prio;
  j.cols = {{tag(T_ANA, 0), "VAL"}};
  return j;
}

// Tablelog's arguments: `first` and then `opt` unless it is "".
inline std::vector<std::string> args_with(const char* opt, std::vector<std::string> first = {})
{
  if (*opt)
    first.push_back(opt);
  return first;
}

// Tablelog as a process of its own.
class Tablelog {
 public:
  Tablelog(const Plant& p, std::vector<std::string> args, const std::string& start_text = "") : plant_(p)
  {
    int slot = p.define("TABLELOG", start_text, tl_status(), tl_msg());
    EXPECT_GE(slot, 0);
    task_ = int16_t(slot);
    std::vector<std::string> av{std::string(KV_BIN_DIR) + "/tablelog"};
    av.insert(av.end(), args.begin(), args.end());
    proc_.start(av, p.env());
  }

  int16_t task() const { return task_; }
  std::string output() { return proc_.output(); }
  std::string msg() const { return plant_.read_text(tl_msg()); }
  int status() const { return plant_.read_int(tl_status()); }

  // Running: status 1 with the running text (followed by the first table skipped at the start,
  // when one was).
  bool running(int ms = 10000)
  {
    return eventually([&] { return status() == 1 && msg().rfind("Database logger running", 0) == 0; }, ms);
  }
  bool shows(const std::string& text, int ms = 8000)
  {
    return eventually([&] { return msg().find(text) != std::string::npos; }, ms);
  }
  // Writes a tag and waits until Tablelog has taken the change.
  void put(uint32_t t, int value)
  {
    plant_.write_int(t, value);
    EXPECT_TRUE(eventually([&] { return plant_.taken(task_, {t}); })) << "the change was not taken";
  }
  void put_text(uint32_t t, const std::string& text)
  {
    plant_.write_text(t, text);
    EXPECT_TRUE(eventually([&] { return plant_.taken(task_, {t}); })) << "the change was not taken";
  }
  // Signal 1 from the test task; the exit code (-1 when it did not end).
  int stop(int ms = 8000)
  {
    if (!proc_.running())
      return proc_.wait_exit(0);
    kv_signal_task(plant_.task(), "TABLELOG", KV_SIG_TERM);
    return proc_.wait_exit(ms);
  }
  int wait_exit(int ms = 8000) { return proc_.wait_exit(ms); }

 private:
  const Plant& plant_;
  Proc proc_;
  int16_t task_ = -1;
};

// Rows of an SQLite query, each row's columns joined by "|".
inline std::vector<std::string> query(const std::string& db, const std::string& sql)
{
  std::vector<std::string> rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return {"<no database>"};
  }
  sqlite3_busy_timeout(h, 2000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("<error ") + sqlite3_errmsg(h) + ">");
  } else {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string r;
      for (int c = 0; c < sqlite3_column_count(st); c++) {
        if (c)
          r += "|";
        const unsigned char* t = sqlite3_column_text(st, c);
        r += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(r);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

// Runs SQL on an SQLite file (a table made before the historian starts, a column renamed).
inline void exec_sql(const std::string& db, const std::string& sql)
{
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Rowvault may hold the file for a moment (a commit under way).
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

inline std::string join(const std::vector<std::string>& v, const char* sep = " ")
{
  std::string out;
  for (size_t i = 0; i < v.size(); i++)
    out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace tlt
