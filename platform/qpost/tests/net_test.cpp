// The network calls against stations played by the test itself on loopback: a socket takes only
// its own reply, the error codes, the listening socket, and the clean-up of every socket.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvclock.h"
#include "kvmutate.h"
#include "kvtestplant.h"
#include "qpdtgr.h"
#include "qpmap.h"
#include "qpnet.h"

namespace net_test {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int fd_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) n++;
  if (d) closedir(d);
  return n;
}

// A station played by the test: a UDP socket of its own on loopback.
struct Raw {
  int fd = -1;
  uint16_t port = 0;
  Raw() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
    port = ntohs(sa.sin_port);
  }
  ~Raw() { close(fd); }
  bool recv(Bytes* b, sockaddr_in* from, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    b->resize(2048);
    socklen_t fl = sizeof *from;
    ssize_t n = recvfrom(fd, b->data(), b->size(), 0, reinterpret_cast<sockaddr*>(from), &fl);
    if (n < 0) return false;
    b->resize(size_t(n));
    return true;
  }
  void send(const Bytes& b, const sockaddr_in& to) {
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send_port(const Bytes& b, uint16_t p) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(p);
    send(b, to);
  }
};

const uint8_t kMe[6] = {1, 1, 0, 0, 0, 0};
const uint8_t kSt1[6] = {1, 2, 0, 1, 0, 0};
const uint8_t kSt2[6] = {1, 4, 0, 0, 0, 0};

Bytes datagram(uint8_t kind, uint32_t tid, const uint8_t* dst, const uint8_t* src, const Bytes& frame) {
  QP_HDR h;
  h.kind = kind;
  h.tid = tid;
  std::memcpy(h.dst, dst, 6);
  std::memcpy(h.src, src, 6);
  h.len = uint16_t(frame.size());
  Bytes b(QP_HDR_SIZE + frame.size());
  qp_hdr_encode(h, b.data());
  std::copy(frame.begin(), frame.end(), b.begin() + QP_HDR_SIZE);
  return b;
}

class QpNet : public ::testing::Test {
 protected:
  kvkit::TempDir dir{"qpnet"};
  Raw st1, st2;
  uint16_t dead_port = 0, listen_port = 0;
  int hdl = -1;
  NET_BLOCK cfg{};

  void SetUp() override {
    {
      Raw gone;  // a port that nobody listens on once it is closed
      dead_port = gone.port;
    }
    {
      Raw l;
      listen_port = l.port;
    }
    std::string map = "driver QNET base 16 count 4 listen 16:" + std::to_string(listen_port) +
                      " local 1.1.0.0.0.0\n"
                      "driver LINKED base 16 count 2 local 1.1.0.0.0.0 link 1.2.0.1.0.0\n"
                      "driver DEADLINK base 16 count 2 local 1.1.0.0.0.0 link 1.3.0.0.0.0\n"
                      "driver NOIOCTL base 16 count 0 ioctl off local 1.1.0.0.0.0\n"
                      "station 1.2.0.1.0.0 127.0.0.1:" + std::to_string(st1.port) + "\n"
                      "station 1.4.0.0.0.0 127.0.0.1:" + std::to_string(st2.port) + "\n"
                      "station 1.3.0.0.0.0 127.0.0.1:" + std::to_string(dead_port) + "\n";
    std::ofstream(dir.path + "/qpost.map") << map;
    setenv("KVQPOSTMAP", (dir.path + "/qpost.map").c_str(), 1);
    hdl = net_open("QNET", &cfg);
    ASSERT_GE(hdl, 0);
  }
  void TearDown() override {
    if (hdl >= 0) net_close(hdl);
  }

