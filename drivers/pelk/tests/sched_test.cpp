// The scheduler and the request queues: the pool's rules in the test process (buffer counts,
// queue moves, sequence numbers), and the driver as a process against pelkstn: a drop's window,
// triggers taken and not taken, disabled tables, done and status tags, exception writes with
// and without -E, and the exception scheduler of its own (-I).
#include <chrono>
#include <set>

#include "dravik.h"
#include "road_fixture.h"

namespace sched_test {

namespace {

using namespace drvt;
using pelkb::Object;
using pelkb::OBJ_WORD;

TEST(DravikQueues, BufferCountFollowsTheRows) {
  struct Case {
    long rows;
    int buffers;
  } cases[] = {{0, 10}, {5, 10}, {7, 10}, {8, 10}, {9, 11}, {100, 112}, {361, 399}, {362, 400}, {1000, 400}};
  for (const Case& c : cases) EXPECT_EQ(drv_rq_buffers(c.rows), c.buffers) << c.rows;
}

TEST(DravikQueues, BuffersMoveBetweenQueues) {
  DRV_RQPOOL p;
  // 426 buffers of the record's 154 bytes do not fit in 65535 bytes; 425 do.
  EXPECT_EQ(drv_rq_alloc(&p, 426, 5, DRV_RQ_PAYLOAD, 3), -1);
  ASSERT_EQ(drv_rq_alloc(&p, 10, 5, DRV_RQ_PAYLOAD, 3), 0);
  EXPECT_EQ(p.out_q, 4);
  EXPECT_EQ(drv_rq_count(&p, 3), 10);
  DRV_REQ* a = drv_rq_get(&p);
  DRV_REQ* b = drv_rq_get(&p);
  DRV_REQ* c = drv_rq_get(&p);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->drop, 0xFFFF);
  EXPECT_EQ(a->kind, 0xFF);
  EXPECT_EQ(a->seq, 0xFFFF);
  EXPECT_EQ(a->queue, DRV_NOQUEUE);
  EXPECT_EQ(drv_rq_count(&p, 3), 7);
  drv_rq_append(&p, 1, a);
  drv_rq_append(&p, 1, b);
  drv_rq_insert_head(&p, 1, c);  // requeued at the head
  EXPECT_EQ(drv_rq_first(&p, 1), c);
  EXPECT_EQ(drv_rq_next(c), a);
  EXPECT_EQ(drv_rq_last(&p, 1), b);
  EXPECT_EQ(drv_rq_prev(b), a);
  EXPECT_EQ(drv_rq_count(&p, 1), 3);
  // Appending a queued buffer elsewhere moves it.
  a->seq = 77;
  drv_rq_append(&p, p.out_q, a);
  EXPECT_EQ(drv_rq_count(&p, 1), 2);
  EXPECT_EQ(drv_rq_next(c), b);
  EXPECT_EQ(drv_rq_find_seq(&p, 77), a);
  EXPECT_EQ(drv_rq_find_seq(&p, 78), nullptr);
  drv_rq_remove(&p, a);
  drv_rq_give_back(&p, a);
  EXPECT_EQ(drv_rq_find_seq(&p, 77), nullptr);
  EXPECT_EQ(drv_rq_take_head(&p, 1), c);
  EXPECT_EQ(drv_rq_take_head(&p, 1), b);
  EXPECT_EQ(drv_rq_take_head(&p, 1), nullptr);
  drv_rq_give_back(&p, b);
  drv_rq_give_back(&p, c);
  EXPECT_EQ(drv_rq_count(&p, 3), 10);
  // The free queue runs dry, then gives back what came back.
  std::vector<DRV_REQ*> all;
  while (DRV_REQ* x = drv_rq_get(&p)) all.push_back(x);
  EXPECT_EQ(all.size(), 10u);
  drv_rq_give_back(&p, all[4]);
  EXPECT_EQ(drv_rq_get(&p), all[4]);
  drv_rq_free(&p);
}

TEST(DravikQueues, SequenceNumbersSkipZeroAndUnsolicited) {
  uint16_t counter = 1;
  std::set<uint16_t> seen;
  uint16_t first = drv_take_seq(&counter);
  EXPECT_EQ(first, 1);
  uint16_t s = first;
  for (int i = 1; i < 65534; i++) s = drv_take_seq(&counter), seen.insert(s);
  EXPECT_EQ(s, 65534);
  EXPECT_EQ(drv_take_seq(&counter), 1);
  EXPECT_EQ(drv_take_seq(&counter), 2);
  EXPECT_EQ(seen.count(0), 0u);
  EXPECT_EQ(seen.count(0xFFFF), 0u);
  // A counter that holds a number it never gives starts again at 1.
  for (uint16_t bad : {uint16_t(0), uint16_t(0xFFFF)}) {
    counter = bad;
    EXPECT_EQ(drv_take_seq(&counter), 1);
  }
}

// Read rows of one word each to station A at memory 200, 210, ...
pelkb::Dct read_table(int rows, uint16_t timeout_s = 300) {
  pelkb::Dct r;
  r.read_trigger = tag(T_DG, 0);
  r.read_done = tag(T_DG, 1);
  r.read_status = tag(T_AN, 1);
  r.read_disable = tag(T_DG, 2);
  for (int i = 0; i < rows; i++)
    r.rows.push_back({1, KV_ANALOG, {tag(T_AN, 4 + i)},
                      pelkb::read_template(kA, 1, uint16_t(200 + 10 * i), {{OBJ_WORD}}, timeout_s).bytes()});
  return r;
}

class DravikSched : public Road {};

TEST_F(DravikSched, FourRowsToADropOfWindowTwo) {
  c.set_com(8);  // stations of type 11 have a window of 2
  table('R', "win", read_table(4));
  ASSERT_NO_FATAL_FAILURE(start({"8"}));
  for (int i = 0; i < 4; i++) set(kA, 200 + 10 * i, "u16", std::to_string(100 + i));
  ASSERT_EQ(cmd("slow " + kA.text() + " 1500"), "OK");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 1), 0), 0);
  fire(tag(T_DG, 0));
  ASSERT_TRUE(until([&] { return stat(kA, "rx") >= 2; }));
  // Two out, two waiting for the replies; the table is in progress.
  EXPECT_EQ(stat(kA, "rx"), 2);
  EXPECT_EQ(num(tag(T_AN, 1)), 0);
  EXPECT_EQ(num(tag(T_DG, 1)), 0);
  ASSERT_TRUE(until([&] {
    for (int i = 0; i < 4; i++)
      if (num(tag(T_AN, 4 + i)) != 100 + i) return false;
    return true;
  }));
  EXPECT_EQ(stat(kA, "rx"), 4);
  EXPECT_TRUE(until([&] { return num(tag(T_DG, 1)) == 1 && num(tag(T_AN, 1)) == 1; }));
}

