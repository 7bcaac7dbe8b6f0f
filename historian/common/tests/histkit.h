// What the tests (and benchmarks) of the historian and of the programs on it set up alike: the
// historian's configuration tables (aliases and request mailboxes), the global objects of a
// domain, the logging tables of the database logger, and the historian stand-in (hsstub) run
// from a script with its request log.
//
// Nothing here asserts: a test states what it expects of the results, a benchmark stops with its
// own message.
#pragma once

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ctgen.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace histkit {

// A tag field that names no tag.
constexpr uint32_t NOTAG = 0x0000FFFFu;

// ---- the historian's configuration table (ro7hist.ct) ----

// One alias record.
struct Alias {
  std::string name;
  std::string conn;
  std::string user = "historian";
  std::string pwd = "Pw0rd-17x";
  uint32_t user_tag = NOTAG, pwd_tag = NOTAG, conn_tag = NOTAG;
  uint32_t ctrl = NOTAG, status = NOTAG, msg = NOTAG;
};

// An alias on an SQLite database file, with no tags and no password.
inline Alias sqlite_alias(const std::string& name, const std::string& db, const std::string& user = "historian") {
  Alias a;
  a.name = name;
  a.conn = db;
  a.user = user;
  a.pwd = "";
  return a;
}

inline void add_alias_table(ctgen::CtFile& f, const std::vector<Alias>& aliases, int instance = 0) {
  auto& t = f.table(0, "ALIASES");
  t.header("instance:i16=" + std::to_string(instance));
  t.fields("user_tag:u32 pwd_tag:u32 conn_tag:u32 ctrl_tag:u32 status_tag:u32 msg_tag:u32 name:char[32] "
           "user:char[32] pwd:char[32] conn:char[136]");
  for (const Alias& a : aliases)
    t.row({a.user_tag, a.pwd_tag, a.conn_tag, a.ctrl, a.status, a.msg, a.name, a.user, a.pwd, a.conn});
}

inline void add_mailbox_table(ctgen::CtFile& f, const std::vector<uint32_t>& mbx, int instance = 0) {
  auto& t = f.table(1, "MAILBOXES");
  t.header("instance:i16=" + std::to_string(instance));
  t.fields("tag:u32");
  for (uint32_t m : mbx) t.row({m});
}

// The configuration table of one instance into `path` (the Kvapp's d1/ct/ro7hist.ct, say).
inline void write_historian_config(const std::string& path, const std::vector<Alias>& aliases,
                                   const std::vector<uint32_t>& mailboxes, int instance = 0) {
  ctgen::CtFile f;
  add_alias_table(f, aliases, instance);
  add_mailbox_table(f, mailboxes, instance);
  f.write(path);
}

// ---- the global objects of a domain (global.ct) ----

using GlobalObjects = std::vector<std::pair<uint32_t, uint32_t>>;  // object number, tag

inline void write_global_objects(const std::string& path, const GlobalObjects& objects, int table = 0) {
  ctgen::CtFile f(0x200);
  auto& t = f.table(table, "GLOBAL").fields("object:u32 tag:u32");
  for (const auto& [obj, tag] : objects) t.row({obj, tag});
  f.write(path);
}

// ---- the database logger's logging tables (tablelog.ct) ----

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

// One logging table.
struct Job {
  uint16_t id = 1;
  uint32_t log_trig = NOTAG;
  uint16_t log_prio = 0;
  uint32_t batch_trig = NOTAG, seq_trig = NOTAG, del_trig = NOTAG, del_name = NOTAG;
  uint32_t batch_limit = 0;
  uint32_t cur_batch = NOTAG, cur_seq = NOTAG;
  uint32_t hist = NOTAG;
  uint32_t done = NOTAG;
  std::string db = "HIST", table, schema, job;
  std::vector<Column> cols;
  std::string ct_name = "JOB";  // the name of its table in the file
};

inline void add_job(ctgen::CtFile& f, const Job& j) {
  auto& t = f.table(j.id, j.ct_name);
  t.header("log_trig:u32 log_prio:u16 pad:u16 reply:u32 batch_trig:u32 seq_trig:u32 del_trig:u32 del_name:u32 "
           "batch_limit:u32 cur_batch:u32 cur_seq:u32 hist_mbx:u32 done:u32 dbname:char[32] table:char[32] "
           "schema:char[20] job:char[20]");
  t.header_values({j.log_trig, unsigned(j.log_prio), 0u, NOTAG, j.batch_trig, j.seq_trig, j.del_trig, j.del_name,
                   j.batch_limit, j.cur_batch, j.cur_seq, j.hist, j.done, j.db, j.table, j.schema, j.job});
  t.fields("tag:u32 name:char[32] textlen:u16 log_change:u16 unused:u16 kind:u16 tagname:char[50]");
  for (const Column& c : j.cols)
    t.row({c.tag, c.name, unsigned(c.textlen), unsigned(c.log_change), 0u, unsigned(c.kind), c.tagname});
}

inline void write_jobs(const std::string& path, const std::vector<Job>& jobs) {
  ctgen::CtFile f;
  for (const Job& j : jobs) add_job(f, j);
  f.write(path);
}

// ---- the historian stand-in ----

// hsstub running a script in `dir` (its script and request log get names no other stand-in of
// the test uses), as a task with the given environment; killed and reaped at the end. Ready once
// it has registered and found its mailbox.
class Stub {
 public:
  Stub(const std::string& dir, const std::string& script, const std::map<std::string, std::string>& env,
       const std::vector<std::string>& args = {}) {
    static std::atomic<int> n{0};
    std::string k = std::to_string(n++);
    log_ = dir + "/stub" + k + ".log";
    std::string spath = dir + "/stub" + k + ".txt";
    std::ofstream(spath) << script;
    std::vector<std::string> av = {std::string(KV_BIN_DIR) + "/hsstub", "-s", spath, "-o", log_, "-t", "60"};
    av.insert(av.end(), args.begin(), args.end());
    proc_.start(av, env);
    ready_ = kvkit::eventually([&] { return starts_line(proc_.output(), "ready "); }, 15000, 10);
  }
  ~Stub() { stop(); }
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  bool ready() const { return ready_; }
  // What the stand-in wrote to its standard output and error.
  const std::string& output() { return proc_.output(); }
  std::string log() const { return kvkit::slurp(log_); }
  // The logged requests of one function ("OPEN", "EXEC", ...).
  std::vector<std::string> requests(const std::string& fnc) const { return kvkit::lines_with(log(), "fnc=" + fnc + " "); }
  // Waits (at most ms) until the log holds n lines with the text.
  bool wait_lines(const std::string& text, size_t n, int ms) const {
    return kvkit::eventually([&] { return kvkit::lines_with(log(), text).size() >= n; }, ms, 10);
  }
  void stop() { proc_.kill_now(); }

 private:
  static bool starts_line(const std::string& text, const std::string& start) {
    for (const std::string& l : kvkit::lines_with(text, start))
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }

  kvkit::Program proc_;
  std::string log_;
  bool ready_ = false;
};

}  // namespace histkit
