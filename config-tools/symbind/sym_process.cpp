// sym_process.cpp: starting a program and finding a window (sym_process.h).
#include "sym_process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

// Starts programs, resolves paths without regard to case and looks up windows by title.
// run_and_wait forks, and the child either becomes the program or sends its errno through a
// close-on-exec pipe, so the parent can tell a failed start from a program that ran. The three
// functions share no state.
int run_and_wait(const char* path, int argc, const char* const* args) {
  if (!path || !path[0] || argc < 0 || (argc > 0 && !args)) return 0;
  std::vector<const char*> av{path};
  for (int i = 0; i < argc; i++) av.push_back(args[i] ? args[i] : "");
  av.push_back(nullptr);
  // The child reports a failed exec through a pipe that closes on a successful one.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return 0;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (pid == 0) {
    close(fds[0]);
    setsid();  // detached from the dialog's terminal
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      if (null > 2) close(null);
    }
    execv(path, const_cast<char* const*>(av.data()));
    // Saved at once, since later calls may change errno.
    int e = errno;
    ssize_t w = write(fds[1], &e, sizeof e);
    (void)w;
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  // The parent's write end must be closed first, or the read below would never see the end of the
  // pipe.
  close(fds[1]);
  int e = 0;
  ssize_t n;
  do n = read(fds[0], &e, sizeof e);
  while (n < 0 && errno == EINTR);
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A successful exec closes the pipe, so the read returns 0 bytes; a full int means that execv
  // failed.
  return n == ssize_t(sizeof e) ? 0 : 1;
}

std::string case_blind_path(const std::string& base, const std::vector<std::string>& parts) {
  std::string at = base;
  while (at.size() > 1 && at.back() == '/') at.pop_back();
  for (const std::string& p : parts) {
    std::string found = p;
    if (DIR* d = opendir(at.c_str())) {
      bool exact = false;
      std::string blind;
      while (dirent* e = readdir(d)) {
        if (p == e->d_name) exact = true;
        else if (blind.empty() && strcasecmp(p.c_str(), e->d_name) == 0) blind = e->d_name;
      }
      closedir(d);
      // An exact name wins wherever it stands in the directory; otherwise the first entry
      // differing only in case is taken.
      if (!exact && !blind.empty()) found = blind;
    }
    at += (at == "/" ? "" : "/") + found;
  }
  return at;
}

int find_window_by_title(const char* title, KVUI_WINDOW* out) {
  if (!title) return 0;
  for (const KVUI_WINDOW& w : kvui_winlist_read()) {
    if (w.title.empty()) continue;
    // Four characters, the terminating zero of a shorter title included.
    if (strncasecmp(w.title.c_str(), title, 4) == 0) {
      if (out) *out = w;
      return 1;
    }
  }
  return 0;
}
