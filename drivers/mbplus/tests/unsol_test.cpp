// Unsolicited data of a running Plusnet: Modbus writes that mbpoll, a libmodbus client and a
// pymodbus client send to the driver's slave path, handed to every data set they cover with its
// own overlap; requests the slave path refuses; the RECEIVE disable tag; and global data by
// datagram with -g (delivered once per change), global writes sent by datagram.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "pn_enginefix.h"
#include "pn_link.h"

namespace unsol_test {

namespace {

using namespace pnrun;

TEST(PlusnetOverlap, RangesOfADataSetAndAReceivedRange) {
  struct Case {
    unsigned af, ac, bf, bc;
    int met;
    unsigned first, count;
  } cases[] = {
      {5, 8, 3, 12, 1, 5, 8},    // starts before and runs past the end: cut at the end
      {11, 10, 3, 12, 1, 11, 4}, // starts before, ends inside
      {16, 10, 10, 8, 1, 16, 2},
      {5, 8, 10, 8, 1, 10, 3},   // starts inside, cut at the end
      {5, 8, 6, 2, 1, 6, 2},     // inside
      {5, 8, 1, 4, 0, 0, 0},     // ends just before
      {5, 8, 1, 5, 1, 5, 1},
      {5, 8, 13, 1, 0, 0, 0},    // starts just after
      {5, 8, 12, 1, 1, 12, 1},
      {65535, 1, 65535, 1, 1, 65535, 1},
      {5, 8, 5, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    uint16_t f = 0, n = 0;
    EXPECT_EQ(pn_overlap(c.af, c.ac, c.bf, c.bc, &f, &n), c.met) << c.af << " " << c.bf;
    if (c.met) {
      EXPECT_EQ(f, c.first) << c.af << " " << c.bf;
      EXPECT_EQ(n, c.count) << c.af << " " << c.bf;
    }
  }
}

// One kind-7 message as the decoder gets it.
struct Unsol {
  uint32_t set;
  int kind;
  uint16_t w0, count, first, code;
  std::vector<uint8_t> data;
};

class PlusnetUnsol : public PlusnetEngine {
 protected:
  // Every message that reaches the decoder's mailbox until `n` have come (bounded).
  std::vector<Unsol> take(kvkit::Program& p, size_t n) {
    std::vector<Unsol> got;
    while (got.size() < n) {
      MBXMSG h{};
      std::vector<uint8_t> b;
      if (!recv(kDec, &h, &b)) {
        ADD_FAILURE() << "only " << got.size() << " of " << n << " messages\n" << p.output();
        break;
      }
      Unsol u{h.User2, h.Type & 0xF, w(b, 0), w(b, 1), w(b, 2), w(b, 3), {}};
      if (b.size() > 8) u.data.assign(b.begin() + 8, b.end());
      got.push_back(u);
    }
    return got;
  }
  // The message of data set i among them.
  static const Unsol* of(const std::vector<Unsol>& v, int i) {
    for (const Unsol& u : v)
      if (u.set == tag(T_DIG, i)) return &u;
    return nullptr;
  }
  static std::vector<uint8_t> regs(std::initializer_list<unsigned> v) {
    std::vector<uint8_t> b;
    for (unsigned x : v) b.push_back(uint8_t(x >> 8)), b.push_back(uint8_t(x));
    return b;
  }
  void start_slave(kvkit::Program& p, std::vector<pnt::Set> sets, const std::string& args = "-d1") {
    slave_port_ = nlt::free_port();
    dev_.slave = 1;
    map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\nds 1 " + nlt::lo(slave_port_) + "\n";
    start_on_server(p, sets, args);
    ASSERT_TRUE(kvkit::eventually([&] { return listening(slave_port_); }, 10000)) << p.output();
  }
  // A libmodbus client of the slave path (unit 7), with a short answer time when asked.
  modbus_t* client(int timeout_ms = 5000) {
    modbus_t* c = modbus_new_tcp("127.0.0.1", slave_port_);
    modbus_set_slave(c, 7);
    modbus_set_response_timeout(c, uint32_t(timeout_ms / 1000), uint32_t(timeout_ms % 1000) * 1000);
    EXPECT_EQ(modbus_connect(c), 0);
    return c;
  }
  static void done_with(modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  }
  std::pair<std::string, int> run(std::vector<std::string> argv) {
    kvkit::Program r;
    if (!r.start(argv, {})) return {"cannot start " + argv[0], -1};
    int code = r.wait_exit(30000);
    return {r.output(), code};
  }
  std::vector<std::string> mbpoll(const std::string& type, const std::string& ref, std::vector<std::string> vals) {
    std::vector<std::string> a{"/usr/bin/mbpoll", "-m", "tcp", "-a", "7", "-0", "-1", "-o", "5", "-p", std::to_string(slave_port_),
                               "-t", type, "-r", ref, "127.0.0.1"};
    a.insert(a.end(), vals.begin(), vals.end());
    return a;
  }
  std::vector<std::string> pymodbus(const std::string& kind, int addr, std::vector<std::string> vals) {
    std::vector<std::string> a{"/usr/bin/python3", std::string(KV_SOURCE_DIR) + "/platform/netlib/tests/peers/pymb_client.py",
                               std::to_string(slave_port_), "7", kind, std::to_string(addr)};
    a.insert(a.end(), vals.begin(), vals.end());
    return a;
  }
  int rcv_done(int i) { return kvkit::read_int(me_, tag(T_DIG, 8 + i)); }

  int slave_port_ = 0;
};

// Coils and holding registers from every client; three overlapping register sets each get their
// own overlap; a set that starts inside a range that begins before it is cut at its end; bits
// begin with the overlap's first element.
TEST_F(PlusnetUnsol, WritesFromEveryClientReachTheSetsTheyCover) {
  ASSERT_EQ(access("/usr/bin/mbpoll", X_OK), 0) << "/usr/bin/mbpoll is missing (package mbpoll)";
  ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "/usr/bin/python3 is missing (package python3-pymodbus)";
  kvkit::Program p;
  start_slave(p, {set(0, 0, 21, 16), set(1, 4, 5, 8), set(2, 4, 11, 10), set(3, 4, 16, 10)});

  // pymodbus, elements 3..14: set 1 gets 5..12 (cut at its end), set 2 gets 11..14.
  auto [out, code] = run(pymodbus("regs", 2, {"100", "101", "102", "103", "104", "105", "106", "107", "108", "109", "110", "111"}));
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  std::vector<Unsol> got = take(p, 2);
  ASSERT_TRUE(of(got, 1) && of(got, 2)) << p.output();
  EXPECT_EQ(of(got, 1)->kind, 7);
  EXPECT_EQ(of(got, 1)->w0, 0x2F01);
  EXPECT_EQ(of(got, 1)->first, 5);
  EXPECT_EQ(of(got, 1)->count, 8);
  EXPECT_EQ(of(got, 1)->code, 0xC00);
  EXPECT_EQ(of(got, 1)->data, regs({102, 103, 104, 105, 106, 107, 108, 109}));
  EXPECT_EQ(of(got, 2)->first, 11);
  EXPECT_EQ(of(got, 2)->count, 4);
  EXPECT_EQ(of(got, 2)->data, regs({108, 109, 110, 111}));
  EXPECT_TRUE(kvkit::eventually([&] { return rcv_done(1) == 1 && rcv_done(2) == 1; }, 5000));
  EXPECT_EQ(rcv_done(0), 0);  // without -w only the sets delivered to
  EXPECT_EQ(rcv_done(3), 0);

  // libmodbus, elements 10..17: all three register sets.
  modbus_t* c = client();
  const uint16_t v[8] = {200, 201, 202, 203, 204, 205, 206, 207};
  EXPECT_EQ(modbus_write_registers(c, 9, 8, v), 8) << modbus_strerror(errno);
  got = take(p, 3);
  ASSERT_TRUE(of(got, 1) && of(got, 2) && of(got, 3)) << p.output();
  EXPECT_EQ(of(got, 1)->first, 10);
  EXPECT_EQ(of(got, 1)->data, regs({200, 201, 202}));
  EXPECT_EQ(of(got, 2)->first, 11);
  EXPECT_EQ(of(got, 2)->data, regs({201, 202, 203, 204, 205, 206, 207}));
  EXPECT_EQ(of(got, 3)->first, 16);
  EXPECT_EQ(of(got, 3)->data, regs({206, 207}));

  // Coils 17..26 into the set of 21..36: the overlap 21..26, its bits from bit 0.
  const uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1};
  EXPECT_EQ(modbus_write_bits(c, 16, 10, bits), 10) << modbus_strerror(errno);
  got = take(p, 1);
  EXPECT_EQ(got[0].set, tag(T_DIG, 0));
  EXPECT_EQ(got[0].w0, 0x0F01);
  EXPECT_EQ(got[0].first, 21);
  EXPECT_EQ(got[0].count, 6);
  ASSERT_GE(got[0].data.size(), 1u);
  EXPECT_EQ(got[0].data[0], 0x34);  // 0 0 1 0 1 1

  // A range no data set meets: the client is answered, nothing is delivered.
  const uint16_t far[2] = {1, 2};
  EXPECT_EQ(modbus_write_registers(c, 59, 2, far), 2) << modbus_strerror(errno);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("Unsolicited data of type 4 (first 60, count 2) meet no data set") != std::string::npos; }, 10000))
      << p.output();

  // A request whose counts disagree is refused with exception 3; a read with exception 1.
  uint8_t raw[] = {7, 16, 0, 5, 0, 3, 4, 0, 1, 0, 2};
  uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  ASSERT_GT(modbus_send_raw_request(c, raw, sizeof raw), 0);
  ASSERT_EQ(modbus_receive_confirmation(c, rsp), 9);
  EXPECT_EQ(rsp[7], 0x90);
  EXPECT_EQ(rsp[8], 3);
  done_with(c);
  got = take(p, 1);
  EXPECT_EQ(got[0].kind, 15);  // the unsolicited error, into the first data set
  EXPECT_EQ(got[0].set, tag(T_DIG, 0));
  ASSERT_GE(got[0].data.size(), 2u);
  EXPECT_EQ(got[0].data[0] | got[0].data[1] << 8, 601);
  ASSERT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000)) << p.output();

  std::tie(out, code) = run(mbpoll("4", "10", {"-c", "2"}));
  EXPECT_NE(out.find("Illegal function"), std::string::npos) << out;
  got = take(p, 1);
  EXPECT_EQ(got[0].kind, 15);
  EXPECT_EQ(got[0].data[0] | got[0].data[1] << 8, 601);
  EXPECT_NE(p.output().find("RECEIVE job of device PLC1 failed while receiving (error 601)"), std::string::npos) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000)) << p.output();

  // mbpoll: registers 23..25 (set 3 only) and coils 31..33.
  std::tie(out, code) = run(mbpoll("4", "22", {"1", "2", "3"}));
  EXPECT_EQ(code, 0) << out;
  got = take(p, 1);
  EXPECT_EQ(got[0].set, tag(T_DIG, 3));
  EXPECT_EQ(got[0].first, 23);
  EXPECT_EQ(got[0].data, regs({1, 2, 3}));
  std::tie(out, code) = run(mbpoll("0", "30", {"1", "0", "1"}));
  EXPECT_EQ(code, 0) << out;
  got = take(p, 1);
  EXPECT_EQ(got[0].set, tag(T_DIG, 0));
  EXPECT_EQ(got[0].first, 31);
  EXPECT_EQ(got[0].count, 3);
  EXPECT_EQ(got[0].data[0], 0x05);
  // pymodbus coils 25..28.
  std::tie(out, code) = run(pymodbus("coils", 24, {"1", "1", "0", "1"}));
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  got = take(p, 1);
  EXPECT_EQ(got[0].first, 25);
  EXPECT_EQ(got[0].count, 4);
  EXPECT_EQ(got[0].data[0], 0x0B);
  EXPECT_EQ(rcv_done(0), 1);
  EXPECT_EQ(count(kDec), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// The largest legal writes, 123 registers (function 16) and 1968 coils (function 15), from
// mbpoll: answered and delivered, each data set getting its part.
TEST_F(PlusnetUnsol, TheLargestLegalWritesAreDelivered) {
  ASSERT_EQ(access("/usr/bin/mbpoll", X_OK), 0) << "/usr/bin/mbpoll is missing (package mbpoll)";
  kvkit::Program p;
  start_slave(p, {set(0, 4, 1, 100), set(1, 4, 101, 40), set(2, 0, 1, 1000), set(3, 0, 1001, 1000)});
  std::vector<std::string> regs;
  for (unsigned k = 0; k < 123; k++) regs.push_back(std::to_string(k + 1));
  auto [out, code] = run(mbpoll("4", "0", regs));
  EXPECT_EQ(code, 0) << out;
  std::vector<Unsol> got = take(p, 2);
  ASSERT_EQ(got.size(), 2u);
  for (const Unsol& u : got) {
    EXPECT_EQ(u.kind, 7);
    unsigned from = u.set == tag(T_DIG, 0) ? 1 : 101, n = u.set == tag(T_DIG, 0) ? 100 : 23;
    EXPECT_EQ(u.first, from);
    EXPECT_EQ(u.count, n);
    ASSERT_EQ(u.data.size(), 2 * n);
    for (unsigned k = 0; k < n; k++) EXPECT_EQ(u.data[2 * k] << 8 | u.data[2 * k + 1], int(from + k)) << k;
  }
  std::vector<std::string> coils;
  for (unsigned k = 0; k < 1968; k++) coils.push_back(k % 3 == 0 ? "1" : "0");
  std::tie(out, code) = run(mbpoll("0", "0", coils));
  EXPECT_EQ(code, 0) << out;
  got = take(p, 2);
  ASSERT_EQ(got.size(), 2u);
  for (const Unsol& u : got) {
    EXPECT_EQ(u.kind, 7);
    unsigned from = u.set == tag(T_DIG, 2) ? 1 : 1001, n = u.set == tag(T_DIG, 2) ? 1000 : 968;
    EXPECT_EQ(u.first, from);
    EXPECT_EQ(u.count, n);
    ASSERT_GE(u.data.size(), (n + 7) / 8);  // whole words
    for (unsigned k = 0; k < n; k++) EXPECT_EQ(u.data[k / 8] >> (k % 8) & 1, (from - 1 + k) % 3 == 0 ? 1 : 0) << k;
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// With -w the first data set's receive-done tag is forced after every delivery as well; while
// the RECEIVE disable tag is set nothing is taken from the slave path, nor delivered.
TEST_F(PlusnetUnsol, DisableTagAndReceiveDoneWithW) {
  dev_.recv_dis = tag(T_DIG, 28);
  kvkit::Program p;
  start_slave(p, {set(0, 0, 1, 8), set(1, 4, 1, 4)}, "-d1 -w");
  modbus_t* c = client();
  const uint16_t v[2] = {7, 8};
  EXPECT_EQ(modbus_write_registers(c, 0, 2, v), 2) << modbus_strerror(errno);
  std::vector<Unsol> got = take(p, 1);
  EXPECT_EQ(got[0].set, tag(T_DIG, 1));
  EXPECT_TRUE(kvkit::eventually([&] { return rcv_done(0) == 1 && rcv_done(1) == 1; }, 5000));
  done_with(c);

  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 28), 1, true), 0);
  // The driver reads the tag in every pass; a round trip of a read shows it has passed.
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);
  answer(p, 3);
  c = client(300);
  EXPECT_EQ(modbus_write_registers(c, 0, 2, v), -1);
  done_with(c);
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);
  answer(p, 3);
  EXPECT_EQ(count(kDec), 0);

  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 28), 0, true), 0);
  c = client();
  const uint16_t v2[1] = {9};
  EXPECT_EQ(modbus_write_registers(c, 3, 1, v2), 1) << modbus_strerror(errno);
  got = take(p, 1);
  EXPECT_EQ(got[0].first, 4);
  EXPECT_EQ(got[0].data, regs({9}));
  done_with(c);
  EXPECT_EQ(count(kDec), 0);  // the write of the disabled time was never delivered
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Global data of the device's node, sent by the test as datagrams from the map's peer: delivered
// to the type-5 sets they cover once per change; 33 words are refused. Global writes go out as
// datagrams; a send that fails (an adapter without global data) fails the write.
class PlusnetGlobal : public PlusnetUnsol {
 protected:
  void SetUp() override {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    peer_ = ntohs(a.sin_port);
    bind_ = nlt::free_port(SOCK_DGRAM);
  }
  void TearDown() override { close(fd_); }
  void send_global(uint16_t node, const std::vector<uint16_t>& words, int claim = -1) {
    std::vector<uint8_t> b = {'K', 'V', 'G', 'D', 1, 0, uint8_t(node), uint8_t(node >> 8)};
    uint16_t n = uint16_t(claim < 0 ? int(words.size()) : claim);
    b.push_back(uint8_t(n));
    b.push_back(uint8_t(n >> 8));
    b.push_back(0);
    b.push_back(0);
    for (uint16_t x : words) b.push_back(uint8_t(x >> 8)), b.push_back(uint8_t(x));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(bind_));
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), ssize_t(b.size()));
  }
  // A datagram the driver sent to its peer (bounded wait): its bytes, or empty.
  std::vector<uint8_t> take_datagram(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    uint8_t b[256];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    return n > 0 ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>{};
  }
  // Many passes of the driver: a read of set 2 answered.
  void round_trip(kvkit::Program& p) {
    ASSERT_EQ(request(2, 2, 0, 0, 0, 0), 0);
    answer(p, 3);
  }
  int fd_ = -1, peer_ = 0, bind_ = 0;
};

