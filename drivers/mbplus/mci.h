// Plusnet's mailbox layer: one record describing a data-set message together with the mailbox
// it is taken from and the mailbox answers go to, the calls that take, send, count, query and
// search such messages, and the element conversions that fit a bit or byte write to the element
// size of a data set. The message body is the 8-byte data-set head (word0, count, first element,
// data-type code; little-endian u16) followed by the data.
#pragma once
#include <cstdint>

#include "kvkernel.h"

// Error numbers of the mailbox layer (kernel errno + 400 for a failed kernel call).
enum {
  MCI_E_NOMSG = 101,      // search: no message for the data set
  MCI_E_NOPOS = 102,      // query: no message at the position
  MCI_E_RDMBX = 103,      // the read mailbox is not a tag
  MCI_E_ANSMBX = 104,     // the answer mailbox is not a tag
  MCI_E_DSID = 105,       // User2 of a message without Type bit 4 is not a tag
  MCI_E_NOSIZE = 106,     // conversion: no element size, or code already 0xC00
  MCI_E_OFFSET = 107,     // conversion: bit offset 64 or more
  MCI_E_ESIZE = 108,      // conversion: element size other than 1, 2, 4, 8
  MCI_E_SHORT = 109,      // take: a message shorter than its head; it was removed
  MCI_E_LENGTH = 110,     // send: the length the head asks for is beyond the buffer; nothing sent
  MCI_E_TOOBIG = 111,     // take: larger than the buffer; removed without body, header kept
  MCI_E_NOMEM = 402,      // search: no memory for the header list
  MCI_E_EMPTY = 436,      // search: the mailbox is empty
  MCI_E_KERNEL = 400,     // base of kernel errors
};

constexpr uint16_t MCI_TYPE_KIND = 0x000F;
constexpr uint16_t MCI_TYPE_UNSOL = 0x0010;  // Type bit 4: not an answer to a request
constexpr uint16_t MCI_W0_MARKER = 0x000F;    // word0 bits 0-3: the format marker
constexpr uint16_t MCI_W0_BYTESWAP = 0x0100;
constexpr uint16_t MCI_W0_BITORDER = 0x0200;
constexpr uint16_t MCI_CODE_WHOLE = 0xC00;
constexpr int MCI_HEAD = 8;
constexpr uint32_t MCI_NOTAG = 0xFFFFFFFFu;

// The request/reply record; zero-filled when created.
struct MCI_MSG {
  MBXMSG hdr;         // the message header (body pointer, size, length, SrcTag, Type, User1, User2, SrcTsk)
  uint32_t rd_mbx;    // mailbox messages are taken from (the PD mailbox)
  uint32_t ans_mbx;   // mailbox answers go to when the request named none
  uint8_t* buf;       // the body: data-set head and data
  uint16_t cap;       // size of buf
  uint32_t pos;       // index in the read mailbox for take, query and search
  uint8_t spare;
};

// The head fields in the record's buffer (0 when the buffer cannot hold the head).
uint16_t mci_word0(const MCI_MSG* m);
uint16_t mci_count(const MCI_MSG* m);
uint16_t mci_first(const MCI_MSG* m);
uint16_t mci_code(const MCI_MSG* m);
void mci_set_head(MCI_MSG* m, uint16_t word0, uint16_t count, uint16_t first, uint16_t code);
void mci_set_count(MCI_MSG* m, uint16_t count);
int mci_elem_size(uint16_t word0);  // bits 12-15
// word0 of an answer: the same bits with the format marker 1 in place of the request's.
constexpr uint16_t mci_answer_word0(uint16_t word0) { return uint16_t((word0 & ~MCI_W0_MARKER) | 1); }
int mci_is_tag(uint32_t tag);       // 1 when the kernel knows the tag

int mci_init(int16_t task);
int mci_take(int16_t task, MCI_MSG* m);
int mci_send(int16_t task, MCI_MSG* m);
int mci_count_mbx(int16_t task, uint32_t mbx, uint16_t* count);
int mci_query(int16_t task, MCI_MSG* m);
int mci_search(int16_t task, MCI_MSG* m);

int mci_adjust(MCI_MSG* m);
void mci_convert_value(MCI_MSG* m, int target);
void mci_shift_value(MCI_MSG* m, int swap_wanted);
void mci_reverse_bytes(void* p, int len);
