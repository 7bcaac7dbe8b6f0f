// One process with two task ids used from several threads at once, as a driver with worker
// threads uses the kernel: the main id waits in kv_change_wait on its thread while the second id
// (shared by two other threads, one at a time) sends signal 16 by name and writes tags. Each run
// lives in a child process of its own, so that a wait that never ends is a failure and no hang.
#include <atomic>
#include <mutex>
#include <thread>

#include "kvk_testing.h"
#include "kvshm.h"

namespace twoids_test {

using namespace kvtest;
using kvshm::make_tag;

namespace {

constexpr int kRounds = 200;
constexpr int kSigWake = 16;

// Waits (bounded) until the main task took the change of tag made by the second id.
bool taken_by(int16_t by, int16_t main, uint32_t tag, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    uint16_t pending = 1;
    if (kv_test_chng(by, main, &tag, 1, &pending) == 0 && !pending) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
}

struct Shared {
  std::mutex id_mu;  // the second id: one thread at a time
  std::atomic<int> signals{0}, changes{0}, last_value{-1};
  std::atomic<bool> done{false};
};

}  // namespace

TEST(KernelTwoIds, SignalsAndWritesFromOtherThreadsEndTheMainWait) {
  App a;
  kvkit::ReportingChild c([&](kvkit::Report& rep) {
    int16_t m = int16_t(kv_register_task_in("MAINT", "main", a.name.c_str(), "D1", "U1"));
    int16_t s = int16_t(kv_register_task_in("SIGT", "signal", a.name.c_str(), "D1", "U1"));
    if (m <= 0 || s <= 0) {
      rep.set("register", std::to_string(m) + " " + std::to_string(s));
      return;
    }
    rep.set("mask", kv_mask_signal(m, kSigWake, 0));
    uint32_t tags[] = {make_tag(1, 0), make_tag(1, 1), make_tag(5, 2)};
    Shared sh;
    std::atomic<int> fails{0};

    // The main thread's loop: a change wait, then the signal it ended with.
    std::thread main_thread([&] {
      int pos = 0;
      while (!sh.done) {
        KV_VALUE v;
        std::memset(&v, 0, sizeof v);
        if (kv_change_wait(m, tags, 3, &pos, &v) == 0) {
          if (pos == 2) sh.last_value = v.l;
          sh.changes++;
          continue;
        }
        int e = kv_get_errno(m);
        if (e == KV_E_SIGNAL && kv_get_signal(m) == kSigWake) {
          pos = 0;
          sh.signals++;
        } else if (e == KV_E_TERM) {
          break;
        } else {
          fails++;
          break;
        }
      }
    });

    // Thread one: signal 16 by name, each time waiting until the main thread took it.
    std::thread signaller([&] {
      for (int i = 0; i < kRounds && !fails; i++) {
        int before = sh.signals;
        {
          std::lock_guard<std::mutex> g(sh.id_mu);
          if (kv_signal_task(s, "MAINT", kSigWake) != 0) fails++;
        }
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); sh.signals == before;) {
          if (std::chrono::steady_clock::now() > end) {
            fails++;
            return;
          }
          std::this_thread::yield();
        }
      }
    });

    // Thread two: writes under the same second id, each time until the main thread took it.
    std::thread writer([&] {
      for (int i = 1; i <= kRounds && !fails; i++) {
        KV_VALUE v;
        std::memset(&v, 0, sizeof v);
        v.l = i;
        {
          std::lock_guard<std::mutex> g(sh.id_mu);
          if (kv_write(s, &tags[2], 1, &v) != 0) fails++;
        }
        std::lock_guard<std::mutex> g(sh.id_mu);
        if (!taken_by(s, m, tags[2])) fails++;
      }
    });
    signaller.join();
    writer.join();
    rep.set("signals", int(sh.signals));
    rep.set("last", int(sh.last_value));

    // A signal sent before the wait is there when the wait begins: it ends at once.
    sh.done = true;
    {
      std::lock_guard<std::mutex> g(sh.id_mu);
      kv_signal_task(s, "MAINT", kSigWake);
    }
    main_thread.join();
    {
      std::lock_guard<std::mutex> g(sh.id_mu);
      kv_signal_task(s, "MAINT", kSigWake);
    }
    int pos = 0;
    KV_VALUE v;
    int r = kv_change_wait(m, tags, 3, &pos, &v);
    rep.set("early", std::to_string(r) + " " + std::to_string(kv_get_errno(m)) + " " + std::to_string(kv_get_signal(m)));
    rep.set("fails", int(fails));
    kv_exit_task(s);
    kv_exit_task(m);
  });
  kvkit::Result r = c.result(60);
  EXPECT_EQ(r["child"], "") << kvkit::dump(r);
  EXPECT_EQ(r["mask"], "1");
  EXPECT_EQ(r["fails"], "0") << kvkit::dump(r);
  EXPECT_EQ(r["signals"], std::to_string(kRounds));
  EXPECT_EQ(r["last"], std::to_string(kRounds));
  EXPECT_EQ(r["early"], "-1 34 16");
}

// Both ids wait at the same time on their own threads, each woken by the other's writes: one id's
// wake-up event never wakes the other.
TEST(KernelTwoIds, BothIdsWaitOnTheirOwnThreads) {
  App a;
  kvkit::ReportingChild c([&](kvkit::Report& rep) {
    int16_t x = int16_t(kv_register_task_in("TX", "x", a.name.c_str(), "D1", "U1"));
    int16_t y = int16_t(kv_register_task_in("TY", "y", a.name.c_str(), "D1", "U1"));
    uint32_t tx = make_tag(5, 0), ty = make_tag(5, 1);
    std::atomic<int> fails{0}, seen_x{0}, seen_y{0};
    // Each thread waits for the other's tag and answers by writing its own.
    auto pingpong = [&](int16_t me, uint32_t mine, uint32_t theirs, std::atomic<int>& seen, bool starts) {
      auto answer = [&](int i) {
        KV_VALUE w;
        std::memset(&w, 0, sizeof w);
        w.l = i + 1;
        if (kv_write(me, &mine, 1, &w) != 0) fails++;
      };
      for (int i = 0; i < kRounds && !fails; i++) {
        if (starts) answer(i);
        int pos = 0;
        KV_VALUE v;
        if (kv_change_wait_for(me, &theirs, 1, &pos, &v, 5000) != 0) {
          fails++;
          return;
        }
        seen++;
        if (!starts) answer(i);
      }
    };
    std::thread a1([&] { pingpong(x, tx, ty, seen_x, true); });
    std::thread a2([&] { pingpong(y, ty, tx, seen_y, false); });
    a1.join();
    a2.join();
    rep.set("fails", int(fails));
    rep.set("seen", std::to_string(seen_x) + " " + std::to_string(seen_y));
    kv_exit_task(x);
    kv_exit_task(y);
  });
  kvkit::Result r = c.result(60);
  EXPECT_EQ(r["fails"], "0") << kvkit::dump(r);
  EXPECT_EQ(r["seen"], std::to_string(kRounds) + " " + std::to_string(kRounds)) << kvkit::dump(r);
}

}  // namespace twoids_test
