// The Plusnet task between real processes: started through `kvkern task` on a test Kvapp with a
// plusnet.ct written by ctgen; the test process is the requester that writes into the PD mailbox
// and reads the answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "ctgen.h"
#include "kvkernel.h"
#include "kvmutate.h"
#include "kvtestkit.h"
#include "kvtestplant.h"

namespace {

enum { T_STAT = 1, T_TEXT, T_DIG, T_ANA, T_MBX };
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
std::string tag_text(int type, int elem) { return std::to_string(type) + ":" + std::to_string(elem); }
constexpr uint32_t kPd = tag(T_MBX, 0), kDec = tag(T_MBX, 1), kMine = tag(T_MBX, 2);
constexpr uint32_t kSet = tag(T_DIG, 0), kDevStatus = tag(T_ANA, 0);

class PlusnetRun : public ::testing::Test {
 protected:
  PlusnetRun()
      : app_("KPR",
             kvkit::app_def({{"STAT", KV_ANALOG, 2, 0, 0},
                             {"TEXT", KV_MESSAGE, 2, 200, 0},
                             {"DIG", KV_DIGITAL, 8, 0, 0},
                             {"ANA", KV_ANALOG, 4, 0, 0},
                             {"MBX", KV_MAILBOX, 4, 0, 0}}),
             "kvpr") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    me_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(me_, 0);
    std::filesystem::create_directories(app_.app_dir() + "/D1/ct");
  }
  ~PlusnetRun() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  void write_ct(bool decoders = true, unsigned set_count = 10) {
    ctgen::CtFile f;
    f.table(0, "DRIVER").header("pd:u32 adapter:u16").fields("x:u8").header_values({kPd, 0});
    auto& t1 = f.table(1, "DECODER").fields("mbx:u32 max:u16 spare:u16");
    if (decoders) t1.row({kDec, 100, 0});
    auto& t = f.table(2, "DEV1");
    t.header("name:char[18] node:u16 ra:u16[4] sw:u32 rb:u16[4] slave:u16 trans:u8 pad:u8 adapter:u8 pad2:u8 "
             "enc:u16 status:u32 rebuild:u32 rdis:u32 wdis:u32 rcvdis:u32");
    t.header_values({"PLC1", 7, {3, 0, 0, 0}, 0, {0, 0, 0, 0}, 0, 0, 0, 0, 0, 0, kDevStatus, 0, 0, 0, 0});
    t.fields("mbx:u32 ctrl:u32 type:u16 first:u16 count:u16 rd:u32 wd:u32 rcv:u32");
    t.row({kDec, kSet, 4, 101, set_count, 0, 0, 0});
    f.write(app_.app_dir() + "/D1/ct/plusnet.ct");
  }
  bool start(kvkit::Program& p, const std::string& args = "-d0") {
    std::vector<std::string> a = {std::string(KV_BIN_DIR) + "/kvkern", "task", app_.name(), "U1", "PLUSNET", "-d", "D1",
                                  "-a", args, "-s", tag_text(T_STAT, 0), "-m", tag_text(T_TEXT, 0), "--",
                                  std::string(KV_BIN_DIR) + "/plusnet"};
    auto env = app_.env("U1", "D1", std::string(KV_SOURCE_DIR) + "/kvhome");
    env["KVDRV_SECOND_MS"] = "50";
    return p.start(a, env);
  }
  int stop() {
    kvkit::Program k;
    if (!k.start({std::string(KV_BIN_DIR) + "/kvkern", "signal", app_.name(), "U1", "PLUSNET", "1"})) return -1;
    return k.wait_exit(20000);
  }
  int status() { return kvkit::read_int(me_, tag(T_STAT, 0)); }
  std::string text() { return kvkit::read_text(me_, tag(T_TEXT, 0)); }
  int put(int kind, uint32_t user2, uint16_t bits = 0, uint16_t len = 8) {
    std::vector<uint8_t> b(len, 0);
    if (len >= 8) b[0] = 3, b[1] = 0x20, b[2] = 1;
    MBXMSG m{};
    m.body = b.data();
    m.size = m.len = len;
    m.SrcTag = kMine;
    m.Type = uint16_t(bits | kind);
    m.User2 = user2;
    return kv_write_mbx(me_, kPd, &m);
  }
  int count(uint32_t mbx) {
    uint16_t n = 0;
    return kv_count_mbx(me_, mbx, &n) == 0 ? n : -1;
  }
  bool recv(uint32_t mbx, MBXMSG* h, std::vector<uint8_t>* body, int ms = 10000) {
    if (!kvkit::eventually([&] { return count(mbx) > 0; }, ms)) return false;
    body->assign(512, 0);
    h->body = body->data();
    h->size = uint16_t(body->size());
    if (kv_read_mbx(me_, mbx, h, 0) != 0) return false;
    body->resize(h->len);
    return true;
  }
  static uint16_t w(const std::vector<uint8_t>& b, size_t i) { return b.size() >= 2 * i + 2 ? uint16_t(b[2 * i] | b[2 * i + 1] << 8) : 0xFFFF; }

  kvkit::TestApp app_;
  int16_t me_ = -1;
};

TEST_F(PlusnetRun, AFaultyTableEndsTheTaskWithItsKey) {
  write_ct(false);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 0; }, 5000));
  EXPECT_NE(text().find("decoder table"), std::string::npos) << text();
}

