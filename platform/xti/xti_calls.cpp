// xti_calls.cpp: start-up and the endpoint's life: WtStartup, t_open, t_bind, t_unbind, t_close,
// t_getstate, t_getinfo.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xti_ep.h"

namespace {

// The names t_open accepts, compared byte for byte with case. The one given selects nothing
// further: the endpoint is set up alike for each.
const char* const kProviders[] = {"\\\\.\\Tbh_BJosi", "IP4", "VP4"};

// A null info is skipped because it is optional in t_open; t_getinfo rejects null before it calls
// here.
void fill_info(const XTI_EP& ep, struct t_info* info) {
  if (!info) return;
  info->addr = XTI_ADDR_SIZE;
  info->options = T_INVALID;
  info->tsdu = ep.map.tsdu;
  info->etsdu = T_INVALID;
  info->connect = T_INVALID;
  info->discon = T_INVALID;
  info->servtype = T_COTS;
  info->flags = 0;
}

int bind_error(int e) {
  switch (e) {
    case EADDRINUSE:
      return xti_fail(TADDRBUSY, e, "the listening address is in use");
    case EACCES:
      return xti_fail(TACCES, e, "no right to listen on the map's port");
    case EADDRNOTAVAIL:
      return xti_fail(TBADADDR, e, "the map's listening address is not on this host");
    default:
      return xti_fail(TSYSERR, e, "cannot listen");
  }
}

// The listening socket of a bound endpoint with a queue.
int open_listener(const XTIMAP& map, unsigned qlen) {
  // Non-blocking, so accept4 in t_listen returns at once when a caller has vanished between poll
  // and accept.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return xti_fail(TSYSERR, errno, "cannot make a socket");
  int one = 1;
  // Lets a new bind succeed while old connections on the port are still in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Copied unconverted, so listen_ip must already be in network byte order, while listen_port is
  // in host order.
  sa.sin_addr.s_addr = map.listen_ip;
  sa.sin_port = htons(map.listen_port);
  // Calls beyond the queue wait in the system's backlog until the next t_listen.
  int backlog = int(std::max(qlen, 16u));
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || listen(s, backlog) < 0) {
    // Saved first, because close may change errno and bind_error chooses the XTI error from it.
    int e = errno;
    close(s);
    return bind_error(e);
  }
  return s;
}

}  // namespace

// On failure the error code itself is returned, not -1 as in the t_ calls. The map loaded here is
// only a check that it can be read; it is dropped on return, and t_open loads one for each
// endpoint.
int WtStartup(int version, WTINFO* info) {
  xti_clear_error();
  if (version < 1) {
    xti_fail(TNOTSUPPORT, 0, "version 1 or later is required");
    return TNOTSUPPORT;
  }
  XTIMAP map;
  std::string err;
  if (xtimap_load(&map, &err) != 0) {
    xti_fail(TSYSERR, EINVAL, err);
    return TSYSERR;
  }
  if (info) {
    *info = WTINFO{};
    info->version = 1;
    info->max_teps = XTI_MAX_TEPS;
    std::snprintf(info->description, sizeof info->description,
                  "Korvane ISO transport: ISO 8073 class 0 over RFC 1006 (TCP)");
  }
  return 0;
}

int t_open(const char* name, int oflag, struct t_info* info) {
  xti_clear_error();
  if (!name || std::none_of(std::begin(kProviders), std::end(kProviders),
                            [&](const char* p) { return std::strcmp(p, name) == 0; }))
    return xti_fail(TBADNAME, 0, "no such transport provider");
  // Exactly read-write access is accepted, and a flag outside the access mode and O_NONBLOCK is an
  // error rather than ignored.
  if ((oflag & O_ACCMODE) != O_RDWR || (oflag & ~(O_ACCMODE | O_NONBLOCK)) != 0)
    return xti_fail(TBADFLAG, 0, "open flags must be O_RDWR, optionally with O_NONBLOCK");
  auto ep = std::make_shared<XTI_EP>();
  if (ep->wakefd < 0) return xti_fail(TSYSERR, errno, "cannot make the endpoint's wake-up");
  std::string err;
  if (xtimap_load(&ep->map, &err) != 0) return xti_fail(TSYSERR, EINVAL, err);
  ep->nonblock = (oflag & O_NONBLOCK) != 0;
  int fd = xti_ep_add(ep);
  if (fd < 0) return -1;
  fill_info(*ep, info);
  return fd;
}