TEST_F(DravikSched, TriggerOfATableInProgressIsConsumed) {
  table('R', "one", read_table(1));
  ASSERT_NO_FATAL_FAILURE(start({"7", "-D9"}));
  set(kA, 200, "u16", "5");
  ASSERT_EQ(cmd("slow " + kA.text() + " 800"), "OK");
  fire(tag(T_DG, 0));
  ASSERT_TRUE(until([&] { return stat(kA, "rx") == 1; }));
  fire(tag(T_DG, 0));  // while the row is out: not taken
  ASSERT_TRUE(until([&] { return num(tag(T_AN, 4)) == 5 && num(tag(T_AN, 1)) == 1; }));
  EXPECT_FALSE(until([&] { return stat(kA, "rx") > 1; }, 400));
  EXPECT_TRUE(until([&] { return drv->out().find("Tab [2][0] triggered but still in progress, 1 pending") !=
                                 std::string::npos; }, 2000));
  // Once done, the next trigger is taken again.
  ASSERT_EQ(cmd("slow " + kA.text() + " 0"), "OK");
  set(kA, 200, "u16", "6");
  fire(tag(T_DG, 0));
  EXPECT_TRUE(until([&] { return num(tag(T_AN, 4)) == 6; }));
  EXPECT_EQ(stat(kA, "rx"), 2);
}

