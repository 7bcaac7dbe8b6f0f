// The job engine of a running Plusnet against a libmodbus server: reads of every register and
// bit type, writes as functions 5, 15, 6 and 16 checked on the server's mapping, refusals
// before anything is sent, a bit write into a register by read-modify-write, a Modbus
// exception failing only its request, and recovery after the server went away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>

#include "kvmutate.h"
#include "pn_enginefix.h"

namespace engine_test {

namespace {

using namespace pnrun;

TEST_F(PlusnetEngine, ReadsOfEveryType) {
  with_map([](modbus_mapping_t* m) {
    for (int i = 0; i < 10; i++) m->tab_bits[4 + i] = uint8_t(i % 3 == 0);
    for (int i = 0; i < 10; i++) m->tab_input_bits[4 + i] = uint8_t(i % 2);
    for (int i = 0; i < 3; i++) m->tab_input_registers[10 + i] = uint16_t(0xA000 + i);
    for (int i = 0; i < 3; i++) m->tab_registers[20 + i] = uint16_t(0x1000 + i);
  });
  kvkit::Program p;
  start_on_server(p, {set(0, 0, 5, 10), set(1, 1, 5, 10), set(2, 3, 11, 3), set(3, 4, 21, 3)});
  struct Case {
    int set;
    std::vector<uint8_t> data;
    uint16_t w0, count, first;
  } cases[] = {
      {0, {0x49, 0x02}, 0x0F01, 10, 5},  // coils 1,0,0,1,0,0,1,0 | 0,1
      {1, {0xAA, 0x02}, 0x0F01, 10, 5},
      {2, {0xA0, 0x00, 0xA0, 0x01, 0xA0, 0x02}, 0x2F01, 3, 11},
      {3, {0x10, 0x00, 0x10, 0x01, 0x10, 0x02}, 0x2F01, 3, 21},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(request(2, c.set, 0, 0, 0, 0), 0);
    std::vector<uint8_t> b = answer(p, 3);
    ASSERT_EQ(b.size(), 8 + c.data.size()) << c.set;
    EXPECT_EQ(w(b, 0), c.w0) << c.set;
    EXPECT_EQ(w(b, 1), c.count) << c.set;
    EXPECT_EQ(w(b, 2), c.first) << c.set;
    EXPECT_EQ(w(b, 3), 0xC00) << c.set;
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), c.data) << c.set;
    EXPECT_TRUE(kvkit::eventually([&] { return done(c.set) == 1; }, 5000)) << c.set;
  }
  // A control tag set to 1 reads too; its answer goes to the data set's mailbox.
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 3), 1, true), 0);
  MBXMSG h{};
  std::vector<uint8_t> b;
  ASSERT_TRUE(recv(kDec, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 3);
  EXPECT_EQ(h.SrcTag, kPd);
  EXPECT_EQ(b.size(), 14u);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

TEST_F(PlusnetEngine, WritesReachTheServer) {
  kvkit::Program p;
  start_on_server(p, {set(0, 0, 21, 10), set(1, 4, 31, 3)});
  ASSERT_EQ(request(4, 0, 0x0001, 1, 24, 0xC00, {0x01}), 0);  // function 5: coil 24
  std::vector<uint8_t> b = answer(p, 5);
  EXPECT_EQ(w(b, 1), 1);
  EXPECT_EQ(w(b, 2), 24);
  ASSERT_EQ(request(4, 0, 0x0001, 10, 21, 0xC00, {0xCD, 0x01}), 0);  // function 15
  answer(p, 5);
  ASSERT_EQ(request(4, 0, 0x0001, 1, 25, 0xC00, {0x02}), 0);  // bit 0 of the data byte decides
  answer(p, 5);
  with_map([](modbus_mapping_t* m) { EXPECT_EQ(m->tab_bits[24], 0); });
  ASSERT_EQ(request(4, 1, 0x2001, 1, 32, 0xC00, {0x12, 0x34}), 0);  // function 6
  answer(p, 5);
  ASSERT_EQ(request(4, 1, 0x2001, 3, 31, 0xC00, {0, 1, 0, 2, 0xFF, 0xFE, 9, 9}), 0);  // function 16, cut to 3
  b = answer(p, 5);
  EXPECT_EQ(w(b, 1), 3);
  EXPECT_EQ(done(0), 1);
  EXPECT_EQ(done(1), 1);
  with_map([](modbus_mapping_t* m) {
    const uint8_t coils[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // 0xCD low bit first, then 0x01
    for (int i = 0; i < 10; i++) EXPECT_EQ(m->tab_bits[20 + i], coils[i]) << i;
    EXPECT_EQ(m->tab_registers[30], 0x0001);
    EXPECT_EQ(m->tab_registers[31], 0x0002);
    EXPECT_EQ(m->tab_registers[32], 0xFFFE);
  });
  // A write of words in the other byte order: the bytes are reversed within each element, the
  // elements keep their order.
  ASSERT_EQ(request(4, 1, 0x2000, 2, 31, 0x600, {0x34, 0x12, 0x78, 0x56}), 0);
  answer(p, 5);
  with_map([](modbus_mapping_t* m) {
    EXPECT_EQ(m->tab_registers[30], 0x1234);
    EXPECT_EQ(m->tab_registers[31], 0x5678);
  });
  // A write outside the data set is refused with 602, nothing sent.
  ASSERT_EQ(request(4, 1, 0x2001, 1, 30, 0xC00, {0x55, 0x55}), 0);
  b = answer(p, 13);
  EXPECT_EQ(w(b, 4), 602);
  with_map([](modbus_mapping_t* m) { EXPECT_EQ(m->tab_registers[29], 0); });
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Input bits cannot be written (612), type 16 neither read (615) nor written (612): refused
// before anything is sent, answered with the error; the next request is served.
TEST_F(PlusnetEngine, RefusedBeforeAnythingIsSent) {
  kvkit::Program p;
  start_on_server(p, {set(0, 1, 1, 8), set(1, 16, 1, 4), set(2, 4, 1, 2)});
  ASSERT_EQ(request(4, 0, 0x0001, 1, 1, 0xC00, {1}), 0);
  std::vector<uint8_t> b = answer(p, 13);
  EXPECT_EQ(w(b, 4), 612);
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);
  b = answer(p, 11);
  EXPECT_EQ(w(b, 4), 615);
  EXPECT_EQ(done(1), 1);  // a read's done tag also after an error
  ASSERT_EQ(request(4, 1, 0x2001, 1, 1, 0xC00, {0, 1}), 0);
  b = answer(p, 13);
  EXPECT_EQ(w(b, 4), 612);
  EXPECT_EQ(srv_->accepted(), 1);
  // The refusals show on the status until a request to the device succeeds.
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 612);
  ASSERT_EQ(request(2, 2, 0, 0, 0, 0), 0);
  answer(p, 3);
  ASSERT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000)) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A bit write into a register data set reads the element, sets only that bit and writes it
