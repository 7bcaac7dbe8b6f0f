// The traffic the devices start: Modbus writes that a device sends to the driver's slave path
// (the RECEIVE job, functions 15 and 16 only, every count checked against the frame and the
// buffer before it is used) and the global data of a device's node taken by datagram (the GLOBAL
// job); and the overlap of a received range with a data set.
#include <cstring>

#include "pn_link_internal.h"

namespace {

constexpr int DATA = 16;          // data start in a path buffer
constexpr int REQ_POS = DATA - 7;  // address, function, start, count, byte count
constexpr int SLAVE_TIMEOUT = 20, DGRAM_TIMEOUT = 20;
constexpr unsigned MAX_COILS = 0x7B0, MAX_REGS = 123;  // Modbus limits of functions 15 and 16

unsigned be16(const uint8_t* p) { return unsigned(p[0]) << 8 | p[1]; }

// Exception code of a request of function 15 or 16 that its counts do not agree with, else 0.
int request_fault(const uint8_t* q, int len, bool bits) {
  if (len < 7) return 3;
  unsigned start = be16(q + 2), count = be16(q + 4), bytes = q[6];
  unsigned want = bits ? (count + 7) / 8 : count * 2;
  if (count == 0 || count > (bits ? MAX_COILS : MAX_REGS) || bytes != want) return 3;
  if (unsigned(len) != 7 + bytes || bytes > unsigned(PN_RECV_DATA)) return 3;
  if (start + count > 0xFFFF) return 3;  // the first element (start + 1) and the range fit 16 bits
  return 0;
}

}  // namespace

int pn_slave_check(PN_LINKDEV* ld, int len) {
  PN_JOB& j = ld->job[PN_JOB_RECEIVE];
  uint8_t* q = ld->recv + REQ_POS;
  int fn = len >= 2 ? q[1] : 0;
  int exc = fn == 15 || fn == 16 ? request_fault(q, len, fn == 15) : 1;
  if (exc) {
    q[1] = uint8_t(fn | 0x80);
    q[2] = uint8_t(exc);
    if (ncb_send(ld->slave, 3, q, SLAVE_TIMEOUT) != 0) pn_job_fail(ld, PN_JOB_RECEIVE, pn_handle_rc(ld->slave, NCB_RC_LOST));
    else pn_job_fail(ld, PN_JOB_RECEIVE, PN_E_SLAVE_FN);
    return 1;
  }
  if (int rc = ncb_send(ld->slave, 6, q, SLAVE_TIMEOUT)) {
    pn_job_fail(ld, PN_JOB_RECEIVE, pn_handle_rc(ld->slave, rc));
    return 1;
  }
  if (fn == 15) {
    j.type = 0;
    j.elem_size = 0;
    j.flags = MCI_W0_BYTESWAP | MCI_W0_BITORDER;
  } else {
    j.type = 4;
    j.elem_size = 2;
    j.flags = MCI_W0_BYTESWAP | MCI_W0_BITORDER | 0x400 | 0x800;
  }
  j.first = uint16_t(be16(q + 2) + 1);
  j.count = uint16_t(be16(q + 4));
  j.received = j.count;
  j.state = PN_READY;
  return 1;
}

int pn_start_receive(PN_LINKDEV* ld) {
  PN_JOB& j = ld->job[PN_JOB_RECEIVE];
  pn_job_begin(ld, PN_JOB_RECEIVE, PN_OP_RECEIVE);
  j.frame_pos = REQ_POS;
  j.taken = false;
  j.timed = false;
  if (!ld->slave) return pn_job_fail(ld, PN_JOB_RECEIVE, PN_E_NOHANDLE);
  int rc = ncb_receive(ld->slave, ld->recv + REQ_POS, PN_RECV_BUF - REQ_POS);
  if (rc == 0) {
    j.taken = true;
  } else {
    rc = pn_handle_rc(ld->slave, rc);
    if (rc != NCB_RC_PENDING) return pn_job_fail(ld, PN_JOB_RECEIVE, rc);
  }
  j.state = PN_WAITING;
  return 0;
}

int pn_start_global(const PN_DEVICE& dev, PN_LINK* link, PN_LINKDEV* ld) {
  PN_JOB& j = ld->job[PN_JOB_GLOBAL];
  pn_job_begin(ld, PN_JOB_GLOBAL, PN_OP_GLOBAL);
  j.timed = false;
  if (!link->rx) return pn_job_fail(ld, PN_JOB_GLOBAL, PN_E_NO_DGRAM);
  if (int rc = ncb_receive_datagram(link->rx, dev.node, ld->global + DATA, DGRAM_TIMEOUT, dev.adapter))
    return pn_job_fail(ld, PN_JOB_GLOBAL, rc);
  // The count is netlib's: more words than the 64 bytes of the data area are refused.
  uint16_t words = link->rx->db_words;
  if (words == 0 || words > NCB_MAX_GLOBAL_WORDS) return pn_job_fail(ld, PN_JOB_GLOBAL, NCB_RC_TOO_LONG);
  j.type = 5;
  j.first = 1;
  j.count = words;
  j.received = words;
  j.elem_size = 2;
  j.flags = MCI_W0_BITORDER | 0x400 | 0x800;
  j.frame_pos = DATA;
  j.taken = true;
  j.state = PN_WAITING;
  return 0;
}

int pn_overlap(unsigned a_first, unsigned a_count, unsigned b_first, unsigned b_count, uint16_t* first, uint16_t* count) {
  unsigned a_end = a_first + a_count, b_end = b_first + b_count;  // one past the last element
  if (a_count == 0 || b_count == 0 || b_end <= a_first || b_first >= a_end) return 0;
  unsigned from = b_first < a_first ? a_first : b_first;
  unsigned to = b_end < a_end ? b_end : a_end;  // cut at the data set's end either way
  *first = uint16_t(from);
  *count = uint16_t(to - from);
  return 1;
}
