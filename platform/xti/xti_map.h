// xti_map.h: the XTI map, the text file that tells the transport where its peers are. The file
// is KVXTIMAP, else xti.map in the Kvapp directory (KVAPP); without one the defaults hold.
// Lines ('#' starts a comment):
//   plc <12 hex digits of the MAC> <IPv4 address>[:<port>]   a station and where it listens
//   listen <IPv4 address>[:<port>]                           where listening endpoints bind
//   connect_timeout <seconds>                                connect and answer limit (5)
//   tsdu <n>                                                 TSDU size t_getinfo reports (-1)
// The port is 102 unless given. A call from an address of a plc line comes from that MAC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum { XTIMAP_PORT = 102, XTIMAP_TIMEOUT_S = 5, XTIMAP_MAX_PLCS = 4096 };

struct XTIMAP_PLC {
  uint8_t mac[6];
  uint32_t ip;  // network byte order
  uint16_t port;
};

struct XTIMAP {
  std::vector<XTIMAP_PLC> plcs;
  uint32_t listen_ip = 0;  // network byte order; 0 is every interface
  uint16_t listen_port = XTIMAP_PORT;
  uint32_t connect_timeout_s = XTIMAP_TIMEOUT_S;
  int tsdu = -1;
};

// Parses the text of a map. 0, or -1 with "line N: reason" in err.
int xtimap_parse(const std::string& text, XTIMAP* map, std::string* err);

// The path of the map ("" when neither KVXTIMAP nor KVAPP is set).
std::string xtimap_path();

// Loads the map from its path; a missing file gives the defaults. 0, or -1 with err.
int xtimap_load(XTIMAP* map, std::string* err);

const XTIMAP_PLC* xtimap_by_mac(const XTIMAP& map, const uint8_t mac[6]);
const XTIMAP_PLC* xtimap_by_ip(const XTIMAP& map, uint32_t ip);
