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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace tlt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL, T_DIG, T_ANA, T_LNG, T_FLT, T_MSG };
constexpr uint32_t NOTAG = 0x0000FFFFu;
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
inline uint32_t hist_mbx() { return tag(T_MBX, 0); }
inline uint32_t reply_mbx() { return tag(T_MBX, 1); }
inline uint32_t tl_status() { return tag(T_STAT, 1); }
inline uint32_t tl_msg() { return tag(T_TEXT, 1); }
inline uint32_t time_tag() { return tag(T_MSG, 15); }

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <class P>
bool eventually(P pred, int ms = 8000)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end)
      return pred();
    sleep_ms(10);
  }
  return true;
}

inline std::string slurp(const std::string& path)
{
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& part)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find(part) != std::string::npos)
      out.push_back(l);
  return out;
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

// One column record of a logging table.
struct Column {
  Column(uint32_t t, std::string n, uint16_t len = 0, uint16_t change = 0, uint16_t k = 0, std::string tn = "")
      : tag(t), name(std::move(n)), textlen(len), log_change(change), kind(k), tagname(std::move(tn)) {}
  uint32_t tag;
  std::string name;
  uint16_t textlen;
  uint16_t log_change;
  uint16_t kind;  // 1 time, 2 sequence, 3 batch name, other: a value
  std::string tagname;
};

// One logging table of tablelog.ct.
struct Job {
  uint16_t id = 1;
  uint32_t log_trig = NOTAG;
  uint16_t log_prio = 0;
  uint32_t batch_trig = NOTAG, seq_trig = NOTAG, del_trig = NOTAG, del_name = NOTAG;
  uint32_t batch_limit = 0;
  uint32_t cur_batch = NOTAG, cur_seq = NOTAG;
  uint32_t hist = hist_mbx();
  uint32_t done = NOTAG;
  std::string db = "HIST", table, schema, job;
  std::vector<Column> cols;
};

inline void add_job(ctgen::CtFile& f, const Job& j)
{
  auto& t = f.table(j.id, "JOB");
  t.header("log_trig:u32 log_prio:u16 pad:u16 reply:u32 batch_trig:u32 seq_trig:u32 del_trig:u32 del_name:u32 "
           "batch_limit:u32 cur_batch:u32 cur_seq:u32 hist_mbx:u32 done:u32 dbname:char[32] table:char[32] "
           "schema:char[20] job:char[20]");
  t.header_values({j.log_trig, unsigned(j.log_prio), 0u, NOTAG, j.batch_trig, j.seq_trig, j.del_trig, j.del_name,
                   j.batch_limit, j.cur_batch, j.cur_seq, j.hist, j.done, j.db, j.table, j.schema, j.job});
  t.fields("tag:u32 name:char[32] textlen:u16 log_change:u16 unused:u16 kind:u16 tagname:char[50]");
  for (const Column& c : j.cols)
    t.row({c.tag, c.name, unsigned(c.textlen), unsigned(c.log_change), 0u, unsigned(c.kind), c.tagname});
}

// A process of its own with its standard output and error collected; killed and reaped at the
// end. A sanitizer report in its output fails the test.
class Proc : public kvkit::Program {
 public:
  ~Proc()
  {
    kill_now();
    EXPECT_EQ(output().find("Sanitizer"), std::string::npos) << output();
    EXPECT_EQ(output().find("runtime error"), std::string::npos) << output();
  }
  int wait_exit(int ms = 8000) { return Program::wait_exit(ms); }
};

using kvkit::in_child;

