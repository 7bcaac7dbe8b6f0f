// kvbeat.cpp: the beat of a peer task (kvbeat.h).
#include "kvbeat.h"

#include <algorithm>

void kvbeat_reset(KVBEAT* b) {
  if (b) *b = KVBEAT{};
}

long kvbeat_note(KVBEAT* b, long min_quiet_ms) {
  if (!b) return 0;
  auto now = std::chrono::steady_clock::now();
  long silence = 0;
  if (b->seen) {
    long gap = long(std::chrono::duration_cast<std::chrono::milliseconds>(now - b->last).count());
    // A silence does not become the period: the next one is measured against the steady beat.
    if (gap > std::max(min_quiet_ms, 3 * b->period_ms)) silence = gap;
    else b->period_ms = gap;
  }
  b->seen = true;
  b->last = now;
  return silence;
}
