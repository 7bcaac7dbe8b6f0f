// xti_conn.cpp: making and ending connections: t_connect, t_listen, t_accept, t_snddis,
// t_sndrel. Connection establishment is CR and CC of ISO 8073 class 0 in TPKTs; a refusal is a
// DR; an established class 0 connection ends by closing the TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kvclock.h"
#include "xti_ep.h"

namespace {

// The TPDU size we ask for in a CR (2048, the class 0 largest) and the largest we grant.
enum { OWN_SIZE_CODE = 11, GRANT_SIZE_CODE = XTIW_SIZE_MAX, CTRL_TPKT_MAX = XTIW_TPKT_HDR + 256 };

// Shared by all endpoints, and atomic because t_connect and t_accept may draw references in
// several threads at once.
std::atomic<uint16_t> g_ref{0};

// The 16-bit counter wraps from 65535 to 0; the loop skips 0 and yields 1, since a zero reference
// means none assigned. Values repeat after 65535 draws.
uint16_t new_ref() {
  uint16_t r;
  do r = ++g_ref;
  while (r == 0);
  return r;
}

// Expects the address in network byte order and the port in host order. The text stays "?" if the
// conversion fails.
std::string ip_text(uint32_t ip, uint16_t port) {
  char b[INET_ADDRSTRLEN] = "?";
  in_addr a{};
  a.s_addr = ip;
  inet_ntop(AF_INET, &a, b, sizeof b);
  return std::string(b) + ":" + std::to_string(port);
}

// A connect attempt that ended: the connection is gone and T_DISCONNECT is pending.
int connect_lost(XTI_EP& ep, const std::string& why) {
  xti_drop_connection(ep);
  std::lock_guard<std::mutex> g(ep.m);
  ep.state = T_IDLE;
  // Goes with the TLOOK returned below: the caller is told to look, and this is the event it
  // finds.
  ep.events = T_DISCONNECT;
  return xti_fail(TLOOK, 0, why);
}

// The way out when another thread released the connect. No event is set, because the releasing
// call decides what follows; on a closed endpoint even the state is left to t_close, which ends it
// as T_UNINIT.
int connect_released(XTI_EP& ep) {
  xti_drop_connection(ep);
  {
    std::lock_guard<std::mutex> g(ep.m);
    if (!ep.closed) ep.state = T_IDLE;
  }
  return xti_fail_aborted(ep);
}

// Where a called address leads: a station's NSAP through the map, or a 4-byte IP address.
bool resolve(const XTIMAP& map, const XTI_ADDR& a, uint32_t* ip, uint16_t* port) {
  uint8_t mac[6];
  // A station NSAP leads somewhere only through the map: an unknown MAC fails here and is not
  // tried as another form of address.
  if (xti_nsap_mac(a, mac)) {
    const XTIMAP_PLC* p = xtimap_by_mac(map, mac);
    if (!p) return false;
    *ip = p->ip;
    *port = p->port;
    return true;
  }
  if (a.net_len == 4) {
    // The four bytes are already in network order and are used as they stand. An address missing
    // from the map is still called, on XTIMAP_PORT.
    std::memcpy(ip, a.net, 4);
    const XTIMAP_PLC* p = xtimap_by_ip(map, *ip);
    *port = p ? p->port : uint16_t(XTIMAP_PORT);
    return true;
  }
  return false;
}

}  // namespace

