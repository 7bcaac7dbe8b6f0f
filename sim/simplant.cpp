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

SIM_PLANT sim_plant_at(uint32_t n)
{
  SIM_PLANT p;
  sim_plant_init(&p);
  while (p.sample < n)
    sim_plant_step(&p);
  return p;
}
