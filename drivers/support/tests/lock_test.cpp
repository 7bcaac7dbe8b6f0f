// The library's pieces that need no kernel: locks, the owner lock across threads, and the
// hexadecimal conversions (bounded, one buffer per thread).
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kvdrv.h"

namespace lock_test {

// The scheduler's state of one of this process's threads ('S' while it sleeps in a lock).
char thread_state(int tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = all.rfind(')');
  return at != std::string::npos && at + 2 < all.size() ? all[at + 2] : '?';
}

TEST(DriverLocks, RecursiveLocksAndTheirMisuse) {
  DL_LOCK l;
  EXPECT_EQ(dl_lock_init(&l, 2), -1);  // only kind 1
  EXPECT_EQ(dl_lock(&l, 0), -1);       // not created
  ASSERT_EQ(dl_lock_init(&l, 1), 0);
  EXPECT_EQ(dl_lock(&l, 0), 0);
  EXPECT_EQ(dl_lock(&l, 1), 0);  // the same thread again
  int other = 0;
  std::thread([&] { other = dl_lock(&l, 1); }).join();
  EXPECT_EQ(other, -1);  // a try from another thread fails while held
  EXPECT_EQ(dl_unlock(&l), 0);
  EXPECT_EQ(dl_unlock(&l), 0);
  std::thread([&] {
    other = dl_lock(&l, 1);
    if (other == 0) dl_unlock(&l);
  }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(dl_lock_delete(&l), 0);
  EXPECT_EQ(dl_lock_delete(&l), -1);
}

TEST(DriverLocks, OwnerLockNestsAndKeepsOthersOut) {
  EXPECT_EQ(dl_owner_unlock(), -1);  // not the owner
  ASSERT_EQ(dl_owner_lock(), 0);
  ASSERT_EQ(dl_owner_lock(), 0);
  EXPECT_EQ(dl_owner_unlock(), -1);  // one level dropped, still held
  std::atomic<bool> got{false};
  std::atomic<int> tid{0};
  std::thread t([&] {
    EXPECT_EQ(dl_owner_unlock(), -1);  // another thread cannot release it
    tid = int(syscall(SYS_gettid));
    dl_owner_lock();
    got = true;
    dl_owner_unlock();
  });
  // Held off for as long as it sleeps in the lock, however slowly it got there.
  bool asleep = false;
  for (int i = 0; i < 10000 && !asleep && !got; i++) {
    asleep = tid != 0 && thread_state(tid) == 'S';
    if (!asleep) dl_sleep(1);
  }
  EXPECT_TRUE(asleep);
  EXPECT_FALSE(got);
  EXPECT_EQ(dl_owner_unlock(), 0);
  t.join();
  EXPECT_TRUE(got);
  // Many threads counting under the lock lose nothing.
  int count = 0;
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        dl_owner_lock();
        dl_owner_lock();
        count++;
        dl_owner_unlock();
        dl_owner_unlock();
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(count, 8000);
}

TEST(DriverHex, EncodeAndDecode) {
  const uint8_t b[] = {0x00, 0x0A, 0x1B, 0xFF};
  EXPECT_STREQ(dl_hex_encode(nullptr, b, 4), "000A1BFF");
  char out[9] = "xxxxxxxx";
  EXPECT_EQ(dl_hex_encode(out, b, 2), out);
  EXPECT_EQ(std::string(out), "000Axxxx");  // 2n characters, no terminator
  EXPECT_STREQ(dl_hex_encode(nullptr, b, -3), "");
  uint8_t d[4] = {};
  ASSERT_EQ(dl_hex_decode(d, "0A1b", 4), d);
  EXPECT_EQ(d[0], 0x0A);
  EXPECT_EQ(d[1], 0x1B);
  EXPECT_EQ(dl_hex_decode(d, "0G", 2), nullptr);
  EXPECT_EQ(dl_hex_decode(d, "0A", 4), nullptr);  // the terminator is no digit: nothing past it read
  // A count above the buffer is held to it.
  std::vector<uint8_t> big(DL_HEX_MAX + 500, 0xAB);
  EXPECT_EQ(std::strlen(dl_hex_encode(nullptr, big.data(), int(big.size()))), size_t(2 * DL_HEX_MAX));
  // Every thread has its own buffer.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++)
    ts.emplace_back([&, k] {
      uint8_t mine[8];
      std::memset(mine, 0x11 * (k + 1), sizeof mine);
      std::string want = dl_hex_encode(nullptr, mine, 8);
      for (int i = 0; i < 5000; i++)
        if (want != dl_hex_encode(nullptr, mine, 8)) bad++;
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace lock_test
