// The datagram header both ways, the datagram calls on it, addresses and the network map.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qpdtgr.h"
#include "qpmap.h"
#include "qpnet.h"

namespace wire_test {

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the header code, the datagram calls, address parsing and the map parser against fixed
// input and against input they must refuse. kGolden is the shared reference: a 22-byte header with
// its numbers low byte first, then a 3-byte frame. Tests that damage it work on a copy, so each
// starts from a datagram known to decode. The datagram calls run in the order a sender needs:
// defaults, source, destination, build. The address and map tests use only text written in the
// code.
const Bytes kGolden = {0x51, 0x50, 0x01, 0x02, 0x04, 0x03, 0x02, 0x01, 1, 2, 3, 4, 5, 6,
                       7, 8, 9, 10, 11, 12, 0x03, 0x00, 0xAA, 0xBB, 0xCC};

// Encoding and decoding are each compared with kGolden, not with each other, so a mistake made the
// same way in both still shows. The tid has four different bytes, which makes a wrong byte order
// visible: 0x01020304 must lie as 04 03 02 01.
TEST(QpWire, GoldenHeaderBothWays) {
  QP_HDR h;
  h.kind = QP_KIND_REPLY;
  h.tid = 0x01020304;
  const uint8_t dst[6] = {1, 2, 3, 4, 5, 6}, src[6] = {7, 8, 9, 10, 11, 12};
  std::memcpy(h.dst, dst, 6);
  std::memcpy(h.src, src, 6);
  h.len = 3;
  Bytes b(QP_HDR_SIZE + 3);
  qp_hdr_encode(h, b.data());
  // The encoder is given no frame, so the bytes from offset 22 on are the caller's to fill.
  b[22] = 0xAA, b[23] = 0xBB, b[24] = 0xCC;
  EXPECT_EQ(b, kGolden);

  QP_HDR d;
  ASSERT_EQ(qp_hdr_decode(kGolden.data(), kGolden.size(), &d), 0);
  EXPECT_EQ(d.kind, QP_KIND_REPLY);
  EXPECT_EQ(d.tid, 0x01020304u);
  EXPECT_EQ(0, std::memcmp(d.dst, dst, 6));
  EXPECT_EQ(0, std::memcmp(d.src, src, 6));
  EXPECT_EQ(d.len, 3);
}

// Each case spoils one thing in a copy of kGolden. The length word must equal the number of bytes
// after the header: with 3 frame bytes both 4 and 2 are refused, and a 1 in the high byte makes it
// 259.
TEST(QpWire, DamagedHeadersAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    int value;  // -1: cut to `at` bytes; -2: one byte more
  } cases[] = {
      {"magic", 0, 0x52},       {"magic high", 1, 0x00}, {"version", 2, 2},         {"kind 0", 3, 0},
      {"kind 6", 3, 6},         {"length short", 20, 4}, {"length long", 20, 2},   {"length high", 21, 1},
      {"cut to header", 22, -1}, {"cut in header", 10, -1}, {"empty", 0, -1},       {"trailing byte", 0, -2},
  };
  for (const Case& c : cases) {
    Bytes b = kGolden;
    if (c.value == -1) b.resize(c.at);
    else if (c.value == -2) b.push_back(0);
    else b[c.at] = uint8_t(c.value);
    QP_HDR h;
    // A marker: a decoder that stored fields before finishing its checks would overwrite the 77.
    h.tid = 77;
    EXPECT_EQ(qp_hdr_decode(b.data(), b.size(), &h), -1) << c.what;
    EXPECT_EQ(h.tid, 77u) << c.what << ": nothing taken from a refused datagram";
  }
  // Nothing above the buffers of a socket, even when the length word agrees.
  Bytes big(NET_BUF_SIZE + 1, 0);
  QP_HDR h;
  h.kind = QP_KIND_REPLY;
  // The length word agrees with the buffer, so only the upper limit can cause the refusal. One
  // byte less, with the length word worked out again, must pass.
  h.len = uint16_t(big.size() - QP_HDR_SIZE);
  qp_hdr_encode(h, big.data());
  EXPECT_EQ(qp_hdr_decode(big.data(), big.size(), &h), -1);
  big.pop_back();
  h.len = uint16_t(big.size() - QP_HDR_SIZE);
  qp_hdr_encode(h, big.data());
  EXPECT_EQ(qp_hdr_decode(big.data(), big.size(), &h), 0);
}

