// pelkstn: simulated Pelk stations on loopback for the PLC network layer and the driver. Each
// station of the network map (or each one named with -s) answers from its memory the requests
// made from the DCT files of the Kvapp, and obeys line commands on its standard input: values,
// diagnostic messages, unsolicited frames and faults. Every command answers one line, "OK ..."
// or "ERR ...". See README.md.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kvclock.h"
#include "kvmutate.h"
#include "pelkdiag.h"
#include "pelkstn.h"
#include "qpmap.h"
#include "qpnet.h"

namespace {

using pelkstn::Out;
using pelkstn::Station;

// The whole state of one run, passed by reference to the helpers below. Stations keep pointers
// into tpls, so tpls must be complete before the first station is built and must not grow
// afterwards.
struct Sim {
  QP_MAP map;
  std::vector<pelkstn::Tpl> tpls;
  std::vector<Station> st;
  // Only datagrams with a delay wait here, in no particular order; the main loop checks each one
  // against the clock.
  std::vector<Out> out;
  // Seeded with 1 unless -S gives another seed, so garbage answers repeat from run to run.
  kvmut::Rng rng{1};
  bool verbose = false;
};

int usage() {
  std::fprintf(stderr, "usage: pelkstn [-a KVAPP] [-m MAP] [-s ADDRESS]... [-S SEED] [-v]\n");
  return 2;
}

// Opens the station's socket on its map address. On failure it returns -1 with s.fd unchanged, so
// a station that was down stays down and "up" can be tried again.
int bind_station(Station& s) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&s.sa), sizeof s.sa) < 0) {
    close(fd);
    return -1;
  }
  s.fd = fd;
  return 0;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char x[4];
  for (uint8_t c : b) {
    std::snprintf(x, sizeof x, "%02X", c);
    s += x;
  }
  return s;
}

// Accepts an optional 0x prefix: "0x0A10" gives the bytes 0A 10. An odd digit count or a bad digit
// returns false, the latter possibly with *b half filled. No digits at all is a valid, empty
// result.
bool unhex(const std::string& h, std::vector<uint8_t>* b) {
  std::string t = h.rfind("0x", 0) == 0 ? h.substr(2) : h;
  if (t.size() % 2) return false;
  b->clear();
  for (size_t i = 0; i < t.size(); i += 2) {
    char* end = nullptr;
    std::string two = t.substr(i, 2);
    long v = std::strtol(two.c_str(), &end, 16);
    if (*end) return false;
    b->push_back(uint8_t(v));
  }
  return true;
}

// Base 0 lets the prefix choose the notation: "16" and "0x10" are both 16, while "010" is 8.
// Trailing characters make it false, yet *v is already written by then.
bool number(const std::string& w, long* v) {
  if (w.empty()) return false;
  char* end = nullptr;
  *v = std::strtol(w.c_str(), &end, 0);
  return *end == '\0';
}

// A station taken down after its answer was queued has fd -1, so that answer disappears here. tx
// counts only sends the system accepted.
void send_now(Sim& sim, const Out& o) {
  Station& s = sim.st[o.station];
  if (s.fd < 0) return;
  if (sendto(s.fd, o.bytes.data(), o.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&o.to), sizeof o.to) >= 0) s.tx++;
}

// Without a delay the datagram leaves at once and can overtake delayed ones that were queued
// earlier.
void queue(Sim& sim, size_t i, const sockaddr_in& to, std::vector<uint8_t> bytes, uint32_t delay) {
  Out o;
  o.due = kvclock_ms() + delay;
  o.station = i;
  o.to = to;
  o.bytes = std::move(bytes);
  if (delay == 0) {
    send_now(sim, o);
    return;
  }
  sim.out.push_back(std::move(o));
}

