// The plant task's driver mode: it takes the model's values from a PLC through a Modbus driver
// instead of computing them. It is the decoding task of two data sets: a read of the model's
// registers (asked for by setting the read set's control tag) and a buffered write of the
// command pair that moves the PLC to a sample. Both answer into the task's own mailbox.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "simplant.h"

struct SIM_PLCLINK {
  int16_t task = -1;
  uint32_t mbx = 0;        // the task's own mailbox: the data sets' answers
  uint32_t pd = 0;         // the driver's request mailbox
  uint32_t read_ctrl = 0;  // control tag of the read data set
  uint32_t cmd_ctrl = 0;   // control tag of the write data set (its id in requests)
  int answer_ms = 10000;   // how long an answer may take
  uint32_t dropped = 0;    // answers that belonged to no request of ours
  bool finishing = false;  // a sample is under way: a stop request waits for its answers
  bool stop_seen = false;  // the stop request came while finishing
  std::function<void()> on_finishing;  // called once when it does (to say so)
  std::string err;         // why the last call failed
  std::vector<uint8_t> buf;
};

// Results of the calls: done, failed (err says why), or the task is to stop.
enum { SIM_PLC_OK = 0, SIM_PLC_FAILED = -1, SIM_PLC_STOP = 1 };

// One kernel call of a sample under way. Once the task is asked to stop, every call that has to
// wait for the kernel lock (another task holds it) fails at once with KV_E_TERM; the sample must
// still be finished, so the call is made again, every 2 ms for at most 5 s, until the lock is
// free. Its result, 0 or the call's failure.
int sim_kernel_finish(int16_t task, const std::function<int()>& call);

// Empties the task's mailbox of answers left from an earlier run.
void sim_plc_flush(SIM_PLCLINK* l);
// Asks the PLC to go to sample `n` with a buffered write and waits for the write answer.
int sim_plc_command(SIM_PLCLINK* l, uint32_t n);
// Asks for a read of the model's registers through the control tag and waits for the answer.
int sim_plc_read(SIM_PLCLINK* l, SIM_PLANT* out);
