// The tank model: where the pump switches, and the bounds the values keep over a long run; the
// pH beside it.
#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "simplant.h"

namespace plant_test {

namespace {

TEST(SimPlant, PumpSwitchesAtTheMarks)
{
  struct Case {
    uint32_t n;
    double level;
    int pump;
  } cases[] = {
      {0, 50.0, 0},   // half full, standing
      {1, 48.5, 0},   // only the outflow
      {20, 20.0, 0},  // at the low mark: the pump starts on the next sample
      {21, 22.5, 1},  // inflow minus outflow
      {44, 80.0, 1},  // at the high mark: the pump stops on the next sample
      {45, 78.5, 0},
  };
  for (const Case& c : cases) {
    SIM_PLANT p = sim_plant_at(c.n);
    EXPECT_EQ(p.sample, c.n);
    EXPECT_DOUBLE_EQ(p.level, c.level) << "after " << c.n;
    EXPECT_EQ(p.pump, c.pump) << "after " << c.n;
  }
}

TEST(SimPlant, LongRunKeepsItsBoundsAndTwoDecimals)
{
  SIM_PLANT p;
  sim_plant_init(&p);
  int switches = 0;
  for (int i = 0; i < 20000; i++) {
    SIM_PLANT before = p;
    sim_plant_step(&p);
    ASSERT_GE(p.level, 0.0);
    ASSERT_LE(p.level, 100.0);
    ASSERT_GE(p.temp, SIM_TEMP_ROOM);
    ASSERT_LE(p.temp, SIM_TEMP_HOT);
    ASSERT_NEAR(p.level * 100.0, std::round(p.level * 100.0), 1e-6);
    ASSERT_NEAR(p.temp * 100.0, std::round(p.temp * 100.0), 1e-6);
    if (p.pump != before.pump) {
      switches++;
      // The pump only starts at the low mark and only stops at the high one.
      EXPECT_TRUE(p.pump ? before.level <= SIM_LEVEL_LOW : before.level >= SIM_LEVEL_HIGH) << "sample " << p.sample;
    }
    // Warming while it runs, cooling while it stands.
    if (p.pump)
      ASSERT_GE(p.temp, before.temp);
    else
      ASSERT_LE(p.temp, before.temp);
  }
  EXPECT_GT(switches, 100);
  SIM_PLANT again = sim_plant_at(p.sample);
  EXPECT_EQ(again.level, p.level);
  EXPECT_EQ(again.temp, p.temp);
  EXPECT_EQ(again.pump, p.pump);
}

// The pH is a process in control with one shift: before it and after it the mean and the
// scatter are the ones given, every value has two decimals and lies within four standard
// deviations of its mean, and a value does not depend on what came before.
TEST(SimPlant, PhIsInControlWithOneShift)
{
  struct Stretch {
    uint32_t from, to;
    double mean;
  };
  const Stretch stretches[] = {{1, SIM_PH_SHIFT_AT, SIM_PH_MEAN},
                               {SIM_PH_SHIFT_AT + 1, SIM_PH_SHIFT_AT + 20000, SIM_PH_MEAN + SIM_PH_SHIFT},
                               {1000000, 1020000, SIM_PH_MEAN + SIM_PH_SHIFT}};
  for (const Stretch& s : stretches) {
    SCOPED_TRACE(s.from);
    double sum = 0, squares = 0;
    for (uint32_t n = s.from; n <= s.to; n++) {
      const double v = sim_plant_ph(n);
      ASSERT_NEAR(v * 100.0, std::round(v * 100.0), 1e-6) << n;
      ASSERT_LE(std::fabs(v - s.mean), 4 * SIM_PH_SIGMA + 0.005) << n;
      sum += v;
      squares += (v - s.mean) * (v - s.mean);
    }
    const double count = double(s.to - s.from + 1);
    // The first stretch is short: its mean within the standard error's four times.
    EXPECT_NEAR(sum / count, s.mean, 4 * SIM_PH_SIGMA / std::sqrt(count));
    if (count > 1000) {
      EXPECT_NEAR(std::sqrt(squares / count), SIM_PH_SIGMA, 0.05 * SIM_PH_SIGMA);
    }
  }
  std::set<double> seen;
  for (uint32_t n = 1; n <= 100; n++) seen.insert(sim_plant_ph(n));
  EXPECT_GT(seen.size(), 15u) << "a scatter, not a constant";
}

// The registers of a PLC hold the model exactly: a reader of the registers gets the very doubles
// the model computed; values no state of the model can have are refused.
TEST(SimPlant, RegistersHoldTheModelExactly)
{
  SIM_PLANT p;
  sim_plant_init(&p);
  for (int i = 0; i < 70000; i++) {
    uint16_t regs[SIM_REG_MODEL];
    sim_plant_to_regs(p, regs);
    SIM_PLANT back{};
    ASSERT_EQ(sim_plant_from_regs(regs, &back), 0);
    ASSERT_EQ(back.sample, p.sample);
    ASSERT_EQ(back.level, p.level) << "sample " << p.sample;
    ASSERT_EQ(back.temp, p.temp) << "sample " << p.sample;
    ASSERT_EQ(back.pump, p.pump);
    sim_plant_step(&p);
  }
  struct Bad {
    int reg;
    uint16_t value;
  } bad[] = {{SIM_REG_LEVEL, 10001}, {SIM_REG_PUMP, 2}, {SIM_REG_SAMPLE_HI, 0xFFFF}};
  for (const Bad& b : bad) {
    uint16_t regs[SIM_REG_MODEL] = {1, 0, 5000, 1800, 0};
    regs[b.reg] = b.value;
    SIM_PLANT out{};
    EXPECT_EQ(sim_plant_from_regs(regs, &out), -1) << b.reg;
  }
}

}  // namespace

}  // namespace plant_test
