// netlib.h: the network-control-block calls of the Modbus Plus driver, carried over Modbus TCP
// (data-master paths are clients, data-slave paths servers) and UDP (global data). The peers of
// every path, adapter and node come from a text map (README.md beside this header).
//
// Nothing here blocks: a connect is started and finished by later calls, a send is queued, a
// receive answers 5 until a reply is in. Every call is safe to make from one thread at a time per
// process (the library takes its own lock).
#pragma once

#include <cstddef>
#include <cstdint>

// Return codes of the calls and of the handle's return-code byte. Every failure is below 100, so
// the driver treats each one as a lost connection and opens its path again.
enum {
  NCB_RC_OK = 0,
  NCB_RC_BAD_ARG = 1,        // null buffer, length or room out of range
  NCB_RC_NO_ROUTE = 2,       // the path text is malformed or the map has no peer for it
  NCB_RC_NO_ADAPTER = 3,     // the map has no such adapter
  NCB_RC_BUSY = 4,           // a request is already outstanding on this master path
  NCB_RC_PENDING = 5,        // no reply (or request) yet: call again
  NCB_RC_TIMEOUT = 6,        // the reply (or global data) did not come in time
  NCB_RC_REFUSED = 7,        // the peer refused the connection
  NCB_RC_CONNECT_FAILED = 8, // the connection could not be made (other than refused)
  NCB_RC_LOST = 9,           // the connection was lost (also: the client of a slave request left)
  NCB_RC_NO_ROOM = 10,       // the frame does not fit into the room the caller gave
  NCB_RC_WRONG_PATH = 11,    // the call does not apply to this kind of path
  NCB_RC_NO_REQUEST = 12,    // a slave path has no taken request to answer
  NCB_RC_NO_RESOURCES = 13,  // no socket, no free handle
  NCB_RC_NO_HANDLE = 14,     // not a handle of ours (or closed)
  NCB_RC_TOO_LONG = 15,      // a frame over 254 bytes, global data over 32 words
  NCB_RC_BAD_MAP = 16,       // the map file cannot be read or has a bad line
  NCB_RC_ADDR_IN_USE = 17,   // a slave or global-data address cannot be bound
  NCB_RC_BAD_REPLY = 18,     // a reply to our request that breaks the Modbus rules
};

// A path handle. The library owns the block; the driver reads the return code of the last
// operation at byte 1 and may set it (it writes 5 before a waited receive), and finds the length
// of the last frame received at bytes 2-3.
struct NCB {
  uint8_t ncb_kind;     // 'M' data master, 'S' data slave, 0 closed
  uint8_t ncb_retcode;  // return code of the last operation on this handle
  uint16_t ncb_length;  // bytes of the last frame ncb_receive copied
  uint16_t ncb_slot;    // index in the handle table (internal)
  uint16_t ncb_gen;     // generation of the slot (internal)
  uint32_t ncb_reserved[6];
};
static_assert(offsetof(NCB, ncb_retcode) == 1, "the driver reads the return code at byte 1");
static_assert(sizeof(NCB) == 32, "NCB block layout");

// The adapter status block the driver passes to ncb_status: 64 zeroed bytes and a pointer to the
// driver's status area (a pointer-sized field, so that it holds on 64-bit hosts).
struct NCB_STATUS_BLOCK {
  uint8_t sb_command;
  uint8_t sb_retcode;
  uint8_t sb_lana;
  uint8_t sb_reserved0[5];
  void* sb_area;  // NCB_STATUS_AREA to fill
  uint8_t sb_reserved[48];
};
static_assert(sizeof(NCB_STATUS_BLOCK) == 64, "status block is 64 bytes");

