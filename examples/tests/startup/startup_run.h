// A program of the start-up tests as a process of its own: its standard output and standard error
// kept apart in files, its end waited for with a bound, killed and reaped when it outlives it. It
// dies with the thread that started it (so a test that dies leaves nothing behind): start it from
// a thread that outlives it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kvtestkit.h"

namespace startup_kit {

class Proc {
 public:
  Proc() = default;
  ~Proc() { kill_now(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  // Starts argv with the environment changes (a value "" unsets); the outputs go to `stem`.out
  // and `stem`.err.
  bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& stem) {
    out_path_ = stem + ".out";
    err_path_ = stem + ".err";
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) return false;
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      kvkit::exec_with(argv, env);
    }
    close(out);
    close(err);
    return pid_ > 0;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    poll_exit();
    return pid_ > 0;
  }
  // The exit code (128 + the signal that ended it), or -1 when it ran past ms (it is killed then).
  int wait_exit(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (poll_exit()) {
      if (std::chrono::steady_clock::now() > end) {
        kill_now();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }
  // Seconds from the start to the end (or to now).
  double seconds() const {
    auto to = pid_ > 0 ? std::chrono::steady_clock::now() : ended_;
    return std::chrono::duration<double>(to - started_).count();
  }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    code_ = -1;
  }
  std::string out() const { return kvkit::slurp(out_path_); }
  std::string err() const { return kvkit::slurp(err_path_); }

 private:
  // True while the process runs.
  bool poll_exit() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    ended_ = std::chrono::steady_clock::now();
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }

  pid_t pid_ = -1;
  int code_ = -1;
  std::string out_path_, err_path_;
  std::chrono::steady_clock::time_point started_, ended_;
};

// Runs fn(i) for i in [0, n) on up to `threads` threads at once.
template <class F>
void in_parallel(size_t n, unsigned threads, F fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < n;) fn(i);
    });
  for (std::thread& t : pool) t.join();
}

}  // namespace startup_kit
