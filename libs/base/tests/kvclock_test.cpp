// The drivers' clock: the deadline rule across a wrap of the millisecond count.
#include "kvclock.h"

#include <gtest/gtest.h>

namespace kvclock_test {

TEST(KvClock, DeadlineRuleHoldsAcrossTheWrap) {
  struct Case { uint32_t deadline, now; bool reached; uint32_t left; };
  const Case cases[] = {
      {1000, 999, false, 1},          {1000, 1000, true, 0},
      {1000, 1001, true, 0},          {5, 0xFFFFFFF0u, false, 21},   // deadline past the wrap
      {0xFFFFFFF0u, 5, true, 0},      {0x7FFFFFFFu, 0, false, 0x7FFFFFFFu},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kvclock_reached(c.deadline, c.now), c.reached) << c.deadline << " " << c.now;
    EXPECT_EQ(kvclock_left(c.deadline, c.now), c.left) << c.deadline << " " << c.now;
  }
}

TEST(KvClock, MonotonicAndScaled) {
  uint32_t a = kvclock_ms();
  uint32_t d = kvclock_deadline(0);
  EXPECT_TRUE(kvclock_reached(d));
  EXPECT_FALSE(kvclock_reached(kvclock_deadline(60000)));
  EXPECT_GE(static_cast<int32_t>(kvclock_ms() - a), 0);
  // The second is 1000 ms unless the test environment shortens it.
  if (!std::getenv("KVDRV_SECOND_MS")) {
    EXPECT_EQ(kvclock_scaled(20), 20000u);
    EXPECT_EQ(kvclock_scaled(3, 10), 300u);
  }
}

}  // namespace kvclock_test
