// kvbeat.cpp: the watch of a peer task (kvbeat.h).
#include "kvbeat.h"

#include <algorithm>
#include <cstring>

#include "kvkernel.h"

namespace {

// Intervals counted before a gap can be a silence.
constexpr int kLearn = 3;

// The serial of the peer's registration now; 0 when the kernel knows no task of its name.
uint32_t registration(const KVBEAT* b, int16_t task) {
  uint32_t serial = 0;
  if (!b->peer[0] || kv_find_task_serial(task, b->peer, &serial) < 0) return 0;
  return serial;
}

}  // namespace

void kvbeat_start(KVBEAT* b, int16_t task, const char* peer) {
  if (!b) return;
  *b = KVBEAT{};
  if (peer) std::strncpy(b->peer, peer, sizeof b->peer - 1);
  b->serial = registration(b, task);
}

void kvbeat_forget(KVBEAT* b) {
  if (b) b->serial = 0;
}

void kvbeat_take(KVBEAT* b, int16_t task) {
  if (b && b->serial == 0) b->serial = registration(b, task);
}

long kvbeat_gap(KVBEAT* b, long gap_ms, long min_quiet_ms) {
  if (!b) return 0;
  gap_ms = std::max(gap_ms, 0L);
  // A silence does not count into the period: the next one is measured against the steady beat.
  if (b->intervals >= kLearn && gap_ms > std::max(min_quiet_ms, 3 * b->period_ms)) return gap_ms;
  if (b->intervals == 0) b->period_ms = gap_ms;
  else if (gap_ms >= b->period_ms) b->period_ms += (gap_ms - b->period_ms) / 2;
  else b->period_ms -= (b->period_ms - gap_ms) / 8;
  if (b->intervals < kLearn) b->intervals++;
  return 0;
}

int kvbeat_note(KVBEAT* b, int16_t task, long min_quiet_ms, long* gap_ms) {
  if (gap_ms) *gap_ms = 0;
  if (!b) return KVBEAT_SAME;
  auto now = std::chrono::steady_clock::now();
  long silence = 0;
  if (b->seen) {
    long gap = long(std::chrono::duration_cast<std::chrono::milliseconds>(now - b->last).count());
    if (gap_ms) *gap_ms = gap;
    silence = kvbeat_gap(b, gap, min_quiet_ms);
  }
  b->seen = true;
  b->last = now;
  uint32_t serial = registration(b, task);
  if (serial == 0) return silence ? KVBEAT_BACK : KVBEAT_SAME;
  uint32_t before = b->serial;
  b->serial = serial;
  return before != 0 && before != serial ? KVBEAT_NEW : KVBEAT_SAME;
}
