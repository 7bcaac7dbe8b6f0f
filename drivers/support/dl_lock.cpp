// Locks of the driver support library (recursive mutexes), the owner lock of the worker threads,
// the sleep, and the hexadecimal conversions of trace lines.
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include "dl_internal.h"

int dl_lock_init(DL_LOCK* l, int kind) {
  if (!l || kind != 1 || l->m) return -1;
  l->m = new (std::nothrow) std::recursive_mutex;
  return l->m ? 0 : -1;
}

int dl_lock_delete(DL_LOCK* l) {
  if (!l || !l->m) return -1;
  delete l->m;
  l->m = nullptr;
  return 0;
}

int dl_lock(DL_LOCK* l, int try_only) {
  if (!l || !l->m) return -1;
  if (try_only) return l->m->try_lock() ? 0 : -1;
  l->m->lock();
  return 0;
}

int dl_unlock(DL_LOCK* l) {
  if (!l || !l->m) return -1;
  l->m->unlock();
  return 0;
}

// ---- the owner lock ----

namespace {
struct OwnerLock {
  std::mutex m;
  std::atomic<std::thread::id> owner{};
  int levels = 0;  // levels above the first, touched by the owner only
};
OwnerLock& owner_lock() {
  static OwnerLock o;
  return o;
}
}  // namespace

int dl_owner_lock() {
  OwnerLock& o = owner_lock();
  std::thread::id me = std::this_thread::get_id();
  if (o.owner.load() == me) {
    o.levels++;
    return 0;
  }
  o.m.lock();
  o.owner.store(me);
  o.levels = 0;
  return 0;
}

int dl_owner_unlock() {
  OwnerLock& o = owner_lock();
  if (o.owner.load() != std::this_thread::get_id()) return -1;
  if (o.levels > 0) {
    o.levels--;
    return -1;  // still held
  }
  o.owner.store(std::thread::id());
  o.m.unlock();
  return 0;
}

void dl_sleep(uint32_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// ---- hexadecimal ----

const char* dl_hex_encode(char* out, const uint8_t* bytes, int n) {
  // Each thread has its own buffer: trace lines of several threads never share one.
  static thread_local char buf[2 * DL_HEX_MAX + 1];
  static const char digits[] = "0123456789ABCDEF";
  if (n < 0 || !bytes) n = 0;
  if (n > DL_HEX_MAX) n = DL_HEX_MAX;
  for (int i = 0; i < n; i++) {
    buf[2 * i] = digits[bytes[i] >> 4];
    buf[2 * i + 1] = digits[bytes[i] & 0xF];
  }
  buf[2 * n] = 0;
  if (!out) return buf;
  std::memcpy(out, buf, size_t(2 * n));
  return out;
}

uint8_t* dl_hex_decode(uint8_t* out, const char* text, int n) {
  if (!out || !text || n < 0) return nullptr;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    if (c >= 'A' && c <= 'F') return c - 55;
    return -1;
  };
  for (int i = 0; i < n; i++)
    if (value(text[i]) < 0) return nullptr;
  for (int i = 0; i + 1 < n; i += 2) out[i / 2] = uint8_t(value(text[i]) << 4 | value(text[i + 1]));
  return out;
}