// back; the read is not answered, since no client asked for it.
TEST_F(PlusnetEngine, BitWriteIntoARegisterByReadModifyWrite) {
  with_map([](modbus_mapping_t* m) {
    m->tab_registers[30] = 0x1111;
    m->tab_registers[31] = 0x00F0;
    m->tab_registers[32] = 0x2222;
  });
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 31, 3)});
  ASSERT_EQ(request(4, 0, 0x1000, 1, 32, 0x109, {1}), 0);  // bit 9 of element 32
  std::vector<uint8_t> b = answer(p, 5);
  EXPECT_EQ(w(b, 2), 32);
  with_map([](modbus_mapping_t* m) {
    EXPECT_EQ(m->tab_registers[30], 0x1111);
    EXPECT_EQ(m->tab_registers[31], 0x02F0);
    EXPECT_EQ(m->tab_registers[32], 0x2222);
  });
  EXPECT_EQ(done(0), 0);  // the read answers nobody; an exception write forces its done tag only with -w
  EXPECT_EQ(count(kDec), 0);
  EXPECT_EQ(count(kMine), 0);
  ASSERT_EQ(request(4, 0, 0x1000, 1, 32, 0x104, {0}), 0);  // bit 4 cleared
  answer(p, 5);
  with_map([](modbus_mapping_t* m) { EXPECT_EQ(m->tab_registers[31], 0x02E0); });
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A bit write whose message is its head alone has no value: refused as a whole write without
// data is, and the register stays as it was (mbpoll reads it from the server).
TEST_F(PlusnetEngine, ABitWriteWithoutItsValueIsRefused) {
  ASSERT_EQ(access("/usr/bin/mbpoll", X_OK), 0) << "/usr/bin/mbpoll is missing (package mbpoll)";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 51, 3)});
  ASSERT_EQ(request(4, 0, 0x2001, 1, 52, 0xC00, {0x12, 0x34}), 0);  // the bytes the buffer keeps
  answer(p, 5);
  for (uint16_t code : {0x103, 0x400}) {  // bit 3, the low byte
    SCOPED_TRACE(code);
    ASSERT_EQ(request(4, 0, 0x1000, 1, 52, code), 0);
    std::vector<uint8_t> b = answer(p, 13);
    ASSERT_GE(b.size(), 10u);
    EXPECT_EQ(w(b, 4), 109);
  }
  kvkit::Program r;
  ASSERT_TRUE(r.start({"/usr/bin/mbpoll", "-m", "tcp", "-a", "7", "-t", "4", "-r", "52", "-c", "1", "-1", "-o", "5",
                       "-p", std::to_string(srv_->port()), "127.0.0.1"}, {}));
  EXPECT_EQ(r.wait_exit(30000), 0) << r.output();
  std::string out = r.output();
  size_t at = out.find("[52]:");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(std::stol(out.substr(at + 5)), 0x1234) << out;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// An error answer carries its data set's head (a write's: the request's first element and
