// h1_link.cpp: starting the transport, the device's transport state, transport addresses and
// the link's error numbers.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "h1_internal.h"
#include "kvclock.h"

namespace {

// Keeps one station record for the process and converts between device settings and the binary
// address records the transport uses. h1init copies the caller's station under the transport lock
// and then starts the transport; logging and h1_bind_address work from that copy, so h1init has to
// come first. build_device gives each function of a device its buffer and closed state, and
// free_device undoes that. h1_call_address builds, through put_address, the record layout that
// h1_parse_caller takes apart.
H1_STATION g_station;
bool g_have_station = false;

}  // namespace

namespace h1 {

void log(int level, const char* text, std::initializer_list<MSG_ARG> args) {
  // Lines logged before h1init, or with a station that has no log record, are dropped silently.
  if (g_have_station && g_station.log) dl_log(g_station.log, text, level, args);
}

std::recursive_mutex& transport_lock() {
  // Built on first use. Being recursive, it lets a thread that already holds it call
  // h1_bind_address, which locks it again.
  static std::recursive_mutex m;
  return m;
}

}  // namespace h1

int h1_last_error() {
  // Both values are copied before anything else runs, because a later call such as the logging
  // below can change errno.
  int te = t_errno;
  int se = errno;
  if (te != 0 && te != TSYSERR) return te;
  // A system error: on this system its numbers run past 100, where the driver would take it
  // for a protocol error and keep a dead link. Exhausted resources keep their own code (a
  // connect pauses and tries again); everything else is one connection error.
  switch (se) {
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return H1_E_RESOURCES;
    case 0:
      return H1_E_UNKNOWN;
    default:
      h1::log(6, "h1 transport: system error %d (%s)\n", {se, std::strerror(se)});
      return H1_E_SYSTEM;
  }
}

uint32_t h1_answer_limit_ms() { return kvclock_scaled(H1_ANSWER_LIMIT_S); }

void h1_call_init(H1_CALL* c) {
  std::memset(c, 0, sizeof *c);
  // The three buffers point into *c itself, so a byte copy of an H1_CALL would still refer to the
  // original's storage.
  c->call.addr = netbuf{sizeof c->addr, 0, c->addr};
  c->call.opt = netbuf{sizeof c->opt, 0, c->opt};
  c->call.udata = netbuf{sizeof c->udata, 0, c->udata};
}

