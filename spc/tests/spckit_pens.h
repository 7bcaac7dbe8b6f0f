// spckit_pens.h: the pens messages a chart sends to the graphics run-time, read back by the tests:
// each message of type GMSG_PENS decoded into its names, code, sets and pens (or its number of
// points), with every length checked against the code before a pen is read.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "spcgwire.h"
#include "spckit_ipc.h"

namespace spckit {

struct PensMsg {
  uint16_t len = 0;
  std::string names[3];
  int32_t code = 0;        // the code as sent (batched history: sets * 65536 + 9)
  int32_t base = 0;        // its low 16 bits: 1, 5, 8, 9, 10, 11
  int32_t sets = 0;        // sets the code announces
  int32_t npens = 0;
  double points = 0;       // code 11
  std::vector<std::vector<GMSG_PEN>> pens;  // set after set
  bool ok = false;         // the length agrees with the code
};

inline std::string name16(const char* f) { return std::string(f, strnlen(f, GMSG_NAME_LEN)); }

inline PensMsg decode_pens(const std::vector<uint8_t>& body) {
  PensMsg m;
  m.len = uint16_t(body.size());
  if (body.size() < offsetof(GMSG_PENS_HEAD, npens)) return m;
  GMSG_PENS_HEAD h;
  std::memset(&h, 0, sizeof h);
  std::memcpy(&h, body.data(), std::min(body.size(), sizeof h));
  for (int i = 0; i < 3; i++) m.names[i] = name16(h.names[i]);
  m.code = h.code;
  m.base = h.code & 0xFFFF;
  if (m.base == GMSG_CODE_POINTS) {
    if (body.size() != sizeof(GMSG_POINTS)) return m;
    GMSG_POINTS p;
    std::memcpy(&p, body.data(), sizeof p);
    m.points = p.points;
    m.ok = true;
    return m;
  }
  if (body.size() < sizeof h || h.npens < 0 || h.npens > GMSG_NPENS) return m;
  m.npens = h.npens;
  m.sets = m.base == GMSG_CODE_HISTORY ? (h.code >> 16) : 1;
  const size_t set = sizeof(GMSG_PEN) * size_t(h.npens);
  if (body.size() != sizeof h + set * size_t(m.sets)) return m;
  for (int s = 0; s < m.sets; s++) {
    std::vector<GMSG_PEN> one(size_t(h.npens));
    if (set) std::memcpy(one.data(), body.data() + sizeof h + set * size_t(s), set);
    m.pens.push_back(one);
  }
  m.ok = true;
  return m;
}

// Every pens message waiting in the mailbox of the plant's peer instance, in order (other
// messages are taken and left out).
inline std::vector<PensMsg> drain_pens(const Plant& p, uint32_t mbx) {
  std::vector<PensMsg> out;
  RawMsg m;
  while (take_msg(p, mbx, &m, 0))
    if (m.type == GMSG_PENS) out.push_back(decode_pens(m.body));
  return out;
}

// The history sets of a redraw, oldest first, from its batched messages.
inline std::vector<std::vector<GMSG_PEN>> history_sets(const std::vector<PensMsg>& msgs) {
  std::vector<std::vector<GMSG_PEN>> sets;
  for (const PensMsg& m : msgs)
    if (m.base == GMSG_CODE_HISTORY) sets.insert(sets.end(), m.pens.begin(), m.pens.end());
  return sets;
}

}  // namespace spckit
