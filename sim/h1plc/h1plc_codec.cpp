// h1plc_codec.cpp: the simulated PLC's encoders and checked decoders.
#include "h1plc_codec.h"

namespace h1sim {

namespace {

// High byte first, as the TPKT, TPDU and request headers hold their numbers: 0x0102 goes out as 01
// 02. Bits above the low 16 are lost.
void put16(Bytes& b, unsigned v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

Bytes wrap(const Bytes& tpdu) {
  Bytes b = {3, 0};
  // The length counts the TPKT header itself: a DT with 10 data bytes is a TPDU of 13 and gives
  // 17.
  put16(b, unsigned(tpdu.size() + TPKT_HDR));
  b.reserve(b.size() + tpdu.size());
  for (uint8_t c : tpdu) b.push_back(c);
  return b;
}

// CR and CC differ here just in their code and in dst, which is 0 in a CR because the peer's
// reference is not known yet. Both TSAPs must stay within 255 characters, as their lengths go into
// one byte.
Bytes conn(uint8_t code, uint16_t dst, uint16_t src, uint8_t size_code, const std::string& calling, const std::string& called) {
  Bytes t = {0, code};
  put16(t, dst);
  put16(t, src);
  t.push_back(0);  // class 0
  if (size_code) t.insert(t.end(), {0xC0, 1, size_code});
  t.push_back(0xC1);
  t.push_back(uint8_t(calling.size()));
  t.insert(t.end(), calling.begin(), calling.end());
  t.push_back(0xC2);
  t.push_back(uint8_t(called.size()));
  t.insert(t.end(), called.begin(), called.end());
  // Known only now: the length indicator leaves out its own byte, so 7 fixed bytes without
  // parameters would give 6.
  t[0] = uint8_t(t.size() - 1);
  return wrap(t);
}

}  // namespace

Bytes cr(uint16_t src, const std::string& calling, const std::string& called, uint8_t size_code) {
  return conn(CR, 0, src, size_code, calling, called);
}

Bytes cc(uint16_t dst, uint16_t src, uint8_t size_code, const std::string& calling, const std::string& called) {
  return conn(CC, dst, src, size_code, calling, called);
}

Bytes dt(const uint8_t* data, size_t n, bool eot) {
  // The 2 covers the code and the EOT byte; the data is not counted.
  Bytes t = {2, DT, uint8_t(eot ? 0x80 : 0)};
  t.insert(t.end(), data, data + n);
  return wrap(t);
}

Bytes dr(uint16_t dst, uint16_t src, uint8_t reason) {
  Bytes t = {6, DR};
  put16(t, dst);
  put16(t, src);
  t.push_back(reason);
  return wrap(t);
}

int tpkt_length(const uint8_t* h) {
  if (h[0] != 3) return -1;
  int n = h[2] << 8 | h[3];
  // 7 is the header of 4 and the smallest TPDU, an empty DT of 3.
  return n < 7 ? -1 : n;
}

// The result is cleared first, so nothing of an earlier TPDU remains; after -1 it may be partly
// filled.
int parse_tpdu(const uint8_t* p, size_t n, Tpdu* out) {
  *out = Tpdu{};
  if (n < 2) return -1;
  size_t li = p[0];
  // Keeps the header within the n bytes, so the reads below need to check li alone.
  if (li < 2 || li + 1 > n) return -1;
  uint8_t code = p[1];
  if (code == DT) {
    if (li != 2) return -1;
    out->code = DT;
    out->eot = (p[2] & 0x80) != 0;
    out->data.assign(p + 3, p + n);
    return 0;
  }
  // The low four bits of the code are ignored.
  if ((code & 0xF0) == CR || (code & 0xF0) == CC) {
    if (li < 6) return -1;
    out->code = code & 0xF0;
    out->dst = uint16_t(p[2] << 8 | p[3]);
    out->src = uint16_t(p[4] << 8 | p[5]);
    // Parameters start after the class byte; with li = 6 there are none and the loop is skipped.
    size_t i = 7;
    while (i < li + 1) {
      if (li + 1 - i < 2) return -1;
      uint8_t c = p[i], l = p[i + 1];
      // A value may not run past the header: with li = 10, a parameter at 7 has room for 2 bytes.
      // Unknown codes are stepped over by their length.
      if (i + 2 + l > li + 1) return -1;
      const char* v = reinterpret_cast<const char*>(p + i + 2);
      if (c == 0xC0 && l == 1) out->size_code = p[i + 2];
      if (c == 0xC1) out->calling.assign(v, l);
      if (c == 0xC2) out->called.assign(v, l);
      i += 2 + l;
    }
    return 0;
  }
  if (code == DR) {
    if (li < 6) return -1;
    out->code = DR;
    out->dst = uint16_t(p[2] << 8 | p[3]);
    out->src = uint16_t(p[4] << 8 | p[5]);
    return 0;
  }
  return -1;
}

Bytes request_header(const Request& r) {
  Bytes b = {r.letter, '5', 16, 1, 3, r.op, 3, 8, r.area, r.block};
  put16(b, r.start);
  put16(b, r.count);
  b.push_back(0xFF);
  b.push_back(2);
  return b;
}

// The last two bytes are not checked, and *r is left alone on failure.
int parse_request(const uint8_t* p, size_t n, Request* r) {
  if (n < 16) return -1;
  if ((p[0] != 'S' && p[0] != '5') || p[1] != '5' || p[2] != 16 || p[3] != 1 || p[4] != 3) return -1;
  if ((p[5] != 3 && p[5] != 5) || p[6] != 3 || p[7] != 8) return -1;
  r->letter = p[0];
  r->op = p[5];
  r->area = p[8];
  r->block = p[9];
  r->start = uint16_t(p[10] << 8 | p[11]);
  r->count = uint16_t(p[12] << 8 | p[13]);
  return 0;
}

// The error number is byte 8; the zeros fill the header to 16 bytes. op goes in as given.
Bytes ack_header(uint8_t letter, uint8_t op, uint8_t error) {
  return {letter, '5', 16, 1, 3, op, 0x0F, 3, error, 0xFF, 7, 0, 0, 0, 0, 0};
}

int elem_size(uint8_t letter, int a) {
  auto in = [a](int lo, int hi) { return a >= lo && a <= hi; };
  // For 'S', unlisted areas count in bytes; for other letters the fallback is 2, so area 46 gives
  // 4 but 45 gives 2.
  if (letter == 'S') return a == 1 || in(6, 10) || a == 16 || in(120, 134) ? 2 : 1;
  if (a == 27 || in(32, 44) || a == 46 || in(48, 55) || a == 77 || in(80, 88) || in(92, 93)) return 4;
  if (in(0, 0) || in(3, 8)) return 1;
  return 2;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

bool unhex(const std::string& text, Bytes* out) {
  out->clear();
  // The high digit waiting for its partner, or -1. Blanks do not reset it, so "1 2" gives the byte
  // 0x12.
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    if (hi < 0) {
      hi = v;
    } else {
      out->push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  // A digit left without a partner makes the text invalid; empty text is valid and gives no bytes.
  return hi < 0;
}

}  // namespace h1sim
