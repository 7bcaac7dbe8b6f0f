// Two endpoints of the layer on the loopback: connect, listen, accept and refuse, the called
// TSAP, a long TSDU in pieces, every state the driver's disconnect sequence meets, disconnects
// from either side, the connect time limit, non-blocking calls and the failures of the calls.
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "xti_testkit.h"
#include "xti_wire.h"

namespace link_test {

using xtk::Bytes;

namespace {

const std::string kDrvTsap = "KVDRV001";  // the driver's local TSAP (listener, every endpoint)
const std::string kPlcTsap = "PLCRCV02";  // the station's own TSAP

struct Link : ::testing::Test {
  xtk::MapFile map{"tsdu 128\n"};
  std::vector<int> fds;
  ~Link() override {
    for (int fd : fds) t_close(fd);
  }
  int keep(int fd) {
    if (fd != -1) fds.push_back(fd);
    return fd;
  }
  int listener() { return keep(xtk::bound(kDrvTsap, 1)); }
  int endpoint(const std::string& tsap = kPlcTsap) { return keep(xtk::bound(tsap)); }

  // A call to the station of the map (the listener answers on its address) naming a TSAP.
  static std::unique_ptr<xtk::Call> to(const std::string& tsap) {
    return std::make_unique<xtk::Call>(xtk::nsap(xtk::kMac), tsap);
  }

  // Connects `cfd` to the listener and accepts the call on a new endpoint; its handle.
  int connected_pair(int lfd, int cfd) {
    auto call = to(kDrvTsap);
    auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
    xtk::Call in;
    EXPECT_EQ(t_listen(lfd, &in.c), 0) << t_errno << " " << kvxti_error_text();
    int rfd = endpoint(kDrvTsap);
    EXPECT_EQ(t_accept(lfd, rfd, &in.c), 0) << t_errno;
    EXPECT_EQ(fut.get(), 0) << kvxti_error_text();
    return rfd;
  }
};

TEST_F(Link, ProvidersAndOpenFlags) {
  for (const char* name : {"\\\\.\\Tbh_BJosi", "IP4", "VP4"}) {
    t_info info{};
    int fd = keep(t_open(name, O_RDWR, &info));
    ASSERT_NE(fd, -1) << name;
    EXPECT_GT(fd, 0);
    EXPECT_EQ(info.tsdu, 128);
    EXPECT_EQ(info.servtype, T_COTS);
    EXPECT_EQ(t_getstate(fd), T_UNBND);
  }
  EXPECT_EQ(t_open("TCP", O_RDWR, nullptr), -1);
  EXPECT_EQ(t_errno, TBADNAME);
  EXPECT_EQ(t_open(nullptr, O_RDWR, nullptr), -1);
  EXPECT_EQ(t_errno, TBADNAME);
  EXPECT_EQ(t_open("IP4", O_RDONLY, nullptr), -1);
  EXPECT_EQ(t_errno, TBADFLAG);
  EXPECT_EQ(t_open("IP4", O_RDWR | O_APPEND, nullptr), -1);
  EXPECT_EQ(t_errno, TBADFLAG);
}

TEST_F(Link, ConnectListenAcceptAndTalk) {
  int lfd = listener(), cfd = endpoint();
  ASSERT_NE(lfd, -1);
  ASSERT_NE(cfd, -1);
  auto call = to(kDrvTsap);
  xtk::Call back;
  auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, &back.c); });
  xtk::Call in;
  ASSERT_EQ(t_listen(lfd, &in.c), 0) << kvxti_error_text();
  EXPECT_EQ(t_getstate(lfd), T_INCON);
  XTI_ADDR caller = in.got();
  // The call comes from 127.0.0.1, which the map gives to the station: its NSAP, its TSAP.
  EXPECT_EQ(Bytes(caller.net, caller.net + caller.net_len), xtk::nsap(xtk::kMac));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(caller.tsap), caller.tsap_len), kPlcTsap);
  EXPECT_GT(in.c.sequence, 0);
  int rfd = endpoint(kDrvTsap);
  ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
  ASSERT_EQ(fut.get(), 0) << kvxti_error_text();
  EXPECT_EQ(t_getstate(lfd), T_IDLE);
  EXPECT_EQ(t_getstate(rfd), T_DATAXFER);
  EXPECT_EQ(t_getstate(cfd), T_DATAXFER);
  XTI_ADDR resp = back.got();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(resp.tsap), resp.tsap_len), kDrvTsap);
  t_info info{};
  ASSERT_EQ(t_getinfo(rfd, &info), 0);
  EXPECT_EQ(info.tsdu, 128);

  const char req[] = "S5\x10\x01\x03\x05\x03\x08";
  ASSERT_EQ(t_snd(cfd, req, 8, 0), 8);
  char buf[64];
  int flags = -1;
  ASSERT_EQ(t_rcv(rfd, buf, sizeof buf, &flags), 8);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(std::string(buf, 8), std::string(req, 8));
  ASSERT_EQ(t_snd(rfd, "ack", 3, 0), 3);
  ASSERT_EQ(t_rcv(cfd, buf, sizeof buf, &flags), 3);
  EXPECT_EQ(t_look(cfd), 0);

  // The listener goes on: a second call on the same listening endpoint.
  int c2 = endpoint();
  int r2 = connected_pair(lfd, c2);
  EXPECT_EQ(t_getstate(r2), T_DATAXFER);
}

