// dg_zone.cpp: the zone mask of a PLC from its zone list text ("1,3,5-7"): zones 0 to 15.
#include "dgmsg.h"

uint16_t dg_zone_mask(const char* text, size_t len) {
  uint32_t mask = 0;
  long prev = -1;      // the number before, the start of a range
  bool dash = false;   // a "-" since the number before
  int numbers = 0;
  size_t i = 0;
  while (text && i < len && text[i] && numbers < 16) {
    const char c = text[i];
    if (c == '-') {
      dash = true;
      i++;
      continue;
    }
    if (c < '0' || c > '9') {
      i++;
      continue;
    }
    long n = 0;
    while (i < len && text[i] >= '0' && text[i] <= '9') {
      if (n < 100000) n = n * 10 + (text[i] - '0');  // large enough to be out of range, never overflows
      i++;
    }
    numbers++;
    if (dash && prev >= 0 && prev < n) {
      for (long b = prev; b <= n && b <= 15; b++) mask |= 1u << b;
    } else if (n <= 15) {
      mask |= 1u << n;
    }
    prev = n;
    dash = false;
  }
  return mask ? uint16_t(mask) : 0xFFFF;
}
