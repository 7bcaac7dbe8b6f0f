// h1_conn.cpp: making and ending transport connections: connect, listen, accept, reject,
// disconnect, unblock and close.
#include <cstdio>
#include <cstring>
#include <string>

#include "h1_internal.h"
#include "kvclock.h"

namespace {

// Opens the provider and binds the station's TSAP: the endpoint, or -1 with *err.
int open_bound(const char* prov, unsigned qlen, int* err, const char* open_fail, const char* bind_fail) {
  int fd = t_open(prov, O_RDWR, nullptr);
  if (fd == -1) {
    *err = h1_last_error();
    h1::log(6, open_fail, {*err});
    return -1;
  }
  uint8_t a[H1_ADDR_SIZE];
  int alen = h1_bind_address(a);
  struct t_bind req {};
  req.addr = netbuf{H1_ADDR_SIZE, unsigned(alen), reinterpret_cast<char*>(a)};
  // H1Listen passes 1, which lets the endpoint hold one connect indication; h1accept passes 0
  // because its endpoint only takes over a call and never listens.
  req.qlen = qlen;
  if (t_bind(fd, &req, nullptr) != 0) {
    *err = h1_last_error();
    h1::log(6, bind_fail, {*err});
    std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
    t_close(fd);
    return -1;
  }
  return fd;
}

// The transfer unit of a new connection: the TSDU size, -1 and 0 counting as 4096; 207 for a
// connection without TSDUs.
int take_tsdu(H1_DEVICE* dev, int f, int fd, const char* fail, const char* done) {
  t_info info{};
  if (t_getinfo(fd, &info) != 0) {
    int err = h1_last_error();
    h1::log(6, fail, {err, fd});
    return err;
  }
  h1::log(8, done, {info.tsdu});
  // Tested before the mapping below because T_INVALID is a negative marker that would otherwise be
  // stored as a size. The other sizes stand as they are, so 8192 stays 8192, and send_tsdu later
  // cuts its pieces to the stored value.
  if (info.tsdu == T_INVALID) return H1_E_NOTSDU;
  dev->tsdu[f] = info.tsdu == T_INFINITE || info.tsdu == 0 ? 4096 : info.tsdu;
  return 0;
}

// Ends an endpoint that no device holds yet, which h1disconnect could not find. Results are
// ignored, since the caller already has the error it will report.
void unbind_close(int fd) {
  std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
  t_unbind(fd);
  t_close(fd);
}

}  // namespace

// The result of the disconnect is discarded so that the fault which led here reaches the caller.
// With code 0 the connection still goes, but the call counts as a success, as answer_taken uses
// it.
int h1::drop(H1_DEVICE* d, int f, int code) {
  h1disconnect(d, f);
  d->state[f] = H1_ST_CLOSED;
  return code;
}

