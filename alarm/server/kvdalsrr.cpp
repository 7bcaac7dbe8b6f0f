// The message object of the protocol with the alarm logger: its records and their filters.
#include "kvdalsrr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Both marks fill their 8 bytes without a terminator, hence memcmp for comparing and %.8s for
// printing.
constexpr char kMagic[8] = {'#', 'K', 'V', 'D', 'A', 'L', 'S', 'R'};
constexpr char kBad[8] = {'B', 'a', 'd', 'M', 'a', 'g', 'i', 'c'};

// Asked only by the constructor: Receive stores the id it read without this test.
bool accepted_id(int32_t id) { return (id >= 0 && id <= 9) || (id >= 50 && id <= 56); }

void print_invalid(const char* head, const char* magic) {
  std::printf("%s(magic=%.8s, expecting %.8s)\n", head, magic, kMagic);
}
}  // namespace

kvdalsrr_msg::kvdalsrr_msg(int16_t task, int32_t id, int32_t recsize, int32_t per_block, const std::vector<void*>* list)
    : m_task(task) {
  std::memcpy(m_magic, kBad, 8);
  if (!accepted_id(id)) return;
  m_id = id;
  m_elem_size = recsize;
  m_rcv.assign(6, MBXMSG{});
  m_rcv_size.assign(6, 0);
  // Must come before PutData, which refuses an object without the valid mark.
  std::memcpy(m_magic, kMagic, 8);
  if (recsize > 0 && per_block > 0 && list) PutData(*list);
}

kvdalsrr_msg::~kvdalsrr_msg() {
  if (!IsValid()) {
    print_invalid("kvdalsrr_msg dtor: SRR Message instance not valid! ", m_magic);
    return;
  }
  // Drops pointers only. Records put in belong to the caller, and received ones lie in the buffers
  // freed next.
  m_elements.clear();
  m_filters.clear();
  FreeBuffers();
  std::memcpy(m_magic, kBad, 8);
}

void kvdalsrr_msg::FreeBuffers() {
  for (MBXMSG& h : m_rcv) {
    std::free(h.body);
    h.body = nullptr;
  }
  // TakeBlock compares these sizes with the queued length, so they must fall to 0 together with
  // the buffers.
  for (int32_t& s : m_rcv_size) s = 0;
}

bool kvdalsrr_msg::IsValid() const { return std::memcmp(m_magic, kMagic, 8) == 0; }

bool kvdalsrr_msg::Check(const char* what) {
  if (IsValid()) return true;
  print_invalid("kvdalsrr_msg Print: SRR Message instance is not valid! ", m_magic);
  std::printf("kvdalsrr_msg %s: MsgID = %d\n", what, int(m_id));
  return false;
}

void kvdalsrr_msg::Reset() {
  m_elements.clear();
  m_filters.clear();
  m_id = 0;
  m_elem_size = 0;
  m_block_index = m_block_count = 0;
  // An object built with a refused id has no receive slots yet; Reset makes it usable too.
  if (m_rcv.size() < 6) {
    m_rcv.resize(6, MBXMSG{});
    m_rcv_size.resize(6, 0);
  }
  std::memcpy(m_magic, kMagic, 8);
}

// The records must stay in place until they are sent or cleared. A second call adds to the first,
// so senders call ClearData in between.
void kvdalsrr_msg::PutData(const std::vector<void*>& list) {
  if (!Check("PutData")) return;
  m_elements.insert(m_elements.end(), list.begin(), list.end());
}

const std::vector<void*>* kvdalsrr_msg::GetData() {
  if (!Check("GetData")) return nullptr;
  return &m_elements;
}

void kvdalsrr_msg::ClearData(bool free_records) {
  if (!Check("ClearData")) return;
  // Must be false for received records: they point into the middle of a receive buffer, which free
  // cannot take.
  if (free_records)
    for (void* r : m_elements) std::free(r);
  m_elements.clear();
}

// Only whole records go into a block: at 200 bytes each, 63446 / 200 gives 317 per block and 255 x
// 317 = 80835 in all. Without a record size the result is 0.
size_t kvdalsrr_msg::MaxRecords() const {
  size_t size = m_elem_size > 0 ? size_t(m_elem_size) : 0;
  return size ? size_t(SRR_MAX_BLOCKS) * (SRR_BLOCK_RECORDS / size) : 0;
}

int kvdalsrr_msg::Send(TAG* mbx, size_t* sent, size_t limit) {
  if (sent) *sent = 0;
  if (!mbx) return -1;
  size_t n = std::min(m_elements.size(), limit);
  size_t size = m_elem_size > 0 ? size_t(m_elem_size) : 0;
  size_t per = size ? SRR_BLOCK_RECORDS / size : 0;
  // Rounds up, with one block even for no records: 700 records at 317 per block make 3 blocks of
  // 317, 317 and 66.
  size_t blocks = n && per ? (n + per - 1) / per : 1;
  if (blocks > size_t(SRR_MAX_BLOCKS)) {
    // The block count is one byte: a longer request could not be told apart from a short one.
    char line[128];
    std::snprintf(line, sizeof line, "SRR send of id %d refused: %zu records need %zu blocks (at most %d)", int(m_id), n,
                  blocks, SRR_MAX_BLOCKS);
    kvdalsrv_log(line);
    return -1;
  }
  std::vector<uint8_t> buf(SRR_BLOCK_EXTRA + (per ? per * size : 0), 0);
  int rc = 0;
  for (size_t i = 0; i < blocks; i++) {
    size_t first = i * per, count = n && per ? std::min(n, first + per) - first : 0;
    size_t len = SRR_BLOCK_EXTRA + count * size;
    // Receive checks the same layout in responses: record size at byte 8, record count at byte 12.
    uint32_t head[4] = {SRR_BLOCK_FORMAT, 0, uint32_t(size), uint32_t(count)};
    std::memcpy(buf.data(), head, sizeof head);
    for (size_t k = 0; k < count; k++) std::memcpy(buf.data() + SRR_BLOCK_HEAD + k * size, m_elements[first + k], size);
    // The buffer is reused, so a shorter last block would otherwise end in bytes of the previous
    // block's records.
    std::memset(buf.data() + SRR_BLOCK_HEAD + count * size, 0, 4);
    // A request without records still carries its 20 bytes: the kernel takes no length without
    // a body.
    m_send = MBXMSG{};
    m_send.body = buf.data();
    m_send.size = m_send.len = uint16_t(len);
    m_send.Type = uint16_t(m_id);
    // Index from 0 in the high byte, count in the low one: the last of 3 blocks carries 0x0203.
    m_send.User1 = uint16_t(i << 8 | blocks);
    m_send.SrcTsk = m_task;
    if (mbx->MBXWrite(&m_send) != 0) {  // MBXWrite fetched the error number
      rc = -1;
      break;
    }
    if (sent) *sent += count;
  }
  // The buffer ends with this call, so the member must not keep pointing to it.
  m_send.body = nullptr;
  return rc;
}
