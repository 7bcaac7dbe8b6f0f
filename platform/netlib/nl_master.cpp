// nl_master.cpp: data-master paths, Modbus TCP clients. One request at a time; its reply is the
// frame with its transaction id, unit and function, everything else that arrives is dropped.
#include <cerrno>
#include <cstring>

#include "nl_internal.h"

namespace nl {

namespace {

constexpr size_t kInCap = 4096;

void close_conn(Master& m) {
  sock_close(&m.fd);
  m.state = Master::IDLE;
  m.in.clear();
  m.out.clear();
}

// The outstanding request ends with rc (a reply when rc is 0).
void finish(Path* p, int rc) {
  Master& m = p->m;
  m.outstanding = false;
  m.have_result = true;
  m.result = rc;
}

void lose(Path* p, int rc) {
  p->stats.st_lost++;
  close_conn(p->m);
  if (p->m.outstanding) finish(p, rc);
}

void take_frame(Path* p, MbapFrame& f) {
  Master& m = p->m;
  if (!m.outstanding || f.tid != m.tid || f.unit != m.unit || (f.pdu[0] & 0x7F) != m.req_pdu[0]) {
    p->stats.st_dropped++;  // stale, duplicate, or not the answer to our request
    return;
  }
  if (!reply_fits_request(m.req_pdu, f.pdu)) {
    p->stats.st_bad_frames++;
    finish(p, NCB_RC_BAD_REPLY);
    return;
  }
  m.reply.assign(1, f.unit);
  m.reply.insert(m.reply.end(), f.pdu.begin(), f.pdu.end());
  p->stats.st_received++;
  finish(p, 0);
}

// Moves the connection on as far as it goes without waiting.
void pump(Path* p) {
  Master& m = p->m;
  if (m.state == Master::CONNECTING) {
    int r = sock_connect_done(m.fd);
    if (r == 1) return;
    if (r != 0) {
      lose(p, r == ECONNREFUSED ? NCB_RC_REFUSED : NCB_RC_CONNECT_FAILED);
      return;
    }
    m.state = Master::UP;
    p->stats.st_connects++;
  }
  if (m.state != Master::UP) return;
  if (!sock_flush(m.fd, &m.out)) {
    lose(p, NCB_RC_LOST);
    return;
  }
  for (int round = 0; round < 16; round++) {
    bool ok = sock_fill(m.fd, &m.in, kInCap);
    bool full = m.in.size() >= kInCap;
    MbapFrame f;
    int r;
    while ((r = mbap_take(&m.in, &f)) == 1) take_frame(p, f);
    if (r < 0) {
      // The stream breaks the framing: nothing after this point can be trusted.
      p->stats.st_bad_frames++;
      lose(p, NCB_RC_BAD_REPLY);
      return;
    }
    if (!ok) {
      lose(p, NCB_RC_LOST);
      return;
    }
    if (!full) return;
  }
}

int start_connect(Path* p) {
  Master& m = p->m;
  bool in_progress = false;
  m.in.clear();
  m.fd = sock_connect(m.peer, &in_progress);
  if (m.fd < 0) {
    int e = errno;
    p->stats.st_lost++;
    m.state = Master::IDLE;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) return NCB_RC_NO_RESOURCES;
    return e == ECONNREFUSED ? NCB_RC_REFUSED : NCB_RC_CONNECT_FAILED;
  }
  if (in_progress) {
    m.state = Master::CONNECTING;
  } else {
    m.state = Master::UP;
    p->stats.st_connects++;
  }
  return 0;
}

}  // namespace

int master_open(Path* p, const PathText& t, const Map& map) {
  const MapMaster* found = nullptr;
  for (const MapMaster& mm : map.masters)
    if (std::memcmp(mm.route, t.route, 5) == 0) found = &mm;
  if (!found) {
    set_error(NCB_RC_NO_ROUTE, "ncb_open", "the map has no peer for this path");
    return NCB_RC_NO_ROUTE;
  }
  Master& m = p->m;
  m.peer = found->addr;
  if (found->unit >= 0) {
    m.unit = uint8_t(found->unit);
  } else {
    for (int i = 0; i < 5; i++)
      if (t.route[i]) m.unit = t.route[i];  // the node: the last number that is not 0
  }
  start_connect(p);  // a failure shows at the first request, which connects again
  return 0;
}

int master_send(Path* p, const uint8_t* frame, int len, int timeout_s) {
  Master& m = p->m;
  if (m.outstanding) return NCB_RC_BUSY;
  if (m.have_result) {
    m.have_result = false;  // an answer nobody took
    p->stats.st_dropped++;
  }
  pump(p);  // a connection the peer closed since the last request is found now, not after it
  m.have_result = false;
  if (m.state == Master::UP && !m.in.empty()) {
    // Part of a frame nobody asked for: its rest could not be told from the next reply, so
    // the next request goes out on a new connection.
    p->stats.st_bad_frames++;
    close_conn(m);
  }
  if (m.state == Master::IDLE) {
    int rc = start_connect(p);
    if (rc) return rc;
  }
  m.tid = m.next_tid++;
  m.req_pdu.assign(frame + 1, frame + len);
  mbap_append(&m.out, m.tid, m.unit, frame, size_t(len));
  m.deadline = kvclock_deadline(uint32_t(timeout_ms(timeout_s)));
  m.outstanding = true;
  p->stats.st_sent++;
  if (m.state == Master::UP && !sock_flush(m.fd, &m.out)) {
    m.outstanding = false;
    p->stats.st_lost++;
    close_conn(m);
    return NCB_RC_LOST;
  }
  return 0;
}

int master_receive(Path* p, uint8_t* buf, int room, uint16_t* got) {
  Master& m = p->m;
  pump(p);
  if (m.have_result) {
    m.have_result = false;
    if (m.result) return m.result;
    if (m.reply.size() > size_t(room)) {
      p->stats.st_dropped++;
      return NCB_RC_NO_ROOM;
    }
    std::memcpy(buf, m.reply.data(), m.reply.size());
    *got = uint16_t(m.reply.size());
    return 0;
  }
  if (!m.outstanding) return NCB_RC_NO_REQUEST;
  if (!kvclock_reached(m.deadline)) return NCB_RC_PENDING;
  m.outstanding = false;
  p->stats.st_timeouts++;
  // A connect that did not finish is given up; so is a stream left in the middle of a frame,
  // whose rest could not be told from the next reply.
  if (m.state == Master::CONNECTING || !m.in.empty()) close_conn(m);
  return NCB_RC_TIMEOUT;
}

void master_cancel(Path* p) {
  p->m.outstanding = false;
  p->m.have_result = false;
}

void master_drop(Path* p) {
  close_conn(p->m);
  master_cancel(p);
}

}  // namespace nl