// code), not the bytes of the last reply that lie in the path buffer.
TEST_F(PlusnetEngine, ErrorAnswersCarryTheirDataSetsHead) {
  with_map([](modbus_mapping_t* m) {
    m->tab_registers[0] = 0x0700;
    m->tab_registers[1] = 0x0803;
  });
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2), set(1, 4, 99, 5)}, "-d1");  // registers 98..102: beyond the mapping
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  answer(p, 3);
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 11);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(w(b, 0) & 0xF00F, 0x2001);
  EXPECT_EQ(w(b, 1), 2);
  EXPECT_EQ(w(b, 2), 99);
  EXPECT_EQ(w(b, 3), 0xC00);
  // Requests carry their own format marker (3 here); every answer has marker 1.
  ASSERT_EQ(request(4, 0, 0x2103, 2, 1, 0xC00, {0x07, 0x00, 0x08, 0x03}), 0);
  b = answer(p, 5);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(w(b, 0), 0x2101);
  ASSERT_EQ(request(4, 1, 0x2103, 1, 103, 0xC00, {0x55, 0x55}), 0);
  b = answer(p, 13);
  ASSERT_EQ(b.size(), 12u);
  EXPECT_EQ(w(b, 0) & 0xF00F, 0x2001);
  EXPECT_EQ(w(b, 1), 2);
  EXPECT_EQ(w(b, 2), 103);
  EXPECT_EQ(w(b, 3), 0xC00);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A disable tag that names no tag the kernel knows is a fault of the table: posted (once for
// each use of it, the READ one and the RECEIVE one each with its own text), and the job is not
// taken for disabled.
TEST_F(PlusnetEngine, ADisableTagThatNamesNoTagIsPosted) {
  dev_.read_dis = dev_.recv_dis = tag(T_DIG, 60000);
  dev_.slave = 1;
  error_at_start_ = true;
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\nds 1 " + nlt::lo(nlt::free_port()) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)});
  for (int k = 0; k < 3; k++) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    answer(p, 3);
  }
  const std::string read_line = "The disable tag of device PLC1 is no tag (error ";
  const std::string recv_line = "The disable tag receive of device PLC1 is no tag (error ";
  EXPECT_TRUE(kvkit::eventually([&] {
    std::string out = p.output();
    return out.find(read_line) != std::string::npos && out.find(recv_line) != std::string::npos;
  }, 10000)) << p.output();
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  answer(p, 3);
  std::string out = p.output();
  for (const std::string& line : {read_line, recv_line}) EXPECT_EQ(out.find(line), out.rfind(line)) << line << "\n" << out;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A Modbus exception fails only its request (200 + code); then the device is healthy again.
TEST_F(PlusnetEngine, AnExceptionFailsOnlyItsRequest) {
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 99, 5), set(1, 4, 1, 2)}, "-d1");  // registers 98..102: beyond the mapping
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 11);
  EXPECT_EQ(w(b, 4), 202);
  EXPECT_NE(p.output().find("READ job of device PLC1 failed while reading (error 202)"), std::string::npos) << p.output();
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);
  answer(p, 3);
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000)) << p.output();
  EXPECT_EQ(srv_->accepted(), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// The server goes away: the failed request is answered with the netlib error, reported once;
// with a rebuild tag the job stays failed until the tag changes, then it serves again.
TEST_F(PlusnetEngine, RecoveryAfterTheServerWentAway) {
  rebuild_ = tag(T_DIG, 30);
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)}, "-d1");
  int port = srv_->port();
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  answer(p, 3);
  srv_.reset();  // the server and its connections are gone
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 11);
  EXPECT_LT(w(b, 4), 100);
  int err = w(b, 4);
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), err);
  // While the READ job is failed, a read is answered at once with its error.
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  b = answer(p, 11);
  EXPECT_EQ(w(b, 4), err);
  // A server on the same port again, and the rebuild tag changes: served again.
  srv_ = std::make_unique<nlt::LibmodbusServer>(port);
  ASSERT_TRUE(srv_->ok());
  ASSERT_EQ(kvkit::write_int(me_, rebuild_, 1, true), 0);
  // Served again; the status shows the device healthy once it has answered.
  ASSERT_TRUE(kvkit::eventually([&] { return read_answered(); }, 10000)) << p.output();
  ASSERT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0 && status() == 1; }, 10000)) << p.output();
  std::string out = p.output(), line = "READ job of device PLC1 failed while reading";
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Two data sets with pending reads are served in turn; a set READ disable tag drops the answer;
// a decoder mailbox at its maximum gets no answer and no done tag.
TEST_F(PlusnetEngine, RoundRobinDisableAndAFullMailbox) {
  max_ = 3;
  dev_.read_dis = tag(T_DIG, 29);
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2), set(1, 4, 11, 2)}, "-d1");
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 0), 1, true), 0);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 1), 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count(kDec) == 2; }, 10000)) << p.output();
  MBXMSG h{};
  std::vector<uint8_t> a, b;
  ASSERT_TRUE(recv(kDec, &h, &a));
  ASSERT_TRUE(recv(kDec, &h, &b));
  EXPECT_NE(w(a, 2), w(b, 2));
  // Disabled: the read is consumed, nothing answered.
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 29), 1, true), 0);
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return count(kPd) == 0; }, 10000));
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 29), 0, true), 0);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 16), 0, true), 0);
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  answer(p, 3);
  EXPECT_EQ(count(kMine), 0);
  // Three messages wait in the decoder's mailbox: the next answer is withheld.
  for (int i = 0; i < 3; i++) ASSERT_EQ(request(0, 0, 0, 0, 0, 0), 0);  // descriptions go to kMine
  std::vector<uint8_t> filler = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; i++) {
    MBXMSG m{};
    m.body = filler.data();
    m.size = m.len = 8;
    ASSERT_EQ(kv_write_mbx(me_, kDec, &m), 0);
  }
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 17), 0, true), 0);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 1), 0, true), 0);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 1), 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("the data set's mailbox is full") != std::string::npos; }, 10000))
      << p.output();
  EXPECT_EQ(count(kDec), 3);
  EXPECT_EQ(done(1), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// An encoded write goes to the holding registers from the device's first encoded register:
// type letter, code letter, first element, bit number + 1, 0xFF, the data (padded).
TEST_F(PlusnetEngine, EncodedWrite) {
  dev_.encoded = 50;
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 10)});
  ASSERT_EQ(request(4, 0, 0x1010, 1, 7, 0x103, {1}), 0);
  answer(p, 5);
  with_map([](modbus_mapping_t* m) {
    EXPECT_EQ(m->tab_registers[49], 0x4846);  // 'H' 'F'
    EXPECT_EQ(m->tab_registers[50], 0x0007);
    EXPECT_EQ(m->tab_registers[51], 0x04FF);
    EXPECT_EQ(m->tab_registers[52], 0x0100);
    EXPECT_EQ(m->tab_registers[53], 0);
  });
  ASSERT_EQ(request(4, 0, 0x1010, 1, 7, 0xC00, {1}), 0);  // whole elements have no letter
  std::vector<uint8_t> b = answer(p, 13);
  EXPECT_EQ(w(b, 4), 620);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// The path-switch tag moves the master path from route A's server to route B's and back; a
