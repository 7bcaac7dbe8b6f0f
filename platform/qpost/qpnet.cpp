// The PLC network calls on UDP sockets: drivers from the network map, sockets that take only their
// own datagrams, ICMP errors through the socket's error queue.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kvclock.h"
#include "qpdtgr.h"
#include "qpmap.h"
#include "qpnet.h"

namespace {

constexpr int kMaxDrivers = 8;
constexpr int kMaxSockets = 256;
// How long net_localinfo waits for the link station: 300 ms of the drivers' second.
constexpr uint32_t kProbeTenths = 3;
// Datagrams looked at by one query at most.
constexpr int kMaxPerPoll = 256;

struct Driver {
  bool used = false;
  int gen = 0;
  QP_MAP map;
  QP_MAP_DRIVER def;
};

enum class Arm { None, Reply, Unsol };

struct Socket {
  bool used = false;
  int gen = 0;
  int drv = -1;     // driver slot
  int sockno = -1;
  int fd = -1;
  uint16_t port = 0;
  bool listening = false;
  // The reception armed: into buf (size bytes), until deadline when timed.
  Arm arm = Arm::None;
  uint8_t* buf = nullptr;
  int size = 0;
  bool timed = false;
  uint32_t deadline = 0;
  // The last request: its transaction id and station (a reply must carry both).
  uint32_t tid = 0;
  uint8_t peer[QP_ADR_SIZE] = {};
  sockaddr_in peer_sa{};
  bool sent_once = false;
  uint32_t next_tid = 0;
  uint32_t sent = 0, received = 0, dropped = 0;
};

std::mutex g_mu;
Driver g_drv[kMaxDrivers];
Socket g_skt[kMaxSockets];

// Handles carry a generation, so a handle of a closed driver or detached socket is refused even
// after its slot was taken again.
int make_handle(int slot, int gen) { return (gen << 8) | slot; }

Driver* driver_of(int hdl) {
  if (hdl < 0) return nullptr;
  int slot = hdl & 0xFF, gen = hdl >> 8;
  if (slot >= kMaxDrivers || !g_drv[slot].used || g_drv[slot].gen != gen) return nullptr;
  return &g_drv[slot];
}

Socket* socket_of(int skt) {
  if (skt < 0) return nullptr;
  int slot = skt & 0xFF, gen = skt >> 8;
  if (slot >= kMaxSockets || !g_skt[slot].used || g_skt[slot].gen != gen) return nullptr;
  return &g_skt[slot];
}

int fail(NET_BLOCK* st, int ext) {
  if (st) {
    st->status = -1;
    st->ext = int16_t(ext);
  }
  return -1;
}

void ok(NET_BLOCK* st) {
  if (st) {
    st->status = 0;
    st->ext = 0;
  }
}

void counters(const Socket& s, NET_BLOCK* st) {
  if (!st) return;
  st->socket = int16_t(s.sockno);
  st->tid = s.tid;
  st->sent = s.sent;
  st->received = s.received;
  st->dropped = s.dropped;
}

int open_udp(const std::string& host, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  // ICMP errors (a station's port unreachable) come back through the error queue.
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  socklen_t l = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l);
  if (bound) *bound = ntohs(sa.sin_port);
  return fd;
}

bool same_sa(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Reads the error queue; true when one of its errors came from the station a reply is awaited from.
bool icmp_from_peer(Socket& s) {
  bool hit = false;
  for (;;) {
    char data[64], ctl[512];
    sockaddr_in from{};
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    if (recvmsg(s.fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      // The name is the destination of the datagram that failed.
      if (ee.ee_errno == ECONNREFUSED && s.arm == Arm::Reply && same_sa(from, s.peer_sa)) hit = true;
    }
  }
  return hit;
}

// Whether datagram b (n bytes, from sa) is the one the socket's reception waits for.
bool is_ours(const Socket& s, const Driver& d, const uint8_t* b, size_t n, const sockaddr_in& sa) {
  QP_HDR h;
  if (qp_hdr_decode(b, n, &h) < 0) return false;
  if (s.arm == Arm::Reply)
    return h.kind == QP_KIND_REPLY && h.tid == s.tid && std::memcmp(h.src, s.peer, QP_ADR_SIZE) == 0 &&
           same_sa(sa, s.peer_sa);
  if (s.arm == Arm::Unsol) {
    if (h.kind != QP_KIND_UNSOL) return false;
    // The sender must be the station the map puts at that host and port.
    const QP_MAP_STATION* st = qp_map_station(d.map, h.src);
    return st && same_sa(st->sa, sa);
  }
  return false;
}

// One step of the armed reception: the length taken, -2 nothing yet, -1 an error (ext in *ext).
int poll_socket(Socket& s, int* ext) {
  if (s.arm == Arm::None) return -2;
  Driver& d = g_drv[s.drv];
  if (icmp_from_peer(s)) {
    s.arm = Arm::None;
    *ext = NET_X_UNREACH;
    return -1;
  }
  // A bounded number per call: a peer that floods the socket cannot hold the caller.
  for (int k = 0; k < kMaxPerPoll; k++) {
    uint8_t b[NET_BUF_SIZE + 1];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s.fd, b, sizeof b, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNREFUSED) {  // the pending ICMP error, reported once; its details are queued
        if (icmp_from_peer(s)) {
          s.arm = Arm::None;
          *ext = NET_X_UNREACH;
          return -1;
        }
        continue;
      }
      break;
    }
    // MSG_TRUNC gives the real length: anything above the buffers is damage.
    if (size_t(n) > size_t(NET_BUF_SIZE) || fl != sizeof from || !is_ours(s, d, b, size_t(n), from) || n > s.size) {
      s.dropped++;
      continue;
    }
    std::memcpy(s.buf, b, size_t(n));
    s.received++;
    s.arm = Arm::None;
    return int(n);
  }
  if (s.arm == Arm::Reply && s.timed && kvclock_reached(s.deadline)) {
    s.arm = Arm::None;
    *ext = NET_X_TIMEOUT;
    return -1;
  }
  return -2;
}

