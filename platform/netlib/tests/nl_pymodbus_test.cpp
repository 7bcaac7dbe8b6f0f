// Master and slave paths against pymodbus (its asyncio server, its synchronous client) and
// mbpoll. These peers are installed with the project's packages; a missing one fails the test.
#include <gtest/gtest.h>

#include <future>

#include "nl_testutil.h"

namespace nl_pymodbus_test {

using namespace nlt;

namespace {

// Runs the library's Modbus paths against foreign peers, so both ends of an exchange are not our
// own code. The master fixture starts a pymodbus server as a child process, learns its port from
// its first output line, and then has two channels to it: requests over the path, and set/get
// commands to the child that bypass the path. The slave fixture opens a slave path, starts a
// client program against it and answers from the test's thread while the client runs. Both
// fixtures write the map before ncb_open and close the handle before dropping the map.
const char* kPython = "/usr/bin/python3";
const std::string kPeers = std::string(KV_TEST_SOURCE_DIR) + "/tests/peers/";

bool have(const char* file) { return access(file, X_OK) == 0; }

class PymodbusMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(have(kPython)) << kPython << " is missing (package python3)";
    ASSERT_TRUE(srv.start({kPython, kPeers + "pymb_server.py"}));
    // The port is known only once the server prints it, so this wait must come before the map text
    // is built. "port 5020" gives 5020, the digits from offset 5 on.
    std::string l = srv.line(20000);
    ASSERT_EQ(l.rfind("port ", 0), 0u) << "pymodbus server did not start (package python3-pymodbus): " << l;
    port = std::stoi(l.substr(5));
    env = std::make_unique<MapEnv>("dm DM.2.0.0.0.0 " + lo(port) + " unit 1\n");
    h = ncb_open("DM.2.0.0.0.0", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    // This also runs after a failed ASSERT in SetUp, when h may still be null and env empty. The
    // handle goes first because the destructor of MapEnv shuts the library down.
    if (h) ncb_close(h);
    env.reset();
    srv.send("quit");
  }
  Bytes call(const Bytes& req) {
    int rc = -1;
    Bytes r = exchange(h, req, &rc);
    // A Modbus exception from the server still counts as rc 0: it arrives as an ordinary reply
    // frame, and the tests compare its bytes.
    EXPECT_EQ(rc, 0) << ncb_rc_text(rc);
    return r;
  }
  kvkit::Child srv;
  int port = 0;
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
};

TEST_F(PymodbusMaster, ReadsAndWritesCheckedOnTheServer) {
  ASSERT_EQ(srv.call("set co 4 1 0 0 1 0 0 1 0 0 1"), "ok");
  ASSERT_EQ(srv.call("set di 0 0 1 1"), "ok");
  ASSERT_EQ(srv.call("set hr 10 4096 4097"), "ok");
  ASSERT_EQ(srv.call("set ir 10 40960 40961"), "ok");
  // Requests carry address 0 and the replies carry 1, the unit given in the map. Bits are packed
  // lowest first: coils 4 to 11 are 1 0 0 1 0 0 1 0, so 1 + 8 + 64 = 0x49, and the last two, 0 1,
  // give 0x02.
  EXPECT_EQ(call(Bytes{0, 1, 0, 4, 0, 10}), (Bytes{1, 1, 2, 0x49, 0x02}));
  EXPECT_EQ(call(Bytes{0, 2, 0, 0, 0, 3}), (Bytes{1, 2, 1, 0x06}));
  EXPECT_EQ(call(Bytes{0, 3, 0, 10, 0, 2}), (Bytes{1, 3, 4, 0x10, 0x00, 0x10, 0x01}));
  EXPECT_EQ(call(Bytes{0, 4, 0, 10, 0, 2}), (Bytes{1, 4, 4, 0xA0, 0x00, 0xA0, 0x01}));

  EXPECT_EQ(call(Bytes{0, 5, 0, 3, 0xFF, 0x00}), (Bytes{1, 5, 0, 3, 0xFF, 0x00}));
  EXPECT_EQ(call(Bytes{0, 6, 0, 5, 0x12, 0x34}), (Bytes{1, 6, 0, 5, 0x12, 0x34}));
  EXPECT_EQ(call(Bytes{0, 15, 0, 20, 0, 10, 2, 0xCD, 0x01}), (Bytes{1, 15, 0, 20, 0, 10}));
  EXPECT_EQ(call(Bytes{0, 16, 0, 30, 0, 3, 6, 0, 1, 0, 2, 0xFF, 0xFE}), (Bytes{1, 16, 0, 30, 0, 3}));
  // The writes are read back through the child's command channel, so a wrong write cannot be
  // hidden by an equally wrong read. 0x1234 is 4660, 0xFFFE is 65534, and 0xCD lowest bit first is
  // 1 0 1 1 0 0 1 1.
  EXPECT_EQ(srv.call("get co 3 1"), "values 1");
  EXPECT_EQ(srv.call("get hr 5 1"), "values 4660");
  EXPECT_EQ(srv.call("get co 20 10"), "values 1 0 1 1 0 0 1 1 1 0");
  EXPECT_EQ(srv.call("get hr 30 3"), "values 1 2 65534");
}

TEST_F(PymodbusMaster, ExceptionsPassThrough) {
  EXPECT_EQ(call(Bytes{0, 3, 0, 200, 0, 2}), (Bytes{1, 0x83, 2}));
  EXPECT_EQ(call(Bytes{0, 6, 0, 200, 0, 1}), (Bytes{1, 0x86, 2}));
  // A normal read on the same handle shows that the two exceptions before it left the path usable.
  EXPECT_EQ(call(Bytes{0, 3, 0, 0, 0, 1}), (Bytes{1, 3, 2, 0, 0}));
}

// The slave path under pymodbus's client and mbpoll: each sees our answer.
class PeerSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    env = std::make_unique<MapEnv>("ds 2 " + lo(port) + "\n");
    h = ncb_open("DS.2", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    if (h) ncb_close(h);
    env.reset();
  }
  // Runs the client program while the slave path answers: register 99 with exception 2, all
  // else with the echo of address and count. The program's output and exit code.
  std::pair<std::string, int> run(const std::vector<std::string>& argv, std::vector<Bytes>* seen) {
    kvkit::Program prog;
    if (!prog.start(argv)) return {"cannot start " + argv[0], -1};
    // Waiting for the exit blocks, so it gets a thread of its own while this one serves the path.
    // The future is declared after prog and so is destroyed before it, which keeps the captured
    // reference valid.
    auto code = std::async(std::launch::async, [&] { return prog.wait_exit(30000); });
    serve_slave(
        h,
        [&](const Bytes& r) {
          // The request is recorded before the answer is chosen, so refused ones show up in seen
          // too.
          seen->push_back(r);
          // Bytes 2 and 3 of the frame [address, function, ...] hold the register or coil address,
          // high byte first.
          bool bad = r.size() >= 4 && r[2] == 0 && r[3] == 99;
          if (bad) return Bytes{r[0], uint8_t(r[1] | 0x80), 2};
          // Six bytes are the whole normal reply to functions 5, 6, 15 and 16, so this handler
          // suits write requests; the frame must have at least six bytes.
          return Bytes(r.begin(), r.begin() + 6);
        },
        [&] { return code.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }, 30000);
    int c = code.get();
    return {prog.output(), c};
  }
  int port = 0;
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
};

