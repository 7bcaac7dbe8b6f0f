// Builders of the Pelk driver's files for tests: templates, DCT files, dravik.prm, edi_dev.ct,
// qn__.ct and the network map.
#include "pelkbuild.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace pelkb {

namespace {

// Turns in-memory descriptions of templates, DCT files, parameter records and station tables into
// file contents, and picks free UDP ports. A Template is filled by one of the small functions;
// offsets() places its objects, length() derives the frame size from that, and bytes() writes the
// image with both. Dct::bytes() strings tags, template bytes and rows together, and dct_parse()
// takes such an image apart again. Oversized frames, areas and names throw, while dct_parse()
// reports failure by its result.
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}
// 0x12345678 is stored as 78 56 34 12; at() throws when the buffer is too short instead of writing
// past it.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}
uint16_t get16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }
uint32_t get32(const uint8_t* b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

}  // namespace

int obj_size(uint8_t type) {
  switch (type) {
    case OBJ_BIT:
    case OBJ_BYTE: return 1;
    case OBJ_WORD: return 2;
    case OBJ_DWORD: return 4;
    default: return 1;
  }
}

std::string Addr::text() const {
  char b[32];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u.%u.%u", net, station, gate, module, channel, x);
  return b;
}

void Addr::to_template(uint8_t* b) const {
  b[0] = 0;
  b[1] = net;
  b[2] = station;
  b[3] = gate;
  // Module and channel share a byte, four bits each: module 2 and channel 5 give 0x25. Channel
  // 0xFE takes the whole byte, and the module is then not stored.
  b[4] = channel == 0xFE ? 0xFE : uint8_t((module & 0x0F) << 4 | (channel & 0x0F));
  b[5] = x;
}

Addr Addr::from_template(const uint8_t* b) {
  Addr a;
  a.net = b[1];
  a.station = b[2];
  a.gate = b[3];
  if (b[4] == 0xFE) {
    // The module was not stored with this channel, so it reads back as 0 whatever it was.
    a.module = 0;
    a.channel = 0xFE;
  } else {
    a.module = b[4] >> 4;
    a.channel = b[4] & 0x0F;
  }
  a.x = b[5];
  return a;
}

// Objects with an offset of their own keep it and take no room from the others. The rest are
// packed in order after the head and 3 bytes per object: with a word, a placed object and a byte,
// the byte goes 2 after the word.
std::vector<int> Template::offsets() const {
  std::vector<int> o;
  int next = F_HEAD + 3 * int(objects.size());
  for (const Object& ob : objects) {
    if (ob.offset >= 0) {
      o.push_back(ob.offset);
    } else {
      o.push_back(next);
      next += obj_size(ob.type);
    }
  }
  return o;
}

int Template::length() const {
  // A given frame length wins even over objects that reach past it.
  if (frame_len >= 0) return frame_len;
  int len = F_HEAD + 3 * int(objects.size());
  std::vector<int> o = offsets();
  for (size_t i = 0; i < objects.size(); i++) len = std::max(len, o[i] + obj_size(objects[i].type));
  return len;
}

std::vector<uint8_t> Template::bytes() const {
  int len = length();
  // The length byte holds the frame length plus 6, so 249 is the longest frame that fits.
  if (len + 6 > 255) throw std::runtime_error("pelkb: frame too long for its template");
  std::vector<int> o = offsets();
  // The image must hold both the frame and the descriptor list, whichever ends later; the writes
  // below index into it.
  size_t size = std::max<size_t>(size_t(T_FRAME + len), size_t(T_DESC) + 3 * objects.size());
  std::vector<uint8_t> b(size, 0);
  b[T_DROP] = drop;
  b[T_LEN] = uint8_t(len + 6);
  put16(b, T_OPT, options);
  put16(b, T_TIMEOUT, timeout_s);
  adr.to_template(&b[T_ADR]);
  b[T_FRAME + F_CODE] = code;
  if (diag) b[T_DIAG] = DIAG_MARK;
  // One byte with two uses: the first session byte in a diag template, byte19 in the others.
  b[T_SESSION1] = diag ? session1 : byte19;
  if (len > F_SESSION2) b[T_SESSION2] = session2;
  if (!diag) put16(b, T_FRAME + F_MEMADR, memadr);
  if (diag && len >= F_ZONE + 2) put16(b, T_ZONE, zone);
  if (code == REQ_WRITE_N) put16(b, T_NOBJ, uint32_t(objects.size()));
  for (size_t i = 0; i < objects.size(); i++) {
    // Reached only with a given frame_len: otherwise length() covers every object and the check
    // above has already limited it to 249.
    if (o[i] > 255) throw std::runtime_error("pelkb: object offset above 255");
    b[T_DESC + 3 * i] = uint8_t(o[i]);
    b[T_DESC + 3 * i + 1] = objects[i].type;
    b[T_DESC + 3 * i + 2] = objects[i].mask;
  }
  return b;
}