  // A sending socket with its blocks.
  struct Sock {
    int h = -1;
    NET_BLOCK st{};
    NET_LOCAL local{};
    uint8_t sbuf[NET_BUF_SIZE], rbuf[NET_BUF_SIZE];
  };
  void attach(Sock& s, int no = -1) {
    s.st = cfg;
    s.h = net_attach(hdl, no, &s.st);
    ASSERT_GE(s.h, 0);
    ASSERT_EQ(net_localinfo(s.h, &s.local, &s.st), 0);
  }
  int send(Sock& s, const char* to, const Bytes& frame, int timeout_ms = 2000) {
    DTGR_ADR a;
    dtgr5_init_def_adr(&a);
    a.kind = DTGR_ADR_KIND;
    dtgr5_init_srce_adr(&a, &s.local);
    dtgr5_init_adr(&a, to);
    int n = dtgr5_build(s.sbuf, sizeof s.sbuf, &a, frame.data(), int(frame.size()));
    if (n < 0) return -100;
    return net_sendrcv(s.h, s.sbuf, n, s.rbuf, sizeof s.rbuf, timeout_ms, &s.st);
  }
  // What the station got: the request's header.
  QP_HDR take(Raw& r, sockaddr_in* from, Bytes* frame = nullptr) {
    Bytes b;
    QP_HDR h;
    EXPECT_TRUE(r.recv(&b, from));
    EXPECT_EQ(qp_hdr_decode(b.data(), b.size(), &h), 0);
    if (frame) frame->assign(b.begin() + QP_HDR_SIZE, b.end());
    return h;
  }
  // Waits for net_query to report something other than "nothing".
  int query(Sock& s, int ms = 3000) {
    int r = -2;
    kvkit::eventually([&] { return (r = net_query(s.h, &s.st)) != -2; }, ms, 2);
    return r;
  }
  Bytes frame_of(Sock& s) {
    int n = 0;
    uint8_t* p = dtgr5_extract(s.rbuf, s.st.rcvlen, &n);
    return p ? Bytes(p, p + n) : Bytes{};
  }
};

TEST_F(QpNet, DriverSocketsAndIoctl) {
  EXPECT_EQ(cfg.status, 0);
  EXPECT_STREQ(std::string(cfg.driver, 4).c_str(), "QNET");
  uint8_t blk[4] = {NET_IOCTL_SOCKETS, 0, 0, 0};
  ASSERT_EQ(net_ioctl(hdl, NET_IOCTL_GETDRV, blk, 4), 0);
  EXPECT_EQ(blk[2], 16);
  EXPECT_EQ(blk[3], 4);
  uint8_t wrong[4] = {0x0B, 0, 0, 0};
  EXPECT_EQ(net_ioctl(hdl, NET_IOCTL_GETDRV, wrong, 4), -1);
  EXPECT_EQ(net_ioctl(hdl, 102, blk, 4), -1);
  EXPECT_EQ(net_ioctl(hdl, NET_IOCTL_GETDRV, blk, 3), -1);
  EXPECT_EQ(net_ioctl(hdl + 0x100, NET_IOCTL_GETDRV, blk, 4), -1) << "a handle of another generation";

  NET_BLOCK st = cfg;
  EXPECT_EQ(net_attach(hdl, 15, &st), -1);
  EXPECT_EQ(st.ext, NET_X_NOSOCKET);
  EXPECT_EQ(net_attach(hdl, 20, &st), -1);
  int a = net_attach(hdl, -1, &st);  // any: not the listening number 16
  ASSERT_GE(a, 0);
  EXPECT_EQ(st.socket, 17);
  int b = net_attach(hdl, 19, &st);
  ASSERT_GE(b, 0);
  EXPECT_EQ(net_attach(hdl, 19, &st), -1) << "taken";
  int c = net_attach(hdl, -1, &st);
  EXPECT_EQ(st.socket, 18);
  int d = net_attach(hdl, -1, &st);
  EXPECT_EQ(st.socket, 16) << "the listening number only when no other is free";
  EXPECT_EQ(net_attach(hdl, -1, &st), -1);
  for (int h : {a, b, c, d}) EXPECT_EQ(net_detach(h, &st), 0);
  // A driver that does not answer the socket request, and one without limits on its numbers.
  NET_BLOCK c2{};
  int h2 = net_open("NOIOCTL", &c2);
  ASSERT_GE(h2, 0);
  EXPECT_EQ(net_ioctl(h2, NET_IOCTL_GETDRV, blk, 4), -1);
  st = c2;
  ASSERT_GE(net_attach(h2, 3, &st), 0);
  ASSERT_GE(net_attach(h2, 200, &st), 0);
  ASSERT_GE(net_attach(h2, -1, &st), 0);
  EXPECT_EQ(st.socket, 17);
  net_close(h2);
  EXPECT_EQ(net_open("NOSUCH", &st), -1);
  EXPECT_EQ(st.ext, NET_X_NOMAP);
}

