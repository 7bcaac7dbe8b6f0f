// Test support for Rowvault: a temporary Kvapp with its own kernel application (always deleted,
// with every shared-memory object it made, also when a test fails), its configuration tables
// written with ctgen, Rowvault started as a real process with bounded waits, and a client task
// that speaks the historian request protocol over the kernel's mailboxes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ctgen.h"
#include "histkit.h"
#include "hsbody.h"
#include "hsproto.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace rvt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Data types of the test application, numbered from 1.
enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL, T_LONG, T_FLT };
using histkit::NOTAG;
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

// Tags with a fixed use.
inline uint32_t rv_status() { return tag(T_STAT, 0); }
inline uint32_t rv_msg() { return tag(T_TEXT, 0); }
inline uint32_t minute_tag() { return tag(T_CTRL, 0); }
inline uint32_t hist_mbx() { return tag(T_MBX, 0); }

inline std::string unique_name() { return kvkit::unique_name("RV"); }

using kvkit::eventually;
using kvkit::in_child;
using kvkit::sleep_ms;
inline std::string read_file(const std::string& path) { return kvkit::slurp(path); }

// The configuration table's alias and mailbox records.
using histkit::add_alias_table;
using histkit::add_mailbox_table;
using histkit::Alias;

// The configuration table: alias and mailbox tables of an instance, and odd tables for tests.
struct Config {
  int instance = 0;
  std::vector<Alias> aliases;
  std::vector<uint32_t> mailboxes{hist_mbx()};
};

// A Kvapp directory with a kernel application of its own.
struct Kvapp {
 private:
  kvkit::TestApp app_{"RV", definition(), "rvapp"};

 public:
  const std::string& name = app_.name();
  const std::string& dir = app_.app_dir();
  const int slot = app_.slot();

  Kvapp()
  {
    EXPECT_TRUE(app_.ok()) << app_.error();
    write_globals(minute_tag());
  }

  std::string path(const std::string& rel) const { return app_.path(rel); }

  // Global objects of domain D1: 10 the historian mailbox, 11 the minute tag (unless `minute` is
  // NOTAG).
  void write_globals(uint32_t minute)
  {
    histkit::GlobalObjects objs{{10u, hist_mbx()}};
    if (minute != NOTAG)
      objs.push_back({11u, minute});
    histkit::write_global_objects(path("d1/ct/global.ct"), objs);
  }

  void write_config(const Config& c)
  {
    histkit::write_historian_config(path("d1/ct/ro7hist.ct"), c.aliases, c.mailboxes, c.instance);
  }
  void write_config(const ctgen::CtFile& f) { f.write(path("d1/ct/ro7hist.ct")); }

  void write_ini(const std::string& text, const std::string& rel = "kvhst.ini")
  {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }

  int16_t task(const char* tname)
  {
    int id = app_.register_task(tname, "rowvault test", "D1", "U1");
    EXPECT_GE(id, 0) << tname;
    return int16_t(id);
  }

  // Defines Rowvault's task entry (start text, status and message tags); its slot, or -1.
  int define_rowvault(const std::string& start_text) const
  {
    return app_.define_task("U1", "D1", "ROWVAULT", start_text, rv_status(), rv_msg());
  }

  // The daily logs of Rowvault, all files together.
  std::string log() const
  {
    std::string all;
    std::error_code ec;
    fs::path d = fs::path(dir) / name / "D1" / "U1" / "log";
    for (auto& e : fs::directory_iterator(d, ec))
      if (e.path().filename().string().rfind("qz", 0) == 0)
        all += read_file(e.path());
    return all;
  }

 private:
  static KVA_DEF definition()
  {
    return kvkit::app_def({
        {"STAT", KV_ANALOG, 16, 0, 0},  {"TEXT", KV_MESSAGE, 16, 120, 0}, {"MBX", KV_MAILBOX, 8, 0, 0},
        {"CTRL", KV_ANALOG, 16, 0, 0},  {"LNG", KV_LONG, 4, 0, 0},        {"FLT", KV_FLOAT, 4, 0, 0},
    });
  }
};

