// The frames and addresses byte for byte: the driver's encoders and checks, and the simulated
// PLC's own reading of the same bytes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "h1_fixture.h"
#include "xti_wire.h"

namespace h1_frame_test {

namespace {

using h1sim::Bytes;

// Builds headers, data set requests, transport addresses and TPDUs in memory and compares them
// with literal bytes. Where the simulator has its own encoder or parser, the same bytes also go
// through it, so a mistake in one reading shows up as a disagreement with the other. The header
// cases get their input from the two helpers here, while the request and address cases need a
// device prepared with build_device and released with free_device. No case opens a connection:
// results are judged from return codes, decoded fields and buffer contents.
Bytes header_of(const H1_DEVICE& d, const H1_PARAMS& p) {
  uint8_t h[H1_HDR];
  EXPECT_EQ(h1_build_header(&d, &p, h), 0);
  return Bytes(h, h + H1_HDR);
}

// Leaves data and data_len unset, so the result serves for building a header but not for sending
// data. Elements are two bytes wide here.
H1_PARAMS params(uint8_t op, uint8_t area, uint8_t block, uint16_t start, uint16_t count, uint16_t w0 = 0) {
  H1_PARAMS p;
  p.op = op;
  p.area = area;
  p.block = block;
  p.start = start;
  p.count = count;
  p.elem_size = 2;
  p.word0 = w0;
  return p;
}

TEST(H1Frames, FetchHeaderAsBothSidesReadIt) {
  H1_DEVICE d{};
  // Byte 5 is the operation, 8 the area, 9 the block (0x0A is 10), 10 and 11 the start, 12 and 13
  // the count, both high byte first.
  Bytes want = {0x53, 0x35, 0x10, 0x01, 0x03, 0x05, 0x03, 0x08, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x05, 0xFF, 0x02};
  EXPECT_EQ(header_of(d, params(H1_OP_FETCH, 1, 10, 0, 5)), want);
  h1sim::Request r;
  r.op = 5;
  r.area = 1;
  r.block = 10;
  r.count = 5;
  EXPECT_EQ(h1sim::request_header(r), want);
  h1sim::Request back;
  ASSERT_EQ(h1sim::parse_request(want.data(), want.size(), &back), 0);
  EXPECT_EQ(back.op, 5);
  EXPECT_EQ(back.area, 1);
  EXPECT_EQ(back.block, 10);
  EXPECT_EQ(back.count, 5);

  // The second header variant differs in its first byte only.
  d.dev_type = 2;
  want[0] = '5';
  EXPECT_EQ(header_of(d, params(H1_OP_FETCH, 1, 10, 0, 5)), want);
}

TEST(H1Frames, StartFromOneIsOneLessOnTheWireAndStartZeroIsRefused) {
  H1_DEVICE d{};
  Bytes h = header_of(d, params(H1_OP_WRITE, 1, 10, 1, 5, H1_W0_START_LESS1));
  EXPECT_EQ(h[10], 0);
  EXPECT_EQ(h[11], 0);
  EXPECT_EQ(h[5], H1_OP_WRITE);
  // Without H1_W0_START_LESS1 the start goes out unchanged. Four different byte values make a
  // swapped byte order, or start and count in each other's place, visible.
  h = header_of(d, params(H1_OP_WRITE, 1, 10, 0x1234, 0x0203));
  EXPECT_EQ(h[10], 0x12);
  EXPECT_EQ(h[11], 0x34);
  EXPECT_EQ(h[12], 0x02);
  EXPECT_EQ(h[13], 0x03);
  uint8_t out[H1_HDR];
  // Start 0 has no predecessor: one less would wrap the 16-bit field to 0xFFFF, so the builder
  // returns an error instead of a header.
  H1_PARAMS p = params(H1_OP_FETCH, 1, 10, 0, 5, H1_W0_START_LESS1);
  EXPECT_EQ(h1_build_header(&d, &p, out), H1_E_REQUEST);
}

TEST(H1Frames, CheckAnswer) {
  // The result has three forms: 0 for a good frame, 300 plus the error byte of a well-formed
  // answer (3 gives 303, 0xFF gives 555), and 205 for a header that is not accepted. Each 205 row
  // departs from a good answer in the one place its remark names.
  struct Case {
    Bytes h;
    int want;
  } cases[] = {
      {h1sim::ack_header('S', 4, 0), 0},
      {h1sim::ack_header('S', 4, 3), 303},
      {h1sim::ack_header('5', 6, 0xFF), 300 + 0xFF},
      {{0x53, 0x35, 0x10, 0x01, 0x03, 0x07, 0x0F, 0x03, 0, 0xFF, 7, 0, 0, 0, 0, 0}, 205},  // op 7
      {{0x53, 0x35, 0x10, 0x01, 0x03, 0x02, 0x0F, 0x03, 0, 0xFF, 7, 0, 0, 0, 0, 0}, 205},  // op 2
      {{0x53, 0x35, 0x11, 0x01, 0x03, 0x06, 0x0F, 0x03, 0, 0xFF, 7, 0, 0, 0, 0, 0}, 205},  // length byte
      {{0x58, 0x35, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03, 0, 0xFF, 7, 0, 0, 0, 0, 0}, 205},  // first byte
      {{0x53, 0x35, 0x10, 0x01, 0x03, 0x06, 0x03, 0x08, 0, 0xFF, 7, 0, 0, 0, 0, 0}, 205},  // request bytes 6, 7
  };
  for (const Case& c : cases) EXPECT_EQ(check_answer(c.h.data()), c.want) << h1sim::hex(c.h);
  EXPECT_EQ(check_answer(H1_RECEIVE_ACK), 0);

  // A PLC's own frames: the area codes each header variant accepts.
  struct Area {
    // The values sit on the edges of the accepted ranges: for 'S', 10 passes and 11 fails, 119
    // fails and 120 passes. The letter decides which set applies, so 66 is good for '5' although
    // 'S' refuses 18 to 119 at both ends.
    uint8_t letter, area;
    int want;
  } areas[] = {{'S', 1, 0},   {'S', 10, 0},  {'S', 11, 205}, {'S', 16, 0},  {'S', 17, 0},   {'S', 18, 205},
               {'S', 119, 205}, {'S', 120, 0}, {'S', 127, 0}, {'S', 128, 205}, {'S', 0, 205}, {'5', 14, 0},
               {'5', 13, 205}, {'5', 66, 0},  {'5', 67, 205}, {'5', 107, 0}, {'5', 110, 205}, {'5', 115, 0},
               {'5', 116, 205}};
  for (const Area& a : areas) {
    h1sim::Request r;
    r.letter = a.letter;
    r.op = 3;
    r.area = a.area;
    // The letter prints as a character, but the area needs the cast to int, or it would print as a
    // character too.
    EXPECT_EQ(check_answer(h1sim::request_header(r).data()), a.want) << a.letter << int(a.area);
  }
}

TEST(H1Frames, EncodedRequests) {
  H1_DEVICE d{};
  ASSERT_EQ(build_device(&d), 0);
  const uint8_t value[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  // Returns 13 bytes: the 12 that build_rapd_request puts behind the header in the write buffer,
  // then the low byte of the count it stores in p. They are copied out because the next call
  // reuses the same buffer. The code's low byte can hold a bit number (0x105 is bit 5), while the
  // part above it takes part in choosing the type letter.
  auto rapd = [&](uint8_t area, uint8_t block, uint16_t start, uint16_t code, uint8_t size, int* rc = nullptr) {
    H1_PARAMS p;
    p.area = area;
    p.block = block;
    p.start = start;
    p.elem_size = size;
    p.data = value;
    p.data_len = 2;
    int r = build_rapd_request(&d, &p, code);
    if (rc) *rc = r;
    Bytes b(d.buf[H1_F_WRITE] + H1_HDR, d.buf[H1_F_WRITE] + H1_HDR + 12);
    b.push_back(uint8_t(p.count));
    return b;
  };
  // 'M' 'F', block 5, start 10, bit 5, FF, the value zero-padded to 4; count 4/2 + 8/2.
  EXPECT_EQ(rapd(2, 5, 10, 0x105, 2), (Bytes{'M', 'F', 0, 5, 0, 10, 5, 0xFF, 0xDE, 0xAD, 0, 0, 6}));
  // Area code 0x78 carries the block's high part.
  Bytes b = rapd(0x78, 0x2C, 0, 0xC00 - 0x400, 4);
  // The code works out to 0x800, whose type letter is 'D'; the first 'D' comes from the area.
  EXPECT_EQ(b[0], 'D');
  EXPECT_EQ(b[1], 'D');
  EXPECT_EQ(b[2], 0x01);
  EXPECT_EQ(b[3], 0x2C);
  // The 12 bytes are counted in elements of 4: 4/4 for the value and 8/4 for what precedes it.
  EXPECT_EQ(b[12], 1 + 2);
  // Block 0: the area code itself.
  EXPECT_EQ(rapd(3, 0, 0, 0x600, 2)[0], 3);
  struct Type {
    uint16_t code;
    uint8_t size;
    int letter;  // or the error
  } types[] = {{0x000, 1, 'F'}, {0x2FF, 1, 'F'}, {0x300, 1, 202}, {0x3FF, 1, 202}, {0x400, 1, 'B'}, {0x500, 2, 'R'},
               {0x408, 1, 'L'}, {0x508, 1, 'L'}, {0x401, 1, 202}, {0x600, 2, 'W'}, {0x700, 2, 'W'}, {0x601, 2, 202},
               {0x800, 4, 'D'}, {0xAFF, 4, 'D'}, {0xB00, 8, 202}, {0xC00, 2, 202}};
  for (const Type& t : types) {
    int rc = 0;
    Bytes r = rapd(1, 1, 0, t.code, t.size, &rc);
    // Letters are character codes below 200, so the one field can hold either a letter or an error
    // without confusion.
    if (t.letter >= 200) {
      EXPECT_EQ(rc, t.letter) << std::hex << t.code;
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(r[1], t.letter) << std::hex << t.code;
      EXPECT_EQ(r[0], 'D');
    }
  }
  // A bit data set (size 0) counts its 12 bytes as bytes.
  EXPECT_EQ(rapd(2, 1, 0, 0x103, 0)[12], 12);
  free_device(&d);
}

TEST(H1Frames, ReceivedFramesBytesOrWords) {
  // The received length includes the 16-byte header, so 16 + 8 means eight data bytes. The header
  // is a temporary that ends with the return, so callers may look at the values in m but not
  // follow a pointer into the frame.
  auto parse = [](uint8_t letter, uint8_t area, uint16_t count, uint32_t received, H1_MATCH* m) {
    h1sim::Request r;
    r.letter = letter;
    r.op = 3;
    r.area = area;
    r.block = 9;
    r.start = 100;
    r.count = count;
    return h1_parse_received(h1sim::request_header(r).data(), received, m);
  };
  H1_MATCH m;
  ASSERT_EQ(parse('S', 1, 8, 16 + 8, &m), 0);
  EXPECT_EQ(m.elem_size, 1);  // the count is the data's length in bytes
  // Eight data bytes for a count of 4 make two-byte elements, where the same area with a count of
  // 8 had single bytes.
  ASSERT_EQ(parse('S', 1, 4, 16 + 8, &m), 0);
  EXPECT_EQ(m.elem_size, 2);
  EXPECT_EQ(m.start, 100u);
  EXPECT_EQ(m.block, 9);
  EXPECT_EQ(m.byte_swap, 1);
  EXPECT_EQ(m.start_base, 0);
  // Here the area settles the size: the same count and length as the word case above still give
  // single bytes.
  ASSERT_EQ(parse('S', 2, 4, 16 + 8, &m), 0);
  EXPECT_EQ(m.elem_size, 1);
  EXPECT_EQ(parse('S', 11, 4, 16 + 8, &m), H1_E_AREA);
  // The second variant counts from 1 and takes its sizes from the one table.
  ASSERT_EQ(parse('5', 27, 2, 16 + 8, &m), 0);
  EXPECT_EQ(m.elem_size, 4);
  // The header carries 100; counting from 1 makes it 101.
  EXPECT_EQ(m.start, 101u);
  EXPECT_EQ(m.bit_base, 1);
  ASSERT_EQ(parse('5', 92, 2, 16 + 8, &m), 0);
  EXPECT_EQ(m.elem_size, 4);
  EXPECT_EQ(parse('5', 67, 2, 16 + 8, &m), H1_E_AREA);
}

TEST(H1Frames, ElementSizeTable) {
  // Size 0 marks an area without an entry, such as 67, which the parser refuses with H1_E_AREA.
  // Neighbouring rows pin where a size changes: 26 and 28 have two bytes, 27 between them has
  // four.
  struct Case {
    int area, size;
  } cases[] = {{0, 0},  {1, 2},  {2, 2},  {3, 1},  {8, 1},  {9, 2},   {11, 0},  {14, 2},  {26, 2},  {27, 4},
               {28, 2}, {32, 4}, {44, 4}, {45, 2}, {46, 4}, {47, 2},  {48, 4},  {55, 4},  {56, 2},  {66, 2},
               {67, 0}, {72, 2}, {77, 4}, {79, 2}, {80, 4}, {88, 4},  {89, 2},  {91, 2},  {92, 4},  {93, 4},
               {94, 2}, {107, 2}, {108, 0}, {111, 2}, {115, 2}, {116, 0}, {211, 2}, {239, 2}, {240, 0}};
  for (const Case& c : cases) EXPECT_EQ(h1_type2_elem_size(c.area), c.size) << c.area;
}

TEST(H1Addresses, LocalAndRemote) {
  h1t::start_transport();
  uint8_t a[H1_ADDR_SIZE];
  // The station's TSAP of 8 characters: 8 + 0 + 2 in the length field, 18 bytes in all.
  ASSERT_EQ(h1_bind_address(a), 18);
  // Byte 4 counts what follows the first eight bytes: a network address length of 0, a TSAP length
  // of 8 and the eight characters, together 10.
  EXPECT_EQ(Bytes(a, a + 18), (Bytes{1, 0, 0, 0, 10, 0, 0x13, 0, 0, 8, 'K', 'V', 'L', 'O', 'C', 'A', 'L', '1'}));

  H1_DEVICE d{};
  std::memcpy(d.mac, "0800060102ab", 12);
  std::memcpy(d.tsap[1], "WRITE01", 7);
  ASSERT_EQ(build_device(&d), 0);
  int n = h1_call_address(&d, 1, a);
  // Eight leading bytes, a network address of 10, a TSAP of 7 and one length byte for each of the
  // two: 27.
  ASSERT_EQ(n, 8 + 10 + 7 + 2);
  EXPECT_EQ(Bytes(a + 8, a + 8 + 11), (Bytes{10, 0x49, 0x80, 0x00, 0x08, 0x00, 0x06, 0x01, 0x02, 0xAB, 0xFE}));
  // The TSAP length follows the network address: 8 + 1 + 10 = 19.
  EXPECT_EQ(a[19], 7);
  EXPECT_EQ(std::memcmp(a + 20, "WRITE01", 7), 0);
  EXPECT_STREQ(h1_provider(&d), "\\\\.\\Tbh_BJosi");

  // Without a MAC the IP address is the network address.
  std::memset(d.mac, 0, sizeof d.mac);
  std::memcpy(d.ip, "10.1.2.3", 8);
  ASSERT_EQ(h1_call_address(&d, 1, a), 8 + 4 + 7 + 2);
  EXPECT_EQ(Bytes(a + 8, a + 13), (Bytes{4, 10, 1, 2, 3}));
  EXPECT_STREQ(h1_provider(&d), "IP4");
  d.dev_type = 5;
  EXPECT_STREQ(h1_provider(&d), "VP4");
  d.dev_type = 3;
  EXPECT_EQ(h1_provider(&d), nullptr);
  // 300 does not fit an octet, so the address is refused rather than cut to a byte.
  std::memcpy(d.ip, "10.1.2.300", 10);
  EXPECT_EQ(h1_call_address(&d, 1, a), -1);
  std::memset(d.ip, 0, sizeof d.ip);
  EXPECT_EQ(h1_call_address(&d, 1, a), -1);
  free_device(&d);
}

TEST(H1Addresses, CallerAddressIsCheckedBeforeUse) {
  // Builds a caller record: eight leading bytes, then network address and TSAP, each behind its
  // length byte. Byte 4 is filled in last, when the size of the address part is known.
  auto rec = [](const Bytes& net, const std::string& tsap) {
    Bytes b(8, 0);
    b[0] = 1;
    b[6] = 0x13;
    b.push_back(uint8_t(net.size()));
    b.insert(b.end(), net.begin(), net.end());
    b.push_back(uint8_t(tsap.size()));
    b.insert(b.end(), tsap.begin(), tsap.end());
    b[4] = uint8_t(b.size() - 8);
    return b;
  };
  H1_CALLER c;
  Bytes ok = rec({0x49, 0x80, 0x00, 8, 0, 6, 1, 0xA2, 0xB3, 0xFE}, "RECV01");
  ASSERT_EQ(h1_parse_caller(ok.data(), unsigned(ok.size()), &c), 0);
  EXPECT_EQ(c.has_mac, 1);
  EXPECT_EQ(Bytes(c.mac, c.mac + 6), (Bytes{8, 0, 6, 1, 0xA2, 0xB3}));
  EXPECT_EQ(c.tsap_len, 6);
  EXPECT_STREQ(c.tsap, "RECV01");

  Bytes ip = rec({127, 0, 0, 6}, "RECV01");
  ASSERT_EQ(h1_parse_caller(ip.data(), unsigned(ip.size()), &c), 0);
  EXPECT_EQ(c.has_ip, 1);
  // The same c held a MAC from the call before, so the parser has to clear the flag.
  EXPECT_EQ(c.has_mac, 0);
  EXPECT_EQ(c.ip[3], 6);

  // A TSAP longer than its field is held to it, terminated, and keeps its length (so it
  // matches no configured TSAP).
  Bytes longer = rec({127, 0, 0, 6}, "ABCDEFGHIJKLMNOP");
  ASSERT_EQ(h1_parse_caller(longer.data(), unsigned(longer.size()), &c), 0);
  EXPECT_EQ(c.tsap_len, 16);
  EXPECT_STREQ(c.tsap, "ABCDEFGHIJ");

  // Lengths that run past the record.
  Bytes bad = ok;
  bad[8] = 40;  // network address length
  EXPECT_EQ(h1_parse_caller(bad.data(), unsigned(bad.size()), &c), -1);
  bad = ok;
  // In this record the TSAP length is at 8 + 1 + 10 = 19, and only six characters follow it.
  bad[19] = 30;  // TSAP length
  EXPECT_EQ(h1_parse_caller(bad.data(), unsigned(bad.size()), &c), -1);
  bad = ok;
  bad[4] = 60;  // address part
  EXPECT_EQ(h1_parse_caller(bad.data(), unsigned(bad.size()), &c), -1);
  // Cut to nine bytes, the record ends right after a length that promises ten more.
  EXPECT_EQ(h1_parse_caller(ok.data(), 9, &c), -1);
}

// Every failure is a code; system errors are connection errors, except exhausted resources.
TEST(H1Errors, LastErrorIsNeverZero) {
  struct Case {
    int terr, sys, want;
  } cases[] = {{TLOOK, 0, TLOOK},          {TBADF, 0, TBADF},           {TSYSERR, ECONNRESET, H1_E_SYSTEM},
               {TSYSERR, EPIPE, H1_E_SYSTEM}, {TSYSERR, ENOBUFS, H1_E_RESOURCES}, {TSYSERR, EMFILE, H1_E_RESOURCES},
               {TSYSERR, 0, H1_E_UNKNOWN},  {0, 0, H1_E_UNKNOWN},      {0, ETIMEDOUT, H1_E_SYSTEM}};
  for (const Case& c : cases) {
    // Both error variables are set directly before the call, so nothing in between can change
    // them. With both at 0 the result is still H1_E_UNKNOWN, so a failure cannot pass for success.
    t_errno = c.terr;
    errno = c.sys;
    EXPECT_EQ(h1_last_error(), c.want) << c.terr << " " << c.sys;
  }
}

// The PLC's reading of RFC 1006 and the transport's own agree on the same bytes.
TEST(H1Frames, TransportBytesAsBothSidesReadThem) {
  Bytes cr = h1sim::cr(0x1234, "KVLOCAL1", "FETCH01", 11);
  // The TPKT length includes its own four bytes, so it equals the whole buffer; the TPDU parsers
  // below start four bytes in.
  ASSERT_EQ(xtiw_tpkt_length(cr.data()), int(cr.size()));
  XTIW_TPDU t{};
  ASSERT_EQ(xtiw_parse(cr.data() + 4, cr.size() - 4, &t), XTIW_OK);
  EXPECT_EQ(t.type, XTIW_CR);
  EXPECT_EQ(t.conn.src_ref, 0x1234);
  EXPECT_EQ(t.conn.size_code, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t.conn.called.b), t.conn.called.len), "FETCH01");

