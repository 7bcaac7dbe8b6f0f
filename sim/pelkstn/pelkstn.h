// pelkstn.h: the simulated Pelk stations: their memory, diagnostic session and faults, and how a
// station answers one request frame.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pelkbuild.h"
#include "qpdtgr.h"

namespace pelkstn {

// A request template of a DCT file, as far as a station needs it.
struct Tpl {
  uint8_t adr[QP_ADR_SIZE] = {};
  std::vector<uint8_t> frame;               // the frame as prepared
  std::vector<pelkb::Object> objects;       // offsets resolved, all inside the frame
  std::string source;                       // file and row, for the trace
};

struct Out {
  uint32_t due = 0;    // kvclock time
  size_t station = 0;
  sockaddr_in to{};
  std::vector<uint8_t> bytes;
};

struct Station {
  uint8_t adr[QP_ADR_SIZE] = {};
  sockaddr_in sa{};
  int fd = -1;
  std::vector<uint8_t> mem = std::vector<uint8_t>(65536, 0);
  std::vector<const Tpl*> tpls;
  // Faults.
  int drop = 0;            // requests still to drop; -1 every one
  bool silent = false;     // no answer at all, not even to a probe
  uint32_t slow_ms = 0;    // every answer delayed
  uint32_t late_ms = 0;    // the next answer delayed, once
  int dup = 0;             // answers still to send twice
  int garbage = 0;         // answers still to replace by bytes that are no datagram
  int cut = -1;            // the next answer's frame cut to this many bytes (-1 none)
  int refuse = 0;          // requests still to refuse (-1 every one)
  uint8_t refuse_code = pelkb::RESP_REFUSE, refuse_class = 1;
  // Diagnostic session and the messages waiting to be read.
  uint8_t mmi = 0, next_mmi = 1;
  uint16_t zone = 0;
  std::deque<std::vector<uint8_t>> diag;
  std::vector<uint16_t> acked;
  // Counters and the last request.
  uint32_t rx = 0, tx = 0, dropped = 0, bad = 0, probes = 0;
  std::vector<uint8_t> last;
};

// The answer of station s to a request frame.
std::vector<uint8_t> answer(Station& s, const uint8_t* f, size_t len);
// Loads the templates of every DCT file in dir; problems go to *log, the file is skipped.
void load_dcts(const std::string& dir, std::vector<Tpl>* out, std::string* log);

}  // namespace pelkstn
