// xti_wire.h: the bytes on the wire: TPKT (RFC 1006) around ISO 8073 class 0 TPDUs (CR, CC, DT,
// DR, and ER as received). Encoders append one whole TPKT; the decoder checks every length
// against the bytes it was given and reads nothing beyond them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { XTIW_TPKT_HDR = 4, XTIW_TPKT_VERSION = 3, XTIW_TPKT_MIN = 7, XTIW_TSAP_MAX = 32 };

// TPDU codes (high nibble of the second header byte; DT and DR are the whole byte).
enum { XTIW_CR = 0xE0, XTIW_CC = 0xD0, XTIW_DR = 0x80, XTIW_DT = 0xF0, XTIW_ER = 0x70 };

// Parameter codes of CR and CC.
enum { XTIW_P_TPDU_SIZE = 0xC0, XTIW_P_CALLING = 0xC1, XTIW_P_CALLED = 0xC2 };

// TPDU size codes: 2^code bytes, 128 (7) to 8192 (13); 128 when a CR names none.
enum { XTIW_SIZE_MIN = 7, XTIW_SIZE_MAX = 13, XTIW_SIZE_DEFAULT = 7 };

// Disconnect reasons we send.
enum {
  XTIW_R_UNSPECIFIED = 0x00,
  XTIW_R_NOT_ATTACHED = 0x02,  // no listener on the called TSAP
  XTIW_R_NORMAL = 0x80,        // refused or ended by the transport user
  XTIW_R_NEGOTIATION = 0x82,   // a class other than 0 asked for
  XTIW_R_PROTOCOL = 0x85,
  XTIW_R_LENGTH = 0x8A,        // header or parameter length invalid
};

// Decoder results.
enum {
  XTIW_OK = 0,
  XTIW_E_SHORT = -1,     // a header or parameter runs past the TPDU
  XTIW_E_LENGTH = -2,    // a length that is not allowed (LI, parameter, TSAP, TPDU size)
  XTIW_E_CLASS = -3,     // class other than 0
  XTIW_E_TYPE = -4,      // a TPDU class 0 does not have
  XTIW_E_FORMAT = -5,    // a field with a value not allowed
};

struct XTIW_TSAP {
  uint8_t len;
  uint8_t b[XTIW_TSAP_MAX];
};

// CR and CC.
struct XTIW_CONN {
  uint16_t dst_ref;
  uint16_t src_ref;
  uint8_t class_opt;  // class in the high nibble
  uint8_t size_code;  // 0 when the TPDU carries no size
  bool has_calling, has_called;
  XTIW_TSAP calling, called;
};

struct XTIW_TPDU {
  int type;  // XTIW_CR, XTIW_CC, XTIW_DR, XTIW_DT, XTIW_ER
  XTIW_CONN conn;
  uint16_t dst_ref, src_ref;  // DR, ER (dst only)
  uint8_t reason;             // DR reason, ER cause
  bool eot;                   // DT
  const uint8_t* data;        // DT user data, inside the decoded bytes
  size_t data_len;
};

// The TPKT length in a 4-byte header: 7 to 65535, or -1 for a wrong version or a length below 7.
int xtiw_tpkt_length(const uint8_t* hdr);

void xtiw_put_cr(std::vector<uint8_t>& out, const XTIW_CONN& cr);
void xtiw_put_cc(std::vector<uint8_t>& out, const XTIW_CONN& cc);
void xtiw_put_dr(std::vector<uint8_t>& out, uint16_t dst_ref, uint16_t src_ref, uint8_t reason);
void xtiw_put_dt(std::vector<uint8_t>& out, const uint8_t* data, size_t n, bool eot);

// Decodes one TPDU (the bytes after the TPKT header). XTIW_OK or a negative code.
int xtiw_parse(const uint8_t* tpdu, size_t n, XTIW_TPDU* out);

// The DR reason that answers a CR the decoder refused.
uint8_t xtiw_refusal_reason(int parse_result);