// value that is no route leaves it.
TEST_F(PlusnetEngine, PathSwitchBetweenTwoServers) {
  nlt::LibmodbusServer b_srv;
  ASSERT_TRUE(b_srv.ok());
  with_map([](modbus_mapping_t* m) { m->tab_registers[0] = 0xAAAA; });
  {
    std::lock_guard<std::mutex> g(b_srv.lock());
    b_srv.mapping()->tab_registers[0] = 0xBBBB;
  }
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv_->port()) + "\ndm DM.4.7.0.0.0 " + nlt::lo(b_srv.port()) + "\n";
  dev_.route_b = {4};
  dev_.switch_tag = tag(T_ANA, 3);
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 1)}, "-d1");
  auto read = [&] {
    EXPECT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    std::vector<uint8_t> b = answer(p, 3);
    return b.size() == 10 ? b[8] << 8 | b[9] : -1;
  };
  EXPECT_EQ(read(), 0xAAAA);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_ANA, 3), 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return b_srv.accepted() == 1 && srv_->clients() == 0; }, 10000)) << p.output();
  EXPECT_EQ(read(), 0xBBBB);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_ANA, 3), 2, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("path-switch value 2") != std::string::npos; }, 10000)) << p.output();
  EXPECT_EQ(read(), 0xBBBB);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_ANA, 3), 0, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return srv_->accepted() == 2; }, 10000)) << p.output();
  EXPECT_EQ(read(), 0xAAAA);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A netlib error of the WRITE job (the server went away while a write waited for its reply)
