// xti_ep.h: the inside of the transport: endpoint records, the handle table, the failure
// record, and the waits and socket reads every call shares.
//
// Handles are slot numbers with a generation, so a closed handle is never taken for a later
// endpoint. A call holds the endpoint (shared_ptr) while it runs; the sockets are closed only
// when the last holder lets go. A call that blocks (t_rcv, t_listen, t_connect, t_snd) waits in
// poll() on its socket and on the endpoint's wake-up eventfd; a close or disconnect from another
// thread raises the wake-up and takes the endpoint's I/O locks, so the blocked call leaves at
// once and nothing is closed under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvxti.h"
#include "xti_addr.h"
#include "xti_map.h"
#include "xti_wire.h"

enum { XTI_MAX_TEPS = 1024, XTI_MAX_QLEN = 32 };

// Bytes of one TPKT as they come in.
struct XTI_RX {
  std::vector<uint8_t> buf;
  size_t have = 0;
  size_t need = XTIW_TPKT_HDR;  // 4 until the header is in, then the TPKT length
  void reset() {
    have = 0;
    need = XTIW_TPKT_HDR;
  }
};

// A connection indication held by a listening endpoint until t_accept or t_snddis.
struct XTI_IND {
  int seq = 0;
  int fd = -1;
  XTIW_CONN cr{};
  XTI_ADDR caller{};
};

// A TCP connection a listening endpoint has taken whose CR has not all come in yet. Several
// are read side by side, so a caller that stays silent holds back no other call.
struct XTI_HALF {
  int fd = -1;
  XTI_RX rx;
  uint32_t deadline = 0;
  uint32_t ip = 0;  // network byte order
  uint16_t port = 0;
};

enum { XTI_MAX_HALF = 16 };

struct XTI_EP {
  std::mutex rx_m;  // taken by calls that read: t_rcv, t_listen, t_connect
  std::mutex tx_m;  // taken by calls that write: t_snd, t_connect
  std::mutex m;     // the fields below; innermost, never held across a wait

  int state = T_UNBND;
  bool nonblock = false;
  int events = 0;  // pending t_look events (T_DISCONNECT)
  std::atomic<bool> closed{false};
  std::atomic<int> aborting{0};
  int wakefd = -1;

  XTIMAP map;
  XTIW_TSAP tsap{};  // bound local TSAP
  unsigned qlen = 0;
  int lfd = -1;  // listening socket (qlen > 0)
  std::vector<XTI_IND> inds;
  std::vector<XTI_HALF> halves;  // changed under rx_m and m, closed under m
  int next_seq = 0;

  // The connection (T_OUTCON to T_INREL).
  int cfd = -1;
  bool cdead = false;       // the peer or a protocol fault ended it; T_DISCONNECT is pending
  unsigned tpdu_size = 128;  // negotiated largest TPDU
  uint16_t local_ref = 0, peer_ref = 0;
  bool tx_open = false;  // the last t_snd had T_MORE: a TSDU is still open
  XTI_RX rx;
  std::vector<uint8_t> dt;  // user data of the DT being delivered
  size_t dt_off = 0;
  bool dt_ready = false, dt_eot = false;

  XTI_EP();
  ~XTI_EP();
  XTI_EP(const XTI_EP&) = delete;
  XTI_EP& operator=(const XTI_EP&) = delete;

  bool aborted() const { return closed.load() || aborting.load() > 0; }
};

using XTI_EPP = std::shared_ptr<XTI_EP>;

// The failure record: sets t_errno (and errno for TSYSERR or when sys is given) and the text.
int xti_fail(int terr, int sys = 0, const std::string& text = "");
void xti_clear_error();

// The endpoint of a handle, or null with TBADF.
XTI_EPP xti_ep_get(int fd);
// Enters a new endpoint; its handle, or -1 with TSYSERR (EMFILE) when the table is full.
int xti_ep_add(const XTI_EPP& ep);
// Takes the endpoint out of the table (its handle goes stale); null with TBADF.
XTI_EPP xti_ep_remove(int fd);
// Endpoints in the table, for the tests' leak checks.
int xti_ep_count();

// Held by a call that ends the work of calls blocked on the endpoint in other threads (t_close,
// t_snddis, t_unbind, t_sndrel): raises the wake-up, then takes both I/O locks.
class XTI_ABORT {
 public:
  explicit XTI_ABORT(XTI_EP& ep);
  ~XTI_ABORT();
  XTI_ABORT(const XTI_ABORT&) = delete;
  XTI_ABORT& operator=(const XTI_ABORT&) = delete;

 private:
  XTI_EP& ep_;
};

// The result of a call that another thread released: TBADF once the handle is closed, else
// TOUTSTATE (the endpoint was unbound or disconnected under it).
int xti_fail_aborted(const XTI_EP& ep);

// Waits results.
enum { XTI_W_READY = 1, XTI_W_TIMEOUT = 0, XTI_W_ABORT = -2, XTI_W_ERROR = -1 };

// Waits until fd has one of `events`, the time runs out (timeout_ms; -1 for none) or the
// endpoint is released. XTI_W_* (errno set for XTI_W_ERROR).
int xti_wait(XTI_EP& ep, int fd, short events, int timeout_ms);

// Reads one whole TPKT into rx; max_len bounds the TPKT length. Results:
enum {
  XTI_R_DONE = 1,     // rx.buf[0 .. rx.need) is the TPKT
  XTI_R_WAIT = 0,     // not complete yet (time-out, or nothing there for a non-blocking read)
  XTI_R_ABORT = -2,   // released by another thread
  XTI_R_CLOSED = -3,  // the peer closed or reset the connection (errno tells which)
  XTI_R_FRAME = -4,   // a TPKT header that is not allowed (version, length)
  XTI_R_ERROR = -1,   // another system error (errno)
};
int xti_read_tpkt(XTI_EP& ep, int fd, XTI_RX& rx, int timeout_ms, size_t max_len);

// Writes all of data. 0, XTI_R_ABORT, XTI_R_CLOSED, XTI_R_ERROR, or XTI_R_WAIT when try_once is
// set and not one byte could be written (the send buffer is full).
int xti_write_all(XTI_EP& ep, int fd, const uint8_t* data, size_t n, bool try_once);

// Milliseconds of the connect and answer limit of an endpoint's map.
int xti_timeout_ms(const XTI_EP& ep);

// Sets the options of a connected socket: no delay, keep-alive, user time-out, close-on-exec.
void xti_tune_socket(int fd);

// Ends the endpoint's connection (the caller holds XTI_ABORT or both I/O locks): closes the
// socket and forgets what was received. The endpoint's events stay as they are.
void xti_drop_connection(XTI_EP& ep);

// A pending indication's socket is refused with a DR (best effort) and closed.
void xti_refuse(int fd, const XTIW_CONN& cr, uint8_t reason);

// Refuses every pending indication and closes every half-open call (the caller holds m).
void xti_drop_calls(XTI_EP& ep);
