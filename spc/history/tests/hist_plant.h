// Test plant of the SPC history: a Kvapp in a temporary directory with its own kernel
// application, Rowvault serving the alias "HIST" on an SQLite file of the Kvapp or on a database
// of the private PostgreSQL cluster, and client tasks in forked processes that run the history
// library with the SPC message texts loaded. Everything is removed at the end.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "histkit.h"
#include "kvapp.h"
#include "kvdbs.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "pgcluster.h"
#include "spchist.h"
#include "spcmsg.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace histplant {

// Under the address sanitizer: whether the child holds memory nobody points to (1), else 0.
#if defined(__SANITIZE_ADDRESS__)
inline int leaked() { return __lsan_do_recoverable_leak_check(); }
#else
inline int leaked() { return 0; }
#endif

using kvkit::Report;
using kvkit::Result;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL };
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }

enum Backend { SQLITE, POSTGRES };
inline const char* backend_name(Backend b) { return b == SQLITE ? "sqlite" : "postgres"; }

inline std::string home() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }

class Plant {
 public:
  explicit Plant(Backend b, const std::string& dbname = "") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    histkit::write_global_objects(app_.path("d1/ct/global.ct"), {{10u, tag(T_MBX, 0)}, {11u, tag(T_CTRL, 0)}});
    write_alias(b, dbname);
  }
  ~Plant() {
    for (auto& p : procs_) stop(*p);
  }
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  std::map<std::string, std::string> env() const { return app_.env("U1", "D1", home()); }

  // Starts one more Rowvault; the n-th serves request mailbox MBX:0 of instance n (both share the
  // alias). Only the first one's instance is used unless a test asks for more.
  bool start() {
    if (app_.define_task("U1", "D1", "ROWVAULT", "", tag(T_STAT, 0), tag(T_TEXT, 0)) < 0) return false;
    procs_.push_back(std::make_unique<kvkit::Program>());
    return procs_.back()->start({std::string(KV_BIN_DIR) + "/rowvault", "-L"}, env());
  }
  std::string output() { return procs_.empty() ? "" : procs_[0]->output(); }

 private:
  void write_alias(Backend b, const std::string& dbname) {
    histkit::Alias a;
    if (b == SQLITE) {
      a = histkit::sqlite_alias("HIST", app_.path("hist.db"));
    } else {
      kvpg::Cluster& cl = kvpg::Cluster::shared();
      std::string name = dbname.empty() ? "spch" + std::to_string(getpid()) + "_" + std::to_string(serial_++) : dbname;
      cl.exec("CREATE DATABASE " + name);
      a.name = "HIST";
      a.conn = "pg:" + cl.conninfo(name);
      a.user = kvpg::Cluster::superuser();
      a.pwd = "";
    }
    histkit::write_historian_config(app_.path("d1/ct/ro7hist.ct"), {a}, {tag(T_MBX, 0)});
  }
  void stop(kvkit::Program& p) {
    if (!p.running()) return;
    kvkit::in_child([&] {
      std::string err;
      return kva_signal(app_.name(), "U1", "ROWVAULT", 1, &err) < 0 ? 1 : 0;
    });
    p.wait_exit(5000);
    EXPECT_TRUE(kvkit::sanitizer_clean(p.output())) << p.output();
  }
  static KVA_DEF definition() {
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 120, 0},
                                {"MBX", KV_MAILBOX, 8, 0, 0}, {"CTRL", KV_ANALOG, 16, 0, 0}});
    d.prog_dir = home();
    return d;
  }
  static inline int serial_ = 0;

  kvkit::TestApp app_{"SPH", definition(), "spchist"};
  std::vector<std::unique_ptr<kvkit::Program>> procs_;
};

// A client task in a child process of its own on reply mailbox MBX:box, with one session on HIST
// and the SPC message texts.
class Client : public kvkit::TaskChild {
 public:
  Client(const Plant& p, const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn)
      : TaskChild(p.env(), task, "SPC history test", [&](int16_t id, Report& rep) {
          spc_msg_init("qualtrend");
          uint32_t hist = tag(T_MBX, 0), reply = tag(T_MBX, box);
          DBS_SESSLIST* l = dbs_new_sesslist();
          DBS_SESSION* s = dbs_attach_sesslist(l, "HIST", &hist, &reply, id);
          fn(s, rep);
          dbs_free_sesslist(l);
          spc_msg_free();
          rep.set("leaked", leaked());
        }) {}
  Result result(int limit_s = 120) { return ReportingChild::result(limit_s); }
};

inline std::string msg() { return spc_msg_buffer ? spc_msg_buffer : ""; }

// A test on each backend: its plant started before the test, and client tasks that run a body on
// one history session and report (every client must end and leak nothing).
class PlantTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override
  {
    plant_ = std::make_unique<Plant>(GetParam());
    ASSERT_TRUE(plant_->start());
  }
  // Runs the body in a client task and returns its report.
  Result run(const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn, int limit_s = 120)
  {
    Client c(*plant_, task, box, fn);
    Result r = c.result(limit_s);
    EXPECT_EQ(r["child"], "done") << plant_->output();
    EXPECT_EQ(r["leaked"], "0");
    return r;
  }
  std::unique_ptr<Plant> plant_;
};

}  // namespace histplant
