// Modbus requests over a device's master path: the read and write frames by data-set type, the
// send (deferred while another request is outstanding), the receive step and the checks of the
// replies. Every frame is placed so that its data fall at byte 16 of the path buffer.
#include <cstring>

#include "kvclock.h"

#include "pn_link_internal.h"

namespace {

constexpr int DATA = 16;              // data start in a path buffer
constexpr int READ_TIMEOUT = 20, WRITE_TIMEOUT = 0, DGRAM_TIMEOUT = 20;
constexpr int TRANSACTION_WAIT = 20;  // seconds a transaction-mode request waits for its reply

void put_be(uint8_t* p, unsigned v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint8_t* job_buffer(PN_LINKDEV* ld, int job) {
  return job == PN_JOB_READ ? ld->read : job == PN_JOB_WRITE ? ld->write : job == PN_JOB_RECEIVE ? ld->recv : ld->global;
}
int job_room(int job) { return job == PN_JOB_GLOBAL ? PN_GLOBAL_BUF : job == PN_JOB_RECEIVE ? PN_RECV_BUF : PN_PATH_BUF; }

// Sends a request on the master path, or defers it while another one is outstanding. In
// transaction mode the request waits like any other, with a deadline of its own on the monotonic
// clock, so that a silent device holds back no other one; netlib's own time-out is set beyond it.
int send_master(const PN_DEVICE& dev, PN_LINKDEV* ld, int job, const uint8_t* frame, int len, int timeout) {
  PN_JOB& j = ld->job[job];
  if (ld->outstanding) {
    j.state = PN_DEFERRED;
    return 0;
  }
  if (!ld->master) return pn_job_fail(ld, job, PN_E_NOHANDLE);
  j.timed = dev.transaction != 0;
  if (j.timed) {
    j.deadline = kvclock_deadline(kvclock_scaled(TRANSACTION_WAIT));
    timeout = 2 * TRANSACTION_WAIT;  // far enough that a pass seeing the deadline late still sees it first
  }
  ld->outstanding = true;
  if (int rc = ncb_send(ld->master, len, frame, timeout)) {
    ld->outstanding = false;  // nothing went out
    return pn_job_fail(ld, job, pn_handle_rc(ld->master, rc));
  }
  j.taken = false;
  j.state = PN_WAITING;
  return 0;
}

// The reply of a read: the number of elements it carries, or -1 when it breaks the rules.
int read_check(PN_JOB& j, const uint8_t* r, int len) {
  if (len < 3 || r[1] != j.fn) return -1;
  int bytes = r[2];
  if (j.type == 0 || j.type == 1) {
    if (bytes > len - 3 || bytes > (j.count + 7) / 8) return -1;
    return bytes * 8 >= j.count ? j.count : bytes * 8;
  }
  if (j.type >= 6) {
    // response length, sub-response length, reference type, data
    if (bytes < 2 || bytes > len - 3) return -1;
    int n = (bytes - 2) / 2;
    return n > j.count ? -1 : n;
  }
  if (bytes > len - 3 || bytes / 2 > j.count) return -1;
  return bytes / 2;
}

}  // namespace

int pn_start_read(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld) {
  PN_JOB& j = ld->job[PN_JOB_READ];
  pn_job_begin(ld, PN_JOB_READ, PN_OP_READ);
  uint8_t req[10] = {};
  int len = 6;
  switch (j.type) {
    case 0: case 1: case 3: case 4: {
      static const uint8_t fn[5] = {1, 2, 0, 4, 3};
      j.fn = fn[j.type];
      req[1] = j.fn;
      put_be(req + 2, j.first - 1u);
      put_be(req + 4, j.count);
      j.frame_pos = DATA - 3;  // address, function, byte count
      break;
    }
    case 5: {
      j.op = PN_OP_GLOBAL;
      if (!link->rx) return pn_job_fail(ld, PN_JOB_READ, PN_E_NO_DGRAM);
      if (int rc = ncb_receive_datagram(link->rx, dev.node, ld->read + DATA, DGRAM_TIMEOUT, dev.adapter))
        return pn_job_fail(ld, PN_JOB_READ, rc);
      // The block's count is netlib's word: never more than the data area holds.
      if (link->rx->db_words == 0 || link->rx->db_words > NCB_MAX_GLOBAL_WORDS) return pn_job_fail(ld, PN_JOB_READ, NCB_RC_TOO_LONG);
      j.received = link->rx->db_words < j.count ? link->rx->db_words : j.count;
      j.taken = true;
      j.state = PN_WAITING;
      return 0;
    }
    default:
      if (j.type < 6 || j.type > 15) return pn_job_fail(ld, PN_JOB_READ, PN_E_READ_TYPE);
      j.fn = 20;
      req[1] = 20;
      req[2] = 7;
      req[3] = 6;
      put_be(req + 4, j.type - 5u);
      put_be(req + 6, j.first - 1u);
      put_be(req + 8, j.count);
      len = 10;
      j.frame_pos = DATA - 5;  // address, function, response length, sub-length, reference type
      break;
  }
  return send_master(dev, ld, PN_JOB_READ, req, len, READ_TIMEOUT);
}

int pn_start_write(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld) {
  PN_JOB& j = ld->job[PN_JOB_WRITE];
  pn_job_begin(ld, PN_JOB_WRITE, PN_OP_WRITE);
  uint8_t* b = ld->write;
  int bytes = j.elem_size == 0 ? (j.count - 1) / 8 + 1 : j.elem_size * j.count;
  int pos = 0, len = 0;
  if (j.count == 0 || bytes > PN_PATH_BUF - DATA) return pn_job_fail(ld, PN_JOB_WRITE, PN_E_WRITE_TYPE);
  switch (j.type) {
    case 0: case 3: case 4:
      if (j.count == 1) {
        // One coil or register: its value takes the place of the frame's bytes 4-5.
        pos = DATA - 4;
        j.fn = j.type == 0 ? 5 : 6;
        if (j.type == 0) put_be(b + DATA, (b[DATA] & 1) ? 0xFF00 : 0x0000);  // bit 0 decides
        len = 6;
      } else {
        pos = DATA - 7;
        j.fn = j.type == 0 ? 15 : 16;
        put_be(b + pos + 4, j.count);
        b[pos + 6] = uint8_t(bytes);
        len = bytes + 7;
      }
      b[pos] = 0;
      b[pos + 1] = j.fn;
      put_be(b + pos + 2, j.first - 1u);
      break;
    case 5:
      j.op = PN_OP_GLOBAL;
      if (int rc = ncb_send_datagram(&link->tx, j.elem_size * j.count, b + DATA, DGRAM_TIMEOUT, dev.adapter))
        return pn_job_fail(ld, PN_JOB_WRITE, rc);
      j.taken = true;
      j.state = PN_WAITING;
      return 0;
    default:
      if (j.type < 6 || j.type > 15) return pn_job_fail(ld, PN_JOB_WRITE, PN_E_WRITE_TYPE);
      pos = DATA - 10;
      j.fn = 21;
      b[pos] = 0;
      b[pos + 1] = 21;
      b[pos + 2] = uint8_t(7 + bytes);
      b[pos + 3] = 6;
      put_be(b + pos + 4, j.type - 5u);
      put_be(b + pos + 6, j.first - 1u);
      put_be(b + pos + 8, j.count);
      len = bytes + 10;
      break;
  }
  j.req_pos = pos;
  j.req_len = len;
  j.frame_pos = DATA - 6;  // the reply: address, function and four bytes of echo
  return send_master(dev, ld, PN_JOB_WRITE, b + pos, len, WRITE_TIMEOUT);
}

int pn_retry(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld, int job) {
  if (job == PN_JOB_READ) return pn_start_read(dev, link, ld);
  PN_JOB& j = ld->job[job];
  pn_job_begin(ld, job, PN_OP_WRITE);
  return send_master(dev, ld, job, ld->write + j.req_pos, j.req_len, WRITE_TIMEOUT);
}

int pn_receive_step(PN_LINKDEV* ld, int job) {
  PN_JOB& j = ld->job[job];
  uint8_t* b = job_buffer(ld, job);
  NCB* h = job == PN_JOB_RECEIVE ? ld->slave : ld->master;
  int len = 0;
  if (!j.taken) {
    if (!h) return pn_job_fail(ld, job, PN_E_NOHANDLE), -1;
    int rc = ncb_receive(h, b + j.frame_pos, job_room(job) - j.frame_pos);
    if (rc) {
      rc = pn_handle_rc(h, rc);
      if (rc == NCB_RC_PENDING && !(j.timed && kvclock_reached(j.deadline))) return 0;
      return pn_job_fail(ld, job, rc), -1;  // a transaction-mode request out of time: 5
    }
    len = h->ncb_length;
  }
  if (job == PN_JOB_READ || job == PN_JOB_WRITE) ld->outstanding = false;
  j.error = 0;
  ld->error[job] = 0;
  bool was_taken = j.taken;
  j.taken = false;
  const uint8_t* r = b + j.frame_pos;
  if (job == PN_JOB_RECEIVE) return pn_slave_check(ld, was_taken && ld->slave ? ld->slave->ncb_length : len);
  if (job == PN_JOB_GLOBAL || (job == PN_JOB_READ && j.op == PN_OP_GLOBAL)) {
    j.state = PN_READY;  // the datagram's words, counted at the start
    return 1;
  }
  if (job == PN_JOB_WRITE && was_taken) {
    j.state = PN_READY;  // a datagram sent
    return 1;
  }
  if (len >= 3 && (r[1] & 0x80)) {
    pn_job_fail(ld, job, PN_E_EXCEPTION + r[2]);
    return 1;
  }
  if (job == PN_JOB_READ) {
    int n = read_check(j, r, len);
    if (n < 0) {
      pn_job_fail(ld, job, PN_E_REPLY);
      return 1;
    }
    j.received = uint16_t(n);
  } else if (len < 2 || r[1] != j.fn) {
    pn_job_fail(ld, job, PN_E_REPLY);
    return 1;
  }
  j.state = PN_READY;
  return 1;
}