// Runs the whole establishment in the calling thread, also on a non-blocking endpoint: TCP
// connect, CR out, CC in. The state goes from T_IDLE to T_OUTCON to T_DATAXFER. Failures on the
// way go through connect_lost, which leaves T_DISCONNECT pending, and a release by another thread
// goes through connect_released.
int t_connect(int fd, const struct t_call* sndcall, struct t_call* rcvcall) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  XTI_ADDR to{};
  if (!sndcall || xti_addr_parse(sndcall->addr, &to) != 0)
    return xti_fail(TBADADDR, 0, "the called address record is not valid");
  if (sndcall->udata.len > 0) return xti_fail(TBADDATA, 0, "class 0 carries no user data on connect");
  uint32_t ip = 0;
  uint16_t port = 0;
  if (!resolve(ep->map, to, &ip, &port)) return xti_fail(TBADADDR, 0, "the called station is not in the XTI map");

  // Both locks are kept for the whole call, so no other call that takes rx_m or tx_m touches the
  // connection meanwhile; scoped_lock takes the pair without deadlock. ep->m is held only for
  // short steps, so that t_snddis, t_unbind and t_close can get in and release this call.
  std::scoped_lock io(ep->rx_m, ep->tx_m);
  uint16_t ref = new_ref();
  XTIW_TSAP calling{};
  {
    std::lock_guard<std::mutex> g(ep->m);
    // Tested after the locks are won, as the endpoint may have been released or changed while this
    // thread waited for them.
    if (ep->aborted()) return xti_fail_aborted(*ep);
    if (ep->state != T_IDLE) return xti_fail(TOUTSTATE, 0, "the endpoint is not idle");
    if (ep->qlen > 0) return xti_fail(TOUTSTATE, 0, "a listening endpoint cannot connect");
    // Set under the same lock as the checks; t_snddis in another thread recognises a running
    // connect by this state.
    ep->state = T_OUTCON;
    ep->events = 0;
    ep->local_ref = ref;
    calling = ep->tsap;
  }
  const int limit = xti_timeout_ms(*ep);
  // One deadline covers both the TCP connect and the answer to the CR. With a limit of 5000 ms and
  // 1200 ms spent connecting, 3800 ms are left for the CC.
  const uint32_t deadline = kvclock_deadline(uint32_t(limit));
  const std::string where = ip_text(ip, port);

  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) {
    int e = errno;
    std::lock_guard<std::mutex> g(ep->m);
    ep->state = T_IDLE;
    return xti_fail(TSYSERR, e, "cannot make a socket");
  }
  {
    std::lock_guard<std::mutex> g(ep->m);
    // Stored before anything can block, so that t_close finds the socket and can shut it down.
    ep->cfd = s;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip;
  sa.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    // On a non-blocking socket EINPROGRESS is the normal result; the outcome is collected after
    // the wait.
    if (errno != EINPROGRESS) return connect_lost(*ep, where + ": " + std::strerror(errno));
    // At least 1 ms is passed even when the deadline has just been reached.
    int w = xti_wait(*ep, s, POLLOUT, int(std::max<uint32_t>(1, kvclock_left(deadline))));
    if (w == XTI_W_ABORT) return connect_released(*ep);
    if (w == XTI_W_TIMEOUT) return connect_lost(*ep, where + ": no connection within the time limit");
    int err = 0;
    socklen_t el = sizeof err;
    // The socket becomes writable on failure as well as on success; SO_ERROR tells which it was.
    if (w == XTI_W_ERROR || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el) < 0) err = errno;
    if (err) return connect_lost(*ep, where + ": " + std::strerror(err));
  }

  XTIW_CONN cr{};
  cr.src_ref = ref;
  cr.size_code = OWN_SIZE_CODE;
  cr.has_calling = true;
  cr.calling = calling;
  cr.has_called = true;
  cr.called.len = to.tsap_len;
  std::memcpy(cr.called.b, to.tsap, to.tsap_len);
  std::vector<uint8_t> out;
  xtiw_put_cr(out, cr);
  int r = xti_write_all(*ep, s, out.data(), out.size(), false);
  if (r == XTI_R_ABORT) return connect_released(*ep);
  if (r != 0) return connect_lost(*ep, where + ": the connection request could not be sent");

  // Bytes left from an earlier connection would otherwise be taken for the start of the answer.
  ep->rx.reset();
  r = xti_read_tpkt(*ep, s, ep->rx, int(std::max<uint32_t>(1, kvclock_left(deadline))), CTRL_TPKT_MAX);
  if (r == XTI_R_ABORT) return connect_released(*ep);
  if (r == XTI_R_WAIT) return connect_lost(*ep, where + ": no answer to the connection request within the time limit");
  if (r != XTI_R_DONE) return connect_lost(*ep, where + ": the connection was closed before it was confirmed");
  XTIW_TPDU t{};
  int pr = xtiw_parse(ep->rx.buf.data() + XTIW_TPKT_HDR, ep->rx.need - XTIW_TPKT_HDR, &t);
  if (pr == XTIW_OK && t.type == XTIW_DR) return connect_lost(*ep, where + ": the connection was refused");
  // The CC must carry back the reference sent in our CR and may lower the proposed TPDU size but
  // not raise it: after a proposal of 11, a code of 10 passes and 12 is rejected.
  if (pr != XTIW_OK || t.type != XTIW_CC || t.conn.dst_ref != ref || t.conn.size_code > OWN_SIZE_CODE)
    return connect_lost(*ep, where + ": the answer to the connection request is not a valid CC");

  xti_tune_socket(s);
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->aborted()) {
      // Closed while the confirmation came in: the releasing call finishes the work.
      return xti_fail_aborted(*ep);
    }
    ep->rx.reset();
    ep->peer_ref = t.conn.src_ref;
    // The size is a power of two: code 11 gives 1 << 11 = 2048 bytes. Code 0 means the answer
    // named no size, so the default applies.
    ep->tpdu_size = 1u << (t.conn.size_code ? t.conn.size_code : int(XTIW_SIZE_DEFAULT));
    ep->state = T_DATAXFER;
  }
  if (rcvcall) {
    rcvcall->opt.len = 0;
    rcvcall->udata.len = 0;
    if (rcvcall->addr.maxlen > 0) {
      // The responding address is the called one, with its TSAP replaced when the CC names
      // another.
      XTI_ADDR resp = to;
      if (t.conn.has_called) {
        resp.tsap_len = t.conn.called.len;
        std::memcpy(resp.tsap, t.conn.called.b, t.conn.called.len);
      }
      // The connection stands in spite of this error: the state is already T_DATAXFER, and only
      // the address was not delivered.
      if (xti_addr_put(rcvcall->addr, resp) != 0) return xti_fail(TBUFOVFLW, 0, "no room for the responding address");
    }
  }
  return 0;
}

