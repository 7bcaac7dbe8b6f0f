// The SPC test kit: a Kvapp in a temporary directory with a kernel application of its own, laid
// out as Qualtrend expects it, and the pieces every SPC test needs around it: the domain table and
// the object table written with ctgen, task entries with status and message tags, Qualtrend (or the
// probe task) as a process with its output, an SPC task context in the test process itself, the
// trace files, and tag values read and written by a peer task.
//
// Kernel application: domains D1 (the root) and D2 (a child of D1), users U1 in D1 and U2 in D2.
// Data types (each element count 16): STAT (analog: status tags), TEXT (message, 200: message
// tags), DIG, ANA, FLT, MSG (80), LNG, MBX (mailbox, 8 elements), IMBX (mailbox, 8 elements, one
// copy per instance). Task entries: "spcdata" in U1 with STAT:0 / TEXT:0, "spcgraph" in U1 with
// STAT:1 / TEXT:1 and in U2 with STAT:2 / TEXT:2.
// An spcapp and an spcgraph without definitions in D1 and D2.
// Global objects of the SPC task in D1 and D2 (write_globals): 60 SPCDATAMBX MBX:1, 61 SPCDATATRIG
// FLT:15, 62 SPCGRPHMBX IMBX:0, 44 SPVRCVMBX IMBX:1, 45 SPCRCVMBX IMBX:2, 43 SPCGMBX IMBX:3.
// Everything is removed at the end, also when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ctgen.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "spcframe.h"
#include "spckit_cfg.h"

namespace spckit {

namespace fs = std::filesystem;

enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_FLT, T_MSG, T_LNG, T_MBX, T_IMBX };
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

// The SPC task's global objects as the plant configures them.
constexpr uint32_t GO_DATAMBX = 60, GO_DATATRIG = 61, GO_GRPHMBX = 62, GO_GRCVMBX = 44, GO_DRCVMBX = 45,
                   GO_GMBX = 43;
inline const std::vector<std::pair<uint32_t, uint32_t>>& spc_globals() {
  static const std::vector<std::pair<uint32_t, uint32_t>> g = {
      {GO_DATAMBX, tag(T_MBX, 1)},  {GO_DATATRIG, tag(T_FLT, 15)}, {GO_GRPHMBX, tag(T_IMBX, 0)},
      {GO_GRCVMBX, tag(T_IMBX, 1)}, {GO_DRCVMBX, tag(T_IMBX, 2)},  {GO_GMBX, tag(T_IMBX, 3)}};
  return g;
}

inline std::string home() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }
inline std::string qualtrend() { return std::string(KV_BIN_DIR) + "/qualtrend"; }

// One record of the domain table: name and parent (empty: the root).
using DomainRow = std::pair<std::string, std::string>;

// One entry of the object table: lookup name, declared dimensions ("" or "[4]"), tag.
struct ObjectRow {
  std::string name;
  std::string dims;
  uint32_t tag;
};