// Handles one datagram received on station i's socket: probes are answered directly, requests pass
// through the faults in a fixed order (loss, refusal, cut, garbage, delay, duplicate), and
// everything else only raises the bad counter.
void on_datagram(Sim& sim, size_t i, const uint8_t* b, size_t n, const sockaddr_in& from) {
  Station& s = sim.st[i];
  QP_HDR h;
  if (qp_hdr_decode(b, n, &h) < 0 || std::memcmp(h.dst, s.adr, QP_ADR_SIZE) != 0) {
    s.bad++;
    return;
  }
  if (h.kind == QP_KIND_PROBE) {
    s.probes++;
    if (s.silent) return;
    // Starting from a copy keeps the probe's other header fields in the answer; only the kind, the
    // swapped addresses and the length change. Delay 0 means the slow and late faults leave probes
    // alone.
    QP_HDR a = h;
    a.kind = QP_KIND_PROBE_ANSWER;
    std::memcpy(a.dst, h.src, QP_ADR_SIZE);
    std::memcpy(a.src, s.adr, QP_ADR_SIZE);
    a.len = 0;
    std::vector<uint8_t> d(QP_HDR_SIZE);
    qp_hdr_encode(a, d.data());
    queue(sim, i, from, std::move(d), 0);
    return;
  }
  if (h.kind != QP_KIND_REQUEST) {
    s.bad++;
    return;
  }
  s.rx++;
  const uint8_t* f = b + QP_HDR_SIZE;
  // Stored before any fault applies, so "last" also shows requests that were dropped or refused.
  s.last.assign(f, f + h.len);
  if (sim.verbose) std::fprintf(stderr, "pelkstn: %s <- %s\n", qp_adr_text(s.adr).c_str(), hex(s.last).c_str());
  // A positive drop counts down and a negative one stays, losing every request. With drop 2, two
  // requests vanish and the third is answered. Silence uses up the count as well.
  if (s.silent || s.drop) {
    if (s.drop > 0) s.drop--;
    s.dropped++;
    return;
  }
  std::vector<uint8_t> frame;
  // A refusal bypasses answer(), so a refused write leaves memory unchanged and a refused logon
  // opens no session.
  if (s.refuse) {
    if (s.refuse > 0) s.refuse--;
    frame = {s.refuse_code, s.refuse_class};
  } else {
    frame = pelkstn::answer(s, f, h.len);
  }
  // Applies to one answer and is then cleared, even when the frame was already short enough. A cut
  // of 0 leaves a reply with an empty frame.
  if (s.cut >= 0) {
    if (frame.size() > size_t(s.cut)) frame.resize(size_t(s.cut));
    s.cut = -1;
  }
  if (frame.size() > size_t(NET_BUF_SIZE - QP_HDR_SIZE)) frame.resize(size_t(NET_BUF_SIZE - QP_HDR_SIZE));
  QP_HDR r;
  r.kind = QP_KIND_REPLY;
  // The reply repeats the request's tid and swaps the two addresses.
  r.tid = h.tid;
  std::memcpy(r.dst, h.src, QP_ADR_SIZE);
  std::memcpy(r.src, s.adr, QP_ADR_SIZE);
  r.len = uint16_t(frame.size());
  std::vector<uint8_t> d(QP_HDR_SIZE + frame.size());
  qp_hdr_encode(r, d.data());
  std::memcpy(d.data() + QP_HDR_SIZE, frame.data(), frame.size());
  // The random bytes replace the whole datagram, header included, but they still go through the
  // delay and duplicate steps below.
  if (s.garbage) {
    if (s.garbage > 0) s.garbage--;
    // Bytes that are no datagram of ours: a wrong magic word, a random length.
    d = kvmut::random_bytes(sim.rng, 1 + sim.rng.below(80));
    // Inverting the low byte of the magic word guarantees a mismatch whatever was drawn. The 1 +
    // above provides the byte that is written here.
    d[0] = uint8_t(~(QP_MAGIC & 0xFF));
  }
  uint32_t delay = s.slow_ms;
  // A late answer replaces the slow delay instead of adding to it: with slow 100 and late 500, one
  // answer takes 500 ms and the following ones 100 ms again.
  if (s.late_ms) {
    delay = s.late_ms;
    s.late_ms = 0;
  }
  if (s.dup) {
    if (s.dup > 0) s.dup--;
    // Passes a copy, because the call below moves d away. Both copies get the same delay.
    queue(sim, i, from, d, delay);
  }
  queue(sim, i, from, std::move(d), delay);
}

// Stations a command names: one address, or "*" for all.
bool pick(Sim& sim, const std::string& w, std::vector<size_t>* idx) {
  idx->clear();
  uint8_t a[QP_ADR_SIZE];
  // For "*" the array a stays unset; the loop below tests for "*" first and so never compares
  // against it.
  if (w != "*" && qp_adr_parse(w.c_str(), a) < 0) return false;
  for (size_t i = 0; i < sim.st.size(); i++)
    if (w == "*" || std::memcmp(sim.st[i].adr, a, QP_ADR_SIZE) == 0) idx->push_back(i);
  return !idx->empty();
}

