// Plusnet's configuration: the records built from plusnet.ct (driver table, decoder table, one
// table per device with its data sets) and the loader that checks every field it takes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mci.h"

constexpr int PN_PATH_BUF = 260;     // READ, WRITE and RECEIVE path buffers
constexpr int PN_GLOBAL_BUF = 144;   // GLOBAL path buffer
// RECEIVE path buffer: the largest legal write to the slave path (function 16 with 123 registers
// or 15 with 1968 coils, 246 data bytes) lies whole behind the 16-byte prefix, with room to spare
// so that a longer frame still arrives whole and is answered with exception 3.
constexpr int PN_RECV_DATA = 246;
constexpr int PN_RECV_BUF = 16 + PN_RECV_DATA + 16;
constexpr int PN_PATH_DATA = 244;    // data bytes of a path buffer after its 16-byte prefix
constexpr int PN_PATH_TEXT = 40;  // "DM." and five numbers of up to 5 digits

struct PN_DECODER {
  uint32_t mbx;
  uint16_t max_waiting;
};

struct PN_DATASET {
  uint32_t mbx, ctrl;
  uint16_t type, first, count;
  uint32_t read_done, write_done, recv_done;
  int decoder;          // index in the decoder list
  int elem_size;        // bytes, 0 for bits
  uint16_t flags;       // word0 bits the answers report
};

struct PN_DEVICE {
  char name[19];
  uint16_t node, route_a[4], route_b[4], slave_path;
  uint32_t switch_tag, status_tag, rebuild_tag, read_dis, write_dis, recv_dis;
  uint8_t transaction, adapter;
  uint16_t encoded_first;
  char dm_a[PN_PATH_TEXT], dm_b[PN_PATH_TEXT], ds[PN_PATH_TEXT];
  bool global;          // a type-5 data set makes the GLOBAL job ready
  std::vector<PN_DATASET> sets;
};

struct PN_CONFIG {
  uint32_t pd_mbx = 0;
  uint16_t adapter_status = 0;
  std::vector<PN_DECODER> decoders;
  std::vector<PN_DEVICE> devices;
  std::vector<uint32_t> ctrl_tags;  // element 0 the PD mailbox, then every data set's control tag
};

// Why a load stopped: the message key and its arguments (key empty: loaded).
struct PN_FAULT {
  std::string key;
  std::vector<std::string> args;
};

struct PN_LINK;

// Loads `name` below `dir` (kvcm_open rules). 0, or -1 with the fault filled in. With a link,
// its adapters are checked once the driver table is read ("COM_INIT" with the link's error).
int pn_load_config(const char* dir, const char* name, PN_CONFIG* cfg, PN_FAULT* fault, PN_LINK* link = nullptr);

// "DM.h1.h2..node.0.." from a route's hops up to the first 0, bounded to the text's size.
void pn_master_path(const uint16_t route[4], uint16_t node, char* out, size_t size);
void pn_slave_path(uint16_t path, char* out, size_t size);
