// A local user of the test's own, for tests of what another local user can do to root's servers:
// made with useradd (no home, no login) when the test starts, removed with userdel at its end. The
// password files are locked by every useradd of the machine, so a busy moment is waited out.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kvtestkit.h"

namespace kvkit {

class LocalUser {
 public:
  LocalUser() {
    static std::atomic<int> made{0};
    if (geteuid() != 0) {
      why_ = "needs root to make a second local user";
      return;
    }
    name_ = "kvt" + std::to_string(getpid()) + "x" + std::to_string(made++);
    std::string out;
    if (!run({"/usr/sbin/useradd", "-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", name_}, &out)) {
      why_ = "useradd " + name_ + " failed: " + out;
      name_.clear();
      return;
    }
    passwd* pw = getpwnam(name_.c_str());
    if (!pw) {
      why_ = "useradd made no user " + name_;
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~LocalUser() {
    if (!name_.empty()) run({"/usr/sbin/userdel", name_}, nullptr);
  }
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Writes a new file (never one that is there) as this user, from a child process of its own.
  bool write_new_file(const std::string& path, const std::string& text) const {
    if (!ok()) return false;
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) _exit(3);
      bool all = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      _exit(::close(fd) == 0 && all ? 0 : 4);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }

 private:
  // Runs the tool again while another one holds the password files (exit code 1 or 10), at most 30 s.
  static bool run(const std::vector<std::string>& argv, std::string* out) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int wait_ms = 10;; wait_ms = wait_ms < 500 ? wait_ms * 2 : 500) {
      Program p;
      if (!p.start(argv)) return false;
      int rc = p.wait_exit(30000);
      if (out) *out = p.output();
      if (rc == 0) return true;
      if ((rc != 1 && rc != 10) || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    }
  }
  std::string name_, why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace kvkit