// Drops everything queued on the socket, datagrams and errors.
void drain(Socket& s) {
  uint8_t b[NET_BUF_SIZE + 1];
  for (int k = 0; k < 4 * kMaxPerPoll; k++) {
    ssize_t n = recv(s.fd, b, sizeof b, MSG_DONTWAIT);
    if (n < 0 && errno == ECONNREFUSED) continue;
    if (n < 0) break;
    s.dropped++;
  }
  Arm keep = s.arm;
  s.arm = Arm::None;
  icmp_from_peer(s);
  s.arm = keep;
}

uint32_t first_tid(int slot) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint32_t t = uint32_t(ts.tv_nsec) ^ uint32_t(ts.tv_sec) * 2654435761u ^ uint32_t(getpid()) << 16 ^ uint32_t(slot) << 8;
  return t ? t : 1;
}

void close_socket(Socket& s) {
  if (s.fd >= 0) close(s.fd);
  int gen = s.gen;
  s = Socket{};
  s.gen = gen;
}

}  // namespace

int net_open(const char* driver, NET_BLOCK* cfg) {
  std::lock_guard<std::mutex> l(g_mu);
  if (!driver || !*driver) return fail(cfg, NET_X_BADARG);
  QP_MAP map;
  std::string err;
  if (qp_map_load(qp_map_path(), &map, &err) < 0) return fail(cfg, NET_X_NOMAP);
  const QP_MAP_DRIVER* def = qp_map_driver(map, driver);
  if (!def) return fail(cfg, NET_X_NOMAP);
  int slot = -1;
  for (int i = 0; i < kMaxDrivers && slot < 0; i++)
    if (!g_drv[i].used) slot = i;
  if (slot < 0) return fail(cfg, NET_X_NOSOCKET);
  Driver& d = g_drv[slot];
  d.used = true;
  d.gen = (d.gen + 1) & 0x7FFF;
  if (d.gen == 0) d.gen = 1;
  d.map = std::move(map);
  d.def = *qp_map_driver(d.map, driver);
  if (cfg) {
    std::memset(cfg, 0, sizeof *cfg);
    std::memcpy(cfg->driver, d.def.name.data(), std::min(d.def.name.size(), sizeof cfg->driver));
    cfg->socket = -1;
    cfg->base = uint16_t(d.def.base);
    cfg->count = uint16_t(d.def.count);
  }
  return make_handle(slot, d.gen);
}

int net_ioctl(int hdl, int code, void* block, int len) {
  std::lock_guard<std::mutex> l(g_mu);
  Driver* d = driver_of(hdl);
  if (!d || !d->def.ioctl || code != NET_IOCTL_GETDRV || !block || len < 4) return -1;
  uint8_t* b = static_cast<uint8_t*>(block);
  if (b[0] != NET_IOCTL_SOCKETS) return -1;
  b[2] = uint8_t(d->def.base);
  b[3] = uint8_t(d->def.count > 255 ? 255 : d->def.count);
  return 0;
}