int h1_connect(H1_DEVICE* dev, int f) {
  if (!dev || f < 0 || f >= H1_FUNCS) return H1_E_NOPROVIDER;
  h1::log(8, "h1_connect(%d)\n", {f});
  // Provider and address are settled before the old endpoint is touched, so a failure in either
  // leaves an existing connection as it was.
  const char* prov = h1_provider(dev);
  if (!prov) return H1_E_NOPROVIDER;
  uint8_t to[H1_ADDR_SIZE];
  int tolen = h1_call_address(dev, f, to);
  if (tolen < 0) return H1_E_NOPROVIDER;
  // A connect on a function still holding an endpoint would lose it.
  h1disconnect(dev, f);
  // Counts answers per connection. answer_taken treats the answer that finds 0 here as one that
  // cannot be a late copy, so a new connection has to start from 0.
  dev->answers[f] = 0;

  int fd = t_open(prov, O_RDWR, nullptr);
  if (fd == -1) {
    int err = h1_last_error();
    h1::log(6, "h1connect - t_open() failed: %d\n", {err});
    return err;
  }
  h1::log(8, "h1connect - t_open() succeeded\n");
  uint8_t a[H1_ADDR_SIZE];
  int alen = h1_bind_address(a);
  struct t_bind req {};
  req.addr = netbuf{H1_ADDR_SIZE, unsigned(alen), reinterpret_cast<char*>(a)};
  if (t_bind(fd, &req, nullptr) != 0) {
    int err = h1_last_error();
    h1::log(6, "h1connect() - t_bind failed, stat=%d\n", {err});
    std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
    t_close(fd);
    return err;
  }
  h1::log(8, "h1connect() - t_bind succeeded, fd=0x%X\n", {fd});
  // Known from here on, so that another thread can release a connect that hangs.
  h1::set_ep(dev, f, fd);
  h1::log(9, "h1connect - call_address() succeeded\n");

  t_call snd{};
  snd.addr = netbuf{H1_ADDR_SIZE, unsigned(tolen), reinterpret_cast<char*>(to)};
  H1_CALL rcv;
  // Allows a single retry. The first shortage of resources pauses and tries again on the same
  // endpoint; a second one falls through to the failure path, so the loop cannot run on.
  bool paused = false;
  for (;;) {
    h1_call_init(&rcv);
    if (t_connect(fd, &snd, &rcv.call) == 0) break;
    int err = h1_last_error();
    if (err == H1_E_RESOURCES && !paused) {
      h1::log(6, "h1connect - ERROR_NO_SYSTEM_RESOURCES - pausing...\n");
      paused = true;
      dl_sleep(kvclock_scaled(H1_RESOURCE_PAUSE_S));
      continue;
    }
    // TLOOK only says that an event is pending on the endpoint. The event itself replaces it as
    // the return value; if t_look reports none or fails, TLOOK is what the caller gets.
    if (err == TLOOK) {
      int ev = t_look(fd);
      if (ev == T_DISCONNECT) {
        h1::log(6, "h1connect - t_look() reports that event is T_DISCONNECT\n");
        err = ev;
      } else if (ev > 0) {
        h1::log(6, "h1connect - t_look() reports that event is %d\n", {ev});
        err = ev;
      }
    }
    h1::log(6, "h1connect - t_connect() failed: %d, fd=0x%X\n", {err, fd});
    std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
    // While t_connect was blocked, another thread may have called h1unblock, which closes the
    // endpoint and stores -1. Closing fd again could then hit an endpoint opened since under the
    // same number, so it is released only if the device still holds it.
    if (h1::ep(dev, f) == fd) {
      t_unbind(fd);
      t_close(fd);
      h1::set_ep(dev, f, -1);
    }
    return err;
  }
  h1::log(9, "h1connect - t_connect() succeeded, fd=0x%X\n", {fd});
  int rc = take_tsdu(dev, f, fd, "h1connect - t_getinfo() failed: %d, fd=0x%X\n",
                     "h1connect - t_getinfo() succeeded - tsdu_size = %d\n");
  if (rc != 0) h1disconnect(dev, f);
  return rc;
}