// The status area ncb_status fills (16 bytes, little-endian words).
#define NCB_STATUS_SIGNATURE 0x55AA
struct NCB_STATUS_AREA {
  uint16_t sa_signature;  // 0x55AA
  uint16_t sa_version;    // 1
  uint16_t sa_node;       // the adapter's own node address (low 12 bits of the word at 4)
  uint16_t sa_present;    // 1: the adapter is present
  uint16_t sa_paths;      // paths open on this adapter
  uint16_t sa_reserved[3];
};
static_assert(sizeof(NCB_STATUS_AREA) == 16, "status area is 16 bytes");
static_assert(offsetof(NCB_STATUS_AREA, sa_present) == 6, "presence word at byte 6");

// A datagram block (64 bytes): return code at byte 1, word count of the last datagram received
// (or sent) at byte 8, the node it came from at byte 10.
struct NCB_DGRAM_BLOCK {
  uint8_t db_command;
  uint8_t db_retcode;
  uint8_t db_reserved0[6];
  uint16_t db_words;  // byte 8
  uint16_t db_node;   // byte 10
  uint8_t db_reserved[52];
};
static_assert(sizeof(NCB_DGRAM_BLOCK) == 64, "datagram block is 64 bytes");
static_assert(offsetof(NCB_DGRAM_BLOCK, db_words) == 8, "word count at byte 8");

#define NCB_MAX_FRAME 254      // address byte + the largest Modbus PDU
#define NCB_MAX_GLOBAL_WORDS 32
#define NCB_MAX_PATHS 128      // handles open at once

// What a path counted since it was opened.
struct NCB_STATS {
  uint32_t st_sent;          // requests (master) or answers (slave) queued
  uint32_t st_received;      // replies (master) or requests (slave) delivered
  uint32_t st_dropped;       // frames dropped: stale, duplicate, other unit or function, no room
  uint32_t st_bad_frames;    // frames or streams that broke the MBAP rules
  uint32_t st_timeouts;      // requests that timed out
  uint32_t st_connects;      // connections made (master) or accepted (slave)
  uint32_t st_lost;          // connections lost or refused
};

// The last error of the calling process: the return code, the call and a text.
struct NCB_LAST_ERROR {
  int code;
  char call[32];
  char text[400];  // room for a map file's full path and what is wrong in it
};

// The adapter answers: 0 and the status area filled, else NCB_RC_NO_ADAPTER (or a map error).
int ncb_status(NCB_STATUS_BLOCK* block, int adapter);
// Drops every connection, pending request and global-data socket of the adapter; paths stay open
// and connect again on their next use.
int ncb_reset(int adapter);
// A path "DM.h1.h2.h3.h4.n" or "DS.n": the handle, or null (the reason in ncb_last_error).
NCB* ncb_open(const char* path, int adapter);
int ncb_close(NCB* h);
// Forgets the outstanding request of a master path; its reply, should it come, is dropped.
int ncb_cancel(NCB* h);
// Master: queues the request [address, PDU] (timeout in seconds, 0 the map's default). Slave:
// answers the request last taken by ncb_receive, on its connection.
int ncb_send(NCB* h, int length, const void* frame, int timeout);
// Master: the reply [unit, PDU] to the outstanding request. Slave: the oldest request of any
// client. `room` is the space left in the caller's buffer. 0 and the frame copied, else the code.
int ncb_receive(NCB* h, void* buffer, int room);
// Global data of this adapter's node to the map's peers (length in bytes, up to 64).
int ncb_send_datagram(NCB_DGRAM_BLOCK* block, int length, const void* data, int timeout, int adapter);
// The latest global data of `node` if they arrived within the timeout (seconds, 0 the default):
// 0, the words in `buffer` (at most 64 bytes) and their count at byte 8 of the block.
int ncb_receive_datagram(NCB_DGRAM_BLOCK* block, int node, void* buffer, int timeout, int adapter);

int ncb_stats(const NCB* h, NCB_STATS* out);
const NCB_LAST_ERROR* ncb_last_error();
// The text of a return code.
const char* ncb_rc_text(int code);
// Closes every path and socket (for tests and the end of a process).
void ncb_shutdown();
