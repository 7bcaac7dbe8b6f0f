// kvui_tmux.h: a private tmux server for the tests that drive a dialog program in a terminal as a
// user would: sessions of a fixed size, keys sent, screens captured, bounded waits; the server is
// killed at the end whatever happens.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kvtestkit.h"

namespace kvuitmux {

template <class F>
bool wait_until(F f, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

inline bool have_tmux() { return access("/usr/bin/tmux", X_OK) == 0; }

class Tmux {
 public:
  explicit Tmux(const std::string& name) : sock_(name + std::to_string(getpid())) {}
  ~Tmux() { run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{"/usr/bin/tmux", "-L", sock_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    kvkit::Program p;
    if (!p.start(argv, {{"TMUX", ""}})) return -1;
    int rc = p.wait_exit(10000);
    if (out) *out = p.output();
    return rc;
  }
  // A detached session "s" of cols x rows running the shell command in directory dir.
  int start(const std::string& cmd, int cols, int rows, const std::string& dir = "/") {
    return run({"new-session", "-d", "-s", "s", "-x", std::to_string(cols), "-y", std::to_string(rows), "-c", dir, cmd});
  }
  std::string screen() {
    std::string s;
    run({"capture-pane", "-p", "-t", "s"}, &s);
    return s;
  }
  // The screen as its lines, to compare two screens line by line.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string s = screen();
    for (size_t at = 0; at < s.size();) {
      size_t nl = s.find('\n', at);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  void keys(const std::vector<std::string>& k) {
    std::vector<std::string> a{"send-keys", "-t", "s"};
    a.insert(a.end(), k.begin(), k.end());
    run(a);
  }
  void text(const std::string& t) { run({"send-keys", "-t", "s", "-l", t}); }
  bool shows(const std::string& text, int ms = 15000) {
    return wait_until([&] { return screen().find(text) != std::string::npos; }, ms);
  }
  bool gone(const std::string& text, int ms = 15000) {
    return wait_until([&] { return screen().find(text) == std::string::npos; }, ms);
  }
  bool ended(int ms = 15000) {
    return wait_until([&] { return run({"has-session", "-t", "s"}) != 0; }, ms);
  }
  std::string flag(const char* f) {
    std::string s;
    run({"display", "-p", "-t", "s", f}, &s);
    return s;
  }

 private:
  std::string sock_;
};

}  // namespace kvuitmux