TEST_F(Link, RefusedBySnddis) {
  int lfd = listener(), cfd = endpoint();
  auto call = to(kDrvTsap);
  auto fut = std::async(std::launch::async, [&] {
    int rc = t_connect(cfd, &call->c, nullptr);
    return std::make_pair(rc, t_errno);
  });
  xtk::Call in;
  ASSERT_EQ(t_listen(lfd, &in.c), 0);
  xtk::Call wrong;
  wrong.c.sequence = in.c.sequence + 1;
  EXPECT_EQ(t_snddis(lfd, &wrong.c), -1);
  EXPECT_EQ(t_errno, TBADSEQ);
  ASSERT_EQ(t_snddis(lfd, &in.c), 0);
  EXPECT_EQ(fut.get(), std::make_pair(-1, int(TLOOK)));
  EXPECT_EQ(t_errno, TBADSEQ);  // t_errno is the thread's own: the caller's TLOOK is not here
  EXPECT_EQ(t_look(cfd), T_DISCONNECT);
  EXPECT_EQ(t_getstate(cfd), T_IDLE);
  EXPECT_EQ(t_getstate(lfd), T_IDLE);
  // The refused endpoint connects again once the call is accepted.
  EXPECT_NE(connected_pair(lfd, cfd), -1);
}

TEST_F(Link, CalledTsapMustBeTheListeners) {
  int lfd = listener(), cfd = endpoint();
  auto call = to("OTHER");
  int rc = 0, err = 0;
  std::thread caller([&] {
    rc = t_connect(cfd, &call->c, nullptr);
    err = t_errno;
  });
  xtk::Call in;
  EXPECT_EQ(t_listen(lfd, &in.c), -1);
  EXPECT_EQ(t_errno, TPROTO);
  EXPECT_EQ(errno, EADDRNOTAVAIL);
  caller.join();
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, TLOOK);
  EXPECT_EQ(t_look(cfd), T_DISCONNECT);
  // The right TSAP is accepted by the same listener.
  EXPECT_NE(connected_pair(lfd, cfd), -1);
}

