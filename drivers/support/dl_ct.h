// dl_ct.h: a driver's reading of its configuration table file (CT): the file closed on every path
// out, each table's header and each record read only when its size holds what the driver reads of
// it and stays within a block limit, little-endian fields taken from the blocks read, and the fault
// of a failed step kept as a message key with its arguments for the driver's own fault record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvcm.h"

constexpr uint32_t DL_CT_BLOCK_MAX = 4096; // the largest header or record a driver reads

struct DL_CT {
  KVCM_FILE f{};
  bool open = false;
  const char* key = "";          // the fault of the last step that failed
  std::vector<std::string> args; // and its arguments
  DL_CT() = default;
  DL_CT(const DL_CT&) = delete;
  DL_CT& operator=(const DL_CT&) = delete;
  ~DL_CT() {
    if (open) kvcm_close(&f);
  }
};

// Opens dir/name: 0, or -1 with "NOCT", the reader's code and its text (the full path and the cause).
int dl_ct_open(DL_CT* ct, const char* dir, const char* name);
// Selects table i ("CTINDEX" and the code when it cannot) and, with hdr, reads its header of at
// least `need` bytes ("CTHEADER"). 0 or -1.
int dl_ct_table(DL_CT* ct, uint32_t i, std::vector<uint8_t>* hdr, uint32_t need);
// Reads record i of the selected table, of at least `need` bytes ("CTRECORD"). 0 or -1.
int dl_ct_record(DL_CT* ct, uint32_t i, std::vector<uint8_t>* rec, uint32_t need);
// The selected table's name, cut at its first NUL.
std::string dl_ct_table_name(const DL_CT* ct);

inline uint16_t dl_get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t dl_get32(const uint8_t* p) {
  return uint32_t(p[0] | p[1] << 8 | p[2] << 16) | uint32_t(p[3]) << 24;
}
