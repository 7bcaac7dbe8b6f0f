// Golden frames written from RFC 1006 and ISO 8073 class 0: the codec makes them byte for byte
// and reads them back, the layer sends them on a real socket and takes them from a raw peer,
// and the decoder refuses what is damaged.
#include <gtest/gtest.h>

#include <thread>

#include "xti_testkit.h"
#include "xti_wire.h"

namespace wire_test {

using xtk::Bytes;

namespace {

// CR: src-ref 0x1234, class 0, TPDU size 1024, calling TSAP 01 00, called TSAP 01 02.
const Bytes kCR = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x12, 0x34, 0x00, 0xC0, 0x01, 0x0A,
                   0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
// CC answering it: dst-ref 0x1234, src-ref 0x4321, class 0, TPDU size 1024, both TSAPs echoed.
const Bytes kCC = {0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x12, 0x34, 0x43, 0x21, 0x00, 0xC0, 0x01, 0x0A,
                   0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02};
// DT with EOT carrying AA BB CC, and DT without EOT carrying 01.
const Bytes kDTEot = {0x03, 0x00, 0x00, 0x0A, 0x02, 0xF0, 0x80, 0xAA, 0xBB, 0xCC};
const Bytes kDTMore = {0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x00, 0x01};
// DR: dst-ref 0x1234, src-ref 0, reason 0x80 (normal, by the transport user).
const Bytes kDR = {0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x12, 0x34, 0x00, 0x00, 0x80};

XTIW_TSAP tsap(std::initializer_list<uint8_t> b) {
  XTIW_TSAP t{};
  t.len = uint8_t(b.size());
  std::copy(b.begin(), b.end(), t.b);
  return t;
}

XTIW_CONN golden_conn(uint16_t dst, uint16_t src) {
  XTIW_CONN c{};
  c.dst_ref = dst;
  c.src_ref = src;
  c.size_code = 0x0A;
  c.has_calling = c.has_called = true;
  c.calling = tsap({0x01, 0x00});
  c.called = tsap({0x01, 0x02});
  return c;
}

int parse_frame(const Bytes& f, XTIW_TPDU* t) {
  EXPECT_EQ(xtiw_tpkt_length(f.data()), int(f.size()));
  return xtiw_parse(f.data() + 4, f.size() - 4, t);
}

TEST(WireGolden, EncodersMakeTheGoldenFrames) {
  Bytes b;
  xtiw_put_cr(b, golden_conn(0, 0x1234));
  EXPECT_EQ(b, kCR);
  b.clear();
  xtiw_put_cc(b, golden_conn(0x1234, 0x4321));
  EXPECT_EQ(b, kCC);
  b.clear();
  const uint8_t d[] = {0xAA, 0xBB, 0xCC}, one[] = {0x01};
  xtiw_put_dt(b, d, 3, true);
  EXPECT_EQ(b, kDTEot);
  b.clear();
  xtiw_put_dt(b, one, 1, false);
  EXPECT_EQ(b, kDTMore);
  b.clear();
  xtiw_put_dr(b, 0x1234, 0, 0x80);
  EXPECT_EQ(b, kDR);
}

TEST(WireGolden, DecoderReadsTheGoldenFrames) {
  XTIW_TPDU t{};
  ASSERT_EQ(parse_frame(kCR, &t), XTIW_OK);
  EXPECT_EQ(t.type, XTIW_CR);
  EXPECT_EQ(t.conn.src_ref, 0x1234);
  EXPECT_EQ(t.conn.size_code, 0x0A);
  EXPECT_EQ(t.conn.calling.len, 2);
  EXPECT_EQ(t.conn.calling.b[1], 0x00);
  EXPECT_EQ(t.conn.called.b[1], 0x02);
  ASSERT_EQ(parse_frame(kCC, &t), XTIW_OK);
  EXPECT_EQ(t.type, XTIW_CC);
  EXPECT_EQ(t.conn.dst_ref, 0x1234);
  EXPECT_EQ(t.conn.src_ref, 0x4321);
  ASSERT_EQ(parse_frame(kDTEot, &t), XTIW_OK);
  EXPECT_EQ(t.type, XTIW_DT);
  EXPECT_TRUE(t.eot);
  EXPECT_EQ(Bytes(t.data, t.data + t.data_len), Bytes({0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(parse_frame(kDTMore, &t), XTIW_OK);
  EXPECT_FALSE(t.eot);
  EXPECT_EQ(t.data_len, 1u);
  ASSERT_EQ(parse_frame(kDR, &t), XTIW_OK);
  EXPECT_EQ(t.type, XTIW_DR);
  EXPECT_EQ(t.dst_ref, 0x1234);
  EXPECT_EQ(t.reason, 0x80);
}

TEST(WireGolden, DamagedTpdusAreRefused) {
  struct Case {
    const char* what;
    Bytes tpdu;  // after the TPKT header
    int rc;
  } cases[] = {
      {"LI beyond the TPDU", {0x11, 0xE0, 0, 0, 0x12, 0x34, 0}, XTIW_E_SHORT},
      {"LI 255 (reserved)", Bytes(256, 0xFF), XTIW_E_LENGTH},
      {"CR fixed part cut", {0x04, 0xE0, 0, 0, 0x12}, XTIW_E_LENGTH},
      {"parameter length beyond the header", {0x09, 0xE0, 0, 0, 0x12, 0x34, 0, 0xC1, 0x05, 0x01}, XTIW_E_SHORT},
      {"parameter code without length", {0x07, 0xE0, 0, 0, 0x12, 0x34, 0, 0xC1}, XTIW_E_SHORT},
      {"TPDU size of two bytes", {0x0A, 0xE0, 0, 0, 0x12, 0x34, 0, 0xC0, 0x02, 0x0A, 0x0A}, XTIW_E_LENGTH},
      {"TPDU size code 6", {0x09, 0xE0, 0, 0, 0x12, 0x34, 0, 0xC0, 0x01, 0x06}, XTIW_E_FORMAT},
      {"TPDU size code 14", {0x09, 0xE0, 0, 0, 0x12, 0x34, 0, 0xC0, 0x01, 0x0E}, XTIW_E_FORMAT},
      {"class 4", {0x06, 0xE0, 0, 0, 0x12, 0x34, 0x40}, XTIW_E_CLASS},
      {"CR with user data", {0x06, 0xE0, 0, 0, 0x12, 0x34, 0x00, 0x55}, XTIW_E_FORMAT},
      {"DT with LI 3", {0x03, 0xF0, 0x80, 0x00, 0x01}, XTIW_E_LENGTH},
      {"DR fixed part cut", {0x05, 0x80, 0x12, 0x34, 0, 0}, XTIW_E_LENGTH},
      {"expedited data (not class 0)", {0x02, 0x10, 0x80}, XTIW_E_TYPE},
      {"DT code with a low nibble", {0x02, 0xF1, 0x80}, XTIW_E_TYPE},
      {"one byte", {0x02}, XTIW_E_SHORT},
  };
  for (const Case& c : cases) {
    XTIW_TPDU t{};
    EXPECT_EQ(xtiw_parse(c.tpdu.data(), c.tpdu.size(), &t), c.rc) << c.what;
  }
  // A TSAP of 32 bytes is the most a CR may name; 33 is refused.
  for (int len : {32, 33}) {
    Bytes cr = {uint8_t(8 + len), 0xE0, 0, 0, 0x12, 0x34, 0, 0xC2, uint8_t(len)};
    cr.insert(cr.end(), size_t(len), 'T');
    XTIW_TPDU t{};
    EXPECT_EQ(xtiw_parse(cr.data(), cr.size(), &t), len == 32 ? XTIW_OK : XTIW_E_LENGTH) << len;
  }
  // TPKT headers: version 3 and a length of at least 7.
  const uint8_t v2[4] = {2, 0, 0, 10}, short6[4] = {3, 0, 0, 6}, ok7[4] = {3, 0, 0, 7};
  EXPECT_EQ(xtiw_tpkt_length(v2), -1);
  EXPECT_EQ(xtiw_tpkt_length(short6), -1);
  EXPECT_EQ(xtiw_tpkt_length(ok7), 7);
}

// The layer on a real socket: its CR and DT as a raw station receives them, and the station's
// golden CC, DTs and DR as the layer's calls report them.
TEST(WireOnSocket, ConnectingEndpointSpeaksTheGoldenFrames) {
  xtk::RawServer station;
  xtk::MapFile map("plc 0800060199AA 127.0.0.1:" + std::to_string(station.port) + "\n");
  int fd = xtk::bound(std::string("\x01\x00", 2));
  ASSERT_NE(fd, -1);
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x99, 0xAA};
  xtk::Call call(xtk::nsap(mac), "\x01\x02");
  xtk::Call back;
  int rc = -2;
  std::thread caller([&] { rc = t_connect(fd, &call.c, &back.c); });
  xtk::Raw s = station.accept_one();
  Bytes cr = s.recv_tpkt();
  ASSERT_EQ(cr.size(), kCR.size());
  // Our CR is the golden one but for its source reference and the TPDU size we ask (2048).
  Bytes want = kCR;
  want[8] = cr[8];
  want[9] = cr[9];
  want[13] = 0x0B;
  EXPECT_EQ(cr, want);
  Bytes cc = kCC;
  cc[6] = cr[8];
  cc[7] = cr[9];
  ASSERT_TRUE(s.send_all(cc));
  caller.join();
  ASSERT_EQ(rc, 0) << t_errno << " " << kvxti_error_text();
  EXPECT_EQ(t_getstate(fd), T_DATAXFER);
  XTI_ADDR resp = back.got();
  EXPECT_EQ(resp.net_len, 10);
  EXPECT_EQ(resp.tsap_len, 2);

  const uint8_t d[] = {0xAA, 0xBB, 0xCC}, one[] = {0x01};
  ASSERT_EQ(t_snd(fd, one, 1, T_MORE), 1);
  ASSERT_EQ(t_snd(fd, d, 3, 0), 3);
  EXPECT_EQ(s.recv_tpkt(), kDTMore);
  EXPECT_EQ(s.recv_tpkt(), kDTEot);

  Bytes in = kDTMore;
  in.insert(in.end(), kDTEot.begin(), kDTEot.end());
  ASSERT_TRUE(s.send_all(in));
  uint8_t buf[16];
  int flags = -1;
  // Both DTs may already be in: one call then gives the whole TSDU; else the first has T_MORE.
  int n = t_rcv(fd, buf, sizeof buf, &flags);
  ASSERT_GT(n, 0);
  if (n == 1) {
    EXPECT_EQ(flags, T_MORE);
    n = t_rcv(fd, buf + 1, sizeof buf - 1, &flags) + 1;
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes({0x01, 0xAA, 0xBB, 0xCC}));

  Bytes dr = kDR;
  dr[6] = cc[8];
  dr[7] = cc[9];
  ASSERT_TRUE(s.send_all(dr));
  EXPECT_EQ(t_rcv(fd, buf, sizeof buf, &flags), -1);
  EXPECT_EQ(t_errno, TLOOK);
  EXPECT_EQ(t_look(fd), T_DISCONNECT);
  EXPECT_EQ(t_close(fd), 0);
}

TEST(WireOnSocket, ListeningEndpointAnswersTheGoldenFrames) {
  xtk::MapFile map;
  int lfd = xtk::bound(std::string("\x01\x02", 2), 1);
  ASSERT_NE(lfd, -1) << t_errno << " " << kvxti_error_text();
  for (bool accept : {true, false}) {
    xtk::Raw st = xtk::Raw::connect_to(map.port);
    ASSERT_GE(st.fd, 0);
    ASSERT_TRUE(st.send_all(kCR));
    xtk::Call call;
    ASSERT_EQ(t_listen(lfd, &call.c), 0) << t_errno << " " << kvxti_error_text();
    XTI_ADDR caller = call.got();
    // The map has a station on 127.0.0.1: the caller's network address is its NSAP.
    EXPECT_EQ(Bytes(caller.net, caller.net + caller.net_len), xtk::nsap(xtk::kMac));
    EXPECT_EQ(Bytes(caller.tsap, caller.tsap + caller.tsap_len), Bytes({0x01, 0x00}));
    if (accept) {
      int rfd = xtk::bound(std::string("\x01\x02", 2));
      ASSERT_EQ(t_accept(lfd, rfd, &call.c), 0) << t_errno;
      Bytes cc = st.recv_tpkt();
      ASSERT_EQ(cc.size(), kCC.size());
      Bytes want = kCC;
      want[8] = cc[8];
      want[9] = cc[9];
      EXPECT_EQ(cc, want);
      EXPECT_EQ(t_getstate(rfd), T_DATAXFER);
      t_close(rfd);
    } else {
      ASSERT_EQ(t_snddis(lfd, &call.c), 0);
      EXPECT_EQ(st.recv_tpkt(), kDR);
      EXPECT_TRUE(st.closed_within(2000));
    }
    EXPECT_EQ(t_getstate(lfd), T_IDLE);
  }
  t_close(lfd);
}

// A caller's network address is rebuilt from where it calls from: the NSAP of the map's station
// on that address, else the 4-byte IP address.
TEST(WireOnSocket, CallerAddressFromItsSource) {
  xtk::MapFile map("plc 080006017777 127.0.0.5:1102\n");
  int lfd = xtk::bound(std::string("\x01\x02", 2), 1);
  ASSERT_NE(lfd, -1);
  const uint8_t mac[6] = {0x08, 0x00, 0x06, 0x01, 0x77, 0x77};
  struct Case {
    const char* from;
    Bytes net;
  } cases[] = {{"127.0.0.5", xtk::nsap(mac)}, {"127.0.0.9", {127, 0, 0, 9}}, {"127.0.0.1", xtk::nsap(xtk::kMac)}};
  for (const Case& c : cases) {
    xtk::Raw st = xtk::Raw::connect_to(map.port, c.from);
    ASSERT_GE(st.fd, 0) << c.from;
    ASSERT_TRUE(st.send_all(kCR));
    xtk::Call call;
    ASSERT_EQ(t_listen(lfd, &call.c), 0) << kvxti_error_text();
    XTI_ADDR a = call.got();
    EXPECT_EQ(Bytes(a.net, a.net + a.net_len), c.net) << c.from;
    EXPECT_EQ(Bytes(a.tsap, a.tsap + a.tsap_len), Bytes({0x01, 0x00}));
    ASSERT_EQ(t_snddis(lfd, &call.c), 0);
  }
  t_close(lfd);
}

}  // namespace

}  // namespace wire_test
