// h1link.h: the H1 driver's ISO transport link and its FETCH/WRITE frames. A device (H1_DEVICE)
// talks to its PLC on three transport connections, one per function: 0 reads (fetch), 1 writes,
// 2 receives what the PLC sends on its own (given by the listener). This layer opens, binds,
// connects, listens, accepts, rejects and ends those connections, sends request frames and
// takes their answers, and receives the PLC's own frames.
//
// Results: 0 success; below 100 a connection error (the caller drops the connection); 100 and
// up a protocol error (the connection stands). A received frame that cannot be right leaves the
// stream out of step: its 2xx code is returned and the connection is already closed here (the
// function's state is then "not connected", so the next request connects again).
#pragma once

#include <cstdint>

#include "kvdrv.h"
#include "kvxti.h"

enum {
  H1_FUNCS = 3,
  H1_F_READ = 0,
  H1_F_WRITE = 1,
  H1_F_RECV = 2,
  H1_BUF_SIZE = 4120,  // a function's transfer buffer: frame header and data
  H1_HDR = 16,         // the FETCH/WRITE header
  H1_ADDR_SIZE = 52,   // a transport address record
  H1_TSAP_FIELD = 10,  // a TSAP in the configuration
  H1_TSAP_MAX = 32,    // a remote TSAP the stack takes
};

// Connection states of a function.
enum { H1_ST_CONNECTED = 0, H1_ST_LOST = 1, H1_ST_CLOSED = 0xFF };

// Connection modes.
enum { H1_MODE_KEPT = 2, H1_MODE_PER_REQUEST = 4 };

// Header op codes.
enum { H1_OP_WRITE = 3, H1_OP_WRITE_ACK = 4, H1_OP_FETCH = 5, H1_OP_FETCH_ACK = 6 };

// Result codes of this layer.
enum {
  H1_E_NOPROVIDER = 1,    // a device without MAC whose type has no transport provider; missing argument
  H1_E_TIMEOUT = 40,      // no (whole) answer within the answer limit
  H1_E_SYSTEM = 41,       // an operating-system error of the transport (its errno is logged)
  H1_E_UNKNOWN = 42,      // the transport failed without saying why
  H1_E_NOTOPEN = 43,      // the function has no open connection
  H1_E_STALE = 44,        // data waited on the connection before a request: it was dropped with it
  H1_E_FOLLOWED = 45,     // data no request asked for followed an answer (not the connection's first):
                          // either may be a late copy; the connection was dropped, the answer is in
                          // the transfer for the caller to judge
  H1_E_ENCODE = 202,      // data-type code that cannot be encoded
  H1_E_AREA = 203,        // area code not accepted in a received frame
  H1_E_SHORT = 204,       // answer shorter than the header
  H1_E_FRAME = 205,       // header not valid, a frame too short, too long or of the wrong op code
  H1_E_REQUEST = 206,     // a request that cannot be framed (element size 0, too large, start 0 with bit 10)
  H1_E_NOTSDU = 207,      // a connection without TSDU support
  H1_E_UNITS = 208,       // a received frame that would give a data set a part of an element
  H1_E_NOACK = 209,       // a fetch on a device without acknowledgement
  H1_E_PLC = 300,         // + the PLC's error number
  H1_E_RESOURCES = 1450,  // no system resources (connects pause and try once more)
};

constexpr uint32_t H1_ANSWER_LIMIT_S = 10;   // seconds an answer may take
constexpr uint32_t H1_RESOURCE_PAUSE_S = 5;  // pause before the second connect
constexpr uint16_t H1_W0_START_LESS1 = 0x400;  // word0 bit 10: the PLC counts from 1

// The station: the local TSAP of every local endpoint, and the task record whose log the
// link writes.
struct H1_STATION {
  char tsap[H1_TSAP_FIELD] = {};
  uint8_t tsap_len = 0;  // characters before the first NUL, at most 10
  DL_TASK* log = nullptr;
};

// Where encoded writes go.
struct H1_CTRL_AREA {
  uint8_t area = 0;
  uint16_t block = 0;
  uint16_t start = 0;
  uint16_t length = 0;
  uint8_t elem_size = 0;
  uint8_t flag = 0;
};

// One PLC. Created zero-filled by the loader; build_device gives it its buffers and closed
// endpoints, free_device takes them back. The listener record has the same form (its
// function-2 endpoint listens).
struct H1_DEVICE {
  char name[18];
  uint8_t dev_type;                       // 0 to 5
  char mac[14];                           // 12 hex digits, or ""
  char ip[16];                            // dotted address, or ""
  char tsap[H1_FUNCS][H1_TSAP_FIELD];     // remote TSAP per function
  uint8_t tsap_len[H1_FUNCS];
  uint16_t mode[H1_FUNCS];                // H1_MODE_*
  int32_t ep[H1_FUNCS];                   // transport endpoint, -1 closed (read and written atomically)
  uint8_t no_ack[H1_FUNCS];               // 1: without acknowledgement
  int32_t tsdu[H1_FUNCS];                 // transfer unit of the function's connection
  uint8_t* buf[H1_FUNCS];                 // transfer buffers
  int32_t buf_size[H1_FUNCS];
  void** datasets;                        // the device layer's data-set records
  int32_t n_datasets;
  H1_CTRL_AREA ctrl;
  uint32_t status_tag;
  uint8_t disable[H1_FUNCS];
  uint16_t last_error[H1_FUNCS];
  uint8_t state[H1_FUNCS];                // H1_ST_*
  uint8_t accepting;                      // set by the listener while it replaces function 2
  void* conn_sem;                         // the device layer's semaphores
  void* recv_sem;
  uint32_t answers[H1_FUNCS];             // answers taken on the function's connection since its connect
};

