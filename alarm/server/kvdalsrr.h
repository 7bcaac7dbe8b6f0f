// kvdalsrr_msg: one request to or response from the alarm logger, carried as one or more mailbox
// blocks, and the container of alarm records that the alarm filters work on. The object keeps
// its records as pointers (received records point into its own receive buffers, valid until the
// next receive or its destruction) and a list of field filters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kvdalsrv.h"
#include "kvflt.h"
#include "kvkernel.h"
#include "kvtag.h"

constexpr int32_t SRR_NONE = -1;  // Receive: no response

class kvdalsrr_msg {
 public:
  // An id outside 0..9 and 50..56 leaves the object invalid ("BadMagic"). With a positive record
  // size and a list, the list's records are put in (PutData). Blocks are always cut at 63446
  // bytes of records, whatever per_block says.
  kvdalsrr_msg(int16_t task, int32_t id, int32_t recsize, int32_t per_block = 0, const std::vector<void*>* list = nullptr);
  ~kvdalsrr_msg();
  kvdalsrr_msg(const kvdalsrr_msg&) = delete;
  kvdalsrr_msg& operator=(const kvdalsrr_msg&) = delete;

  // An empty valid object with id 0 and record size 0 (the alarm filter's container).
  void Reset();
  // Appends the list's record pointers (no copy).
  void PutData(const std::vector<void*>& list);
  // The records in order; null on an invalid object.
  const std::vector<void*>* GetData();
  // Removes every record; with free_records they are freed (they must come from malloc).
  void ClearData(bool free_records);
  // Sends the first `limit` records (all by default) in as many blocks as needed; a failed write
  // ends the send. 0 when every block went out, -1 otherwise; *sent (when asked for) counts the
  // records of the blocks that went out, so that a caller can keep the rest for a later send.
  int Send(TAG* mbx, size_t* sent = nullptr, size_t limit = SIZE_MAX);
  // The most records one request of this record size can carry (255 blocks).
  size_t MaxRecords() const;
  // Reads one whole response; its id, or SRR_NONE when nothing complete and sound was waiting.
  int32_t Receive(TAG* mbx);

  // The filter of that field offset: made, re-parsed, or (no expression) removed.
  void SetFilter(const char* expr, const char* name, int32_t offset, int32_t length, int32_t kind);
  // Whether the record passes every filter.
  bool FilterRecord(const void* record);
  // Drops the records that fail a filter (not freed); the number dropped.
  int32_t FilterData();

  bool IsValid() const;
  const char* Magic() const { return m_magic; }  // 8 characters, no terminator
  int32_t Id() const { return m_id; }
  int32_t ElementSize() const { return m_elem_size; }
  int32_t BlockIndex() const { return m_block_index; }
  int32_t BlockCount() const { return m_block_count; }
  size_t FilterCount() const { return m_filters.size(); }
  const kvflt_expression* Filter(size_t i) const { return i < m_filters.size() ? m_filters[i].get() : nullptr; }

 private:
  bool Check(const char* what);
  bool TakeBlock(TAG* mbx, size_t slot, const MBXMSG& queued);
  void FreeBuffers();

  char m_magic[8];
  int32_t m_elem_size = 0;
  std::vector<std::unique_ptr<kvflt_expression>> m_filters;
  std::vector<void*> m_elements;
  int32_t m_id = 0;
  int16_t m_task = -1;
  MBXMSG m_send{};
  std::vector<MBXMSG> m_rcv;         // one header per block slot, six at first, more as needed
  std::vector<int32_t> m_rcv_size;   // the allocated size of each slot's buffer
  int32_t m_block_index = 0;
  int32_t m_block_count = 0;
};