// Tag access for a test task (analog and message tags, written forced).
inline int16_t read_int(int16_t task, uint32_t t) { return int16_t(kvkit::read_int(task, t)); }
inline std::string read_text(int16_t task, uint32_t t) { return kvkit::read_text(task, t); }
inline void write_int(int16_t task, uint32_t t, int16_t value) { EXPECT_EQ(kvkit::write_int(task, t, value, true), 0); }
inline void write_text(int16_t task, uint32_t t, const std::string& text)
{
  EXPECT_EQ(kvkit::write_text(task, t, text, true), 0);
}

// Rowvault as a process of its own: standard output and error collected through a pipe.
class Rowvault {
 public:
  Rowvault() = default;
  Rowvault(const Rowvault&) = delete;
  Rowvault& operator=(const Rowvault&) = delete;
  // A sanitizer report of the program fails the test that ran it.
  ~Rowvault()
  {
    kill_now();
    EXPECT_TRUE(kvkit::sanitizer_clean(output())) << output();
  }

  // Starts Rowvault with these arguments; the kernel entry gets the start text and the status and
  // message tags.
  bool start(Kvapp& app, std::vector<std::string> args, const std::string& start_text = "",
             const std::string& kvname = "")
  {
    app_ = &app;
    int slot = app.define_rowvault(start_text);
    EXPECT_GE(slot, 0);
    task_ = slot;
    args.insert(args.begin(), ROWVAULT_BIN);
    return proc_.start(args, kvkit::task_env(kvname.empty() ? app.name : kvname, app.dir, "U1", "D1", KV_HOME_DIR));
  }

  int16_t task() const { return int16_t(task_); }
  pid_t pid() const { return proc_.pid(); }

  // Everything the process wrote so far.
  const std::string& output() { return proc_.output(); }

  // Waits for the status tag to show `code` (and the message tag to start with `text` when given).
  bool wait_status(int16_t reader, int code, const std::string& text = "", int ms = 5000)
  {
    return eventually(
        [&] {
          return read_int(reader, rv_status()) == code &&
                 (text.empty() || read_text(reader, rv_msg()).rfind(text, 0) == 0);
        },
        ms);
  }

  // Asks the task to stop (signal 1, sent by one of the test's tasks) and waits for its exit; the
  // exit code, or -1.
  int stop(int16_t sender, int ms = 5000)
  {
    if (!proc_.running())
      return proc_.exit_code();
    EXPECT_EQ(kv_signal_task(sender, "ROWVAULT", KV_SIG_TERM), 0);
    return wait_exit(ms);
  }

  // Waits for the process to end on its own; the exit code, or -1 (it is killed then).
  int wait_exit(int ms = 5000) { return proc_.wait_exit(ms); }

  void kill_now() { proc_.kill_now(); }

 private:
  Kvapp* app_ = nullptr;
  int task_ = -1;
  kvkit::Program proc_;
};

// The alias most tests serve: HIST on the Kvapp's SQLite file hist.db.
inline Alias hist_alias(const Kvapp& app)
{
  Alias a;
  a.name = "HIST";
  a.conn = app.path("hist.db");
  return a;
}

// A configuration of that one alias.
inline Config hist_config(const Kvapp& app)
{
  Config c;
  c.aliases.push_back(hist_alias(app));
  return c;
}
inline void write_hist_config(Kvapp& app) { app.write_config(hist_config(app)); }

// A Kvapp with its configuration and ini file, a watcher task, and Rowvault running ("Historian
// running" in its message tag); at the end it is asked to stop and must exit with 0. `setup`
// writes the configuration (and whatever else the test needs) into the Kvapp; no ini file is
// written when `ini` is null. `up` tells whether it came up.
struct RunningRowvault {
  Kvapp app;
  int16_t me = -1;
  Rowvault rv;
  bool up = false;
  explicit RunningRowvault(const std::function<void(Kvapp&)>& setup, const std::vector<std::string>& args = {"-L2"},
                           const char* ini = "[ROWVAULT]\n")
  {
    setup(app);
    if (ini)
      app.write_ini(ini);
    me = app.task("WATCHER");
    up = rv.start(app, args);
    EXPECT_TRUE(up);
    up = up && rv.wait_status(me, 1, "Historian running");
    EXPECT_TRUE(up) << read_text(me, rv_msg()) << rv.output();
  }
  ~RunningRowvault() { EXPECT_EQ(rv.stop(me), 0) << rv.output(); }
};

