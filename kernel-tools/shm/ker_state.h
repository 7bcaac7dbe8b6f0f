// Process-wide state of the shared-memory layer and the SYNC object's format. Private to
// the layer and the kernel library.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "kvshm.h"

// One auto-reset wake-up event per task slot: a futex word, whether the event exists, and how
// many threads sleep on it (a signal makes the wake-up system call only for a sleeper). Each
// has a cache line of its own: a task watching its event shares it with no other task's.
struct alignas(64) KEVENT {
  uint32_t exists;
  uint32_t word;
  uint32_t sleepers;
  uint32_t look;       // a task waiting for the RTDB lock: how it looks at it (LOOK_...), written by itself
  uint32_t turn_from;  // 1 + the tick count when the releases began to pass it as first waiter, 0 not yet
  // The RTDB lock's holder: 1 + the tick count until which its releases leave the lock open
  // without the critical section (its turn before the first waiter's, which watches), 0 none.
  // Written and read by the holder itself.
  uint32_t open_until;
};
// How a waiter looks at the lock: not at all (asleep: a release that wants it to look wakes
// it); watching, running; polling, asleep and looking now and then by itself; ready, running
// and answering the call for its turn.
constexpr uint32_t LOOK_NONE = 0, LOOK_WATCHING = 1, LOOK_POLLING = 2, LOOK_READY = 3;
uint32_t ker_event_look(int16_t id);
void ker_set_event_look(int16_t id, uint32_t look);
KEVENT* ker_task_event(int16_t id);  // null when there is none

// The SYNC object "/%s_%02d_SYNC": the application's process-shared mutexes and the task
// events. It lives outside the packed layout because its objects need native alignment.
struct alignas(64) SYNCOBJ {
  uint32_t magic;
  uint32_t kprocs;
  uint32_t size;
  int32_t crit_tid;      // thread owning the critical section, 0 none
  uint32_t crit_pid;     // its process
  uint32_t pad;
  pthread_mutex_t crit;
  pthread_mutex_t semkey;
  pthread_mutex_t semcrit;
  KEVENT* events() { return reinterpret_cast<KEVENT*>(this + 1); }
};
constexpr uint32_t SYNC_MAGIC = 0x434e5953;  // "SYNC"
constexpr uint32_t SYNC_TOP_RESERVE = 16u << 20;  // top of the window, kept for the SYNC object

uint32_t ker_sync_size(uint32_t kprocs);
uint32_t ker_sync_addr(uint32_t size);

struct SegView {
  int fd = -1;
  void* view = nullptr;
  uint32_t size = 0;
};

struct LayerState {
  std::recursive_mutex mu;
  bool reserved = false;
  uint32_t base = 0;
  UGD* app = nullptr;
  int app_fd = -1;
  uint32_t app_size = 0;
  std::vector<SegView> segs;   // the segment view table; empty until first use
  SYNCOBJ* sync = nullptr;
  uint32_t sync_size = 0;
  int holds = 0;               // registered tasks of this process
  int err = 0;
  char errtext[160] = {};
};
LayerState& ker_state();
// The instance's words that say a task sleeps, and for what, lose the task's bit.
void ker_clear_sleep_bits(INSTREC* in, uint32_t taskbit);
void ker_set_error(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ker_gettid();
