// What the parts of the data-set layer share: its tables and scan state, and element values in
// either byte order.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "dataset.h"

namespace dsx {

// One entry of the layer's tables: entry 0 the request mailbox, then one per data set.
struct Entry {
  uint32_t tag = KV_NOTAG;        // the trigger tag (request mailbox or control tag)
  DL_CALLBACK cb = nullptr;
  MCI_DATASET rec;                // the registered record (template body: tmpl below)
  uint8_t tmpl[DS_HEAD] = {};     // the data set's own head
  uint32_t foreign_tag = KV_NOTAG;  // the tag under which a foreign requester named the data set
  uint8_t foreign_station = 0;
  bool has_foreign = false;
};

struct Layer {
  DS_SETUP setup;
  std::vector<std::unique_ptr<Entry>> entries;
  // The request mailbox scan: messages looked at and still in it, and messages known to be in it.
  uint32_t scan = 0;
  uint32_t known = 0;
  std::recursive_mutex mu;  // entries' foreign links and the scan state (device threads too)
};
Layer& layer();

// An element of `size` bytes (1, 2, 4, 8) in little-endian or, with `be`, big-endian order.
uint64_t get_value(const uint8_t* p, int size, bool be);
void put_value(uint8_t* p, int size, bool be, uint64_t v);

// Takes the message at pos out of the request mailbox without its body: 0, 60 or a kernel errno.
int take_out(const DS_SETUP* setup, uint32_t pos);
// The entry whose control tag is tag (null when none).
Entry* entry_of_tag(uint32_t tag);
Entry* entry_of(const MCI_DATASET* rec);

}  // namespace dsx