Template read_template(const Addr& a, uint8_t drop, uint16_t memadr, std::vector<Object> objs, uint16_t timeout_s) {
  Template t;
  t.adr = a;
  t.drop = drop;
  t.memadr = memadr;
  t.objects = std::move(objs);
  t.timeout_s = timeout_s;
  t.code = REQ_READ;
  return t;
}

Template write_template(const Addr& a, uint8_t drop, uint16_t memadr, Object obj, uint16_t timeout_s) {
  Template t = read_template(a, drop, memadr, {obj}, timeout_s);
  t.code = REQ_WRITE;
  return t;
}

Template multiwrite_template(const Addr& a, uint8_t drop, uint16_t memadr, std::vector<Object> objs, uint16_t timeout_s) {
  Template t = read_template(a, drop, memadr, std::move(objs), timeout_s);
  t.code = REQ_WRITE_N;
  return t;
}

Template diag_read_template(const Addr& a, uint8_t drop, uint16_t timeout_s) {
  Template t;
  t.adr = a;
  t.drop = drop;
  t.timeout_s = timeout_s;
  t.code = REQ_DIAG_READ;
  t.diag = true;
  t.frame_len = F_HEAD;
  return t;
}

Template session_template(const Addr& a, uint8_t drop, bool ack, uint16_t timeout_s) {
  Template t;
  t.adr = a;
  t.drop = drop;
  t.timeout_s = timeout_s;
  t.code = REQ_SESSION;
  t.diag = true;
  t.frame_len = 12;
  if (ack) {
    // Written by a tag change: the driver turns it into a logon or, by the zone marker, a logoff.
    t.session1 = 1;
    t.session2 = 0;
    t.objects.push_back({OBJ_WORD, 0, F_ACKNO});
  }
  return t;
}

Template unsol_template(const Addr& a, uint16_t options) {
  Template t;
  t.adr = a;
  t.options = options;
  t.code = RESP_UNSOL;
  t.frame_len = 2;
  return t;
}

// The image is a 66-byte header, the tag area, the template area and then 24 bytes per row.
std::vector<uint8_t> Dct::bytes() const {
  std::vector<uint8_t> tags, tpls, rowb;
  for (const DctRow& r : rows) {
    std::vector<uint8_t> row(24, 0);
    put16(row, 8, r.lsta);
    put16(row, 10, r.kind);
    put16(row, 12, uint32_t(r.tags.size()));
    // Both offsets count from the start of their own area and must be taken before this row's data
    // are appended: if the first row has two tags, the second row's tag offset is 8.
    put32(row, 16, uint32_t(tpls.size()));
    put32(row, 20, uint32_t(tags.size()));
    for (uint32_t t : r.tags) {
      tags.resize(tags.size() + 4);
      put32(tags, tags.size() - 4, t);
    }
    tpls.insert(tpls.end(), r.tpl.begin(), r.tpl.end());
    rowb.insert(rowb.end(), row.begin(), row.end());
  }
  // The header keeps both lengths in 16 bits; a longer area would have its length cut off there,
  // and the rows would be looked for in the wrong place.
  if (tags.size() > 0xFFFF || tpls.size() > 0xFFFF) throw std::runtime_error("pelkb: DCT areas above 65535 bytes");
  std::vector<uint8_t> h(66, 0);
  put16(h, 6, write_mode);
  put32(h, 14, read_trigger);
  put32(h, 20, read_disable);
  put32(h, 26, read_done);
  put32(h, 32, read_status);
  put32(h, 36, write_trigger);
  put32(h, 46, write_disable);
  put32(h, 52, write_done);
  put32(h, 58, write_status);
  put16(h, 62, uint32_t(tags.size()));
  put16(h, 64, uint32_t(tpls.size()));
  h.insert(h.end(), tags.begin(), tags.end());
  h.insert(h.end(), tpls.begin(), tpls.end());
  h.insert(h.end(), rowb.begin(), rowb.end());
  return h;
}

