// The shared-memory layer on its own: the formatted print, the base address, the critical
// section (nesting, history ring, owner checks, threads, a process's own failures), segment
// mapping that reports what it could not map, and a stray wake-up of a lock waiter.
#include <cstdlib>
#include <thread>

#include "ker_state.h"
#include "kvk_testing.h"
#include "kvshm.h"

namespace layer_test {

using namespace kvtest;
using namespace kvshm;

TEST(ShmLayer, SprintfFormsAndLineEnds) {
  struct Case {
    std::string got, want;
  };
  char b[200];
  auto f = [&](auto... a) {
    ker_sprintf(b, a...);
    return std::string(b);
  };
  Case cases[] = {
      {f("%-5d|", 42), "42   |"},
      {f("%05X", 0xab), "000AB"},
      {f("%5x|%-3s|", 255, "ab"), "   ff|ab |"},
      {f("%u %o %c", 7u, 8, 'z'), "7 10 z"},
      {f("%ld", -123456789L), "-123456789"},
      {f("a\nb"), "a\r\nb"},
      {f("[%s]", "x\ny"), "[x\r\ny]"},
      {f("100%%"), "100%"},
      {f("%q%d", 5), "%q5"},
      {f("KVNT_KV000%03d", 7), "KVNT_KV000007"},
      {f("%s_%02d_SEG%02d", "APP", 3, 12), "APP_03_SEG12"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(ker_sprintf(b, "%d\n", 1), 3);
}

TEST(ShmLayer, BaseAddressFromTheEnvironment) {
  const char* old = std::getenv("KVDLLBASE");
  std::string saved = old ? old : "";
  struct Case {
    const char* value;
    uint32_t want;
  } cases[] = {{nullptr, 0x20800000}, {"", 0x20800000}, {"zz", 0x20800000}, {"0", 0x20800000},
               {"30000000", 0x30000000}, {"0x21000000", 0x21000000}};
  for (const Case& c : cases) {
    if (c.value) setenv("KVDLLBASE", c.value, 1);
    else unsetenv("KVDLLBASE");
    EXPECT_EQ(ker_map_base(), c.want) << (c.value ? c.value : "(unset)");
  }
  if (old) setenv("KVDLLBASE", saved.c_str(), 1);
  else unsetenv("KVDLLBASE");
}

namespace {
struct Attached {
  App app;
  UGD* u = nullptr;
  Attached() {
    u = ker_find_app(app.name.c_str());
    ker_open_mutexes();
  }
  ~Attached() { ker_release_app(); }
};
}  // namespace

TEST(ShmLayer, CriticalSectionNestsAndKeepsItsHistory) {
  Attached a;
  ASSERT_NE(a.u, nullptr);
  UGD* u = a.u;
  uint32_t total = u->crit_total, count = u->crit_buff_count, ix = u->crit_buff_index;
  ASSERT_EQ(ker_enter_critical(-1), 0);
  ASSERT_EQ(ker_enter_critical(-1), 0);
  EXPECT_EQ(+u->crit_nest, 2u);
  EXPECT_EQ(+u->crit_owner_id, -1);
  EXPECT_EQ(+u->crit_owner_pid, ker_getpid());
  EXPECT_EQ(+u->crit_total, total + 1);  // taken once
  EXPECT_EQ(+u->crit_buff_count, count + 1);
  EXPECT_EQ(int16_t(ld16(kp<uint8_t>(u->crit_buff_id) + 2 * ix)), -1);
  EXPECT_EQ(ld32(kp<uint8_t>(u->crit_buff_pid) + 4 * ix), ker_getpid());
  EXPECT_EQ(ker_leave_critical(-1), 0);
  EXPECT_TRUE(ker_in_critical());
  EXPECT_EQ(ker_leave_critical(-1), 0);
  EXPECT_FALSE(ker_in_critical());
  EXPECT_EQ(+u->crit_owner_pid, 0u);
  // An unbalanced leave neither wraps the count nor releases anything.
  EXPECT_EQ(ker_leave_critical(-1), -1);
  EXPECT_EQ(+u->crit_nest, 0u);
  // The ring wraps from its last entry to 0.
  ASSERT_EQ(ker_enter_critical(-1), 0);
  ker_leave_critical(-1);
  u->crit_buff_index = 499;
  ASSERT_EQ(ker_enter_critical(-1), 0);
  ker_leave_critical(-1);
  EXPECT_EQ(+u->crit_buff_index, 0u);
  // Ids that name no task record fail without touching memory.
  for (int16_t bad : {int16_t(3 * 256), int16_t(127 * 256 + 1), int16_t(31), int16_t(-4), int16_t(0x7FFF)})
    EXPECT_EQ(ker_enter_critical(bad), -1) << bad;
  EXPECT_EQ(+u->crit_err_code, 0u);
}

TEST(ShmLayer, TwoThreadsOfOneProcessDoNotShareTheSection) {
  Attached a;
  ASSERT_NE(a.u, nullptr);
  ASSERT_EQ(ker_enter_critical(-1), 0);
  std::atomic<int> state{0};
  std::thread t([&] {
    state = 1;
    if (ker_enter_critical(-1) == 0) {
      state = 2;
      ker_leave_critical(-1);
    }
    EXPECT_EQ(ker_leave_critical(-1), -1);  // not its section any more
  });
  while (state == 0) std::this_thread::yield();
  usleep(100000);
  EXPECT_EQ(state.load(), 1);  // blocked although it is the same process
  // The other thread cannot leave the section this thread holds.
  std::thread([] { EXPECT_EQ(ker_leave_critical(-1), -1); }).join();
  ker_leave_critical(-1);
  t.join();
  EXPECT_EQ(state.load(), 2);
}

TEST(ShmLayer, OwnMutexFailureIsNotTheApplicationsError) {
  Attached a;
  ASSERT_NE(a.u, nullptr);
  ker_close_mutexes();
  EXPECT_EQ(ker_enter_critical(-1), -1);
  EXPECT_NE(ker_process_error(), 0);
  EXPECT_EQ(+a.u->crit_err_code, 0u);
  EXPECT_EQ(+a.u->crit_err_pid, 0u);
}

TEST(ShmLayer, SegmentMappingCountsOnlyWhatIsMapped) {
  App app;
  UGD* u = ker_find_app(app.name.c_str());
  ASSERT_NE(u, nullptr);
  ASSERT_GE(+u->nsegs, 4u);  // values, heap, mailbox heap
  ker_detach(u);             // detaching before any segment was mapped walks nothing
  char name[64];
  ker_seg_name(name, app.name.c_str(), app.slot, 2);
  ASSERT_EQ(shm_unlink(name), 0);
  u = ker_find_app(app.name.c_str());
  ASSERT_NE(u, nullptr);
  TASKREC scratch{};
  EXPECT_EQ(ker_map_segments(&scratch), -1);
  EXPECT_EQ(+scratch.nsegmapped, 2);  // the main section and segment 1
  EXPECT_TRUE(ker_segment_mapped(1));
  EXPECT_FALSE(ker_segment_mapped(2));
  EXPECT_NE(std::string(ker_process_error_text()).find("SEG02"), std::string::npos) << ker_process_error_text();
  ker_release_app();
  // A task of this application cannot register without all of its segments.
  Proc p(app.name, "U1");
  EXPECT_EQ(p.num("reg T"), -47);
}

TEST(ShmLayer, AStrayWakeUpDoesNotMakeASecondLockHolder) {
  App app;
  Proc p1(app.name, "U1"), p2(app.name, "U1");
  long id1 = p1.num("reg ONE"), id2 = p2.num("reg TWO");
  ASSERT_GT(id2, 0);
  ASSERT_EQ(p1.num("lock"), 0);
  p2.send("lock");
  EXPECT_TRUE(p2.quiet(200));
  UGD* u = ker_find_app(app.name.c_str());
  ASSERT_NE(u, nullptr);
  ker_open_mutexes();
  EXPECT_EQ(ker_wake_task(-3, int16_t(id2)), 0);  // a wake-up nobody handed the lock with
  EXPECT_TRUE(p2.quiet(300));
  TASKREC* t1 = &kp<INSTREC>(u->inst_tab)[0].task[id1 & 0xFF];
  EXPECT_EQ(+u->lockid, ka(t1));
  EXPECT_EQ(p1.num("unlock"), 0);
  EXPECT_EQ(Proc::result(p2.reply()), 0);
  EXPECT_EQ(p2.num("unlock"), 0);
  ker_release_app();
}

}  // namespace layer_test
