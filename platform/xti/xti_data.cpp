// xti_data.cpp: data transfer: t_snd, t_rcv, kvxti_rcv_wait and t_look. A TSDU goes out as DT
// TPDUs of at most the negotiated size, the last with EOT unless T_MORE was given; what comes in
// is handed out DT by DT, with T_MORE until the DT with EOT has been read to its end.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "xti_ep.h"

namespace {

enum { P_READY = 1, P_NONE = 0, P_ABORT = -2, P_LOST = -3, P_ERROR = -1 };

// The connection is over: the peer closed or reset it, sent DR or ER, or broke the protocol.
// The TCP connection is shut down at once; T_DISCONNECT stays pending until the user ends the
// connection (t_snddis, t_unbind after it, t_close).
int mark_lost(XTI_EP& ep, const std::string& why) {
  std::lock_guard<std::mutex> g(ep.m);
  if (!ep.cdead && ep.cfd >= 0) shutdown(ep.cfd, SHUT_RDWR);
  ep.cdead = true;
  ep.events |= T_DISCONNECT;
  xti_fail(TLOOK, 0, why);
  return P_LOST;
}

// Makes the next DT available (the caller holds rx_m): P_READY, P_NONE (none within the time),
// or P_ABORT, P_LOST, P_ERROR.
int pump(XTI_EP& ep, int timeout_ms) {
  if (ep.dt_ready) return P_READY;
  if (ep.cdead) return P_LOST;
  int r = xti_read_tpkt(ep, ep.cfd, ep.rx, timeout_ms, XTIW_TPKT_HDR + ep.tpdu_size);
  switch (r) {
    case XTI_R_DONE:
      break;
    case XTI_R_WAIT:
      return P_NONE;
    case XTI_R_ABORT:
      return P_ABORT;
    case XTI_R_CLOSED:
      return mark_lost(ep, "the peer closed the connection");
    case XTI_R_FRAME:
      return mark_lost(ep, "a TPKT with a bad version or a length beyond the negotiated TPDU size");
    default:
      xti_fail(TSYSERR, errno, "receiving failed");
      return P_ERROR;
  }
  XTIW_TPDU t{};
  int pr = xtiw_parse(ep.rx.buf.data() + XTIW_TPKT_HDR, ep.rx.need - XTIW_TPKT_HDR, &t);
  if (pr != XTIW_OK) return mark_lost(ep, "a TPDU that is not valid");
  if (t.type == XTIW_DR) return mark_lost(ep, "the peer sent a disconnect request");
  if (t.type == XTIW_ER) return mark_lost(ep, "the peer reported a protocol error");
  if (t.type != XTIW_DT) return mark_lost(ep, "a TPDU that does not belong to data transfer");
  ep.dt.assign(t.data, t.data + t.data_len);
  ep.dt_off = 0;
  ep.dt_eot = t.eot;
  ep.dt_ready = true;
  ep.rx.reset();
  return P_READY;
}

// Checks a receiving call may go on: 0, or -1 with the error.
int rx_check(XTI_EP& ep) {
  std::lock_guard<std::mutex> g(ep.m);
  if (ep.aborted()) return xti_fail_aborted(ep);
  if (ep.state != T_DATAXFER && ep.state != T_OUTREL) return xti_fail(TOUTSTATE, 0, "the endpoint is not connected");
  if ((ep.events & T_DISCONNECT) && !ep.dt_ready) return xti_fail(TLOOK, 0, "a disconnect is pending");
  return 0;
}

int pump_error(XTI_EP& ep, int p) {
  if (p == P_ABORT) return xti_fail_aborted(ep);
  if (p == P_LOST) return xti_fail(TLOOK, 0, kvxti_error_text());
  return -1;  // P_ERROR: set by pump
}

}  // namespace

int t_rcv(int fd, void* buf, unsigned int nbytes, int* flags) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  if (!buf && nbytes) return xti_fail(TBADDATA, 0, "no buffer");
  std::lock_guard<std::mutex> io(ep->rx_m);
  if (rx_check(*ep) != 0) return -1;
  uint8_t* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  bool more = false;
  for (;;) {
    if (!ep->dt_ready) {
      // Only the first DT is waited for; later ones are taken when they are already here.
      int p = pump(*ep, got > 0 || ep->nonblock ? 0 : -1);
      if (p == P_NONE && got == 0) return xti_fail(TNODATA, 0, "no data");
      if (p != P_READY) {
        if (got > 0) break;
        return pump_error(*ep, p);
      }
    }
    size_t k = std::min<size_t>(nbytes - got, ep->dt.size() - ep->dt_off);
    if (k) std::memcpy(out + got, ep->dt.data() + ep->dt_off, k);
    got += k;
    ep->dt_off += k;
    if (ep->dt_off < ep->dt.size()) {
      more = true;  // the buffer is full
      break;
    }
    ep->dt_ready = false;
    more = !ep->dt_eot;
    if (!more || got == nbytes) break;
  }
  if (flags) *flags = more ? T_MORE : 0;
  return int(std::min<size_t>(got, 0x7FFFFFFF));
}

