// The mailbox calls against a real kernel application: the test process holds the driver's task
// and a requester's task; requests go into the PD mailbox, answers come back to the requester's
// mailbox or the data set's.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvkernel.h"
#include "kvtestkit.h"
#include "kvtestplant.h"
#include "mci.h"

namespace mbx_test {

namespace {

enum { T_CTRL = 1, T_MBX };
constexpr uint32_t tag(int type, int elem) { return uint32_t(type) | uint32_t(elem) << 16; }
constexpr uint32_t kPd = tag(T_MBX, 0), kDsMbx = tag(T_MBX, 1), kMine = tag(T_MBX, 2);
constexpr uint32_t kCtl = tag(T_CTRL, 0), kCtl2 = tag(T_CTRL, 1), kNoTag = tag(9, 0);

class PlusnetMbx : public ::testing::Test {
 protected:
  PlusnetMbx() : app_("KPN", kvkit::app_def({{"CTRL", KV_ANALOG, 8, 0, 0}, {"MBX", KV_MAILBOX, 4, 0, 0}}), "kvpn") {
    EXPECT_TRUE(app_.ok()) << app_.error();
    drv_ = int16_t(app_.register_task("PLUSNET", "driver", "D1", "U1"));
    peer_ = int16_t(app_.register_task("PEER", "requester", "D1", "U1"));
    EXPECT_GE(drv_, 0);
    EXPECT_GE(peer_, 0);
    rec_.buf = buf_;
    rec_.cap = sizeof buf_;
    rec_.rd_mbx = kPd;
    rec_.ans_mbx = kDsMbx;
  }
  ~PlusnetMbx() override {
    app_.remove();
    EXPECT_TRUE(kvkit::app_gone(app_.name(), app_.slot()));
  }
  // A request from the peer into the PD mailbox.
  int put(int kind, uint32_t user2, std::vector<uint8_t> body, uint16_t bits = 0, uint32_t src = kMine) {
    MBXMSG m{};
    m.body = body.empty() ? nullptr : body.data();
    m.size = m.len = uint16_t(body.size());
    m.SrcTag = src;
    m.Type = uint16_t(bits | kind);
    m.User2 = user2;
    return kv_write_mbx(peer_, kPd, &m);
  }
  static std::vector<uint8_t> head(uint16_t w0, uint16_t count, uint16_t first, uint16_t code, size_t data = 0) {
    std::vector<uint8_t> b = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(count), uint8_t(count >> 8),
                              uint8_t(first), uint8_t(first >> 8), uint8_t(code), uint8_t(code >> 8)};
    b.resize(8 + data, 0xA5);
    return b;
  }
  int count(uint32_t mbx) {
    uint16_t n = 0;
    return kv_count_mbx(peer_, mbx, &n) == 0 ? n : -1;
  }
  MBXMSG get(uint32_t mbx, std::vector<uint8_t>* body) {
    std::vector<uint8_t> b(4096);
    MBXMSG m{};
    m.body = b.data();
    m.size = uint16_t(b.size());
    if (kv_read_mbx(peer_, mbx, &m, 0) != 0) return MBXMSG{};
    b.resize(m.len);
    *body = b;
    return m;
  }

  kvkit::TestApp app_;
  int16_t drv_ = -1, peer_ = -1;
  uint8_t buf_[64] = {};
  MCI_MSG rec_{};
};

TEST_F(PlusnetMbx, TakeSetsTheCountFromTheLength) {
  ASSERT_EQ(put(4, kCtl, head(0x2003, 99, 10, 0xC00, 6)), 0);
  ASSERT_EQ(mci_take(drv_, &rec_), 0);
  EXPECT_EQ(mci_count(&rec_), 3);
  EXPECT_EQ(rec_.hdr.User2, kCtl);
  EXPECT_EQ(rec_.hdr.len, 14);
  EXPECT_EQ(count(kPd), 0);
}

TEST_F(PlusnetMbx, TakeRefusesWhatItCannotUse) {
  // Shorter than its head: removed, no count taken from it.
  ASSERT_EQ(put(2, kCtl, {0x03, 0x20, 5}), 0);
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_SHORT);
  EXPECT_EQ(count(kPd), 0);
  // Empty message.
  ASSERT_EQ(put(2, kCtl, {}), 0);
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_SHORT);
  EXPECT_EQ(count(kPd), 0);
  // Data-set id not a tag.
  ASSERT_EQ(put(2, kNoTag, head(0x2003, 1, 0, 0xC00)), 0);
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_DSID);
  // ...unless Type bit 4 says it is no request.
  ASSERT_EQ(put(2, kNoTag, head(0x2003, 1, 0, 0xC00), MCI_TYPE_UNSOL), 0);
  EXPECT_EQ(mci_take(drv_, &rec_), 0);
  // The read mailbox is no tag.
  rec_.rd_mbx = kNoTag;
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_RDMBX);
  rec_.rd_mbx = kPd;
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_KERNEL + int(KV_E_MBXEMPTY));
}

