// The tank model of the simulated plant (see simplant.h).
#include "simplant.h"

#include <cmath>

// Values are kept to two decimals, as a plant's instruments would show them; rounding every
// step keeps the series exact and the same in every process.
static double two_decimals(double v) { return std::round(v * 100.0) / 100.0; }

void sim_plant_init(SIM_PLANT* p)
{
  p->sample = 0;
  p->level = 50.0;
  p->temp = SIM_TEMP_ROOM;
  p->pump = 0;
}

void sim_plant_step(SIM_PLANT* p)
{
  if (p->level <= SIM_LEVEL_LOW)
    p->pump = 1;
  else if (p->level >= SIM_LEVEL_HIGH)
    p->pump = 0;
  double level = p->level - SIM_OUTFLOW + (p->pump ? SIM_INFLOW : 0.0);
  p->level = two_decimals(level < 0.0 ? 0.0 : level > 100.0 ? 100.0 : level);
  double target = p->pump ? SIM_TEMP_HOT : SIM_TEMP_ROOM;
  p->temp = two_decimals(p->temp + (target - p->temp) * SIM_TEMP_RATE);
  p->sample++;
}

// The scatter of sample n in standard deviations: the sum of four uniform parts of a 64-bit
// hash of n (splitmix64), centred and scaled; a sum of uniforms is close to normal.
static double scatter(uint32_t n)
{
  uint64_t z = uint64_t(n) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  double sum = 0.0;
  for (int k = 0; k < 4; k++)
    sum += double((z >> (16 * k)) & 0xFFFFu) / 65536.0;
  return (sum - 2.0) / std::sqrt(4.0 / 12.0);
}

double sim_plant_ph(uint32_t n)
{
  double mean = SIM_PH_MEAN + (n > SIM_PH_SHIFT_AT ? SIM_PH_SHIFT : 0.0);
  return two_decimals(mean + SIM_PH_SIGMA * scatter(n));
}

SIM_PLANT sim_plant_at(uint32_t n)
{
  SIM_PLANT p;
  sim_plant_init(&p);
  while (p.sample < n)
    sim_plant_step(&p);
  return p;
}

void sim_plant_to_regs(const SIM_PLANT& p, uint16_t regs[SIM_REG_MODEL])
{
  regs[SIM_REG_SAMPLE_LO] = uint16_t(p.sample & 0xFFFFu);
  regs[SIM_REG_SAMPLE_HI] = uint16_t(p.sample >> 16);
  regs[SIM_REG_LEVEL] = uint16_t(std::lround(p.level * 100.0));
  regs[SIM_REG_TEMP] = uint16_t(std::lround(p.temp * 100.0));
  regs[SIM_REG_PUMP] = uint16_t(p.pump);
}

int sim_plant_from_regs(const uint16_t regs[SIM_REG_MODEL], SIM_PLANT* p)
{
  uint32_t sample = uint32_t(regs[SIM_REG_SAMPLE_LO]) | uint32_t(regs[SIM_REG_SAMPLE_HI]) << 16;
  if (sample > SIM_SAMPLE_MAX || regs[SIM_REG_LEVEL] > 10000 || regs[SIM_REG_PUMP] > 1)
    return -1;
  p->sample = sample;
  p->level = regs[SIM_REG_LEVEL] / 100.0;
  p->temp = regs[SIM_REG_TEMP] / 100.0;
  p->pump = int16_t(regs[SIM_REG_PUMP]);
  return 0;
}
