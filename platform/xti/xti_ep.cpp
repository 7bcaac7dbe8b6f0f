// xti_ep.cpp: endpoint records, the handle table, the failure record and the shared waits.
#include "xti_ep.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kvclock.h"

namespace {

// The error number and its text are kept per thread, so a failure in one thread cannot overwrite
// what another is about to read.
thread_local int t_err = 0;
thread_local std::string t_text;

// Handle = generation << 11 | slot: positive, never 0 or -1, stale once the slot is reused.
enum { SLOT_BITS = 11, GEN_MAX = (1 << 20) - 1 };
static_assert(XTI_MAX_TEPS <= (1 << SLOT_BITS), "slots must fit the handle");

// An empty ep marks the slot as free. gen outlives the endpoint, and that is how an old handle is
// told from the slot's next user.
struct SLOT {
  uint32_t gen = 0;
  XTI_EPP ep;
};

std::mutex g_table_m;
SLOT g_table[XTI_MAX_TEPS];

// Undoes the packing in xti_ep_add: handle 2051 is 1 << 11 | 3, so it gives slot 3 and generation
// 1.
bool split(int fd, int* slot, uint32_t* gen) {
  if (fd <= 0) return false;
  *slot = fd & ((1 << SLOT_BITS) - 1);
  *gen = uint32_t(fd) >> SLOT_BITS;
  // The slot bits can express 2048 values but the table is smaller, so the index is checked before
  // use. Generation 0 is never issued, which rules out small numbers such as 5.
  return *slot < XTI_MAX_TEPS && *gen != 0;
}

}  // namespace

int* kvxti_errno_location() { return &t_err; }

// The pointer holds only until this thread next sets or clears the text.
const char* kvxti_error_text() { return t_text.c_str(); }

// Callers may pass kvxti_error_text() back in: it becomes a temporary string before t_text is
// assigned, so the text survives.
int xti_fail(int terr, int sys, const std::string& text) {
  t_errno = terr;
  t_text = text;
  // A system error always carries its number; a caller that reads errno never finds 0.
  if (terr == TSYSERR && sys == 0) sys = EIO;
  if (sys) errno = sys;
  return -1;
}

// Only the text goes; t_errno keeps its last value.
void xti_clear_error() { t_text.clear(); }