// Without a request, or with an empty address, the endpoint is bound with an empty TSAP. A queue
// length of 0 opens no listening socket and leaves the endpoint for t_connect or as the accepting
// side of t_accept.
int t_bind(int fd, const struct t_bind* req, struct t_bind* ret) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  XTI_ADDR a{};
  if (req && req->addr.len > 0 && xti_addr_parse(req->addr, &a) != 0)
    return xti_fail(TBADADDR, 0, "the address record is not valid");
  // A longer queue than XTI_MAX_QLEN is cut down without an error; the caller learns the real
  // length from ret->qlen.
  unsigned qlen = req ? std::min(req->qlen, unsigned(XTI_MAX_QLEN)) : 0;
  // Held from the state check to the change to T_IDLE, so two binds at once cannot both open a
  // listener.
  std::lock_guard<std::mutex> g(ep->m);
  if (ep->state != T_UNBND) return xti_fail(TOUTSTATE, 0, "the endpoint is bound already");
  if (qlen > 0) {
    int s = open_listener(ep->map, qlen);
    if (s < 0) return -1;
    ep->lfd = s;
  }
  ep->tsap.len = a.tsap_len;
  std::memcpy(ep->tsap.b, a.tsap, a.tsap_len);
  ep->qlen = qlen;
  ep->state = T_IDLE;
  ep->events = 0;
  if (ret) {
    ret->qlen = qlen;
    if (ret->addr.maxlen > 0) {
      XTI_ADDR bound{};
      bound.tsap_len = a.tsap_len;
      std::memcpy(bound.tsap, a.tsap, a.tsap_len);
      // The endpoint is already bound here: this error concerns only the returned address, and a
      // second t_bind would fail with TOUTSTATE.
      if (xti_addr_put(ret->addr, bound) != 0) return xti_fail(TBUFOVFLW, 0, "no room for the bound address");
    }
  }
  return 0;
}

int t_unbind(int fd) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  {
    std::lock_guard<std::mutex> g(ep->m);
    // An early answer that disturbs nobody. The lock is given up before the calls are released, so
    // the state is tested again below.
    if (ep->state == T_UNBND) return xti_fail(TOUTSTATE, 0, "the endpoint is not bound");
  }
  // A thread blocked in t_listen, t_rcv or t_connect on this endpoint leaves with TOUTSTATE. A
  // connection still there is ended first, so that an unbind from another thread always
  // releases the endpoint's calls.
  XTI_ABORT hold(*ep);
  if (ep->closed) return xti_fail(TBADF, 0, "the endpoint was closed");
  xti_drop_connection(*ep);
  std::lock_guard<std::mutex> g(ep->m);
  if (ep->state == T_UNBND) return xti_fail(TOUTSTATE, 0, "the endpoint is not bound");
  xti_drop_calls(*ep);
  if (ep->lfd >= 0) close(ep->lfd);
  ep->lfd = -1;
  ep->qlen = 0;
  ep->tsap = XTIW_TSAP{};
  ep->events = 0;
  ep->state = T_UNBND;
  return 0;
}

int t_close(int fd) {
  xti_clear_error();
  // Removing the endpoint first makes this the one close that works on it; the shared pointer
  // keeps the object alive until this call is done.
  XTI_EPP ep = xti_ep_remove(fd);
  if (!ep) return -1;
  // Set before the blocked calls are released, so that they, and a t_unbind or t_snddis waiting
  // its turn, find the endpoint closed.
  ep->closed = true;
  {
    // Sockets are only ever closed under m, so these are still the endpoint's own.
    std::lock_guard<std::mutex> g(ep->m);
    // Shutdown wakes users of the socket but keeps the descriptor number taken, so it cannot be
    // reused under a thread that still holds it.
    if (ep->cfd >= 0) shutdown(ep->cfd, SHUT_RDWR);
    if (ep->lfd >= 0) shutdown(ep->lfd, SHUT_RDWR);
  }
  // Releases every call blocked on the endpoint and waits until they are out, so that all its
  // descriptors are closed when t_close returns.
  XTI_ABORT hold(*ep);
  xti_drop_connection(*ep);
  std::lock_guard<std::mutex> g(ep->m);
  xti_drop_calls(*ep);
  if (ep->lfd >= 0) close(ep->lfd);
  ep->lfd = -1;
  ep->state = T_UNINIT;
  return 0;
}

int t_getstate(int fd) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  std::lock_guard<std::mutex> g(ep->m);
  // A snapshot: another thread may change the state as soon as the lock is released.
  return ep->state;
}

int t_getinfo(int fd, struct t_info* info) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  if (!info) return xti_fail(TSYSERR, EFAULT, "no information record");
  fill_info(*ep, info);
  return 0;
}
