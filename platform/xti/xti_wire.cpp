// xti_wire.cpp: encoding and checked decoding of TPKT and ISO 8073 class 0 TPDUs.
#include "xti_wire.h"

#include <cstring>

namespace {

// High byte first, as the wire wants it: 0x1234 goes out as 12 34. get16 is the reverse.
void put16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}

uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Starts a TPKT; the length is filled in by end_tpkt.
size_t begin_tpkt(std::vector<uint8_t>& o) {
  // An index rather than a pointer, since later appends may move the buffer. Starting at the
  // current end lets t_snd pack several TPKTs into one buffer.
  size_t at = o.size();
  o.insert(o.end(), {XTIW_TPKT_VERSION, 0, 0, 0});
  return at;
}

// The length covers the four header bytes as well and has only 16 bits, so a TPKT must stay within
// 65535 bytes.
void end_tpkt(std::vector<uint8_t>& o, size_t at) {
  size_t len = o.size() - at;
  o[at + 2] = uint8_t(len >> 8);
  o[at + 3] = uint8_t(len);
}

void put_tsap(std::vector<uint8_t>& o, uint8_t code, const XTIW_TSAP& t) {
  // A longer TSAP is cut to the maximum without an error.
  uint8_t n = t.len > uint8_t(XTIW_TSAP_MAX) ? uint8_t(XTIW_TSAP_MAX) : t.len;
  o.push_back(code);
  o.push_back(n);
  o.insert(o.end(), t.b, t.b + n);
}

// CR and CC share their layout: LI, code, DST-REF, SRC-REF, class, parameters.
void put_conn(std::vector<uint8_t>& o, uint8_t code, const XTIW_CONN& c) {
  size_t at = begin_tpkt(o);
  size_t li = o.size();
  o.push_back(0);
  o.push_back(code);
  put16(o, c.dst_ref);
  put16(o, c.src_ref);
  o.push_back(c.class_opt);
  if (c.size_code) o.insert(o.end(), {XTIW_P_TPDU_SIZE, 1, c.size_code});
  if (c.has_calling) put_tsap(o, XTIW_P_CALLING, c.calling);
  if (c.has_called) put_tsap(o, XTIW_P_CALLED, c.called);
  // LI does not count itself. Without parameters it is 6 (code, two references, class); a TPDU
  // size parameter adds 3 and makes it 9.
  o[li] = uint8_t(o.size() - li - 1);
  end_tpkt(o, at);
}

int parse_conn(const uint8_t* p, size_t li, XTIW_CONN* c) {
  // With LI at least 6, the fixed bytes up to p[6] lie inside the header that xtiw_parse has
  // checked against n.
  if (li < 6) return XTIW_E_LENGTH;
  c->dst_ref = get16(p + 2);
  c->src_ref = get16(p + 4);
  c->class_opt = p[6];
  // The class is in the upper four bits; the option bits below are not checked.
  if ((c->class_opt >> 4) != 0) return XTIW_E_CLASS;
  // Parameters lie between the fixed part and the end of the header (li + 1).
  size_t i = 7, end = li + 1;
  while (i < end) {
    if (end - i < 2) return XTIW_E_SHORT;
    uint8_t code = p[i], len = p[i + 1];
    // Compared with the room left after code and length. That subtraction cannot wrap, as at least
    // two bytes remain here.
    if (len > end - i - 2) return XTIW_E_SHORT;
    const uint8_t* v = p + i + 2;
    switch (code) {
      case XTIW_P_TPDU_SIZE:
        if (len != 1) return XTIW_E_LENGTH;
        if (v[0] < XTIW_SIZE_MIN || v[0] > XTIW_SIZE_MAX) return XTIW_E_FORMAT;
        c->size_code = v[0];
        break;
      case XTIW_P_CALLING:
      case XTIW_P_CALLED: {
        if (len > XTIW_TSAP_MAX) return XTIW_E_LENGTH;
        // One branch serves both TSAPs. If a parameter is repeated, the later one replaces the
        // earlier.
        XTIW_TSAP& t = code == XTIW_P_CALLING ? c->calling : c->called;
        (code == XTIW_P_CALLING ? c->has_calling : c->has_called) = true;
        t.len = len;
        std::memcpy(t.b, v, len);
        break;
      }
      default:  // parameters class 0 does not use are ignored, as the standard asks
        break;
    }
    i += 2 + size_t(len);
  }
  return XTIW_OK;
}

}  // namespace

