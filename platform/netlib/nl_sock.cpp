// nl_sock.cpp: the non-blocking socket calls of the layer; nothing here waits.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "nl_internal.h"

namespace nl {

// Opens IPv4 sockets that do not block and are closed on exec, and moves bytes between them and
// the callers' strings. A connect still in progress is polled with sock_connect_done before
// sock_flush and sock_fill are used. Failed opens return -1 with errno kept for the caller, who
// picks a result code from it.
static int new_socket(int type) {
  return socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

int sock_connect(const sockaddr_in& a, bool* in_progress) {
  *in_progress = false;
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (errno == EINPROGRESS) {
    *in_progress = true;
    return fd;
  }
  // close may change errno, which start_connect reads to tell a refusal from a lack of resources.
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

int sock_connect_done(int fd) {
  // A zero-length send tells whether the connect finished without waiting for it.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
  if (err) return err;
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  // No pending error can mean connected or still under way; a peer name exists once connected, and
  // ENOTCONN means wait.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) return 0;
  return errno == ENOTCONN ? 1 : errno;
}

int sock_listen(const sockaddr_in& a) {
  int fd = new_socket(SOCK_STREAM);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 || listen(fd, 16) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int sock_udp(const sockaddr_in* bind_to) {
  int fd = new_socket(SOCK_DGRAM);
  if (fd < 0) return -1;
  if (bind_to && bind(fd, reinterpret_cast<const sockaddr*>(bind_to), sizeof *bind_to) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool sock_flush(int fd, std::string* out) {
  while (!out->empty()) {
    ssize_t n = send(fd, out->data(), out->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out->erase(0, size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full send buffer counts as success: the unsent rest stays in *out for the next call.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

bool sock_fill(int fd, std::string* in, size_t cap) {
  char b[2048];
  while (in->size() < cap) {
    size_t want = cap - in->size() < sizeof b ? cap - in->size() : sizeof b;
    ssize_t n = recv(fd, b, want, MSG_DONTWAIT);
    if (n > 0) {
      in->append(b, size_t(n));
      continue;
    }
    // Bytes read before the close stay in *in, so callers can still take whole frames from it
    // before they act on false.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

void sock_close(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace nl
