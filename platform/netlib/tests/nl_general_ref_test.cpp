// Read and write general reference (functions 20 and 21) on a master path, against the small
// file server of nl_testutil.h, which checks each request against the Modbus rules.
#include <gtest/gtest.h>

#include <map>

#include "nl_testutil.h"

namespace nl_general_ref_test {

using namespace nlt;

namespace {

class GeneralReference : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<MapEnv>("dm DM.1.2.0.0.0 " + lo(srv.port()) + "\n");
    h = ncb_open("DM.1.2.0.0.0", 0);
    ASSERT_NE(h, nullptr) << ncb_last_error()->text;
  }
  void TearDown() override {
    ncb_close(h);
    env.reset();
  }
  Bytes call(const Bytes& req) {
    int rc = -1;
    Bytes r = exchange(h, req, &rc);
    EXPECT_EQ(rc, 0) << ncb_rc_text(rc);
    return r;
  }
  FileServer files;
  std::mutex mu;
  ScriptServer srv{[this](const ScriptServer::Req& r) {
    std::lock_guard<std::mutex> g(mu);
    return std::vector<std::string>{ScriptServer::frame(r.tid, r.unit, files.answer(r.pdu))};
  }};
  std::unique_ptr<MapEnv> env;
  NCB* h = nullptr;
};

// The frames as the driver builds them: one sub-request, file = data-set type - 5, record =
// first element - 1, length = count.
TEST_F(GeneralReference, WriteThenReadBackAFileRecord) {
  Bytes wr{0, 21, 7 + 6, 6, 0, 2, 0, 9, 0, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_EQ(call(wr), (Bytes{2, 21, 13, 6, 0, 2, 0, 9, 0, 3, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(files.file_of(2)[9], 0x1122);
    EXPECT_EQ(files.file_of(2)[11], 0x5566);
  }
  Bytes rd{0, 20, 7, 6, 0, 2, 0, 8, 0, 4};
  // response length, sub-response length, reference type, then the data from byte 5
  EXPECT_EQ(call(rd), (Bytes{2, 20, 10, 9, 6, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(files.faults.empty()) << files.faults[0];
}

TEST_F(GeneralReference, OutOfRangeRecordsComeBackAsExceptions) {
  EXPECT_EQ(call(Bytes{0, 20, 7, 6, 0, 1, 0x27, 0x10, 0, 1}), (Bytes{2, 0x94, 2}));  // record 10000
  EXPECT_EQ(call(Bytes{0, 21, 9, 6, 0, 9, 0, 0, 0, 1, 0, 1}), (Bytes{2, 0x95, 2}));  // file 9
  EXPECT_EQ(call(Bytes{0, 20, 7, 6, 0, 1, 0, 0, 0, 1}), (Bytes{2, 20, 4, 3, 6, 0, 0}));
}

}  // namespace

}  // namespace nl_general_ref_test
