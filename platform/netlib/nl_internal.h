// nl_internal.h: what the parts of the network-control-block layer share: the map, the paths
// behind the handles, the socket helpers and the Modbus TCP framing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvclock.h"
#include "netlib.h"

namespace nl {

using Bytes = std::vector<uint8_t>;

// ---- the map (nl_map.cpp) ----
struct MapAdapter {
  int no = 0;
  int node = 1;
  int signature = NCB_STATUS_SIGNATURE;  // another value plays an adapter with a broken status area
};
struct MapMaster {
  uint8_t route[5] = {};
  sockaddr_in addr{};
  int unit = -1;  // -1: the last nonzero number of the path
};
struct MapSlave {
  int n = 0;
  sockaddr_in addr{};
};
struct MapGlobal {
  int adapter = 0;
  bool has_bind = false;
  sockaddr_in bind{};
  std::vector<sockaddr_in> peers;
};
struct Map {
  int timeout_s = 20;
  std::vector<MapAdapter> adapters;  // empty: adapter 0, node 1
  std::vector<MapMaster> masters;
  std::vector<MapSlave> slaves;
  std::vector<MapGlobal> globals;
};

// Parses the text of a map; 0, or NCB_RC_BAD_MAP with the line in err.
int map_parse(const std::string& text, Map* out, std::string* err);
// The map file: KVNETLIBMAP, else netlib.map in the Kvapp directory (KVAPP).
std::string map_file();
int map_load(Map* out, std::string* err);
// The adapter's entry, or null when the map has no such adapter.
const MapAdapter* map_adapter(const Map& m, int adapter);
// "127.0.0.1:502" (numeric IPv4 only: a name lookup would block).
bool parse_addr(const std::string& text, sockaddr_in* out);
std::string addr_text(const sockaddr_in& a);
bool same_addr(const sockaddr_in& a, const sockaddr_in& b);

// A path text: 'M' with five route numbers, or 'S' with the slave path number.
struct PathText {
  char kind = 0;
  uint8_t route[5] = {};
  int slave = 0;
};
bool parse_path(const char* text, PathText* out);

// ---- Modbus TCP framing (nl_frame.cpp) ----
constexpr size_t kMbapLen = 7;
// Appends the MBAP header and PDU of [unit, PDU...] (frame[0] is replaced by unit).
void mbap_append(std::string* out, uint16_t tid, uint8_t unit, const uint8_t* frame, size_t len);
struct MbapFrame {
  uint16_t tid = 0;
  uint8_t unit = 0;
  Bytes pdu;  // function code and data
};
// Takes one frame from the front of a stream: 1 taken, 0 more bytes needed, -1 the stream breaks
// the rules (protocol id not 0, length outside 2..254).
int mbap_take(std::string* in, MbapFrame* out);
// Whether a reply PDU has the shape the request asks for (exceptions included).
bool reply_fits_request(const Bytes& req_pdu, const Bytes& rep_pdu);

// ---- sockets (nl_sock.cpp) ----
// A non-blocking TCP socket connecting to a: the socket, with *in_progress set while the
// connect goes on; -1 with errno on failure.
int sock_connect(const sockaddr_in& a, bool* in_progress);
// 0 when done, 1 still in progress, else the errno of the failed connect.
int sock_connect_done(int fd);
int sock_listen(const sockaddr_in& a);
int sock_udp(const sockaddr_in* bind_to);
// Sends what it can of *out; false when the connection is lost.
bool sock_flush(int fd, std::string* out);
// Reads what is there into *in (at most `cap` bytes held); false when the peer closed or failed.
bool sock_fill(int fd, std::string* in, size_t cap);
void sock_close(int* fd);

// ---- paths ----
struct Master {
  sockaddr_in peer{};
  uint8_t unit = 0;
  int fd = -1;
  enum { IDLE, CONNECTING, UP } state = IDLE;
  std::string out, in;
  uint16_t next_tid = 1;
  bool outstanding = false;
  uint16_t tid = 0;
  Bytes req_pdu;
  uint32_t deadline = 0;
  bool have_result = false;  // the outstanding request ended: result and, for 0, its reply
  int result = 0;
  Bytes reply;  // [unit, PDU]
};

struct SlaveConn {
  uint64_t id = 0;
  int fd = -1;
  std::string in, out;
  uint32_t out_deadline = 0;
  int queued = 0;
};
struct SlaveReq {
  uint64_t conn = 0;
  uint16_t tid = 0;
  uint8_t unit = 0;
  Bytes pdu;
};
struct Slave {
  sockaddr_in addr{};
  int lfd = -1;
  uint64_t next_conn = 1;
  std::vector<SlaveConn> conns;
  std::deque<SlaveReq> queue;
  bool taken = false;
  SlaveReq cur;
};

struct Path {
  char kind = 0;
  int adapter = 0;
  NCB_STATS stats{};
  Master m;
  Slave s;
};

// The library state (nl_core.cpp); every entry point holds its lock.
Map& cached_map();
int reload_map();
void set_error(int code, const char* call, const std::string& text);
int timeout_ms(int timeout_s);
std::recursive_mutex& lock();
// Every open path of the adapter (for ncb_reset).
std::vector<Path*> paths_of(int adapter);

// nl_master.cpp
int master_open(Path* p, const PathText& t, const Map& m);
int master_send(Path* p, const uint8_t* frame, int len, int timeout_s);
int master_receive(Path* p, uint8_t* buf, int room, uint16_t* got);
void master_cancel(Path* p);
void master_drop(Path* p);

// nl_slave.cpp
int slave_open(Path* p, const PathText& t, const Map& m);
int slave_send(Path* p, const uint8_t* frame, int len, int timeout_s);
int slave_receive(Path* p, uint8_t* buf, int room, uint16_t* got);
void slave_drop(Path* p);  // connections and queued requests; the listener stays
void slave_close(Path* p);

// nl_dgram.cpp
void dgram_reset(int adapter);
void dgram_shutdown();

}  // namespace nl
