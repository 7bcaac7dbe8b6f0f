// The test Kvapp of the driver support library: a kernel application with status, message and
// value tags, the test driver kvdrvtask started through `kvkern task`, and its output read with
// bounded waits.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace dlt {

enum { T_STAT = 1, T_TEXT, T_DG, T_AN, T_NEW };
inline uint32_t tag(int type, int elem = 0) { return uint32_t(type) | (uint32_t(elem) << 16); }
inline std::string tag_text(int type, int elem = 0) { return std::to_string(type) + ":" + std::to_string(elem); }

inline std::string bin(const std::string& p) { return std::string(KV_BIN_DIR) + "/" + p; }
inline std::string test_bin(const std::string& p) { return std::string(KV_TEST_BIN_DIR) + "/" + p; }

struct Names {
  std::string domain = "D1", user = "U1", app_dir;  // app_dir: relative to the temporary directory
};

inline KVA_DEF def(const Names& n) {
  KVA_DEF d = kvkit::app_def({{"STAT", KV_ANALOG, 8, 0, 0},
                              {"TEXT", KV_MESSAGE, 8, 200, 0},
                              {"DG", KV_DIGITAL, 8, 0, 0},
                              {"AN", KV_ANALOG, 16, 0, 0},
                              {"NEW", KV_ANALOG, 64, 0, 0}},
                             n.domain, n.user);
  d.app_dir = n.app_dir;
  return d;
}

class Plant {
 public:
  explicit Plant(const Names& n = {}) : names_(n), app_("KDL", def(n), "kvdrv") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("TESTER", "driver library test", n.domain, n.user));
    EXPECT_GE(me_, 0);
  }
  ~Plant() {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  const std::string& name() const { return app_.name(); }
  const kvkit::TestApp& app() const { return app_; }
  int16_t me() const { return me_; }

  // The test driver started as `task` through kvkern task, with start arguments `args`.
  bool start(kvkit::Program& p, const std::string& task, const std::string& args, std::vector<std::string> prog_args) {
    std::vector<std::string> a = {bin("kvkern"), "task", name(), names_.user, task, "-d", names_.domain, "-a", args,
                                  "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--", test_bin("kvdrvtask"), task};
    a.insert(a.end(), prog_args.begin(), prog_args.end());
    auto env = app_.env(names_.user, names_.domain, app_.dir());
    env["KVDRV_SECOND_MS"] = "50";
    env["TZ"] = "";
    return p.start(a, env);
  }

  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  std::string text() { return kvkit::read_text(me_, tag(T_TEXT, 0)); }
  int write(uint32_t t, int v) { return kvkit::write_int(me_, t, v, true); }

  // A console command (kvkern) run to its end; its exit code.
  int kvkern(std::vector<std::string> args) {
    kvkit::Program k;
    args.insert(args.begin(), bin("kvkern"));
    if (!k.start(args)) return -1;
    return k.wait_exit(20000);
  }
  int signal(const std::string& task, int sig) {
    return kvkern({"signal", name(), names_.user, task, std::to_string(sig)});
  }
  std::string log_path(const std::string& file) const {
    auto low = [](std::string s) {
      for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    return app_.app_dir() + "/" + low(name()) + "/" + low(names_.domain) + "/" + low(names_.user) + "/log/" + file;
  }

 private:
  Names names_;
  kvkit::TestApp app_;
  int16_t me_ = -1;
};

// Reads a program's output past a mark: each expected part must come after the one before.
class Reader {
 public:
  explicit Reader(kvkit::Program& p) : p_(p) {}
  // skipped: the output between the mark and the part.
  bool next(const std::string& part, int ms = 10000, std::string* skipped = nullptr) {
    size_t at = std::string::npos;
    bool ok = kvkit::eventually([&] {
      at = p_.output().find(part, from_);
      return at != std::string::npos;
    }, ms);
    if (ok && skipped) *skipped = p_.output().substr(from_, at - from_);
    if (ok) from_ = at + part.size();
    return ok;
  }
  std::string rest() { return p_.output().substr(from_); }

 private:
  kvkit::Program& p_;
  size_t from_ = 0;
};

}  // namespace dlt
