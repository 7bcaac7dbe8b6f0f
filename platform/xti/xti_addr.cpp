// xti_addr.cpp: reading and writing the transport address record.
#include "xti_addr.h"

#include <cstring>

// Turns the transport address record into an XTI_ADDR and back, and packs a station's MAC into the
// network part or recovers it. Parsing clears the result, then settles every length before
// copying, so a failure leaves an all-zero address. With n = 10 and t = 2 the address part must be
// exactly 14 and b.len at least 22.
int xti_addr_parse(const struct netbuf& b, XTI_ADDR* a) {
  *a = XTI_ADDR{};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(b.buf);
  if (!p || b.len < 10) return -1;
  unsigned part = unsigned(p[4] | (p[5] << 8));
  if (8u + part > b.len) return -1;
  unsigned n = p[8];
  // 2 + n <= part puts the TSAP length byte p[9 + n] inside the record.
  if (n > XTI_NET_MAX || 2u + n > part) return -1;
  unsigned t = p[9 + n];
  if (t > XTI_TSAP_MAX || n + t + 2u != part) return -1;
  a->net_len = uint8_t(n);
  std::memcpy(a->net, p + 9, n);
  a->tsap_len = uint8_t(t);
  std::memcpy(a->tsap, p + 10 + n, t);
  return 0;
}

int xti_addr_put(struct netbuf& b, const XTI_ADDR& a) {
  unsigned n = a.net_len, t = a.tsap_len;
  if (n > XTI_NET_MAX || t > XTI_TSAP_MAX) return -1;
  unsigned total = 10 + n + t;
  if (!b.buf || b.maxlen < total) return -1;
  uint8_t* p = reinterpret_cast<uint8_t*>(b.buf);
  std::memset(p, 0, b.maxlen < unsigned(XTI_ADDR_SIZE) ? b.maxlen : unsigned(XTI_ADDR_SIZE));
  unsigned part = n + t + 2;
  p[0] = 1;
  p[4] = uint8_t(part);
  p[5] = uint8_t(part >> 8);
  p[6] = 0x13;
  p[8] = uint8_t(n);
  std::memcpy(p + 9, a.net, n);
  p[9 + n] = uint8_t(t);
  std::memcpy(p + 10 + n, a.tsap, t);
  b.len = total;
  return 0;
}

void xti_nsap_from_mac(const uint8_t mac[6], XTI_ADDR* a) {
  // The TSAP fields are left alone; the caller sets them separately.
  a->net_len = XTI_NSAP_LEN;
  a->net[0] = 0x49;
  a->net[1] = 0x80;
  a->net[2] = 0x00;
  std::memcpy(a->net + 3, mac, 6);
  a->net[9] = 0xFE;
}

int xti_nsap_mac(const XTI_ADDR& a, uint8_t mac[6]) {
  if (a.net_len != XTI_NSAP_LEN || a.net[0] != 0x49 || a.net[1] != 0x80 || a.net[2] != 0x00 || a.net[9] != 0xFE)
    return 0;
  std::memcpy(mac, a.net + 3, 6);
  return 1;
}