namespace {

// The end of one half-open call: its CR read (r is XTI_R_DONE) or its reading failed. An
// indication on the endpoint and 0, or -1 with the reason; the socket is owned here.
int finish_call(XTI_EP& ep, XTI_HALF& h, int r, const XTIW_TSAP& own, struct t_call* call) {
  const std::string from = ip_text(h.ip, h.port);
  if (r != XTI_R_DONE) {
    close(h.fd);
    if (r == XTI_R_CLOSED) return xti_fail(TPROTO, ECONNRESET, from + ": closed before its connection request");
    if (r == XTI_R_FRAME) return xti_fail(TPROTO, EPROTO, from + ": not a valid TPKT");
    return xti_fail(TSYSERR, errno, from + ": reading the connection request failed");
  }
  const uint8_t* tp = h.rx.buf.data() + XTIW_TPKT_HDR;
  size_t tn = h.rx.need - XTIW_TPKT_HDR;
  XTIW_TPDU t{};
  int pr = xtiw_parse(tp, tn, &t);
  if (pr != XTIW_OK || t.type != XTIW_CR) {
    XTIW_CONN bad{};
    // In a CR the source reference is in bytes 4 and 5. It is picked out of the raw TPDU, when
    // that is long enough, so that the refusal can name the caller's reference even though parsing
    // failed.
    if (tn >= 6) bad.src_ref = uint16_t((tp[4] << 8) | tp[5]);
    xti_refuse(h.fd, bad, pr != XTIW_OK ? xtiw_refusal_reason(pr) : uint8_t(XTIW_R_PROTOCOL));
    return xti_fail(TPROTO, EPROTO, from + ": not a valid connection request");
  }
  // The lengths are compared first, so memcmp stays within both TSAPs. An endpoint bound with an
  // empty TSAP takes only calls whose called TSAP is empty too.
  if (t.conn.called.len != own.len || std::memcmp(t.conn.called.b, own.b, own.len) != 0) {
    xti_refuse(h.fd, t.conn, XTIW_R_NOT_ATTACHED);
    return xti_fail(TPROTO, EADDRNOTAVAIL, from + ": called TSAP is not the one this endpoint listens on");
  }

  // The caller's network address: its station NSAP when the map knows its IP address, else
  // the IP address itself; its TSAP is the calling TSAP of the CR.
  XTI_IND ind;
  ind.fd = h.fd;
  ind.cr = t.conn;
  if (const XTIMAP_PLC* p = xtimap_by_ip(ep.map, h.ip)) {
    xti_nsap_from_mac(p->mac, &ind.caller);
  } else {
    ind.caller.net_len = 4;
    std::memcpy(ind.caller.net, &h.ip, 4);
  }
  ind.caller.tsap_len = t.conn.calling.len;
  std::memcpy(ind.caller.tsap, t.conn.calling.b, t.conn.calling.len);
  xti_tune_socket(h.fd);

  std::lock_guard<std::mutex> g(ep.m);
  // Tested under the lock that guards the queue, so an indication is not added to an endpoint that
  // is being released; the caller gets a refusal instead.
  if (ep.aborted()) {
    xti_refuse(h.fd, t.conn, XTIW_R_NORMAL);
    return xti_fail_aborted(ep);
  }
  // Numbers run from 1 to 0x7FFFFFFF and then start at 1 again; 0 is not given out.
  ind.seq = ++ep.next_seq;
  if (ep.next_seq >= 0x7FFFFFFF) ep.next_seq = 0;
  ep.inds.push_back(ind);
  ep.state = T_INCON;
  call->sequence = ind.seq;
  call->opt.len = 0;
  call->udata.len = 0;
  // The indication stays queued when its address does not fit. The sequence number is already in
  // the call record, so it can still be accepted or refused.
  if (call->addr.maxlen > 0 && xti_addr_put(call->addr, ind.caller) != 0)
    return xti_fail(TBUFOVFLW, 0, "no room for the caller's address");
  return 0;
}

// Moves the entry out, and with it the duty to close its socket. Later entries move down by one,
// so an index or a poll slot computed before is no longer valid; both callers return right
// afterwards.
XTI_HALF take_half(XTI_EP& ep, size_t i) {
  std::lock_guard<std::mutex> g(ep.m);
  XTI_HALF h = std::move(ep.halves[i]);
  ep.halves.erase(ep.halves.begin() + long(i));
  return h;
}

}  // namespace

