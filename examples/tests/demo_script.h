// The demo's run script as the tests run it: a process group of its own whose output is
// collected, Ctrl-C as a terminal sends it, the numbers it prints, and the processes of its
// application that are left.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace demo {

using Clock = std::chrono::steady_clock;

inline const std::string kScript = std::string(KV_SOURCE_DIR) + "/examples/run-demo.sh";
inline const std::string kBuild = std::string(KV_BIN_DIR) + "/..";

// The run script as a process group of its own, its output (standard output and error) collected.
class Demo {
 public:
  Demo(const std::string& db, int seconds, const std::string& name, const std::string& dir,
       const std::map<std::string, std::string>& more = {})
  {
    int out[2];
    if (pipe(out) < 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      setenv("DEMO_SECONDS", std::to_string(seconds).c_str(), 1);
      setenv("DEMO_PERIOD_MS", "40", 1);
      setenv("DEMO_NAME", name.c_str(), 1);
      setenv("DEMO_DIR", dir.c_str(), 1);
      for (const auto& [k, v] : more)
        setenv(k.c_str(), v.c_str(), 1);
      execl("/bin/bash", "bash", kScript.c_str(), kBuild.c_str(), db.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
    close(out[1]);
    from_ = out[0];
  }
  ~Demo()
  {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0)
      close(from_);
  }

  // Reads output until pred(output) holds (true) or ms have passed.
  template <class P>
  bool wait_for(P pred, int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (pred(out_))
        return true;
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !read_some(left))
        return pred(out_);
    }
  }

  // The exit code after the script has ended (within ms), or -1.
  int wait_exit(int ms)
  {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (read_some(int(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()))))
      if (Clock::now() > end)
        break;
    int st = 0;
    for (;;) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (Clock::now() > end)
        return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Ctrl-C as a terminal sends it: to every process of the foreground group.
  void interrupt() { ::kill(-pid_, SIGINT); }

  const std::string& output() const { return out_; }

 private:
  bool read_some(int ms)
  {
    if (from_ < 0)
      return false;
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
      return true;
    char b[4096];
    ssize_t n = read(from_, b, sizeof b);
    if (n <= 0) {
      close(from_);
      from_ = -1;
      return false;
    }
    out_.append(b, size_t(n));
    return true;
  }

  pid_t pid_ = -1;
  int from_ = -1;
  std::string out_;
};

// The number written right after the last occurrence of `label` (blanks skipped), or -1.
inline long number_after(const std::string& text, const std::string& label)
{
  size_t at = text.rfind(label);
  if (at == std::string::npos)
    return -1;
  at += label.size();
  while (at < text.size() && text[at] == ' ')
    at++;
  if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
    return -1;
  return std::atol(text.c_str() + at);
}

// Processes whose environment names the application (every task the script started has it).
inline std::vector<int> processes_of(const std::string& app)
{
  std::vector<int> found;
  std::string want = "KVNAME=" + app;
  DIR* d = opendir("/proc");
  if (!d)
    return found;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0)
      continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::stringstream ss(env);
    for (std::string v; std::getline(ss, v, '\0');)
      if (v == want)
        found.push_back(pid);
  }
  closedir(d);
  return found;
}

}  // namespace demo