TEST_F(PlusnetGlobal, DeliveredOncePerChangeAndSentByDatagram) {
  map_ = "timeout 100\nadapter 0 node 1\nadapter 1 node 2\nglobal 0 bind " + nlt::lo(bind_) + "\nglobal 0 peer " + nlt::lo(peer_) +
         "\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\ndm DM.3.8.0.0.0 " + nlt::lo(srv_->port()) + "\n";
  pnt::Dev b;
  b.name = "PLC2";
  b.node = 8;
  b.adapter = 1;
  b.sets = {{kDec, tag(T_DIG, 4), 5, 1, 4, tag(T_DIG, 20), tag(T_DIG, 20), tag(T_DIG, 12)}};
  more_ = {b};
  kvkit::Program p;
  start_on_server(p, {set(0, 5, 1, 8), set(1, 5, 3, 10), set(2, 4, 1, 2)}, "-d1 -g");

  // The adapter's socket opens with the driver's first receive: sent until it is there (the
  // same data each time, so they are delivered once).
  ASSERT_TRUE(kvkit::eventually([&] {
    send_global(7, {0x1111, 0x2222, 0x3333, 0x4444});
    return kvkit::eventually([&] { return count(kDec) >= 2; }, 200);
  }, 10000)) << p.output();
  round_trip(p);
  std::vector<Unsol> got = take(p, 2);
  EXPECT_EQ(count(kDec), 0);
  ASSERT_TRUE(of(got, 0) && of(got, 1)) << p.output();
  EXPECT_EQ(of(got, 0)->kind, 7);
  EXPECT_EQ(of(got, 0)->w0, 0x2E01);
  EXPECT_EQ(of(got, 0)->first, 1);
  EXPECT_EQ(of(got, 0)->count, 4);
  EXPECT_EQ(of(got, 0)->data, regs({0x1111, 0x2222, 0x3333, 0x4444}));
  EXPECT_EQ(of(got, 1)->first, 3);
  EXPECT_EQ(of(got, 1)->count, 2);
  EXPECT_EQ(of(got, 1)->data, regs({0x3333, 0x4444}));
  // The same data again: nothing new.
  send_global(7, {0x1111, 0x2222, 0x3333, 0x4444});
  round_trip(p);
  round_trip(p);
  EXPECT_EQ(count(kDec), 0);
  // 33 words are refused; the data before stay, nothing is delivered.
  send_global(7, std::vector<uint16_t>(33, 0x5555));
  round_trip(p);
  EXPECT_EQ(count(kDec), 0);
  // Changed data are delivered again; data of another node are not this device's.
  send_global(9, {0x9999});
  send_global(7, {0x1111, 0x2222, 0x3333, 0x4445});
  got = take(p, 2);
  ASSERT_TRUE(of(got, 1)) << p.output();
  EXPECT_EQ(of(got, 1)->data, regs({0x3333, 0x4445}));

  // A global write: a datagram of adapter 0's node with the data.
  ASSERT_EQ(request(4, 0, 0x2001, 3, 1, 0xC00, {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}), 0);
  std::vector<uint8_t> a = answer(p, 5);
  EXPECT_EQ(w(a, 1), 3);
  std::vector<uint8_t> dg = take_datagram();
  ASSERT_EQ(dg.size(), 18u);
  EXPECT_EQ(std::vector<uint8_t>(dg.begin(), dg.begin() + 4), (std::vector<uint8_t>{'K', 'V', 'G', 'D'}));
  EXPECT_EQ(dg[6] | dg[7] << 8, 1);
  EXPECT_EQ(dg[8] | dg[9] << 8, 3);
  EXPECT_EQ(std::vector<uint8_t>(dg.begin() + 12, dg.end()), (std::vector<uint8_t>{0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}));
  // Adapter 1 has no global data in the map: the send fails, and with it the write.
  ASSERT_EQ(request(4, 4, 0x2001, 1, 1, 0xC00, {0, 1}), 0);
  a = answer(p, 13);
  EXPECT_EQ(w(a, 4), 2);
  EXPECT_NE(p.output().find("WRITE job of device PLC2 failed while global (error 2)"), std::string::npos) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace unsol_test