TEST_F(QpNet, SendAndTakeTheReply) {
  Sock s;
  attach(s);
  EXPECT_EQ(0, std::memcmp(s.local.adr, kMe, 6));
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36, 1, 2}), 0);
  EXPECT_EQ(net_query(s.h, &s.st), -2);
  sockaddr_in from{};
  Bytes f;
  QP_HDR h = take(st1, &from, &f);
  EXPECT_EQ(h.kind, QP_KIND_REQUEST);
  EXPECT_NE(h.tid, 0u);
  EXPECT_EQ(h.tid, s.st.tid);
  EXPECT_EQ(0, std::memcmp(h.dst, kSt1, 6));
  EXPECT_EQ(0, std::memcmp(h.src, kMe, 6));
  EXPECT_EQ(f, (Bytes{0x36, 1, 2}));
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xB6, 9}), from);
  ASSERT_EQ(query(s), QP_HDR_SIZE + 2);
  EXPECT_EQ(s.st.status, 0);
  EXPECT_EQ(s.st.rcvlen, QP_HDR_SIZE + 2);
  EXPECT_EQ(frame_of(s), (Bytes{0xB6, 9}));
  EXPECT_EQ(net_query(s.h, &s.st), -2) << "taken once";
  // The next request goes with another transaction id.
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36}), 0);
  QP_HDR h2 = take(st1, &from);
  EXPECT_NE(h2.tid, h.tid);
}

TEST_F(QpNet, OnlyItsOwnReplyIsTaken) {
  Sock s;
  attach(s);
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36}), 0);
  sockaddr_in from{};
  QP_HDR h = take(st1, &from);
  // Another transaction, another claimed sender, the right one from another port, an
  // unsolicited frame, a request: all dropped and counted.
  st1.send(datagram(QP_KIND_REPLY, h.tid + 1, kMe, kSt1, {0x01}), from);
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt2, {0x02}), from);
  st2.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0x03}), from);
  st1.send(datagram(QP_KIND_UNSOL, h.tid, kMe, kSt1, {0xFC}), from);
  st1.send(datagram(QP_KIND_REQUEST, h.tid, kMe, kSt1, {0x05}), from);
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0x06}), from);
  ASSERT_EQ(query(s), QP_HDR_SIZE + 1);
  EXPECT_EQ(frame_of(s), (Bytes{0x06}));
  EXPECT_EQ(s.st.dropped, 5u);
}