// answers that write and every buffered write queued behind it with the error; without a
// rebuild tag the job is reset and serves again.
TEST_F(PlusnetEngine, ALostWriteAnswersTheQueuedWrites) {
  auto silent = std::make_unique<nlt::ScriptServer>([](const nlt::ScriptServer::Req&) { return std::vector<std::string>{}; });
  map_ = "timeout 3600\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(silent->port()) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 4)}, "-d1");
  for (int i = 0; i < 3; i++) ASSERT_EQ(request(4, 0, 0x2001, 1, 1, 0xC00, {0, uint8_t(i)}), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return silent->requests() == 1 && count(kPd) == 2; }, 10000)) << p.output();
  silent.reset();
  for (int i = 0; i < 3; i++) {
    std::vector<uint8_t> b = answer(p, 13);
    EXPECT_EQ(w(b, 4), 9) << i;  // the connection was lost
  }
  EXPECT_EQ(count(kPd), 0);
  std::string out = p.output(), line = "WRITE job of device PLC1 failed";
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Extended memory (types 6 to 15, functions 20 and 21) against the netlib tests' file server:
// a write of file 3 (type 8) and its read back; done tags forced with -w also for value writes.
TEST_F(PlusnetEngine, ExtendedMemoryFiles) {
  nlt::FileServer files;
  std::mutex mu;
  nlt::ScriptServer fsrv{[&](const nlt::ScriptServer::Req& r) {
    std::lock_guard<std::mutex> g(mu);
    return std::vector<std::string>{nlt::ScriptServer::frame(r.tid, r.unit, files.answer(r.pdu))};
  }};
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(fsrv.port()) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 8, 101, 4), set(1, 9, 1, 2), set(2, 15, 1, 2)}, "-d1 -w");
  ASSERT_EQ(request(4, 0, 0x2001, 3, 102, 0xC00, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}), 0);
  answer(p, 5);
  {
    std::lock_guard<std::mutex> g(mu);
    auto& f = files.file_of(3);
    EXPECT_EQ(f[101], 0x1234);
    EXPECT_EQ(f[102], 0x5678);
    EXPECT_EQ(f[103], 0x9ABC);
    files.file_of(4)[0] = 0x4242;
    EXPECT_TRUE(files.faults.empty());
  }
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 3);
  EXPECT_EQ(w(b, 1), 4);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), (std::vector<uint8_t>{0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}));
  ASSERT_EQ(request(2, 1, 0, 0, 0, 0), 0);  // type 9: file 4
  b = answer(p, 3);
  EXPECT_EQ(b[8], 0x42);
  ASSERT_EQ(request(2, 2, 0, 0, 0, 0), 0);  // type 15: file 10, which the server has not
  b = answer(p, 11);
  EXPECT_EQ(w(b, 4), 202);
  // A byte write into a register of the file, with -w: its done tag is forced.
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 16), 0, true), 0);
  ASSERT_EQ(request(4, 0, 0x1000, 1, 101, 0x400, {0x77}), 0);
  answer(p, 5);
  EXPECT_EQ(done(0), 1);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(files.file_of(3)[100], 0x0077);  // the low byte in the PLC's byte order
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// Against pymodbus: a read of holding registers and writes of coils and registers, checked on
// the server.
TEST_F(PlusnetEngine, AgainstPymodbus) {
  const char* python = "/usr/bin/python3";
  ASSERT_EQ(access(python, X_OK), 0) << python << " is missing (package python3)";
  kvkit::Child py;
  ASSERT_TRUE(py.start({python, std::string(KV_SOURCE_DIR) + "/platform/netlib/tests/peers/pymb_server.py"}));
  std::string l = py.line(20000);
  ASSERT_EQ(l.rfind("port ", 0), 0u) << "pymodbus server did not start (package python3-pymodbus): " << l;
  map_ = "timeout 100\nadapter 0 node 1\ndm DM.3.7.0.0.0 127.0.0.1:" + l.substr(5) + " unit 1\n";
  ASSERT_EQ(py.call("set hr 10 4096 4097"), "ok");
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 11, 2), set(1, 0, 21, 10)});
  ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
  std::vector<uint8_t> b = answer(p, 3);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 8, b.end()), (std::vector<uint8_t>{0x10, 0x00, 0x10, 0x01}));
  ASSERT_EQ(request(4, 0, 0x2001, 2, 11, 0xC00, {0x00, 0x07, 0xFF, 0xFE}), 0);
  answer(p, 5);
  ASSERT_EQ(request(4, 1, 0x0001, 10, 21, 0xC00, {0xCD, 0x01}), 0);
  answer(p, 5);
  EXPECT_EQ(py.call("get hr 10 2"), "values 7 65534");
  EXPECT_EQ(py.call("get co 20 10"), "values 1 0 1 1 0 0 1 1 1 0");
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  py.send("quit");
}