// A diagnostic message from key=value words.
bool diag_message(const std::vector<std::string>& w, size_t from, std::vector<uint8_t>* out) {
  // Starts zeroed, so any key the command leaves out is 0 or one of the defaults set here.
  diag_reply_msg m{};
  m.Resp = DIAG_RESP_MSG;
  m.ObjTyp = 2;
  m.Elem = 1;
  m.Result = DIAG_RESULT_NEW;
  std::string texts[DIAG_TEXT_COUNT];
  for (size_t i = from; i < w.size(); i++) {
    // Splits at the first '=', so a text may contain further ones. It can't contain blanks, since
    // command() has already split the line on them.
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return false;
    std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
    // Numbers are cut to the width of their field: errid=70000 is stored as 4464.
    long n = 0;
    bool num = number(v, &n);
    if (k == "comment") texts[0] = v;
    else if (k == "instance") texts[1] = v;
    else if (k == "file") texts[2] = v;
    else if (k == "prog") texts[3] = v;
    else if (!num) return false;
    else if (k == "errid") m.ErrID = uint16_t(n);
    else if (k == "msg") m.Msg = uint16_t(n);
    else if (k == "sbits") m.SBits = uint8_t(n);
    else if (k == "result") m.Result = uint8_t(n);
    else if (k == "status") m.Status = uint8_t(n);
    else if (k == "class") m.Class = uint8_t(n);
    else if (k == "type") m.Type = uint32_t(n);
    else if (k == "sdate") m.SDate = uint32_t(n);
    else if (k == "edate") m.EDate = uint32_t(n);
    else if (k == "area") m.Area = uint8_t(n);
    else if (k == "elem") m.Elem = uint16_t(n);
    else return false;
  }
  uint8_t b[DIAG_BODY_SIZE];
  std::memcpy(b, &m, DIAG_FIXED_SIZE);
  size_t len = DIAG_FIXED_SIZE;
  // All the texts are appended in index order, the unset ones as empty texts, so each keeps its
  // place in the message.
  for (const std::string& t : texts)
    if (!diag_reply_add_text(b, DIAG_REPLY_MAX, &len, t.data(), t.size())) return false;
  out->assign(b, b + len);
  return true;
}

// Turns the value into bytes first and touches memory only when that succeeded, so a bad type or
// value changes nothing.
bool set_value(Station& s, long at, const std::string& type, const std::string& v) {
  std::vector<uint8_t> b;
  long n = 0;
  if (type == "hex") {
    if (!unhex(v, &b)) return false;
  } else if (type == "f32") {
    char* end = nullptr;
    float f = std::strtof(v.c_str(), &end);
    if (*end) return false;
    b.resize(4);
    std::memcpy(b.data(), &f, 4);
  } else {
    int w = type == "u8" ? 1 : type == "u16" || type == "i16" ? 2 : type == "u32" || type == "i32" ? 4 : 0;
    if (!w || !number(v, &n)) return false;
    // Low byte first, as get_value reads it back: u16 0x1234 is stored as 34 12, and i16 -2 as FE
    // FF.
    for (int k = 0; k < w; k++) b.push_back(uint8_t(uint64_t(n) >> (8 * k)));
  }
  // Addresses wrap at 64 KB: a u16 set at 65535 puts its second byte at address 0.
  for (size_t k = 0; k < b.size(); k++) s.mem[size_t(at + long(k)) & 0xFFFF] = b[k];
  return true;
}