TEST_F(QpNet, LateAndDuplicateRepliesNeverAnswerTheNextRequest) {
  Sock s;
  attach(s);
  sockaddr_in from{};
  auto t0 = Clock::now();
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36, 1}, 150), 0);
  QP_HDR late = take(st1, &from);
  EXPECT_EQ(query(s), -1);
  EXPECT_EQ(s.st.status, -1);
  EXPECT_EQ(s.st.ext, NET_X_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));
  // The late answer arrives while the next request is out, and twice its own answer.
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36, 2}), 0);
  QP_HDR next = take(st1, &from);
  st1.send(datagram(QP_KIND_REPLY, late.tid, kMe, kSt1, {0xB6, 1}), from);
  st1.send(datagram(QP_KIND_REPLY, next.tid, kMe, kSt1, {0xB6, 2}), from);
  st1.send(datagram(QP_KIND_REPLY, next.tid, kMe, kSt1, {0xB6, 2}), from);
  ASSERT_EQ(query(s), QP_HDR_SIZE + 2);
  EXPECT_EQ(frame_of(s), (Bytes{0xB6, 2}));
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36, 3}), 0);
  QP_HDR third = take(st1, &from);
  EXPECT_EQ(net_query(s.h, &s.st), -2) << "the duplicate is not this request's answer";
  st1.send(datagram(QP_KIND_REPLY, third.tid, kMe, kSt1, {0xB6, 3}), from);
  ASSERT_EQ(query(s), QP_HDR_SIZE + 2);
  EXPECT_EQ(frame_of(s), (Bytes{0xB6, 3}));
  EXPECT_GE(s.st.dropped, 2u);
}

TEST_F(QpNet, SendErrors) {
  Sock s;
  attach(s);
  // An address the map does not know.
  EXPECT_EQ(send(s, "9.9.9.9.9.9", {0x36}), -1);
  EXPECT_EQ(s.st.ext, NET_X_BADADR);
  // A station whose port is closed: ICMP port unreachable.
  ASSERT_EQ(send(s, "1.3.0.0.0.0", {0x36}), 0);
  EXPECT_EQ(query(s), -1);
  EXPECT_EQ(s.st.ext, NET_X_UNREACH);
  // One request at a time on a socket: a second one while the first is out.
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36}), 0);
  EXPECT_EQ(send(s, "1.2.0.1.0.0", {0x36}), -1);
  EXPECT_EQ(s.st.ext, NET_X_FULL);
  // Not a request datagram of ours.
  ASSERT_EQ(net_flush(s.h, NET_FLUSH_ALL, &s.st), 0);
  uint8_t junk[30] = {1, 2, 3};
  EXPECT_EQ(net_sendrcv(s.h, junk, sizeof junk, s.rbuf, sizeof s.rbuf, 100, &s.st), -1);
  EXPECT_EQ(s.st.ext, NET_X_BADARG);
}

TEST_F(QpNet, ReceiveWithATimeOutTakesTheRestOfTheAnswer) {
  Sock s;
  attach(s);
  ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36}), 0);
  sockaddr_in from{};
  QP_HDR h = take(st1, &from);
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xFD, 1}), from);
  ASSERT_EQ(query(s), QP_HDR_SIZE + 2);
  // Asked once more: nothing within the time gives 0, the second part of the answer its length.
  auto t0 = Clock::now();
  EXPECT_EQ(net_receive(s.h, s.rbuf, sizeof s.rbuf, 100, &s.st), 0);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(100));
  st1.send(datagram(QP_KIND_REPLY, h.tid + 7, kMe, kSt1, {0x99}), from);
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xB6, 4, 4}), from);
  EXPECT_EQ(net_receive(s.h, s.rbuf, sizeof s.rbuf, 2000, &s.st), QP_HDR_SIZE + 3);
  EXPECT_EQ(frame_of(s), (Bytes{0xB6, 4, 4}));
}