// Needs four readable bytes; the second is not looked at. Length bytes 01 04 give 260, header
// included.
int xtiw_tpkt_length(const uint8_t* hdr) {
  if (hdr[0] != XTIW_TPKT_VERSION) return -1;
  int len = (hdr[2] << 8) | hdr[3];
  return len < XTIW_TPKT_MIN ? -1 : len;
}

void xtiw_put_cr(std::vector<uint8_t>& out, const XTIW_CONN& cr) { put_conn(out, XTIW_CR, cr); }
void xtiw_put_cc(std::vector<uint8_t>& out, const XTIW_CONN& cc) { put_conn(out, XTIW_CC, cc); }

void xtiw_put_dr(std::vector<uint8_t>& out, uint16_t dst_ref, uint16_t src_ref, uint8_t reason) {
  size_t at = begin_tpkt(out);
  // LI 6 covers the code, both references and the reason.
  out.insert(out.end(), {6, XTIW_DR});
  put16(out, dst_ref);
  put16(out, src_ref);
  out.push_back(reason);
  end_tpkt(out, at);
}

// Adds 7 bytes to the data, 4 of TPKT header and 3 of DT header, so 10 bytes of data make a
// 17-byte TPKT. The caller keeps n within the negotiated size.
void xtiw_put_dt(std::vector<uint8_t>& out, const uint8_t* data, size_t n, bool eot) {
  size_t at = begin_tpkt(out);
  out.insert(out.end(), {2, XTIW_DT, uint8_t(eot ? 0x80 : 0x00)});
  if (n) out.insert(out.end(), data, data + n);
  end_tpkt(out, at);
}

// p starts after the TPKT header. For a DT, out->data points into p, so the data must be used or
// copied before that buffer is reused, as pump does. On an error, out may be partly filled.
int xtiw_parse(const uint8_t* p, size_t n, XTIW_TPDU* out) {
  *out = XTIW_TPDU{};
  if (n < 2) return XTIW_E_SHORT;
  size_t li = p[0];
  if (li == 255 || li < 1) return XTIW_E_LENGTH;
  // From here the whole header lies within n, so each case needs to check only LI before reading
  // its fixed fields.
  if (li + 1 > n) return XTIW_E_SHORT;
  uint8_t code = p[1];
  // CR and CC may carry a credit value in the low four bits, so they are matched without them; the
  // other types must match the whole code.
  switch (code & 0xF0) {
    case XTIW_CR:
    case XTIW_CC: {
      out->type = code & 0xF0;
      int rc = parse_conn(p, li, &out->conn);
      if (rc) return rc;
      // Class 0 carries no user data in CR or CC.
      return li + 1 == n ? XTIW_OK : XTIW_E_FORMAT;
    }
    case XTIW_DT:
      if (code != XTIW_DT) return XTIW_E_TYPE;
      // LI 2 also means n is at least 3, so n - 3 cannot wrap. It may be 0: a DT without data is
      // valid and can end a TSDU.
      if (li != 2) return XTIW_E_LENGTH;
      out->type = XTIW_DT;
      out->eot = (p[2] & 0x80) != 0;
      out->data = p + 3;
      out->data_len = n - 3;
      return XTIW_OK;
    case XTIW_DR:
      if (code != XTIW_DR) return XTIW_E_TYPE;
      // Bytes after the header are allowed in a DR and ignored.
      if (li < 6) return XTIW_E_LENGTH;
      out->type = XTIW_DR;
      out->dst_ref = get16(p + 2);
      out->src_ref = get16(p + 4);
      out->reason = p[6];
      return XTIW_OK;
    case XTIW_ER:
      if (code != XTIW_ER) return XTIW_E_TYPE;
      if (li < 4) return XTIW_E_LENGTH;
      out->type = XTIW_ER;
      out->dst_ref = get16(p + 2);
      out->reason = p[4];
      return XTIW_OK;
    default:
      return XTIW_E_TYPE;
  }
}

// Maps a parse error to the reason code a DR carries; errors of format or type fall to the general
// protocol reason.
uint8_t xtiw_refusal_reason(int parse_result) {
  switch (parse_result) {
    case XTIW_E_SHORT:
    case XTIW_E_LENGTH:
      return XTIW_R_LENGTH;
    case XTIW_E_CLASS:
      return XTIW_R_NEGOTIATION;
    default:
      return XTIW_R_PROTOCOL;
  }
}
