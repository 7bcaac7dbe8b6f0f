// Damaged TPKT/COTP streams from a raw peer, at a listening endpoint and at a connected one:
// lengths, parameter and TSAP lengths, cuts and random damage (seeded, bounded). Every one ends
// in an error or a valid result, nothing is read past a field (ASan watches), and the next good
// connection works.
#include <gtest/gtest.h>

#include <future>

#include "kvmutate.h"
#include "xti_ep.h"
#include "xti_testkit.h"
#include "xti_wire.h"

namespace mutation_test {

using xtk::Bytes;

namespace {

const std::string kTsap = "KVDRV001";

Bytes good_cr() {
  XTIW_CONN cr{};
  cr.src_ref = 0x0101;
  cr.size_code = 0x0A;
  cr.has_calling = cr.has_called = true;
  cr.calling.len = 3;
  std::memcpy(cr.calling.b, "PLC", 3);
  cr.called.len = uint8_t(kTsap.size());
  std::memcpy(cr.called.b, kTsap.data(), kTsap.size());
  Bytes b;
  xtiw_put_cr(b, cr);
  return b;
}

// Data as a station sends it: a TSDU of two DTs (T_MORE, then EOT) and a DR.
Bytes good_data(uint16_t dst_ref) {
  Bytes b, d1(100, 0x11), d2(20, 0x22);
  xtiw_put_dt(b, d1.data(), d1.size(), false);
  xtiw_put_dt(b, d2.data(), d2.size(), true);
  xtiw_put_dr(b, dst_ref, 0x0202, XTIW_R_NORMAL);
  return b;
}

struct Mutation : ::testing::Test {
  xtk::MapFile map;
  int lfd = -1;
  void SetUp() override {
    lfd = xtk::bound(kTsap, 1);
    ASSERT_NE(lfd, -1);
  }
  void TearDown() override { t_close(lfd); }

  // A caller sends `bytes` and closes its side; the listener's answer: 0 (then refused) or -1.
  int listen_to(const Bytes& bytes) {
    xtk::Raw peer = xtk::Raw::connect_to(map.port);
    EXPECT_GE(peer.fd, 0);
    peer.send_all(bytes);
    shutdown(peer.fd, SHUT_WR);
    xtk::Call in;
    int rc = t_listen(lfd, &in.c);
    if (rc == 0) {
      // A stream damaged into another valid CR: its address record is sound, then it is refused.
      XTI_ADDR a{};
      EXPECT_EQ(xti_addr_parse(in.c.addr, &a), 0);
      EXPECT_EQ(t_snddis(lfd, &in.c), 0);
    } else {
      EXPECT_NE(t_errno, 0);
      if (t_errno == TSYSERR) {
        EXPECT_NE(errno, 0);
      }
    }
    EXPECT_EQ(t_getstate(lfd), T_IDLE);
    return rc;
  }

  // The layer connects to a raw station that confirms with a CC granting TPDU size 128; the
  // station's socket, or an invalid one.
  xtk::Raw connected_to_raw(xtk::RawServer& station, int* fd, uint16_t* ref) {
    map.write("plc 08000601A2B3 127.0.0.1:" + std::to_string(station.port) + "\n");
    *fd = xtk::bound("PLC");
    auto call = std::make_unique<xtk::Call>(xtk::nsap(xtk::kMac), kTsap);
    auto fut = std::async(std::launch::async, [&] { return t_connect(*fd, &call->c, nullptr); });
    xtk::Raw s = station.accept_one();
    Bytes cr = s.recv_tpkt();
    XTIW_TPDU t{};
    EXPECT_GE(cr.size(), 11u);
    if (cr.size() < 11 || xtiw_parse(cr.data() + 4, cr.size() - 4, &t) != XTIW_OK) return xtk::Raw();
    XTIW_CONN cc{};
    cc.dst_ref = t.conn.src_ref;
    cc.src_ref = 0x0202;
    cc.size_code = XTIW_SIZE_MIN;
    Bytes out;
    xtiw_put_cc(out, cc);
    s.send_all(out);
    EXPECT_EQ(fut.get(), 0) << kvxti_error_text();
    *ref = t.conn.src_ref;
    return s;
  }