void Dct::write(const std::string& path) const { ctgen::write_bytes(path, bytes()); }

// Kind 'R', port 7 and "ABCDE" give r007_abc.dct: the port is padded to three digits and the last
// part cut to three characters.
std::string dct_name(char kind, int lport, const std::string& three) {
  char b[32];
  std::snprintf(b, sizeof b, "%c%03d_%.3s.dct", char(std::tolower(static_cast<unsigned char>(kind))), lport, three.c_str());
  std::string s = b;
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// On failure *out is left as it was; why may be null.
bool dct_parse(const std::vector<uint8_t>& f, DctRead* out, std::string* why) {
  auto bad = [&](const std::string& w) {
    if (why) *why = w;
    return false;
  };
  if (f.size() < 66) return bad("short header");
  DctRead r;
  r.write_mode = get16(&f[6]);
  size_t l1 = get16(&f[62]), l2 = get16(&f[64]);
  // Must come before the subtraction below, which would wrap round for a short file.
  if (66 + l1 + l2 > f.size()) return bad("areas beyond the file");
  size_t rest = f.size() - 66 - l1 - l2;
  // At least one row is required, so the image of a Dct without rows is refused.
  if (rest == 0 || rest % 24) return bad("row area not a positive multiple of 24");
  r.tags.assign(f.begin() + 66, f.begin() + long(66 + l1));
  r.tpls.assign(f.begin() + long(66 + l1), f.begin() + long(66 + l1 + l2));
  for (size_t at = 66 + l1 + l2; at < f.size(); at += 24) {
    DctRead::Row row{get16(&f[at + 8]), get16(&f[at + 10]), get16(&f[at + 12]), get32(&f[at + 16]), get32(&f[at + 20])};
    // The template must start inside its area and the whole tag list must fit: with 20 tag bytes,
    // offset 8 holds 3 tags but not 4. Widening to size_t keeps a large offset from wrapping in 32
    // bits.
    if (row.tpl_off >= l2 || size_t(row.tag_off) + size_t(row.ntags) * 4 > l1)
      return bad("row " + std::to_string(r.rows.size() + 1) + " beyond its areas");
    r.rows.push_back(row);
  }
  *out = std::move(r);
  return true;
}

std::vector<uint8_t> prm_bytes(const std::vector<PrmRecord>& recs) {
  std::vector<uint8_t> b;
  for (const PrmRecord& p : recs) {
    // Names fill at most bytes 2 to 60 and 62 to 69, so a zero byte follows each in the 71-byte
    // record.
    if (p.task.size() > 59 || p.driver.size() > 8) throw std::runtime_error("pelkb: prm names too long");
    std::vector<uint8_t> r(71, 0);
    put16(r, 0, p.com);
    std::memcpy(&r[2], p.task.data(), p.task.size());
    std::memcpy(&r[62], p.driver.data(), p.driver.size());
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

void prm_write(const std::string& path, const std::vector<PrmRecord>& recs) { ctgen::write_bytes(path, prm_bytes(recs)); }

ctgen::CtFile edi_dev(const std::vector<Port>& ports) {
  ctgen::CtFile f(0x200);
  auto& t = f.table(0, "EDI_DEV");
  t.fields("lport:u16 rsv0:bytes[2] sport:u16 name:char[10] type:u16 rsv1:bytes[24]");
  for (const Port& p : ports) t.row({p.lport, ctgen::Value::bytes({}), p.station_port, p.name, p.type});
  return f;
}

ctgen::CtFile qn_ct(const std::vector<StationTable>& st, const std::vector<ControlTable>& ctl) {
  ctgen::CtFile f(0x200);
  for (const StationTable& s : st) {
    auto& t = f.table('S', std::to_string(s.lport));
    t.header("rsv0:bytes[8] com:u16 first:u16 last:u16 rsv1:bytes[2] errtag:u32");
    t.header_values({ctgen::Value::bytes({}), s.com, s.first, s.last, ctgen::Value::bytes({}), s.errmsg_tag});
    t.fields("cls:u16 status:u32 lsta:u16 rsv0:bytes[8] type:u16 adr:bytes[6] rsv1:bytes[2] flag:u8 drop:u8 mmi:u8 zone:u16");
    for (const Station& x : s.stations) {
      std::vector<uint8_t> a(6);
      x.adr.to_template(a.data());
      t.row({x.cls, x.status_tag, x.lsta, ctgen::Value::bytes({}), x.type, ctgen::Value::bytes(a), ctgen::Value::bytes({}),
             x.flag, x.drop, 0, 0});
    }
  }
  int n = 0;
  for (const ControlTable& c : ctl) {
    auto& t = f.table('_', "_" + std::to_string(n++));
    t.header("rsv0:bytes[14] type:u16 elem:u16 rsv1:bytes[2]");
    // The 32-bit tag is split over two columns: 0x00120034 puts 0x34 in type and 0x12 in elem.
    t.header_values({ctgen::Value::bytes({}), c.read_trigger & 0xFFFF, c.read_trigger >> 16});
    t.fields("rsv0:bytes[6] port:i16 rsv1:bytes[8]");
    t.row({ctgen::Value::bytes({}), c.port});
  }
  return f;
}

namespace {

// A UDP socket bound to the given port on loopback (0: one of the system's choice); its port in
// *port, -1 when it could not be bound.
int bound_socket(int want, int* port) {
  *port = -1;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(want));
  socklen_t l = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) == 0)
    *port = ntohs(sa.sin_port);
  // Returned even when the bind failed, with *port at -1, so the caller has to close it.
  return fd;
}

}  // namespace