// Gathers TCP connections as half-open calls until one has sent its whole CR, and reports that
// one. Half-open calls stay on the endpoint between calls, so a slow caller does not hold up a
// quick one, and a later t_listen picks up where this one stopped.
int t_listen(int fd, struct t_call* call) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  if (!call) return xti_fail(TBADDATA, 0, "no call record");
  std::lock_guard<std::mutex> io(ep->rx_m);
  int lfd;
  XTIW_TSAP own{};
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->aborted()) return xti_fail_aborted(*ep);
    if (ep->state != T_IDLE && ep->state != T_INCON) return xti_fail(TOUTSTATE, 0, "the endpoint is not idle");
    if (ep->qlen == 0) return xti_fail(TBADQLEN, 0, "the endpoint was bound without a queue");
    // Indications count against the queue until t_accept or t_snddis takes them out.
    if (ep->inds.size() >= ep->qlen) return xti_fail(TQFULL, 0, "the queue of indications is full");
    ep->events = 0;
    // The copy stays usable without the lock: t_unbind, t_close and t_accept close the listener
    // only after they have released this call.
    lfd = ep->lfd;
    own = ep->tsap;
  }
  const uint32_t limit = uint32_t(xti_timeout_ms(*ep));
  for (;;) {
    if (ep->aborted()) return xti_fail_aborted(*ep);
    // A caller has the time limit to send its CR; one that does not is dropped and reported.
    uint32_t now = kvclock_ms();
    for (size_t i = 0; i < ep->halves.size(); i++) {
      if (!kvclock_reached(ep->halves[i].deadline, now)) continue;
      XTI_HALF h = take_half(*ep, i);
      close(h.fd);
      return xti_fail(TPROTO, ETIMEDOUT, ip_text(h.ip, h.port) + ": no connection request within the time limit");
    }
    const bool can_accept = ep->halves.size() < XTI_MAX_HALF;
    // Slot 0 is the wake-up, slot 1 the listener, and half-open call i has slot i + 2. poll
    // ignores a descriptor of -1, so at XTI_MAX_HALF new callers wait in the backlog.
    std::vector<pollfd> p = {{ep->wakefd, POLLIN, 0}, {can_accept ? lfd : -1, POLLIN, 0}};
    int timeout = ep->nonblock ? 0 : -1;
    for (const XTI_HALF& h : ep->halves) {
      p.push_back({h.fd, POLLIN, 0});
      int left = int(kvclock_left(h.deadline, now));
      // The nearest deadline wins: with 3000 and 800 ms left, poll waits 800. A non-blocking
      // endpoint stays at 0, and -1, no limit, remains only when no call is half open.
      if (timeout < 0 || left < timeout) timeout = left;
    }
    int rc = poll(p.data(), nfds_t(p.size()), timeout);
    if (rc < 0) {
      // Starting over computes the remaining times afresh, so signals do not lengthen a deadline.
      if (errno == EINTR) continue;
      return xti_fail(TSYSERR, errno, "waiting for a connection failed");
    }
    if (ep->aborted()) return xti_fail_aborted(*ep);
    // The first half-open call whose CR is complete, or whose reading failed, is the answer.
    for (size_t i = 0; i < ep->halves.size(); i++) {
      // This runs before a new connection is added, while the slots still match the entries.
      if (!p[i + 2].revents) continue;
      // With a time limit of 0 it takes only what has arrived; a partial CR stays in the entry's
      // rx for the next round.
      int r = xti_read_tpkt(*ep, ep->halves[i].fd, ep->halves[i].rx, 0, CTRL_TPKT_MAX);
      if (r == XTI_R_WAIT) continue;
      if (r == XTI_R_ABORT) return xti_fail_aborted(*ep);
      XTI_HALF h = take_half(*ep, i);
      return finish_call(*ep, h, r, own, call);
    }
    bool accepted = false;
    if (can_accept && p[1].revents) {
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      // One connection is taken in each round. A failure because the caller has gone, or because
      // of a signal, is passed over; other errors end the call.
      int cfd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (cfd >= 0) {
        XTI_HALF h;
        h.fd = cfd;
        h.deadline = kvclock_deadline(limit);
        h.ip = peer.sin_addr.s_addr;
        h.port = ntohs(peer.sin_port);
        std::lock_guard<std::mutex> g(ep->m);
        ep->halves.push_back(std::move(h));
        accepted = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
        return xti_fail(TSYSERR, errno, "accepting a connection failed");
      }
    }
    // A connection just accepted earns another round, as its CR may already be there. If it is
    // not, the next round ends here with TNODATA and the half-open call is kept for a later
    // t_listen.
    if (ep->nonblock && !accepted) return xti_fail(TNODATA, 0, "no connection indication");
  }
}