namespace {

// The program file's version line, as the driver's banner gives it.
void log_version() {
  char path[512] = "";
  // readlink adds no terminator: one byte is held back for it, and on failure path stays empty.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) path[n] = 0;
  int major = 0, minor = 0;
  if (g_station.log) {
    // High part major, low byte minor: 0x0503 gives 5 and 3.
    major = g_station.log->version >> 8;
    minor = g_station.log->version & 0xFF;
  }
  struct stat st {};
  char modified[64] = "";
  if (stat(path, &st) == 0) {
    struct tm tm {};
    localtime_r(&st.st_mtime, &tm);
    std::snprintf(modified, sizeof modified, "Modified: %02d/%02d/%d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  } else {
    std::printf("GetFileTime error 0x%X\n", unsigned(errno));
  }
  h1::log(0, " %s\n Version %d.%d.%d.%d %s\n", {path, major, minor, 0, 0, modified});
}

}  // namespace

int h1init(const H1_STATION* station) {
  if (!station) return H1_E_NOPROVIDER;
  {
    std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
    g_station = *station;
    // The length is counted afresh and the caller's tsap_len ignored. A TSAP that fills all 10
    // characters has no NUL, hence the bounded count.
    g_station.tsap_len = uint8_t(strnlen(station->tsap, H1_TSAP_FIELD));
    g_have_station = true;
  }
  log_version();
  WTINFO info{};
  int rc = WtStartup(1, &info);
  if (rc != 0) {
    h1::log(0, "h1init(): WtStartup failed, err=%d\n", {rc});
    h1::log(0, "Verify that the Protek TP4 stack is properly installed.\n");
    return rc;
  }
  h1::log(0, "h1init(): %s\n       Version=%d\n       MaxTEPs=%d\n", {info.description, info.version, info.max_teps});
  return 0;
}

int build_device(H1_DEVICE* dev) {
  if (!dev) return -1;
  for (int f = 0; f < H1_FUNCS; f++) {
    dev->tsap_len[f] = uint8_t(strnlen(dev->tsap[f], H1_TSAP_FIELD));
    h1::set_ep(dev, f, -1);
    // An existing buffer is kept, so the record must arrive zero-filled: a stray pointer here
    // would be taken for a buffer.
    if (!dev->buf[f]) dev->buf[f] = static_cast<uint8_t*>(std::calloc(1, H1_BUF_SIZE));
    if (!dev->buf[f]) {
      free_device(dev);
      return -1;
    }
    dev->buf_size[f] = H1_BUF_SIZE;
    dev->state[f] = H1_ST_CLOSED;
  }
  return 0;
}

void free_device(H1_DEVICE* dev) {
  if (!dev) return;
  for (int f = 0; f < H1_FUNCS; f++) {
    // The connection is ended before its buffer goes; clearing the pointer afterwards lets
    // build_device allocate again.
    h1disconnect(dev, f);
    std::free(dev->buf[f]);
    dev->buf[f] = nullptr;
    dev->buf_size[f] = 0;
  }
}

const char* h1_provider(const H1_DEVICE* dev) {
  // The MAC decides first; the device type counts only when there is none.
  if (dev->mac[0]) return "\\\\.\\Tbh_BJosi";
  switch (dev->dev_type) {
    case 0:
    case 1:
      return "IP4";
    case 5:
      return "VP4";
    default:
      return nullptr;
  }
}

namespace {

// u32 1, u16 address-part length, u16 0x13, network address, TSAP.
int put_address(uint8_t out[H1_ADDR_SIZE], const uint8_t* net, int n, const uint8_t* tsap, int t) {
  std::memset(out, 0, H1_ADDR_SIZE);
  // Ten bytes are fixed: the 8-byte head and the two length bytes. The check comes before any copy
  // into out.
  if (10 + n + t > H1_ADDR_SIZE) return -1;
  out[0] = 1;
  // The part covers both length bytes, the network address and the TSAP. With n = 10 and t = 7 it
  // is 19, and the record returned is 27 bytes long.
  uint16_t part = uint16_t(n + t + 2);
  out[4] = uint8_t(part);
  out[5] = uint8_t(part >> 8);
  out[6] = 0x13;
  out[8] = uint8_t(n);
  if (n) std::memcpy(out + 9, net, size_t(n));
  out[9 + n] = uint8_t(t);
  if (t) std::memcpy(out + 10 + n, tsap, size_t(t));
  return part + 8;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int h1_bind_address(uint8_t out[H1_ADDR_SIZE]) {
  std::lock_guard<std::recursive_mutex> g(h1::transport_lock());
  return put_address(out, nullptr, 0, reinterpret_cast<const uint8_t*>(g_station.tsap), g_station.tsap_len);
}

int h1_call_address(const H1_DEVICE* dev, int f, uint8_t out[H1_ADDR_SIZE]) {
  if (f < 0 || f >= H1_FUNCS) return -1;
  uint8_t net[10];
  int n = 0;
  if (dev->mac[0]) {
    net[0] = 0x49;
    net[1] = 0x80;
    net[2] = 0x00;
    for (int i = 0; i < 6; i++) {
      // When the first digit is bad the second is not read, so a short string stops at its NUL.
      int hi = hex_digit(dev->mac[2 * i]), lo = hi < 0 ? -1 : hex_digit(dev->mac[2 * i + 1]);
      if (hi < 0 || lo < 0) return -1;
      net[3 + i] = uint8_t(hi << 4 | lo);
    }
    net[9] = 0xFE;
    n = 10;
  } else if (dev->ip[0]) {
    // A device known by its IP address only: the address itself is the network address.
    char ip[sizeof dev->ip + 1] = {};
    // The copy has one byte more than the field, so an address that fills the field is still
    // terminated for sscanf.
    std::memcpy(ip, dev->ip, sizeof dev->ip);
    unsigned a[4];
    char extra;
    if (std::sscanf(ip, "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &extra) != 4) return -1;
    for (int i = 0; i < 4; i++) {
      if (a[i] > 255) return -1;
      net[i] = uint8_t(a[i]);
    }
    n = 4;
  } else {
    return -1;
  }
  int t = dev->tsap_len[f] > H1_TSAP_FIELD ? int(H1_TSAP_FIELD) : dev->tsap_len[f];
  return put_address(out, net, n, reinterpret_cast<const uint8_t*>(dev->tsap[f]), t);
}

int h1_parse_caller(const uint8_t* rec, unsigned len, H1_CALLER* out) {
  *out = H1_CALLER{};
  // Ten bytes is the smallest record: the head plus two zero lengths.
  if (!rec || len < 10 || len > H1_ADDR_SIZE) return -1;
  unsigned part = unsigned(rec[4] | rec[5] << 8);
  unsigned end = 8 + part;  // the address ends here
  if (end > len) return -1;
  unsigned n = rec[8];
  // The TSAP's length byte must lie inside the part before it is read on the next line.
  if (n > sizeof out->net || 9 + n + 1 > end) return -1;
  unsigned t = rec[9 + n];
  if (10 + n + t > end) return -1;
  out->net_len = uint8_t(n);
  std::memcpy(out->net, rec + 9, n);
  // The MAC is taken from bytes 3 to 8 of the network address. Lengths other than 4 below 10 set
  // neither flag, yet the record is still accepted.
  if (n >= 10) {
    out->has_mac = 1;
    std::memcpy(out->mac, rec + 9 + 3, 6);
  } else if (n == 4) {
    out->has_ip = 1;
    std::memcpy(out->ip, rec + 9, 4);
  }
  out->tsap_len = uint8_t(t);
  std::memcpy(out->tsap, rec + 10 + n, t > H1_TSAP_FIELD ? unsigned(H1_TSAP_FIELD) : t);
  return 0;
}
