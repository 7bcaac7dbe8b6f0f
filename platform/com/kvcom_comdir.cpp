// kvcom_comdir.cpp: the shared COM directory opened and checked, entry files written and read
// without following links, and what servers that died left behind swept away.

#include "kvcom_comdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// An entry is one short line: "<pid> srv-<pid>.sock".
constexpr off_t kMaxEntry = 128;

bool all_digits(const std::string &s)
{
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A pid that names no process any more (a pid of a process of another user still counts as live).
bool pid_gone(long pid)
{
  return pid > 0 && pid != long(getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

// The pid of a socket name "srv-<pid>.sock", or 0.
long socket_pid(const std::string &name)
{
  const std::string head = "srv-", tail = ".sock";
  if (name.size() <= head.size() + tail.size() || name.rfind(head, 0) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return 0;
  std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  return all_digits(digits) ? std::atol(digits.c_str()) : 0;
}

// The pid of a temporary entry name "<clsid>.entry.<pid>.<random>.tmp", or 0.
long temp_pid(const std::string &name)
{
  size_t at = name.find(".entry.");
  if (at == std::string::npos || name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0)
    return 0;
  size_t from = at + 7, dot = name.find('.', from);
  if (dot == std::string::npos)
    return 0;
  std::string digits = name.substr(from, dot - from);
  return all_digits(digits) ? std::atol(digits.c_str()) : 0;
}

bool ends_with(const std::string &s, const char *tail)
{
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string random_hex()
{
  unsigned char b[8] = {};
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    // No kernel randomness: the time and pid still make a name nobody can plant ahead reliably,
    // and O_EXCL refuses one that was planted.
    uint64_t t = uint64_t(::time(nullptr)) ^ (uint64_t(getpid()) << 32) ^ uint64_t(uintptr_t(&b));
    std::memcpy(b, &t, sizeof b);
  }
  char t[17];
  for (int i = 0; i < 8; i++)
    std::snprintf(t + 2 * i, 3, "%02x", b[i]);
  return t;
}

// Unlinks `name` when it is still the file st describes (it may have been replaced meanwhile).
void unlink_if_same(int dfd, const std::string &name, const struct stat &st)
{
  struct stat now;
  if (::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
      now.st_dev == st.st_dev)
    ::unlinkat(dfd, name.c_str(), 0);
}

} // namespace

std::string kvcom_socket_name(long pid)
{
  return "srv-" + std::to_string(pid) + ".sock";
}

std::string kvcom_dir_path()
{
  const char *d = getenv("KVCOMDIR");
  return d && *d ? d : "/tmp/kvcom";
}

int kvcom_dir_open(const std::string &path)
{
  bool made = ::mkdir(path.c_str(), 0700) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    std::fprintf(stderr, "kvcom: the COM directory %s is refused: %s\n", path.c_str(),
                 link ? "it is a symbolic link" : e == ENOTDIR ? "it is not a directory" : strerror(e));
    return -1;
  }
  // Made here: every user's servers and clients share it (the sticky bit keeps their files apart).
  if (made)
    ::fchmod(fd, 01777);
  struct stat st;
  const char *why = nullptr;
  if (::fstat(fd, &st) != 0)
    why = "it cannot be examined";
  else if (!S_ISDIR(st.st_mode))
    why = "it is not a directory";
  else if (st.st_uid != 0 && st.st_uid != geteuid())
    why = "it is owned by another user";
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    why = "others may write to it and it is not sticky";
  if (why) {
    std::fprintf(stderr, "kvcom: the COM directory %s is refused: %s (owner uid %u, mode %04o)\n", path.c_str(), why,
                 unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    ::close(fd);
    return -1;
  }
  return fd;
}

bool kvcom_entry_read(int dfd, const std::string &name, KVCOM_ENTRY *out)
{
  // Not blocking: a FIFO planted under the name must not hold the reader.
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  char text[kMaxEntry + 1];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxEntry)
    n = ::read(fd, text, kMaxEntry);
  ::close(fd);
  if (n <= 0)
    return false;
  text[n] = 0;
  char sock[kMaxEntry + 1];
  long pid = 0;
  if (std::sscanf(text, "%ld %128s", &pid, sock) != 2 || pid <= 0)
    return false;
  // The entry names a socket of the directory, never a path of its own.
  std::string s = sock;
  if (socket_pid(s) <= 0)
    return false;
  out->pid = pid;
  out->socket = s;
  out->ino = st.st_ino;
  out->owner = st.st_uid;
  return true;
}

int kvcom_entry_write(int dfd, const std::string &name, const std::string &socket, bool replace, ino_t *ino)
{
  std::string tmp = name + "." + std::to_string(getpid()) + "." + random_hex() + ".tmp";
  int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "kvcom: the entry %s cannot be made (%s)\n", tmp.c_str(), strerror(errno));
    return -1;
  }
  // Readable by every client; set on the descriptor, whatever the umask.
  ::fchmod(fd, 0644);
  std::string text = std::to_string(getpid()) + " " + socket + "\n";
  struct stat st;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fstat(fd, &st) == 0;
  ::close(fd);
  int rc = -1, e = EIO;
  if (ok) {
    // A link fails when the name is taken (whatever it is, also a link): the caller decides
    // whether what is there may be replaced; a rename then replaces the name itself, never
    // what a link there points to.
    if (::linkat(dfd, tmp.c_str(), dfd, name.c_str(), 0) == 0)
      rc = 0;
    else if (errno == EEXIST && replace && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) == 0)
      rc = 0;
    else
      e = errno;
  }
  ::unlinkat(dfd, tmp.c_str(), 0); // gone already after a rename
  if (rc != 0) {
    errno = e;
    return -1;
  }
  *ino = st.st_ino;
  return 0;
}

void kvcom_entry_remove_own(int dfd, const std::string &name, ino_t ino)
{
  KVCOM_ENTRY e;
  struct stat st;
  if (!kvcom_entry_read(dfd, name, &e) || e.ino != ino || e.pid != long(getpid()) ||
      e.socket != kvcom_socket_name(getpid()) || ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return; // another server's since
  unlink_if_same(dfd, name, st);
}

void kvcom_dir_sweep(int dfd)
{
  int list = ::dup(dfd);
  if (list < 0)
    return;
  DIR *d = ::fdopendir(list);
  if (!d) {
    ::close(list);
    return;
  }
  ::rewinddir(d);
  while (dirent *de = ::readdir(d)) {
    std::string name = de->d_name;
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    long pid = 0;
    if (ends_with(name, ".sock"))
      pid = (S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)) ? socket_pid(name) : 0;
    else if (ends_with(name, ".tmp"))
      pid = S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) ? temp_pid(name) : 0;
    else if (ends_with(name, ".entry")) {
      KVCOM_ENTRY e;
      if (kvcom_entry_read(dfd, name, &e) && e.ino == st.st_ino)
        pid = e.pid;
    }
    // Only what a process that is gone left: a name is removed, never what a link points to.
    if (pid_gone(pid))
      unlink_if_same(dfd, name, st);
  }
  ::closedir(d);
}
