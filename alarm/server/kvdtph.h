// kvdtp_handle: the alarm task's trigger context, through which it registers its tag callbacks
// and runs the trigger wait.
#pragma once

#include <cstdint>

#include "kvdtp.h"
#include "kvtag.h"

class kvdtp_handle {
 public:
  // Copies the name ("DTP Handle" when none) and creates the context with the buffer size; a
  // negative size keeps the library's default.
  kvdtp_handle(const char* name, int32_t bufsize);
  ~kvdtp_handle();
  kvdtp_handle(const kvdtp_handle&) = delete;
  kvdtp_handle& operator=(const kvdtp_handle&) = delete;

  bool IsValid() const;
  const char* Name() const { return m_name; }
  // Registers the callback for the tag with its user words and priority; 0 or the DTP code
  // (-3 without a tag). The record through *out when asked for.
  int Insert(const TAG* tag, KVDTP_FUNC func, int16_t nwords, const KVDTP_WORD* words, int32_t priority,
             KVDTP_CB** out = nullptr);
  // Dispatches the pending changes, or waits for some (kvdtp_wait's result).
  int Wait(int16_t task);

 private:
  char m_magic[8];
  char* m_name = nullptr;
  KVDTP_CTX* m_ctx = nullptr;
};
