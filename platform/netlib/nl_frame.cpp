// nl_frame.cpp: Modbus TCP framing (the MBAP header before every PDU) and the check that a reply
// has the shape its request asks for.
#include <algorithm>

#include "nl_internal.h"

namespace nl {

void mbap_append(std::string* out, uint16_t tid, uint8_t unit, const uint8_t* frame, size_t len) {
  // len counts the address byte, which the unit id takes the place of.
  uint16_t mlen = uint16_t(len);
  char h[kMbapLen] = {char(tid >> 8), char(tid & 0xFF), 0, 0, char(mlen >> 8), char(mlen & 0xFF), char(unit)};
  out->append(h, kMbapLen);
  out->append(reinterpret_cast<const char*>(frame + 1), len - 1);
}

int mbap_take(std::string* in, MbapFrame* out) {
  if (in->size() < kMbapLen) return 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(in->data());
  uint16_t proto = uint16_t(b[2] << 8 | b[3]);
  uint16_t len = uint16_t(b[4] << 8 | b[5]);
  if (proto != 0 || len < 2 || len > NCB_MAX_FRAME) return -1;
  if (in->size() < 6u + len) return 0;
  out->tid = uint16_t(b[0] << 8 | b[1]);
  out->unit = b[6];
  out->pdu.assign(b + kMbapLen, b + 6 + len);
  in->erase(0, 6u + len);
  return 1;
}

static uint16_t be16(const Bytes& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Sub-responses of a read general reference: each a length byte, reference type 6 and an even
// number of data bytes, filling the response exactly.
static bool general_reference_reply(const Bytes& rep) {
  size_t n = rep[1], at = 2;
  if (rep.size() != 2 + n) return false;
  while (at < rep.size()) {
    size_t sub = rep[at];
    if (sub < 1 || (sub - 1) % 2 || at + 1 + sub > rep.size() || rep[at + 1] != 6) return false;
    at += 1 + sub;
  }
  return true;
}

bool reply_fits_request(const Bytes& req, const Bytes& rep) {
  if (req.empty() || rep.empty()) return false;
  uint8_t fn = req[0];
  if (rep[0] == (fn | 0x80)) return rep.size() == 2;  // exception: function and code
  if (rep[0] != fn) return false;
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4: {
      if (rep.size() < 2 || rep.size() != 2u + rep[1]) return false;
      if (req.size() < 5) return true;
      uint16_t qty = be16(req, 3);
      size_t want = fn <= 2 ? (qty + 7u) / 8u : 2u * qty;
      return rep[1] == want;
    }
    case 5:
    case 6:
    case 15:
    case 16:
      // The address and the value or quantity come back as they went out.
      return rep.size() == 5 && req.size() >= 5 && std::equal(rep.begin() + 1, rep.end(), req.begin() + 1);
    case 20:
      return rep.size() >= 2 && general_reference_reply(rep);
    case 21:
      return rep == req;  // the reply echoes the request
    case 23:
      return rep.size() >= 2 && rep.size() == 2u + rep[1];
    default:
      return true;
  }
}

}  // namespace nl
