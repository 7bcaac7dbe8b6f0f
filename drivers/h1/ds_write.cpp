// Buffered writes of data sets: check_write turns a request into a write of whole elements or a
// partial write of one element (a bit, a byte, a word inside it), and merge_partial puts the
// partial value into the element fetched from the PLC.
//
// Positions inside an element: a data-type code below 0xC00 names a part of `width` bits (bit
// classes 0x100..0x3FF: 1, bytes 0x400/0x500: 8, words 0x600/0x700: 16, longs 0x800/0x900: 32,
// 0xB00: 64) at bit number b = the code's low byte minus the bit base (word0 bit 11). With word0
// bit 9 the number counts from the least significant bit; without it, from the most significant
// bit of the element (bit 5 of a word is 0x8000 >> 5, the byte at 8 is its low byte).
#include <cstring>

#include "ds_internal.h"

using namespace dsx;

namespace {

uint16_t limit_of(int size) {
  switch (size) {
    case 1: return 0x400;
    case 2: return 0x600;
    case 4: return 0x800;
    default: return 0xB00;
  }
}

int size_for_bit(int b) { return b <= 7 ? 1 : b <= 15 ? 2 : b <= 31 ? 4 : 8; }

int width_of(uint16_t code) {
  switch (code & 0xF00) {
    case 0x400: case 0x500: return 8;
    case 0x600: case 0x700: return 16;
    case 0x800: case 0x900: return 32;
    case 0xB00: return 64;
    default: return 1;
  }
}

bool valid_size(int s) { return s == 1 || s == 2 || s == 4 || s == 8; }

uint64_t mask_of(int width) { return width >= 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1; }

// The shift of a part of `width` bits at bit number b in an element of `size` bytes; -1 when it
// lies outside.
int shift_of(int b, int width, int size, bool lsb_first) {
  int bits = 8 * size;
  if (b < 0 || b + width > bits) return -1;
  return lsb_first ? b : bits - width - b;
}

}  // namespace

uint64_t ds_partial_value(const MCI_DATASET* r) {
  if (!r || !r->msg.body || r->msg.len < DS_HEAD) return 0;
  DS_HEAD_REC h = ds_get_head(r->msg.body);
  int size = ds_elem_size(h.word0);
  if (!valid_size(size) || r->msg.len < DS_HEAD + size) return 0;
  return get_value(static_cast<uint8_t*>(r->msg.body) + DS_HEAD, size, h.word0 & DS_W0_BYTESWAP);
}

