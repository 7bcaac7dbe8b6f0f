// The simulated plant of the demo: a tank with an inflow pump, a steady outflow and a heater.
// The pump runs between two level marks (on at or below the low mark, off at or above the high
// mark); the water warms towards the heater's set point while the pump runs and cools towards
// the room while it stands. One step is one sample. Everything is a plain function of the
// previous state, so a reader that knows a sample's number can compute the values it must show.
// Beside the tank, the pH of its water: a process in statistical control (a mean and a scatter
// that do not change) until one shift of its mean, as when the dosing changes; it too is a plain
// function of the sample number.
#pragma once

#include <cstdint>

constexpr double SIM_LEVEL_LOW = 20.0;   // % : the pump starts at or below this level
constexpr double SIM_LEVEL_HIGH = 80.0;  // % : the pump stops at or above this level
constexpr double SIM_INFLOW = 4.0;       // % per sample while the pump runs
constexpr double SIM_OUTFLOW = 1.5;      // % per sample, always
constexpr double SIM_TEMP_HOT = 62.0;    // deg C the water tends to while the pump runs
constexpr double SIM_TEMP_ROOM = 18.0;   // deg C it tends to while the pump stands
constexpr double SIM_TEMP_RATE = 0.08;   // share of the difference closed per sample
constexpr double SIM_PH_MEAN = 7.00;     // the pH's mean while in control
constexpr double SIM_PH_SIGMA = 0.05;    // its standard deviation
constexpr uint32_t SIM_PH_SHIFT_AT = 50; // the last sample before the shift
constexpr double SIM_PH_SHIFT = 0.10;    // the shift of the mean from the next sample on

struct SIM_PLANT {
  uint32_t sample;  // samples taken; 0 before the first
  double level;     // % of the tank, two decimals
  double temp;      // deg C, two decimals
  int16_t pump;     // 1 running, 0 standing
};

// The state before the first sample: half full, pump standing, water at room temperature.
void sim_plant_init(SIM_PLANT* p);

// One sample on: the pump decision on the current level, then the level and temperature move.
void sim_plant_step(SIM_PLANT* p);

// The state after `n` samples from the initial one.
SIM_PLANT sim_plant_at(uint32_t n);

// The pH of sample n (from 1), two decimals: the mean, shifted after SIM_PH_SHIFT_AT, and a
// scatter of about SIM_PH_SIGMA that a hash of the sample number gives (close to normal, within
// 3.5 standard deviations), the same in every process.
double sim_plant_ph(uint32_t n);

// The model in a PLC's holding registers, from register 0: the sample number (low word, high
// word), level and temperature times 100 (the two decimals survive), the pump; then the command
// pair (low word, high word) that sets the PLC to a sample number.
enum {
  SIM_REG_SAMPLE_LO,
  SIM_REG_SAMPLE_HI,
  SIM_REG_LEVEL,
  SIM_REG_TEMP,
  SIM_REG_PUMP,
  SIM_REG_MODEL,  // registers of the model
  SIM_REG_CMD_LO = SIM_REG_MODEL,
  SIM_REG_CMD_HI,
  SIM_REG_COUNT,
};

// The highest sample a command may ask for (the PLC computes the model up to it).
constexpr uint32_t SIM_SAMPLE_MAX = 10000000;

void sim_plant_to_regs(const SIM_PLANT& p, uint16_t regs[SIM_REG_MODEL]);
// The model's values from its registers; -1 when they cannot be a state of the model (a level
// above 100 %, a pump other than 0 or 1, a sample number beyond SIM_SAMPLE_MAX).
int sim_plant_from_regs(const uint16_t regs[SIM_REG_MODEL], SIM_PLANT* p);
