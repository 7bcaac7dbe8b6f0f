// The datagram header of the PLC network layer and the datagram calls built on it.
#include <cstdio>
#include <cstring>

#include "qpdtgr.h"
#include "qpnet.h"

namespace {

// Values go least significant byte first whatever the host's byte order, so 0x1234 is stored as 34
// 12.
void put16(uint8_t* b, uint16_t v) { b[0] = uint8_t(v); b[1] = uint8_t(v >> 8); }
void put32(uint8_t* b, uint32_t v) { for (int i = 0; i < 4; i++) b[i] = uint8_t(v >> (8 * i)); }
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t get32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

// Checks nothing: b needs room for the whole header. The frame behind it stays untouched, which
// lets net_sendrcv encode again over a built datagram just to change the id.
void qp_hdr_encode(const QP_HDR& h, uint8_t* b) {
  put16(b, QP_MAGIC);
  b[2] = QP_VERSION;
  b[3] = h.kind;
  put32(b + 4, h.tid);
  std::memcpy(b + 8, h.dst, QP_ADR_SIZE);
  std::memcpy(b + 14, h.src, QP_ADR_SIZE);
  put16(b + 20, h.len);
}

int qp_hdr_decode(const uint8_t* b, size_t n, QP_HDR* h) {
  // The length comes first: the reads at fixed offsets and the subtraction further down rely on n
  // covering the header.
  if (!b || n < size_t(QP_HDR_SIZE) || n > size_t(NET_BUF_SIZE)) return -1;
  if (get16(b) != QP_MAGIC || b[2] != QP_VERSION) return -1;
  if (b[3] < QP_KIND_REQUEST || b[3] > QP_KIND_PROBE_ANSWER) return -1;
  QP_HDR x;
  x.kind = b[3];
  x.tid = get32(b + 4);
  std::memcpy(x.dst, b + 8, QP_ADR_SIZE);
  std::memcpy(x.src, b + 14, QP_ADR_SIZE);
  x.len = get16(b + 20);
  // The frame must fill the rest exactly: a short datagram or trailing bytes mean damage.
  if (size_t(x.len) != n - size_t(QP_HDR_SIZE)) return -1;
  *h = x;
  return 0;
}

// Parses into a local array, so adr keeps its old content on failure. "1.2.0.1.0.0" gives {1, 2,
// 0, 1, 0, 0}.
int qp_adr_parse(const char* text, uint8_t adr[QP_ADR_SIZE]) {
  if (!text) return -1;
  uint8_t out[QP_ADR_SIZE];
  const char* p = text;
  for (int i = 0; i < QP_ADR_SIZE; i++) {
    if (*p < '0' || *p > '9') return -1;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + unsigned(*p++ - '0');
      // Tested after each digit, so v cannot overflow on a long run: "256" fails at its third
      // digit, "0001" at its fourth.
      if (++digits > 3 || v > 255) return -1;
    }
    out[i] = uint8_t(v);
    if (i < QP_ADR_SIZE - 1) {
      if (*p != '.') return -1;
      p++;
    }
  }
  if (*p) return -1;
  std::memcpy(adr, out, QP_ADR_SIZE);
  return 0;
}

// Zeroing also clears dst_set, so dtgr5_build refuses the address until dtgr5_init_adr has
// succeeded.
void dtgr5_init_def_adr(DTGR_ADR* adr) {
  if (!adr) return;
  std::memset(adr, 0, sizeof *adr);
}

// local must point to a whole NET_LOCAL, as net_localinfo fills it; copying it out avoids any
// demand on its alignment.
void dtgr5_init_srce_adr(DTGR_ADR* adr, const void* local) {
  if (!adr || !local) return;
  NET_LOCAL l;
  std::memcpy(&l, local, sizeof l);
  std::memcpy(adr->src, l.adr, QP_ADR_SIZE);
}

int dtgr5_init_adr(DTGR_ADR* adr, const char* text) {
  if (!adr) return -1;
  if (qp_adr_parse(text, adr->dst) < 0) {
    // dst still holds the previous station here; clearing the flag keeps a later build from
    // addressing it.
    adr->dst_set = 0;
    return -1;
  }
  adr->dst_set = 1;
  return 0;
}

// Returns the total length to pass to net_sendrcv, which puts in the transaction id.
int dtgr5_build(void* buf, int size, const DTGR_ADR* adr, const void* frame, int len) {
  if (!buf || !adr || !adr->dst_set || len < 0 || (len > 0 && !frame)) return -1;
  if (size < QP_HDR_SIZE || len > size - QP_HDR_SIZE || len > NET_BUF_SIZE - QP_HDR_SIZE) return -1;
  QP_HDR h;
  h.kind = QP_KIND_REQUEST;
  std::memcpy(h.dst, adr->dst, QP_ADR_SIZE);
  std::memcpy(h.src, adr->src, QP_ADR_SIZE);
  h.len = uint16_t(len);
  uint8_t* b = static_cast<uint8_t*>(buf);
  // The frame moves before the header is written, and with memmove, because it may already lie
  // inside buf.
  if (len) std::memmove(b + QP_HDR_SIZE, frame, size_t(len));
  qp_hdr_encode(h, b);
  return QP_HDR_SIZE + len;
}

namespace {

// The result points into buf, so it lives only as long as buf does. A wrong kind or an empty frame
// gives null with *flen 0.
uint8_t* frame_of(void* buf, int len, int* flen, uint8_t kind) {
  if (flen) *flen = 0;
  QP_HDR h;
  if (!buf || len < 0 || qp_hdr_decode(static_cast<uint8_t*>(buf), size_t(len), &h) < 0) return nullptr;
  if (h.kind != kind || h.len == 0) return nullptr;
  if (flen) *flen = h.len;
  return static_cast<uint8_t*>(buf) + QP_HDR_SIZE;
}

// Address numbers are 0 to 255, so -1 is unmistakably a failure.
int sender(const void* buf, int len, int i) {
  QP_HDR h;
  if (!buf || len < 0 || qp_hdr_decode(static_cast<const uint8_t*>(buf), size_t(len), &h) < 0) return -1;
  return h.src[i];
}

}  // namespace

uint8_t* dtgr5_extract(void* buf, int len, int* flen) { return frame_of(buf, len, flen, QP_KIND_REPLY); }
uint8_t* dtgr_req_adr(void* buf, int len, int* flen) { return frame_of(buf, len, flen, QP_KIND_UNSOL); }

int dtgr_sender_net(const void* buf, int len) { return sender(buf, len, 0); }
int dtgr_sender_station(const void* buf, int len) { return sender(buf, len, 1); }
int dtgr_sender_port(const void* buf, int len) { return sender(buf, len, 2); }
int dtgr_sender_module(const void* buf, int len) { return sender(buf, len, 3); }
int dtgr_sender_channel(const void* buf, int len) { return sender(buf, len, 4); }
