// dataset.h: the data-set layer of a PLC driver. Other tasks exchange PLC data with the driver
// through data sets (named blocks of PLC data): a request message in the driver's request mailbox,
// or a nonzero value written to the data set's control tag; the driver answers in the data set's
// reply mailbox. A data-set message is an MBXMSG whose Type holds the kind (bits 0-3) and the
// sender's station (bits 8-15), whose User2 is the control tag, and whose body is an 8-byte head
// (word0, count, start, data-type code; little-endian u16) followed by the data.
//
// The layer scans the request mailbox and the control tags (its callbacks run inside the driver
// support library's kv_wait_event on the main thread), finds the data set of each request and
// passes a copy of its record to the data set's handler, which answers with send_reply or
// send_error_reply (also from worker threads, there with a set-up whose task id is the signal
// task's, under the owner lock).
//
// Everything received is checked before use: lengths against the buffers, the head against the
// length, names against the bytes received. A message that cannot be handled is taken out of
// the mailbox so that it never blocks the scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvdrv.h"
#include "kvkernel.h"

// Message kinds (Type bits 0-3).
enum {
  DS_DESCRIBE = 0,   // asks for a data set's head and name
  DS_DESCRIPTION = 1,
  DS_READ = 2,
  DS_READ_ANSWER = 3,
  DS_WRITE = 4,
  DS_WRITE_ANSWER = 5,
  DS_UNSOLICITED = 7,
  DS_ERR_DESCRIBE = 9,
  DS_ERR_READ = 11,
  DS_ERR_WRITE = 13,
};
constexpr uint16_t DS_TYPE_KIND = 0x000F;
constexpr uint16_t DS_TYPE_SWAP = 0x0040;  // the head's 16-bit fields are big-endian

// word0 of the head.
constexpr uint16_t DS_W0_MARKER = 0x000F;    // format marker, 3 in what the driver sends
constexpr uint16_t DS_W0_ENCODED = 0x0010;   // encoded write
constexpr uint16_t DS_W0_BYTESWAP = 0x0100;  // PLC data in swapped byte order (big-endian)
constexpr uint16_t DS_W0_BITORDER = 0x0200;  // bit numbers count from the least significant bit
constexpr uint16_t DS_W0_FLAG10 = 0x0400;    // copied between heads and templates
constexpr uint16_t DS_W0_BITBASE = 0x0800;   // bit numbers start at 1
constexpr uint16_t DS_W0_FLAGS = DS_W0_BYTESWAP | DS_W0_BITORDER | DS_W0_FLAG10 | DS_W0_BITBASE;
constexpr uint16_t DS_MARKER = 3;
constexpr uint16_t DS_CODE_WHOLE = 0xC00;    // whole elements
constexpr uint16_t DS_MAX_WAITING = 25000;   // messages a reply mailbox may hold
constexpr int DS_HEAD = 8;

// Set-up flags.
enum { DS_F_DESCRIBE = 1, DS_F_READ = 2, DS_F_WRITE = 4 };

// Error codes of the layer (sent in error answers and returned).
enum {
  DS_E_MEMORY = 2,
  DS_E_KIND = 50,       // kind 6, 8, 10, 12 or 14
  DS_E_NOMSG = 52,      // no message at the scan position
  DS_E_SHORT = 53,      // a message shorter than its head, or than the data its head announces
  DS_E_REPLYMBX = 54,   // reply mailbox not a known mailbox, or its messages cannot be counted
  DS_E_CTRLTAG = 55,    // control tag not a known tag
  DS_E_STATION = 56,    // station number above 255
  DS_E_BITNO = 57,      // bit number out of range (negative, or 64 or more) in a write
  DS_E_ELEMSIZE = 58,   // element size not 1, 2, 4 or 8 in a write
  DS_E_SCANPOS = 60,    // scan position beyond the known messages
  DS_E_NAME = 61,       // a foreign station's tag name is not in object.ct
  DS_E_NODATASET = 62,  // no data set registered for the tag
  DS_E_NOBODY = 63,     // no body and no template to receive into
  DS_E_BUFFER = 64,     // an answer or a conversion larger than its body buffer
  DS_E_BITSET = 65,     // data-type code not valid for a bit data set
  DS_E_WIDER = 66,      // write element larger than the data set's
  DS_E_WHOLE = 68,      // check_write: a write of whole elements (no read-modify-write)
  DS_E_FULL = 69,       // reply mailbox holds more than 25000 messages
};