XTI_EP::XTI_EP() { wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

XTI_EP::~XTI_EP() {
  for (XTI_IND& i : inds)
    if (i.fd >= 0) close(i.fd);
  for (XTI_HALF& h : halves)
    if (h.fd >= 0) close(h.fd);
  if (cfd >= 0) close(cfd);
  if (lfd >= 0) close(lfd);
  if (wakefd >= 0) close(wakefd);
}

// The pointer is copied under the table lock, so the endpoint stays alive for this caller even if
// another thread removes the handle right after.
XTI_EPP xti_ep_get(int fd) {
  int slot;
  uint32_t gen;
  if (split(fd, &slot, &gen)) {
    std::lock_guard<std::mutex> g(g_table_m);
    SLOT& s = g_table[slot];
    if (s.ep && s.gen == gen) return s.ep;
  }
  xti_fail(TBADF, 0, "not an open transport endpoint");
  return nullptr;
}

int xti_ep_add(const XTI_EPP& ep) {
  std::lock_guard<std::mutex> g(g_table_m);
  for (int i = 0; i < XTI_MAX_TEPS; i++) {
    SLOT& s = g_table[i];
    if (s.ep) continue;
    // The generation wraps to 1, skipping 0. The largest handle is GEN_MAX << 11 | 1023 =
    // 2147482623, which still fits a positive int.
    s.gen = s.gen >= GEN_MAX ? 1 : s.gen + 1;
    s.ep = ep;
    return int(s.gen << SLOT_BITS) | i;
  }
  return xti_fail(TSYSERR, EMFILE, "all transport endpoints are in use");
}

XTI_EPP xti_ep_remove(int fd) {
  int slot;
  uint32_t gen;
  if (split(fd, &slot, &gen)) {
    std::lock_guard<std::mutex> g(g_table_m);
    SLOT& s = g_table[slot];
    if (s.ep && s.gen == gen) {
      // Of two threads removing the same handle, one gets the endpoint and the other TBADF. The
      // slot's gen stays, so the next xti_ep_add moves on from it.
      XTI_EPP ep = std::move(s.ep);
      s.ep.reset();
      return ep;
    }
  }
  xti_fail(TBADF, 0, "not an open transport endpoint");
  return nullptr;
}

int xti_ep_count() {
  std::lock_guard<std::mutex> g(g_table_m);
  int n = 0;
  for (const SLOT& s : g_table) n += s.ep ? 1 : 0;
  return n;
}

// The order matters: the count and the wake-up come before the locks, because a blocked call holds
// its I/O lock until it sees them. Locking first would wait for as long as that call does.
XTI_ABORT::XTI_ABORT(XTI_EP& ep) : ep_(ep) {
  ep_.aborting++;
  uint64_t one = 1;
  if (write(ep_.wakefd, &one, sizeof one) < 0) {
    // The counter cannot overflow from here; a failed write leaves it raised already.
  }
  // t_snd holds tx_m while it wants rx_m, but it only tries that lock, so taking rx_m first here
  // cannot deadlock with it.
  ep_.rx_m.lock();
  ep_.tx_m.lock();
}

XTI_ABORT::~XTI_ABORT() {
  // Nobody waits while both locks are held: the wake-up can be lowered for later calls.
  if (--ep_.aborting == 0 && !ep_.closed) {
    uint64_t v;
    // The first read resets the eventfd to zero; the next fails at once because the descriptor is
    // non-blocking, which ends the loop.
    while (read(ep_.wakefd, &v, sizeof v) > 0) {
    }
  }
  ep_.tx_m.unlock();
  ep_.rx_m.unlock();
}

int xti_fail_aborted(const XTI_EP& ep) {
  // An endpoint can be closed and aborting at the same time; the closed handle then decides the
  // error.
  if (ep.closed) return xti_fail(TBADF, 0, "the endpoint was closed by another call");
  return xti_fail(TOUTSTATE, 0, "the endpoint was unbound or disconnected by another call");
}

int xti_wait(XTI_EP& ep, int fd, short events, int timeout_ms) {
  // The deadline is fixed once, so interrupted or early wake-ups do not lengthen the total wait.
  uint32_t deadline = timeout_ms > 0 ? kvclock_deadline(uint32_t(timeout_ms)) : 0;
  for (;;) {
    if (ep.aborted()) return XTI_W_ABORT;
    int left = timeout_ms < 0 ? -1 : timeout_ms == 0 ? 0 : int(kvclock_left(deadline));
    pollfd p[2] = {{fd, events, 0}, {ep.wakefd, POLLIN, 0}};
    int rc = poll(p, 2, left);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return XTI_W_ERROR;
    }
    // Tested again after the poll, so a release wins over data that arrived at the same moment.
    if (ep.aborted()) return XTI_W_ABORT;
    // Error and hang-up bits count as ready too; the caller's next recv or send then reports what
    // happened.
    if (rc > 0 && p[0].revents) return XTI_W_READY;
    if (rc == 0 && (timeout_ms == 0 || kvclock_reached(deadline))) return XTI_W_TIMEOUT;
  }
}

namespace {

// These errors become XTI_R_CLOSED, which pump and t_snd turn into a pending disconnect. Other
// errors are reported as TSYSERR.
bool is_link_loss(int e) {
  return e == ECONNRESET || e == EPIPE || e == ETIMEDOUT || e == ECONNABORTED || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ENETDOWN || e == ENOTCONN || e == ECONNREFUSED;
}

}  // namespace