TEST_F(Link, TsduOfTenThousandBytesInPieces) {
  int lfd = listener(), cfd = endpoint();
  int rfd = connected_pair(lfd, cfd);
  Bytes data(10000);
  std::iota(data.begin(), data.end(), 0);
  // As the driver sends: pieces of the TSDU size t_getinfo gives, T_MORE on all but the last.
  t_info info{};
  ASSERT_EQ(t_getinfo(cfd, &info), 0);
  ASSERT_EQ(info.tsdu, 128);
  std::thread sender([&] {
    for (size_t off = 0; off < data.size(); off += 128) {
      unsigned n = unsigned(std::min<size_t>(128, data.size() - off));
      ASSERT_EQ(t_snd(cfd, data.data() + off, n, off + n < data.size() ? T_MORE : 0), int(n));
    }
  });
  Bytes got;
  int flags = T_MORE, calls = 0;
  while (flags & T_MORE) {
    uint8_t buf[100];  // smaller than a piece: T_MORE also while a DT is still being read
    int n = t_rcv(rfd, buf, sizeof buf, &flags);
    ASSERT_GE(n, 0) << t_errno;
    got.insert(got.end(), buf, buf + n);
    ASSERT_LE(got.size(), data.size());
    calls++;
  }
  sender.join();
  EXPECT_EQ(got, data);
  EXPECT_GE(calls, 100);
  // And the other way in one call: the layer cuts it into DTs, the receiver gets it whole.
  ASSERT_EQ(t_snd(rfd, data.data(), unsigned(data.size()), 0), int(data.size()));
  got.assign(data.size() + 10, 0);
  size_t have = 0;
  do {
    int n = t_rcv(cfd, got.data() + have, unsigned(got.size() - have), &flags);
    ASSERT_GT(n, 0);
    have += size_t(n);
  } while (flags & T_MORE);
  got.resize(have);
  EXPECT_EQ(got, data);
  // A TSDU ended by an empty send after T_MORE.
  ASSERT_EQ(t_snd(cfd, "abc", 3, T_MORE), 3);
  ASSERT_EQ(t_snd(cfd, nullptr, 0, 0), 0);
  EXPECT_EQ(t_snd(cfd, nullptr, 0, 0), -1);
  EXPECT_EQ(t_errno, TBADDATA);
  char b[8];
  have = 0;
  do {
    int n = t_rcv(rfd, b + have, unsigned(sizeof b - have), &flags);
    ASSERT_GE(n, 0);
    have += size_t(n);
  } while (flags & T_MORE);
  EXPECT_EQ(std::string(b, have), "abc");
}

// The driver's disconnect sequence, step by step as its table says; the states it met.
std::vector<int> disconnect_like_driver(int fd) {
  std::vector<int> seen;
  for (int guard = 0; guard < 10; guard++) {
    int st = t_getstate(fd);
    seen.push_back(st);
    switch (st) {
      case -1:
        return seen;
      case T_UNBND:
        EXPECT_EQ(t_close(fd), 0);
        return seen;
      case T_IDLE:
        EXPECT_EQ(t_unbind(fd), 0) << t_errno;
        break;
      case T_OUTREL:
      case T_INREL:
        EXPECT_EQ(t_sndrel(fd), 0) << t_errno;
        break;
      case T_OUTCON:
      case T_INCON:
      case T_DATAXFER:
        EXPECT_EQ(t_snddis(fd, nullptr), 0) << t_errno;
        EXPECT_EQ(t_unbind(fd), 0) << t_errno;
        EXPECT_EQ(t_close(fd), 0);
        return seen;
      default:
        ADD_FAILURE() << "state " << st;
        return seen;
    }
  }
  ADD_FAILURE() << "the sequence did not end";
  return seen;
}