int free_udp_port() { return free_udp_ports(1)[0]; }

std::vector<int> free_udp_ports(int n) {
  // Taken below the system's ephemeral range (32768 up): a port chosen there is given out again
  // to the next socket bound to port 0 anywhere on the machine, often before the station or
  // driver under test binds it. Down here only another test's pick can meet it, from a random
  // start. All are held open until the last is taken, so that they differ.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u ^
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::vector<int> fds, ports;
  for (int i = 0; i < n; i++) {
    int p = -1, fd = -1;
    // Up to 200 random picks from 20000 to 31999; p stays below 0 until one can be bound.
    for (int tries = 0; tries < 200 && p < 0; tries++) {
      if (fd >= 0) close(fd);
      fd = bound_socket(20000 + static_cast<int>(rng() % 12000), &p);
    }
    if (p < 0) {
      // After 200 failures the system chooses; if that fails too, -1 goes into the result.
      if (fd >= 0) close(fd);
      fd = bound_socket(0, &p);
    }
    fds.push_back(fd);
    ports.push_back(p);
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return ports;
}

std::string map_text(const std::vector<MapDriver>& drivers, const std::vector<MapStation>& stations) {
  std::string s;
  for (const MapDriver& d : drivers) {
    s += "driver " + d.name + " base " + std::to_string(d.base) + " count " + std::to_string(d.count);
    // One listen entry per pair, as in listen 0:20001 listen 1:20002.
    for (const auto& [n, p] : d.listen) s += " listen " + std::to_string(n) + ":" + std::to_string(p);
    s += " local " + d.local;
    if (!d.link.empty()) s += " link " + d.link;
    if (!d.ioctl) s += " ioctl off";
    s += "\n";
  }
  for (const MapStation& m : stations) s += "station " + m.adr + " 127.0.0.1:" + std::to_string(m.port) + "\n";
  return s;
}

void write_text(const std::string& path, const std::string& text) {
  ctgen::write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace pelkb