// A request larger than the buffer is taken out without its body (not left to block the
// mailbox), with its header kept for the error answer; the next one is taken normally.
TEST_F(PlusnetMbx, TooLargeIsTakenOutWithItsHeader) {
  ASSERT_EQ(put(4, kCtl2, head(0x2003, 100, 0, 0xC00, 200)), 0);
  ASSERT_EQ(put(2, kCtl, head(0x2003, 2, 0, 0xC00)), 0);
  EXPECT_EQ(mci_take(drv_, &rec_), MCI_E_TOOBIG);
  EXPECT_EQ(rec_.hdr.Type & 0xF, 4);
  EXPECT_EQ(rec_.hdr.User2, kCtl2);
  EXPECT_EQ(rec_.hdr.SrcTag, kMine);
  EXPECT_EQ(rec_.hdr.body, buf_);
  EXPECT_EQ(count(kPd), 1);
  EXPECT_EQ(mci_take(drv_, &rec_), 0);
  EXPECT_EQ(rec_.hdr.User2, kCtl);
}

struct SendCase {
  const char* what;
  uint16_t word0, count;
  int kind;
  int len;  // -1: refused with MCI_E_LENGTH
};

TEST_F(PlusnetMbx, SendLengthTable) {
  const SendCase cases[] = {
      {"10 bits", 0x0003, 10, 3, 10},
      {"10 registers", 0x2003, 10, 3, 28},
      {"0 bits", 0x0003, 0, 3, 9},
      {"kind 4 carries data", 0x2003, 1, 4, 10},
      {"kind 2: head only", 0x2003, 10, 2, 8},
      {"kind 11", 0x1003, 5, 11, 13},
      {"kind 15", 0x4003, 2, 15, 16},
      {"28 registers: buffer full", 0x2003, 28, 3, 64},
      {"29 registers: past the buffer", 0x2003, 29, 3, -1},
      {"448 bits: no spare byte at a full buffer", 0x0003, 448, 3, 64},
      {"449 bits: past the buffer", 0x0003, 449, 3, -1},
      {"count 65535 doubles", 0x8003, 65535, 3, -1},
  };
  for (const SendCase& c : cases) {
    std::vector<uint8_t> h = head(c.word0, c.count, 0, 0xC00);
    std::memcpy(buf_, h.data(), 8);
    rec_.hdr = MBXMSG{};
    rec_.hdr.Type = uint16_t(c.kind);
    rec_.hdr.User2 = kCtl;
    rec_.hdr.SrcTag = kMine;
    rec_.hdr.SrcTsk = peer_;
    int rc = mci_send(drv_, &rec_);
    if (c.len < 0) {
      EXPECT_EQ(rc, MCI_E_LENGTH) << c.what;
      EXPECT_EQ(count(kMine), 0) << c.what;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.what;
    std::vector<uint8_t> body;
    MBXMSG got = get(kMine, &body);
    EXPECT_EQ(got.len, c.len) << c.what;
    EXPECT_EQ(got.SrcTag, MCI_NOTAG) << c.what;
    EXPECT_EQ(rec_.hdr.SrcTag, 0u) << c.what;
  }
}

TEST_F(PlusnetMbx, SendDestinations) {
  std::vector<uint8_t> h = head(0x2003, 1, 0, 0xC00);
  std::memcpy(buf_, h.data(), 8);
  std::vector<uint8_t> body;
  // A reply goes to SrcTag in the requester's instance: a requester task id the kernel does not
  // know makes the write fail, so the instance is taken from SrcTsk.
  rec_.hdr = MBXMSG{};
  rec_.hdr.Type = 2;
  rec_.hdr.User2 = kCtl;
  rec_.hdr.SrcTag = kMine;
  rec_.hdr.SrcTsk = 0x7F7F;
  EXPECT_GT(mci_send(drv_, &rec_), MCI_E_KERNEL);
  EXPECT_EQ(count(kMine), 0);
  // No SrcTag: the answer mailbox, with SrcTag the PD mailbox and SrcTsk the driver.
  rec_.hdr.SrcTag = 0;
  ASSERT_EQ(mci_send(drv_, &rec_), 0);
  MBXMSG got = get(kDsMbx, &body);
  EXPECT_EQ(got.SrcTag, kPd);
  EXPECT_EQ(got.SrcTsk, drv_);
  // SrcTag not a tag: the same.
  rec_.hdr.SrcTag = kNoTag;
  ASSERT_EQ(mci_send(drv_, &rec_), 0);
  got = get(kDsMbx, &body);
  EXPECT_EQ(got.SrcTag, kPd);
  // Type bit 4: the answer mailbox, SrcTag none, even with a SrcTag and User2 no tag.
  rec_.hdr.Type = MCI_TYPE_UNSOL | 3;
  rec_.hdr.User2 = kNoTag;
  rec_.hdr.SrcTag = kMine;
  ASSERT_EQ(mci_send(drv_, &rec_), 0);
  got = get(kDsMbx, &body);
  EXPECT_EQ(got.SrcTag, MCI_NOTAG);
  EXPECT_EQ(got.len, 10);
  EXPECT_EQ(count(kMine), 0);
  // Bad mailboxes and data-set ids.
  rec_.hdr.Type = 2;
  EXPECT_EQ(mci_send(drv_, &rec_), MCI_E_DSID);
  rec_.hdr.User2 = kCtl;
  rec_.hdr.SrcTag = 0;
  rec_.ans_mbx = kNoTag;
  EXPECT_EQ(mci_send(drv_, &rec_), MCI_E_ANSMBX);
  rec_.ans_mbx = kDsMbx;
  rec_.rd_mbx = kNoTag;
  EXPECT_EQ(mci_send(drv_, &rec_), MCI_E_RDMBX);
  EXPECT_EQ(count(kDsMbx), 0);
}

TEST_F(PlusnetMbx, SearchFindsTheWriteOfTheDataSet) {
  rec_.hdr = MBXMSG{};
  rec_.hdr.User2 = kCtl;
  EXPECT_EQ(mci_search(drv_, &rec_), MCI_E_EMPTY);
  ASSERT_EQ(put(2, kCtl, head(0x2003, 1, 0, 0xC00)), 0);   // 0: read of the data set
  ASSERT_EQ(put(4, kCtl2, head(0x2003, 1, 0, 0xC00, 2)), 0);  // 1: write of another
  ASSERT_EQ(put(4, kCtl, head(0x2003, 1, 0, 0xC00, 2)), 0);   // 2: the write
  ASSERT_EQ(put(4, kCtl, head(0x2003, 1, 0, 0xC00, 2), MCI_TYPE_UNSOL), 0);  // 3: bit 4 differs
  ASSERT_EQ(put(4, kCtl, head(0x2003, 1, 0, 0xC00, 2)), 0);   // 4: a later write
  rec_.pos = 0;
  ASSERT_EQ(mci_search(drv_, &rec_), 0);
  EXPECT_EQ(rec_.pos, 2u);
  rec_.pos = 3;
  ASSERT_EQ(mci_search(drv_, &rec_), 0);
  EXPECT_EQ(rec_.pos, 4u);
  rec_.pos = 5;
  EXPECT_EQ(mci_search(drv_, &rec_), MCI_E_NOMSG);
  rec_.pos = 0;
  rec_.hdr.User2 = tag(T_CTRL, 7);
  EXPECT_EQ(mci_search(drv_, &rec_), MCI_E_NOMSG);
  EXPECT_EQ(count(kPd), 5);
}

TEST_F(PlusnetMbx, QueryAndCount) {
  uint16_t n = 99;
  EXPECT_EQ(mci_count_mbx(drv_, kPd, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(mci_count_mbx(drv_, kNoTag, &n), MCI_E_KERNEL + int(KV_E_NOTAG));
  rec_.pos = 0;
  EXPECT_EQ(mci_query(drv_, &rec_), MCI_E_NOPOS);
  ASSERT_EQ(put(2, kCtl, head(0x2003, 1, 0, 0xC00)), 0);
  ASSERT_EQ(put(4, kCtl2, head(0x2003, 1, 0, 0xC00, 2)), 0);
  rec_.pos = 1;
  ASSERT_EQ(mci_query(drv_, &rec_), 0);
  EXPECT_EQ(rec_.hdr.User2, kCtl2);
  EXPECT_EQ(rec_.hdr.len, 10);
  rec_.pos = 2;
  EXPECT_EQ(mci_query(drv_, &rec_), MCI_E_NOPOS);
  EXPECT_EQ(mci_count_mbx(drv_, kPd, &n), 0);
  EXPECT_EQ(n, 2);
}

}  // namespace

}  // namespace mbx_test