  // Reads until the layer reports an error; every TSDU piece must fit what could have been sent.
  void drain(int fd, size_t most) {
    Bytes got;
    uint8_t b[64];
    for (int i = 0; i < 10000; i++) {
      int flags = 0;
      int n = t_rcv(fd, b, sizeof b, &flags);
      if (n < 0) {
        EXPECT_EQ(t_errno, TLOOK) << kvxti_error_text();
        EXPECT_EQ(t_look(fd), T_DISCONNECT);
        EXPECT_LE(got.size(), most);
        return;
      }
      got.insert(got.end(), b, b + n);
    }
    ADD_FAILURE() << "no end to the stream";
  }

  // A good connection from the layer to its own listener, one TSDU each way.
  void good_connection() {
    int cfd = xtk::bound("PLC");
    auto call = std::make_unique<xtk::Call>(xtk::nsap(xtk::kMac), kTsap);
    map.write("listen 127.0.0.1:" + std::to_string(map.port) + "\nplc 08000601A2B3 127.0.0.1:" + std::to_string(map.port) + "\n");
    // The endpoint took the map at its open; a fresh one takes the map that points here again.
    t_close(cfd);
    cfd = xtk::bound("PLC");
    auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
    xtk::Call in;
    ASSERT_EQ(t_listen(lfd, &in.c), 0) << kvxti_error_text();
    int rfd = xtk::bound(kTsap);
    ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
    ASSERT_EQ(fut.get(), 0);
    ASSERT_EQ(t_snd(cfd, "fetch", 5, 0), 5);
    char b[8];
    int flags;
    EXPECT_EQ(t_rcv(rfd, b, sizeof b, &flags), 5);
    EXPECT_EQ(flags, 0);
    t_close(rfd);
    t_close(cfd);
  }
};

TEST_F(Mutation, DamagedConnectionRequestsAtTheListener) {
  const Bytes cr = good_cr();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes long_tsap = {0x03, 0x00, 0x00, 0, 0, 0xE0, 0, 0, 0x01, 0x01, 0x00, 0xC2, 33};
  long_tsap.insert(long_tsap.end(), 33, 'T');
  long_tsap[3] = uint8_t(long_tsap.size());
  long_tsap[4] = uint8_t(long_tsap.size() - 5);
  std::vector<Case> cases = {
      {"nothing", {}},
      {"TPKT length 6", {0x03, 0x00, 0x00, 0x06, 0x02, 0xF0}},
      {"TPKT version 2", {0x02, 0x00, 0x00, 0x0B, 0x06, 0xE0, 0, 0, 1, 1, 0}},
      {"TPKT length 65535, 7 bytes sent", {0x03, 0x00, 0xFF, 0xFF, 0x06, 0xE0, 0}},
      {"cut in the header", Bytes(cr.begin(), cr.begin() + 3)},
      {"cut in the TPDU", Bytes(cr.begin(), cr.end() - 4)},
      {"LI beyond the TPKT", [&] { Bytes b = cr; b[4] = 0x40; return b; }()},
      {"parameter length beyond LI", [&] { Bytes b = cr; b[15] = 0x30; return b; }()},
      {"TSAP of 33 bytes", long_tsap},
      {"a DT in place of a CR", {0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x55}},
      {"class 4", [&] { Bytes b = cr; b[10] = 0x40; return b; }()},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(listen_to(c.bytes), -1) << c.what;
    EXPECT_TRUE(t_errno == TPROTO) << c.what << ": " << t_errno;
  }
  // A refused CR gets a DR naming its reference; a TSAP too long is a length fault.
  xtk::Raw peer = xtk::Raw::connect_to(map.port);
  peer.send_all(long_tsap);
  xtk::Call in;
  EXPECT_EQ(t_listen(lfd, &in.c), -1);
  EXPECT_EQ(peer.recv_tpkt(), Bytes({0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x01, 0x01, 0x00, 0x00, XTIW_R_LENGTH}));
  good_connection();

  int valid = 0, rounds = kvmut::rounds(40);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int r = 0; r < rounds; r++) {
      Bytes bad = rng.chance(10) ? kvmut::random_bytes(rng, rng.below(64)) : kvmut::mutated(cr, rng, 3, 512);
      if (listen_to(bad) == 0) valid++;
    }
    good_connection();
  }
  EXPECT_LT(valid, int(kvmut::seeds().size()) * rounds);
  EXPECT_EQ(xti_ep_count(), 1);
}

