// Test support for Shmtool: the test application, running the built program with bounded waits
// against the installation's message file, and comparing its output with golden files.
#pragma once
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvk_testing.h"  // App, Proc (a kernel task process), scrub, unique_name
#include "kvshm.h"

namespace sttest {

// Two users of one domain; an analog, a message (its values live in a heap segment), a mailbox
// per instance and a shared one.
inline KVA_DEF shm_def(const std::string& name) {
  KVA_DEF d;
  d.name = name;
  d.app_dir = "/tmp/kvapp-" + name;
  d.prog_dir = "/opt/korvane";
  d.domains = {{"PLANT", ""}};
  d.users = {{"OPER", "PLANT"}, {"MAINT", "PLANT"}};
  d.types = {
      {"LEVEL", KV_ANALOG, 4, 0, 0},   // type 1
      {"TEXT", KV_MESSAGE, 2, 40, 0},  // type 2
      {"INBOX", KV_MAILBOX, 2, 0, 1},  // type 3, one per instance
      {"SHARED", KV_MAILBOX, 1, 0, 0}, // type 4
  };
  d.maxvalsegs = 4;
  d.maxmbx = 4;
  d.nmbx = 1;
  return d;
}

struct Outcome {
  bool exited = false;  // ended by itself (not by a signal, not killed at the time limit)
  int status = -1;
  std::string out, err;
};

struct RunOpts {
  int timeout_ms = 20000;
  uid_t uid = uid_t(-1);  // run as this user and group when set
  gid_t gid = gid_t(-1);
  int out_fd = -1;        // standard output to this descriptor instead of a captured pipe
  std::string home;       // KVHOME; the repository's installation when empty
};

inline std::string shmtool_path() { return std::string(KV_BIN_DIR) + "/shmtool"; }
inline std::string kvhome() { return std::string(KV_SOURCE_DIR) + "/kvhome"; }

// Start shmtool; returns its pid, with its captured output pipes (or -1).
inline pid_t start_shmtool(const std::vector<std::string>& args, const RunOpts& o, int* out_rd, int* err_rd) {
  int op[2] = {-1, -1}, ep[2];
  if ((o.out_fd < 0 && pipe(op) < 0) || pipe(ep) < 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o.out_fd >= 0 ? o.out_fd : op[1], 1);
    dup2(ep[1], 2);
    for (int fd = 3; fd < 256; fd++) close(fd);
    setenv("KVHOME", o.home.empty() ? kvhome().c_str() : o.home.c_str(), 1);
    unsetenv("KVPATH");
    if (o.gid != gid_t(-1) && (setgroups(0, nullptr) < 0 || setgid(o.gid) < 0)) _exit(126);
    if (o.uid != uid_t(-1) && setuid(o.uid) < 0) _exit(126);
    std::vector<char*> av{const_cast<char*>("shmtool")};
    for (const std::string& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::string p = shmtool_path();
    execv(p.c_str(), av.data());
    _exit(127);
  }
  if (o.out_fd < 0) close(op[1]);
  close(ep[1]);
  *out_rd = op[0];
  *err_rd = ep[0];
  return pid;
}

// Read the output pipes until both end, then reap; killed at the time limit.
inline Outcome finish_shmtool(pid_t pid, int out_rd, int err_rd, int timeout_ms) {
  Outcome r;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int fds[2] = {out_rd, err_rd};
  std::string* bufs[2] = {&r.out, &r.err};
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2];
    int n = 0, map[2];
    for (int i = 0; i < 2; i++)
      if (fds[i] >= 0) p[n] = {fds[i], POLLIN, 0}, map[n++] = i;
    if (poll(p, nfds_t(n), left) <= 0) continue;
    for (int k = 0; k < n; k++) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char b[8192];
      ssize_t got = read(p[k].fd, b, sizeof b);
      if (got > 0) {
        bufs[map[k]]->append(b, size_t(got));
      } else {
        close(p[k].fd);
        fds[map[k]] = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  int st = 0;
  if (waitpid(pid, &st, killed ? 0 : 0) == pid && !killed && WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  }
  return r;
}

inline Outcome shmtool(const std::vector<std::string>& args, const RunOpts& o = {}) {
  int out_rd = -1, err_rd = -1;
  pid_t pid = start_shmtool(args, o, &out_rd, &err_rd);
  if (pid < 0) return Outcome{};
  return finish_shmtool(pid, out_rd, err_rd, o.timeout_ms);
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

inline bool has_line(const std::string& out, const std::string& l) {
  for (const std::string& x : lines(out))
    if (x == l) return true;
  return false;
}

// Lines that begin with prefix.
inline std::vector<std::string> grep(const std::string& out, const std::string& prefix) {
  std::vector<std::string> v;
  for (const std::string& l : lines(out))
    if (l.compare(0, prefix.size(), prefix) == 0) v.push_back(l);
  return v;
}

// Output with what differs from run to run replaced: the application's line (slot, name and
// directory), the name elsewhere, and the warnings other tests' applications may cause meanwhile
// (a section being created has no signature yet).
inline std::string normalise(const std::string& out, const std::string& name, int slot) {
  char appline[200];
  std::snprintf(appline, sizeof appline, "%3d: %-16.16s %s", slot, name.c_str(), ("/tmp/kvapp-" + name).c_str());
  std::string res;
  bool skip_sig = false;
  for (std::string l : lines(out)) {
    if (skip_sig && l.rfind("  signature expected", 0) == 0) {
      skip_sig = false;
      continue;
    }
    skip_sig = false;
    if (l.rfind("Slot ", 0) == 0) {
      skip_sig = true;
      continue;
    }
    if (l == appline) l = "{APPLINE}";
    // A segment line's second column is the creating process's descriptor of the segment.
    if (l.size() > 22 && l.compare(3, 6, "      ") == 0 && std::isdigit(static_cast<unsigned char>(l[2])) &&
        l.compare(21, 2, "0x") == 0)
      l = l.substr(0, 9) + "fd          " + l.substr(21);
    for (size_t at; (at = l.find(name)) != std::string::npos;) l.replace(at, name.size(), "{APP}");
    res += l + "\n";
  }
  return res;
}

// Compare with the golden file (KV_UPDATE_GOLDEN=1 writes it instead).
inline void expect_golden(const std::string& actual, const std::string& file) {
  std::string path = std::string(KV_TEST_SOURCE_DIR) + "/tests/golden/" + file;
  if (std::getenv("KV_UPDATE_GOLDEN")) {
    std::ofstream(path) << actual;
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> want = lines(ss.str()), got = lines(actual);
  for (size_t i = 0; i < std::max(want.size(), got.size()); i++) {
    std::string w = i < want.size() ? want[i] : "<end>", g = i < got.size() ? got[i] : "<end>";
    if (w != g) {
      ADD_FAILURE() << file << " line " << i + 1 << ":\n  want: [" << w << "]\n  got:  [" << g << "]\nwhole output:\n" << actual;
      return;
    }
  }
}

}  // namespace sttest
