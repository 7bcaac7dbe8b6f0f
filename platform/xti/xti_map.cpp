// xti_map.cpp: reading the XTI map.
#include "xti_map.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "kvbdefs.h"

namespace {

enum { MAX_LINE = 1024, MAX_FILE = 1 << 20 };

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 12 digits without separators, in either case. The pair "1F" gives 1 * 16 + 15 =
// 31.
bool parse_mac(const std::string& s, uint8_t mac[6]) {
  if (s.size() != 12) return false;
  for (int i = 0; i < 6; i++) {
    int hi = hexval(s[size_t(2 * i)]), lo = hexval(s[size_t(2 * i + 1)]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = uint8_t(hi * 16 + lo);
  }
  return true;
}

// A decimal number in [lo, hi], the whole text.
bool parse_num(const std::string& s, long lo, long hi, long* v) {
  // strtol turns empty text into 0 without an error, so it is refused here.
  if (s.empty() || s.size() > 11) return false;
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  // The end check refuses trailing characters such as "12x"; errno catches values too large for
  // long.
  if (errno || *end != '\0' || n < lo || n > hi) return false;
  *v = n;
  return true;
}

// "a.b.c.d" or "a.b.c.d:port".
bool parse_hostport(const std::string& s, uint32_t* ip, uint16_t* port) {
  std::string host = s;
  *port = XTIMAP_PORT;
  size_t colon = s.find(':');
  if (colon != std::string::npos) {
    long p = 0;
    if (!parse_num(s.substr(colon + 1), 1, 65535, &p)) return false;
    *port = uint16_t(p);
    host = s.substr(0, colon);
  }
  in_addr a{};
  // Only a dotted IPv4 address passes; host names are not looked up. The result stays in network
  // byte order.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

}  // namespace

// Works on a local map and moves it out at the end, so on failure the caller's map is untouched.
// The first bad line ends the parse.
int xtimap_parse(const std::string& text, XTIMAP* map, std::string* err) {
  XTIMAP m;
  std::istringstream in(text);
  std::string line;
  int no = 0;
  auto fail = [&](const std::string& why) {
    if (err) *err = "line " + std::to_string(no) + ": " + why;
    return -1;
  };
  while (std::getline(in, line)) {
    no++;
    // Measured before the comment is cut off, so a long comment counts too.
    if (line.size() > MAX_LINE) return fail("line too long");
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    const std::string& key = w[0];
    if (key == "plc") {
      if (w.size() != 3) return fail("plc takes a MAC and an address");
      XTIMAP_PLC p{};
      if (!parse_mac(w[1], p.mac)) return fail("MAC must be 12 hexadecimal digits: " + w[1]);
      if (!parse_hostport(w[2], &p.ip, &p.port)) return fail("not an IPv4 address[:port]: " + w[2]);
      // Each MAC must be unique because a lookup by MAC yields one station. A repeated IP address
      // is accepted, and xtimap_by_ip then returns the first such line.
      if (xtimap_by_mac(m, p.mac)) return fail("MAC given twice: " + w[1]);
      if (m.plcs.size() >= XTIMAP_MAX_PLCS) return fail("too many plc lines");
      m.plcs.push_back(p);
    } else if (key == "listen") {
      // Unlike plc, this and the remaining keywords may be repeated; the last line wins.
      if (w.size() != 2 || !parse_hostport(w[1], &m.listen_ip, &m.listen_port))
        return fail("listen takes an IPv4 address[:port]");
    } else if (key == "connect_timeout") {
      long v = 0;
      if (w.size() != 2 || !parse_num(w[1], 1, 3600, &v)) return fail("connect_timeout takes 1 to 3600 seconds");
      m.connect_timeout_s = uint32_t(v);
    } else if (key == "tsdu") {
      long v = 0;
      if (w.size() != 2 || !parse_num(w[1], -2, 65535, &v)) return fail("tsdu takes -2 to 65535");
      m.tsdu = int(v);
    } else {
      return fail("unknown keyword: " + key);
    }
  }
  *map = std::move(m);
  return 0;
}

std::string xtimap_path() {
  char buf[1024];
  // A variable set to empty text counts as not set, so the search goes on to KVAPP.
  if (util_task_env("KVXTIMAP", buf, sizeof buf) && buf[0]) return buf;
  if (util_task_env("KVAPP", buf, sizeof buf) && buf[0]) return std::string(buf) + "/xti.map";
  return "";
}

// The map is reset to the defaults first, so it holds them after any failure as well as when there
// is no file.
int xtimap_load(XTIMAP* map, std::string* err) {
  std::string path = xtimap_path();
  *map = XTIMAP{};
  if (path.empty()) return 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (err) *err = path + ": " + std::strerror(errno);
    return -1;
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the append, so the text never exceeds MAX_FILE; a file of exactly that size is
    // accepted. The n < 0 test comes first because a negative n would turn into a huge size_t.
    if (n < 0 || text.size() + size_t(n) > MAX_FILE) {
      if (err) *err = path + (n < 0 ? std::string(": ") + std::strerror(errno) : std::string(": file too large"));
      close(fd);
      return -1;
    }
    if (n == 0) break;
    text.append(chunk, size_t(n));
  }
  close(fd);
  if (xtimap_parse(text, map, err) != 0) {
    // The parser has already put the line and reason into err; the path goes in front.
    if (err) *err = path + ": " + *err;
    return -1;
  }
  return 0;
}

// The result points into map.plcs and goes stale when that vector changes or the map is destroyed.
// Null means no such station.
const XTIMAP_PLC* xtimap_by_mac(const XTIMAP& map, const uint8_t mac[6]) {
  for (const XTIMAP_PLC& p : map.plcs)
    if (std::memcmp(p.mac, mac, 6) == 0) return &p;
  return nullptr;
}

const XTIMAP_PLC* xtimap_by_ip(const XTIMAP& map, uint32_t ip) {
  for (const XTIMAP_PLC& p : map.plcs)
    if (p.ip == ip) return &p;
  return nullptr;
}