TEST_F(QpNet, ListeningSocketTakesUnsolicitedFramesOfKnownStations) {
  NET_BLOCK st = cfg;
  int l = net_attach(hdl, 16, &st);
  ASSERT_GE(l, 0);
  uint8_t buf[NET_BUF_SIZE];
  EXPECT_EQ(net_query(l, &st), -2) << "nothing posted yet";
  st1.send_port(datagram(QP_KIND_UNSOL, 0, kMe, kSt1, {0xFC, 0x00, 'h', 'i'}), listen_port);
  ASSERT_EQ(net_receive(l, buf, sizeof buf, -1, &st), 0);
  int r = -2;
  ASSERT_TRUE(kvkit::eventually([&] { return (r = net_query(l, &st)) != -2; }, 3000, 2));
  ASSERT_EQ(r, QP_HDR_SIZE + 4);
  int n = 0;
  uint8_t* p = dtgr_req_adr(buf, r, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + n), (Bytes{0xFC, 0x00, 'h', 'i'}));
  EXPECT_EQ(dtgr_sender_net(buf, r), 1);
  EXPECT_EQ(dtgr_sender_station(buf, r), 2);
  EXPECT_EQ(dtgr_sender_port(buf, r), 0);
  EXPECT_EQ(dtgr_sender_module(buf, r), 1);
  EXPECT_EQ(dtgr_sender_channel(buf, r), 0);
  // A station claiming another's address, and a reply kind: dropped; the next good one taken.
  ASSERT_EQ(net_receive(l, buf, sizeof buf, -1, &st), 0);
  st2.send_port(datagram(QP_KIND_UNSOL, 0, kMe, kSt1, {0xFC, 1}), listen_port);
  st1.send_port(datagram(QP_KIND_REPLY, 0, kMe, kSt1, {0xFC, 2}), listen_port);
  st2.send_port(datagram(QP_KIND_UNSOL, 0, kMe, kSt2, {0xFC, 3}), listen_port);
  ASSERT_TRUE(kvkit::eventually([&] { return (r = net_query(l, &st)) != -2; }, 3000, 2));
  p = dtgr_req_adr(buf, r, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[1], 3);
  EXPECT_EQ(dtgr_sender_station(buf, r), 4);
  EXPECT_EQ(st.dropped, 2u);
  EXPECT_EQ(net_detach(l, &st), 0);
}

TEST_F(QpNet, LocalInfoAsksTheLinkStation) {
  NET_BLOCK c2{}, st{};
  int h2 = net_open("LINKED", &c2);
  ASSERT_GE(h2, 0);
  st = c2;
  int s = net_attach(h2, -1, &st);
  ASSERT_GE(s, 0);
  NET_LOCAL local{};
  // The link station answers the probe from a thread of the test.
  std::thread answer([&] {
    Bytes b;
    sockaddr_in from{};
    if (!st1.recv(&b, &from)) return;
    QP_HDR h;
    if (qp_hdr_decode(b.data(), b.size(), &h) == 0 && h.kind == QP_KIND_PROBE)
      st1.send(datagram(QP_KIND_PROBE_ANSWER, h.tid, h.src, kSt1, {}), from);
  });
  EXPECT_EQ(net_localinfo(s, &local, &st), 0);
  answer.join();
  EXPECT_EQ(local.socket, 17) << "the base number is left for the listening socket";
  // Nobody answers: refused within its bound.
  auto t0 = Clock::now();
  EXPECT_EQ(net_localinfo(s, &local, &st), -1);
  EXPECT_EQ(st.ext, NET_X_TIMEOUT);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
  net_close(h2);

  NET_BLOCK c3{};
  int h3 = net_open("DEADLINK", &c3);
  ASSERT_GE(h3, 0);
  st = c3;
  s = net_attach(h3, -1, &st);
  EXPECT_EQ(net_localinfo(s, &local, &st), -1);
  EXPECT_TRUE(st.ext == NET_X_UNREACH || st.ext == NET_X_TIMEOUT) << st.ext;
  net_close(h3);
}

TEST_F(QpNet, FlushDetachAndCloseLeaveNoSocket) {
  int before = fd_count();
  Sock a, b;
  attach(a);
  attach(b);
  EXPECT_EQ(fd_count(), before + 2);
  ASSERT_EQ(send(a, "1.2.0.1.0.0", {0x36}), 0);
  sockaddr_in from{};
  QP_HDR h = take(st1, &from);
  st1.send(datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xB6}), from);
  // Flushed before it is taken: the reply is dropped and nothing is armed any more.
  EXPECT_EQ(net_flush(a.h, 0, &a.st), -1);
  EXPECT_EQ(net_flush(a.h, NET_FLUSH_ALL, &a.st), 0);
  EXPECT_EQ(net_query(a.h, &a.st), -2);
  EXPECT_EQ(net_detach(a.h, &a.st), 0);
  EXPECT_EQ(net_detach(a.h, &a.st), -1) << "a detached handle is refused";
  EXPECT_EQ(net_query(a.h, &a.st), -1);
  EXPECT_EQ(fd_count(), before + 1);
  EXPECT_EQ(net_close(hdl), 0);
  EXPECT_EQ(net_query(b.h, &b.st), -1) << "closing the driver detached its sockets";
  EXPECT_EQ(fd_count(), before);
  EXPECT_EQ(net_close(hdl), -1);
  hdl = -1;
}

