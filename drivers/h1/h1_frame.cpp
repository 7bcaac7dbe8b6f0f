// h1_frame.cpp: the FETCH/WRITE frames: request headers, the check of received headers, the
// encoded request (RAPD) of an encoded write, and the parsing of frames the PLC sends.
#include <cstring>

#include "h1_internal.h"

// h1receive sends this unchanged once a whole frame has arrived, whatever the frame held.
const uint8_t H1_RECEIVE_ACK[H1_HDR] = {0x53, 0x35, 0x10, 0x01, 0x03, 0x04, 0x0F, 0x03,
                                        0x00, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Numbers on the wire have the high byte first: 0x01 0x2C is 300. put_be16 is the reverse and
// keeps only the low 16 bits.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }

}  // namespace

// Returns 0 for a code outside the listed ranges, such as 11 or 70, which h1_parse_received turns
// into H1_E_AREA. Code 0 also gives 0 here; that caller handles it before asking.
int h1_type2_elem_size(int a) {
  if (in(a, 3, 8)) return 1;
  if (in(a, 1, 2) || in(a, 9, 10) || in(a, 14, 18) || a == 26 || in(a, 28, 31) || a == 45 || a == 47 ||
      in(a, 56, 66) || in(a, 72, 76) || in(a, 78, 79) || in(a, 89, 91) || in(a, 94, 107) || in(a, 111, 115) ||
      in(a, 211, 239))
    return 2;
  if (a == 27 || in(a, 32, 44) || a == 46 || in(a, 48, 55) || a == 77 || in(a, 80, 88) || in(a, 92, 93)) return 4;
  return 0;
}

int h1_build_header(const H1_DEVICE* dev, const H1_PARAMS* p, uint8_t out[H1_HDR]) {
  unsigned start = p->start;
  if (p->word0 & H1_W0_START_LESS1) {
    // Start 0 of a PLC that counts from 1 has no address on the wire.
    if (start == 0) return H1_E_REQUEST;
    // Start 1 goes out as 0.
    start--;
  }
  out[0] = dev->dev_type == 2 ? 0x35 : 0x53;
  out[1] = 0x35;
  out[2] = H1_HDR;
  out[3] = 1;
  out[4] = 3;
  out[5] = p->op;
  out[6] = 3;
  out[7] = 8;
  out[8] = p->area;
  out[9] = p->block;
  put_be16(out + 10, start);
  put_be16(out + 12, p->count);
  out[14] = 0xFF;
  out[15] = 2;
  return 0;
}

// Serves both directions: h1rdwr passes acknowledgements, h1receive passes requests from the PLC.
// H1_E_FRAME means the header cannot be relied on and h1rdwr drops the connection; H1_E_PLC plus
// the PLC's code means a well-formed refusal, after which h1rdwr keeps it.
int check_answer(const uint8_t* h) {
  int op = h[5];
  if (op < 3 || op > 6) return H1_E_FRAME;
  bool head = (h[0] == 'S' || h[0] == '5') && h[1] == '5' && h[2] == H1_HDR && h[3] == 1 && h[4] == 3;
  if (op == H1_OP_WRITE_ACK || op == H1_OP_FETCH_ACK) {
    if (!head || h[6] != 0x0F || h[7] != 3) return H1_E_FRAME;
    return h[8] ? H1_E_PLC + h[8] : 0;
  }
  if (!head || h[6] != 3 || h[7] != 8) return H1_E_FRAME;
  int a = h[8];
  bool ok = h[0] == 'S' ? in(a, 1, 10) || a == 16 || a == 17 || in(a, 120, 127)
                        : in(a, 1, 10) || in(a, 14, 18) || in(a, 26, 66) || in(a, 72, 107) || in(a, 111, 115);
  return ok ? 0 : H1_E_FRAME;
}