TEST(QpWire, BuildExtractAndSenders) {
  DTGR_ADR a;
  dtgr5_init_def_adr(&a);
  a.kind = DTGR_ADR_KIND;
  NET_LOCAL local{};
  const uint8_t me[6] = {1, 1, 0, 0, 0, 0};
  std::memcpy(local.adr, me, 6);
  dtgr5_init_srce_adr(&a, &local);
  uint8_t buf[NET_BUF_SIZE];
  const uint8_t frame[3] = {0x36, 0, 0};
  // Kind and source are set by now, but build still refuses until a destination has been parsed.
  EXPECT_EQ(dtgr5_build(buf, sizeof buf, &a, frame, 3), -1) << "no destination yet";
  EXPECT_EQ(dtgr5_init_adr(&a, "1.2.0.1.15.254x"), -1);
  EXPECT_EQ(dtgr5_init_adr(&a, "1.2.0.1.15.254"), 0);
  ASSERT_EQ(dtgr5_build(buf, sizeof buf, &a, frame, 3), QP_HDR_SIZE + 3);
  QP_HDR h;
  ASSERT_EQ(qp_hdr_decode(buf, QP_HDR_SIZE + 3, &h), 0);
  EXPECT_EQ(h.kind, QP_KIND_REQUEST);
  const uint8_t dst[6] = {1, 2, 0, 1, 15, 254};
  EXPECT_EQ(0, std::memcmp(h.dst, dst, 6));
  EXPECT_EQ(0, std::memcmp(h.src, me, 6));

  // The largest frame that fits the buffers, and one byte more.
  std::vector<uint8_t> f(NET_BUF_SIZE - QP_HDR_SIZE + 1, 0x11);
  // f holds NET_BUF_SIZE - 21 bytes, so with the 22-byte header the datagram would be one byte too
  // long.
  EXPECT_EQ(dtgr5_build(buf, sizeof buf, &a, f.data(), int(f.size())), -1);
  EXPECT_EQ(dtgr5_build(buf, sizeof buf, &a, f.data(), int(f.size() - 1)), NET_BUF_SIZE);
  // 22 + 9 = 31 bytes, one more than the 30 offered, although buf itself is larger.
  EXPECT_EQ(dtgr5_build(buf, 30, &a, f.data(), 9), -1) << "buffer given too small";

  // A reply: extract finds its frame, the unsolicited call does not.
  Bytes r = kGolden;
  int n = 0;
  uint8_t* p = dtgr5_extract(r.data(), int(r.size()), &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(p[0], 0xAA);
  EXPECT_EQ(dtgr_req_adr(r.data(), int(r.size()), &n), nullptr);
  EXPECT_EQ(n, 0);
  // One byte fewer than the length word promises, so the datagram is refused whole and not handed
  // out cut.
  EXPECT_EQ(dtgr5_extract(r.data(), int(r.size()) - 1, &n), nullptr);
  // Offset 3 is the kind byte; changing it alone swaps which of the two calls accepts the
  // datagram.
  r[3] = QP_KIND_UNSOL;
  ASSERT_NE(dtgr_req_adr(r.data(), int(r.size()), &n), nullptr);
  EXPECT_EQ(dtgr5_extract(r.data(), int(r.size()), &n), nullptr);
  // The sender calls read the source address, 7 to 11 at offsets 14 to 18, and not the destination
  // 1 to 5 before it.
  EXPECT_EQ(dtgr_sender_net(r.data(), int(r.size())), 7);
  EXPECT_EQ(dtgr_sender_station(r.data(), int(r.size())), 8);
  EXPECT_EQ(dtgr_sender_port(r.data(), int(r.size())), 9);
  EXPECT_EQ(dtgr_sender_module(r.data(), int(r.size())), 10);
  EXPECT_EQ(dtgr_sender_channel(r.data(), int(r.size())), 11);
  // Five bytes hold no whole header. The -1 cannot be mistaken for an address byte, which is 0 to
  // 255.
  EXPECT_EQ(dtgr_sender_net(r.data(), 5), -1);
  // A datagram without a frame has no payload.
  Bytes e(kGolden.begin(), kGolden.begin() + QP_HDR_SIZE);
  // The length word is made to match the missing frame, so the null comes from the empty payload
  // and not from a length mismatch.
  e[20] = 0;
  EXPECT_EQ(dtgr5_extract(e.data(), int(e.size()), &n), nullptr);
}

// An address is exactly six decimal parts of 0 to 255 with nothing around them: a blank at the end
// is refused, and so is 0001, though its value would fit.
TEST(QpWire, Addresses) {
  uint8_t a[6];
  for (const char* good : {"0.0.0.0.0.0", "255.255.255.255.255.255", "1.2.0.1.0.254"})
    EXPECT_EQ(qp_adr_parse(good, a), 0) << good;
  for (const char* bad : {"", "1.2.3.4.5", "1.2.3.4.5.6.7", "1.2.3.4.5.256", "1..3.4.5.6", "1.2.3.4.5.6 ", "a.2.3.4.5.6",
                          "0001.2.3.4.5.6", "-1.2.3.4.5.6"})
    EXPECT_EQ(qp_adr_parse(bad, a), -1) << bad;
  EXPECT_EQ(qp_adr_parse(nullptr, a), -1);
  const uint8_t x[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(qp_adr_text(x), "1.2.3.4.5.6");
}

TEST(QpMap, ParsesDriversAndStations) {
  QP_MAP m;
  std::string err;
  ASSERT_EQ(qp_map_parse("# test map\n"
                         "driver QNET5 base 20 count 6 listen 20:40001 local 1.1.0.0.0.0 link 1.9.0.0.0.0\n"
                         "driver OTHER   # defaults\n"
                         "station 1.2.0.1.0.0 127.0.0.1:40002  # a station\n",
                         &m, &err),
            0)
      << err;
  // The map text says QNET5, so this also checks that driver names are found whatever their case.
  const QP_MAP_DRIVER* d = qp_map_driver(m, "qnet5");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->base, 20);
  EXPECT_EQ(d->count, 6);
  ASSERT_EQ(d->listen.size(), 1u);
  EXPECT_EQ(d->listen[0].second, 40001);
  EXPECT_TRUE(d->has_link);
  // The OTHER line sets nothing, so 16 is the default base.
  EXPECT_EQ(qp_map_driver(m, "OTHER")->base, 16);
  const uint8_t s[6] = {1, 2, 0, 1, 0, 0};
  ASSERT_NE(qp_map_station(m, s), nullptr);
  // sin_port is kept in network byte order, hence the ntohs.
  EXPECT_EQ(ntohs(qp_map_station(m, s)->sa.sin_port), 40002);
  EXPECT_EQ(qp_map_driver(m, "NONE"), nullptr);

  // why is a part of the expected message, so the wording around it may change. Base 250 with
  // count 10 is refused because it would reach 259.
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"station 1.2.3.4.5.6\n", "line 1"},
      {"station 1.2.3.4.5 127.0.0.1:1\n", "bad address"},
      {"station 1.2.3.4.5.6 127.0.0.1:0\n", "bad host:port"},
      {"station 1.2.3.4.5.6 localhost:5\n", "bad host:port"},
      {"station 1.2.3.4.5.6 127.0.0.1:5\nstation 1.2.3.4.5.6 127.0.0.1:6\n", "line 2: station 1.2.3.4.5.6 given twice"},
      {"driver TOOLONGNAME\n", "1 to 8"},
      {"driver A base 300\n", "bad base"},
      {"driver A base 250 count 10\n", "beyond 255"},
      {"driver A listen 16\n", "listen SOCKET:PORT"},
      {"driver A colour red\n", "unknown word"},
      {"driver A ioctl maybe\n", "ioctl on|off"},
      {"driver A base\n", "no value"},
      {"router x\n", "unknown line"},
  };
  for (const Bad& b : bad) {
    // A new map for each text, so that no driver or station of an earlier case can cause the
    // error.
    QP_MAP keep;
    EXPECT_EQ(qp_map_parse(b.text, &keep, &err), -1) << b.text;
    EXPECT_NE(err.find(b.why), std::string::npos) << b.text << " -> " << err;
  }
}

}  // namespace

}  // namespace wire_test
