// kvui_winlist.cpp: the session's list of top-level windows (kvui_winlist.h).
#include "kvui_winlist.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Keeps one small file per window in a directory of the user's and carries front requests between
// processes by signal. A writer stores its process's start time and the title; a reader compares
// that start time with /proc to tell live entries from leftovers, which it deletes. An arriving
// SIGUSR2 only raises an atomic counter, and the receiving program takes the requests off it one
// by one.
std::atomic<int> g_requests{0};
std::mutex g_mu;
// Changed under g_mu. Serials start at 1, as the reader skips entries whose serial is not
// positive.
int g_serial = 0;

void on_front(int) { g_requests.fetch_add(1); }

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = on_front;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
  });
}

// The list's directory, made when missing; "" when there is none we may use.
std::string list_dir() {
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (!rt || rt[0] != '/') return "";
  std::string d = std::string(rt) + "/kvui";
  if (mkdir(d.c_str(), 0700) < 0 && errno != EEXIST) return "";
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in place of the directory is refused.
  if (lstat(d.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return "";
  if ((st.st_mode & 0777) != 0700 && chmod(d.c_str(), 0700) < 0) return "";
  return d;
}

// The start time of a process (field 22 of its stat line), "" when it is gone.
std::string start_time(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return "";
  // The command name in parentheses may itself hold blanks or brackets, so counting starts after
  // the last ')', where field 3 begins.
  size_t p = line.rfind(')');
  if (p == std::string::npos) return "";
  std::istringstream in(line.substr(p + 1));
  std::string w;
  for (int field = 3; field <= 22 && (in >> w); field++)
    if (field == 22) return w;
  return "";
}

std::string entry_name(pid_t pid, int serial) { return std::to_string(pid) + "-" + std::to_string(serial); }

bool write_entry(int serial, const char* title) {
  std::string d = list_dir();
  if (d.empty()) return false;
  std::string t = title ? title : "";
  // The entry is made of lines, so a line break in the title would spoil its form.
  for (char& c : t)
    if (c == '\n' || c == '\r') c = ' ';
  std::string name = d + "/" + entry_name(getpid(), serial);
  // The text goes to a temporary name and is then renamed over the entry, so a reader finds either
  // the old entry or the new one, never half of one.
  std::string tmp = name + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string body = start_time(getpid()) + "\n" + t + "\n";
  bool ok = write(fd, body.data(), body.size()) == ssize_t(body.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), name.c_str()) < 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int kvui_winlist_add(const char* title) {
  std::lock_guard<std::mutex> l(g_mu);
  // Must come before the entry is written: once listed, the process can be sent SIGUSR2, whose
  // default action would end it.
  install_handler();
  int serial = ++g_serial;
  return write_entry(serial, title) ? serial : -1;
}

void kvui_winlist_set_title(int serial, const char* title) {
  if (serial < 0) return;
  std::lock_guard<std::mutex> l(g_mu);
  write_entry(serial, title);
}

void kvui_winlist_remove(int serial) {
  if (serial < 0) return;
  std::string d = list_dir();
  if (!d.empty()) unlink((d + "/" + entry_name(getpid(), serial)).c_str());
}

std::vector<KVUI_WINDOW> kvui_winlist_read() {
  std::vector<KVUI_WINDOW> out;
  std::string d = list_dir();
  if (d.empty()) return out;
  DIR* dir = opendir(d.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    long pid = 0, serial = 0;
    char rest = 0;
    // The extra %c catches trailing characters: "812-3" converts two items and is read,
    // "812-3.tmp" converts three and is skipped, as are "." and "..".
    if (std::sscanf(e->d_name, "%ld-%ld%c", &pid, &serial, &rest) != 2 || pid <= 0 || serial <= 0) continue;
    std::string path = d + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    std::string body(buf, size_t(n));
    size_t nl = body.find('\n');
    if (nl == std::string::npos) continue;
    std::string started = body.substr(0, nl), title = body.substr(nl + 1);
    if (!title.empty() && title.back() == '\n') title.pop_back();
    // EPERM still means that the process exists. The start time tells it from a later process that
    // was given the same id.
    bool alive = (kill(pid_t(pid), 0) == 0 || errno == EPERM) && start_time(pid_t(pid)) == started;
    if (!alive) {  // its process has ended (or its id was given again)
      unlink(path.c_str());
      continue;
    }
    out.push_back({pid_t(pid), int(serial), title});
  }
  closedir(dir);
  return out;
}

int kvui_window_to_front(const KVUI_WINDOW& w) { return kill(w.pid, SIGUSR2) == 0 ? 0 : -1; }

int kvui_front_requests() { return g_requests.load(); }

bool kvui_take_front_request() {
  int n = g_requests.load();
  while (n > 0)
    if (g_requests.compare_exchange_weak(n, n - 1)) return true;
  return false;
}