// Blocks in t_listen until a call arrives. The endpoint is kept in the listener's H1_F_RECV slot
// across calls and opened only when none is there. After a return of 0 the caller has to answer
// the call with h1accept or h1reject, both of which look for the endpoint in that slot.
int H1Listen(H1_DEVICE* listener, H1_CALLER* caller, H1_CALL* call) {
  if (!listener || !caller || !call) return H1_E_NOPROVIDER;
  int fd = h1::ep(listener, H1_F_RECV);
  if (!h1::open_ep(fd)) {
    const char* prov = h1_provider(listener);
    if (!prov) return H1_E_NOPROVIDER;
    int err = 0;
    fd = open_bound(prov, 1, &err, "H1Listen() - t_open failed, err = %d\n", "H1Listen() - Error %d on t_bind\n");
    if (fd == -1) return err;
    h1::log(8, "H1Listen() - t_open succeeded, fd = %d\n", {fd});
    h1::log(8, "H1Listen() - t_bind succeeded.\n");
    h1::set_ep(listener, H1_F_RECV, fd);
  }
  h1_call_init(call);
  if (t_listen(fd, &call->call) != 0) {
    int err = h1_last_error();
    h1::log(6, "H1Listen() - t_listen failed, err=%d\n", {err});
    return err;
  }
  unsigned len = call->call.addr.len > H1_ADDR_SIZE ? unsigned(H1_ADDR_SIZE) : call->call.addr.len;
  h1::log(8, "H1Listen() - t_listen succeeded. call.addr.len = %d\n", {int(call->call.addr.len)});
  std::string bytes;
  for (unsigned i = 0; i < len; i++) {
    char b[4];
    // Two digits, a space and the terminator fill the four bytes of b. Without the cast a negative
    // char would be sign-extended, so 0xFF would come out as FFFFFFFF and be cut off.
    std::snprintf(b, sizeof b, "%02X ", uint8_t(call->addr[i]));
    bytes += b;
  }
  h1::log(8, "%s\n\n", {bytes});
  if (h1_parse_caller(reinterpret_cast<const uint8_t*>(call->addr), call->call.addr.len, caller) != 0) {
    // An address that does not hold together: the call is refused, so that it does not stay
    // in the queue and block the next listen.
    h1::log(6, "H1Listen() - caller address not valid, call refused\n");
    t_snddis(fd, &call->call);
    return H1_E_FRAME;
  }
  return 0;
}

// The call moves to a new endpoint, so the connection and the listener have separate lives. The
// listener's slot is emptied before dev's own is disconnected, which also makes it work when both
// are the same device: the disconnect then finds nothing open.
int h1accept(H1_DEVICE* listener, H1_DEVICE* dev, H1_CALL* call) {
  h1::log(8, "h1accept()");
  if (!listener || !dev || !call) return H1_E_NOPROVIDER;
  const char* prov = h1_provider(dev);
  if (!prov) return H1_E_NOPROVIDER;
  int err = 0;
  int nfd = open_bound(prov, 0, &err, "h1accept() - Error %d on t_open\n", "h1accept() - Error %d on t_bind\n");
  if (nfd == -1) return err;
  h1::log(9, "h1accept() - t_open succeeded\n");
  h1::log(9, "h1accept() - t_bind succeeded.\n");
  int lfd = h1::ep(listener, H1_F_RECV);
  int rc = t_accept(lfd, nfd, &call->call);
  // Read at once, because the unbind and close of the listening endpoint below can set an error of
  // their own.
  if (rc != 0) err = h1_last_error();
  // The listening endpoint ends either way; the next listen opens a new one.
  {
    std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
    if (h1::open_ep(lfd)) {
      t_unbind(lfd);
      t_close(lfd);
    }
    h1::set_ep(listener, H1_F_RECV, -1);
  }
  if (rc != 0) {
    h1::log(6, "h1accept() - Error %d on t_accept\n", {err});
    unbind_close(nfd);
    return err;
  }
  h1disconnect(dev, H1_F_RECV);  // an earlier receive connection would be lost
  h1::set_ep(dev, H1_F_RECV, nfd);
  rc = take_tsdu(dev, H1_F_RECV, nfd, "h1accept() - Error %d on t_getinfo\n", "h1accept() - after t_getinfo, info.tsdu = %d\n");
  if (rc != 0) h1disconnect(dev, H1_F_RECV);
  return rc;
}

// The call must be the one H1Listen filled in, since its sequence number tells the provider which
// indication to refuse. Unlike h1accept, this leaves the listening endpoint open, and the next
// H1Listen uses it again.
int h1reject(H1_DEVICE* listener, H1_CALL* call) {
  if (!listener || !call) return H1_E_NOPROVIDER;
  if (t_snddis(h1::ep(listener, H1_F_RECV), &call->call) != 0) return h1_last_error();
  return 0;
}

