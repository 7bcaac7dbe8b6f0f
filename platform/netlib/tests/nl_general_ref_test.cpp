// Read and write general reference (functions 20 and 21) on a master path. No Debian peer serves
// them, so a small server here checks each request against the Modbus rules and keeps files of
// registers.
#include <gtest/gtest.h>

#include <map>

#include "nl_testutil.h"

using namespace nlt;

namespace {

uint16_t be(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Files 1..4 of 10000 registers each; a request that breaks the rules gets exception 3 (a bad
// byte count or reference type) or 2 (a file or record out of range).
struct FileServer {
  std::map<int, std::vector<uint16_t>> files;
  std::vector<std::string> faults;

  Bytes answer(const Bytes& pdu) {
    uint8_t fn = pdu[0];
    if (pdu.size() < 2 || pdu[1] + 2u != pdu.size()) return fault(fn, 3, "byte count does not match the frame");
    if (fn == 20) {
      if (pdu[1] < 7 || pdu[1] > 0xF5 || pdu[1] % 7) return fault(fn, 3, "byte count not 7 x n in 0x07..0xF5");
      Bytes rep{20, 0};
      for (size_t at = 2; at < pdu.size(); at += 7) {
        if (pdu[at] != 6) return fault(fn, 3, "reference type not 6");
        uint16_t file = be(pdu, at + 1), rec = be(pdu, at + 3), len = be(pdu, at + 5);
        if (file < 1 || file > 4 || rec > 9999 || len < 1 || rec + len > 10000) return fault(fn, 2, "out of range");
        rep.push_back(uint8_t(1 + 2 * len));
        rep.push_back(6);
        auto& f = file_of(file);
        for (int i = 0; i < len; i++) put16(rep, f[rec + size_t(i)]);
      }
      if (rep.size() - 2 > 0xF5) return fault(fn, 2, "response too long");
      rep[1] = uint8_t(rep.size() - 2);
      return rep;
    }
    if (fn == 21) {
      if (pdu[1] < 7 || pdu[1] > 0xFB) return fault(fn, 3, "byte count not in 0x07..0xFB");
      for (size_t at = 2; at < pdu.size();) {
        if (at + 7 > pdu.size() || pdu[at] != 6) return fault(fn, 3, "sub-request malformed");
        uint16_t file = be(pdu, at + 1), rec = be(pdu, at + 3), len = be(pdu, at + 5);
        if (at + 7 + 2u * len > pdu.size()) return fault(fn, 3, "record data short");
        if (file < 1 || file > 4 || rec > 9999 || len < 1 || rec + len > 10000) return fault(fn, 2, "out of range");
        auto& f = file_of(file);
        for (int i = 0; i < len; i++) f[rec + size_t(i)] = be(pdu, at + 7 + 2u * size_t(i));
        at += 7 + 2u * len;
      }
      return pdu;  // the answer echoes the request
    }
    return fault(fn, 1, "function not served");
  }
  std::vector<uint16_t>& file_of(int n) {
    auto& f = files[n];
    if (f.empty()) f.assign(10000, 0);
    return f;
  }
  Bytes fault(uint8_t fn, uint8_t code, const std::string& why) {
    faults.push_back(why);
    return Bytes{uint8_t(fn | 0x80), code};
  }
};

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