class Plant {
 public:
  Plant() : tmp_("tlplant")
  {
    name_ = kvkit::unique_name("TL");
    dir_ = tmp_.path;
    home_ = std::string(KV_SOURCE_DIR) + "/kvhome";
    ctgen::CtFile glob(0x200);
    glob.table(0, "GLOBAL")
        .fields("object:u32 tag:u32")
        .row({10u, hist_mbx()})
        .row({11u, tag(T_CTRL, 0)})
        .row({46u, reply_mbx()})
        .row({24u, time_tag()});
    glob.write(dir_ + "/d1/ct/global.ct");
    ctgen::CtFile cfg;
    auto& a = cfg.table(0, "ALIASES");
    a.header("instance:i16=0");
    a.fields("user_tag:u32 pwd_tag:u32 conn_tag:u32 ctrl_tag:u32 status_tag:u32 msg_tag:u32 name:char[32] "
             "user:char[32] pwd:char[32] conn:char[136]");
    a.row({NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, "HIST", "historian", "", db_path()});
    auto& m = cfg.table(1, "MAILBOXES");
    m.header("instance:i16=0");
    m.fields("tag:u32");
    m.row({hist_mbx()});
    cfg.write(dir_ + "/d1/ct/ro7hist.ct");
    KVA_DEF d;
    d.name = name_;
    d.app_dir = dir_;
    d.prog_dir = home_;
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 200, 0}, {"MBX", KV_MAILBOX, 8, 0, 0},
               {"CTRL", KV_ANALOG, 16, 0, 0}, {"DIG", KV_DIGITAL, 16, 0, 0},   {"ANA", KV_ANALOG, 16, 0, 0},
               {"LNG", KV_LONG, 16, 0, 0},    {"FLT", KV_FLOAT, 16, 0, 0},     {"MSG", KV_MESSAGE, 16, 80, 0}};
    std::string err;
    slot_ = kvkit::create_app(d, &err);
    EXPECT_GE(slot_, 0) << err;
    int id = kv_register_task_in("TLTEST", "tablelog test", name_.c_str(), "D1", "U1");
    EXPECT_GE(id, 0);
    task_ = int16_t(id);
  }
  ~Plant()
  {
    if (task_ >= 0)
      kv_exit_task(task_);
    kvkit::scrub(name_, slot_);
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  bool ok() const { return slot_ >= 0 && task_ >= 0; }
  const std::string& name() const { return name_; }
  const std::string& dir() const { return dir_; }
  std::string db_path() const { return dir_ + "/hist.db"; }
  int16_t task() const { return task_; }

  std::map<std::string, std::string> env() const
  {
    return {{"KVNAME", name_}, {"KVAPP", dir_}, {"KVUSER", "U1"}, {"KVDOMAIN", "D1"}, {"KVHOME", home_},
            {"KVPATH", ""}};
  }

  void write_jobs(const std::vector<Job>& jobs) const
  {
    ctgen::CtFile f;
    for (const Job& j : jobs)
      add_job(f, j);
    f.write(dir_ + "/d1/ct/tablelog.ct");
  }
  void write_ct(const ctgen::CtFile& f, const std::string& rel) const { f.write(dir_ + "/" + rel); }

  // Defines a task entry (name, start text, status and message tags); its task id.
  int define(const std::string& task, const std::string& start_text, uint32_t status, uint32_t msg) const
  {
    return in_child([&] {
      std::string err;
      int id = kva_define_task(name_, "U1", "D1", task, start_text, status, msg, &err);
      return id < 0 ? -1 : id & 0xFF;
    });
  }

  // Tablelog's daily logs, all files together.
  std::string daily_log() const
  {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fs::path(dir_) / name_ / "D1" / "U1" / "log", ec))
      if (e.path().filename().string().rfind("tg", 0) == 0)
        all += slurp(e.path().string());
    return all;
  }

  // ---- tags of the test task ----
  int read_int(uint32_t t) const
  {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    if (kv_read(task_, &t, 1, &v) != 0)
      return -9999;
    uint16_t kind = 0;
    kv_get_tag_info(&t, 1, &kind, nullptr);
    if (kind == KV_LONG)
      return v.l;
    if (kind == KV_FLOAT)
      return int(v.f);
    return v.i;
  }
  std::string read_text(uint32_t t) const
  {
    char buf[256] = "";
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg.text = buf;
    v.msg.size = sizeof buf - 1;
    if (kv_read(task_, &t, 1, &v) != 0)
      return "<unreadable>";
    return std::string(buf, strnlen(buf, v.msg.len < sizeof buf ? v.msg.len : sizeof buf - 1));
  }
  void write_int(uint32_t t, int value) const
  {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    uint16_t kind = 0;
    kv_get_tag_info(&t, 1, &kind, nullptr);
    if (kind == KV_LONG)
      v.l = value;
    else if (kind == KV_FLOAT)
      v.f = value;
    else
      v.i = int16_t(value);
    EXPECT_EQ(kv_write(task_, &t, 1, &v), 0);
  }
  void write_text(uint32_t t, const std::string& text) const
  {
    std::string copy = text;
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.msg.text = copy.data();
    v.msg.size = uint16_t(copy.size() + 1);
    v.msg.len = uint16_t(copy.size());
    EXPECT_EQ(kv_write(task_, &t, 1, &v), 0);
  }
  // Whether `other` has taken every change of the tags.
  bool taken(int16_t other, std::vector<uint32_t> tags) const
  {
    std::vector<uint16_t> pending(tags.size(), 1);
    if (kv_test_chng(task_, other, tags.data(), int(tags.size()), pending.data()) != 0)
      return false;
    for (uint16_t p : pending)
      if (p)
        return false;
    return true;
  }

 private:
  kvkit::TempDir tmp_;
  std::string name_, dir_, home_;
  int slot_ = -1;
  int16_t task_ = -1;
};

// The historian stand-in with a script; its request log.
class Stub {
 public:
  Stub(const Plant& p, const std::string& script)
  {
    static std::atomic<int> n{0};
    std::string k = std::to_string(n++);
    log_ = p.dir() + "/stub" + k + ".log";
    std::string spath = p.dir() + "/stub" + k + ".txt";
    std::ofstream(spath) << script;
    proc_.start({std::string(KV_BIN_DIR) + "/hsstub", "-n", "HSSTUB", "-m", "3:0", "-s", spath, "-o", log_, "-t", "60"},
                p.env());
    ready_ = eventually([&] { return proc_.output().find("ready ") != std::string::npos; }, 15000);
    EXPECT_TRUE(ready_) << proc_.output();
  }
  bool ready() const { return ready_; }
  std::string log() const { return slurp(log_); }
  std::vector<std::string> requests(const std::string& fnc) const { return lines_with(log(), "fnc=" + fnc + " "); }
  bool wait_for(const std::string& fnc, size_t n, int ms = 8000) const
  {
    return eventually([&] { return requests(fnc).size() >= n; }, ms);
  }

 private:
  Proc proc_;
  std::string log_;
  bool ready_ = false;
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

  // Running: status 1 with the running text.
  bool running(int ms = 10000)
  {
    return eventually([&] { return status() == 1 && msg() == "Database logger running"; }, ms);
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

inline std::string join(const std::vector<std::string>& v, const char* sep = " ")
{
  std::string out;
  for (size_t i = 0; i < v.size(); i++)
    out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace tlt