TEST_F(Link, EveryStateOfTheDisconnectSequence) {
  using V = std::vector<int>;
  // Unbound, and idle.
  int fd = t_open("IP4", O_RDWR, nullptr);
  EXPECT_EQ(disconnect_like_driver(fd), V({T_UNBND}));
  fd = xtk::bound(kPlcTsap);
  EXPECT_EQ(disconnect_like_driver(fd), V({T_IDLE, T_UNBND}));
  // A closed handle: the state query fails with TBADF and the sequence ends.
  EXPECT_EQ(disconnect_like_driver(fd), V({-1}));
  EXPECT_EQ(t_errno, TBADF);

  // Connecting: a listener that never answers holds the caller in T_OUTCON until the
  // disconnect from this thread releases it.
  int silent = listener(), cfd = xtk::bound(kPlcTsap);
  auto call = to(kDrvTsap);
  std::promise<std::pair<int, int>> p;
  std::thread caller([&] {
    int rc = t_connect(cfd, &call->c, nullptr);
    p.set_value({rc, t_errno});
  });
  ASSERT_TRUE(xtk::wait_until([&] { return t_getstate(cfd) == T_OUTCON; }));
  EXPECT_EQ(disconnect_like_driver(cfd), V({T_OUTCON}));
  auto res = p.get_future().get();
  caller.join();
  EXPECT_EQ(res.first, -1);
  EXPECT_TRUE(res.second == TOUTSTATE || res.second == TBADF) << res.second;
  t_close(silent);
  fds.erase(std::remove(fds.begin(), fds.end(), silent), fds.end());

  // An indication waiting on the listener: refused by the disconnect.
  int lfd = xtk::bound(kDrvTsap, 1);
  cfd = endpoint();
  auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
  xtk::Call in;
  ASSERT_EQ(t_listen(lfd, &in.c), 0);
  EXPECT_EQ(disconnect_like_driver(lfd), V({T_INCON}));
  EXPECT_EQ(fut.get(), -1);

  // Data transfer, on either end.
  lfd = listener();
  int c1 = xtk::bound(kPlcTsap);
  int r1 = connected_pair(lfd, c1);
  fds.erase(std::remove(fds.begin(), fds.end(), r1), fds.end());
  EXPECT_EQ(disconnect_like_driver(c1), V({T_DATAXFER}));
  EXPECT_EQ(disconnect_like_driver(r1), V({T_DATAXFER}));

  // Orderly release asked for: T_OUTREL, then the release ends the connection.
  int c2 = xtk::bound(kPlcTsap);
  int r2 = connected_pair(lfd, c2);
  ASSERT_EQ(t_sndrel(c2), 0);
  EXPECT_EQ(t_getstate(c2), T_OUTREL);
  EXPECT_EQ(t_snd(c2, "x", 1, 0), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  EXPECT_EQ(disconnect_like_driver(c2), V({T_OUTREL, T_IDLE, T_UNBND}));
  // The peer saw the release as a disconnect (class 0 has no orderly release of its own).
  char b[4];
  int flags;
  EXPECT_EQ(t_rcv(r2, b, sizeof b, &flags), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(r2), T_DISCONNECT);
}

TEST_F(Link, DisconnectFromEitherSideIsTlookDisconnect) {
  int lfd = listener();
  // Ended by t_snddis, t_close or t_unbind, from the caller's or the listener's side, with a
  // receive already waiting on the other end or none.
  for (int side = 0; side < 12; side++) {
    const int how = side / 4;
    const bool from_caller = side % 2 == 0, waiter = (side / 2) % 2 == 0;
    int cfd = endpoint();
    int rfd = connected_pair(lfd, cfd);
    int gone = from_caller ? cfd : rfd, stays = from_caller ? rfd : cfd;
    std::future<std::pair<int, int>> waiting;
    if (waiter) {
      waiting = std::async(std::launch::async, [&] {
        char b[8];
        int flags;
        int rc = t_rcv(stays, b, sizeof b, &flags);
        return std::make_pair(rc, t_errno);
      });
    }
    if (how == 0) {
      ASSERT_EQ(t_snddis(gone, nullptr), 0);
      EXPECT_EQ(t_getstate(gone), T_IDLE);
    } else if (how == 1) {
      ASSERT_EQ(t_close(gone), 0);
      fds.erase(std::remove(fds.begin(), fds.end(), gone), fds.end());
    } else {
      ASSERT_EQ(t_unbind(gone), 0);
      EXPECT_EQ(t_getstate(gone), T_UNBND);
    }
    if (waiting.valid()) {
      auto r = waiting.get();
      EXPECT_EQ(r.first, -1);
      EXPECT_EQ(r.second, TLOOK);
    } else {
      ASSERT_TRUE(xtk::wait_until([&] { return t_look(stays) == T_DISCONNECT; }));
      char b[8];
      int flags;
      EXPECT_EQ(t_rcv(stays, b, sizeof b, &flags), -1);
      EXPECT_EQ(t_errno, TLOOK);
    }
    EXPECT_EQ(t_look(stays), T_DISCONNECT);
    EXPECT_EQ(t_snd(stays, "x", 1, 0), -1);
    EXPECT_EQ(t_errno, TLOOK);
    // The connection stays in data transfer (the event is pending) until it is ended.
    EXPECT_EQ(t_getstate(stays), T_DATAXFER);
    EXPECT_EQ(t_snddis(stays, nullptr), 0);
    EXPECT_EQ(t_getstate(stays), T_IDLE);
    EXPECT_EQ(t_look(stays), 0);
  }
}

TEST_F(Link, ConnectTimeLimit) {
  // A listener bound but never listening: the TCP connection is made, the CR is never answered.
  map.write("listen 127.0.0.1:" + std::to_string(map.port) + "\nplc 08000601A2B3 127.0.0.1:" +
            std::to_string(map.port) + "\nconnect_timeout 3\n");
  int silent = listener(), cfd = endpoint();
  const uint32_t limit = kvclock_scaled(3);
  auto call = to(kDrvTsap);
  uint32_t t0 = kvclock_ms();
  EXPECT_EQ(t_connect(cfd, &call->c, nullptr), -1);
  uint32_t took = kvclock_ms() - t0;
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(cfd), T_DISCONNECT);
  EXPECT_GE(took + 2, limit);
  EXPECT_LT(took, limit + 3000);
  EXPECT_EQ(t_getstate(cfd), T_IDLE);
  (void)silent;

  // A raw station that takes the connection and says nothing.
  xtk::RawServer mute;
  map.write("plc 08000601A2B3 127.0.0.1:" + std::to_string(mute.port) + "\nconnect_timeout 3\n");
  int c2 = endpoint();
  t0 = kvclock_ms();
  EXPECT_EQ(t_connect(c2, &call->c, nullptr), -1);
  took = kvclock_ms() - t0;
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_GE(took + 2, limit);
  EXPECT_LT(took, limit + 3000);

  // Nobody on the port: refused at once, also a disconnect.
  uint16_t closed = xtk::free_port();
  map.write("plc 08000601A2B3 127.0.0.1:" + std::to_string(closed) + "\n");
  int c3 = endpoint();
  EXPECT_EQ(t_connect(c3, &call->c, nullptr), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(c3), T_DISCONNECT);
}

