// qpnet.h: the PLC network calls (network driver, sockets, send with reply, receive, query) on
// UDP. A network driver is a name in the network map (qpmap.h) with a range of socket numbers;
// a socket is one UDP socket of this process. Datagrams carry the header of qpdtgr.h, and a
// socket takes only its own datagrams: the reply to the request it sent (same transaction id,
// from the station it was sent to), or, on a listening socket, unsolicited frames of the stations
// the map knows. Everything else is dropped and counted.
//
// Every call returns at once, except net_localinfo (which may ask the network's link station)
// and net_receive with a time-out, which wait at most that long. A request's answer (or its
// error) is picked up by net_query.
//
// Results: a handle (>= 0) or 0 for success, -1 for failure with the status word (-1) and the
// extended code (NET_X_*) in the status block the call was given; net_query returns -2 when
// nothing is pending. Time-outs are milliseconds as given (the caller scales them).
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the send and receive buffers of a socket: the header and the largest frame.
constexpr int NET_BUF_SIZE = 283;

// Extended codes in the status block.
enum {
  NET_X_NONE = 0,
  NET_X_UNREACH = 1,   // the station's port is unreachable (ICMP), or its socket closed
  NET_X_BADARG = 2,    // a bad handle, buffer, length or mode
  NET_X_NOSOCKET = 3,  // no such socket number, or it is taken
  NET_X_NOTSENT = 4,   // the system refused the send (other than a full buffer)
  NET_X_FULL = 11,     // send buffer full: the system's, or a request still outstanding
  NET_X_TIMEOUT = 13,  // no reply within the time-out
  NET_X_BADADR = 18,   // an address the map does not know (or a datagram that is not ours)
  NET_X_NOMAP = 19,    // the map cannot be read or does not name the driver
};

// Status block of a driver or socket (98 bytes): net_open fills it with the driver's
// configuration, each socket works on a copy of its own.
#pragma pack(push, 1)
struct NET_BLOCK {
  char driver[8];        // driver name, NUL-padded when shorter
  int16_t status;        // 8: 0, or -1 after a failure
  int16_t ext;           // 10: extended code NET_X_*
  int16_t socket;        // 12: socket number (-1 when none)
  uint16_t base;         // 14: the driver's first socket number
  uint16_t rcvlen;       // 16: length of the datagram received (never above NET_BUF_SIZE)
  uint16_t count;        // 18: the driver's number of sockets
  uint32_t tid;          // 20: transaction id of the last request sent
  uint32_t sent;         // 24: datagrams sent
  uint32_t received;     // 28: datagrams taken
  uint32_t dropped;      // 32: datagrams dropped (not ours, late, damaged)
  uint8_t reserved[98 - 36];
};
#pragma pack(pop)
static_assert(sizeof(NET_BLOCK) == 98);
static_assert(offsetof(NET_BLOCK, status) == 8 && offsetof(NET_BLOCK, ext) == 10 && offsetof(NET_BLOCK, rcvlen) == 16);

// Local (source) address of a socket (40 bytes), from net_localinfo.
#pragma pack(push, 1)
struct NET_LOCAL {
  uint8_t adr[6];        // this side's six address numbers (net, station, gate, module, channel, x)
  uint16_t socket;       // socket number
  uint16_t port;         // UDP port of the socket
  char driver[8];        // driver name, NUL-padded when shorter
  uint8_t reserved[40 - 18];
};
#pragma pack(pop)
static_assert(sizeof(NET_LOCAL) == 40);

// net_ioctl code 101: a 4-byte block whose first byte is NET_IOCTL_SOCKETS on entry; on return
// byte 2 is the driver's socket base and byte 3 its socket count.
constexpr int NET_IOCTL_GETDRV = 101;
constexpr uint8_t NET_IOCTL_SOCKETS = 0x0C;

// Flush modes (bits): 1 drop what was received and not taken, 2 cancel the armed reception.
constexpr int NET_FLUSH_RX = 1, NET_FLUSH_ARMED = 2, NET_FLUSH_ALL = 3;

// Opens the network driver named in the map; fills *cfg. A driver handle, -1 on failure.
int net_open(const char* driver, NET_BLOCK* cfg);
// Driver requests: NET_IOCTL_GETDRV. 0, -1 on failure.
int net_ioctl(int hdl, int code, void* block, int len);
// Attaches socket number sockno of the driver, or any free one with -1 (the base number and the
// listening numbers only when no other is free). A socket handle.
int net_attach(int hdl, int sockno, NET_BLOCK* st);
// This side's address of the socket; 0 once the network (its link station, when the map names
// one) answers, else -1 after at most 300 ms (of the drivers' possibly shortened second).
int net_localinfo(int skt, NET_LOCAL* local, NET_BLOCK* st);
// Is something pending? -2 nothing; -1 an error (status block); else the received length, with
// the datagram in the buffer given to net_sendrcv or net_receive.
int net_query(int skt, NET_BLOCK* st);
// Posts a receive into buf (size bytes). timeout_ms < 0: posts it and returns 0 at once (a listening
// socket takes unsolicited frames, a busy one the rest of its reply). timeout_ms >= 0: waits that long
// for a datagram and returns its length, 0 when none came. -1 on error.
int net_receive(int skt, void* buf, int size, int timeout_ms, NET_BLOCK* st);
// Sends the datagram in sbuf (built by dtgr5_build) to the station its header names, with a new
// transaction id, and arms the reception of its reply into rbuf within timeout_ms. 0 sent, -1 not.
int net_sendrcv(int skt, void* sbuf, int slen, void* rbuf, int rsize, int timeout_ms, NET_BLOCK* st);
// Flushes the socket (NET_FLUSH_*). 0, negative on error.
int net_flush(int skt, int mode, NET_BLOCK* st);
// Detaches the socket: closes it. 0, negative on error.
int net_detach(int skt, NET_BLOCK* st);
// Closes the driver and every socket still attached to it. 0, -1 on a bad handle.
int net_close(int hdl);
