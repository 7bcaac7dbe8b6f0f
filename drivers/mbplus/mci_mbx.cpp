// Plusnet's mailbox calls: take a data-set message out of the PD mailbox, send an answer to the
// requester or to the data set's mailbox, count, query and search the PD mailbox.
#include <cstring>
#include <new>
#include <vector>

#include "mci.h"

namespace {

uint16_t get16(const MCI_MSG* m, int at) {
  if (!m->buf || m->cap < MCI_HEAD) return 0;
  return uint16_t(m->buf[at] | m->buf[at + 1] << 8);
}
void put16(MCI_MSG* m, int at, uint16_t v) {
  if (!m->buf || m->cap < MCI_HEAD) return;
  m->buf[at] = uint8_t(v);
  m->buf[at + 1] = uint8_t(v >> 8);
}
int kerr(int16_t task) { return MCI_E_KERNEL + kv_get_errno(task); }

// Kinds whose answer carries data after the head.
bool carries_data(int kind) {
  return kind == 3 || kind == 4 || kind == 7 || kind == 9 || kind == 11 || kind == 13 || kind == 15;
}

}  // namespace

uint16_t mci_word0(const MCI_MSG* m) { return get16(m, 0); }
uint16_t mci_count(const MCI_MSG* m) { return get16(m, 2); }
uint16_t mci_first(const MCI_MSG* m) { return get16(m, 4); }
uint16_t mci_code(const MCI_MSG* m) { return get16(m, 6); }
void mci_set_count(MCI_MSG* m, uint16_t count) { put16(m, 2, count); }
void mci_set_head(MCI_MSG* m, uint16_t word0, uint16_t count, uint16_t first, uint16_t code) {
  put16(m, 0, word0);
  put16(m, 2, count);
  put16(m, 4, first);
  put16(m, 6, code);
}
int mci_elem_size(uint16_t word0) { return word0 >> 12; }

int mci_is_tag(uint32_t tag) {
  if (tag == 0 || tag == MCI_NOTAG) return 0;
  uint16_t kind = 0, off = 0;
  return kv_get_tag_info(&tag, 1, &kind, &off) == 0;
}

int mci_init(int16_t) { return 0; }

int mci_take(int16_t task, MCI_MSG* m) {
  m->hdr.body = m->buf;
  m->hdr.size = m->cap;
  if (!mci_is_tag(m->rd_mbx)) return MCI_E_RDMBX;
  if (kv_read_app_mbx(task, task, m->rd_mbx, &m->hdr, int(m->pos)) != 0) {
    if (kv_get_errno(task) != KV_E_MSGSIZE) return kerr(task);
    // Too large for the buffer: the kernel kept it. Take it out without its body, so it neither
    // blocks the mailbox nor is met again at every pass; the header stays for the error answer.
    MBXMSG h{};
    if (kv_read_app_mbx(task, task, m->rd_mbx, &h, int(m->pos)) != 0) return kerr(task);
    m->hdr = h;
    m->hdr.body = m->buf;
    m->hdr.size = m->cap;
    return MCI_E_TOOBIG;
  }
  // A message shorter than its head has no count to take; it is gone from the mailbox now.
  if (m->hdr.len < MCI_HEAD) return MCI_E_SHORT;
  int size = mci_elem_size(mci_word0(m));
  if (size) mci_set_count(m, uint16_t((m->hdr.len - MCI_HEAD) / size));
  if (!(m->hdr.Type & MCI_TYPE_UNSOL) && !mci_is_tag(m->hdr.User2)) return MCI_E_DSID;
  return 0;
}

