// xtidrv.h: Xtidrv, the SINEC H1 driver task. Its configuration xtidrv.ct (table 0 the station,
// table 1 the decoder mailboxes, tables 2..n one PLC each with its data sets) is loaded into
// plain records here; the program then builds the link devices and registers the data sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "h1link.h"

// A data set's PLC address: area code (0x78 and up for data blocks above 255), block (low 8
// bits) and three values kept for the configuration's sake.
struct S5_ADDRESS {
  uint16_t area = 0;
  uint16_t block = 0;
  uint32_t extra[3] = {};
};

// A data set as configured.
struct XD_DATASET {
  char name[50] = "";
  uint32_t reply_mbx = KV_NOTAG;
  uint32_t ctrl_tag = KV_NOTAG;
  S5_ADDRESS addr;
  DS_HEAD_REC head;  // the request-head template (word0, count, start)
};

// A device as configured: its link record (zero-filled but for the configured fields) and tags.
struct XD_DEVCFG {
  H1_DEVICE dev{};
  uint32_t mac_tag = KV_NOTAG;
  uint32_t ip_tag = KV_NOTAG;
  uint32_t disable_tag[H1_FUNCS] = {KV_NOTAG, KV_NOTAG, KV_NOTAG};
  std::vector<XD_DATASET> sets;
};

struct XD_OPTIONS {
  int even = 0;  // -e/-E: even counts of word areas for device types 1 and 4
};

struct XD_CONFIG {
  uint32_t req_mbx = KV_NOTAG;
  H1_STATION station;
  std::vector<uint32_t> decoders;
  std::vector<XD_DEVCFG> devices;
  uint8_t listen_type = 0;   // type and address of the last device: the listener's provider
  char listen_mac[14] = "";
  char listen_ip[16] = "";
};

// The key of a failed load and its arguments; the duplicate control tags found on the way
// (reported one by one before the key "IMX_UNIQUE").
struct XD_FAULT {
  std::string key;
  std::vector<std::string> args;
  int status = DL_ST_ERROR;
  std::vector<std::string> duplicates;
};

// Loads dir/name (names expanded by the CT reader); `task` reads the address tags. 0, or -1
// with the fault.
int xd_load_config(int16_t task, const char* dir, const char* name, const XD_OPTIONS& opt, XD_CONFIG* cfg,
                   XD_FAULT* fault);

int valid_mac(const char* text);
int valid_ip(const char* text);

// 1 when `option` occurs in args (first occurrence, case-sensitive), else 0; with `value` the
// decimal number right after it (0 without).
int xd_find_option(const char* args, const char* option, int* value);

// The pipe size in KB that an -m value gives: the value when 1 to 1023, else 32.
int xd_pipe_kb(int found, int value);

// The word0 of a data set's template and its count, by device type and options.
DS_HEAD_REC xd_template(uint8_t dev_type, uint16_t area, uint16_t start, uint16_t count, const XD_OPTIONS& opt);
// The main loop's error bookkeeping after one event wait with result rc: a failed wait adds 5
// (up to 1000), a good one takes 1 away. 1 when the count just fell back to 0 (RUN again).
int xd_count_wait(int* errors, int rc);

// Applies the data-block rule (area 1, block above 255: area 0x77 + high byte): 0, or -1 when the
// block is too large for an area byte.
int xd_block_rule(uint16_t* area, uint16_t* block);
