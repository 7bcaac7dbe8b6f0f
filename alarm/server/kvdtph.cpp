// The alarm task's trigger context.
#include "kvdtph.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Wraps one trigger context: the constructor creates it, Insert registers callbacks in it and Wait
// dispatches through it. The magic bytes hold the object's state. They read bad until the
// constructor has finished and again after destruction, so IsValid tells whether the context could
// be created.
constexpr char kMagic[8] = {'#', 'K', 'V', 'D', 'T', 'P', '_', '_'};
constexpr char kBad[8] = {'B', 'a', 'd', 'M', 'a', 'g', 'i', 'c'};
}  // namespace

kvdtp_handle::kvdtp_handle(const char* name, int32_t bufsize) {
  std::memcpy(m_magic, kBad, 8);
  m_name = strdup(name ? name : "DTP Handle");
  if (kvdtp_init(&m_ctx) != 0 || !m_ctx) {
    m_ctx = nullptr;
    std::fputs("kvdtp_handle ctor: Could not create a DTP handle!\n", stdout);
    return;
  }
  // Only 0 to 65535 fits the 16-bit parameter. A size of -1 or 65536 prints the message and leaves
  // the buffer size alone, and the handle still becomes valid.
  if (bufsize < 0 || bufsize > 0xFFFF) std::fputs("kvdtp_handle ctor: Invalid buffer size (using default)\n", stdout);
  else kvdtp_set_buffer_size(m_ctx, uint16_t(bufsize));
  std::memcpy(m_magic, kMagic, 8);
}

kvdtp_handle::~kvdtp_handle() {
  std::free(m_name);
  if (m_ctx) kvdtp_destroy(m_ctx);
  m_ctx = nullptr;
  std::memcpy(m_magic, kBad, 8);
}

bool kvdtp_handle::IsValid() const { return std::memcmp(m_magic, kMagic, 8) == 0; }

int kvdtp_handle::Insert(const TAG* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words, int32_t priority,
                         KVDTP_CB** out) {
  if (!tag) {
    std::fputs("kvdtp_handle Insert: Invalid TAG supplied\n", stdout);
    return -3;
  }
  uint32_t t = tag->Tag();
  KVDTP_CB* rec = nullptr;
  if (int rc = kvdtp_add_callback(m_ctx, &t, func, &rec)) return rc;
  int rc = kvdtp_set_user_words(rec, nwords, words);
  if (rc == 0) rc = kvdtp_set_priority(rec, priority);
  // The record is already registered here, so a failure takes it out again rather than leaving a
  // callback without its words or priority; *out stays untouched.
  if (rc != 0) {
    kvdtp_remove_callback(m_ctx, rec);
    return rc;
  }
  if (out) *out = rec;
  return 0;
}

int kvdtp_handle::Wait(int16_t task) { return kvdtp_wait(m_ctx, task); }
