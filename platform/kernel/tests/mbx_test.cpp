// Mailboxes across processes: FIFO order, body sizes up to the largest, reads that take
// without copying or refuse a small buffer, a full mailbox memory, per-instance and shared
// mailboxes, watches that raise signal 3, change reports of the first message, two writers of
// 10 000 messages, and the utilities' heap and mailbox checks on the live memory.
#include "kvk_check.h"
#include "kvk_testing.h"

namespace mbx_test {

using namespace kvtest;

namespace {
const std::string MBX = "6:0", SMB = "7:1";
}

TEST(KernelMbx, FifoWithBodiesOfEverySize) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  long wid = w.num("reg WRITER");
  ASSERT_GT(wid, 0);
  ASSERT_GT(r.num("reg READER"), 0);
  const int sizes[] = {0, 1, 15, 16, 100, 4000, 60000, 63488};
  for (int i = 0; i < 8; i++) ASSERT_EQ(w.num("mwrite " + MBX + " " + std::to_string(sizes[i]) + " " + std::to_string(i)), 0) << sizes[i];
  EXPECT_EQ(r.call("mcount " + MBX), "= 0 0 8");
  EXPECT_EQ(r.call("mquery " + MBX + " 2 3"), "= 0 0 3 2/15 3/16 4/100");
  for (int i = 0; i < 8; i++) {
    char want[120];
    std::snprintf(want, sizeof want, "= 0 0 len=%d seq=%d src=%ld tag=12345678 body=ok", sizes[i], i, wid);
    EXPECT_EQ(r.call("mread " + MBX + " 63488"), want) << sizes[i];  // the sender's id, not the one claimed
  }
  std::string e = r.call("mread " + MBX + " 100");
  EXPECT_EQ(Proc::err(e), 36);
  EXPECT_EQ(Proc::err(r.call("mquery " + MBX + " 0 1")), 36);
  EXPECT_EQ(Proc::err(w.call("mwrite " + MBX + " 63489 9")), 38);
  EXPECT_EQ(Proc::err(w.call("mwrite 1:0 10 9")), 40);
}

TEST(KernelMbx, SmallBufferKeepsTheMessageAndSizeZeroTakesIt) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  ASSERT_EQ(w.num("mwrite " + MBX + " 500 1"), 0);
  ASSERT_EQ(w.num("mwrite " + MBX + " 10 2"), 0);
  ASSERT_EQ(w.num("mwrite " + MBX + " 20 3"), 0);
  std::string s = r.call("mread " + MBX + " 499");
  EXPECT_EQ(Proc::err(s), 37);
  EXPECT_NE(s.find("len=500"), std::string::npos) << s;  // the size needed
  EXPECT_EQ(r.call("mcount " + MBX), "= 0 0 3");
  EXPECT_EQ(Proc::result(r.call("mread " + MBX + " 0")), 0);  // taken, nothing copied
  EXPECT_EQ(r.call("mread " + MBX + " 100 1"), "= 0 0 len=20 seq=3 src=1 tag=12345678 body=ok");  // by position
  EXPECT_EQ(r.call("mread " + MBX + " 100"), "= 0 0 len=10 seq=2 src=1 tag=12345678 body=ok");
  EXPECT_EQ(Proc::err(r.call("mread " + MBX + " 100 5")), 36);
}

TEST(KernelMbx, FullMailboxMemoryFailsClearly) {
  KVA_DEF d = standard_def(unique_name("KF"));
  d.maxmbx = 3;
  App a(d);
  Proc w(a.name, "U1");
  ASSERT_GT(w.num("reg WRITER"), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(w.call("mwrite " + MBX + " 63488 " + std::to_string(i)), "= 0 0") << i;
  std::string full = w.call("mwrite " + MBX + " 1 9");
  EXPECT_EQ(Proc::err(full), 35);
  EXPECT_EQ(w.call("mcount " + MBX), "= 0 0 3");  // nothing lost
  EXPECT_EQ(Proc::result(w.call("mread " + MBX + " 63488")), 0);
  EXPECT_EQ(w.num("mwrite " + MBX + " 1000 9"), 0);  // room again
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(+u->nmbx, 3u);
  EXPECT_EQ(check_memory(u), std::vector<std::string>{});
  ker_release_app();
}

TEST(KernelMbx, PerInstanceAndSharedMailboxes) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U3", "D2");
  ASSERT_GT(w.num("reg WRITER"), 0);
  long rid = r.num("reg READER");
  ASSERT_EQ(rid, 2 * 256 + 1);
  // Into the reader's instance from another instance.
  EXPECT_EQ(w.num("mwrite " + MBX + " 40 5 " + std::to_string(rid)), 0);
  EXPECT_EQ(w.call("mcount " + MBX), "= 0 0 0");  // the writer's own instance has none
  EXPECT_EQ(r.call("mcount " + MBX), "= 0 0 1");
  EXPECT_EQ(r.call("cread 0 " + MBX), "= 0 0 0 len=40 type=7 u1=5 u2=5 src=1");  // flagged, not taken
  EXPECT_EQ(r.call("mread " + MBX + " 100"), "= 0 0 len=40 seq=5 src=1 tag=12345678 body=ok");
  // And the writer reads the other instance's mailbox the same way.
  EXPECT_EQ(r.num("mwrite " + MBX + " 3 6"), 0);
  EXPECT_EQ(w.call("mread " + MBX + " 100 0 " + std::to_string(rid)), "= 0 0 len=3 seq=6 src=513 tag=12345678 body=ok");
  EXPECT_EQ(Proc::err(w.call("mwrite " + MBX + " 3 6 7936")), 41);  // no instance 31
  // A shared mailbox is one queue for every instance.
  EXPECT_EQ(w.num("mwrite " + SMB + " 8 7"), 0);
  EXPECT_EQ(r.call("mcount " + SMB), "= 0 0 1");
  EXPECT_EQ(r.call("mread " + SMB + " 100"), "= 0 0 len=8 seq=7 src=1 tag=12345678 body=ok");
  EXPECT_EQ(w.call("mcount " + SMB), "= 0 0 0");
}