// Reads in two stages, header then body. For a 27-byte TPKT, need is first 4, then 27, and the
// second stage asks for the remaining 23. Progress stays in rx, so a call after XTI_R_WAIT resumes
// in mid-TPKT.
int xti_read_tpkt(XTI_EP& ep, int fd, XTI_RX& rx, int timeout_ms, size_t max_len) {
  uint32_t deadline = timeout_ms > 0 ? kvclock_deadline(uint32_t(timeout_ms)) : 0;
  for (;;) {
    if (ep.aborted()) return XTI_R_ABORT;
    if (rx.have == rx.need) {
      if (rx.need > XTIW_TPKT_HDR || rx.have < XTIW_TPKT_HDR) return XTI_R_DONE;
      int len = xtiw_tpkt_length(rx.buf.data());
      if (len < 0 || size_t(len) > max_len) return XTI_R_FRAME;
      rx.need = size_t(len);
      continue;
    }
    // The buffer grows but never shrinks, so the TPKT's end is rx.need, not buf.size().
    if (rx.buf.size() < rx.need) rx.buf.resize(rx.need);
    // Asks for no more than is missing, which leaves the next TPKT in the socket. Blocking is left
    // to xti_wait, where a release can end it.
    ssize_t n = recv(fd, rx.buf.data() + rx.have, rx.need - rx.have, MSG_DONTWAIT);
    if (n > 0) {
      rx.have += size_t(n);
      continue;
    }
    if (n == 0) {
      // An orderly close sets no errno, so one is supplied for the caller.
      errno = ECONNRESET;
      return XTI_R_CLOSED;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return is_link_loss(errno) ? XTI_R_CLOSED : XTI_R_ERROR;
    if (timeout_ms == 0) return XTI_R_WAIT;
    int left = timeout_ms < 0 ? -1 : int(kvclock_left(deadline));
    if (timeout_ms > 0 && left == 0) return XTI_R_WAIT;
    int w = xti_wait(ep, fd, POLLIN, left);
    if (w == XTI_W_ABORT) return XTI_R_ABORT;
    if (w == XTI_W_TIMEOUT) return XTI_R_WAIT;
    if (w == XTI_W_ERROR) return XTI_R_ERROR;
  }
}

int xti_write_all(XTI_EP& ep, int fd, const uint8_t* data, size_t n, bool try_once) {
  size_t done = 0;
  while (done < n) {
    if (ep.aborted()) return XTI_R_ABORT;
    ssize_t k = send(fd, data + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (k > 0) {
      done += size_t(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return is_link_loss(errno) ? XTI_R_CLOSED : XTI_R_ERROR;
    // Only a write that has sent nothing may give up. Once a byte is out, stopping would leave a
    // cut TPKT on the stream, so the rest is waited for.
    if (try_once && done == 0) return XTI_R_WAIT;
    int w = xti_wait(ep, fd, POLLOUT, -1);
    if (w == XTI_W_ABORT) return XTI_R_ABORT;
    if (w == XTI_W_ERROR) return XTI_R_ERROR;
  }
  return 0;
}

int xti_timeout_ms(const XTI_EP& ep) { return int(kvclock_scaled(ep.map.connect_timeout_s)); }

void xti_tune_socket(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A station that vanishes without a word is found out: the link is probed after 10 s of
  // silence and given up after three unanswered probes, and data left unacknowledged for 20 s
  // ends the connection. Either shows as a disconnect, never as a link that looks alive.
  int idle = 10, intvl = 5, cnt = 3;
  unsigned user_ms = 20000;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_ms, sizeof user_ms);
}

// Also clears tx_open and the half-read TPKT, so that nothing of the old connection leaks into the
// next one on this endpoint.
void xti_drop_connection(XTI_EP& ep) {
  std::lock_guard<std::mutex> g(ep.m);
  if (ep.cfd >= 0) close(ep.cfd);
  ep.cfd = -1;
  ep.cdead = false;
  ep.rx.reset();
  ep.dt.clear();
  ep.dt_off = 0;
  ep.dt_ready = ep.dt_eot = false;
  ep.tx_open = false;
}

// Takes over fd: it is closed whether or not the DR could be sent.
void xti_refuse(int fd, const XTIW_CONN& cr, uint8_t reason) {
  if (fd < 0) return;
  std::vector<uint8_t> dr;
  xtiw_put_dr(dr, cr.src_ref, 0, reason);
  // Best effort: a peer that does not take the refusal at once simply sees the close.
  (void)!send(fd, dr.data(), dr.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(fd);
}

void xti_drop_calls(XTI_EP& ep) {
  for (XTI_IND& i : ep.inds) xti_refuse(i.fd, i.cr, XTIW_R_NORMAL);
  ep.inds.clear();
  // No complete CR has come in on these, so there is no reference to address a DR to; they are
  // just closed.
  for (XTI_HALF& h : ep.halves)
    if (h.fd >= 0) close(h.fd);
  ep.halves.clear();
}
