// The integer a trigger's last value stands for, for every kind a trigger tag can have; float
// values outside the 32-bit range and NaN have a defined result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tablelog.h"

namespace trigger_value_test {

namespace {

long value_of_float(double f)
{
  TLOG_TRIGGER e{};
  e.kind = KV_FLOAT;
  e.value.f = f;
  return tlog_trigger_value(&e);
}

TEST(TablelogTriggerValue, FloatsAreTruncatedAndHeldToTheRange)
{
  struct {
    double f;
    long want;
  } cases[] = {
      {0.0f, 0},
      {41.9f, 41},
      {-41.9f, -41},
      {3e9, 2147483647L},
      {-3e9, -2147483647L - 1},
      {std::numeric_limits<double>::infinity(), 2147483647L},
      {-std::numeric_limits<double>::infinity(), -2147483647L - 1},
      {std::nan(""), -2147483647L - 1}, // no number: refused by a counter as negative
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_of_float(c.f), c.want) << c.f;
}

TEST(TablelogTriggerValue, IntegerKindsAsTheyAre)
{
  TLOG_TRIGGER e{};
  e.kind = KV_ANALOG;
  e.value.i = -7;
  EXPECT_EQ(tlog_trigger_value(&e), -7);
  e.kind = KV_LONG;
  e.value.l = 2000000000;
  EXPECT_EQ(tlog_trigger_value(&e), 2000000000);
}

} // namespace

}  // namespace trigger_value_test