int net_attach(int hdl, int sockno, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Driver* d = driver_of(hdl);
  if (!d) return fail(st, NET_X_BADARG);
  int dslot = int(d - g_drv);
  auto taken = [&](int no) {
    for (const Socket& s : g_skt)
      if (s.used && s.drv == dslot && s.sockno == no) return true;
    return false;
  };
  auto listen_port = [&](int no) -> int {
    for (const auto& [n, p] : d->def.listen)
      if (n == no) return p;
    return -1;
  };
  int lo = d->def.base, hi = d->def.base + d->def.count - 1;
  if (d->def.count == 0) hi = 255;  // a driver without limits: any number, -1 from the base on
  if (sockno == -1) {
    // Any free number, the base and the listening ones last: they are meant for unsolicited
    // frames, and a driver attaches them by number after the others.
    for (int pass = 0; pass < 2 && sockno < 0; pass++)
      for (int no = lo; no <= hi && sockno < 0; no++)
        if (!taken(no) && (pass == 1 || (listen_port(no) < 0 && no != lo))) sockno = no;
    if (sockno < 0) return fail(st, NET_X_NOSOCKET);
  } else if (sockno < (d->def.count ? lo : 0) || sockno > hi || taken(sockno)) {
    return fail(st, NET_X_NOSOCKET);
  }
  int slot = -1;
  for (int i = 0; i < kMaxSockets && slot < 0; i++)
    if (!g_skt[i].used) slot = i;
  if (slot < 0) return fail(st, NET_X_NOSOCKET);
  int lp = listen_port(sockno);
  uint16_t port = 0;
  int fd = open_udp(d->def.host, uint16_t(lp > 0 ? lp : 0), &port);
  if (fd < 0) return fail(st, NET_X_NOSOCKET);
  Socket& s = g_skt[slot];
  int gen = (s.gen + 1) & 0x7FFF;
  s = Socket{};
  s.gen = gen ? gen : 1;
  s.used = true;
  s.drv = dslot;
  s.sockno = sockno;
  s.fd = fd;
  s.port = port;
  s.listening = lp > 0;
  s.next_tid = first_tid(slot);
  ok(st);
  counters(s, st);
  return make_handle(slot, s.gen);
}

int net_localinfo(int skt, NET_LOCAL* local, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s || !local) return fail(st, NET_X_BADARG);
  const Driver& d = g_drv[s->drv];
  std::memset(local, 0, sizeof *local);
  std::memcpy(local->adr, d.def.local, QP_ADR_SIZE);
  local->socket = uint16_t(s->sockno);
  local->port = s->port;
  std::memcpy(local->driver, d.def.name.data(), std::min(d.def.name.size(), sizeof local->driver));
  if (!d.def.has_link) {
    ok(st);
    return 0;
  }
  // Connected once the link station answers a probe, asked from a socket of its own so that
  // nothing meant for this one is taken.
  const QP_MAP_STATION* link = qp_map_station(d.map, d.def.link);
  if (!link) return fail(st, NET_X_BADADR);
  int fd = open_udp(d.def.host, 0, nullptr);
  if (fd < 0) return fail(st, NET_X_NOSOCKET);
  uint8_t b[NET_BUF_SIZE + 1];
  QP_HDR h;
  h.kind = QP_KIND_PROBE;
  h.tid = s->next_tid++;
  std::memcpy(h.dst, d.def.link, QP_ADR_SIZE);
  std::memcpy(h.src, d.def.local, QP_ADR_SIZE);
  qp_hdr_encode(h, b);
  int ext = NET_X_TIMEOUT;
  if (sendto(fd, b, QP_HDR_SIZE, 0, reinterpret_cast<const sockaddr*>(&link->sa), sizeof link->sa) == QP_HDR_SIZE) {
    uint32_t end = kvclock_deadline(kvclock_scaled(kProbeTenths, 10) + 1);
    while (!kvclock_reached(end)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(kvclock_left(end))) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, b, sizeof b, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == ECONNREFUSED) {
          ext = NET_X_UNREACH;
          break;
        }
        continue;
      }
      QP_HDR a;
      if (size_t(n) <= size_t(NET_BUF_SIZE) && qp_hdr_decode(b, size_t(n), &a) == 0 && a.kind == QP_KIND_PROBE_ANSWER &&
          a.tid == h.tid && same_sa(from, link->sa)) {
        ext = NET_X_NONE;
        break;
      }
    }
  }
  close(fd);
  if (ext != NET_X_NONE) return fail(st, ext);
  ok(st);
  return 0;
}

int net_query(int skt, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s) return fail(st, NET_X_BADARG);
  int ext = 0;
  int r = poll_socket(*s, &ext);
  counters(*s, st);
  if (r == -1) return fail(st, ext);
  if (r >= 0) {
    ok(st);
    if (st) st->rcvlen = uint16_t(r);
  }
  return r;
}

