// The Plusnet task between real processes: started through `kvkern task` on a test Kvapp with a
// plusnet.ct written by ctgen; the test process is the requester that writes into the PD mailbox
// and reads the answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kvmutate.h"
#include "pn_runfix.h"

namespace run_test {

namespace {

using namespace pnrun;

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
  ASSERT_TRUE(start(p, "-d2"));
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
  // The WRITE job takes the first buffered write and waits for its reply; the second stays at
  // the front, counted, and the read behind it is answered.
  ASSERT_EQ(put(4, kSet, 0, 10, 0xC00), 0);
  ASSERT_EQ(put(4, kSet, 0, 10, 0xC00), 0);
  ASSERT_EQ(put(0, kSet), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 1);
  EXPECT_TRUE(kvkit::eventually([&] { return count(kPd) == 1; }, 10000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return silent_.requests() == 1; }, 10000));  // the server reads it a moment later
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
  ASSERT_TRUE(running()) << p.output();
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
  ASSERT_TRUE(running()) << p.output();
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
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// The adapter check against the stand-in: no adapter answers, or one with a broken status area.
TEST_F(PlusnetRun, AdapterFaultsEndTheStart) {
  for (auto [map, error] : {std::pair<const char*, int>{"adapter 2 node 5\n", 611}, {"adapter 0 node 5 signature 4660\n", 614}}) {
    map_ = map;
    write_ct();
    kvkit::Program p;
    ASSERT_TRUE(start(p));
    EXPECT_EQ(p.wait_exit(20000), 1) << p.output();
    EXPECT_TRUE(kvkit::eventually([&] { return status() == 0; }, 5000));
    EXPECT_EQ(text(), "The Modbus Plus adapter cannot be initialised (error " + std::to_string(error) + ")") << map;
  }
}

// Against a libmodbus server: READ and WRITE open one master connection at the start, the slave
// path listens; the status and message tags go through START, RUN, CLOSE and STOP, and the
// device's status tag from 0 to 502 at the close.
TEST_F(PlusnetRun, PathsOpenAtStartAndCloseAtTheEnd) {
  nlt::LibmodbusServer srv;
  ASSERT_TRUE(srv.ok());
  int ds = nlt::free_port();
  map_ = "adapter 0 node 1\ndm DM.3.7.0.0.0 " + nlt::lo(srv.port()) + "\nds 1 " + nlt::lo(ds) + "\n";
  pnt::Dev d;
  d.status = kDevStatus;
  d.slave = 1;
  d.sets = {{kDec, kSet, 4, 101, 10}};
  write_ct(d);
  ASSERT_EQ(kvkit::write_int(me_, kDevStatus, 77, true), 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1"));
  ASSERT_TRUE(kvkit::eventually([&] { return status() == 1 && text() == "Plusnet: running"; }, 10000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return kvkit::read_int(me_, kDevStatus) == 0; }, 10000));
  EXPECT_TRUE(kvkit::eventually([&] { return srv.accepted() == 1; }, 10000)) << p.output();
  EXPECT_TRUE(kvkit::eventually([&] { return listening(ds); }, 10000));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
  EXPECT_EQ(status(), 0);
  EXPECT_EQ(text(), "Plusnet: stopped");
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 502);
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_TRUE(kvkit::eventually([&] { return srv.clients() == 0; }, 10000));
  EXPECT_FALSE(listening(ds));
  std::string out = p.output();
  size_t a = out.find("Plusnet: starting"), b = out.find("Plusnet: running"), c = out.find("Plusnet: closing the network paths"),
         e = out.find("Plusnet: stopped");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c < e && e != std::string::npos) << out;
}

// The RECEIVE disable tag set at the start keeps the slave path closed; a master path the map
// has no server for gives COM_CONNECT.
TEST_F(PlusnetRun, DisabledReceiveAndAnAbsentServer) {
  int ds = nlt::free_port();
  map_ = "adapter 0 node 1\nds 1 " + nlt::lo(ds) + "\n";
  pnt::Dev d;
  d.status = kDevStatus;
  d.slave = 1;
  d.recv_dis = tag(T_DIG, 7);
  d.sets = {{kDec, kSet, 4, 101, 10}};
  write_ct(d);
  ASSERT_EQ(kvkit::write_int(me_, tag(T_DIG, 7), 1, true), 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p, "-d1"));
  // The failed connects, then the job engine's reports of the READ and WRITE jobs' errors, once.
  const std::string err = "READ job of device PLC1 failed while connecting (error 14)";
  ASSERT_TRUE(kvkit::eventually([&] { return text() == "WRITE job of device PLC1 failed while connecting (error 14)"; }, 10000))
      << p.output() << text();
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(kvkit::read_int(me_, kDevStatus), 14);
  std::string out = p.output();
  EXPECT_NE(out.find("Device PLC1: the master path cannot be opened (error 14)"), std::string::npos) << out;
  EXPECT_EQ(out.find(err), out.rfind(err)) << out;
  EXPECT_FALSE(listening(ds));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// While the READ and WRITE jobs hold an error (their master path could not be opened), buffered
