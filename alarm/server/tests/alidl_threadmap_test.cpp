// The thread map: threads stopped by their event, all at the end, and a thread that stops its own
// entry (a failed update of its filter) without waiting for itself.
#include "alerthub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>

namespace alidl_threadmap_test {

namespace {

struct Worker {
  HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  std::atomic<bool> ended{false};
  bool self_stop = false;
  std::atomic<long> self_ms{-1};
  ~Worker() { CloseHandle(stop); }
};

DWORD work(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  if (w->self_stop) {
    auto t0 = std::chrono::steady_clock::now();
    CThreadMap::Instance().ShutDown(w->stop);
    w->self_ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  } else {
    WaitForSingleObject(w->stop, 20000);
  }
  w->ended = true;
  return 0;
}

bool wait_until(const std::function<bool()> &f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

TEST(ThreadMap, StopByEventAllAtTheEndAndAThreadStoppingItself) {
  CThreadMap &map = CThreadMap::Instance();
  Worker a, b, c, self;
  self.self_stop = true;
  ASSERT_EQ(map.CreateThread(a.stop, work, &a), S_OK);
  ASSERT_EQ(map.CreateThread(b.stop, work, &b), S_OK);
  ASSERT_EQ(map.CreateThread(c.stop, work, &c), S_OK);
  EXPECT_EQ(map.Count(), 3u);
  map.ShutDown(nullptr);  // nothing
  map.ShutDown(a.stop);
  EXPECT_TRUE(a.ended);  // waited for
  EXPECT_EQ(map.Count(), 2u);
  // The thread's own stop sets its event and removes its entry at once.
  ASSERT_EQ(map.CreateThread(self.stop, work, &self), S_OK);
  ASSERT_TRUE(wait_until([&] { return self.ended.load(); }));
  EXPECT_GE(self.self_ms.load(), 0);
  EXPECT_LT(self.self_ms.load(), 1000);
  EXPECT_EQ(WaitForSingleObject(self.stop, 0), WAIT_OBJECT_0);
  EXPECT_EQ(map.Count(), 2u);
  map.TerminateAll();
  EXPECT_TRUE(b.ended);
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(map.Count(), 0u);
}

}  // namespace

}  // namespace alidl_threadmap_test