int net_receive(int skt, void* buf, int size, int timeout_ms, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s || !buf || size <= 0) return fail(st, NET_X_BADARG);
  s->buf = static_cast<uint8_t*>(buf);
  s->size = size;
  // A socket that sent a request takes the rest of that request's answer; any other waits for
  // unsolicited frames.
  s->arm = s->sent_once && !s->listening ? Arm::Reply : Arm::Unsol;
  s->timed = false;
  ok(st);
  if (timeout_ms < 0) {
    counters(*s, st);
    return 0;
  }
  uint32_t end = kvclock_deadline(uint32_t(timeout_ms) + 1);
  for (;;) {
    int ext = 0;
    int r = poll_socket(*s, &ext);
    if (r == -1) {
      counters(*s, st);
      return fail(st, ext);
    }
    if (r >= 0) {
      counters(*s, st);
      if (st) st->rcvlen = uint16_t(r);
      return r;
    }
    if (kvclock_reached(end)) break;
    pollfd p{s->fd, POLLIN, 0};
    poll(&p, 1, int(kvclock_left(end)));
  }
  s->arm = Arm::None;
  counters(*s, st);
  if (st) st->rcvlen = 0;
  return 0;
}

int net_sendrcv(int skt, void* sbuf, int slen, void* rbuf, int rsize, int timeout_ms, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s || !sbuf || !rbuf || rsize <= 0 || slen < QP_HDR_SIZE || slen > NET_BUF_SIZE) return fail(st, NET_X_BADARG);
  if (s->arm == Arm::Reply) {  // one request at a time: the last one's answer is still awaited
    counters(*s, st);
    return fail(st, NET_X_FULL);
  }
  uint8_t b[NET_BUF_SIZE];
  std::memcpy(b, sbuf, size_t(slen));
  QP_HDR h;
  if (qp_hdr_decode(b, size_t(slen), &h) < 0 || h.kind != QP_KIND_REQUEST) return fail(st, NET_X_BADARG);
  const Driver& d = g_drv[s->drv];
  const QP_MAP_STATION* to = qp_map_station(d.map, h.dst);
  if (!to) {
    counters(*s, st);
    return fail(st, NET_X_BADADR);
  }
  // What is left of earlier requests (late answers, old ICMP errors) must not meet this one.
  drain(*s);
  h.tid = s->next_tid++;
  if (h.tid == 0) h.tid = s->next_tid++;
  qp_hdr_encode(h, b);
  std::memcpy(sbuf, b, QP_HDR_SIZE);  // the caller's datagram shows the id it went with
  ssize_t n;
  do {
    n = sendto(s->fd, b, size_t(slen), 0, reinterpret_cast<const sockaddr*>(&to->sa), sizeof to->sa);
  } while (n < 0 && errno == EINTR);
  if (n != slen) {
    int e = n < 0 ? errno : EMSGSIZE;
    counters(*s, st);
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return fail(st, NET_X_FULL);
    if (e == ECONNREFUSED) return fail(st, NET_X_UNREACH);
    return fail(st, NET_X_NOTSENT);
  }
  s->sent++;
  s->sent_once = true;
  s->tid = h.tid;
  std::memcpy(s->peer, h.dst, QP_ADR_SIZE);
  s->peer_sa = to->sa;
  s->arm = Arm::Reply;
  s->buf = static_cast<uint8_t*>(rbuf);
  s->size = rsize;
  s->timed = timeout_ms >= 0;
  // One millisecond more: the clock counts whole milliseconds, and a time-out must never end early.
  s->deadline = kvclock_deadline(uint32_t(timeout_ms < 0 ? 0 : timeout_ms) + 1);
  ok(st);
  counters(*s, st);
  return 0;
}

int net_flush(int skt, int mode, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s || mode < 1 || mode > NET_FLUSH_ALL) return fail(st, NET_X_BADARG);
  if (mode & NET_FLUSH_ARMED) s->arm = Arm::None;
  if (mode & NET_FLUSH_RX) drain(*s);
  ok(st);
  counters(*s, st);
  return 0;
}

int net_detach(int skt, NET_BLOCK* st) {
  std::lock_guard<std::mutex> l(g_mu);
  Socket* s = socket_of(skt);
  if (!s) return fail(st, NET_X_BADARG);
  counters(*s, st);
  close_socket(*s);
  ok(st);
  if (st) st->socket = -1;
  return 0;
}

int net_close(int hdl) {
  std::lock_guard<std::mutex> l(g_mu);
  Driver* d = driver_of(hdl);
  if (!d) return -1;
  int dslot = int(d - g_drv);
  for (Socket& s : g_skt)
    if (s.used && s.drv == dslot) close_socket(s);
  int gen = d->gen;
  *d = Driver{};
  d->gen = gen;
  return 0;
}
