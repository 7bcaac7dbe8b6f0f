// Receiving one response of the alarm logger. A response is a sequence of blocks of one id and
// one block count whose indexes follow one another (from 0 or from 1: the logger's choice). It is
// complete when as many blocks as its count were read or its index reached the count. Every
// block is checked against its length before a record of it is looked at; a broken block, a
// sequence cut short by another block, or one left incomplete after 11 waits of 100 ms is
// refused as a whole and logged, never handed on in part.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "kvdalsrr.h"

namespace {

constexpr int kIdleWaits = 11;
constexpr int kIdleMs = 100;

uint32_t u32_at(const MBXMSG& h, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, static_cast<const uint8_t*>(h.body) + off, 4);
  return v;
}

// Why the block cannot be used ("" when it can).
std::string fault_of(const MBXMSG& h, bool first) {
  int id = h.Type, index = h.User1 >> 8, count = h.User1 & 0xFF;
  char b[160];
  // An id above the known responses is handed on (its records are not read): the alarm task logs
  // it as one it ignores. Below 50 there are only requests.
  if (id < RSP_REQUEST_PROCESSED) return std::snprintf(b, sizeof b, "id %d is no response", id), b;
  if (count == 0) return "block count 0";
  if (first && index > 1) return std::snprintf(b, sizeof b, "block %d of %d starts no response", index, count), b;
  int32_t want = srr_record_size(id);
  if (want == 0) return "";  // a response whose records are not read
  if (h.len < SRR_BLOCK_EXTRA || !h.body) return std::snprintf(b, sizeof b, "length %u: no body", unsigned(h.len)), b;
  uint32_t size = u32_at(h, 8), n = u32_at(h, 12);
  if (size != uint32_t(want)) return std::snprintf(b, sizeof b, "record size %u, not %d", unsigned(size), int(want)), b;
  if (uint64_t(SRR_BLOCK_EXTRA) + uint64_t(n) * size != h.len)
    return std::snprintf(b, sizeof b, "length %u, not 20 + %u x %u", unsigned(h.len), unsigned(n), unsigned(size)), b;
  return "";
}

void complain(int id, int index, int count, const std::string& why) {
  char b[256];
  std::snprintf(b, sizeof b, "SRR block id %d (%d of %d) dropped: %s", id, index, count, why.c_str());
  kvdalsrv_log(b);
}

}  // namespace

// The queued message into the slot's buffer; false when the kernel gave nothing.
bool kvdalsrr_msg::TakeBlock(TAG* mbx, size_t k, const MBXMSG& queued) {
  if (k >= m_rcv.size()) {
    m_rcv.resize(k + 1, MBXMSG{});
    m_rcv_size.resize(k + 1, 0);
  }
  MBXMSG& h = m_rcv[k];
  // The slot's buffer is ours: one too small is given up here rather than trusting a size the
  // tag may remember from another object's buffer.
  if (h.body && m_rcv_size[k] < int32_t(queued.len)) {
    std::free(h.body);
    h.body = nullptr;
    m_rcv_size[k] = 0;
  }
  void* body = h.body;
  h = queued;
  h.body = body;
  h.size = queued.len;
  h.Type = 0xFFFF;  // the kernel fills in the header of the message it hands over
  h.len = 0;
  int32_t got = mbx->MBXRead(&h, int(k));
  if (h.body) m_rcv_size[k] = got;
  return !(h.Type == 0xFFFF && h.len == 0) && got >= int32_t(h.len);
}

int32_t kvdalsrr_msg::Receive(TAG* mbx) {
  if (IsValid()) ClearData(false);
  m_elements.clear();
  m_block_index = m_block_count = 0;
  if (!mbx) return SRR_NONE;
  int id = SRR_NONE, count = 0, next = 0, idle = 0;
  size_t read = 0;
  bool refused = false;
  for (;;) {
    MBXMSG q{};
    if (mbx->MBXQuery(1, &q) == 0) {
      if (read == 0) return SRR_NONE;
      if (++idle > kIdleWaits) {
        char b[160];
        std::snprintf(b, sizeof b, "SRR response id %d refused: %zu of %d blocks after %d ms", id, read, count,
                      kIdleWaits * kIdleMs);
        kvdalsrv_log(b);
        refused = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleMs));
      continue;
    }
    idle = 0;
    int qid = q.Type, qindex = q.User1 >> 8, qcount = q.User1 & 0xFF;
    if (read > 0 && (qid != id || qcount != count || qindex != next)) {
      // Another response begins: it stays in the mailbox for the next receive.
      char b[200];
      std::snprintf(b, sizeof b, "SRR response id %d refused: %zu of %d blocks, then block id %d (%d of %d)", id, read,
                    count, qid, qindex, qcount);
      kvdalsrv_log(b);
      refused = true;
      break;
    }
    if (!TakeBlock(mbx, read, q)) {
      complain(qid, qindex, qcount, "the kernel gave no message");
      refused = true;
      break;
    }
    const MBXMSG& h = m_rcv[read];
    std::string why = fault_of(h, read == 0);
    if (read == 0 && !why.empty()) {
      // A block that starts nothing usable is dropped; the next one may start a response.
      complain(qid, qindex, qcount, why);
      continue;
    }
    if (read == 0) {
      id = qid;
      count = qcount;
    }
    read++;
    next = qindex + 1;
    m_block_index = qindex;
    m_block_count = qcount;
    if (!why.empty()) {
      complain(qid, qindex, qcount, why + "; response refused");
      refused = true;
    } else if (!refused && srr_record_size(id) > 0) {
      uint32_t size = u32_at(h, 8), n = u32_at(h, 12);
      uint8_t* rec = static_cast<uint8_t*>(h.body) + SRR_BLOCK_HEAD;
      for (uint32_t i = 0; i < n; i++) m_elements.push_back(rec + size_t(i) * size);
    }
    if (int(read) >= count || qindex >= count) break;
  }
  if (refused) {
    m_elements.clear();
    return SRR_NONE;
  }
  m_elem_size = srr_record_size(id) ? srr_record_size(id) : m_elem_size;
  m_id = id;
  return id;
}