int kvxti_rcv_wait(int fd, uint32_t timeout_ms) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  std::lock_guard<std::mutex> io(ep->rx_m);
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->aborted()) return xti_fail_aborted(*ep);
    if (ep->state != T_DATAXFER && ep->state != T_OUTREL) return xti_fail(TOUTSTATE, 0, "the endpoint is not connected");
    if (ep->events & T_DISCONNECT) return 0;  // t_rcv answers TLOOK at once
  }
  int p = pump(*ep, int(std::min<uint32_t>(timeout_ms, 0x7FFFFFFF)));
  if (p == P_READY || p == P_LOST) return 0;
  if (p == P_NONE) return xti_fail(TNODATA, 0, "no data within the time limit");
  if (p == P_ABORT) return xti_fail_aborted(*ep);
  return -1;
}

int t_snd(int fd, const void* buf, unsigned int nbytes, int flags) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  if (flags & T_EXPEDITED) return xti_fail(TNOTSUPPORT, 0, "class 0 has no expedited data");
  if (flags & ~T_MORE) return xti_fail(TBADFLAG, 0, "unknown send flags");
  if (!buf && nbytes) return xti_fail(TBADDATA, 0, "no buffer");
  std::lock_guard<std::mutex> io(ep->tx_m);
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->aborted()) return xti_fail_aborted(*ep);
    if (ep->state != T_DATAXFER && ep->state != T_INREL) return xti_fail(TOUTSTATE, 0, "the endpoint is not connected");
    if (ep->cdead || (ep->events & T_DISCONNECT)) return xti_fail(TLOOK, 0, "a disconnect is pending");
  }
  // A disconnect that has already come in is found before sending, unless a receive is busy
  // on another thread (it will find it).
  if (ep->rx_m.try_lock()) {
    int p = ep->dt_ready ? P_READY : pump(*ep, 0);
    ep->rx_m.unlock();
    if (p == P_LOST) return xti_fail(TLOOK, 0, kvxti_error_text());
  }
  // No bytes end a TSDU begun with T_MORE (an empty DT with EOT); an empty TSDU of its own is
  // not supported.
  if (nbytes == 0 && (!ep->tx_open || (flags & T_MORE)))
    return xti_fail(TBADDATA, 0, "a TSDU of no bytes is not supported");

  const uint8_t* p = static_cast<const uint8_t*>(buf);
  const size_t chunk = ep->tpdu_size - 3;  // DT header: LI, code, EOT/number
  const bool eot = (flags & T_MORE) == 0;
  std::vector<uint8_t> out;
  size_t off = 0;
  bool first = true;
  bool empty = nbytes == 0;
  while (off < nbytes || empty) {
    // Up to 64 KB of TPKTs per write.
    out.clear();
    while ((off < nbytes || empty) && out.size() < 65536) {
      size_t k = std::min<size_t>(chunk, nbytes - off);
      xtiw_put_dt(out, k ? p + off : nullptr, k, eot && off + k == nbytes);
      off += k;
      empty = false;
    }
    int r = xti_write_all(*ep, ep->cfd, out.data(), out.size(), first && ep->nonblock);
    first = false;
    if (r == 0) continue;
    if (r == XTI_R_WAIT) return xti_fail(TFLOW, 0, "the connection cannot take more data now");
    if (r == XTI_R_ABORT) return xti_fail_aborted(*ep);
    if (r == XTI_R_CLOSED) {
      mark_lost(*ep, "the peer closed the connection");
      return xti_fail(TLOOK, 0, "the peer closed the connection");
    }
    return xti_fail(TSYSERR, errno, "sending failed");
  }
  ep->tx_open = !eot;
  return int(std::min<size_t>(nbytes, 0x7FFFFFFF));
}

int t_look(int fd) {
  xti_clear_error();
  XTI_EPP ep = xti_ep_get(fd);
  if (!ep) return -1;
  int st;
  {
    std::lock_guard<std::mutex> g(ep->m);
    if (ep->events & T_DISCONNECT) return T_DISCONNECT;
    st = ep->state;
    // A connection waiting in the listening socket's backlog. Polled under m: the socket is
    // only ever closed under m.
    if ((st == T_IDLE || st == T_INCON) && ep->lfd >= 0) {
      pollfd q{ep->lfd, POLLIN, 0};
      return poll(&q, 1, 0) > 0 && (q.revents & POLLIN) ? T_LISTEN : 0;
    }
  }
  if (st == T_DATAXFER || st == T_OUTREL) {
    int ev = 0;
    if (ep->rx_m.try_lock()) {
      int p = ep->dt_ready ? P_READY : pump(*ep, 0);
      ep->rx_m.unlock();
      ev = p == P_READY ? T_DATA : p == P_LOST ? T_DISCONNECT : 0;
    }
    xti_clear_error();
    return ev;
  }
  return 0;
}
