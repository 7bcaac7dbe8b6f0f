// The task class's log: the log file below the Kvapp's log directory, and one line to the
// debugger output (console) and the file by their levels. Every step holds the log's own lock,
// since the alarm server's COM threads log through the task while its service thread does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kvdbgout.h"
#include "kvtask.h"

namespace {

constexpr size_t kLogPathMax = 127;  // characters of the log path (its field holds 128)

// Opens the log for writing, emptied: never through a symbolic link and only as a regular file
// (a FIFO or a device at that path is refused before anything is written or truncated). The
// descriptor, or -1.
int open_regular(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Writes the whole line; false when the file takes less than all of it.
bool write_line(int fd, const std::string& line) {
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// The date "mm/dd/yy" and the time "hh:mm:ss" of now, local time.
void now_texts(char* date, char* clock) {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  std::strftime(date, 9, "%m/%d/%y", &lt);
  std::strftime(clock, 9, "%H:%M:%S", &lt);
}

}  // namespace

void kvtask::open_log_file(const std::string& dir_name) {
  const bool diag = form_ == kvtask_form::diag;
  // Kvapp directory, then the application (or task) name, domain, user and "log": each directory
  // is made when missing; a failure shows only as a log that cannot be opened.
  std::string path = AppDir();
  for (const std::string& d : {dir_name, domain_, user_, std::string("log")}) {
    path += "/" + d;
    ::mkdir(path.c_str(), 0777);
  }
  path += "/" + name_ + ".log";
  if (diag) std::printf("%s: log file name=%s\n", name_.c_str(), path.c_str());
  else std::printf("\nlog file name=%s\n", path.c_str());
  std::fflush(stdout);

  std::lock_guard<std::mutex> g(log_mu_);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  log_path_ = path.size() <= kLogPathMax ? path : std::string();
  // A path longer than its field is refused, never cut to name another file.
  if (!log_path_.empty()) log_fd_ = open_regular(path);
  if (log_fd_ < 0) {
    log_level_ = 0;
    if (!diag) log_error_ = -1;
    return;
  }
  if (diag) {
    char first[80];
    std::snprintf(first, sizeof first, "%s: DBG - log_level %d\n", name_.c_str(), log_level_);
    write_file_line(first);
  }
}

bool kvtask::passes(int line_level, int output_level) const {
  if (output_level == 0) return false;
  return exact_ ? line_level == output_level : line_level <= output_level;
}

// Called with the lock held. A failed write closes the file and turns file logging off for the
// rest of the run.
void kvtask::write_file_line(const std::string& line) {
  if (log_fd_ < 0) return;
  if (write_line(log_fd_, line)) return;
  ::close(log_fd_);
  log_fd_ = -1;
  log_level_ = 0;
  log_error_ = -1;
}

void kvtask::LogMessage(int level, const char* key, Args args) {
  const bool diag = form_ == kvtask_form::diag;
  std::lock_guard<std::mutex> g(log_mu_);
  log_error_ = task_id_ < 0 ? -1 : 0;
  bool to_console = passes(level, debug_level_);
  bool to_file = passes(level, log_level_) && log_fd_ >= 0;
  if (!to_console && !to_file) return;

  MSG_FMT how;
  how.max_len = diag ? 159 : 511;
  std::string text = msg_format(key ? msg_get(key) : "", args.begin(), args.size(), how);
  char date[9], clock[9];
  now_texts(date, clock);
  std::string line = std::string(date) + " " + clock + " " + text;
  if (to_console) {
    if (diag) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    } else {
      OutputDebugString((line + "\n").c_str());
    }
  }
  if (to_file) write_file_line(line + (diag ? "\n" : "\r\n"));
  if (log_error_ == -1) {
    std::printf("%s\n", msg_get("LOGERR"));
    std::fflush(stdout);
  }
}