TEST_F(PeerSlave, PymodbusClientWrites) {
  ASSERT_TRUE(have(kPython)) << kPython << " is missing";
  std::string p = std::to_string(port), cl = kPeers + "pymb_client.py";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    // The frame the slave path must hand over, unit address 4 first. For example 258 and 772 are
    // 0x0102 and 0x0304, hence 1, 2, 3, 4; coils 1 0 1 1 0 0 0 0 1 pack to 0x0D, 0x01.
    Bytes frame;
  } cases[] = {
      {{"regs", "10", "258", "772"}, "ok\n", {4, 16, 0, 10, 0, 2, 4, 1, 2, 3, 4}},
      {{"reg", "11", "65535"}, "ok\n", {4, 6, 0, 11, 0xFF, 0xFF}},
      {{"coils", "20", "1", "0", "1", "1", "0", "0", "0", "0", "1"}, "ok\n", {4, 15, 0, 20, 0, 9, 2, 0x0D, 0x01}},
      {{"coil", "21", "1"}, "ok\n", {4, 5, 0, 21, 0xFF, 0x00}},
      {{"reg", "99", "1"}, "exception 2\n", {4, 6, 0, 99, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kPython, cl, p, "4"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<Bytes> seen;
    auto [out, code] = run(argv, &seen);
    // The refused write to register 99 also expects exit code 0: this client reports the exception
    // in its output.
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(out, c.out) << c.args[0] << " " << c.args[1] << " (pymodbus missing? package python3-pymodbus)";
    // Exactly one request may arrive, so a client that repeats its write fails here. The ASSERT
    // also guards seen[0].
    ASSERT_EQ(seen.size(), 1u) << out;
    EXPECT_EQ(seen[0], c.frame);
  }
}

TEST_F(PeerSlave, MbpollWrites) {
  const char* mbpoll = "/usr/bin/mbpoll";
  ASSERT_TRUE(have(mbpoll)) << mbpoll << " is missing (package mbpoll)";
  std::string p = std::to_string(port);
  auto argv = [&](const std::string& type, const std::string& ref, std::vector<std::string> vals) {
    // With -0 mbpoll sends references as they stand; without it, reference 10 would go out as
    // address 9. The values appended after the host turn the call into a write.
    std::vector<std::string> a{mbpoll, "-m", "tcp", "-a", "5", "-0", "-1", "-o", "5", "-p", p, "-t", type, "-r", ref, "127.0.0.1"};
    a.insert(a.end(), vals.begin(), vals.end());
    return a;
  };
  std::vector<Bytes> seen;
  auto [out, code] = run(argv("4", "10", {"11", "22", "33"}), &seen);
  EXPECT_EQ(code, 0) << out;
  ASSERT_EQ(seen.size(), 1u) << out;
  EXPECT_EQ(seen[0], (Bytes{5, 16, 0, 10, 0, 3, 6, 0, 11, 0, 22, 0, 33}));
  EXPECT_NE(out.find("Written 3 references"), std::string::npos) << out;

  // run appends to seen, so it has to be emptied before the next exchange.
  seen.clear();
  std::tie(out, code) = run(argv("0", "20", {"1", "0", "1"}), &seen);
  EXPECT_EQ(code, 0) << out;
  ASSERT_EQ(seen.size(), 1u) << out;
  EXPECT_EQ(seen[0], (Bytes{5, 15, 0, 20, 0, 3, 1, 0x05}));

  seen.clear();
  std::tie(out, code) = run(argv("4", "99", {"7"}), &seen);
  // Unlike the pymodbus client script, mbpoll reports the exception through its exit code as well.
  EXPECT_NE(code, 0) << out;
  ASSERT_EQ(seen.size(), 1u) << out;
  EXPECT_EQ(seen[0][3], 99);
  EXPECT_NE(out.find("Illegal data address"), std::string::npos) << out;
}

}  // namespace

}  // namespace nl_pymodbus_test
