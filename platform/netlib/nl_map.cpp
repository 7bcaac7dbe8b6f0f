// nl_map.cpp: the text map that names the peers of paths, the adapters and the global-data
// addresses, and the parsing of path texts.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nl_internal.h"

namespace nl {

// Turns map text and path texts into checked values. map_load reads the file map_file picks and
// hands its text to map_parse, which splits each line into words and checks them with number,
// parse_addr and parse_path. The parsers fill a local value and assign *out at the end, so a
// refused text leaves the caller's value as it was. No state is kept between calls.
bool parse_addr(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  long p = std::strtol(port.c_str(), &end, 10);
  if (errno || *end || p < 0 || p > 65535) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(p));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  *out = a;
  return true;
}

std::string addr_text(const sockaddr_in& a) {
  char h[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, h, sizeof h);
  return std::string(h) + ":" + std::to_string(ntohs(a.sin_port));
}

// Compares address and port, both left in network order; the family and padding are ignored, so a
// sender from recvfrom can match an address from the map.
bool same_addr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// A decimal number 0..max with nothing else around it.
static bool number(const std::string& s, long max, long* out) {
  // Six characters at most keep strtol far from overflow, so errno needs no look. Leading zeros
  // pass: "007" is 7.
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

bool parse_path(const char* text, PathText* out) {
  if (!text) return false;
  // Reads at most 64 bytes, so a text with no terminator is not followed further; five numbers of
  // up to six digits fit well within that.
  std::string s(text, strnlen(text, 64));
  if (s.size() < 4 || s[0] != 'D' || (s[1] != 'M' && s[1] != 'S') || s[2] != '.') return false;
  std::vector<std::string> parts;
  std::stringstream ss(s.substr(3));
  std::string part;
  while (std::getline(ss, part, '.')) parts.push_back(part);
  // getline yields no empty last part, so "DM.1." would otherwise pass as "DM.1"; an empty part in
  // the middle is refused by number.
  if (!s.empty() && s.back() == '.') return false;
  if (parts.empty() || parts.size() > 5) return false;
  PathText t;
  t.kind = s[1];
  for (size_t i = 0; i < parts.size(); i++) {
    long v;
    if (!number(parts[i], 255, &v)) return false;
    // Numbers left out stay 0, so "DM.24" and "DM.24.0.0.0.0" give the same route and match the
    // same dm line.
    t.route[i] = uint8_t(v);
  }
  if (t.kind == 'S') {
    for (size_t i = 1; i < 5; i++)
      if (t.route[i]) return false;  // "DS.n" or "DS.n.0.0.0.0"
    t.slave = t.route[0];
  } else if (!t.route[0]) {
    return false;
  }
  *out = t;
  return true;
}

// The pointer leads into m, or to a static default, so it holds until m's adapters change. Of two
// entries with the same number the first wins.
const MapAdapter* map_adapter(const Map& m, int adapter) {
  static const MapAdapter dflt{};
  if (m.adapters.empty()) return adapter == 0 ? &dflt : nullptr;
  for (const MapAdapter& a : m.adapters)
    if (a.no == adapter) return &a;
  return nullptr;
}

// Finds or creates the adapter's one entry, so bind and peer lines may come in any order. The
// pointer is good until the next entry is added, as push_back may move the vector.
static MapGlobal* global_of(Map* m, int adapter) {
  for (MapGlobal& g : m->globals)
    if (g.adapter == adapter) return &g;
  m->globals.push_back(MapGlobal{});
  m->globals.back().adapter = adapter;
  return &m->globals.back();
}

// Why an address text of the map is refused ("" when it is a numeric a.b.c.d:port).
static std::string addr_problem(const std::string& text) {
  sockaddr_in a{};
  if (parse_addr(text, &a)) return "";
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
    return "'" + text + "' is not an address a.b.c.d:port";
  // The checks run in the same order as in parse_addr, so what is left after this one is a bad
  // port.
  in_addr h{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &h) != 1)
    return "'" + text + "' is not a numeric address a.b.c.d:port (host names are not looked up)";
  return "'" + text + "' has no port 0..65535";
}

