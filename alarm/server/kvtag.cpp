// The mailbox calls of the alarm server's TAG class.
#include "kvtag.h"

#include <cstdlib>

#include "kvdalsrv.h"

int TAG::MBXWrite(const MBXMSG* hdr) {
  int16_t id = kvdalsrv_task_id();
  int rc = kv_write_app_mbx(id, id, m_tag, hdr);
  if (rc != 0) kv_get_errno(id);
  return rc;
}

int TAG::MBXQuery(int max, MBXMSG* hdrs) {
  int16_t id = kvdalsrv_task_id();
  uint16_t got = 0;
  if (max <= 0 || !hdrs) return 0;
  if (kv_query_mbx(id, m_tag, hdrs, 0, max, &got) != 0) {
    kv_get_errno(id);  // 36: nothing waiting
    return 0;
  }
  return got;
}

int32_t TAG::SlotSize(int slot) const {
  return slot >= 0 && size_t(slot) < m_slot_size.size() ? m_slot_size[size_t(slot)] : 0;
}

int32_t TAG::MBXRead(MBXMSG* hdr, int slot) {
  if (!hdr || slot < 0) return 0;
  if (size_t(slot) >= m_slot_size.size()) m_slot_size.resize(size_t(slot) + 1, 0);
  int32_t& have = m_slot_size[size_t(slot)];
  // A buffer of at least one byte, so that an empty message still has somewhere to go.
  size_t want = hdr->size ? hdr->size : 1;
  if (!hdr->body) {
    hdr->body = std::malloc(want);
    have = hdr->body ? int32_t(want) : 0;
  } else if (have < int32_t(hdr->size)) {
    void* p = std::realloc(hdr->body, want);
    if (p) {
      hdr->body = p;
      have = int32_t(want);
    }
  }
  if (!hdr->body || have < int32_t(hdr->size)) {
    // No memory: the message stays in the mailbox, and the kernel is never given a size the
    // buffer does not have.
    hdr->size = uint16_t(have > 0xFFFF ? 0xFFFF : have);
    return have;
  }
  int16_t id = kvdalsrv_task_id();
  if (kv_read_app_mbx(id, id, m_tag, hdr, 0) != 0) kv_get_errno(id);
  return have;
}
