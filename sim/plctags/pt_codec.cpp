// The conversions between a data set's answer and the tag values of its fields, and back for
// writes: registers as the driver hands them (big-endian words when the head says so), bits of
// a bit data set low bit first, as Modbus packs them.
#include <cmath>
#include <cstring>

#include "plctags.h"

namespace {

// Types are told by exclusion, so a type added to PT_TYPE counts as two registers until it is
// named here.
bool two_words(PT_TYPE t) { return t != PT_BIT && t != PT_INT16 && t != PT_UINT16; }
bool low_first(PT_TYPE t) { return t == PT_INT32LW || t == PT_UINT32LW || t == PT_FLOAT32LW; }

// raw x scale, and value / scale. A scale of 0.01 or 0.1 is a division by 100 or 10, which gives
// the nearest number (5025 x 0.01 would not be 50.25 exactly, 5025 / 100 is).
double scaled(double raw, double scale)
{
  // For a scale of 0.1 the inverse is 10 within the relative tolerance, so raw is divided by 10. A
  // scale of 3 gives 0.333, which rounds to 0, so raw is multiplied.
  double inv = 1 / scale;
  double whole = std::nearbyint(inv);
  return whole != 0 && std::fabs(inv - whole) < 1e-9 * std::fabs(inv) ? raw / whole : raw * scale;
}

// Takes the same branch as scaled() for a given scale, so a value read and written back gives its
// raw number again: 50.25 at scale 0.01 becomes 50.25 x 100 = 5025.
double unscaled(double value, double scale)
{
  double inv = 1 / scale;
  double whole = std::nearbyint(inv);
  return whole != 0 && std::fabs(inv - whole) < 1e-9 * std::fabs(inv) ? value * whole : value / scale;
}

uint16_t word(const uint8_t* data, int i, bool swap)
{
  // Bytes 0x13 0xA1 are 0x13A1 = 5025 with swap and 0xA113 without. Joining single bytes works at
  // any alignment and host byte order.
  const uint8_t* p = data + 2 * i;
  return swap ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}

}  // namespace

int pt_width(const PT_FIELD& f) { return two_words(f.type) ? 2 : 1; }

// pt_decode indexes the data with no bounds check of its own, so a field has to pass here, with
// the answer's count and size, before it is decoded.
bool pt_fits(const PT_FIELD& f, uint16_t count, uint16_t size, std::string* why)
{
  if (size == 0 && (f.type != PT_BIT || f.bit >= 0)) {
    *why = "a data set of bits holds only fields of the type bit, without .BIT";
    return false;
  }
  if (size != 0 && size != 2) {
    *why = "the data set's elements are " + std::to_string(size) + " bytes; registers of 2 are read";
    return false;
  }
  if (size == 2 && f.type == PT_BIT && f.bit < 0) {
    *why = "a bit of a register data set is ELEMENT.BIT";
    return false;
  }
  // The sum is made in int, so offset 65535 cannot wrap. With 10 elements an int32 fits at offset
  // 8 (8 + 2 = 10) but not at 9.
  if (int(f.offset) + pt_width(f) > int(count)) {
    *why = "offset " + std::to_string(f.offset) + (pt_width(f) == 2 ? " and the element after it lie" : " lies") +
           " beyond the data set's " + std::to_string(count) + " elements";
    return false;
  }
  return true;
}

double pt_decode(const PT_FIELD& f, const uint8_t* data, bool swap, uint16_t size)
{
  // Bit 10 of a bit data set is bit 2 of byte 1.
  if (size == 0)
    return (data[f.offset / 8] >> (f.offset % 8)) & 1;
  uint16_t a = word(data, f.offset, swap);
  if (!two_words(f.type)) {
    switch (f.type) {
      case PT_BIT: return (a >> f.bit) & 1;
      // The cast gives the sign: 0xFFFF is -1 here and 65535 as uint16.
      case PT_INT16: return scaled(int16_t(a), f.scale);
      default: return scaled(a, f.scale);
    }
  }
  uint16_t b = word(data, f.offset + 1, swap);
  // Registers 1 and 2 make 0x00010002 = 65538 high word first, 0x00020001 = 131073 low word first.
  uint32_t v = low_first(f.type) ? uint32_t(b) << 16 | a : uint32_t(a) << 16 | b;
  switch (f.type) {
    case PT_INT32:
    case PT_INT32LW: return scaled(int32_t(v), f.scale);
    case PT_UINT32:
    case PT_UINT32LW: return scaled(v, f.scale);
    default: {
      float x;
      std::memcpy(&x, &v, sizeof x);
      return scaled(double(x), f.scale);
    }
  }
}

int pt_encode(const PT_FIELD& f, double value, std::vector<uint8_t>* out, std::string* why)
{
  out->clear();
  if (!std::isfinite(value)) {
    *why = "the value is not a number";
    return -1;
  }
  // A bit ignores the scale and goes out as one byte, even when it belongs to a register.
  if (f.type == PT_BIT) {
    out->push_back(value != 0 ? 1 : 0);
    return 0;
  }
  double raw = unscaled(value, f.scale);
  uint32_t v = 0;
  // The limits apply to the rounded number: for int16, 32767.4 passes as 32767 and 32767.6 is
  // refused. Going through int64_t keeps negatives in two's complement, so -1 becomes 0xFFFFFFFF
  // and its low word 0xFFFF.
  auto range = [&](double lo, double hi) {
    double r = std::nearbyint(raw);
    if (r < lo || r > hi) {
      *why = std::to_string(value) + " is " + std::to_string(r) + " in the PLC, outside " + std::to_string(static_cast<long long>(lo)) +
             ".." + std::to_string(static_cast<long long>(hi));
      return false;
    }
    v = uint32_t(int64_t(r));
    return true;
  };
  switch (f.type) {
    case PT_INT16:
      if (!range(-32768, 32767)) return -1;
      break;
    case PT_UINT16:
      if (!range(0, 65535)) return -1;
      break;
    case PT_INT32:
    case PT_INT32LW:
      if (!range(-2147483648.0, 2147483647.0)) return -1;
      break;
    case PT_UINT32:
    case PT_UINT32LW:
      if (!range(0, 4294967295.0)) return -1;
      break;
    default: {
      if (std::fabs(raw) > 3.4028234663852886e38) {
        *why = std::to_string(value) + " does not fit a float32";
        return -1;
      }
      float x = float(raw);
      std::memcpy(&v, &x, sizeof v);
    }
  }
  uint16_t words[2] = {uint16_t(v), 0};
  if (two_words(f.type)) {
    words[0] = low_first(f.type) ? uint16_t(v) : uint16_t(v >> 16);
    words[1] = low_first(f.type) ? uint16_t(v >> 16) : uint16_t(v);
  }
  // High byte first whatever the order of the words: 1000 goes out as 0x03 0xE8.
  for (int i = 0; i < pt_width(f); i++) {
    out->push_back(uint8_t(words[i] >> 8));
    out->push_back(uint8_t(words[i]));
  }
  return 0;
}