// What a request asks of the PLC (fetch and write fill the op code).
struct H1_PARAMS {
  uint8_t op = 0;           // H1_OP_FETCH or H1_OP_WRITE
  uint8_t area = 0;         // area code (0x78 and up carry the block's high part)
  uint8_t block = 0;        // data block, low 8 bits
  uint16_t start = 0;       // start address in elements
  uint16_t count = 0;       // elements
  uint8_t elem_size = 0;    // 1, 2, 4 or 8
  uint16_t word0 = 0;       // the request head's word0 (bit 10: one less on the wire)
  const uint8_t* data = nullptr;  // an encoded write's value
  uint32_t data_len = 0;
};

// What came back: the data of a fetch answer (inside the function's buffer).
struct H1_TRANSFER {
  uint8_t* data = nullptr;
  int32_t len = 0;
  uint16_t count = 0;
};

// A received frame, as the receive path matches it against the data sets.
struct H1_MATCH {
  uint8_t area = 0;
  uint8_t block = 0;
  uint32_t start = 0;
  uint16_t count = 0;
  uint8_t elem_size = 0;
  uint8_t byte_swap = 0;
  uint8_t bit_order = 0;
  uint8_t start_base = 0;
  uint8_t bit_base = 0;
  const uint8_t* data = nullptr;  // the frame's data, inside function 2's buffer
  uint32_t data_len = 0;
};

// A connection indication and the room the stack fills.
struct H1_CALL {
  t_call call;
  char addr[H1_ADDR_SIZE];
  char opt[255];
  char udata[52];
};
void h1_call_init(H1_CALL* c);

// The caller of an indication, its address checked and taken apart.
struct H1_CALLER {
  uint8_t net_len = 0;
  uint8_t net[20] = {};
  uint8_t has_mac = 0;
  uint8_t mac[6] = {};            // from an NSAP 49 80 00 <MAC> FE
  uint8_t has_ip = 0;
  uint8_t ip[4] = {};             // a 4-byte network address
  uint8_t tsap_len = 0;           // as received (may exceed the field: it then matches nothing)
  char tsap[H1_TSAP_FIELD + 1] = {};  // at most the field, terminated
};

// ---- the link (h1_link.cpp, h1_conn.cpp) ----

int h1init(const H1_STATION* station);
int build_device(H1_DEVICE* dev);
void free_device(H1_DEVICE* dev);
int h1_connect(H1_DEVICE* dev, int f);
int H1Listen(H1_DEVICE* listener, H1_CALLER* caller, H1_CALL* call);
int h1accept(H1_DEVICE* listener, H1_DEVICE* dev, H1_CALL* call);
int h1reject(H1_DEVICE* listener, H1_CALL* call);
int h1disconnect(H1_DEVICE* dev, int f);
void h1unblock(H1_DEVICE* dev, int f);
void safe_close(H1_DEVICE* dev, int f);
int h1rdwr(H1_DEVICE* dev, const H1_PARAMS* p, H1_TRANSFER* t);
int h1throw(H1_DEVICE* dev, const H1_PARAMS* p, H1_TRANSFER* t);

// The calling thread's transport failure as a result code: the XTI error; for a system error
// one below 100 (1450 for exhausted resources); never 0.
int h1_last_error();
// The answer limit in milliseconds (10 s, scaled by KVDRV_SECOND_MS).
uint32_t h1_answer_limit_ms();

// Address records: the local one (no network address, the station's TSAP) and the remote one
// of a function (NSAP 49 80 00 <MAC> FE, or the 4-byte IP of a device without MAC). Their
// total length, or -1 when the device has no usable address.
int h1_bind_address(uint8_t out[H1_ADDR_SIZE]);
int h1_call_address(const H1_DEVICE* dev, int f, uint8_t out[H1_ADDR_SIZE]);
// The transport provider of a device, or null (its type has none).
const char* h1_provider(const H1_DEVICE* dev);
// Checks and takes apart a received address record: 0, or -1 when its lengths do not fit.
int h1_parse_caller(const uint8_t* rec, unsigned len, H1_CALLER* out);

// ---- frames (h1_frame.cpp) ----

// Builds the request header of p in out (16 bytes): 0, or 206 (start 0 with bit 10 set).
int h1_build_header(const H1_DEVICE* dev, const H1_PARAMS* p, uint8_t out[H1_HDR]);
int check_answer(const uint8_t* header);
int build_rapd_request(H1_DEVICE* dev, H1_PARAMS* p, uint16_t code);
int fetch(H1_DEVICE* dev, H1_PARAMS* p, H1_TRANSFER* t);
int write(H1_DEVICE* dev, H1_PARAMS* p, H1_TRANSFER* t);
int h1receive(H1_DEVICE* dev, H1_MATCH* m);
// Parses a received header: 0 or 203. `data_bytes` is what arrived behind the header.
int h1_parse_received(const uint8_t* header, uint32_t data_bytes, H1_MATCH* m);
// The 16 bytes the driver answers a received frame with.
extern const uint8_t H1_RECEIVE_ACK[H1_HDR];

// Element size of an area code in the '5' header variant (device type 2), shared by the loader
// and the receive path: 1, 2 or 4, or 0 when the code has none.
int h1_type2_elem_size(int area);
