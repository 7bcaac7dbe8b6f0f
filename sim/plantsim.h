// plantsim: the simulated plant as a kernel task. It registers as PLANTSIM, finds its tags by
// global object number in the global.ct of its domain, and once per sample period writes the
// plant's values together in one kernel write: level, temperature, pump state, the clock text, the
// pH when its tag is there, and the sample number last (the sample number is the trigger a logger
// watches). The pH is the plant's own in driver mode too: the PLC holds the tank model only.
//
// Command line (or, with no arguments, the task's start arguments):
//   -p ms   sample period (default 250, 20..60000)
//   -w ms   with an acknowledgement tag: how long to wait for it after each sample before the
//           next one (default 2000; 0: do not wait)
//   -a      with an accept tag (global object 209): 1 is written to it in the same kernel write
//           as the sample's values, for an SPC task whose accept trigger it is; the SPC resets it
//           to 0 once it has taken the sample, and the next sample waits for that (at most the
//           -w limit, then it is written forced so that the SPC still sees it change)
//   -d      driver mode: the values come from a PLC through the Modbus driver (the data sets'
//           objects below) instead of the model computed here; each sample is a read of the
//           PLC's registers, and after it a buffered write asks the PLC for the next sample
//
// Started again in a running application (after a kill or a stop) it goes on from the sample
// number its sample tag holds, with the model's values from there on.
//
// Status tag: 3 starting, 1 running, 0 stopped; the message tag says what it does. Exit code 0
// after a stop request (signal 1 or the application stopping), 1 on a start-up failure.
#pragma once

#include <cstdint>

// Global objects of the simulation; the clock objects are the ones the run-time tasks read.
enum {
  SIM_OBJ_MINUTE = 11,   // minute tag (analog): moved on at every new minute
  SIM_OBJ_CLOCK = 24,    // clock text (message): "YYYY-MM-DD HH:MM:SS" of the sample
  SIM_OBJ_LEVEL = 200,   // float, %
  SIM_OBJ_TEMP = 201,    // float, deg C
  SIM_OBJ_PUMP = 202,    // digital
  SIM_OBJ_SAMPLE = 203,  // long analog: the sample number, from 1
  SIM_OBJ_ACK = 204,     // optional: written by the logger when a sample has been handled
  SIM_OBJ_ACCEPT = 209,  // with -a: the SPC's accept trigger (digital), 1 in every sample's write
  SIM_OBJ_PH = 210,      // optional: float, the water's pH (sim_plant_ph)
  // Driver mode only:
  SIM_OBJ_PLCMBX = 205,  // mailbox: the task's own, where the driver answers both data sets
  SIM_OBJ_PLCREQ = 206,  // mailbox: the driver's request mailbox
  SIM_OBJ_PLCREAD = 207, // digital: control tag of the data set of the model's registers
  SIM_OBJ_PLCCMD = 208,  // digital: control tag of the data set of the command pair
};

int plantsim_main(int argc, char** argv);