int map_parse(const std::string& text, Map* out, std::string* err) {
  Map m;
  std::istringstream in(text);
  std::string line;
  int no = 0;
  auto bad = [&](const std::string& why) {
    if (err) *err = "line " + std::to_string(no) + ": " + why;
    return NCB_RC_BAD_MAP;
  };
  // The address word at w[i], when there is one that is refused.
  auto addr_bad = [&](const std::vector<std::string>& w, size_t i) {
    return i < w.size() ? addr_problem(w[i]) : std::string();
  };
  while (std::getline(in, line)) {
    no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> w;
    std::string word;
    while (ls >> word) w.push_back(word);
    // Blank and comment-only lines are skipped after no has counted them, so error messages match
    // the file.
    if (w.empty()) continue;
    long v = 0, v2 = 0;
    if (w[0] == "timeout") {
      if (w.size() != 2 || !number(w[1], 3600, &v) || v < 1) return bad("timeout takes seconds 1..3600");
      m.timeout_s = int(v);
    } else if (w[0] == "adapter") {
      long sig = NCB_STATUS_SIGNATURE;
      if ((w.size() != 4 && w.size() != 6) || !number(w[1], 7, &v) || w[2] != "node" || !number(w[3], 4095, &v2) ||
          (w.size() == 6 && (w[4] != "signature" || !number(w[5], 65535, &sig))))
        return bad("adapter N node M [signature S]");
      // One adapter line ends the implicit adapter 0: with just "adapter 2 node 5", map_adapter
      // returns null for 0.
      m.adapters.push_back(MapAdapter{int(v), int(v2), int(sig)});
    } else if (w[0] == "dm") {
      PathText t;
      MapMaster mm;
      if ((w.size() == 3 || w.size() == 5) && !addr_bad(w, 2).empty()) return bad(addr_bad(w, 2));
      if ((w.size() != 3 && w.size() != 5) || !parse_path(w[1].c_str(), &t) || t.kind != 'M' ||
          !parse_addr(w[2], &mm.addr))
        return bad("dm DM.h1.h2.h3.h4.n HOST:PORT [unit U]");
      if (w.size() == 5) {
        if (w[3] != "unit" || !number(w[4], 255, &v)) return bad("unit 0..255");
        // An explicit 0 is kept; it differs from the default -1, which makes master_open take the
        // unit from the route.
        mm.unit = int(v);
      }
      std::memcpy(mm.route, t.route, 5);
      m.masters.push_back(mm);
    } else if (w[0] == "ds") {
      MapSlave ms;
      if (w.size() == 3 && !addr_bad(w, 2).empty()) return bad(addr_bad(w, 2));
      if (w.size() != 3 || !number(w[1], 255, &v) || !parse_addr(w[2], &ms.addr)) return bad("ds N HOST:PORT");
      ms.n = int(v);
      m.slaves.push_back(ms);
    } else if (w[0] == "global") {
      sockaddr_in a{};
      if (w.size() == 4 && !addr_bad(w, 3).empty()) return bad(addr_bad(w, 3));
      if (w.size() != 4 || !number(w[1], 7, &v) || (w[2] != "bind" && w[2] != "peer") || !parse_addr(w[3], &a))
        return bad("global ADAPTER bind|peer HOST:PORT");
      MapGlobal* g = global_of(&m, int(v));
      if (w[2] == "bind") {
        g->has_bind = true;
        // A second bind line replaces the first, while peer lines add up.
        g->bind = a;
      } else {
        g->peers.push_back(a);
      }
    } else {
      return bad("unknown word '" + w[0] + "'");
    }
  }
  *out = std::move(m);
  return 0;
}

std::string map_file() {
  const char* e = std::getenv("KVNETLIBMAP");
  if (e && *e) return e;
  const char* app = std::getenv("KVAPP");
  std::string dir = app && *app ? app : ".";
  return dir + "/netlib.map";
}

int map_load(Map* out, std::string* err) {
  std::string f = map_file();
  std::ifstream in(f);
  if (!in) {
    if (err) *err = "cannot read " + f + ": " + std::strerror(errno);
    return NCB_RC_BAD_MAP;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string e;
  int rc = map_parse(ss.str(), out, &e);
  if (rc && err) *err = f + ": " + e;
  return rc;
}

}  // namespace nl
