// xti_addr.h: the 52-byte transport address record the driver builds for t_bind and t_connect
// and gets back from t_listen: u32 1, u16 length of the address part, u16 0x13, then the
// network address (length byte and bytes) and the TSAP (length byte and bytes).
#pragma once

#include <cstdint>

#include "kvxti.h"

enum { XTI_ADDR_SIZE = 52, XTI_NET_MAX = 20, XTI_TSAP_MAX = 32 };

struct XTI_ADDR {
  uint8_t net_len;
  uint8_t net[XTI_NET_MAX];
  uint8_t tsap_len;
  uint8_t tsap[XTI_TSAP_MAX];
};

// Reads the record in b (b.len bytes); every length is checked against b.len. 0, or -1 when
// the record is short, its lengths disagree, or a part is longer than its limit.
int xti_addr_parse(const struct netbuf& b, XTI_ADDR* a);

// Writes the record into b (b.maxlen bytes) and sets b.len. 0, or -1 when it does not fit.
int xti_addr_put(struct netbuf& b, const XTI_ADDR& a);

// The H1 network address of a station: 49 80 00, the six MAC bytes, FE.
enum { XTI_NSAP_LEN = 10 };
void xti_nsap_from_mac(const uint8_t mac[6], XTI_ADDR* a);
// 1 with the MAC when a's network address is such an NSAP, else 0.
int xti_nsap_mac(const XTI_ADDR& a, uint8_t mac[6]);
