// The simulated PLC as a real process: libmodbus and mbpoll clients on the loopback read the
// model, the command pair moves it, writes that would corrupt it are refused and change nothing.
#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <memory>

#include "kvtestkit.h"
#include "kvtestplant.h"
#include "simplant.h"

namespace mbplc_test {

namespace {

class Mbplc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plc_.start({std::string(KV_BIN_DIR) + "/mbplc"}));
    ASSERT_TRUE(kvkit::eventually([&] { return std::sscanf(plc_.output().c_str(), "PORT %d", &port_) == 1; }, 30000))
        << plc_.output();
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    ASSERT_EQ(modbus_connect(ctx_), 0);
  }
  void TearDown() override {
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  // The model as the PLC shows it; false when the read fails.
  bool model(SIM_PLANT* p) {
    uint16_t r[SIM_REG_MODEL];
    return modbus_read_registers(ctx_, 0, SIM_REG_MODEL, r) == SIM_REG_MODEL && sim_plant_from_regs(r, p) == 0;
  }
  int command(uint32_t n) {
    uint16_t r[2] = {uint16_t(n), uint16_t(n >> 16)};
    return modbus_write_registers(ctx_, SIM_REG_CMD_LO, 2, r);
  }
  void expect_at(uint32_t n) {
    SIM_PLANT got{}, want = sim_plant_at(n);
    ASSERT_TRUE(model(&got));
    EXPECT_EQ(got.sample, want.sample);
    EXPECT_EQ(got.level, want.level) << "sample " << n;
    EXPECT_EQ(got.temp, want.temp) << "sample " << n;
    EXPECT_EQ(got.pump, want.pump) << "sample " << n;
  }

  kvkit::Program plc_;
  int port_ = 0;
  modbus_t* ctx_ = nullptr;
};

TEST_F(Mbplc, CommandsMoveTheModel) {
  expect_at(0);
  for (uint32_t n = 1; n <= 50; n++) {
    ASSERT_EQ(command(n), 2);
    expect_at(n);
  }
  // A jump, forwards and back, and past the 16-bit words.
  for (uint32_t n : {7u, 300u, 70001u, 3u}) {
    ASSERT_EQ(command(n), 2);
    expect_at(n);
  }
  // The low word alone: the high word kept.
  ASSERT_EQ(modbus_write_register(ctx_, SIM_REG_CMD_LO, 9), 1);
  expect_at(9);
}

// Every refused request gets its exception and leaves the model as it was.
TEST_F(Mbplc, RefusedRequestsChangeNothing) {
  ASSERT_EQ(command(12), 2);
  struct Case {
    const char* what;
    int (*call)(modbus_t*);
    int exception;
  } cases[] = {
      {"a model register", [](modbus_t* c) { return modbus_write_register(c, SIM_REG_LEVEL, 9999); },
       MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
      {"a range over the model and the command",
       [](modbus_t* c) {
         uint16_t r[3] = {0, 5, 0};
         return modbus_write_registers(c, SIM_REG_PUMP, 3, r);
       },
       MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
      {"a sample beyond the model",
       [](modbus_t* c) {
         uint16_t r[2] = {0xFFFF, 0xFFFF};
         return modbus_write_registers(c, SIM_REG_CMD_LO, 2, r);
       },
       MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE},
      {"read and write at once",
       [](modbus_t* c) {
         uint16_t w[1] = {1}, r[1];
         return modbus_write_and_read_registers(c, SIM_REG_CMD_LO, 1, w, 0, 1, r);
       },
       MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"coils", [](modbus_t* c) { return modbus_write_bit(c, 0, 1); }, MODBUS_EXCEPTION_ILLEGAL_FUNCTION},
      {"past the registers",
       [](modbus_t* c) {
         uint16_t r[4];
         return modbus_read_registers(c, SIM_REG_COUNT - 1, 4, r);
       },
       MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(ctx_), -1) << c.what;
    EXPECT_EQ(errno, int(MODBUS_ENOBASE + c.exception)) << c.what;
    expect_at(12);
  }
}

// mbpoll, the command-line Modbus client, reads the same registers; the PLC stops on SIGTERM.
TEST_F(Mbplc, MbpollReadsTheRegistersAndTheStopIsClean) {
  ASSERT_EQ(command(21), 2);
  kvkit::Program poll;
  ASSERT_TRUE(poll.start({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-t", "4", "-r", "1", "-c",
                          std::to_string(SIM_REG_MODEL), "-1", "-p", std::to_string(port_), "127.0.0.1"}));
  ASSERT_EQ(poll.wait_exit(30000), 0) << poll.output();
  uint16_t regs[SIM_REG_MODEL];
  sim_plant_to_regs(sim_plant_at(21), regs);
  for (int i = 0; i < SIM_REG_MODEL; i++)
    EXPECT_NE(poll.output().find("[" + std::to_string(i + 1) + "]: \t" + std::to_string(regs[i]) + "\n"),
              std::string::npos)
        << i << "\n" << poll.output();
  ::kill(plc_.pid(), SIGTERM);
  EXPECT_EQ(plc_.wait_exit(30000), 0);
  EXPECT_NE(plc_.output().find("STOPPED at sample 21"), std::string::npos) << plc_.output();
}

// Started with Ctrl-C ignored (a peer of a script that stops everything in order), SIGINT leaves
// it serving; SIGTERM still stops it.
TEST(MbplcSignals, AnIgnoredInterruptStaysIgnored) {
  kvkit::Program plc;
  ASSERT_TRUE(plc.start({"/bin/sh", "-c", "trap '' INT; exec " + std::string(KV_BIN_DIR) + "/mbplc"}));
  int port = 0;
  ASSERT_TRUE(kvkit::eventually([&] { return std::sscanf(plc.output().c_str(), "PORT %d", &port) == 1; }, 30000))
      << plc.output();
  // Once it serves, Ctrl-C is still among the signals it ignores.
  std::ifstream st("/proc/" + std::to_string(plc.pid()) + "/status");
  unsigned long long ignored = 0;
  for (std::string l; std::getline(st, l);)
    if (l.rfind("SigIgn:", 0) == 0) ignored = std::stoull(l.substr(7), nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (SIGINT - 1))) << std::hex << ignored;
  ::kill(plc.pid(), SIGINT);
  modbus_t* c = modbus_new_tcp("127.0.0.1", port);
  uint16_t r[SIM_REG_MODEL];
  EXPECT_EQ(modbus_connect(c), 0);
  EXPECT_EQ(modbus_read_registers(c, 0, SIM_REG_MODEL, r), SIM_REG_MODEL);
  modbus_close(c);
  modbus_free(c);
  ::kill(plc.pid(), SIGTERM);
  EXPECT_EQ(plc.wait_exit(30000), 0) << plc.output();
}

}  // namespace

}  // namespace mbplc_test