// Takes one indication off the listening endpoint, answers it with a CC and installs its socket in
// the accepting endpoint, which may be the same one. The locks of the two endpoints are taken in
// turn, not nested, so accepts crossing between them cannot block each other.
int t_accept(int fd, int resfd, const struct t_call* call) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  XTI_EPP res = resfd == fd ? ep : xti_ep_get(resfd);
  if (!res) return -1;
  if (!call) return xti_fail(TBADSEQ, 0, "no call record");
  if (call->udata.len > 0) return xti_fail(TBADDATA, 0, "class 0 carries no user data on connect");
  if (res != ep) {
    std::lock_guard<std::mutex> g(res->m);
    // Checked before the indication is taken, so that with an unsuitable endpoint it stays pending
    // and can be accepted on another.
    if (res->state != T_IDLE) return xti_fail(TOUTSTATE, 0, "the accepting endpoint is not idle");
    if (res->qlen > 0) return xti_fail(TRESQLEN, 0, "the accepting endpoint was bound with a queue");
  }
  XTI_IND ind;
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->state != T_INCON) return xti_fail(TOUTSTATE, 0, "no connection indication is pending");
    auto it = std::find_if(ep->inds.begin(), ep->inds.end(), [&](const XTI_IND& i) { return i.seq == call->sequence; });
    if (it == ep->inds.end()) return xti_fail(TBADSEQ, 0, "no indication with this sequence number");
    // The listening endpoint would turn into the connection and stop listening, so nothing else
    // may be waiting on it.
    if (res == ep && ep->inds.size() > 1) return xti_fail(TINDOUT, 0, "other indications are pending");
    // From here on the socket belongs to this call and no second accept can find it; each failure
    // below must therefore close it.
    ind = *it;
    ep->inds.erase(it);
    ep->state = ep->inds.empty() ? T_IDLE : T_INCON;
  }

  XTIW_CONN cc{};
  cc.dst_ref = ind.cr.src_ref;
  cc.src_ref = new_ref();
  // The caller's proposal is an upper limit: a code of 10 is answered with 10 at most, 1024 bytes.
  // Without a proposal the default is granted.
  cc.size_code = uint8_t(std::min<int>(ind.cr.size_code ? ind.cr.size_code : int(XTIW_SIZE_DEFAULT), GRANT_SIZE_CODE));
  cc.has_calling = ind.cr.has_calling;
  cc.calling = ind.cr.calling;
  cc.has_called = ind.cr.has_called;
  cc.called = ind.cr.called;
  std::vector<uint8_t> out;
  xtiw_put_cc(out, cc);
  // The socket's buffer is empty: the CC goes at once or the caller is gone.
  if (send(ind.fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(out.size())) {
    close(ind.fd);
    std::lock_guard<std::mutex> g(ep->m);
    // The event is set on the listening endpoint, where the indication came from, not on the
    // accepting one.
    ep->events = T_DISCONNECT;
    return xti_fail(TLOOK, 0, "the caller disconnected before the accept");
  }

  // Accepting on the listening endpoint itself ends its listening: a t_listen blocked on it in
  // another thread leaves before the listening socket is closed.
  std::optional<XTI_ABORT> hold;
  // Built before res->m is taken, because the calls being released need that lock to get out. It
  // is declared outside the if so that it lasts until the return.
  if (res == ep) hold.emplace(*ep);
  std::lock_guard<std::mutex> g(res->m);
  // The accepting endpoint was unlocked while the CC was sent, and another thread may have closed,
  // released or connected it since.
  if (res->closed || (res != ep && res->aborted()) || (res != ep && res->state != T_IDLE)) {
    close(ind.fd);
    return res->closed ? xti_fail(TBADF, 0, "the accepting endpoint was closed") : xti_fail(TOUTSTATE, 0, "the accepting endpoint is not idle");
  }
  if (res == ep && res->lfd >= 0) {
    close(res->lfd);
    res->lfd = -1;
    res->qlen = 0;
  }
  if (res->cfd >= 0) close(res->cfd);
  res->cfd = ind.fd;
  res->cdead = false;
  // Receive and send state of an earlier connection must not run on into this one.
  res->rx.reset();
  res->dt.clear();
  res->dt_ready = false;
  res->tx_open = false;
  res->local_ref = cc.src_ref;
  res->peer_ref = ind.cr.src_ref;
  res->tpdu_size = 1u << cc.size_code;
  res->events = 0;
  res->state = T_DATAXFER;
  return 0;
}