// reads and writes and control-tag reads are answered at once with that error, not queued.
TEST_F(PlusnetRun, RequestsWhileTheJobsHoldAnErrorAreAnsweredAtOnce) {
  map_ = "adapter 0 node 1\n";  // no server for the master path: error 14
  pnt::Dev d;
  d.status = kDevStatus;
  d.sets = {{kDec, kSet, 4, 101, 10, tag(T_DIG, 3), tag(T_DIG, 4), tag(T_DIG, 5)}};
  write_ct(d);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(kvkit::eventually([&] { return text().find("(error 14)") != std::string::npos; }, 10000)) << p.output();
  MBXMSG h{};
  std::vector<uint8_t> b;
  ASSERT_EQ(put(2, kSet), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  expect_error_answer(h, b, 11, 14);
  EXPECT_EQ(kvkit::read_int(me_, tag(T_DIG, 3)), 1);
  // A whole-element write forces its done tag, a value write (code 0x100) without -w does not.
  ASSERT_EQ(put(4, kSet, 0, 10, 0x100), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  expect_error_answer(h, b, 13, 14);
  EXPECT_EQ(kvkit::read_int(me_, tag(T_DIG, 4)), 0);
  ASSERT_EQ(put(4, kSet, 0, 28, 0xC00), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  expect_error_answer(h, b, 13, 14);
  EXPECT_EQ(kvkit::read_int(me_, tag(T_DIG, 4)), 1);
  EXPECT_EQ(count(kPd), 0);
  // A control tag has no requester: the answer goes to the data set's mailbox, from the PD mailbox.
  ASSERT_EQ(kvkit::write_int(me_, kSet, 1, true), 0);
  ASSERT_TRUE(recv(kDec, &h, &b)) << p.output();
  expect_error_answer(h, b, 11, 14);
  EXPECT_EQ(h.SrcTag, kPd);
  EXPECT_EQ(count(kMine), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A request larger than a data set's record is taken out without its body and answered as
// failed (111); it neither stays in front of the walk nor is counted as a waiting write.
TEST_F(PlusnetRun, RequestsTooLargeForTheRecordAreAnsweredAndGone) {
  write_ct();
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(running()) << p.output();
  MBXMSG h{};
  std::vector<uint8_t> b;
  for (int kind : {0, 2, 4}) {
    ASSERT_EQ(put(kind, kSet, 0, 300, 0xC00), 0);
    ASSERT_TRUE(recv(kMine, &h, &b)) << kind << p.output();
    expect_error_answer(h, b, kind == 4 ? 13 : 11, 111);
    EXPECT_EQ(w(b, 2), 101);  // the data set's first element
  }
  EXPECT_TRUE(kvkit::eventually([&] { return count(kPd) == 0; }, 10000));
  // The walk is not held up: a read request behind a waiting write is answered.
  ASSERT_EQ(put(4, kSet, 0, 28, 0xC00), 0);
  ASSERT_EQ(put(4, kSet, 0, 28, 0xC00), 0);
  ASSERT_EQ(put(0, kSet), 0);
  ASSERT_TRUE(recv(kMine, &h, &b)) << p.output();
  EXPECT_EQ(h.Type & 0xF, 1);
  EXPECT_TRUE(kvkit::eventually([&] { return count(kPd) == 1; }, 10000));
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

// A requester of another instance (user U2) writes into the driver's PD mailbox: the answer goes
// to its SrcTag mailbox in its own instance, not to the same mailbox of the driver's.
TEST_F(PlusnetRun, AnswersGoToTheRequestersInstance) {
  write_ct();
  int16_t other = int16_t(app_.register_task("PEER2", "requester", "D1", "U2"));
  ASSERT_GE(other, 0);
  kvkit::Program p;
  ASSERT_TRUE(start(p));
  ASSERT_TRUE(running()) << p.output();
  std::vector<uint8_t> b = {3, 0x20, 1, 0, 0, 0, 0, 0};
  MBXMSG m{};
  m.body = b.data();
  m.size = m.len = 8;
  const uint32_t reply = tag(T_IMBX, 0);
  m.SrcTag = reply;
  m.User2 = kSet;
  ASSERT_EQ(kv_write_app_mbx(other, me_, kPd, &m), 0);
  uint16_t n = 0;
  ASSERT_TRUE(kvkit::eventually([&] { return kv_count_mbx(other, reply, &n) == 0 && n == 1; }, 10000)) << p.output();
  EXPECT_EQ(count(reply), 0);
  EXPECT_EQ(count(kMine), 0);
  EXPECT_EQ(count(kPd), 0);
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(p.wait_exit(20000), 0) << p.output();
}

}  // namespace

}  // namespace run_test
