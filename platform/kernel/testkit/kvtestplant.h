// What the test plants of every directory build alike on top of the test kit: bounded waits for a
// condition, files read whole (kvtestenv.h), a Kvapp directory with a kernel application of its
// own (tasks of the test process registered in it, everything removed at the end, also when a
// test fails), task entries defined from a child process, the environment a task of it starts
// with, tag values read and written by their kind, and the check of a program's output for
// sanitizer reports.
//
// Nothing here asserts: results come back as values, so that a test states what it expects and
// a benchmark can stop with its own message.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvapp.h"
#include "kvkernel.h"
#include "kvtestenv.h"
#include "kvtestkit.h"

namespace kvkit {

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits until pred() holds or ms have passed, looking again every step; returns pred().
template <class P>
bool eventually_every(P pred, int ms, std::chrono::microseconds step) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The same, looking again every step_ms.
template <class P>
bool eventually(P pred, int ms = 5000, int step_ms = 5) {
  return eventually_every(pred, ms, std::chrono::milliseconds(step_ms));
}

// The lines of the text that hold the part.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// The program's output holds no sanitizer report.
inline bool sanitizer_clean(const std::string& output) {
  return output.find("Sanitizer") == std::string::npos && output.find("runtime error") == std::string::npos;
}

// The environment of a task of application `name` whose Kvapp is `app_dir` (KVPATH unset).
inline std::map<std::string, std::string> task_env(const std::string& name, const std::string& app_dir,
                                                   const std::string& user, const std::string& domain,
                                                   const std::string& home) {
  return {{"KVNAME", name}, {"KVAPP", app_dir}, {"KVUSER", user}, {"KVDOMAIN", domain}, {"KVHOME", home}, {"KVPATH", ""}};
}

// The definition of an application of one domain with one user in it.
inline KVA_DEF app_def(std::vector<KVA_TYPE> types, const std::string& domain = "D1", const std::string& user = "U1") {
  KVA_DEF d;
  d.domains = {{domain, ""}};
  d.users = {{user, domain}};
  d.types = std::move(types);
  return d;
}

// A Kvapp in a temporary directory with a kernel application of a unique name. The definition
// gives the domains, users and types; the name is filled in, the Kvapp directory is the temporary
// directory and the installation directory the Kvapp's. A relative `def.app_dir` or
// `def.prog_dir` places that directory below the temporary one; an absolute one stays.
class TestApp {
 public:
  TestApp(const std::string& prefix, KVA_DEF def, const std::string& stem = "kvapp") : tmp_(stem) {
    name_ = unique_name(prefix);
    app_dir_ = def.app_dir.empty() ? tmp_.path : def.app_dir[0] == '/' ? def.app_dir : tmp_.path + "/" + def.app_dir;
    if (tmp_.path.empty()) {
      err_ = "no temporary directory";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(app_dir_, ec);
    def.name = name_;
    def.app_dir = app_dir_;
    if (def.prog_dir.empty()) def.prog_dir = app_dir_;
    else if (def.prog_dir[0] != '/') def.prog_dir = tmp_.path + "/" + def.prog_dir;
    slot_ = create_app(def, &err_);
  }
  ~TestApp() { remove(); }
  // Exits the tasks and removes the kernel application with every object it made (the directory
  // goes at the end).
  void remove() {
    for (int16_t t : tasks_) kv_exit_task(t);
    tasks_.clear();
    if (!removed_) scrub(name_, slot_);
    removed_ = true;
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  bool ok() const { return slot_ >= 0; }
  const std::string& error() const { return err_; }
  const std::string& name() const { return name_; }
  int slot() const { return slot_; }
  // The temporary directory, and the Kvapp directory (the same unless placed below it).
  const std::string& dir() const { return tmp_.path; }
  const std::string& app_dir() const { return app_dir_; }
  std::string path(const std::string& rel) const { return app_dir_ + "/" + rel; }

  // Registers the test process as a task (exited at the end); its id, or a negative code.
  int register_task(const std::string& task, const std::string& desc, const std::string& domain,
                    const std::string& user) {
    int id = kv_register_task_in(task.c_str(), desc.c_str(), name_.c_str(), domain.c_str(), user.c_str());
    if (id >= 0) tasks_.push_back(int16_t(id));
    return id;
  }

  // Defines a task entry (start text, status and message tags) from a child process, since the
  // application calls detach their caller; the entry's slot in instance 0 (the low byte of its
  // id), or -1.
  int define_task(const std::string& user, const std::string& domain, const std::string& task,
                  const std::string& start_text, uint32_t status, uint32_t msg) const {
    return in_child([&] {
      std::string err;
      int id = kva_define_task(name_, user, domain, task, start_text, status, msg, &err);
      return id < 0 ? -1 : id & 0xFF;
    });
  }

  std::map<std::string, std::string> env(const std::string& user, const std::string& domain,
                                         const std::string& home) const {
    return task_env(name_, app_dir_, user, domain, home);
  }

 private:
  TempDir tmp_;
  std::string name_, app_dir_, err_;
  int slot_ = -1;
  bool removed_ = false;
  std::vector<int16_t> tasks_;
};

// A task of an application in a child process of its own: with the environment put in, it
// registers as `task`, runs fn (its task id, the report) and reports "child=done" after it, or
// "register=<code>" when it could not register. See ReportingChild for the result.
class TaskChild : public ReportingChild {
 public:
  TaskChild(const std::map<std::string, std::string>& env, const std::string& task, const std::string& desc,
            const std::function<void(int16_t, Report&)>& fn)
      : ReportingChild([&](Report& rep) {
          apply_env(env);
          int id = kv_register_task(task.c_str(), desc.c_str());
          if (id < 0) {
            rep.set("register", id);
            return;
          }
          fn(int16_t(id), rep);
          rep.set("child", "done");
          kv_exit_task(int16_t(id));
        }) {}
};

// ---- tag values as a task reads and writes them ----

inline uint16_t tag_kind(uint32_t t) {
  uint16_t kind = 0;
  kv_get_tag_info(&t, 1, &kind, nullptr);
  return kind;
}

// A digital, analog or long tag's value (a float's truncated), or `failed`.
inline int read_int(int16_t task, uint32_t t, int failed = -9999) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  if (kv_read(task, &t, 1, &v) != 0) return failed;
  switch (tag_kind(t)) {
    case KV_LONG: return v.l;
    case KV_FLOAT: return int(v.f);
    default: return v.i;
  }
}

// A message tag's text (at most 255 characters), or "<unreadable N>" with the task's error.
inline std::string read_text(int16_t task, uint32_t t) {
  char buf[256] = "";
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = buf;
  v.msg.size = sizeof buf - 1;
  if (kv_read(task, &t, 1, &v) != 0) return "<unreadable " + std::to_string(kv_get_errno(task)) + ">";
  size_t n = v.msg.len < sizeof buf - 1 ? v.msg.len : sizeof buf - 1;
  return std::string(buf, strnlen(buf, n));
}

// Writes a number by the tag's kind (forced: a change even when the value stays); the result.
inline int write_int(int16_t task, uint32_t t, int value, bool forced = false) {
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  switch (tag_kind(t)) {
    case KV_LONG: v.l = value; break;
    case KV_FLOAT: v.f = value; break;
    default: v.i = int16_t(value);
  }
  return forced ? kv_forced_write(task, &t, 1, &v) : kv_write(task, &t, 1, &v);
}

inline int write_text(int16_t task, uint32_t t, const std::string& text, bool forced = false) {
  std::string copy = text;
  KV_VALUE v;
  std::memset(&v, 0, sizeof v);
  v.msg.text = copy.data();
  v.msg.size = uint16_t(copy.size() + 1);
  v.msg.len = uint16_t(copy.size());
  return forced ? kv_forced_write(task, &t, 1, &v) : kv_write(task, &t, 1, &v);
}

// Whether task `other` has taken every change of the tags that `task` made.
inline bool taken(int16_t task, int16_t other, std::vector<uint32_t> tags) {
  std::vector<uint16_t> pending(tags.size(), 1);
  if (kv_test_chng(task, other, tags.data(), int(tags.size()), pending.data()) != 0) return false;
  for (uint16_t p : pending)
    if (p) return false;
  return true;
}

}  // namespace kvkit
