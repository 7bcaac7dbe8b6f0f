// The debugger-output stand-in: one appended write per text to $KVDEBUGOUT, else to standard error.
#include "kvdbgout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Writes all of the text; a signal in the middle does not cut it.
void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= size_t(k);
  }
}

}  // namespace

void OutputDebugString(const char *text) {
  if (!text || !*text) return;
  size_t n = std::strlen(text);
  const char *path = std::getenv("KVDEBUGOUT");
  if (path && *path) {
    // Opened for each text, so that a file moved away by the operator is made again.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd >= 0) {
      write_all(fd, text, n);
      close(fd);
      return;
    }
  }
  write_all(2, text, n);
}

void OutputDebugStringA(const char *text) { OutputDebugString(text); }
