// Shared helpers of the base library: fixed-field copies and the task's environment.
#include "kvbdefs.h"

#include <cstdlib>
#include <cstring>

int kvb_copy_n(char* dst, size_t size, const char* src, size_t n) {
  if (!dst || size == 0) return KVB_FAIL;
  size_t len = src ? strnlen(src, n) : 0;
  if (len >= size) {
    dst[0] = '\0';
    return KVB_FAIL;
  }
  if (len) std::memcpy(dst, src, len);
  dst[len] = '\0';
  return KVB_OK;
}

int kvb_copy(char* dst, size_t size, const char* src) { return kvb_copy_n(dst, size, src, SIZE_MAX); }

// The kernel's environment lookup serves a task's values once the kernel library is in place; the
// run-time's tasks are started with the same values in their process environment, so the process
// environment answers for now.
char* util_task_env(const char* name, char* buf, size_t size) {
  if (!name || !buf || size < 1) return nullptr;
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  if (kvb_copy(buf, size, v) != KVB_OK) return nullptr;
  return buf;
}