int h1_parse_received(const uint8_t* h, uint32_t received, H1_MATCH* m) {
  *m = H1_MATCH{};
  int a = h[8];
  m->area = uint8_t(a);
  m->block = h[9];
  m->count = be16(h + 12);
  // Byte 2 is the header length, so 36 bytes received with a 16-byte header leave 20 of data.
  // h1receive sets it to 0 for raw data, where its count has no header in it.
  uint32_t data = received >= h[2] ? received - h[2] : 0;
  if (h[0] == '5') {
    m->byte_swap = m->bit_order = m->start_base = m->bit_base = 1;
    int size = a == 0 ? 1 : h1_type2_elem_size(a);
    if (!size) return H1_E_AREA;
    m->elem_size = uint8_t(size);
  } else {
    m->byte_swap = m->bit_order = 1;
    if (a == 0 || in(a, 2, 5) || a == 17)
      m->elem_size = 1;
    else if (a == 1 || in(a, 6, 10) || a == 16 || in(a, 120, 134))
      m->elem_size = m->count == data ? 1 : 2;  // a count of bytes, else of words
    else
      return H1_E_AREA;
  }
  m->start = uint32_t(be16(h + 10)) + m->start_base;
  return 0;
}

// Has to run before write(), because it sets the count from which h1rdwr takes the header field
// and the length to send. The request goes straight into the write buffer behind the place of the
// header.
int build_rapd_request(H1_DEVICE* dev, H1_PARAMS* p, uint16_t code) {
  if (!dev || !p || !dev->buf[H1_F_WRITE]) return H1_E_NOPROVIDER;
  uint8_t type;
  if (code < 0x300)
    type = 'F';
  else if (code == 0x400 || code == 0x500)
    type = p->elem_size == 1 ? 'B' : 'R';
  else if (code == 0x408 || code == 0x508)
    type = 'L';
  else if (code == 0x600 || code == 0x700)
    type = 'W';
  else if (in(code, 0x800, 0xAFF))
    type = 'D';
  else
    return H1_E_ENCODE;

  uint8_t* r = dev->buf[H1_F_WRITE] + H1_HDR;
  std::memset(r, 0, 12);
  unsigned area = p->area;
  // Areas from 120 up carry the high part of the block number: area 120 with block 5 is 261, and
  // area 127 with block 255 is 2303.
  unsigned block = area >= 120 ? (area - 0x77) * 256 + p->block : p->block;
  static const char letters[] = "DMEAPZTSLXXQ";
  if (block == 0 || area == 0 || (area > 12 && area < 120))
    r[0] = uint8_t(area);  // no letter for these: the area code itself
  else if (area >= 120)
    r[0] = 'D';
  else
    r[0] = uint8_t(letters[area - 1]);
  r[1] = type;
  put_be16(r + 2, block);
  put_be16(r + 4, p->start);
  if (type == 'F') r[6] = uint8_t(code - 0x100);
  r[7] = 0xFF;
  if (p->data && p->data_len) std::memcpy(r + 8, p->data, p->data_len < 4 ? p->data_len : 4);
  // A bit data set (size 0) packs its bits into bytes.
  int size = p->elem_size ? p->elem_size : 1;
  // Expresses the 12 request bytes in elements: 12 of size 1, 6 of size 2 or 3 of size 4.
  p->count = uint16_t(4 / size + 8 / size);
  return 0;
}

int fetch(H1_DEVICE* dev, H1_PARAMS* p, H1_TRANSFER* t) {
  if (!dev || !p || !t) return H1_E_NOPROVIDER;
  if (dev->no_ack[H1_F_READ]) return H1_E_NOACK;
  p->op = H1_OP_FETCH;
  return h1rdwr(dev, p, t);
}

// The data must already lie in the write buffer behind the header's place; neither path copies
// p->data. h1throw sends those bytes without a header and waits for no answer.
int write(H1_DEVICE* dev, H1_PARAMS* p, H1_TRANSFER* t) {
  if (!dev || !p || !t) return H1_E_NOPROVIDER;
  p->op = H1_OP_WRITE;
  if (dev->no_ack[H1_F_WRITE]) return h1throw(dev, p, t);
  return h1rdwr(dev, p, t);
}