// Has two uses, chosen by the state: in T_INCON it refuses waiting calls and leaves the endpoint
// listening, and with a connection, finished or still being made, it ends that connection.
int t_snddis(int fd, const struct t_call* call) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  if (call && call->udata.len > 0) return xti_fail(TBADDATA, 0, "class 0 carries no user data on disconnect");
  int st;
  {
    std::lock_guard<std::mutex> g(ep->m);
    st = ep->state;
    if (st == T_INCON) {
      // A refusal: the indication named by the call, or every pending one when no call is given.
      if (call) {
        auto it = std::find_if(ep->inds.begin(), ep->inds.end(), [&](const XTI_IND& i) { return i.seq == call->sequence; });
        if (it == ep->inds.end()) return xti_fail(TBADSEQ, 0, "no indication with this sequence number");
        // Refused before the erase, which makes the iterator invalid.
        xti_refuse(it->fd, it->cr, XTIW_R_NORMAL);
        ep->inds.erase(it);
      } else {
        for (XTI_IND& i : ep->inds) xti_refuse(i.fd, i.cr, XTIW_R_NORMAL);
        ep->inds.clear();
      }
      ep->state = ep->inds.empty() ? T_IDLE : T_INCON;
      return 0;
    }
  }
  if (st != T_OUTCON && st != T_DATAXFER && st != T_OUTREL && st != T_INREL)
    return xti_fail(TOUTSTATE, 0, "the endpoint has no connection");
  // Calls blocked on the connection in other threads leave with TOUTSTATE.
  XTI_ABORT hold(*ep);
  if (ep->closed) return xti_fail(TBADF, 0, "the endpoint was closed");
  xti_drop_connection(*ep);
  std::lock_guard<std::mutex> g(ep->m);
  // A connect released by this call has set T_IDLE itself; the connection is gone either way.
  if (ep->state == T_UNBND) return xti_fail(TOUTSTATE, 0, "the endpoint has no connection");
  ep->state = T_IDLE;
  ep->events = 0;
  return 0;
}

