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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ctgen.h"
#include "dbs_plant.h"
#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"

namespace rvplant {

namespace fs = std::filesystem;
using dbsplant::Report;
using dbsplant::Result;

enum { T_STAT = 1, T_TEXT, T_MBX, T_CTRL };
inline uint32_t tag(int type, int elem) { return uint32_t(type) | (uint32_t(elem) << 16); }
constexpr uint32_t NOTAG = 0x0000FFFFu;

inline std::string rowvault_bin() { return std::string(KV_BIN_DIR) + "/rowvault"; }
inline bool have_rowvault() { return access(rowvault_bin().c_str(), X_OK) == 0; }

using kvkit::in_child;

class RvPlant {
 public:
  RvPlant() {
    name_ = kvkit::unique_name("DRV");
    std::string tmpl = (fs::temp_directory_path() / "rvdbs-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    home_ = std::string(KV_SOURCE_DIR) + "/kvhome";
    ctgen::CtFile glob(0x200);
    glob.table(0, "GLOBAL").fields("object:u32 tag:u32").row({10u, tag(T_MBX, 0)}).row({11u, tag(T_CTRL, 0)});
    glob.write(dir_ + "/d1/ct/global.ct");
    ctgen::CtFile cfg;
    auto& a = cfg.table(0, "ALIASES");
    a.header("instance:i16=0");
    a.fields("user_tag:u32 pwd_tag:u32 conn_tag:u32 ctrl_tag:u32 status_tag:u32 msg_tag:u32 name:char[32] "
             "user:char[32] pwd:char[32] conn:char[136]");
    a.row({NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, NOTAG, "HIST", "historian", "", dir_ + "/hist.db"});
    auto& m = cfg.table(1, "MAILBOXES");
    m.header("instance:i16=0");
    m.fields("tag:u32");
    m.row({tag(T_MBX, 0)});
    cfg.write(dir_ + "/d1/ct/ro7hist.ct");
    KVA_DEF d;
    d.name = name_;
    d.app_dir = dir_;
    d.prog_dir = home_;
    d.domains = {{"D1", ""}};
    d.users = {{"U1", "D1"}};
    d.types = {{"STAT", KV_ANALOG, 16, 0, 0}, {"TEXT", KV_MESSAGE, 16, 120, 0}, {"MBX", KV_MAILBOX, 8, 0, 0},
               {"CTRL", KV_ANALOG, 16, 0, 0}};
    std::string err;
    slot_ = kvkit::create_app(d, &err);
    EXPECT_GE(slot_, 0) << err;
  }
  ~RvPlant() {
    stop();
    kvkit::scrub(name_, slot_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  RvPlant(const RvPlant&) = delete;
  RvPlant& operator=(const RvPlant&) = delete;

  bool ok() const { return slot_ >= 0; }

  void env(const char* user = "U1") const {
    setenv("KVNAME", name_.c_str(), 1);
    setenv("KVAPP", dir_.c_str(), 1);
    setenv("KVUSER", user, 1);
    setenv("KVDOMAIN", "D1", 1);
    setenv("KVHOME", home_.c_str(), 1);
    unsetenv("KVPATH");
  }

  // Starts Rowvault; true once the process runs (its first requests wait in the mailbox).
  bool start() {
    int slot = in_child([&] {
      std::string err;
      int id = kva_define_task(name_, "U1", "D1", "ROWVAULT", "", tag(T_STAT, 0), tag(T_TEXT, 0), &err);
      return id < 0 ? -1 : 0;
    });
    if (slot < 0) return false;
    int out[2];
    if (pipe(out) < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      env();
      std::string bin = rowvault_bin();
      execl(bin.c_str(), bin.c_str(), "-L", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    from_ = out[0];
    fcntl(from_, F_SETFL, O_NONBLOCK);
    return pid_ > 0;
  }

  // What Rowvault wrote so far.
  std::string output() {
    char b[4096];
    ssize_t k;
    while (from_ >= 0 && (k = read(from_, b, sizeof b)) > 0) out_.append(b, size_t(k));
    return out_;
  }

  void stop() {
    if (pid_ <= 0) return;
    in_child([&] {
      std::string err;
      return kva_signal(name_, "U1", "ROWVAULT", 1, &err) < 0 ? 1 : 0;
    });
    int st = 0;
    for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) != pid_; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid_, &st, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    output();
    if (from_ >= 0) close(from_);
    from_ = -1;
    EXPECT_EQ(out_.find("Sanitizer"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("runtime error"), std::string::npos) << out_;
  }

 private:
  std::string name_, dir_, home_, out_;
  int slot_ = -1;
  pid_t pid_ = -1;
  int from_ = -1;
};

// A client task in a child process of its own, on reply mailbox MBX:box.
class RvClient : public kvkit::ReportingChild {
 public:
  RvClient(const RvPlant& p, const std::string& task, int box, std::function<void(DBS_SESSION*, Report&)> fn)
      : ReportingChild([&](Report& rep) {
          p.env();
          int id = kv_register_task(task.c_str(), "database client test");
          if (id < 0) {
            rep.set("register", id);
            return;
          }
          uint32_t hist = tag(T_MBX, 0), reply = tag(T_MBX, box);
          DBS_SESSLIST* l = dbs_new_sesslist();
          DBS_SESSION* s = dbs_attach_sesslist(l, "HIST", &hist, &reply, int16_t(id));
          fn(s, rep);
          dbs_free_sesslist(l);
          rep.set("leaked", dbsplant::leaked());
          rep.set("child", "done");
          kv_exit_task(int16_t(id));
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
