// The plant task's driver mode: it takes the model's values from a PLC through a Modbus driver
// instead of computing them. It is the decoding task of two data sets: a read of the model's
// registers (asked for by setting the read set's control tag) and a buffered write of the
// command pair that moves the PLC to a sample. Both answer into the task's own mailbox.
#pragma once
#include <cstdint>

#include "simds.h"
#include "simplant.h"

struct SIM_PLCLINK : SIM_DSLINK {
  uint32_t read_ctrl = 0;  // control tag of the read data set
  uint32_t cmd_ctrl = 0;   // control tag of the write data set (its id in requests)
};

// Empties the task's mailbox of answers left from an earlier run.
inline void sim_plc_flush(SIM_PLCLINK* l) { sim_ds_flush(l); }
// Asks the PLC to go to sample `n` with a buffered write and waits for the write answer.
int sim_plc_command(SIM_PLCLINK* l, uint32_t n);
// Asks for a read of the model's registers through the control tag and waits for the answer.
int sim_plc_read(SIM_PLCLINK* l, SIM_PLANT* out);
