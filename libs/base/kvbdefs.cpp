// Shared helpers of the base library: fixed-field copies and the task's environment.
#include "kvbdefs.h"

#include <cstdlib>
#include <cstring>
#include <string>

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

// The kernel is referenced weakly: a program that calls the kernel links its task calls and with
// them kv_get_env; a utility that never calls the kernel stays without it and reads the process
// environment.
#if __has_include("kvkernel.h")
#include "kvkernel.h"
extern char* kv_get_env(const char* name, char* buf, int size) __attribute__((weak));
#define KVB_KERNEL_ENV 1
#endif

int util_kernel_loaded() {
#ifdef KVB_KERNEL_ENV
  return kv_get_env != nullptr;
#else
  return 0;
#endif
}

char* util_task_env(const char* name, char* buf, size_t size) {
  if (!name || !buf || size < 1) return nullptr;
#ifdef KVB_KERNEL_ENV
  if (kv_get_env) {
    // One byte more than the caller's buffer shows whether the kernel had to cut the value. No
    // environment value of the run-time comes near the cap.
    if (size > 65536) size = 65536;
    std::string v(size + 1, '\0');
    if (!kv_get_env(name, v.data(), int(size + 1))) return nullptr;
    if (kvb_copy(buf, size, v.c_str()) != KVB_OK) return nullptr;
    return buf;
  }
#endif
  const char* v = std::getenv(name);
  if (!v) return nullptr;
  if (kvb_copy(buf, size, v) != KVB_OK) return nullptr;
  return buf;
}
