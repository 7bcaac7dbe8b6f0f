// h1plc_net.cpp: bytes on the simulated PLC's sockets, and the serving of one connection of
// the driver: the connection request, then request frames and their answers, with the faults
// the tests ask for.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "h1plc.h"

namespace h1sim {

// Carries the simulated PLC's side of a driver connection over a stream socket. serve takes the
// first packet as a connection request, confirms it and then loops: read_tsdu joins the pieces of
// a request, answer turns it into reply bytes, and send_tsdu cuts the reply into pieces again.
// answer works on g_plc under its lock and hands back a copy of the faults, so the delays and the
// slow sending happen with the lock released.
Plc g_plc;

namespace {

using Clock = std::chrono::steady_clock;

// Exactly n bytes, or false (closed, error, or the limit passed).
bool read_n(int fd, uint8_t* p, size_t n, Clock::time_point end, bool limited) {
  size_t got = 0;
  while (got < n) {
    int wait = -1;
    if (limited) {
      // The limit is one end time for the whole read, so the wait shrinks each round: of 5000 ms
      // with 1200 gone, 3800 are left. A rest below 1 ms is cut to 0 and counts as passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      wait = int(left);
    }
    pollfd q{fd, POLLIN, 0};
    int r = poll(&q, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = recv(fd, p + got, n - got, 0);
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. send may take
    // fewer bytes than offered, hence the loop.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= size_t(k);
  }
  return true;
}

// A limit_ms of 0 or less waits without end. Header and body share one end time, and the length in
// the header counts the header itself.
int read_tpkt(int fd, Bytes* out, int limit_ms) {
  auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
  uint8_t h[TPKT_HDR];
  if (!read_n(fd, h, TPKT_HDR, end, limit_ms > 0)) return -1;
  int len = tpkt_length(h);
  if (len < 0) return -1;
  out->assign(h, h + TPKT_HDR);
  out->resize(size_t(len));
  return read_n(fd, out->data() + TPKT_HDR, size_t(len - TPKT_HDR), end, limit_ms > 0) ? 0 : -1;
}

// The limit starts anew for each packet, so a message in several pieces may take longer than
// limit_ms in total.
int read_tsdu(int fd, Bytes* out, int limit_ms) {
  out->clear();
  for (;;) {
    Bytes pkt;
    if (read_tpkt(fd, &pkt, limit_ms) != 0) return -1;
    Tpdu t;
    if (parse_tpdu(pkt.data() + TPKT_HDR, pkt.size() - TPKT_HDR, &t) != 0 || t.code != DT) return -1;
    out->insert(out->end(), t.data.begin(), t.data.end());
    if (out->size() > 70000) return -1;  // larger than anything the driver sends
    if (t.eot) return 0;
  }
}

// piece must be above 0, or off would never advance. With piece 4, 10 bytes go out as 4, 4 and 2,
// and only the last carries the end mark. The do-while gives empty data one piece too.
int send_tsdu(int fd, const Bytes& data, size_t piece, int trickle_ms, int copies) {
  Bytes all;
  for (int c = 0; c < copies; c++) {
    size_t off = 0;
    do {
      size_t k = std::min(piece, data.size() - off);
      Bytes d = dt(data.data() + off, k, off + k == data.size());
      all.insert(all.end(), d.begin(), d.end());
      off += k;
    } while (off < data.size());
  }
  if (trickle_ms <= 0) return write_all(fd, all.data(), all.size()) ? 0 : -1;
  for (uint8_t c : all) {
    if (!write_all(fd, &c, 1)) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
  }
  return 0;
}

namespace {

// The answer to one request frame (empty: none).
Bytes answer(const Bytes& frame, Faults* f, bool* close_now) {
  std::lock_guard<std::mutex> g(g_plc.m);
  g_plc.last_frame = frame;
  *f = g_plc.faults;
  // The request is kept but not counted as answered, and the empty result makes serve wait for the
  // next one.
  if (g_plc.no_ack) {
    g_plc.last_raw = frame;
    return {};
  }
  // With close_after 2, two requests are answered and the third closes the connection; a negative
  // value turns this off. The count lives in g_plc, not in the connection.
  if (f->close_after >= 0 && g_plc.answered >= f->close_after) {
    *close_now = true;
    return {};
  }
  g_plc.answered++;
  // The prepared answer is used once and goes out before the request is parsed, so the changes to
  // the bytes further down do not touch it.
  if (g_plc.have_one_answer) {
    g_plc.have_one_answer = false;
    return g_plc.one_answer;
  }
  Request r;
  if (parse_request(frame.data(), frame.size(), &r) != 0) {
    *close_now = true;  // nothing a PLC could answer
    return {};
  }
  const bool is_fetch = r.op == 5;
  uint8_t ack_op = is_fetch ? 6 : 4;
  if (f->wrong_op) ack_op = is_fetch ? 4 : 6;
  uint8_t e = g_plc.err[r.area];
  Bytes a = ack_header(r.letter, ack_op, e);
  int size = g_plc.size[r.area] ? g_plc.size[r.area] : elem_size(r.letter, r.area);
  // Elements become bytes here: start 10 with size 2 is byte 20.
  size_t off = size_t(r.start) * size_t(size);
  Bytes& mem = g_plc.area(r.area, r.block);
  if (!e && is_fetch) {
    size_t n = size_t(r.count) * size_t(size);
    // Areas grow on demand, so a fetch past the end reads zeros rather than failing.
    if (mem.size() < off + n) mem.resize(off + n);
    a.insert(a.end(), mem.begin() + long(off), mem.begin() + long(off + n));
  } else if (!e) {
    // The length written comes from the bytes after the 16-byte header, not from r.count.
    size_t n = frame.size() - 16;
    if (mem.size() < off + n) mem.resize(off + n);
    std::copy(frame.begin() + 16, frame.end(), mem.begin() + long(off));
  }
  a.insert(a.end(), size_t(f->oversize), uint8_t(0xEE));
  if (f->bad_header) a[2] = 0x11;
  // The cut comes last, so the answer is 10 bytes long whatever was added before.
  if (f->short_answer) a.resize(10);
  return a;
}

}  // namespace

void serve(int fd) {
  g_plc.conns++;
  Bytes pkt;
  Tpdu t;
  if (read_tpkt(fd, &pkt, 5000) == 0 && parse_tpdu(pkt.data() + TPKT_HDR, pkt.size() - TPKT_HDR, &t) == 0 && t.code == CR) {
    // A request that names no size counts as code 7, and the smaller of the two sides' codes is
    // then used.
    uint8_t asked = t.size_code ? t.size_code : 7;
    uint8_t code;
    {
      std::lock_guard<std::mutex> g(g_plc.m);
      code = std::min(asked, g_plc.tpdu_code);
    }
    Bytes c = cc(t.src, 0x4711, code, t.calling, t.called);
    if (write_all(fd, c.data(), c.size())) {
      g_plc.accepted++;
      // The code is a power of two, less 3 bytes of header: code 7 leaves 125 bytes of data per
      // piece.
      const size_t tpdu_data = (size_t(1) << code) - 3;
      Bytes frame;
      while (read_tsdu(fd, &frame, 0) == 0) {
        g_plc.frames++;
        Faults f;
        bool close_now = false;
        Bytes a = answer(frame, &f, &close_now);
        if (close_now) break;
        // With silence the request has already been carried out, so a write has changed the memory
        // although no answer goes out.
        if (a.empty() || f.silence) continue;
        if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
        size_t piece = f.split > 0 ? std::min(size_t(f.split), tpdu_data) : tpdu_data;
        if (send_tsdu(fd, a, piece, f.trickle_ms, f.twice ? 2 : 1) != 0) break;
      }
    }
  }
  close(fd);
  g_plc.conns--;
}

}  // namespace h1sim
