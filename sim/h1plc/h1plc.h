// h1plc.h: the simulated H1 PLC: its memory, settings and faults, shared by the threads that
// serve the driver's connections, the active side and the command lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "h1plc_codec.h"

namespace h1sim {

// What the next answers suffer.
struct Faults {
  int close_after = -1;     // frames answered before the connection is closed (-1: never)
  int delay_ms = 0;         // before each answer
  bool silence = false;     // frames are read, never answered
  int trickle_ms = 0;       // the answer goes out a byte at a time, this pause between bytes
  bool bad_header = false;  // the answer's header is damaged
  bool short_answer = false;  // only 10 bytes of the header
  int oversize = 0;         // bytes added to the answer's data
  bool wrong_op = false;    // a write acknowledgement to a fetch, a fetch acknowledgement to a write
  int split = 0;            // everything sent in DTs of this many bytes (T_MORE on all but the last)
  bool twice = false;       // every answer sent twice, in one write
};

struct Plc {
  std::mutex m;
  std::map<uint32_t, Bytes> mem;  // by area << 8 | block, bytes
  uint8_t err[256] = {};          // error number per area
  uint8_t size[256] = {};         // element size per area in fetch answers (0: by the table)
  bool no_ack = false;            // frames are raw data, nothing is answered
  uint8_t tpdu_code = 11;         // largest TPDU size granted (2^code)
  Faults faults;
  int answered = 0;               // frames answered since the faults were set
  Bytes one_answer;               // sent instead of the next answer, once
  bool have_one_answer = false;
  Bytes last_frame, last_raw;
  std::atomic<int> frames{0}, conns{0}, accepted{0};

  Bytes& area(uint8_t a, uint8_t b) { return mem[uint32_t(a) << 8 | b]; }
};

extern Plc g_plc;

// Reads one TSDU (DTs up to EOT) from a connection: 0, or -1 when it closed, broke the
// protocol or took longer than limit_ms (0: no limit).
int read_tsdu(int fd, Bytes* out, int limit_ms);
// Sends a TSDU in DTs of at most `piece` bytes: 0 or -1.
int send_tsdu(int fd, const Bytes& data, size_t piece, int trickle_ms = 0, int copies = 1);
// Reads one TPKT: 0, or -1.
int read_tpkt(int fd, Bytes* out, int limit_ms);
bool write_all(int fd, const uint8_t* p, size_t n);

// The passive side: serves one accepted connection until it ends.
void serve(int fd);
// The command lines: one answer line each. False for "quit".
bool command(const std::string& line, std::string* answer);

}  // namespace h1sim
