// fscopy.cpp: copying a project file from its source folder into the cache, through names that
// cannot leave either folder.
#include "fileserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd()
  {
    if (fd >= 0)
      ::close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  void reset(int f)
  {
    if (fd >= 0)
      ::close(fd);
    fd = f;
  }
};

// The directories and the file name of a relative name; false for one that is absolute, climbs
// with "..", or names no file.
bool split(const std::string &rel, std::vector<std::string> *dirs, std::string *name)
{
  if (rel.empty() || rel[0] == '/')
    return false;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos)
      slash = rel.size();
    std::string p = rel.substr(at, slash - at);
    if (p == "..")
      return false;
    if (!p.empty() && p != ".")
      parts.push_back(p);
    at = slash + 1;
  }
  if (parts.empty() || rel.back() == '/')
    return false;
  *name = parts.back();
  parts.pop_back();
  *dirs = parts;
  return true;
}

// Opens each directory of dirs below dirfd in turn, none of them through a symbolic link.
int open_dirs(int dirfd, const std::vector<std::string> &dirs, int *err)
{
  Fd cur(::dup(dirfd));
  if (cur.fd < 0) {
    *err = errno;
    return -1;
  }
  for (const std::string &d : dirs) {
    int next = ::openat(cur.fd, d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      *err = errno;
      return -1;
    }
    cur.reset(next);
  }
  int fd = cur.fd;
  cur.fd = -1;
  return fd;
}

bool write_all(int fd, const char *p, size_t n)
{
  while (n) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

} // namespace

int dg_copy_below(const std::string &source, int cache_dirfd, const std::string &rel)
{
  std::vector<std::string> dirs;
  std::string name;
  if (!split(rel, &dirs, &name))
    return EINVAL;
  int err = 0;
  Fd src_root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src_root.fd < 0)
    return errno;
  Fd src_dir(open_dirs(src_root.fd, dirs, &err));
  if (src_dir.fd < 0)
    return err;
  // Non-blocking, so that a FIFO in the source tree does not hold the server.
  Fd in(::openat(src_dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0)
    return errno;
  struct stat st;
  if (::fstat(in.fd, &st) != 0)
    return errno;
  if (!S_ISREG(st.st_mode))
    return EINVAL;
  ::fcntl(in.fd, F_SETFL, 0);
  Fd dst_dir(open_dirs(cache_dirfd, dirs, &err));
  if (dst_dir.fd < 0)
    return err;

  std::random_device rd;
  std::string tmp;
  Fd out;
  for (int i = 0; i < 16 && out.fd < 0; i++) {
    tmp = "." + name + ".dg" + std::to_string(rd() % 1000000u);
    out.reset(::openat(dst_dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0666));
    if (out.fd < 0 && errno != EEXIST)
      return errno;
  }
  if (out.fd < 0)
    return EEXIST;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || (n > 0 && !write_all(out.fd, buf.data(), size_t(n)))) {
      err = errno ? errno : EIO;
      break;
    }
    if (n == 0)
      break;
  }
  if (!err && ::fsync(out.fd) != 0)
    err = errno;
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0 && !err)
    err = errno;
  // The rename replaces the target itself (a link there is replaced, never followed).
  if (!err && ::renameat(dst_dir.fd, tmp.c_str(), dst_dir.fd, name.c_str()) != 0)
    err = errno;
  if (err)
    ::unlinkat(dst_dir.fd, tmp.c_str(), 0);
  return err;
}
