// Test plant of the database client library on the real historian: a Kvapp in a temporary
// directory with its own kernel application, Rowvault as a process of its own serving one alias on
// an SQLite database file of the Kvapp, and client tasks in forked processes. Everything is
// removed at the end, also when a test fails.
//
// Kernel application: domain D1, user U1; data types STAT (Rowvault's status tag), TEXT (its
// message tag), MBX (8 mailboxes: 0 the historian's request mailbox, 1..7 the clients' reply
// mailboxes), CTRL (the minute tag). Global objects of D1: 10 the request mailbox, 11 the minute
// tag.
#pragma once

#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dbs_plant.h"
#include "histkit.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace rvplant {

using dbsplant::Report;
using dbsplant::Result;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL };
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
using histkit::NOTAG;

inline std::string rowvault_bin() { return std::string(KV_BIN_DIR) + "/rowvault"; }
inline bool have_rowvault() { return access(rowvault_bin().c_str(), X_OK) == 0; }

using kvkit::in_child;

class RvPlant {
 public:
  RvPlant() {
    EXPECT_TRUE(app_.ok()) << app_.error();
    histkit::write_global_objects(app_.path("d1/ct/global.ct"), {{10u, tag(T_MBX, 0)}, {11u, tag(T_CTRL, 0)}});
    histkit::write_historian_config(app_.path("d1/ct/ro7hist.ct"), {histkit::sqlite_alias("HIST", app_.path("hist.db"))},
                                    {tag(T_MBX, 0)});
  }
  ~RvPlant() { stop(); }
  RvPlant(const RvPlant&) = delete;
  RvPlant& operator=(const RvPlant&) = delete;

  bool ok() const { return app_.ok(); }

  std::map<std::string, std::string> env_of(const char* user = "U1") const { return app_.env(user, "D1", home()); }
  // Sets the environment of a task of this plant (in a child process).
  void env(const char* user = "U1") const { kvkit::apply_env(env_of(user)); }

  // Starts Rowvault; true once the process runs (its first requests wait in the mailbox).
  bool start() {
    if (app_.define_task("U1", "D1", "ROWVAULT", "", tag(T_STAT, 0), tag(T_TEXT, 0)) < 0) return false;
    return proc_.start({rowvault_bin(), "-L"}, env_of());
  }

  // What Rowvault wrote so far.
  std::string output() { return proc_.output(); }

  // Asks Rowvault to stop (signal 1) and waits for it (killed after 5 s); a sanitizer report in
  // its output fails the test.
  void stop() {
    if (!proc_.running()) return;
    in_child([&] {
      std::string err;
      return kva_signal(app_.name(), "U1", "ROWVAULT", 1, &err) < 0 ? 1 : 0;
    });
    proc_.wait_exit(5000);
    EXPECT_TRUE(kvkit::sanitizer_clean(proc_.output())) << proc_.output();
  }

 private:
  static std::string home() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }
  static KVA_DEF definition() {
    KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 120, 0},
                                {"MBX", KV_MAILBOX, 8, 0, 0}, {"CTRL", KV_ANALOG, 16, 0, 0}});
    d.prog_dir = home();
    return d;
  }

  kvkit::TestApp app_{"DRV", definition(), "rvdbs"};
  kvkit::Program proc_;
};

// A client task in a child process of its own, on reply mailbox MBX:box.
class RvClient : public kvkit::TaskChild {
 public:
  RvClient(const RvPlant& p, const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn)
      : TaskChild(p.env_of(), task, "database client test", [&](int16_t id, Report& rep) {
          uint32_t hist = tag(T_MBX, 0), reply = tag(T_MBX, box);
          DBS_SESSLIST* l = dbs_new_sesslist();
          DBS_SESSION* s = dbs_attach_sesslist(l, "HIST", &hist, &reply, id);
          fn(s, rep);
          dbs_free_sesslist(l);
          rep.set("leaked", dbsplant::leaked());
        }) {}
  Result result(int limit_s = 90) { return ReportingChild::result(limit_s); }
};

// The first request of those the library needs that this Rowvault answers with "not supported"
// (16), or "" when it serves them all.
inline std::string unserved(const RvPlant& p) {
  RvClient c(p, "DBPROBE", 7, [](DBS_SESSION* s, Report& rep) {
    std::string none;
    auto served = [&](const char* what, int rc) {
      if (none.empty() && rc != 0 && dbs_get_errcode() == -HSNOTSUPPORTED) none = what;
    };
    HS_DA* da = nullptr;
    served("DESC", dbs_describe_table(s, "NO_SUCH_TABLE", &da));
    dbs_free_cols(da, 1);
    uint32_t v = 0;
    served("SUID", dbs_setup_sid(s, "PROBE", "PROBE", 0, 1));
    served("RDID", dbs_read_sid(s, "PROBE", "PROBE", &v));
    served("NXID", dbs_reserve_sid(s, "PROBE", "PROBE", &v));
    served("DSQL/EXEC/FTCH", dbs_list_sids(s, "PROBE", nullptr, nullptr, nullptr));
    dbs_drop_sid(s, "PROBE", nullptr);
    rep.set("unserved", none);
  });
  Result r = c.result();
  if (r["child"] != "done") return "any request (the probe " + r["child"] + ")";
  return r["unserved"];
}

}  // namespace rvplant