// Reads with the same byte order and wrap as set_value. The count matters for hex only, which
// stops at 256 bytes; a type not named here is read as four bytes and printed unsigned.
std::string get_value(const Station& s, long at, const std::string& type, long count) {
  auto byte = [&](long k) { return s.mem[size_t(at + k) & 0xFFFF]; };
  if (type == "hex") {
    std::vector<uint8_t> b;
    for (long k = 0; k < count && k < 256; k++) b.push_back(byte(k));
    return hex(b);
  }
  uint32_t u = 0;
  int w = type == "u8" ? 1 : type == "u16" || type == "i16" ? 2 : 4;
  for (int k = 0; k < w; k++) u |= uint32_t(byte(k)) << (8 * k);
  char t[64];
  if (type == "f32") {
    float f;
    std::memcpy(&f, &u, 4);
    std::snprintf(t, sizeof t, "%g", double(f));
  } else if (type == "i16") {
    // The cast to int16_t restores the sign: bytes FE FF give 0xFFFE, printed as -2.
    std::snprintf(t, sizeof t, "%d", int(int16_t(u)));
  } else if (type == "i32") {
    std::snprintf(t, sizeof t, "%d", int(int32_t(u)));
  } else {
    std::snprintf(t, sizeof t, "%u", u);
  }
  return t;
}

// Sends an unsolicited frame from station i to a driver's listening port.
bool unsolicited(Sim& sim, size_t i, const std::vector<uint8_t>& frame, const std::string& target) {
  sockaddr_in to{};
  const QP_MAP_DRIVER* d = nullptr;
  // A target with a colon is a socket address; otherwise it names a driver of the map, and an
  // empty one means the map's first driver. A driver is reached at its first listening port.
  if (!target.empty() && target.find(':') != std::string::npos) {
    if (qp_sockaddr_parse(target, &to) < 0) return false;
  } else {
    d = target.empty() ? (sim.map.drivers.empty() ? nullptr : &sim.map.drivers[0]) : qp_map_driver(sim.map, target.c_str());
    if (!d || d->listen.empty()) return false;
    to.sin_family = AF_INET;
    to.sin_port = htons(d->listen[0].second);
    if (inet_pton(AF_INET, d->host.c_str(), &to.sin_addr) != 1) return false;
  }
  if (frame.size() > size_t(NET_BUF_SIZE - QP_HDR_SIZE)) return false;
  Station& s = sim.st[i];
  QP_HDR h;
  h.kind = QP_KIND_UNSOL;
  // With HOST:PORT no driver is known, so the destination keeps the value a new header starts
  // with.
  if (d) std::memcpy(h.dst, d->local, QP_ADR_SIZE);
  std::memcpy(h.src, s.adr, QP_ADR_SIZE);
  h.len = uint16_t(frame.size());
  std::vector<uint8_t> b(QP_HDR_SIZE + frame.size());
  qp_hdr_encode(h, b.data());
  std::memcpy(b.data() + QP_HDR_SIZE, frame.data(), frame.size());
  // A silent station sends nothing, yet the command still reports OK.
  if (s.silent) return true;
  queue(sim, i, to, std::move(b), 0);
  return true;
}

