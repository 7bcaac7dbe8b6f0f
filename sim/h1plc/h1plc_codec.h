// h1plc_codec.h: the simulated H1 PLC's own reading of the wire, kept apart from the driver's
// so that the two can be checked against the same frames: RFC 1006 (TPKT around ISO 8073
// class 0 CR, CC, DT and DR) and the FETCH/WRITE headers with their element sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace h1sim {

using Bytes = std::vector<uint8_t>;

enum { TPKT_HDR = 4, CR = 0xE0, CC = 0xD0, DT = 0xF0, DR = 0x80 };

struct Tpdu {
  int code = 0;  // CR, CC, DT, DR
  uint16_t dst = 0, src = 0;
  uint8_t size_code = 0;  // CR, CC: 0 when absent
  std::string calling, called;
  bool eot = false;  // DT
  Bytes data;        // DT
};

Bytes cr(uint16_t src, const std::string& calling, const std::string& called, uint8_t size_code);
Bytes cc(uint16_t dst, uint16_t src, uint8_t size_code, const std::string& calling, const std::string& called);
Bytes dt(const uint8_t* data, size_t n, bool eot);
Bytes dr(uint16_t dst, uint16_t src, uint8_t reason);
// The length of a TPKT from its 4-byte header, or -1 when it is not one.
int tpkt_length(const uint8_t* h);
// One TPDU (the bytes after the TPKT header): 0, or -1 when it does not hold together.
int parse_tpdu(const uint8_t* p, size_t n, Tpdu* out);

// A FETCH/WRITE request header.
struct Request {
  uint8_t letter = 'S';  // 'S', or '5' for the second header variant
  uint8_t op = 0;        // 5 fetch, 3 write
  uint8_t area = 0, block = 0;
  uint16_t start = 0, count = 0;
};
Bytes request_header(const Request& r);
// 0, or -1 when the 16 bytes are not a request header.
int parse_request(const uint8_t* p, size_t n, Request* r);
// The PLC's acknowledgement: op 4 (write) or 6 (fetch) and its error number.
Bytes ack_header(uint8_t letter, uint8_t op, uint8_t error);
// The element size the PLC gives an area in a fetch answer: 1, 2 or 4.
int elem_size(uint8_t letter, int area);

std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
// Hex digits (blanks allowed) into bytes: false when they are not.
bool unhex(const std::string& text, Bytes* out);

}  // namespace h1sim
