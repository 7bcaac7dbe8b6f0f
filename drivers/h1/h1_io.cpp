// h1_io.cpp: data on the connections: a request and its answer (h1rdwr), a write without
// answer (h1throw), and the frames the PLC sends on its own (h1receive). Every answer has a
// time limit; whatever arrives is checked against the buffer and the request before it is used.
#include <cstring>

#include "h1_internal.h"
#include "kvclock.h"

namespace h1 {

int send_tsdu(int fd, const uint8_t* data, int len, int unit, const char* who) {
  if (unit <= 0) unit = 4096;
  int off = 0;
  while (off < len) {
    int k = len - off < unit ? len - off : unit;
    int flags = off + k < len ? T_MORE : 0;
    int n = t_snd(fd, data + off, unsigned(k), flags);
    if (n < 0) {
      int err = h1_last_error();
      log(6, std::strcmp(who, "h1throw") == 0 ? "h1throw() - t_snd error %d, fd = %d\n" : "h1rdwr() - t_snd error %d, fd = %d\n",
          {err, fd});
      return err;
    }
    log(8, std::strcmp(who, "h1throw") == 0 ? "h1throw() - t_snd %d bytes, fd = %d\n" : "h1rdwr() - t_snd %d bytes, fd = %d\n",
        {n, fd});
    off += n;
  }
  return 0;
}

int recv_tsdu(int fd, uint8_t* buf, int cap, int* got, bool* full, const uint32_t* deadline, const char* who) {
  *full = false;
  bool first = true;
  for (;;) {
    if (*got >= cap) {
      *full = true;
      return 0;
    }
    // With a deadline every piece waits at most until it; without one only the first piece
    // waits without end, the rest of the TSDU has the answer limit.
    if (deadline || !first) {
      uint32_t left = deadline ? kvclock_left(*deadline) : h1_answer_limit_ms();
      if (left == 0) return H1_E_TIMEOUT;
      if (kvxti_rcv_wait(fd, left) != 0) {
        if (t_errno == TNODATA) {
          log(6, "%s() - no answer within %d ms, fd = %d\n", {who, int(left), fd});
          return H1_E_TIMEOUT;
        }
        int err = h1_last_error();
        log(6, "%s() - t_rcv error %d, fd = %d\n", {who, err, fd});
        return err;
      }
    }
    int flags = 0;
    int n = t_rcv(fd, buf + *got, unsigned(cap - *got), &flags);
    if (n < 0) {
      int err = h1_last_error();
      log(6, "%s() - t_rcv error %d, fd = %d\n", {who, err, fd});
      return err;
    }
    log(8, "%s() - t_rcv %d bytes, fd = %d, flags=0x%X\n", {who, n, fd, flags});
    *got += n;
    first = false;
    if (!(flags & T_MORE)) return 0;
  }
}

}  // namespace h1

namespace {

// The bytes a frame of p carries behind its header.
long data_bytes(const H1_PARAMS* p) { return long(p->count) * p->elem_size; }

// An answer has been taken whole. When data no request asked for already wait behind it, the
// stream is out of step and either of the two may be a late copy of an earlier answer. The
// first answer on a connection cannot be one (a copy stays on its own connection): it stands,
// and only the connection goes with what follows it. A later answer is given as 45, its data in
// the transfer, for the caller to judge.
int answer_taken(H1_DEVICE* dev, int f, int fd) {
  bool first = dev->answers[f] == 0;
  dev->answers[f]++;
  if (t_look(fd) != T_DATA) return 0;
  h1::log(6, "h1rdwr() - data no request asked for wait behind the answer, the connection is dropped, fd = %d\n", {fd});
  h1::drop(dev, f, 0);
  return first ? 0 : H1_E_FOLLOWED;
}

}  // namespace

