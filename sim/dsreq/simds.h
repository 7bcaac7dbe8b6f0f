// A decoding task's side of the driver's data-set requests: it sends buffered writes and
// description requests into the driver's request mailbox, asks for reads by setting a data set's
// control tag, and waits (bounded) for the answers the driver puts into the task's own mailbox.
// One request is under way at a time; answers of anything else are dropped and counted.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SIM_DSLINK {
  int16_t task = -1;
  uint32_t mbx = 0;        // the task's own mailbox: the data sets' answers
  uint32_t pd = 0;         // the driver's request mailbox
  int answer_ms = 10000;   // how long an answer may take
  uint32_t dropped = 0;    // answers that belonged to no request of ours
  bool finishing = false;  // work is under way: a stop request waits for its answers
  bool stop_seen = false;  // the stop request came while finishing
  std::function<void()> on_finishing;  // called once when it does (to say so)
  std::string err;         // why the last call failed
  std::vector<uint8_t> buf;  // the body of the last answer
};

// Results of the calls: done, failed (err says why), or the task is to stop.
enum { SIM_PLC_OK = 0, SIM_PLC_FAILED = -1, SIM_PLC_STOP = 1 };

// The data-set head: word0, count, first element, data-type code; then the data.
constexpr int SIM_DS_HEAD = 8;
constexpr uint16_t SIM_DS_W0_SWAP = 0x0100;  // the data words are big-endian, as the PLC holds them
constexpr uint16_t SIM_DS_WHOLE = 0xC00;     // data-type code: whole elements
// Message kinds (Type bits 0-3).
enum {
  SIM_DS_DESCRIBE = 0, SIM_DS_DESCRIPTION = 1, SIM_DS_READ_ANSWER = 3, SIM_DS_WRITE = 4, SIM_DS_WRITE_ANSWER = 5,
  SIM_DS_READ_ERROR = 11, SIM_DS_WRITE_ERROR = 13,
};

// What the driver says of a data set: its first element, count and element size (0: bits).
struct SIM_DSDESC {
  uint16_t first = 0, count = 0, size = 0;
};

inline uint16_t sim_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint16_t sim_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void sim_put_le16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
inline void sim_put_be16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }

// One kernel call of work under way. Once the task is asked to stop, every call that
// has to wait for the kernel lock (another task holds it) fails at once with KV_E_TERM; the work
// must still be finished, so the call is made again, every 2 ms for at most 5 s, until the lock
// is free. Its result, 0 or the call's failure.
int sim_kernel_finish(int16_t task, const std::function<int()>& call);

// Empties the task's mailbox of answers left from an earlier run.
void sim_ds_flush(SIM_DSLINK* l);
// A buffered write of `data` (head word0 `w0`, `count` elements from `first`, code `code`) to the
// data set of control tag `ctrl`, and its write answer waited for.
int sim_ds_write(SIM_DSLINK* l, uint32_t ctrl, uint16_t w0, uint16_t count, uint16_t first, uint16_t code,
                 const uint8_t* data, int len);
// A read asked for through the control tag, and its read answer waited for: the body in l->buf,
// its length in *len.
int sim_ds_read(SIM_DSLINK* l, uint32_t ctrl, int* len);
// The driver's description of the data set of control tag `ctrl`.
int sim_ds_describe(SIM_DSLINK* l, uint32_t ctrl, SIM_DSDESC* out);
