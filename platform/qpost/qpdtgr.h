// qpdtgr.h: datagrams and address records of the PLC network. A datagram is our header and a
// frame:
//
//   offset 0  u16 magic 0x5051 ("QP")    4  u32 transaction id (0 for an unsolicited frame)
//          2  u8  version 1               8  u8[6] destination address
//          3  u8  kind (QP_KIND_*)       14  u8[6] source address
//                                        20  u16 frame length, then the frame
//
// All numbers little-endian. An address is six numbers: network, station, gate, module, channel
// and a sixth one, written "n.s.g.m.c.x".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t QP_MAGIC = 0x5051;
constexpr uint8_t QP_VERSION = 1;
constexpr int QP_HDR_SIZE = 22;
constexpr int QP_ADR_SIZE = 6;

enum : uint8_t {
  QP_KIND_REQUEST = 1,  // a request; the station answers with a reply of the same transaction id
  QP_KIND_REPLY = 2,
  QP_KIND_UNSOL = 3,    // a frame a station sends on its own
  QP_KIND_PROBE = 4,    // is the network there? (net_localinfo asks the link station)
  QP_KIND_PROBE_ANSWER = 5,
};

struct QP_HDR {
  uint8_t kind = 0;
  uint32_t tid = 0;
  uint8_t dst[QP_ADR_SIZE] = {};
  uint8_t src[QP_ADR_SIZE] = {};
  uint16_t len = 0;
};

// Writes the header into b (QP_HDR_SIZE bytes).
void qp_hdr_encode(const QP_HDR& h, uint8_t* b);
// Reads a datagram of n bytes: 0 when it is one of ours with a frame that fits exactly, else -1.
int qp_hdr_decode(const uint8_t* b, size_t n, QP_HDR* h);
// "n.s.g.m.c.x" -> six numbers (each 0..255); 0, or -1 on any other text.
int qp_adr_parse(const char* text, uint8_t adr[QP_ADR_SIZE]);

// Address record (64 bytes) of the datagram calls.
#pragma pack(push, 1)
struct DTGR_ADR {
  uint16_t kind;        // 17: a destination of six numbers (set by the caller)
  uint8_t dst[QP_ADR_SIZE];
  uint8_t src[QP_ADR_SIZE];
  uint8_t dst_set;      // 1 once dtgr5_init_adr took a valid text
  uint8_t reserved[64 - 15];
};
#pragma pack(pop)
static_assert(sizeof(DTGR_ADR) == 64);
constexpr uint16_t DTGR_ADR_KIND = 17;

// The default record: no destination, no source.
void dtgr5_init_def_adr(DTGR_ADR* adr);
// The source: a socket's local address (the NET_LOCAL of net_localinfo, 40 bytes).
void dtgr5_init_srce_adr(DTGR_ADR* adr, const void* local);
// The destination from "n.s.g.m.c.x". 0, -1 for a bad text (the record keeps no destination).
int dtgr5_init_adr(DTGR_ADR* adr, const char* text);
// Wraps frame (len bytes) into a request datagram in buf (size bytes): its length, or -1 when the
// record has no destination or the datagram does not fit.
int dtgr5_build(void* buf, int size, const DTGR_ADR* adr, const void* frame, int len);
// The frame of a received reply datagram of len bytes, with its length in *flen; 0 when there is
// none (not a reply of ours, or no frame).
uint8_t* dtgr5_extract(void* buf, int len, int* flen);

// The sender of a received datagram (an unsolicited frame or a reply): its address numbers, or -1
// when buf is not a datagram of ours. The gate is the sender's port.
int dtgr_sender_net(const void* buf, int len);
int dtgr_sender_station(const void* buf, int len);
int dtgr_sender_port(const void* buf, int len);
int dtgr_sender_module(const void* buf, int len);
int dtgr_sender_channel(const void* buf, int len);
// The frame of a received unsolicited datagram and its length in *flen; 0 when there is none.
uint8_t* dtgr_req_adr(void* buf, int len, int* flen);