int h1rdwr(H1_DEVICE* dev, const H1_PARAMS* p, H1_TRANSFER* t) {
  if (!dev || !p || !t) return H1_E_NOPROVIDER;
  const bool is_fetch = p->op == H1_OP_FETCH;
  const int f = is_fetch ? H1_F_READ : H1_F_WRITE;
  uint8_t* buf = dev->buf[f];
  const int cap = dev->buf_size[f];
  t->data = nullptr;
  t->len = 0;
  t->count = 0;
  if (!buf || cap < H1_HDR) return H1_E_NOPROVIDER;
  // What cannot be framed is refused before anything is sent.
  if (p->elem_size == 0 || (p->op != H1_OP_FETCH && p->op != H1_OP_WRITE) || H1_HDR + data_bytes(p) > cap) {
    h1::log(6, "h1rdwr() - request refused: element size %d, count %d\n", {p->elem_size, p->count});
    return H1_E_REQUEST;
  }
  if (h1_build_header(dev, p, buf) != 0) {
    h1::log(6, "h1rdwr() - request refused: start 0 with the start-from-1 flag\n");
    return H1_E_REQUEST;
  }
  int fd = h1::ep(dev, f);
  if (!h1::open_ep(fd)) return H1_E_NOTOPEN;
  // Nothing may wait before a request: a stray or repeated answer would be taken for this
  // request's answer, and every later one would be one behind. Its connection goes with it.
  if (t_look(fd) == T_DATA) {
    h1::log(6, "h1rdwr() - data waiting before the request, the connection is dropped, fd = %d\n", {fd});
    return h1::drop(dev, f, H1_E_STALE);
  }
  int len = H1_HDR + (is_fetch ? 0 : int(data_bytes(p)));
  int rc = h1::send_tsdu(fd, buf, len, dev->tsdu[f], "h1rdwr");
  if (rc != 0) return rc;

  // The answer. A late answer must never be taken for the next one: when the limit passes, or
  // the answer cannot be right, the connection goes with it.
  const uint32_t deadline = kvclock_deadline(h1_answer_limit_ms());
  int got = 0;
  bool full = false;
  rc = h1::recv_tsdu(fd, buf, cap, &got, &full, &deadline, "h1rdwr");
  if (rc != 0) return h1::drop(dev, f, rc);
  if (full) {
    h1::log(6, "h1rdwr() - answer larger than the buffer (%d bytes), fd = %d\n", {cap, fd});
    return h1::drop(dev, f, H1_E_FRAME);
  }
  if (got < H1_HDR) return h1::drop(dev, f, H1_E_SHORT);
  rc = check_answer(buf);
  int want = is_fetch ? H1_OP_FETCH_ACK : H1_OP_WRITE_ACK;
  if (rc == H1_E_FRAME || buf[5] != want) {
    h1::log(6, "h1rdwr() - answer header not valid (op code %d), fd = %d\n", {buf[5], fd});
    return h1::drop(dev, f, H1_E_FRAME);
  }
  if (rc != 0) {  // the PLC's own error; the whole answer has been read
    dev->answers[f]++;
    return rc;
  }
  long data = got - H1_HDR;
  if (data > (is_fetch ? data_bytes(p) : 0)) {
    h1::log(6, "h1rdwr() - answer of %d bytes to a request of %d, fd = %d\n", {int(data), int(is_fetch ? data_bytes(p) : 0), fd});
    return h1::drop(dev, f, H1_E_FRAME);
  }
  if (!is_fetch) return answer_taken(dev, f, fd);
  // Not a whole number of elements: the rest may still be on its way.
  while (data % p->elem_size != 0) {
    rc = h1::recv_tsdu(fd, buf, cap, &got, &full, &deadline, "h1rdwr");
    if (rc != 0) return h1::drop(dev, f, rc);
    data = got - H1_HDR;
    if (full || data > data_bytes(p)) return h1::drop(dev, f, H1_E_FRAME);
  }
  t->data = buf + H1_HDR;
  t->len = int32_t(data);
  t->count = uint16_t(data / p->elem_size);
  return answer_taken(dev, f, fd);
}

