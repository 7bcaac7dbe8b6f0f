// kvbeat.h: the watch of a peer task that writes a tag at a steady period (the alarm logger's
// A_SEC). A task that keeps what the peer told it, or what it told the peer (a registration),
// notes each change of the tag. A peer that was stopped or killed and came back knows none of
// that and may hold other data, so the task asks it again. The sure sign is the kernel's: the
// peer's task was registered anew (its registration has another serial, kv_find_task_serial),
// however short its absence and however its beat jitters. Only while the kernel knows no task of
// the peer's name does the beat's timing decide: a beat after a silence far longer than the
// peer's steady period. It calls the kernel: a program that uses it is a kernel task.
#pragma once

#include <chrono>
#include <cstdint>

struct KVBEAT {
  char peer[32] = {};   // the peer's task name
  uint32_t serial = 0;  // the peer's registration that knows the task; 0: none taken yet
  bool seen = false;    // a beat was noted since the start
  std::chrono::steady_clock::time_point last;
  long period_ms = 0;   // the peer's steady period (kvbeat_gap)
  int intervals = 0;    // intervals counted into it
};

// What a beat tells.
enum { KVBEAT_SAME = 0, KVBEAT_NEW = 1, KVBEAT_BACK = 2 };

// Watches the task `peer` from now on (a new set-up of the task): the peer's registration now is
// the one that knows the task; when it has none, the first one seen is taken, since what the task
// sent meanwhile waits in the peer's mailbox. The timing is forgotten.
void kvbeat_start(KVBEAT* b, int16_t task, const char* peer);
// The peer said it stops: what the task sends now waits for its next registration, which is taken
// when it is seen, without a report.
void kvbeat_forget(KVBEAT* b);
// The peer answered: when no registration is taken, its registration now is.
void kvbeat_take(KVBEAT* b, int16_t task);
// Notes a beat now. KVBEAT_NEW when the peer's task is another registration than the one taken
// (which it becomes); KVBEAT_BACK when the kernel knows no task of the peer's name and the beat
// came after a silence (kvbeat_gap); else KVBEAT_SAME. *gap_ms, when given: the time since the
// beat before, 0 for the first.
int kvbeat_note(KVBEAT* b, int16_t task, long min_quiet_ms, long* gap_ms);
// The timing alone, one interval of gap_ms between two beats: the gap when it is a silence
// (longer than both min_quiet_ms and three of the steady period, once three intervals are
// known), else 0 and the interval counts into the period. The first interval sets it; a longer
// one raises it by half the difference, a shorter one lowers it by an eighth, so that a few short
// intervals of a jittery beat never make its next normal one look like a silence.
long kvbeat_gap(KVBEAT* b, long gap_ms, long min_quiet_ms);
