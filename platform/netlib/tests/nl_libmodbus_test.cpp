// Master and slave paths against libmodbus: its server (modbus_tcp_listen, modbus_reply on a
// mapping) answers our requests, its client writes to our slave path.
#include <gtest/gtest.h>

#include <cerrno>
#include <future>

#include "nl_testutil.h"

namespace nl_libmodbus_test {

using namespace nlt;

namespace {

// These tests run master and slave paths against an independent Modbus implementation. The master
// tests send raw requests through a handle, compare the whole reply byte for byte, and look at the
// server's table contents under its lock. In the slave test the roles turn: a libmodbus client
// makes blocking calls in its own thread while the test thread takes each request from the path
// and answers it. Byte 0 of a master request is sent as 0, while replies and incoming slave
// requests carry the unit there.
Bytes req_rw(uint8_t fn, uint16_t addr, uint16_t qty) {
  Bytes b{0, fn};
  put16(b, addr);
  put16(b, qty);
  return b;
}

class LibmodbusMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.ok());
    // The map line names no unit, so replies carry the last non-zero number of the path text, here
    // 7.
    env = std::make_unique<MapEnv>("dm DM.3.7.0.0.0 " + lo(srv.port()) + "\n");
    h = ncb_open("DM.3.7.0.0.0", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, so the handle may still be null
    // here.
    if (h) {
      EXPECT_EQ(ncb_close(h), 0);
    }
    env.reset();
  }
  Bytes call(const Bytes& req) {
    // Starting at -1 means that a 0 can only have come from the exchange itself.
    int rc = -1;
    Bytes r = exchange(h, req, &rc);
    EXPECT_EQ(rc, 0) << ncb_rc_text(rc);
    return r;
  }
  LibmodbusServer srv;
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
};

TEST_F(LibmodbusMaster, ReadsEveryTableAndTheServerSeesNoChange) {
  {
    // The guard ends with this block, before the first request, so that a server needing the lock
    // to answer is not held up.
    std::lock_guard<std::mutex> g(srv.lock());
    modbus_mapping_t* m = srv.mapping();
    // This sets coils 4, 7, 10 and 13. Counted from coil 4 these are bits 0, 3, 6 and 9: the first
    // byte is 1 + 8 + 64 = 0x49, and bit 9 becomes 0x02 in the second.
    for (int i = 0; i < 10; i++) m->tab_bits[4 + i] = uint8_t(i % 3 == 0);
    for (int i = 0; i < 10; i++) m->tab_input_bits[4 + i] = uint8_t(i % 2);
    for (int i = 0; i < 3; i++) m->tab_registers[10 + i] = uint16_t(0x1000 + i);
    for (int i = 0; i < 3; i++) m->tab_input_registers[10 + i] = uint16_t(0xA000 + i);
  }
  // coils 4..13: 1,0,0,1,0,0,1,0 | 0,1
  EXPECT_EQ(call(req_rw(1, 4, 10)), (Bytes{7, 1, 2, 0x49, 0x02}));
  // input bits 4..13: 0,1,0,1,... = 0xAA, 0x02
  EXPECT_EQ(call(req_rw(2, 4, 10)), (Bytes{7, 2, 2, 0xAA, 0x02}));
  EXPECT_EQ(call(req_rw(3, 10, 3)), (Bytes{7, 3, 6, 0x10, 0x00, 0x10, 0x01, 0x10, 0x02}));
  EXPECT_EQ(call(req_rw(4, 10, 3)), (Bytes{7, 4, 6, 0xA0, 0x00, 0xA0, 0x01, 0xA0, 0x02}));
  EXPECT_EQ(h->ncb_retcode, 0);
  NCB_STATS st{};
  ASSERT_EQ(ncb_stats(h, &st), 0);
  // The counts are exact because the handle is new for each test. One connect for four requests
  // shows that the connection is kept between them.
  EXPECT_EQ(st.st_sent, 4u);
  EXPECT_EQ(st.st_received, 4u);
  EXPECT_EQ(st.st_dropped, 0u);
  EXPECT_EQ(st.st_connects, 1u);
}