int check_write(MCI_DATASET* r) {
  if (!r || !r->msg.body || r->msg.len < DS_HEAD) return DS_E_SHORT;
  uint8_t* body = static_cast<uint8_t*>(r->msg.body);
  uint8_t* data = body + DS_HEAD;
  DS_HEAD_REC h = ds_get_head(body);
  int rs = ds_elem_size(h.word0);
  if (rs == 0 || h.code == DS_CODE_WHOLE) return DS_E_WHOLE;
  if (!valid_size(rs)) return DS_E_ELEMSIZE;
  const bool rswap = h.word0 & DS_W0_BYTESWAP, lsb_first = h.word0 & DS_W0_BITORDER;
  const int base = (h.word0 & DS_W0_BITBASE) ? 1 : 0;
  const int ds = r->elem_size;
  const bool dswap = r->byte_swap;
  uint32_t count = h.count;
  const uint32_t avail = uint32_t(r->msg.len - DS_HEAD);
  if (count * uint32_t(rs) > avail) return DS_E_SHORT;
  // Room for one element of the largest size (a value widened in place).
  if (r->msg.size < DS_HEAD + 8) return DS_E_BUFFER;
  uint64_t value = 0;
  const int rs0 = rs;           // the request's own element size
  const uint32_t n0 = count;    // and its count
  const bool whole_req = h.code >= limit_of(rs);

  if (whole_req) {
    count *= uint32_t(rs);  // whole elements of the request: counted in bytes
    rs = 1;
  } else {
    int b = int(h.code & 0xFF) - base;
    if (b < 0 || b >= 64) return DS_E_BITNO;
    value = get_value(data, rs, rswap);
    rs = size_for_bit(b);  // the smallest element that holds the bit
    put_value(data, rs, rswap, value);
    count = 1;
  }

  if (ds == 0) {
    // A data set of bits: a bit, a byte, a word, a long or 64 bits of it.
    switch (h.code) {
      case 0x100: count = 1; break;
      case 0x400: case 0x500: count = 8; break;
      case 0x600: case 0x700: count = 16; break;
      case 0x800: case 0x900: count = 32; break;
      case 0xB00: count = 64; break;
      default: return DS_E_BITSET;
    }
    h.code = DS_CODE_WHOLE;
    h.count = uint16_t(count);
    h.word0 = uint16_t(h.word0 & 0x0FFF);
    ds_put_head(body, h);
    return DS_E_WHOLE;
  }
  if (!valid_size(ds)) return DS_E_ELEMSIZE;
  if (rs > ds) return DS_E_WIDER;
  if (h.code >= limit_of(ds)) h.code = DS_CODE_WHOLE;
  const bool partial = h.code != DS_CODE_WHOLE;
  int unit = whole_req ? rs0 : rs;  // the elements whose byte order the request gives
  uint32_t bytes = count * uint32_t(rs);
  if ((partial || n0 == 1) && unit < ds) {
    // One value widened to the data set's element; a whole 8-byte element takes it as a double.
    value = get_value(data, unit, rswap);
    if (ds == 8 && !partial) {
      double d = double(value);
      std::memcpy(&value, &d, sizeof value);
    }
    put_value(data, ds, rswap, value);
    unit = ds;
    bytes = uint32_t(ds);
  }

  if (h.code != DS_CODE_WHOLE) {
    // Partial: one element of the data set with the value at its place in it.
    int width = width_of(h.code);
    int shift = shift_of(int(h.code & 0xFF) - base, width, ds, lsb_first);
    if (shift < 0) return DS_E_BITNO;
    value = get_value(data, ds, rswap);
    uint64_t v = width == 1 ? (value != 0 ? 1 : 0) : value & mask_of(width);
    v <<= shift;
    put_value(data, ds, dswap, v);
    h.count = 1;
    h.word0 = uint16_t((h.word0 & 0x0FFF & ~DS_W0_BYTESWAP) | (dswap ? DS_W0_BYTESWAP : 0) | (ds << 12));
    ds_put_head(body, h);
    r->msg.len = uint16_t(DS_HEAD + ds);
    return 0;
  }

  // Whole elements: the bytes of each element in the data set's order, the elements in theirs.
  if (rswap != dswap && unit > 1)
    for (uint32_t i = 0; i + uint32_t(unit) <= bytes; i += uint32_t(unit))
      for (int a = 0, z = unit - 1; a < z; a++, z--) std::swap(data[i + uint32_t(a)], data[i + uint32_t(z)]);
  count = bytes / uint32_t(ds);
  h.count = uint16_t(count);
  h.word0 = uint16_t((h.word0 & 0x0FFF & ~DS_W0_BYTESWAP) | (dswap ? DS_W0_BYTESWAP : 0) | (ds << 12));
  ds_put_head(body, h);
  r->msg.len = uint16_t(DS_HEAD + count * uint32_t(ds));
  return DS_E_WHOLE;
}

int merge_partial(MCI_DATASET* r, uint64_t value) {
  if (!r || !r->msg.body || r->msg.len < DS_HEAD) return -1;
  uint8_t* body = static_cast<uint8_t*>(r->msg.body);
  uint8_t* data = body + DS_HEAD;
  DS_HEAD_REC h = ds_get_head(body);
  int size = ds_elem_size(h.word0);
  const bool be = h.word0 & DS_W0_BYTESWAP, lsb_first = h.word0 & DS_W0_BITORDER;
  const int base = (h.word0 & DS_W0_BITBASE) ? 1 : 0;
  int b = int(h.code & 0xFF) - base;
  if (r->elem_size == 0) {
    // A data set of bits: the bit relative to the template start, in its byte.
    size = 1;
    b = int((uint32_t(h.start) - r->tmpl_start) % 8u);
  }
  if (r->msg.len < DS_HEAD + size) return -1;
  if (h.code < 0x300) {
    if (size != 1 && size != 2 && size != 4) return -1;
    int shift = shift_of(b, 1, size, lsb_first);
    if (shift < 0) return -1;
    uint64_t mask = uint64_t(1) << shift;
    uint64_t e = get_value(data, size, be);
    e = value ? (e | mask) : (e & ~mask);
    put_value(data, size, be, e);
    return 0;
  }
  if (h.code == 0x400 || h.code == 0x500 || h.code == 0x408 || h.code == 0x508) {
    if (!valid_size(size)) return -1;
    int shift = shift_of(b, 8, size, lsb_first);
    if (shift < 0) return -1;
    uint64_t mask = uint64_t(0xFF) << shift;
    uint64_t e = get_value(data, size, be);
    put_value(data, size, be, (e & ~mask) | (value & mask));
    return 0;
  }
  return -1;
}