// Seeded damage of the server's replies (MBAP head, function, counts, data, lengths): every read
// gets an answer (data or an error), the driver keeps serving, and the next good reply is read right.
TEST_F(PlusnetEngine, DamagedRepliesLeaveItServing) {
  std::mutex mu;
  kvmut::Rng rng(1);
  bool damage = true;
  nlt::ScriptServer msrv{[&](const nlt::ScriptServer::Req& r) {
    std::lock_guard<std::mutex> g(mu);
    std::string good = nlt::ScriptServer::frame(r.tid, r.unit, {3, 4, 0x12, 0x34, 0x56, 0x78});
    if (!damage || rng.chance(20)) return std::vector<std::string>{good};
    std::vector<uint8_t> b(good.begin(), good.end());
    b = kvmut::mutated(b, rng, 3, 300);
    return std::vector<std::string>{std::string(b.begin(), b.end())};
  }};
  map_ = "timeout 2\nadapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(msrv.port()) + "\n";
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)}, "-d0");
  for (uint64_t seed : kvmut::seeds()) {
    {
      std::lock_guard<std::mutex> g(mu);
      rng = kvmut::Rng(seed);
    }
    for (int i = 0; i < kvmut::rounds(5); i++) {
      ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
      MBXMSG h{};
      std::vector<uint8_t> b;
      ASSERT_TRUE(recv(kMine, &h, &b, 20000)) << "seed " << seed << " round " << i << p.output();
      int kind = h.Type & 0xF;
      ASSERT_TRUE(kind == 3 || kind == 11) << kind;
      if (kind == 3) {  // a damaged frame that still keeps the rules delivers its data
        ASSERT_EQ(b.size(), 12u);
        EXPECT_EQ(w(b, 1), 2);
        EXPECT_EQ(w(b, 2), 1);
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    damage = false;
  }
  ASSERT_TRUE(kvkit::eventually([&] {
    if (request(2, 0, 0, 0, 0, 0) != 0) return false;
    MBXMSG h{};
    std::vector<uint8_t> b;
    return recv(kMine, &h, &b, 20000) && (h.Type & 0xF) == 3 && b.size() == 12 && b[9] == 0x34 && b[10] == 0x56;
  }, 20000)) << p.output();
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// In transaction mode the master path opens for each request and closes after it.
TEST_F(PlusnetEngine, TransactionModeOpensThePathPerRequest) {
  dev_.transaction = 1;
  kvkit::Program p;
  start_on_server(p, {set(0, 4, 1, 2)});
  EXPECT_EQ(srv_->accepted(), 0);
  for (int i = 1; i <= 2; i++) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    answer(p, 3);
    EXPECT_TRUE(kvkit::eventually([&] { return srv_->accepted() == i && srv_->clients() == 0; }, 10000)) << i << p.output();
  }
  ASSERT_EQ(request(4, 0, 0x2001, 1, 2, 0xC00, {0x43, 0x21}), 0);
  answer(p, 5);
  with_map([](modbus_mapping_t* m) { EXPECT_EQ(m->tab_registers[1], 0x4321); });
  // A read and a write at once: the write waits for the read, whose completion closed the
  // path, and opens it again for itself.
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(request(2, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(request(4, 0, 0x2001, 1, 1, 0xC00, {0x10, uint8_t(i)}), 0);
    answer(p, 3);
    answer(p, 5);
    with_map([&](modbus_mapping_t* m) { EXPECT_EQ(m->tab_registers[0], 0x1000 + i); });
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace engine_test