int h1throw(H1_DEVICE* dev, const H1_PARAMS* p, H1_TRANSFER* t) {
  if (!dev || !p || !t) return H1_E_NOPROVIDER;
  uint8_t* buf = dev->buf[H1_F_WRITE];
  const int cap = dev->buf_size[H1_F_WRITE];
  t->data = nullptr;
  t->len = 0;
  t->count = 0;
  if (!buf || cap < H1_HDR) return H1_E_NOPROVIDER;
  long n = data_bytes(p);
  if (n <= 0 || H1_HDR + n > cap) return H1_E_REQUEST;
  int fd = h1::ep(dev, H1_F_WRITE);
  if (!h1::open_ep(fd)) return H1_E_NOTOPEN;
  return h1::send_tsdu(fd, buf + H1_HDR, int(n), dev->tsdu[H1_F_WRITE], "h1throw");
}

int h1receive(H1_DEVICE* dev, H1_MATCH* m) {
  if (!dev || !m) return H1_E_NOPROVIDER;
  const int f = H1_F_RECV;
  uint8_t* buf = dev->buf[f];
  const int cap = dev->buf_size[f];
  *m = H1_MATCH{};
  if (!buf || cap <= H1_HDR) return H1_E_NOPROVIDER;
  int fd = h1::ep(dev, f);
  if (!h1::open_ep(fd)) return H1_E_NOTOPEN;

  if (dev->no_ack[f]) {
    // Raw data, no header: one receive behind the header's place, then a header made up from
    // the write template that names area 0 and the bytes received.
    int flags = 0;
    int n = t_rcv(fd, buf + H1_HDR, unsigned(cap - H1_HDR), &flags);
    if (n < 0) return h1_last_error();
    static const uint8_t tmpl[H1_HDR] = {0x53, 0x35, 0x10, 0x01, 0x03, H1_OP_WRITE, 0x03, 0x08, 0, 0, 0, 0, 0, 0, 0xFF, 0x02};
    std::memcpy(buf, tmpl, H1_HDR);
    buf[2] = 0;
    buf[12] = uint8_t(n >> 8);
    buf[13] = uint8_t(n);
    int rc = h1_parse_received(buf, uint32_t(n), m);
    if (rc) return rc;
    m->data = buf + H1_HDR;
    m->data_len = uint32_t(n);
    return 0;
  }

  // The first piece comes when the PLC has something to say; the rest of the frame has the
  // answer limit.
  int got = 0;
  bool full = false;
  int rc = h1::recv_tsdu(fd, buf, cap, &got, &full, nullptr, "h1receive");
  if (rc != 0) return rc;
  if (full) return h1::drop(dev, f, H1_E_FRAME);
  if (got < H1_HDR) return h1::drop(dev, f, H1_E_FRAME);
  if (buf[5] != H1_OP_WRITE && buf[5] != H1_OP_FETCH) return h1::drop(dev, f, H1_E_FRAME);
  rc = check_answer(buf);
  if (rc != 0) return h1::drop(dev, f, rc);
  rc = h1_parse_received(buf, uint32_t(got), m);
  if (rc != 0) return h1::drop(dev, f, rc);
  long need = H1_HDR + long(m->count) * m->elem_size;
  if (need > cap) {
    h1::log(6, "h1receive() - frame of %d bytes does not fit %d, fd = %d\n", {int(need), cap, fd});
    return h1::drop(dev, f, H1_E_FRAME);
  }
  const uint32_t deadline = kvclock_deadline(h1_answer_limit_ms());
  while (got < need) {
    rc = h1::recv_tsdu(fd, buf, int(need), &got, &full, &deadline, "h1receive");
    if (rc != 0) return h1::drop(dev, f, rc);
    if (full && got >= need) {
      // The frame is complete but its TSDU goes on: what follows would be read out of step.
      return h1::drop(dev, f, H1_E_FRAME);
    }
  }
  m->data = buf + H1_HDR;
  m->data_len = uint32_t(long(m->count) * m->elem_size);
  rc = h1::send_tsdu(fd, H1_RECEIVE_ACK, H1_HDR, dev->tsdu[f], "h1receive");
  if (rc != 0) return rc;
  return 0;
}
