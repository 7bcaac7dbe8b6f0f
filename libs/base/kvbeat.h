// kvbeat.h: the beat of a peer task that writes a tag at a steady period (the alarm logger's
// A_SEC). A task that keeps what the peer told it notes each change of the tag; a change that
// comes after a silence far longer than the peer's period means the peer was stopped or killed
// and has come back, with none of what it was told before (its registrations) and perhaps other
// data, so the task asks it again.
#pragma once

#include <chrono>

struct KVBEAT {
  bool seen = false;  // a beat was noted since the last reset
  std::chrono::steady_clock::time_point last;
  long period_ms = 0;  // the last interval between two beats that was no silence
};

// Forgets the beats seen (a new set-up of the task).
void kvbeat_reset(KVBEAT* b);
// Notes a beat now. The silence before it in milliseconds when it was longer than both
// min_quiet_ms and three of the peer's periods (the peer came back); otherwise 0.
long kvbeat_note(KVBEAT* b, long min_quiet_ms);