TEST_F(Link, SilentCallerHoldsBackNoOtherCall) {
  map.write("listen 127.0.0.1:" + std::to_string(map.port) + "\nplc 08000601A2B3 127.0.0.1:" +
            std::to_string(map.port) + "\nconnect_timeout 100\n");
  int lfd = listener(), cfd = endpoint();
  // One caller says nothing, another trickles its CR in two parts around a good call.
  xtk::Raw silent = xtk::Raw::connect_to(map.port);
  xtk::Raw trickle = xtk::Raw::connect_to(map.port);
  Bytes cr;
  XTIW_CONN c{};
  c.src_ref = 7;
  c.has_calling = c.has_called = true;
  c.calling.len = 4;
  std::memcpy(c.calling.b, "SLOW", 4);
  c.called.len = uint8_t(kDrvTsap.size());
  std::memcpy(c.called.b, kDrvTsap.data(), kDrvTsap.size());
  xtiw_put_cr(cr, c);
  ASSERT_TRUE(trickle.send_all(Bytes(cr.begin(), cr.begin() + 5)));
  auto call = to(kDrvTsap);
  auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
  xtk::Call in;
  uint32_t t0 = kvclock_ms();
  ASSERT_EQ(t_listen(lfd, &in.c), 0) << kvxti_error_text();
  EXPECT_LT(kvclock_ms() - t0, kvclock_scaled(50));
  XTI_ADDR a = in.got();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.tsap), a.tsap_len), kPlcTsap);
  int rfd = endpoint(kDrvTsap);
  ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
  ASSERT_EQ(fut.get(), 0);
  // The rest of the trickled CR: its call comes next; the silent caller's close is reported.
  ASSERT_TRUE(trickle.send_all(Bytes(cr.begin() + 5, cr.end())));
  ASSERT_EQ(t_listen(lfd, &in.c), 0) << kvxti_error_text();
  a = in.got();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a.tsap), a.tsap_len), "SLOW");
  ASSERT_EQ(t_snddis(lfd, &in.c), 0);
  silent = xtk::Raw();
  EXPECT_EQ(t_listen(lfd, &in.c), -1);
  EXPECT_EQ(t_errno, TPROTO);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Link, AddressesOfConnect) {
  int lfd = listener();
  // A 4-byte IP network address reaches that address, on the port the map gives it.
  int cfd = endpoint();
  xtk::Call byip(xtk::loopback_ip(), kDrvTsap);
  auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &byip.c, nullptr); });
  xtk::Call in;
  ASSERT_EQ(t_listen(lfd, &in.c), 0);
  int rfd = endpoint(kDrvTsap);
  ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
  EXPECT_EQ(fut.get(), 0);
  // A station the map does not know, and records that are not addresses.
  int c2 = endpoint();
  const uint8_t other[6] = {1, 2, 3, 4, 5, 6};
  xtk::Call unknown(xtk::nsap(other), kDrvTsap);
  EXPECT_EQ(t_connect(c2, &unknown.c, nullptr), -1);
  EXPECT_EQ(t_errno, TBADADDR);
  xtk::Call odd(Bytes{1, 2, 3}, kDrvTsap);
  EXPECT_EQ(t_connect(c2, &odd.c, nullptr), -1);
  EXPECT_EQ(t_errno, TBADADDR);
  EXPECT_EQ(t_connect(c2, nullptr, nullptr), -1);
  EXPECT_EQ(t_errno, TBADADDR);
  EXPECT_EQ(t_getstate(c2), T_IDLE);
}