class Plant {
 public:
  Plant() {
    if (!app_.ok()) ADD_FAILURE() << app_.error();
    peer_ = app_.register_task("PEER", "SPC test peer", "D1", "U1");
    EXPECT_GE(peer_, 0);
    app_.define_task("U1", "D1", "spcdata", "", tag(T_STAT, 0), tag(T_TEXT, 0));
    app_.define_task("U1", "D1", "spcgraph", "", tag(T_STAT, 1), tag(T_TEXT, 1));
    app_.define_task("U2", "D2", "spcgraph", "", tag(T_STAT, 2), tag(T_TEXT, 2));
    write_globals("D1");
    write_globals("D2");
    // A data task with no applications configured: spcapp without definitions; a graph task with
    // no charts: spcgraph without definitions.
    write_spc(spcapp({}), "spcapp", "D1");
    write_spc(spcapp({}), "spcapp", "D2");
    write_spc(spcgraph({}), "spcgraph", "D1");
    write_spc(spcgraph({}), "spcgraph", "D2");
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  bool ok() const { return app_.ok() && peer_ >= 0; }
  // One more task entry (user, domain, name) with its status and message tags.
  int define_task(const std::string& user, const std::string& domain, const std::string& task, uint32_t stat,
                  uint32_t text) {
    return app_.define_task(user, domain, task, "", stat, text);
  }
  // One more task of the test process (a second graphics run-time, say): its id, or a negative code.
  int16_t register_task(const std::string& task, const std::string& domain, const std::string& user) {
    return int16_t(app_.register_task(task, "SPC test task", domain, user));
  }
  const std::string& name() const { return app_.name(); }
  const std::string& dir() const { return app_.app_dir(); }
  int16_t peer() const { return int16_t(peer_); }

  // The environment of a task of user and domain.
  std::map<std::string, std::string> env(const std::string& user = "U1", const std::string& domain = "D1") const {
    return app_.env(user, domain, home());
  }
  // Puts that environment into the test process (for an SPC task context of its own).
  void apply_env(const std::string& user = "U1", const std::string& domain = "D1") const {
    kvkit::apply_env(env(user, domain));
  }

  // ct/domain.ct: by default D1 the root and D2 its child.
  void write_domains(const std::vector<DomainRow>& rows = {{"D1", ""}, {"D2", "D1"}}) const {
    ctgen::CtFile f(0x200);
    auto& t = f.table(1, "DOMAIN").fields("name:char[16] parent:char[16] rest:bytes[12]");
    for (const auto& [n, p] : rows) t.row({n, p});
    f.write(dir() + "/ct/domain.ct");
  }
  void write_ct(const ctgen::CtFile& f, const std::string& rel) const { f.write(dir() + "/" + rel); }
  // <domain>/ct/global.ct: the objects given (number, tag), by default the SPC task's, with
  // `extra` after them (an object given twice: the first wins).
  void write_globals(const std::string& domain, const std::vector<std::pair<uint32_t, uint32_t>>& objects = spc_globals(),
                     const std::vector<std::pair<uint32_t, uint32_t>>& extra = {}) const {
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "GLOBAL").fields("object:u32 tag:u32");
    for (const auto& [o, tg] : objects) t.row({o, tg});
    for (const auto& [o, tg] : extra) t.row({o, tg});
    std::string d;
    for (char c : domain) d += char(std::tolower(static_cast<unsigned char>(c)));
    f.write(dir() + "/" + d + "/ct/global.ct");
  }
  // An SPC configuration file (spckit_cfg.h): "spcplan" into ct/, "spcapp" into d1/ct/ (domain
  // directories are lower case on disk).
  void write_spc(const ctgen::CtFile& f, const std::string& file, const std::string& domain = "") const {
    std::string d;
    for (char c : domain) d += char(std::tolower(static_cast<unsigned char>(c)));
    f.write(dir() + "/" + (d.empty() ? "" : d + "/") + "ct/" + file + ".ct");
  }

  // ct/object.ct with the rows sorted by lookup name.
  void write_objects(std::vector<ObjectRow> rows) const {
    std::sort(rows.begin(), rows.end(), [](const ObjectRow& a, const ObjectRow& b) { return a.name < b.name; });
    ctgen::CtFile f(0x200);
    auto& t = f.table(0, "OBJECT").fields("name:char[32] rest:bytes[108] dims:char[26] tag:u32");
    for (const ObjectRow& r : rows) t.row({r.name, ctgen::Value(), r.dims, r.tag});
    f.write(dir() + "/ct/object.ct");
  }