TEST_F(PlusnetRun, ADataSetOneRequestCannotCarryIsRefused) {
  write_ct(true, 123);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 0; }, 5000));
  EXPECT_NE(text().find("Table DEV1 record 0: one request cannot carry first element 101, count 123"), std::string::npos)
      << text();
}

TEST_F(PlusnetRun, PurgeIntakeAndClose) {
  write_ct();
  // Waiting before the start: a buffered read and write are dropped, the read request stays.
  ASSERT_EQ(put(2, kSet), 0);
  ASSERT_EQ(put(0, kSet), 0);
  ASSERT_EQ(put(4, kSet), 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  MBXMSG h{};
  std::vector<uint8_t> b;
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 1);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(w(b, 0), 0x2000 | 0xF00 | 1);  // 2-byte elements, the four flags, marker 1
  EXPECT_EQ(w(b, 1), 10);
  EXPECT_EQ(w(b, 2), 101);
  EXPECT_EQ(w(b, 3), 0);
  EXPECT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000));
  EXPECT_TRUE(kvkit::eventually([&] { return count(kPd) == 0; }, 10000));
  EXPECT_EQ(count(kMine), 0);
  // Messages the intake drops do not hold up the read request behind them.
  ASSERT_EQ(put(0, kSet, 0x10), 0);
  ASSERT_EQ(put(0, tag(T_DIG, 5)), 0);
  ASSERT_EQ(put(9, kSet), 0);
  ASSERT_EQ(put(0, kSet, 0, 3), 0);   // shorter than its head
  ASSERT_EQ(put(0, kSet), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 1);
  EXPECT_TRUE(kvkit::eventually([&] { return count(kPd) == 0; }, 10000));
  EXPECT_EQ(count(kMine), 0);
  // A buffered write stays at the front, counted; the read behind it is answered.
  ASSERT_EQ(put(4, kSet), 0);
  ASSERT_EQ(put(0, kSet), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(count(kPd), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 502);
}

// Damaged PD-mailbox messages (heads, kinds, Type bits, lengths, data-set ids) into a running
// Plusnet: it keeps serving, and a good read request afterwards is answered.
TEST_F(PlusnetRun, DamagedRequestsLeaveItServing) {
  write_ct();
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000)) << p.output();
  const uint32_t ids[] = {kSet, tag(T_DIG, 1), tag(T_ANA, 0), kPd, 0, 0xFFFFFFFFu};
  const uint32_t srcs[] = {kMine, 0, kPd, kSet, 0xFFFFFFFFu};
  for (uint64_t seed : kvmut::seeds()) {
    kvmut::Rng r(seed);
    for (int i = 0; i < kvmut::rounds(25); i++) {
      std::vector<uint8_t> good = {3, 0x20, 1, 0, 101, 0, 0, 0x0C, 1, 2};
      std::vector<uint8_t> b = kvmut::mutated(good, r, 4, 600);
      MBXMSG m{};
      m.body = b.empty() ? nullptr : b.data();
      m.size = m.len = uint16_t(b.size());
      m.SrcTag = srcs[r.below(5)];
      m.Type = uint16_t(r.chance(50) ? r.below(16) : r.next());
      m.User1 = uint16_t(r.next());
      m.User2 = r.chance(20) ? uint32_t(r.next()) : ids[r.below(6)];
      ASSERT_EQ(kv_write_mbx(me_, kPd, &m), 0);
    }
    // Everything but the buffered writes left waiting at the front is taken.
    ASSERT_TRUE(kvkit::eventually([&] {
      int n = count(kPd);
      if (n <= 0) return n == 0;
      std::vector<MBXMSG> h(static_cast<size_t>(n));
      uint16_t got = 0;
      if (kv_query_mbx(me_, kPd, h.data(), 0, n, &got) != 0) return false;
      for (int k = 0; k < got; k++)
        if ((h[k].Type & 0x1F) != 4 || h[k].User2 != kSet) return false;
      return true;
    }, 10000)) << "seed " << seed;
  }
  while (count(kMine) > 0) {
    MBXMSG h{};
    kv_read_mbx(me_, kMine, &h, 0);
  }
  ASSERT_EQ(put(0, kSet), 0);
  MBXMSG h{};
  std::vector<uint8_t> b;
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 1);
  EXPECT_EQ(w(b, 1), 10);
  EXPECT_EQ(status() == 1 || status() == 2, true);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A control tag set to 1 asks a read of its data set, 0 nothing; a buffered write is counted.
TEST_F(PlusnetRun, ControlTagsAndBufferedRequests) {
  write_ct();
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d2"));
  ASSERT_TRUE(kvkit::eventually([&] { return status() == 1; }, 10000)) << p.output();
  const std::string line = "Buffered read (tag): DS 3:0 start 101 length 10";
  ASSERT_EQ(kvkit::write_int(me_, kSet, 1, true), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find(line) != std::string::npos; }, 10000)) << p.output();
  ASSERT_EQ(kvkit::write_int(me_, kSet, 0, true), 0);
  ASSERT_EQ(put(2, kSet), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("Buffered read: DS 3:0 start 101 length 10") != std::string::npos; },
                                10000)) << p.output();
  ASSERT_EQ(put(4, kSet), 0);
  ASSERT_TRUE(kvkit::eventually([&] { return p.output().find("Buffered write: DS 3:0 start 101 length 10") != std::string::npos; },
                                10000)) << p.output();
  // The write came in a later pass than the change to 0: that pass is over, and asked nothing.
  std::string out = p.output();
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_EQ(count(kPd), 1);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace
