// kvclock.h: the one clock of the drivers and their network layers: monotonic milliseconds, one
// wrap-safe deadline rule, and the length of a second that tests may shorten.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>

// Milliseconds of the monotonic clock, as a 32-bit count that wraps after 49.7 days. Only
// differences of two readings mean anything; compare them with kvclock_reached.
inline uint32_t kvclock_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// The one deadline rule: a deadline taken as now + d (d below 2^31 ms) is reached once the signed
// distance from it to now is not negative. Right across a wrap of the 32-bit count.
inline bool kvclock_reached(uint32_t deadline, uint32_t now) {
  return static_cast<int32_t>(now - deadline) >= 0;
}
inline bool kvclock_reached(uint32_t deadline) { return kvclock_reached(deadline, kvclock_ms()); }

// Milliseconds left until a deadline, 0 once it is reached.
inline uint32_t kvclock_left(uint32_t deadline, uint32_t now) {
  return kvclock_reached(deadline, now) ? 0u : deadline - now;
}
inline uint32_t kvclock_left(uint32_t deadline) { return kvclock_left(deadline, kvclock_ms()); }

// The length of one second in milliseconds for every time-out, timer and peer wait of the drivers
// and their network layers (not for the pacing of their loops). KVDRV_SECOND_MS (1..1000) shortens
// it for tests; anything else, or no value, is 1000. Read once per process.
inline uint32_t kvclock_second_ms() {
  static const uint32_t ms = [] {
    const char *v = std::getenv("KVDRV_SECOND_MS");
    if (!v || !*v) return 1000u;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 1000) return 1000u;
    return static_cast<uint32_t>(n);
  }();
  return ms;
}

// A duration given in seconds (or tenths: scale 10, hundredths: 100), in milliseconds of the
// possibly shortened second.
inline uint32_t kvclock_scaled(uint32_t count, uint32_t per_second = 1) {
  uint64_t ms = static_cast<uint64_t>(count) * kvclock_second_ms() / (per_second ? per_second : 1);
  return ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
}

// A deadline that many milliseconds from now.
inline uint32_t kvclock_deadline(uint32_t ms) { return kvclock_ms() + (ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms); }