TEST_F(Link, NonBlockingEndpointsAndTheReceiveWait) {
  int lfd = keep(xtk::bound(kDrvTsap, 1, O_RDWR | O_NONBLOCK));
  xtk::Call in;
  EXPECT_EQ(t_listen(lfd, &in.c), -1);
  EXPECT_EQ(t_errno, TNODATA);
  int cfd = endpoint();
  auto call = to(kDrvTsap);
  auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
  // Never waiting: TNODATA until the caller's CR is in, then the indication.
  ASSERT_TRUE(xtk::wait_until([&] {
    if (t_listen(lfd, &in.c) == 0) return true;
    EXPECT_EQ(t_errno, TNODATA);
    return false;
  }));
  int rfd = keep(xtk::bound(kDrvTsap, 0, O_RDWR | O_NONBLOCK));
  ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
  ASSERT_EQ(fut.get(), 0);
  char b[16];
  int flags;
  EXPECT_EQ(t_rcv(rfd, b, sizeof b, &flags), -1);
  EXPECT_EQ(t_errno, TNODATA);
  // The bounded receive wait: nothing within the time, then the answer.
  uint32_t t0 = kvclock_ms();
  EXPECT_EQ(kvxti_rcv_wait(rfd, 30), -1);
  EXPECT_EQ(t_errno, TNODATA);
  EXPECT_GE(kvclock_ms() - t0 + 1, 30u);
  ASSERT_EQ(t_snd(cfd, "answer", 6, 0), 6);
  EXPECT_EQ(kvxti_rcv_wait(rfd, 5000), 0);
  EXPECT_EQ(t_look(rfd), T_DATA);
  EXPECT_EQ(t_rcv(rfd, b, sizeof b, &flags), 6);
  // On a blocking endpoint too; and the wait reports a disconnect as ready (t_rcv: TLOOK).
  EXPECT_EQ(kvxti_rcv_wait(cfd, 20), -1);
  EXPECT_EQ(t_errno, TNODATA);
  ASSERT_EQ(t_snddis(rfd, nullptr), 0);
  EXPECT_EQ(kvxti_rcv_wait(cfd, 5000), 0);
  EXPECT_EQ(t_rcv(cfd, b, sizeof b, &flags), -1);
  EXPECT_EQ(t_errno, TLOOK);
}