TEST_F(DravikSched, DisabledTableIsSkippedWithoutItsStatus) {
  table('R', "dis", read_table(2));
  ASSERT_NO_FATAL_FAILURE(start());
  // The first statistics tick finished every table; then the test sets its own marks.
  ASSERT_TRUE(until([&] { return num(tag(T_AN, 1)) == 1; }));
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 1), 5), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 1), 0), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 2), 1), 0);
  fire(tag(T_DG, 0));
  EXPECT_FALSE(until([&] { return stat(kA, "rx") > 0; }, 400));
  EXPECT_EQ(num(tag(T_AN, 1)), 5);
  EXPECT_EQ(num(tag(T_DG, 1)), 0);
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_DG, 2), 0), 0);
  set(kA, 210, "i16", "-3");
  fire(tag(T_DG, 0));
  EXPECT_TRUE(until([&] { return num(tag(T_AN, 5)) == -3 && num(tag(T_AN, 1)) == 1 && num(tag(T_DG, 1)) == 1; }));
  EXPECT_EQ(stat(kA, "rx"), 2);
}

// One exception row: AN 8 written as a word to station A at memory 300.
pelkb::Dct exception_table() {
  pelkb::Dct e;
  e.rows.push_back({1, KV_ANALOG, {tag(T_AN, 8)}, pelkb::write_template(kA, 1, 300, {OBJ_WORD}, 300).bytes()});
  return e;
}

TEST_F(DravikSched, BusyRowIsSentAgainAfterAPause) {
  table('E', "exc", exception_table());
  ASSERT_NO_FATAL_FAILURE(start({"7", "-D2"}));
  ASSERT_EQ(cmd("slow " + kA.text() + " 600"), "OK");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), 1), 0);
  ASSERT_TRUE(until([&] { return stat(kA, "rx") == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), 2), 0);
  ASSERT_TRUE(until([&] { return stat(kA, "rx") == 2; }));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 190);
  EXPECT_TRUE(until([&] { return get(kA, 300, "u16") == 2; }));
  EXPECT_NE(drv->out().find("DRAVIK: changed_send() Warning - pending changes for tag=3:8"), std::string::npos);
}

TEST_F(DravikSched, BusyRowDropsTheChangeWithE) {
  table('E', "exc", exception_table());
  ASSERT_NO_FATAL_FAILURE(start({"7", "-e"}));
  ASSERT_EQ(cmd("slow " + kA.text() + " 600"), "OK");
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), 1), 0);
  ASSERT_TRUE(until([&] { return stat(kA, "rx") == 1; }));
  ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), 2), 0);  // lost
  ASSERT_TRUE(until([&] { return get(kA, 300, "u16") == 1; }));
  EXPECT_FALSE(until([&] { return stat(kA, "rx") > 1; }, 400));
  EXPECT_EQ(get(kA, 300, "u16"), 1);
  // Once the reply is in, a change is sent again.
  ASSERT_EQ(cmd("slow " + kA.text() + " 0"), "OK");
  int v = 2;
  EXPECT_TRUE(until([&] {
    kvkit::write_int(k.me, tag(T_AN, 8), ++v);
    return kvkit::eventually([&] { return get(kA, 300, "u16") == v; }, 100);
  }));
}

TEST_F(DravikSched, ExceptionSchedulerOfItsOwn) {
  table('E', "exc", exception_table());
  table('R', "rd4", read_table(4));
  ASSERT_NO_FATAL_FAILURE(start({"7", "-I"}));
  for (int round = 1; round <= 3; round++) {
    for (int i = 0; i < 4; i++) set(kA, 200 + 10 * i, "u16", std::to_string(round * 10 + i));
    fire(tag(T_DG, 0));
    ASSERT_EQ(kvkit::write_int(k.me, tag(T_AN, 8), round), 0);
    EXPECT_TRUE(until([&] { return get(kA, 300, "u16") == round; }));
    EXPECT_TRUE(until([&] { return num(tag(T_AN, 7)) == round * 10 + 3 && num(tag(T_AN, 4)) == round * 10; }));
  }
}

}  // namespace

}  // namespace sched_test