int mci_send(int16_t task, MCI_MSG* m) {
  if (!(m->hdr.Type & MCI_TYPE_UNSOL) && !mci_is_tag(m->hdr.User2)) return MCI_E_DSID;
  uint32_t len = MCI_HEAD;
  if (carries_data(m->hdr.Type & MCI_TYPE_KIND)) {
    int size = mci_elem_size(mci_word0(m));
    uint32_t count = mci_count(m);
    len = size == 0 ? (count >> 3) + 9 : count * uint32_t(size) + MCI_HEAD;
    // For a whole number of bytes of bits the length holds one byte beyond the data; a full
    // buffer (a data set of the largest size) sends its data without it.
    if (size == 0 && m->buf && len > m->cap && (count + 7) / 8 + MCI_HEAD <= m->cap) len = m->cap;
  }
  // The head's count is the answer's own; it never makes the kernel read past the buffer.
  if (!m->buf || len > m->cap) return MCI_E_LENGTH;
  m->hdr.body = m->buf;
  m->hdr.len = uint16_t(len);
  m->hdr.size = m->cap;
  uint32_t dest;
  int16_t inst = task;
  if (!(m->hdr.Type & MCI_TYPE_UNSOL) && mci_is_tag(m->hdr.SrcTag)) {
    dest = m->hdr.SrcTag;
    m->hdr.SrcTag = MCI_NOTAG;
    inst = m->hdr.SrcTsk;
  } else if (!(m->hdr.Type & MCI_TYPE_UNSOL)) {
    if (!mci_is_tag(m->ans_mbx)) return MCI_E_ANSMBX;
    if (!mci_is_tag(m->rd_mbx)) return MCI_E_RDMBX;
    dest = m->ans_mbx;
    m->hdr.SrcTsk = task;
    m->hdr.SrcTag = m->rd_mbx;
  } else {
    if (!mci_is_tag(m->ans_mbx)) return MCI_E_ANSMBX;
    dest = m->ans_mbx;
    m->hdr.SrcTsk = task;
    m->hdr.SrcTag = MCI_NOTAG;
  }
  if (kv_write_app_mbx(task, inst, dest, &m->hdr) != 0) return kerr(task);
  m->hdr.SrcTag = 0;
  return 0;
}

int mci_count_mbx(int16_t task, uint32_t mbx, uint16_t* count) {
  return kv_count_mbx(task, mbx, count) == 0 ? 0 : kerr(task);
}

int mci_query(int16_t task, MCI_MSG* m) {
  uint16_t got = 0;
  MBXMSG h{};
  if (kv_query_mbx(task, m->rd_mbx, &h, int(m->pos), 1, &got) != 0) {
    if (kv_get_errno(task) == KV_E_MBXEMPTY) return MCI_E_NOPOS;
    return kerr(task);
  }
  if (got == 0) return MCI_E_NOPOS;
  m->hdr = h;
  return 0;
}

int mci_search(int16_t task, MCI_MSG* m) {
  uint16_t n = 0;
  if (kv_count_mbx(task, m->rd_mbx, &n) != 0) return kerr(task);
  if (n == 0) return MCI_E_EMPTY;
  std::vector<MBXMSG> hdrs;
  try {
    hdrs.resize(n);
  } catch (const std::bad_alloc&) {
    return MCI_E_NOMEM;
  }
  uint16_t got = 0;
  if (kv_query_mbx(task, m->rd_mbx, hdrs.data(), 0, n, &got) != 0) {
    if (kv_get_errno(task) == KV_E_MBXEMPTY) return MCI_E_EMPTY;
    return kerr(task);
  }
  // A buffered write of the data set: same Type bit 4, kind 4 (a read request of the same data
  // set waiting behind it is not its write), same data-set id.
  for (uint32_t i = m->pos; i < got; i++) {
    const MBXMSG& h = hdrs[i];
    if ((h.Type & MCI_TYPE_UNSOL) == (m->hdr.Type & MCI_TYPE_UNSOL) && (h.Type & MCI_TYPE_KIND) == 4 &&
        h.User2 == m->hdr.User2) {
      m->pos = i;
      return 0;
    }
  }
  return MCI_E_NOMSG;
}