// One command line; false ends the program.
bool command(Sim& sim, const std::string& line) {
  // Words are separated by blanks: the command first, then the station address, then its
  // arguments. A blank line gets no answer.
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  auto say = [](const std::string& s) {
    std::fputs((s + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  if (w.empty()) return true;
  const std::string& c = w[0];
  // Handled before the address lookup because quit names no station.
  if (c == "quit") {
    say("OK bye");
    return false;
  }
  std::vector<size_t> idx;
  // The address is checked before the command word, so an unknown command with a bad address is
  // reported as a missing station. Past this point idx holds at least one station.
  if (w.size() < 2 || !pick(sim, w[1], &idx)) {
    say("ERR " + c + ": no such station");
    return true;
  }
  long n = 0, m = 0;
  auto num = [&](size_t k, long* v) { return w.size() > k && number(w[k], v); };
  if (c == "drop" || c == "dup" || c == "garbage" || c == "slow" || c == "late" || c == "cut") {
    if (!num(2, &n)) {
      say("ERR " + c + " ADDRESS N");
      return true;
    }
    for (size_t i : idx) {
      Station& s = sim.st[i];
      if (c == "drop") s.drop = int(n);
      else if (c == "dup") s.dup = int(n);
      else if (c == "garbage") s.garbage = int(n);
      else if (c == "slow") s.slow_ms = uint32_t(n < 0 ? 0 : n);
      else if (c == "cut") s.cut = int(n < 0 ? -1 : n);
      else s.late_ms = uint32_t(n < 0 ? 0 : n);
    }
    say("OK");
  } else if (c == "silent") {
    // Any word other than "on", or none, switches silence off.
    bool on = w.size() > 2 && w[2] == "on";
    for (size_t i : idx) sim.st[i].silent = on;
    say("OK");
  } else if (c == "refuse") {
    // m first receives the code to be checked and is then overwritten by the class, which is why
    // both words are parsed again below.
    if (!num(2, &n) || !num(3, &m) || (m != 0xFD && m != 0xFF) || w.size() < 5 || !number(w[4], &m)) {
      say("ERR refuse ADDRESS N 0xFD|0xFF CLASS");
      return true;
    }
    long code = 0, cls = 0;
    number(w[3], &code);
    number(w[4], &cls);
    for (size_t i : idx) {
      sim.st[i].refuse = int(n);
      sim.st[i].refuse_code = uint8_t(code);
      sim.st[i].refuse_class = uint8_t(cls);
    }
    say("OK");
  } else if (c == "down" || c == "up") {
    // Down closes only the socket; memory, session and faults survive until up binds the same
    // address again. Stations already in the wanted state are skipped.
    for (size_t i : idx) {
      Station& s = sim.st[i];
      if (c == "down" && s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
      } else if (c == "up" && s.fd < 0 && bind_station(s) < 0) {
        say("ERR up: cannot bind " + qp_adr_text(s.adr));
        return true;
      }
    }
    say("OK");
  } else if (c == "stats" || c == "session" || c == "last") {
    // Queries answer for the first matching station only, even with "*".
    const Station& s = sim.st[idx[0]];
    // Limits "last" to 126 bytes of the request: 255 characters less "OK " leave 252 hex digits.
    // The acknowledged numbers are appended to r later, outside this limit.
    char t[256];
    if (c == "stats")
      std::snprintf(t, sizeof t, "OK rx=%u tx=%u dropped=%u bad=%u probes=%u", s.rx, s.tx, s.dropped, s.bad, s.probes);
    else if (c == "session")
      std::snprintf(t, sizeof t, "OK mmi=%u zone=0x%04X waiting=%zu acked=%zu", s.mmi, s.zone, s.diag.size(), s.acked.size());
    else
      std::snprintf(t, sizeof t, "OK %s", hex(s.last).c_str());
    std::string r = t;
    if (c == "session")
      for (uint16_t a : s.acked) r += " " + std::to_string(a);
    say(r);
  } else if (c == "set" || c == "get") {
    if (!num(2, &n) || w.size() < 4 || (c == "set" && w.size() < 5)) {
      say("ERR " + c + " ADDRESS AT TYPE " + (c == "set" ? "VALUE" : "[COUNT]"));
      return true;
    }
    if (c == "set") {
      // Whether the value parses doesn't depend on the station, so a bad one fails at the first
      // station and none is changed.
      for (size_t i : idx)
        if (!set_value(sim.st[i], n, w[3], w[4])) {
          say("ERR set: bad type or value");
          return true;
        }
      say("OK");
    } else {
      long count = 1;
      if (w.size() > 4) number(w[4], &count);
      say("OK " + get_value(sim.st[idx[0]], n, w[3], count));
    }
  } else if (c == "diag" || c == "diagraw") {
    std::vector<uint8_t> f;
    bool good = c == "diag" ? diag_message(w, 2, &f) : (w.size() > 2 && unhex(w[2], &f) && f.size() <= DIAG_REPLY_MAX);
    if (!good) {
      say("ERR " + c + ": bad message");
      return true;
    }
    // Every picked station gets its own copy, which waits until a diagnostic read in a valid
    // session takes it.
    for (size_t i : idx) sim.st[i].diag.push_back(f);
    say("OK");
  } else if (c == "unsol") {
    std::vector<uint8_t> f;
    if (w.size() < 3 || !unhex(w[2], &f)) {
      say("ERR unsol ADDRESS HEX [DRIVER|HOST:PORT]");
      return true;
    }
    for (size_t i : idx)
      if (!unsolicited(sim, i, f, w.size() > 3 ? w[3] : "")) {
        say("ERR unsol: no listening port");
        return true;
      }
    say("OK");
  } else {
    say("ERR unknown command " + c);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Sim sim;
  std::string kvapp = std::getenv("KVAPP") ? std::getenv("KVAPP") : "";
  std::string mapfile;
  std::vector<std::string> only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last without its value falls through to the usage text.
    if ((a == "-a" || a == "-m" || a == "-s" || a == "-S") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "-a") kvapp = v;
      else if (a == "-m") mapfile = v;
      else if (a == "-s") only.push_back(v);
      else sim.rng = kvmut::Rng(std::strtoull(v.c_str(), nullptr, 0));
    } else if (a == "-v") {
      sim.verbose = true;
    } else {
      return usage();
    }
  }
  if (mapfile.empty()) {
    // qp_map_path takes no argument, so the directory from -a is put in the environment before the
    // call.
    if (!kvapp.empty()) setenv("KVAPP", kvapp.c_str(), 1);
    mapfile = qp_map_path();
  }
  std::string err;
  if (qp_map_load(mapfile, &sim.map, &err) < 0) {
    std::fprintf(stderr, "pelkstn: %s\n", err.c_str());
    return 1;
  }
  std::string log;
  // Without a Kvapp directory there are no templates: ordinary reads and writes are then refused,
  // while diagnostic requests still work.
  if (!kvapp.empty()) pelkstn::load_dcts(kvapp + "/dct", &sim.tpls, &log);
  if (!log.empty()) std::fprintf(stderr, "pelkstn: %s", log.c_str());
  for (const QP_MAP_STATION& m : sim.map.stations) {
    std::string t = qp_adr_text(m.adr);
    // The -s address is compared as text, so it must be written exactly as qp_adr_text prints it.
    if (!only.empty() && std::find(only.begin(), only.end(), t) == only.end()) continue;
    Station s;
    std::memcpy(s.adr, m.adr, QP_ADR_SIZE);
    s.sa = m.sa;
    for (const pelkstn::Tpl& x : sim.tpls)
      if (std::memcmp(x.adr, s.adr, QP_ADR_SIZE) == 0) s.tpls.push_back(&x);
    if (bind_station(s) < 0) {
      std::fprintf(stderr, "pelkstn: cannot bind station %s: %s\n", t.c_str(), std::strerror(errno));
      return 1;
    }
    sim.st.push_back(std::move(s));
  }
  if (sim.st.empty()) {
    std::fprintf(stderr, "pelkstn: no station to simulate\n");
    return 1;
  }
  // Printed once all sockets are bound, so whoever waits for this line can send requests at once.
  // The flush matters when stdout is a pipe.
  std::printf("READY %zu stations %zu templates\n", sim.st.size(), sim.tpls.size());
  std::fflush(stdout);
  // Holds input that has no newline yet, since a read may end in the middle of a command.
  std::string pending;
  for (;;) {
    std::vector<pollfd> p;
    // Entry 0 is standard input and entry i + 1 is station i. A station that is down contributes
    // fd -1, which poll ignores.
    p.push_back({0, POLLIN, 0});
    for (const Station& s : sim.st) p.push_back({s.fd, POLLIN, 0});
    // Waits without limit unless answers are queued, then only until the earliest: with 30 and 200
    // ms left, poll gets 30.
    int wait = -1;
    uint32_t now = kvclock_ms();
    for (const Out& o : sim.out) {
      int left = int(kvclock_left(o.due, now));
      if (wait < 0 || left < wait) wait = left;
    }
    if (poll(p.data(), p.size(), wait) < 0 && errno != EINTR) break;
    for (size_t i = 0; i < sim.out.size();) {
      if (kvclock_reached(sim.out[i].due)) {
        Out o = std::move(sim.out[i]);
        // After the erase the next entry sits at index i, so i advances only in the other branch.
        sim.out.erase(sim.out.begin() + long(i));
        send_now(sim, o);
      } else {
        i++;
      }
    }
    for (size_t i = 0; i < sim.st.size(); i++) {
      if (!(p[i + 1].revents & POLLIN) || sim.st[i].fd < 0) continue;
      // At most 64 datagrams per station and pass, so a flood can't hold up delayed answers and
      // commands.
      for (int k = 0; k < 64; k++) {
        uint8_t b[2048];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sim.st[i].fd, b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        on_datagram(sim, i, b, size_t(n), from);
      }
    }
    // A hang-up without data must be read too: read then returns 0 and the program ends with
    // whoever controls it.
    if (p[0].revents & (POLLIN | POLLHUP)) {
      char b[4096];
      ssize_t n = read(0, b, sizeof b);
      if (n <= 0) break;
      pending.append(b, size_t(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!command(sim, line)) return 0;
      }
    }
  }
  return 0;
}