TEST_F(Link, CallsOutOfStateAndStaleHandles) {
  int fd = endpoint();
  char b[4];
  int flags;
  EXPECT_EQ(t_rcv(fd, b, sizeof b, &flags), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  EXPECT_EQ(t_snd(fd, "x", 1, 0), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  EXPECT_EQ(t_snd(fd, "x", 1, T_EXPEDITED), -1);
  EXPECT_EQ(t_errno, TNOTSUPPORT);
  EXPECT_EQ(t_snd(fd, "x", 1, 0x40), -1);
  EXPECT_EQ(t_errno, TBADFLAG);
  EXPECT_EQ(t_snddis(fd, nullptr), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  EXPECT_EQ(t_sndrel(fd), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  EXPECT_EQ(t_bind(fd, nullptr, nullptr), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  int unbound = keep(t_open("IP4", O_RDWR, nullptr));
  EXPECT_EQ(t_unbind(unbound), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  xtk::Call in;
  EXPECT_EQ(t_listen(fd, &in.c), -1);
  EXPECT_EQ(t_errno, TBADQLEN);
  EXPECT_EQ(t_accept(fd, fd, &in.c), -1);
  EXPECT_EQ(t_errno, TOUTSTATE);
  // A second listener on the map's listening address.
  int l1 = listener();
  ASSERT_NE(l1, -1);
  EXPECT_EQ(xtk::bound(kDrvTsap, 1), -1);
  EXPECT_EQ(t_errno, TADDRBUSY);
  // Handles: never 0 or -1; a closed one is stale even when its slot is used again.
  for (int bad : {0, -1, 12345}) {
    EXPECT_EQ(t_getstate(bad), -1);
    EXPECT_EQ(t_errno, TBADF);
  }
  int a = t_open("IP4", O_RDWR, nullptr);
  ASSERT_EQ(t_close(a), 0);
  int b2 = t_open("IP4", O_RDWR, nullptr);
  EXPECT_NE(a, b2);
  EXPECT_EQ(t_getstate(a), -1);
  EXPECT_EQ(t_errno, TBADF);
  EXPECT_EQ(t_close(a), -1);
  EXPECT_EQ(t_errno, TBADF);
  EXPECT_EQ(t_close(b2), 0);
}

TEST_F(Link, OutOfResourcesIsTsyserrWithItsNumber) {
  // Endpoints until the table (or the process's descriptors) run out: TSYSERR, errno EMFILE.
  std::vector<int> all;
  int fd = -1;
  for (int i = 0; i < 4096; i++) {
    fd = t_open("IP4", O_RDWR, nullptr);
    if (fd == -1) break;
    all.push_back(fd);
  }
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(t_errno, TSYSERR);
  EXPECT_EQ(errno, EMFILE);
  for (int h : all) EXPECT_EQ(t_close(h), 0);
  fd = keep(t_open("IP4", O_RDWR, nullptr));
  EXPECT_NE(fd, -1);
}

}  // namespace

}  // namespace link_test