  std::vector<uint8_t> dt;
  const uint8_t data[3] = {1, 2, 3};
  xtiw_put_dt(dt, data, 3, false);
  EXPECT_EQ(Bytes(dt.begin(), dt.end()), h1sim::dt(data, 3, false));
  h1sim::Tpdu s;
  ASSERT_EQ(h1sim::parse_tpdu(dt.data() + 4, dt.size() - 4, &s), 0);
  EXPECT_EQ(s.code, h1sim::DT);
  EXPECT_FALSE(s.eot);
  EXPECT_EQ(s.data, (Bytes{1, 2, 3}));

  XTIW_CONN cc{};
  // A confirm is addressed to the reference the caller chose, here the 0x1234 of the request
  // above.
  cc.dst_ref = 0x1234;
  cc.src_ref = 0x55;
  cc.size_code = 10;
  cc.has_calling = true;
  cc.calling.len = 2;
  std::memcpy(cc.calling.b, "AB", 2);
  std::vector<uint8_t> ccb;
  xtiw_put_cc(ccb, cc);
  ASSERT_EQ(h1sim::parse_tpdu(ccb.data() + 4, ccb.size() - 4, &s), 0);
  EXPECT_EQ(s.code, h1sim::CC);
  EXPECT_EQ(s.dst, 0x1234);
  EXPECT_EQ(s.size_code, 10);
  EXPECT_EQ(s.calling, "AB");
}

}  // namespace

}  // namespace h1_frame_test