TEST(KernelMbx, WatchRaisesSignalThreeOnEachArrival) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  EXPECT_EQ(r.num("mask 3 0"), 1);
  EXPECT_EQ(r.num("watch " + MBX + " 1"), 0);
  r.send("wait");
  EXPECT_TRUE(r.quiet(200));
  ASSERT_EQ(w.num("mwrite " + MBX + " 5 1"), 0);
  EXPECT_EQ(Proc::err(r.reply()), 34);
  EXPECT_EQ(r.num("getsig"), 3);
  EXPECT_EQ(Proc::err(r.call("getsig")), 33);
  ASSERT_EQ(w.num("mwrite " + MBX + " 5 2"), 0);
  EXPECT_EQ(r.num("getsig"), 3);
  EXPECT_EQ(r.num("watch " + MBX + " 0"), 0);
  ASSERT_EQ(w.num("mwrite " + MBX + " 5 3"), 0);
  EXPECT_EQ(Proc::err(r.call("getsig")), 33);
  EXPECT_EQ(Proc::err(r.call("watch 1:0 1")), 40);
}

TEST(KernelMbx, ChangeWaitGivesTheFirstHeaderWithoutTakingIt) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "WRITER"}, {&r, "READER"}}));
  r.send("cwait 0 " + MBX);
  EXPECT_TRUE(r.quiet(200));
  ASSERT_EQ(w.num("mwrite " + MBX + " 30 4"), 0);
  EXPECT_EQ(r.reply(), "= 0 0 0 len=30 type=7 u1=4 u2=4 src=1");
  EXPECT_EQ(r.call("mcount " + MBX), "= 0 0 1");
  ASSERT_EQ(w.num("mwrite " + MBX + " 31 5"), 0);
  EXPECT_EQ(Proc::result(r.call("mread " + MBX + " 100")), 0);
  // One message is left: the reader is told again.
  EXPECT_EQ(r.call("cwait 0 " + MBX, 1000), "= 0 0 0 len=31 type=7 u1=5 u2=5 src=1");
}

TEST(KernelMbx, TwoWritersTenThousandMessages) {
  KVA_DEF d = standard_def(unique_name("KT"));
  d.maxmbx = 4;  // little memory, so the writers meet a full mailbox now and then
  App a(d);
  Proc w0(a.name, "U1"), w1(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w0, "W0"}, {&w1, "W1"}, {&r, "DRAIN"}}));
  r.send("drain " + MBX + " 10000 2");
  w0.send("flood " + MBX + " 5000 0");
  w1.send("flood " + MBX + " 5000 1");
  EXPECT_EQ(Proc::result(w0.reply(60000)), 0);
  EXPECT_EQ(Proc::result(w1.reply(60000)), 0);
  EXPECT_EQ(r.reply(60000), "= 0 0 10000 0");  // every message, in order per writer, bodies intact
  UGD* u = ker_find_app(a.name.c_str());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(check_memory(u), std::vector<std::string>{});
  EXPECT_EQ(check_tasks(u), std::vector<std::string>{});
  MBXHEAP* h = kp<MBXHEAP>(u->mbx_tab);
  EXPECT_EQ(+h->ublks, 0);
  EXPECT_EQ(+h->memfree, MBX_UNITS);
  ker_release_app();
}

TEST(KernelMbx, MessagesResolveForThePeekOfTheUtilities) {
  App a;
  Proc w(a.name, "U1");
  ASSERT_GT(w.num("reg WRITER"), 0);
  for (int i = 0; i < 3; i++) ASSERT_EQ(w.num("mwrite " + MBX + " 50 " + std::to_string(i)), 0);
  int id = ker_register_task("PEEKER", "test", a.name.c_str(), "D1", "U1");
  ASSERT_GT(id, 0);
  UGD* u = ker_attached();
  ASSERT_GT(ker_map_segments(nullptr), 0);
  // Walk the mailbox as Shmtool does: from the first reference along the stored next ones.
  uint8_t* val = kp<uint8_t>(kp<PIDT>(kp<INSTREC>(u->inst_tab)[0].pidt)[6].val);
  MBXELEM* e = reinterpret_cast<MBXELEM*>(val);
  EXPECT_EQ(+e->count, 3);
  uint32_t ref = e->first;
  for (int i = 0; i < 3; i++) {
    MBXSTORED* m = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(ker_peek_message(int16_t(id), ref, &m, &size), 0) << i;
    EXPECT_EQ(+m->hdr.User1, i);
    EXPECT_EQ(+m->hdr.len, 50);
    EXPECT_EQ(size, (mbx_units(50) - 1) * 16);
    ref = m->next;
  }
  EXPECT_EQ(ref, 0u);
  MBXSTORED* m = nullptr;
  EXPECT_EQ(ker_peek_message(int16_t(id), e->first ^ (1u << 26), &m, nullptr), -1);  // wrong sequence bits
  EXPECT_EQ(ker_get_errno(int16_t(id)), 7);
  EXPECT_EQ(ker_peek_message(int16_t(id), e->first | 0xFFFF, &m, nullptr), -1);      // no such heap
  EXPECT_EQ(ker_exit_task(int16_t(id)), 0);
  ker_release_app();
}

}  // namespace mbx_test
