// Test support for Rowvault: a temporary Kvapp with its own kernel application (always deleted,
// with every shared-memory object it made, also when a test fails), its configuration tables
// written with ctgen, Rowvault started as a real process with bounded waits, and a client task
// that speaks the historian request protocol over the kernel's mailboxes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "hsbody.h"
#include "hsproto.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace rvt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Data types of the test application, numbered from 1.
enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL, T_LONG, T_FLT };
constexpr uint32_t NOTAG = 0x0000FFFFu;
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

// Tags with a fixed use.
inline uint32_t rv_status() { return tag(T_STAT, 0); }
inline uint32_t rv_msg() { return tag(T_TEXT, 0); }
inline uint32_t minute_tag() { return tag(T_CTRL, 0); }
inline uint32_t hist_mbx() { return tag(T_MBX, 0); }

inline std::string unique_name() { return kvkit::unique_name("RV"); }

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using kvkit::in_child;

inline std::string read_file(const std::string& path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One alias record of the configuration table.
struct Alias {
  std::string name;
  std::string conn;
  std::string user = "historian";
  std::string pwd = "Pw0rd-17x";
  uint32_t user_tag = NOTAG, pwd_tag = NOTAG, conn_tag = NOTAG;
  uint32_t ctrl = NOTAG, status = NOTAG, msg = NOTAG;
};

// The configuration table: alias and mailbox tables of an instance, and odd tables for tests.
struct Config {
  int instance = 0;
  std::vector<Alias> aliases;
  std::vector<uint32_t> mailboxes{hist_mbx()};
};

inline void add_alias_table(ctgen::CtFile& f, const std::vector<Alias>& aliases, int instance)
{
  auto& t = f.table(0, "ALIASES");
  t.header("instance:i16=" + std::to_string(instance));
  t.fields("user_tag:u32 pwd_tag:u32 conn_tag:u32 ctrl_tag:u32 status_tag:u32 msg_tag:u32 name:char[32] "
           "user:char[32] pwd:char[32] conn:char[136]");
  for (const Alias& a : aliases)
    t.row({a.user_tag, a.pwd_tag, a.conn_tag, a.ctrl, a.status, a.msg, a.name, a.user, a.pwd, a.conn});
}

inline void add_mailbox_table(ctgen::CtFile& f, const std::vector<uint32_t>& mbx, int instance)
{
  auto& t = f.table(1, "MAILBOXES");
  t.header("instance:i16=" + std::to_string(instance));
  t.fields("tag:u32");
  for (uint32_t m : mbx)
    t.row({m});
}

// A Kvapp directory with a kernel application of its own.
struct Kvapp {
  std::string name = unique_name();
  std::string dir;
  int slot = -1;
  std::vector<int16_t> tasks;

  Kvapp()
  {
    char tmpl[] = "/tmp/rvapp-XXXXXX";
    if (mkdtemp(tmpl))
      dir = tmpl;
    KVA_DEF d;
    d.name = name;
    d.app_dir = dir;
    d.prog_dir = dir;
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {
        {"STAT", KV_ANALOG, 16, 0, 0},  {"TEXT", KV_MESSAGE, 16, 120, 0}, {"MBX", KV_MAILBOX, 8, 0, 0},
        {"CTRL", KV_ANALOG, 16, 0, 0},  {"LNG", KV_LONG, 4, 0, 0},        {"FLT", KV_FLOAT, 4, 0, 0},
    };
    std::string err;
    slot = kvkit::create_app(d, &err);
    EXPECT_GE(slot, 0) << err;
    write_globals(minute_tag());
  }

  ~Kvapp()
  {
    for (int16_t t : tasks)
      kv_exit_task(t);
    kvkit::scrub(name, slot);
    if (!dir.empty()) {
      std::error_code ec;
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
      fs::remove_all(dir, ec);
    }
  }

  std::string path(const std::string& rel) const { return dir + "/" + rel; }

  // Global objects of domain D1: 10 the historian mailbox, 11 the minute tag (unless `minute` is
  // NOTAG).
  void write_globals(uint32_t minute)
  {
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "GLOBAL").fields("object:u32 tag:u32");
    t.row({10u, hist_mbx()});
    if (minute != NOTAG)
      t.row({11u, minute});
    f.write(path("d1/ct/global.ct"));
  }

  void write_config(const Config& c)
  {
    ctgen::CtFile f;
    add_alias_table(f, c.aliases, c.instance);
    add_mailbox_table(f, c.mailboxes, c.instance);
    f.write(path("d1/ct/ro7hist.ct"));
  }
  void write_config(const ctgen::CtFile& f) { f.write(path("d1/ct/ro7hist.ct")); }

  void write_ini(const std::string& text, const std::string& rel = "kvhst.ini")
  {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel)) << text;
  }

  int16_t task(const char* tname)
  {
    int id = kv_register_task_in(tname, "rowvault test", name.c_str(), "D1", "U1");
    EXPECT_GE(id, 0) << tname;
    if (id >= 0)
      tasks.push_back(int16_t(id));
    return int16_t(id);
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
};

// Tag access for a test task.
inline int16_t read_int(int16_t task, uint32_t t)
{
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kv_read(task, &t, 1, &v) != 0)
    return -9999;
  return v.i;
}

inline std::string read_text(int16_t task, uint32_t t)
{
  char buf[256] = "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = buf;
  v.msg.size = sizeof buf - 1;
  if (kv_read(task, &t, 1, &v) != 0)
    return "<unreadable " + std::to_string(kv_get_errno(task)) + ">";
  size_t n = v.msg.len < sizeof buf - 1 ? v.msg.len : sizeof buf - 1;
  return std::string(buf, strnlen(buf, n));
}

inline void write_int(int16_t task, uint32_t t, int16_t value)
{
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.i = value;
  EXPECT_EQ(kv_forced_write(task, &t, 1, &v), 0);
}

inline void write_text(int16_t task, uint32_t t, const std::string& text)
{
  std::string copy = text;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = copy.data();
  v.msg.size = uint16_t(copy.size() + 1);
  v.msg.len = uint16_t(copy.size());
  EXPECT_EQ(kv_forced_write(task, &t, 1, &v), 0);
}

// Waits until pred() holds or ms have passed; returns pred().
template <class P>
bool eventually(P pred, int ms = 5000)
{
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end)
      return pred();
    sleep_ms(5);
  }
  return true;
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
    EXPECT_EQ(output().find("Sanitizer"), std::string::npos) << output();
    EXPECT_EQ(output().find("runtime error"), std::string::npos) << output();
  }

  // Starts Rowvault with these arguments; the kernel entry gets the start text and the status and
  // message tags.
  bool start(Kvapp& app, std::vector<std::string> args, const std::string& start_text = "",
             const std::string& kvname = "")
  {
    app_ = &app;
    // The entry's task id is its slot in instance 0: the low byte of the id.
    int slot = in_child([&] {
      std::string err;
      int id = kva_define_task(app.name, "U1", "D1", "ROWVAULT", start_text, rv_status(), rv_msg(), &err);
      return id < 0 ? -1 : id & 0xFF;
    });
    EXPECT_GE(slot, 0);
    task_ = slot;
    args.insert(args.begin(), ROWVAULT_BIN);
    return proc_.start(args, {{"KVNAME", kvname.empty() ? app.name : kvname},
                              {"KVUSER", "U1"},
                              {"KVDOMAIN", "D1"},
                              {"KVAPP", app.dir},
                              {"KVHOME", KV_HOME_DIR},
                              {"KVPATH", ""}});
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
