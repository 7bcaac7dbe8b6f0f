// Record fields: little-endian words and fixed-width texts of the configuration tables.
#include "hsc_field.h"

#include <cstring>

uint16_t hsc_le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t hsc_le32(const uint8_t *p)
{
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void hsc_text_field(char *out, size_t out_size, const uint8_t *field, size_t width)
{
  if (out_size == 0)
    return;
  size_t n = strnlen(reinterpret_cast<const char *>(field), width);
  if (n >= out_size)
    n = out_size - 1;
  std::memcpy(out, field, n);
  out[n] = '\0';
}