TEST_F(LibmodbusMaster, WritesReachTheMapping) {
  // Functions 5 and 6 are answered with an echo of the request, functions 15 and 16 with first
  // element and count but no data.
  EXPECT_EQ(call(Bytes{0, 5, 0, 3, 0xFF, 0x00}), (Bytes{7, 5, 0, 3, 0xFF, 0x00}));
  EXPECT_EQ(call(Bytes{0, 6, 0, 5, 0x12, 0x34}), (Bytes{7, 6, 0, 5, 0x12, 0x34}));
  EXPECT_EQ(call(Bytes{0, 15, 0, 20, 0, 10, 2, 0xCD, 0x01}), (Bytes{7, 15, 0, 20, 0, 10}));
  EXPECT_EQ(call(Bytes{0, 16, 0, 30, 0, 3, 6, 0, 1, 0, 2, 0xFF, 0xFE}), (Bytes{7, 16, 0, 30, 0, 3}));
  std::lock_guard<std::mutex> g(srv.lock());
  modbus_mapping_t* m = srv.mapping();
  EXPECT_EQ(m->tab_bits[3], 1);
  EXPECT_EQ(m->tab_registers[5], 0x1234);
  const uint8_t coils[10] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};  // 0xCD low bit first, then 0x01
  for (int i = 0; i < 10; i++) EXPECT_EQ(m->tab_bits[20 + i], coils[i]) << i;
  EXPECT_EQ(m->tab_registers[30], 1);
  EXPECT_EQ(m->tab_registers[31], 2);
  EXPECT_EQ(m->tab_registers[32], 0xFFFE);
}

TEST_F(LibmodbusMaster, ExceptionsPassThrough) {
  // An exception is a completed exchange: call still expects return code 0, and the error shows
  // only in the reply, as the function with 0x80 added (3 gives 0x83, 16 gives 0x90) and the
  // exception code.
  EXPECT_EQ(call(req_rw(3, 200, 2)), (Bytes{7, 0x83, 2}));       // illegal data address
  EXPECT_EQ(call(Bytes{0, 16, 0, 99, 0, 2, 4, 0, 1, 0, 2}), (Bytes{7, 0x90, 2}));
  EXPECT_EQ(call(Bytes{0, 0x2B, 0x0E, 1, 0}), (Bytes{7, 0xAB, 1}));  // not served: illegal function
  // The path goes on normally after them.
  EXPECT_EQ(call(req_rw(3, 0, 1)), (Bytes{7, 3, 2, 0, 0}));
}

// Our slave path answers a libmodbus client: writes of coils and registers are seen as requests,
// our answers (including exceptions) come back to the client as such.
TEST(LibmodbusSlave, ClientWritesAndSeesOurAnswers) {
  int port = free_port();
  MapEnv env("ds 1 " + lo(port) + "\n");
  NCB* h = ncb_open("DS.1.0.0.0.0", 0);
  ASSERT_NE(h, nullptr) << ncb_last_error()->text;

  // Each client call blocks until its answer comes, so it needs a thread beside the one that
  // serves the path. Results go back as strings and are checked in the test thread.
  auto client = std::async(std::launch::async, [port] {
    std::vector<std::string> out;
    modbus_t* c = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(c, 9);
    modbus_set_response_timeout(c, 8, 0);
    if (modbus_connect(c) < 0) return std::vector<std::string>{"connect failed"};
    uint16_t regs[3] = {0x0102, 0x0304, 0xFFFF};
    uint8_t bits[10] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    out.push_back(std::to_string(modbus_write_registers(c, 10, 3, regs)));
    out.push_back(std::to_string(modbus_write_bits(c, 20, 10, bits)));
    int rc = modbus_write_register(c, 99, 7);  // the test answers this one with exception 2
    // errno belongs to the calling thread and later calls may change it, so it is turned into text
    // here.
    out.push_back(rc < 0 && errno == EMBXILADD ? "exception 2" : "rc " + std::to_string(rc));
    modbus_close(c);
    modbus_free(c);
    return out;
  });

  std::vector<Bytes> seen;
  serve_slave(
      h,
      [&](const Bytes& r) {
        seen.push_back(r);
        if (r.size() >= 2 && r[1] == 6) return Bytes{r[0], 0x86, 2};
        // The 13-byte request 9, 16, 0, 10, 0, 3, 6, ... is cut to 9, 16, 0, 10, 0, 3, which is
        // the normal answer to a multiple write.
        return Bytes(r.begin(), r.begin() + 6);  // address, function, first element, count
      },
      [&] { return client.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
  std::vector<std::string> out = client.get();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "3");
  EXPECT_EQ(out[1], "10");
  EXPECT_EQ(out[2], "exception 2");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (Bytes{9, 16, 0, 10, 0, 3, 6, 1, 2, 3, 4, 0xFF, 0xFF}));
  // Bits 1,0,1,1,0,0,0,0 give 1 + 4 + 8 = 0x0D, and the remaining 1,1 give 0x03.
  EXPECT_EQ(seen[1], (Bytes{9, 15, 0, 20, 0, 10, 2, 0x0D, 0x03}));
  EXPECT_EQ(seen[2], (Bytes{9, 6, 0, 99, 0, 7}));
  EXPECT_EQ(ncb_close(h), 0);
}

}  // namespace

}  // namespace nl_libmodbus_test