int h1disconnect(H1_DEVICE* dev, int f) {
  if (!dev || f < 0 || f >= H1_FUNCS) return 0;
  // A first look without the lock lets a function that is not connected return without waiting.
  // The value is read again under the lock, because another thread may have closed the endpoint in
  // between.
  int fd = h1::ep(dev, f);
  h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), fd=0x%X\n", {uintptr_t(dev), f, fd});
  if (!h1::open_ep(fd)) return 0;
  std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
  fd = h1::ep(dev, f);
  if (!h1::open_ep(fd)) return 0;
  h1::log(8, "h1disconnect() - proceeding, dev=0x%X, fnc=%d ), fd=0x%X\n", {uintptr_t(dev), f, fd});
  const uintptr_t d = uintptr_t(dev);
  int err = 0;
  auto fail = [&](const char* text) {
    err = h1_last_error();
    h1::log(6, text, {d, f, err});
  };
  // Bounded: a state the sequence does not know, or one that does not move, ends in the close
  // below, so the endpoint is never left open.
  bool closed = false;
  // Each round does the step that fits the current state and then asks for the state again. From
  // T_INREL, for example, t_sndrel leads to T_IDLE, t_unbind to T_UNBND, and the third round
  // closes.
  for (int round = 0; round < 8 && !closed; round++) {
    int st = t_getstate(fd);
    if (st < 0) break;
    switch (st) {
      case T_UNINIT:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=T_UNINIT\n", {d, f});
        closed = true;
        break;
      case T_UNBND:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=T_UNBND\n", {d, f});
        if (t_close(fd) != 0) fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_close\n");
        else h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), t_close succeeded\n", {d, f});
        closed = true;
        break;
      case T_IDLE:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=T_IDLE\n", {d, f});
        if (t_unbind(fd) != 0) {
          fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_unbind\n");
          round = 8;  // straight to the close
        } else {
          h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), t_unbind succeeded\n", {d, f});
        }
        break;
      case T_OUTREL:
      case T_INREL:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=%d\n", {d, f, st});
        if (t_sndrel(fd) != 0) {
          fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_sndrel\n");
          round = 8;
        }
        break;
      case T_OUTCON:
      case T_INCON:
      case T_DATAXFER:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=%d\n", {d, f, st});
        // A connection that is up or being set up is aborted, not released in order, so data still
        // under way may be lost. A failed step is noted but does not stop the next, so the close
        // is reached in any case.
        if (t_snddis(fd, nullptr) != 0) fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_snddis\n");
        else h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), t_snddis succeeded\n", {d, f});
        if (t_unbind(fd) != 0) fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_unbind\n");
        else h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), t_unbind succeeded\n", {d, f});
        if (t_close(fd) != 0) fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_close\n");
        else h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), t_close succeeded\n", {d, f});
        closed = true;
        break;
      default:
        h1::log(8, "h1disconnect( dev=0x%X, fnc=%d ), state=%d\n", {d, f, st});
        break;
    }
  }
  // Reached with the endpoint still open when the state could not be read, a step failed or the
  // rounds ran out. An error noted earlier is kept in preference to one from this close.
  if (!closed && t_close(fd) != 0 && err == 0) {
    int e = h1_last_error();
    if (e != TBADF) fail("h1disconnect( dev=0x%X, fnc=%d ), error %d on t_close\n");
  }
  h1::set_ep(dev, f, -1);
  // TBADF means the endpoint was already gone, which is the result wanted here, so it counts as
  // success.
  return err == TBADF ? 0 : err;
}

void safe_close(H1_DEVICE* dev, int f) {
  if (!dev || f < 0 || f >= H1_FUNCS) return;
  std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
  int fd = h1::ep(dev, f);
  if (h1::open_ep(fd)) t_close(fd);
  h1::set_ep(dev, f, -1);
}

// The unbind comes before the lock is taken, so it does not wait for a thread that holds it.
// safe_close then stores -1, which tells a connect returning with an error that its endpoint has
// been dealt with.
void h1unblock(H1_DEVICE* dev, int f) {
  if (!dev || f < 0 || f >= H1_FUNCS) return;
  int fd = h1::ep(dev, f);
  if (h1::open_ep(fd)) t_unbind(fd);
  safe_close(dev, f);
}
