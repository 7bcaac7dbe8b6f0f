// nl_slave.cpp: data-slave paths, Modbus TCP servers. Requests of every client connection wait
// in one queue in the order they arrived; the driver takes the oldest and answers it, and the
// answer goes back on its own connection with its own transaction id.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nl_internal.h"

namespace nl {

namespace {

constexpr size_t kInCap = 4096;
constexpr size_t kMaxConns = 32;
constexpr int kMaxQueuedPerConn = 8;  // a client with this many unanswered requests is not read

void drop_conn(Path* p, size_t i) {
  Slave& s = p->s;
  uint64_t id = s.conns[i].id;
  sock_close(&s.conns[i].fd);
  s.conns.erase(s.conns.begin() + long(i));
  size_t before = s.queue.size();
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(), [id](const SlaveReq& r) { return r.conn == id; }),
                s.queue.end());
  p->stats.st_dropped += uint32_t(before - s.queue.size());
  p->stats.st_lost++;
}

void accept_all(Path* p) {
  Slave& s = p->s;
  for (;;) {
    int fd = accept4(s.lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (s.conns.size() >= kMaxConns) {
      close(fd);
      p->stats.st_lost++;
      continue;
    }
    SlaveConn c;
    c.id = s.next_conn++;
    c.fd = fd;
    s.conns.push_back(std::move(c));
    p->stats.st_connects++;
  }
}

// One connection moved on; false when it is to be dropped.
bool serve_conn(Path* p, SlaveConn& c) {
  if (!sock_flush(c.fd, &c.out)) return false;
  if (!c.out.empty() && kvclock_reached(c.out_deadline)) return false;  // the client does not read
  if (c.queued >= kMaxQueuedPerConn) return true;
  bool ok = sock_fill(c.fd, &c.in, kInCap);
  while (c.queued < kMaxQueuedPerConn) {
    MbapFrame f;
    int r = mbap_take(&c.in, &f);
    if (r == 0) break;
    if (r < 0) {
      p->stats.st_bad_frames++;  // framing lost: the connection cannot be read any further
      return false;
    }
    SlaveReq q;
    q.conn = c.id;
    q.tid = f.tid;
    q.unit = f.unit;
    q.pdu = std::move(f.pdu);
    p->s.queue.push_back(std::move(q));
    c.queued++;
  }
  return ok;
}

void pump(Path* p) {
  Slave& s = p->s;
  accept_all(p);
  for (size_t i = 0; i < s.conns.size();) {
    if (serve_conn(p, s.conns[i])) i++;
    else drop_conn(p, i);
  }
}

SlaveConn* conn_of(Slave& s, uint64_t id) {
  for (SlaveConn& c : s.conns)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

int slave_open(Path* p, const PathText& t, const Map& map) {
  const MapSlave* found = nullptr;
  for (const MapSlave& ms : map.slaves)
    if (ms.n == t.slave) found = &ms;
  if (!found) {
    set_error(NCB_RC_NO_ROUTE, "ncb_open", "the map has no address for slave path " + std::to_string(t.slave));
    return NCB_RC_NO_ROUTE;
  }
  Slave& s = p->s;
  s.addr = found->addr;
  s.lfd = sock_listen(s.addr);
  if (s.lfd < 0) {
    int rc = errno == EADDRINUSE || errno == EACCES ? NCB_RC_ADDR_IN_USE : NCB_RC_NO_RESOURCES;
    set_error(rc, "ncb_open", "cannot listen on " + addr_text(s.addr) + ": " + std::strerror(errno));
    return rc;
  }
  return 0;
}

int slave_receive(Path* p, uint8_t* buf, int room, uint16_t* got) {
  Slave& s = p->s;
  pump(p);
  if (s.taken) {
    s.taken = false;  // taken and never answered: its client will time out
    p->stats.st_dropped++;
  }
  if (s.queue.empty()) return NCB_RC_PENDING;
  SlaveReq q = std::move(s.queue.front());
  s.queue.pop_front();
  if (SlaveConn* c = conn_of(s, q.conn)) c->queued--;
  if (q.pdu.size() + 1 > size_t(room)) {
    p->stats.st_dropped++;
    return NCB_RC_NO_ROOM;
  }
  buf[0] = q.unit;
  std::memcpy(buf + 1, q.pdu.data(), q.pdu.size());
  *got = uint16_t(q.pdu.size() + 1);
  s.cur = std::move(q);
  s.taken = true;
  p->stats.st_received++;
  return 0;
}

int slave_send(Path* p, const uint8_t* frame, int len, int timeout_s) {
  Slave& s = p->s;
  if (!s.taken) return NCB_RC_NO_REQUEST;
  s.taken = false;
  SlaveConn* c = conn_of(s, s.cur.conn);
  if (!c) return NCB_RC_LOST;
  if (c->out.empty()) c->out_deadline = kvclock_deadline(uint32_t(timeout_ms(timeout_s)));
  mbap_append(&c->out, s.cur.tid, s.cur.unit, frame, size_t(len));
  p->stats.st_sent++;
  if (!sock_flush(c->fd, &c->out)) {
    drop_conn(p, size_t(c - s.conns.data()));
    return NCB_RC_LOST;
  }
  return 0;
}

void slave_drop(Path* p) {
  while (!p->s.conns.empty()) drop_conn(p, p->s.conns.size() - 1);
  p->s.queue.clear();
  p->s.taken = false;
}

void slave_close(Path* p) {
  slave_drop(p);
  sock_close(&p->s.lfd);
}

}  // namespace nl
