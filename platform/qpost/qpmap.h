// qpmap.h: the network map that the PLC network layer and the station simulator share. A text
// file, named by KVQPOSTMAP, else "qpost.map" in the Kvapp directory (KVAPP):
//
//   # a comment
//   driver QNET5 base 16 count 16 listen 16:40111 local 1.1.0.0.0.0 link 1.9.0.0.0.0 host 127.0.0.1
//   station 1.2.0.1.0.0 127.0.0.1:40112
//
// A driver line names a network driver that net_open knows: its socket numbers (base .. base +
// count - 1), the UDP port of each listening socket number, this side's address (local) and,
// optionally, the link station that must answer before the network counts as connected, and the
// IPv4 address its sockets bind to (host, default 127.0.0.1); "ioctl off" makes a driver that does
// not answer the socket request of net_ioctl, and count 0 one that does not limit its socket
// numbers (0 to 255, any free one from the base on). A station
// line gives the host and port of a station address. Numbers 0..255 in addresses, ports 1..65535.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qpdtgr.h"

struct QP_MAP_DRIVER {
  std::string name;
  int base = 16, count = 16;
  std::vector<std::pair<int, uint16_t>> listen;  // socket number, UDP port
  std::string host = "127.0.0.1";                // address the sockets bind to
  bool ioctl = true;                             // answers net_ioctl 101 ("ioctl off": it does not)
  uint8_t local[QP_ADR_SIZE] = {};
  bool has_link = false;
  uint8_t link[QP_ADR_SIZE] = {};
};

struct QP_MAP_STATION {
  uint8_t adr[QP_ADR_SIZE] = {};
  sockaddr_in sa{};
};

struct QP_MAP {
  std::vector<QP_MAP_DRIVER> drivers;
  std::vector<QP_MAP_STATION> stations;
};

// The map's path: KVQPOSTMAP, else $KVAPP/qpost.map, else "qpost.map".
std::string qp_map_path();
// Reads a map; 0, or -1 with "line N: what" in *err.
int qp_map_load(const std::string& path, QP_MAP* map, std::string* err);
int qp_map_parse(const std::string& text, QP_MAP* map, std::string* err);
const QP_MAP_DRIVER* qp_map_driver(const QP_MAP& map, const char* name);
const QP_MAP_STATION* qp_map_station(const QP_MAP& map, const uint8_t adr[QP_ADR_SIZE]);
// The station whose host and port are sa.
const QP_MAP_STATION* qp_map_station_at(const QP_MAP& map, const sockaddr_in& sa);
// "host:port" with an IPv4 host -> sa; 0 or -1.
int qp_sockaddr_parse(const std::string& text, sockaddr_in* sa);
std::string qp_adr_text(const uint8_t adr[QP_ADR_SIZE]);