TEST_F(Mutation, DamagedDataAtAConnectedEndpoint) {
  xtk::RawServer station;
  // Damage the layer must take as the end of the connection, each on its own.
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"TPKT length below 7", {0x03, 0x00, 0x00, 0x05, 0x02}},
      {"DT above the granted 128 bytes", [] {
         Bytes b, d(126, 0x33);
         xtiw_put_dt(b, d.data(), d.size(), true);
         return b;
       }()},
      {"TPKT version 0", {0x00, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x01}},
      {"DT with LI 1", {0x03, 0x00, 0x00, 0x07, 0x01, 0xF0, 0x80}},
      {"a CR in data transfer", good_cr()},
      {"an ER", {0x03, 0x00, 0x00, 0x09, 0x04, 0x70, 0x01, 0x01, 0x02}},
      {"cut DT", {0x03, 0x00, 0x00, 0x20, 0x02, 0xF0, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    int fd = -1;
    uint16_t ref = 0;
    xtk::Raw s = connected_to_raw(station, &fd, &ref);
    ASSERT_GE(s.fd, 0);
    s.send_all(c.bytes);
    shutdown(s.fd, SHUT_WR);
    char b[256];
    int flags;
    EXPECT_EQ(t_rcv(fd, b, sizeof b, &flags), -1) << c.what;
    EXPECT_EQ(t_errno, TLOOK) << c.what;
    EXPECT_EQ(t_look(fd), T_DISCONNECT) << c.what;
    // The layer has closed its side.
    EXPECT_TRUE(s.closed_within(2000)) << c.what;
    EXPECT_EQ(t_snddis(fd, nullptr), 0);
    t_close(fd);
  }

  int rounds = kvmut::rounds(25);
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng rng(seed);
    for (int r = 0; r < rounds; r++) {
      int fd = -1;
      uint16_t ref = 0;
      xtk::Raw s = connected_to_raw(station, &fd, &ref);
      ASSERT_GE(s.fd, 0);
      Bytes good = good_data(ref);
      Bytes bad = kvmut::mutated(good, rng, 3, 1024);
      s.send_all(bad);
      shutdown(s.fd, SHUT_WR);
      drain(fd, bad.size());
      EXPECT_EQ(t_snddis(fd, nullptr), 0);
      t_close(fd);
    }
    // The next good stream is read exactly: 100 bytes with T_MORE, 20 with EOT, then the DR.
    int fd = -1;
    uint16_t ref = 0;
    xtk::Raw s = connected_to_raw(station, &fd, &ref);
    ASSERT_GE(s.fd, 0);
    s.send_all(good_data(ref));
    uint8_t b[200];
    int flags = 0, n = 0, have = 0;
    do {
      n = t_rcv(fd, b + have, unsigned(sizeof b - size_t(have)), &flags);
      ASSERT_GT(n, 0);
      have += n;
    } while (flags & T_MORE);
    EXPECT_EQ(have, 120);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[119], 0x22);
    EXPECT_EQ(t_rcv(fd, b, sizeof b, &flags), -1);
    EXPECT_EQ(t_errno, TLOOK);
    t_close(fd);
  }
  EXPECT_EQ(xti_ep_count(), 1);
}

}  // namespace

}  // namespace mutation_test
