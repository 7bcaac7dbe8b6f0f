// The trigger wait as the alarm programs' loops rely on it: a signal 15 the task allows ends the
// wait and the loop goes on (the alarm server rebuilds on it), a masked one does not end it, and
// the operator's stop ends it for good.
#include <string>
#include <thread>
#include <vector>

#include "dtp_testing.h"

namespace alarm_wait_test {

using namespace dtptest;

namespace {

std::vector<int>* g_seen = nullptr;

void on_change(KVDTP_TAG*, KVDTP_VALUE* v, int16_t, KVDTP_WORD*) {
  if (g_seen) g_seen->push_back(v->i);
}

}  // namespace

TEST(DtpAlarmLoop, TheWaitEndsOnAnAllowedSignal15AndOnAStop) {
  struct Case {
    const char* what;
    bool allow15;
    bool stop;
  } cases[] = {{"signal 15 allowed", true, false}, {"signal 15 masked", false, false}, {"stop", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    KernelApp app;
    ASSERT_GE(app.task, 0);
    Peer peer(app, "LOGGER");
    std::vector<int> seen;
    g_seen = &seen;
    Ctx c(80, 0);
    const uint32_t t = tag(T_ANA, 3);
    ASSERT_EQ(kvdtp_insert(c, t, on_change, 0, nullptr, 2, nullptr), 0);
    if (k.allow15) {
      ASSERT_EQ(kv_mask_signal(app.task, 15, 0), 1);
    }
    std::thread stopper;
    if (k.stop) {
      stopper = std::thread([&] {
        kvkit::sleep_ms(150);
        std::string err;
        kva_stop(app.name, &err);
      });
    } else {
      peer.send("d 150");
      peer.send(std::string("sig ") + kTaskName + " 15");
      if (!k.allow15) {
        peer.send("d 200");
        peer.send("w " + tag_text(t) + " 7");
      }
    }
    Watchdog wd(app, 5000);
    int r = kvdtp_wait(c, app.task);
    wd.disarm();
    if (stopper.joinable()) stopper.join();
    EXPECT_FALSE(wd.fired);
    EXPECT_EQ(c->lock_held, 0);
    if (k.stop) {
      EXPECT_EQ(r, -7);
      EXPECT_EQ(kv_test_term(app.task), 1);
    } else if (k.allow15) {
      EXPECT_EQ(r, -7);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(kv_test_term(app.task), 0);
      EXPECT_EQ(kv_get_signal(app.task), 15);
      // The loop goes on: the next change is handed over.
      peer.send("d 100");
      peer.send("w " + tag_text(t) + " 8");
      Watchdog wd2(app, 5000);
      EXPECT_EQ(kvdtp_wait(c, app.task), 0);
      wd2.disarm();
      EXPECT_EQ(seen, std::vector<int>{8});
    } else {
      // Only the tag's change ended the wait; the signal waits, masked.
      EXPECT_EQ(r, 0);
      EXPECT_EQ(seen, std::vector<int>{7});
      EXPECT_EQ(kv_get_signal(app.task), -1);
      EXPECT_EQ(kv_mask_signal(app.task, 15, 0), 1);
      EXPECT_EQ(kv_get_signal(app.task), 15);
    }
    g_seen = nullptr;
  }
}

}  // namespace alarm_wait_test
