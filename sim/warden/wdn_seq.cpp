// The stand-in logger's occurrence numbers go on across its runs, as a real logger's history
// does: the next SEQ is kept in a file of the Kvapp directory, written as each occurrence takes
// its number, so that a logger killed and started again never gives an (AID, SEQ) pair of its
// last run to a new occurrence (an acknowledgement of the old one must not end the new one).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "warden.h"

int wdn_seq_attach(WDN_MODEL* m, const std::string& path, std::string* note) {
  note->clear();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    *note = path + ": " + std::strerror(errno) + "; occurrence numbers start from 1";
    return -1;
  }
  char b[16] = "";
  ssize_t n = ::pread(fd, b, sizeof b - 1, 0);
  if (n > 0) {
    b[n] = 0;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(b, &end, 10);
    if (errno == 0 && end != b && (*end == '\n' || *end == 0) && v >= 1 && v <= WDN_SEQ_MASK)
      m->next_seq = uint32_t(v);
    else
      *note = path + ": no occurrence number in it; numbers start from " + std::to_string(m->next_seq);
  }
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  m->numbered = [file](uint32_t next) {
    char line[16];
    int len = std::snprintf(line, sizeof line, "%08u\n", unsigned(next));
    if (::pwrite(*file, line, size_t(len), 0) != len) std::fprintf(stderr, "WARDEN: occurrence number not kept: %s\n", std::strerror(errno));
  };
  m->numbered(m->next_seq);
  return 0;
}
