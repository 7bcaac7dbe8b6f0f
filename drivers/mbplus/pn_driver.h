// The Plusnet task: its configuration, the state of the PD mailbox walk and the data sets'
// request flags, and the steps of its life (start-up purge, request intake, close).
#pragma once
#include "kvdrv.h"
#include "pn_config.h"

struct PN_SETSTATE {
  bool read_pending, write_pending;
  uint16_t writes_waiting;  // buffered writes of this data set left in the PD mailbox
  MBXMSG read_hdr;          // the buffered read taken, for its answer
};

struct PN_DRIVER {
  DL_TASK task;
  PN_CONFIG cfg;
  std::vector<std::vector<PN_SETSTATE>> state;  // by device, by data set
  uint32_t writes_waiting = 0;                  // over all data sets
  bool opt_global = false, opt_write = false;
};

// Finds the data set of a control tag: 0 with its device and index, -1 none.
int pn_find_set(const PN_DRIVER* d, uint32_t ctrl, int* dev, int* set);
// Drops every message of the PD mailbox but read requests; -1 when it cannot be counted.
int pn_purge(PN_DRIVER* d);
// One intake pass over the control-tag list.
void pn_intake(PN_DRIVER* d);
// Writes a value to a tag when it names one (status tags of the devices).
void pn_write_status(PN_DRIVER* d, uint32_t tag, int value);
