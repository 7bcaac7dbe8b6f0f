// A thread blocked in t_rcv or t_listen is released at once by t_close or t_unbind from another
// thread, round after round, and no descriptor is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "xti_ep.h"
#include "xti_testkit.h"

namespace unblock_test {

namespace {

const std::string kTsap = "KVDRV001";

// Runs `blocked` on a thread, waits (bounded) until the thread sleeps inside it, then runs
// `release`; the milliseconds from the release to the thread's return, and its t_errno.
std::pair<uint32_t, int> release_time(const std::function<int()>& blocked, const std::function<void()>& release) {
  std::atomic<pid_t> tid{0};
  std::atomic<uint32_t> returned{0};
  int err = 0, rc = 0;
  std::thread t([&] {
    tid = xtk::my_tid();
    rc = blocked();
    err = t_errno;
    returned = kvclock_ms() | 1u;
  });
  bool asleep = xtk::wait_until([&] { return tid != 0 && xtk::thread_state(tid) == 'S'; });
  uint32_t t0 = kvclock_ms();
  release();
  t.join();
  EXPECT_TRUE(asleep);
  EXPECT_EQ(rc, -1);
  return {returned - t0, err};
}

TEST(Unblock, ReceiveAndListenReleasedByCloseAndUnbind) {
  xtk::MapFile map;
  auto call = std::make_unique<xtk::Call>(xtk::nsap(xtk::kMac), kTsap);
  const int rounds = 1000;
  const int fds0 = xtk::open_fds();
  std::vector<uint32_t> times;
  for (int i = 0; i < rounds; i++) {
    // A listener blocked in t_listen: released by t_unbind (then closed) or by t_close.
    int lfd = xtk::bound(kTsap, 1);
    ASSERT_NE(lfd, -1) << t_errno << " " << kvxti_error_text();
    xtk::Call in;
    bool by_unbind = i % 2 == 0;
    auto r = release_time([&] { return t_listen(lfd, &in.c); },
                          [&] { EXPECT_EQ(by_unbind ? t_unbind(lfd) : t_close(lfd), 0); });
    EXPECT_EQ(r.second, by_unbind ? TOUTSTATE : TBADF);
    times.push_back(r.first);
    if (by_unbind) {
      EXPECT_EQ(t_getstate(lfd), T_UNBND);
      ASSERT_EQ(t_close(lfd), 0);
    }

    // A connection whose receiving end is blocked in t_rcv: released by t_close, by t_unbind
    // (which ends the connection first) or by a disconnect from another thread.
    lfd = xtk::bound(kTsap, 1);
    int cfd = xtk::bound("PLC");
    auto fut = std::async(std::launch::async, [&] { return t_connect(cfd, &call->c, nullptr); });
    ASSERT_EQ(t_listen(lfd, &in.c), 0);
    int rfd = xtk::bound(kTsap);
    ASSERT_EQ(t_accept(lfd, rfd, &in.c), 0);
    ASSERT_EQ(fut.get(), 0);
    char b[16];
    int flags;
    const int how = i % 3;  // 0 t_close, 1 t_unbind, 2 t_snddis
    auto rr = release_time([&] { return t_rcv(rfd, b, sizeof b, &flags); },
                           [&] { EXPECT_EQ(how == 0 ? t_close(rfd) : how == 1 ? t_unbind(rfd) : t_snddis(rfd, nullptr), 0); });
    EXPECT_EQ(rr.second, how == 0 ? TBADF : TOUTSTATE);
    times.push_back(rr.first);
    if (how != 0) {
      EXPECT_EQ(t_getstate(rfd), how == 1 ? T_UNBND : T_IDLE);
      EXPECT_EQ(t_close(rfd), 0);
    }
    // The other end sees the disconnect; everything is closed.
    EXPECT_EQ(t_rcv(cfd, b, sizeof b, &flags), -1);
    EXPECT_EQ(t_errno, TLOOK);
    EXPECT_EQ(t_close(cfd), 0);
    EXPECT_EQ(t_close(lfd), 0);
  }
  EXPECT_EQ(xti_ep_count(), 0);
  EXPECT_EQ(xtk::open_fds(), fds0);
  // Released within 100 ms: on a loaded machine a thread may now and then wait longer for a
  // processor, so a few rounds in a hundred may be late, none by seconds.
  std::sort(times.begin(), times.end());
  size_t late = size_t(std::count_if(times.begin(), times.end(), [](uint32_t t) { return t >= 100; }));
  EXPECT_LE(late, times.size() / 100) << "median " << times[times.size() / 2] << " ms, max " << times.back() << " ms";
  EXPECT_LT(times.back(), 2000u);
}

}  // namespace

}  // namespace unblock_test
