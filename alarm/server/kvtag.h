// TAG: a mailbox tag of the alarm task with the three mailbox calls the protocol with the alarm
// logger needs. Every call runs under the process-wide alarm task id (kvdalsrv_task_id). The
// receive slots' buffer sizes are kept here; the buffers themselves belong to the caller's
// headers (kvdalsrr_msg keeps one per slot).
#pragma once

#include <cstdint>
#include <vector>

#include "kvkernel.h"

class TAG {
 public:
  explicit TAG(uint32_t tag = KV_NOTAG) : m_tag(tag), m_slot_size(6, 0) {}
  uint32_t Tag() const { return m_tag; }

  // kv_write_app_mbx into the alarm task's own instance; the kernel result.
  int MBXWrite(const MBXMSG* hdr);
  // Copies up to max waiting headers (bodies not taken); the number copied, 0 when empty or on a
  // kernel error.
  int MBXQuery(int max, MBXMSG* hdrs);
  // Takes the first waiting message into hdr's body buffer, first allocating (no buffer yet) or
  // growing (the slot's size below hdr->size) it with malloc/realloc; the slot's allocated size.
  // A buffer allocated here is the caller's to free.
  int32_t MBXRead(MBXMSG* hdr, int slot);
  // The buffer size the slot holds now (0 for a slot never used).
  int32_t SlotSize(int slot) const;

 private:
  uint32_t m_tag;
  std::vector<int32_t> m_slot_size;  // grows with the slots used
};