// The first release closes only the sending side and moves to T_OUTREL. A call in T_OUTREL or
// T_INREL ends the connection and returns the endpoint to T_IDLE.
int t_sndrel(int fd) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  int st;
  {
    std::lock_guard<std::mutex> g(ep->m);
    st = ep->state;
  }
  if (st == T_DATAXFER) {
    // Nothing more will be sent: the TCP connection is half closed; receiving goes on.
    std::lock_guard<std::mutex> tx(ep->tx_m);
    std::lock_guard<std::mutex> g(ep->m);
    // The state was read before the wait for tx_m and may be out of date.
    if (ep->state != T_DATAXFER) return xti_fail(TOUTSTATE, 0, "the endpoint is not transferring data");
    // TCP still delivers what is queued and then signals the end; the descriptor stays open for
    // reading.
    if (ep->cfd >= 0) shutdown(ep->cfd, SHUT_WR);
    ep->state = T_OUTREL;
    return 0;
  }
  if (st != T_OUTREL && st != T_INREL) return xti_fail(TOUTSTATE, 0, "the endpoint is not transferring data");
  // Class 0 has no orderly release on the wire: a release asked for again ends the connection.
  XTI_ABORT hold(*ep);
  if (ep->closed) return xti_fail(TBADF, 0, "the endpoint was closed");
  xti_drop_connection(*ep);
  std::lock_guard<std::mutex> g(ep->m);
  ep->state = T_IDLE;
  ep->events = 0;
  return 0;
}