// Damaged datagrams at a listening and at a busy socket: each one is dropped or, when it is still
// a datagram of ours for that socket, taken whole and within the buffers; the next good one is
// always taken right.
TEST_F(QpNet, MutatedDatagramsAreDroppedOrTakenWhole) {
  NET_BLOCK lst = cfg;
  int l = net_attach(hdl, 16, &lst);
  ASSERT_GE(l, 0);
  Sock s;
  attach(s);
  uint8_t lbuf[NET_BUF_SIZE];
  const Bytes good_unsol = datagram(QP_KIND_UNSOL, 0, kMe, kSt1, {0xFC, 0, 'o', 'k'});
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int round = 0; round < kvmut::rounds(200); round++) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
      // Listening socket.
      ASSERT_EQ(net_receive(l, lbuf, sizeof lbuf, -1, &lst), 0);
      Bytes bad = kvmut::mutated(good_unsol, rng, 4, 600);
      if (bad == good_unsol) bad.push_back(0);  // a mutation that changed nothing
      st1.send_port(bad, listen_port);
      st1.send_port(good_unsol, listen_port);
      int r = -2;
      ASSERT_TRUE(kvkit::eventually([&] { return (r = net_query(l, &lst)) != -2; }, 3000, 1));
      ASSERT_GT(r, 0);
      ASSERT_LE(r, NET_BUF_SIZE);
      int n = 0;
      uint8_t* p = dtgr_req_adr(lbuf, r, &n);
      ASSERT_NE(p, nullptr);
      if (Bytes(lbuf, lbuf + r) != good_unsol) {
        // The damaged one was still a frame of that station: the good one follows.
        EXPECT_EQ(Bytes(lbuf, lbuf + r), bad);
        ASSERT_EQ(net_receive(l, lbuf, sizeof lbuf, -1, &lst), 0);
        ASSERT_TRUE(kvkit::eventually([&] { return (r = net_query(l, &lst)) != -2; }, 3000, 1));
        ASSERT_EQ(Bytes(lbuf, lbuf + r), good_unsol);
      }
      // Busy socket.
      ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x36, uint8_t(round)}), 0);
      sockaddr_in from{};
      QP_HDR h = take(st1, &from);
      Bytes good = datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xB6, uint8_t(round), 7});
      bad = kvmut::mutated(good, rng, 4, 600);
      if (bad == good) bad.push_back(0);
      st1.send(bad, from);
      st1.send(good, from);
      r = query(s);
      ASSERT_GT(r, 0) << "status " << s.st.status << " ext " << s.st.ext;
      ASSERT_LE(r, NET_BUF_SIZE);
      if (Bytes(s.rbuf, s.rbuf + r) != good) {
        EXPECT_EQ(Bytes(s.rbuf, s.rbuf + r), bad);
        // The good one is left over: never taken by the next request.
        ASSERT_EQ(send(s, "1.2.0.1.0.0", {0x37}), 0);
        h = take(st1, &from);
        Bytes next = datagram(QP_KIND_REPLY, h.tid, kMe, kSt1, {0xB6, 0x37});
        st1.send(next, from);
        ASSERT_GT(query(s), 0);
        ASSERT_EQ(Bytes(s.rbuf, s.rbuf + s.st.rcvlen), next);
      }
    }
  }
  net_detach(l, &lst);
}

}  // namespace

}  // namespace net_test