// The first column of the first row of an SQL query on an SQLite file, as a number; -1 when the
// query fails.
inline long count_rows(const std::string& db, const std::string& sql)
{
  sqlite3* h = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // Rowvault may be checkpointing the file just then (as its last logon goes, say).
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = long(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// A reply as the client sees it.
struct Reply {
  int result = -1;      // User1; -1 when no reply came
  uint32_t id = 0;
  uint32_t dbcode = 0;
  std::string text;
  std::vector<uint8_t> data;   // the body after the error block
  uint32_t u32(size_t at = 0) const
  {
    return at + 4 <= data.size() ? uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                                       uint32_t(data[at + 3]) << 24
                                 : 0;
  }
  uint16_t u16(size_t at) const { return at + 2 <= data.size() ? uint16_t(data[at] | data[at + 1] << 8) : 0; }
};

// A column of a PREP column part: type, length, subtype word, display.
struct Col {
  int16_t type, length, subtype, display;
};

// A client task: requests into the historian mailbox, replies from its own mailbox.
class Client {
 public:
  Client(Kvapp& app, const char* name, int reply_elem) : task_(app.task(name)), reply_(tag(T_MBX, reply_elem)), name_(name)
  {
    static std::atomic<int> sid{1};
    session_ = sid++;
  }

  int16_t task() const { return task_; }
  uint32_t reply_mbx() const { return reply_; }

  // Sends a body with a function code (and the request id) and waits for the reply.
  Reply call(int fnc, const std::vector<uint8_t>& body, int ms = 5000)
  {
    uint32_t id = send(fnc, body);
    return wait(id, ms);
  }

  uint32_t send(int fnc, const std::vector<uint8_t>& body)
  {
    uint32_t id = hs_msgid(session_, slot_++ % 100);
    std::vector<uint8_t> copy = body;
    if (copy.empty())
      copy.push_back(0);
    MBXMSG m;
    hs_header(&m, copy.data(), uint16_t(body.size()), reply_, uint16_t(fnc), id);
    m.SrcTsk = task_;
    EXPECT_EQ(kv_write_mbx(task_, hist_mbx(), &m), 0);
    return id;
  }

  // The reply with this id (replies with other ids are dropped); result -1 after ms.
  Reply wait(uint32_t id, int ms = 5000)
  {
    Reply r;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      uint16_t count = 0;
      if (kv_count_mbx(task_, reply_, &count) == 0 && count > 0) {
        std::vector<uint8_t> buf(KV_MAXBODY);
        MBXMSG m;
        std::memset(&m, 0, sizeof m);
        m.body = buf.data();
        m.size = uint16_t(buf.size());
        if (kv_read_mbx(task_, reply_, &m, 0) == 0) {
          if (m.User2 != id)
            continue;
          r.result = m.User1;
          r.id = m.User2;
          HS_RD rd;
          hs_rd_init(&rd, buf.data(), m.len);
          HS_ERRINFO e;
          if (hs_get_errinfo(&rd, &e) == 0) {
            r.dbcode = e.dbcode;
            r.text = e.text ? e.text : "";
            r.data.assign(buf.data() + rd.pos, buf.data() + m.len);
          }
          return r;
        }
      }
      sleep_ms(2);
    }
    return r;
  }

  // Nothing arrives in the reply mailbox within ms.
  bool quiet(int ms)
  {
    sleep_ms(ms);
    uint16_t count = 0;
    kv_count_mbx(task_, reply_, &count);
    return count == 0;
  }

  // ---- requests ----

  static std::vector<uint8_t> texts(uint32_t handle, bool with_handle, std::vector<std::string> t)
  {
    std::vector<uint8_t> b;
    if (with_handle)
      put32(b, handle);
    for (auto& s : t) {
      b.insert(b.end(), s.begin(), s.end());
      b.push_back(0);
    }
    return b;
  }
  static void put32(std::vector<uint8_t>& b, uint32_t v)
  {
    for (int i = 0; i < 4; i++)
      b.push_back(uint8_t(v >> (8 * i)));
  }
  static void put16(std::vector<uint8_t>& b, uint16_t v)
  {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
  }

  Reply open(const std::string& alias, const std::string& mode = "WRITER", const std::string& client = "")
  {
    return call(FNC_HS_OPEN, texts(0, false, {"KVHOME", "KVHOME", alias, client.empty() ? name_ : client, mode}));
  }
  // The session handle of a successful OPEN, 0 otherwise.
  uint32_t open_handle(const std::string& alias, const std::string& mode = "WRITER")
  {
    Reply r = open(alias, mode);
    EXPECT_EQ(r.result, HS_SUCCY) << r.text;
    return r.result == HS_SUCCY ? r.u32(0) : 0;
  }
  Reply close(uint32_t h) { return call(FNC_HS_CLOS, texts(h, true, {name_})); }
  Reply commit(uint32_t h) { return call(FNC_HS_COMM, texts(h, true, {})); }
  Reply prep(uint32_t h, const std::string& sql, std::vector<Col> par = {}, int par_cap = 1, std::vector<Col> res = {},
             int res_cap = 1)
  {
    std::vector<uint8_t> b = texts(h, true, {});
    put32(b, 77);  // client reference
    b.insert(b.end(), sql.begin(), sql.end());
    b.push_back(0);
    std::string sess = name_;
    b.insert(b.end(), sess.begin(), sess.end());
    b.push_back(0);
    auto part = [&](const std::vector<Col>& cols, int cap) {
      put16(b, cols.empty() ? 0 : uint16_t(cap));
      if (cols.empty())
        return;
      put16(b, uint16_t(cols.size()));
      for (const Col& c : cols) {
        put16(b, uint16_t(c.type));
        put16(b, uint16_t(c.length));
        put16(b, uint16_t(c.subtype));
        put16(b, uint16_t(c.display));
      }
    };
    part(res, res_cap);
    part(par, par_cap);
    return call(FNC_HS_PREP, b);
  }
  uint32_t prep_handle(uint32_t h, const std::string& sql, std::vector<Col> par = {})
  {
    Reply r = prep(h, sql, par);
    EXPECT_EQ(r.result, HS_SUCCY) << r.text;
    return r.result == HS_SUCCY ? r.u32(0) : 0;
  }
  Reply exec(uint32_t st)
  {
    std::vector<uint8_t> b;
    put32(b, st);
    put16(b, 0);
    return call(FNC_HS_EXEC, b);
  }
  Reply clst(uint32_t st) { return call(FNC_HS_CLST, texts(st, true, {name_})); }
  // A request with no effect (a handle that names nothing: no tag is written) whose reply shows
  // that everything before it has been served.
  void sync() { EXPECT_EQ(commit(0x12345678u).result, HSINVOPEN); }

 private:
  int16_t task_;
  uint32_t reply_;
  std::string name_;
  int session_ = 1;
  int slot_ = 0;
};

// Moves the minute tag on by one tick and waits until Rowvault has taken it.
inline void tick(int16_t writer, int16_t rowvault, int n = 1)
{
  static int16_t value = 1;
  for (int i = 0; i < n; i++) {
    value = value == 1 ? 2 : 1;
    uint32_t t = minute_tag();
    write_int(writer, t, value);
    eventually([&] {
      uint16_t pending = 1;
      kv_test_chng(writer, rowvault, &t, 1, &pending);
      return pending == 0;
    });
  }
}

// Whether one line of the text holds both parts.
inline bool line_with(const std::string& text, const std::string& a, const std::string& b)
{
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos)
      return true;
  return false;
}

// Counts the occurrences of a text.
inline int count_of(const std::string& hay, const std::string& needle)
{
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
    n++;
  return n;
}

}  // namespace rvt
