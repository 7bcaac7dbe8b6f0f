// The kernel calls as the alarm programs use them, across real processes: the termination test
// with id 0 from every thread of a task process, the wait that ends on a stop and on a signal 15
// the task allows, the mailbox query that copies the next header without taking the message, and
// a send whose buffer size is 0 while its length names the bytes of the body.
#include <atomic>
#include <thread>

#include "kvk_testing.h"
#include "kvtestplant.h"

namespace alarm_calls_test {

using namespace kvtest;

namespace {
const std::string MBX = "6:0";
constexpr uint32_t kLngTag = 5;  // LNG, element 0
}  // namespace

TEST(AlarmTaskCalls, TerminationTestWithIdZeroFromEveryThread) {
  App a;
  ASSERT_GE(a.slot, 0);
  int me = kv_register_task_in("OBSERVER", "test", a.name.c_str(), "D1", "U1");
  ASSERT_GT(me, 0);
  auto env = kvkit::task_env(a.name, "/tmp/kvapp-" + a.name, "U1", "D1", "/tmp");
  kvkit::TaskChild child(env, "TERMTEST", "termination test", [](int16_t id, kvkit::Report& rep) {
    std::atomic<int> started{0};
    std::string first(4, '?'), last(4, '?');
    std::vector<std::thread> th;
    for (int k = 0; k < 4; k++)
      th.emplace_back([&, k] {
        first[size_t(k)] = char('0' + kv_test_term(0));
        started++;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int r = 0;
        while ((r = kv_test_term(0)) == 0 && std::chrono::steady_clock::now() < end) usleep(2000);
        last[size_t(k)] = char('0' + r);
      });
    while (started < 4) usleep(1000);
    int32_t one = 1;
    kv_write(id, &kLngTag, 1, &one);  // the threads have looked once: the application may go
    for (auto& t : th) t.join();
    rep.set("first", first);
    rep.set("last", last);
  });
  ASSERT_TRUE(kvkit::eventually([&] { return kvkit::read_int(int16_t(me), kLngTag) == 1; }, 10000));
  // Stopping the application leaves the kernel running; deleting it does not.
  std::string err;
  ASSERT_EQ(kva_stop(a.name, &err), 0) << err;
  EXPECT_EQ(kv_test_term(0), 0);
  EXPECT_EQ(kv_exit_task(int16_t(me)), 0);  // a process with a task stays attached to it
  ASSERT_EQ(kva_delete(a.name, &err), 0) << err;
  kvkit::Result r = child.result(15);
  EXPECT_EQ(r["first"], "0000") << kvkit::dump(r);
  EXPECT_EQ(r["last"], "1111") << kvkit::dump(r);
  // A process that never attached sees no kernel.
  EXPECT_EQ(kvkit::in_child([] {
              unsetenv("KVNAME");
              return kv_test_term(0);
            }),
            1);
}

TEST(AlarmTaskCalls, TheWaitEndsOnAStopAndOnAnAllowedSignal15) {
  struct Case {
    const char* what;
    bool allow15;
    bool stop;          // the operator stops the application instead of sending 15
    int want_errno;     // of the ended wait; 0: the wait goes on
  } cases[] = {
      {"signal 15 allowed", true, false, KV_E_SIGNAL},
      {"signal 15 masked", false, false, 0},
      {"stop", false, true, KV_E_TERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    App a;
    Proc w(a.name, "U1"), s(a.name, "U1");
    ASSERT_TRUE(registered({{&w, "WAITER"}, {&s, "SENDER"}}));
    if (c.allow15) {
      ASSERT_EQ(w.num("mask 15 0"), 1);  // it was blocked
    }
    w.send("wait");
    EXPECT_TRUE(w.quiet(200));
    std::string err;
    if (c.stop) {
      ASSERT_EQ(kva_stop(a.name, &err), 0) << err;
    } else {
      ASSERT_EQ(s.num("sig WAITER 15"), 0);
    }
    if (c.want_errno) {
      std::string r = w.reply();
      EXPECT_EQ(Proc::result(r), -1) << r;
      EXPECT_EQ(Proc::err(r), c.want_errno) << r;
      EXPECT_EQ(w.num("term"), c.stop ? 1 : 0);
      EXPECT_EQ(w.num("getsig"), c.stop ? KV_SIG_TERM : 15);  // a stop sends signal 1
    } else {
      EXPECT_TRUE(w.quiet(300));
      // The masked signal stays pending: allowing it is not enough to end the wait, a stop is.
      ASSERT_EQ(kva_stop(a.name, &err), 0) << err;
      EXPECT_EQ(Proc::err(w.reply()), KV_E_TERM);
      EXPECT_EQ(w.num("mask 15 0"), 1);
      EXPECT_EQ(w.num("getsig"), KV_SIG_TERM);
      EXPECT_EQ(w.num("getsig"), 15);
    }
  }
}

TEST(AlarmTaskCalls, QueryCopiesTheNextHeaderWithoutTakingIt) {
  App a;
  Proc w(a.name, "U1"), r(a.name, "U1");
  ASSERT_TRUE(registered({{&w, "LOGGER"}, {&r, "VIEWER"}}));
  ASSERT_EQ(w.num("mwrite " + MBX + " 88 5"), 0);
  ASSERT_EQ(w.num("mwrite " + MBX + " 0 6"), 0);
  for (int i = 0; i < 2; i++) EXPECT_EQ(r.call("mquery " + MBX + " 0 1"), "= 0 0 1 5/88");
  EXPECT_EQ(r.call("mcount " + MBX), "= 0 0 2");
  EXPECT_EQ(r.call("mread " + MBX + " 88"), "= 0 0 len=88 seq=5 src=1 tag=12345678 body=ok");
  EXPECT_EQ(r.call("mquery " + MBX + " 0 1"), "= 0 0 1 6/0");
  EXPECT_EQ(r.call("mread " + MBX + " 0"), "= 0 0 len=0 seq=6 src=1 tag=12345678 body=ok");
  EXPECT_EQ(Proc::err(r.call("mquery " + MBX + " 0 1")), KV_E_MBXEMPTY);
}

TEST(AlarmTaskCalls, ASendWithSizeZeroStoresItsLengthOfBody) {
  App a;
  ASSERT_GE(a.slot, 0);
  Proc r(a.name, "U1");
  ASSERT_GT(r.num("reg LOGGER"), 0);
  int me = kv_register_task_in("VIEWER", "test", a.name.c_str(), "D1", "U1");
  ASSERT_GT(me, 0);
  uint32_t mbx = 6;  // MBX, element 0
  struct Case {
    uint16_t size, len, seq;
  } cases[] = {{0, 20, 3}, {0, 0, 4}, {0, 63488, 5}, {40, 40, 6}};
  static char body[63488];
  for (const Case& c : cases) {
    for (int i = 0; i < c.len; i++) body[i] = char((c.seq + i) & 0xFF);
    MBXMSG m{body, c.size, c.len, 0x12345678u, 5, c.seq, 1, int16_t(me)};
    ASSERT_EQ(kv_write_app_mbx(int16_t(me), int16_t(me), mbx, &m), 0) << c.len;
  }
  for (const Case& c : cases) {
    char want[120];
    std::snprintf(want, sizeof want, "= 0 0 len=%u seq=%u src=%d tag=12345678 body=ok", c.len, c.seq, me);
    EXPECT_EQ(r.call("mread " + MBX + " 63488"), want);
  }
  kv_exit_task(int16_t(me));
}

}  // namespace alarm_calls_test