  // The task's log directory, and the text of every trace file of a task code ("sd", "sg").
  std::string log_dir(const std::string& user = "U1", const std::string& domain = "D1") const {
    return dir() + "/" + name() + "/" + domain + "/" + user + "/log";
  }
  std::vector<std::string> trace_files(const std::string& code, const std::string& user = "U1",
                                       const std::string& domain = "D1") const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(log_dir(user, domain), ec))
      if (e.path().filename().string().rfind(code, 0) == 0) out.push_back(e.path().string());
    return out;
  }
  std::string trace(const std::string& code, const std::string& user = "U1", const std::string& domain = "D1") const {
    std::string all;
    for (const std::string& p : trace_files(code, user, domain)) all += kvkit::slurp(p);
    return all;
  }

  // ---- tags, through the peer task ----
  int read_int(uint32_t t) const { return kvkit::read_int(peer(), t); }
  double read_dbl(uint32_t t) const {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    kv_read(peer(), &t, 1, &v);
    return v.f;
  }
  std::string read_text(uint32_t t) const { return kvkit::read_text(peer(), t); }
  int write_int(uint32_t t, int value) const { return kvkit::write_int(peer(), t, value); }
  int write_text(uint32_t t, const std::string& text) const { return kvkit::write_text(peer(), t, text); }
  int write_dbl(uint32_t t, double value) const {
    KV_VALUE v;
    std::memset(&v, 0, sizeof v);
    v.f = value;
    return kv_write(peer(), &t, 1, &v);
  }

 private:
  static KVA_DEF plant_def() {
    KVA_DEF d;
    d.domains = {{"D1", ""}, {"D2", "D1"}};
    d.users = {{"U1", "D1"}, {"U2", "D2"}};
    d.types = {{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 200, 0}, {"DIG", KV_DIGITAL, 16, 0, 0},
               {"ANA", KV_ANALOG, 16, 0, 0},  {"FLT", KV_FLOAT, 16, 0, 0},      {"MSG", KV_MESSAGE, 16, 80, 0},
               {"LNG", KV_LONG, 16, 0, 0},    {"MBX", KV_MAILBOX, 8, 0, 0},      {"IMBX", KV_MAILBOX, 8, 0, 1}};
    return d;
  }

  kvkit::TestApp app_{"SPC", plant_def(), "spcplant"};
  int peer_ = -1;
};

// Qualtrend (or another program of the same command line) as a process of its own, killed and
// reaped at the end; a sanitizer report in its output fails the test.
class Task : public kvkit::Program {
 public:
  Task(const Plant& p, const std::vector<std::string>& args, const std::string& user = "U1",
       const std::string& domain = "D1", const std::string& program = qualtrend(),
       std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> av = {program};
    av.insert(av.end(), args.begin(), args.end());
    auto env = p.env(user, domain);
    for (auto& [k, v] : extra) env[k] = v;
    start(av, env);
  }
  ~Task() {
    kill_now();
    EXPECT_TRUE(kvkit::sanitizer_clean(output())) << output();
  }
};

// An SPC task context in the test process: the plant's environment put in, the message files
// loaded, the context created and registered under `name` (its task entry's tags). Everything is
// stopped, closed and freed at the end; declare it after its Plant.
class SpcTask {
 public:
  SpcTask(const Plant& p, const char* name = "spcdata", uint32_t procs = SPC_PROC_DATA, const char* code = "sd") {
    p.apply_env();
    spc_msg_init("qualtrend");
    if (spc_task_create(&t_, name, "SPC test task") != 0) {
      ADD_FAILURE() << "spc_task_create";
      return;
    }
    t_->procs = procs;
    std::snprintf(t_->code, sizeof t_->code, "%s", code);
    if (spc_task_start(t_) != 0) ADD_FAILURE() << "spc_task_start";
  }
  ~SpcTask() {
    spc_trace_close();
    spc_task_free(t_);
    spc_msg_free();
  }
  SpcTask(const SpcTask&) = delete;
  SpcTask& operator=(const SpcTask&) = delete;

  TASK_REC* get() const { return t_; }
  int16_t id() const { return t_ ? t_->task : -1; }

 private:
  TASK_REC* t_ = nullptr;
};

}  // namespace spckit