// The head of a data-set message, host order.
struct DS_HEAD_REC {
  uint16_t word0 = 0, count = 0, start = 0, code = 0;
};
DS_HEAD_REC ds_get_head(const void* body);
void ds_put_head(void* body, const DS_HEAD_REC& h);
inline int ds_elem_size(uint16_t word0) { return word0 >> 12; }

struct MCI_DATASET;
// Called with a copy of the data set's record for every request of it.
typedef int (*DS_HANDLER)(MCI_DATASET* rec);

// A data set's request record.
struct MCI_DATASET {
  char name[50] = "";
  uint16_t tmpl_start = 0;
  uint16_t tmpl_count = 0;
  uint8_t elem_size = 0;   // 1, 2, 4, 8 or 0 (bits)
  uint8_t byte_swap = 0;   // word0 bit 8 of the template
  uint8_t bit_order = 0;   // word0 bit 9
  uint8_t flag10 = 0;      // word0 bit 10
  uint8_t bit_base = 0;    // word0 bit 11
  uint32_t index = 0;      // position in the layer's tables
  uint16_t origin = 0;     // 0 the mailbox, 1 the control tag, 2 a description just received
  MBXMSG msg{};            // the current message; body and size are the handler's buffer
  uint32_t reply_mbx = KV_NOTAG;
  void* tmpl_body = nullptr;  // the data set's own 8-byte head
  uint16_t tmpl_size = 0;
  uint16_t tmpl_len = 0;
  uint32_t scan_pos = 0;      // index of the message in the request mailbox
  void* plc_link = nullptr;   // the data set's holder in the driver's device layer
  DS_HANDLER handler = nullptr;
};

// The layer's set-up. The station comes from "-LS" of the start arguments.
struct DS_SETUP {
  int16_t task = -1;
  uint32_t req_mbx = KV_NOTAG;
  uint32_t station = 0;   // 0..255
  uint8_t flags = 0;      // DS_F_*
};

// Keeps the set-up and flushes the request mailbox (every message but describe requests is
// taken out). 0, a kernel errno, or 56 for a station above 255.
int dataset_layer_init(const DS_SETUP* setup);
// Registers a data set: its name must name its control tag (User2 of the record) in object.ct.
// With a template body the template fields are taken from it. The layer's copy, or null.
MCI_DATASET* dataset_register(const MCI_DATASET* rec);
void dataset_layer_free();
// The layer's trigger tags: entry 0 the request mailbox, then one per data set; each to be
// added to the event table with its callback and user value (kv_add_events).
int dataset_entries();
int dataset_entry(int i, uint32_t* tag, DL_CALLBACK* cb, uintptr_t* user);
// The set-up in force (the one copied by dataset_layer_init).
const DS_SETUP* dataset_setup();

// Callbacks of the event table.
int dataset_requests(uintptr_t state, KV_VALUE value);
int dataset_trigger(uintptr_t record, KV_VALUE value);

// The request's body into the record's buffer (msg.body/msg.size; the template body without
// one): 0, a layer code or a kernel errno (the message is out of the mailbox then, except for 52
// and 60).
int receive_request(const DS_SETUP* setup, MCI_DATASET* rec);
int send_reply(const DS_SETUP* setup, MCI_DATASET* rec);
int send_error_reply(const DS_SETUP* setup, MCI_DATASET* rec, int code);
MCI_DATASET* find_dataset(MCI_DATASET* rec);
// Prepares the record's answer head in body (size bytes) or, without one, in the template body.
void set_reply_head(MCI_DATASET* rec, void* body = nullptr, uint16_t size = 0);
// Prepares a buffered write in the record's body: 0 a partial write (read-modify-write), 68 a
// write of whole elements, any other value an error.
int check_write(MCI_DATASET* rec);
// Merges the value prepared by check_write into the fetched element in the record's body: 0, or
// -1 when the code names no part that can be merged (the element is written unchanged).
int merge_partial(MCI_DATASET* rec, uint64_t value);
// The value check_write left in the body of a partial write (the element, host order).
uint64_t ds_partial_value(const MCI_DATASET* rec);
// The tag of a name in object.ct of the Kvapp: 0, or -1 when not found.
int resolve_tag_name(const char* name, uint32_t* tag);
