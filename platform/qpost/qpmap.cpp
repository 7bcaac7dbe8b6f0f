// The network map: which drivers net_open knows, their sockets, and where each station listens.
#include <arpa/inet.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qpmap.h"

namespace {

bool number(const std::string& w, long lo, long hi, long* v) {
  // Six digits at most keep n below 1000000, so the sum can't overflow a long. Leading zeros count
  // towards the six.
  if (w.empty() || w.size() > 6) return false;
  long n = 0;
  for (char c : w) {
    // Signs and blanks fail here too, so "+5" is no number. *v is written only on success.
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return false;
  *v = n;
  return true;
}

}  // namespace

std::string qp_map_path() {
  const char* m = std::getenv("KVQPOSTMAP");
  // A variable that is set but empty counts as unset, here and for KVAPP.
  if (m && *m) return m;
  const char* app = std::getenv("KVAPP");
  if (app && *app) return std::string(app) + "/qpost.map";
  return "qpost.map";
}

std::string qp_adr_text(const uint8_t adr[QP_ADR_SIZE]) {
  // The longest text, six times 255 with five dots, takes 23 characters and a null.
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u.%u.%u", adr[0], adr[1], adr[2], adr[3], adr[4], adr[5]);
  return b;
}

int qp_sockaddr_parse(const std::string& text, sockaddr_in* sa) {
  size_t c = text.rfind(':');
  if (c == std::string::npos) return -1;
  long port = 0;
  if (!number(text.substr(c + 1), 1, 65535, &port)) return -1;
  // Filled locally and copied out only once the host has parsed, so *sa keeps its old value on
  // failure. The host must be a dotted IPv4 address; names are not looked up.
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, text.substr(0, c).c_str(), &s.sin_addr) != 1) return -1;
  *sa = s;
  return 0;
}

int qp_map_parse(const std::string& text, QP_MAP* map, std::string* err) {
  // The map is built here and moved to the caller after the last line, so an error anywhere leaves
  // *map as it was.
  QP_MAP m;
  std::istringstream in(text);
  std::string line;
  int ln = 0;
  // Captures ln by reference, so each message carries the number of the line being read. Comment
  // and blank lines count as well.
  auto fail = [&](const std::string& what) {
    if (err) *err = "line " + std::to_string(ln) + ": " + what;
    return -1;
  };
  while (std::getline(in, line)) {
    ln++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ws(line);
    std::vector<std::string> w;
    // Splits at any white space, so tabs and the carriage return of a CRLF file do no harm.
    for (std::string x; ws >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "station") {
      if (w.size() != 3) return fail("station ADDRESS HOST:PORT");
      QP_MAP_STATION s;
      if (qp_adr_parse(w[1].c_str(), s.adr) < 0) return fail("bad address " + w[1]);
      if (qp_sockaddr_parse(w[2], &s.sa) < 0) return fail("bad host:port " + w[2]);
      // Only the address must be unique; two stations may share one host and port.
      if (qp_map_station(m, s.adr)) return fail("station " + w[1] + " given twice");
      m.stations.push_back(s);
    } else if (w[0] == "driver") {
      if (w.size() < 2 || w[1].empty() || w[1].size() > 8) return fail("driver NAME (1 to 8 characters)");
      QP_MAP_DRIVER d;
      d.name = w[1];
      // After the name the words come in pairs, in any order. "driver QNET5 base" has three words,
      // so i = 2 finds no value and fails. A repeated word overwrites the earlier value, except
      // listen, which adds another socket.
      for (size_t i = 2; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) return fail("no value for " + w[i]);
        const std::string& k = w[i];
        const std::string& v = w[i + 1];
        long n = 0;
        if (k == "base") {
          if (!number(v, 0, 255, &n)) return fail("bad base " + v);
          d.base = int(n);
        } else if (k == "count") {
          if (!number(v, 0, 255, &n)) return fail("bad count " + v);
          d.count = int(n);
        } else if (k == "listen") {
          size_t c = v.find(':');
          long s = 0, p = 0;
          if (c == std::string::npos || !number(v.substr(0, c), 0, 255, &s) || !number(v.substr(c + 1), 1, 65535, &p))
            return fail("listen SOCKET:PORT");
          d.listen.push_back({int(s), uint16_t(p)});
        } else if (k == "local") {
          if (qp_adr_parse(v.c_str(), d.local) < 0) return fail("bad address " + v);
        } else if (k == "host") {
          // Parsed only to check the text; the map keeps the host as a string.
          in_addr a{};
          if (inet_pton(AF_INET, v.c_str(), &a) != 1) return fail("bad host " + v);
          d.host = v;
        } else if (k == "ioctl") {
          if (v != "on" && v != "off") return fail("ioctl on|off");
          d.ioctl = v == "on";
        } else if (k == "link") {
          if (qp_adr_parse(v.c_str(), d.link) < 0) return fail("bad address " + v);
          d.has_link = true;
        } else {
          return fail("unknown word " + k);
        }
      }
      // Checked after all pairs, since base and count may come in either order or keep their
      // defaults of 16. Base 240 with count 16 gives 256 and passes, as the last socket is 255;
      // base 241 fails.
      if (d.base + d.count > 256) return fail("sockets beyond 255");
      // The lookup ignores case, so "qnet5" after "QNET5" is a duplicate.
      if (qp_map_driver(m, d.name.c_str())) return fail("driver " + d.name + " given twice");
      m.drivers.push_back(d);
    } else {
      return fail("unknown line " + w[0]);
    }
  }
  *map = std::move(m);
  return 0;
}

int qp_map_load(const std::string& path, QP_MAP* map, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (err) *err = "cannot open " + path;
    return -1;
  }
  std::ostringstream s;
  s << f.rdbuf();
  int r = qp_map_parse(s.str(), map, err);
  if (r < 0 && err) *err = path + ": " + *err;
  return r;
}

// The result points into map.drivers, so it holds only while the map lives and that vector isn't
// changed. The station lookups below work the same way.
const QP_MAP_DRIVER* qp_map_driver(const QP_MAP& map, const char* name) {
  if (!name) return nullptr;
  for (const auto& d : map.drivers)
    if (strcasecmp(d.name.c_str(), name) == 0) return &d;
  return nullptr;
}

const QP_MAP_STATION* qp_map_station(const QP_MAP& map, const uint8_t adr[QP_ADR_SIZE]) {
  for (const auto& s : map.stations)
    if (std::memcmp(s.adr, adr, QP_ADR_SIZE) == 0) return &s;
  return nullptr;
}

const QP_MAP_STATION* qp_map_station_at(const QP_MAP& map, const sockaddr_in& sa) {
  // Both sides are in network byte order, so they compare without conversion. When stations share
  // a host and port, the first in the file wins.
  for (const auto& s : map.stations)
    if (s.sa.sin_addr.s_addr == sa.sin_addr.s_addr && s.sa.sin_port == sa.sin_port) return &s;
  return nullptr;
}
