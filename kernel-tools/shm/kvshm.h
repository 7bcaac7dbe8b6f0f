// The kernel shared-memory layer: naming of an application's objects, attaching to an
// application slot, mapping its segments at their recorded addresses inside the reserved
// address window, the application's critical section, the task events, and the task
// operations a utility needs to behave like a kernel task (registration, the RTDB lock,
// message peek, exit). The kernel library is built on the same code.
//
// The layer keeps one attached application per process. Its process-wide state is guarded,
// and the critical section's re-entry test is per thread, so kernel tasks may call it from
// several threads.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kvshm_layout.h"

using kvshm::INSTREC;
using kvshm::KER_TIME;
using kvshm::MBXSTORED;
using kvshm::TASKREC;
using kvshm::UGD;

// ---- environment and process ----
char* ker_getenv(const char* name, char* buf, int size);
int ker_get_time(uint32_t* ticks, KER_TIME* t);
uint32_t ker_ticks();
uint32_t ker_getpid();
// Start time of a process (clock ticks since boot, from /proc), 0 when there is no such
// process; its state letter ('R', 'S', 'Z' for a process that has ended, ...) when asked.
uint64_t ker_proc_start(uint32_t pid, char* state = nullptr);
// Whether the process exists and is the one that started at `start` (0: any start time). A
// process that has ended but is not yet reaped does not exist; process id 0 never does.
bool ker_proc_alive(uint32_t pid, uint64_t start = 0);
// The same answer, kept cheap for the kernel's hot paths: after the first test of a process
// one poll of a pidfd held by this process (ker_alive.cpp).
bool ker_proc_alive_fast(uint32_t pid, uint64_t start);
// As ker_proc_alive_fast, but a process this process found alive less than us microseconds ago
// counts as alive without another look (the hand-over of a contended lock asks it every time).
bool ker_proc_alive_recent(uint32_t pid, uint64_t start, uint32_t us);
int ker_get_cmdline(char* buf, int size);      // the command line, arguments joined by blanks
int ker_module_name(char* buf, int size);      // 1 when a name was obtained, else 0
int ker_write_console(const char* text);       // always -1
int ker_sprintf(char* buf, const char* fmt, ...);
// Copy a text into a fixed field of n bytes, cut to n - 1 characters and NUL-terminated.
void ker_copy(char* dst, size_t n, const char* src);
int ker_vsprintf(char* buf, const char* fmt, va_list ap);
// The process's own last layer failure (a mutex or segment it could not open or map),
// kept apart from the application's error fields.
int ker_process_error();
const char* ker_process_error_text();

// ---- object names ----
void ker_main_name(char* buf, int slot);                               // "/KVNT_KV000%03d"
void ker_seg_name(char* buf, const char* app, int slot, int n);        // "/%s_%02d_SEG%02d"
void ker_sync_name(char* buf, const char* app, int slot);              // "/%s_%02d_SYNC"

// ---- mapping ----
uint32_t ker_map_base();
int ker_reserve_window();                      // 0, or -1 when the window cannot be reserved
bool ker_in_window(uint32_t addr, uint32_t size);
void* ker_map_view(int fd, uint32_t addr, uint32_t size);
int ker_unmap_view(void* view, uint32_t size);
UGD* ker_open_app(int slot);
int ker_detach(UGD* view);
int ker_map_segments(TASKREC* t);              // segments mapped, or -1 when one failed
bool ker_segment_mapped(uint32_t n);
// Create segment n (= nsegs) of the attached application: a new shared-memory object mapped
// at next_map rounded down to 64 KiB plus 64 KiB; fills its table entry and counts it.
void* ker_create_segment(uint32_t size, uint16_t flags);
bool ker_addr_mapped(uint32_t addr, uint32_t size);  // inside one section mapped by this process
UGD* ker_attached();
int ker_attached_slot();
uint32_t ker_attached_size();                  // bytes of the attached main section, 0 when none
long ker_attached_owner();                     // user id owning the attached main section, -1 when none
bool ker_check_ugd(const UGD* u, uint64_t size);  // the recorded geometry matches the section
// Unlink every shared-memory object an application of this name and slot can have (main
// section, segments 1..maxsegs-1, SYNC object). Returns the number of objects that exist and
// could not be removed (0 when none is left); the first failure's errno in *err.
int ker_unlink_app(const char* name, int slot, uint32_t maxsegs, int* err = nullptr);

// ---- enumeration and lookup ----
int ker_first_app(int32_t* pos);
int ker_next_app(int32_t* pos);
int ker_release_app();
UGD* ker_find_app(const char* name);
// The kernel library counts the registered tasks of the process, so that lookups never
// replace an application that is in use.
void ker_hold_app(int delta);
bool ker_app_held();  // the process has registered tasks in the attached application

// ---- synchronisation ----
int ker_open_mutexes();
int ker_close_mutexes();
int ker_release_mutexes();
bool ker_mutexes_open();
int ker_enter_critical(int16_t id);
// As ker_enter_critical, waiting at most ms milliseconds for another holder: 0 entered, 1 the
// wait timed out (nothing recorded), -1 failure.
int ker_enter_critical_timed(int16_t id, uint32_t ms);
int ker_leave_critical(int16_t id);
bool ker_in_critical();                        // this thread holds the critical section
bool ker_section_idle();                       // no thread holds the critical section now

// ---- task events ----
uint8_t* ker_event_row(int16_t id);            // 4-byte handles, possibly unaligned
int ker_open_task_events(TASKREC* t);
int ker_close_task_events(TASKREC* t);
int ker_set_own_event(int16_t id, int set);
int ker_wait_own_event(int16_t id);
// The same, giving up after ms milliseconds: ETIMEDOUT then, the event left as it was.
int ker_wait_own_event_for(int16_t id, uint32_t ms);
int ker_wait_own_event_us(int16_t id, uint64_t us);  // the same in microseconds
// Watch the own event for at most us microseconds without sleeping; true when it was set
// (and is reset now), or when done(arg), asked now and then, holds (the event left as it is).
bool ker_watch_own_event(int16_t id, uint32_t us, bool (*done)(const void*) = nullptr, const void* arg = nullptr);
int ker_wake_task(int16_t caller, int16_t target);
int ker_signal_event(int inst, int slot);      // set a task's event directly

// ---- task records ----
INSTREC* ker_instance(int inst);               // by number, null when out of range
INSTREC* ker_find_instance(int16_t id);
TASKREC* ker_task_record(INSTREC* in, int16_t id);
TASKREC* ker_caller_record(INSTREC* in, int16_t id);
int ker_find_task_name(INSTREC* in, const char* name);
int ker_free_slot(INSTREC* in);
TASKREC* ker_task_by_pid(uint32_t pid);
INSTREC* ker_task_instance(const TASKREC* t);  // the instance a record lies in
// The process that registered the task still runs (its id and start time match).
bool ker_task_alive(const TASKREC* t);
// The same, answered from a look of this process less than LOCK_ALIVE_US ago when there was one.
bool ker_task_alive_recent(const TASKREC* t);
constexpr uint32_t LOCK_ALIVE_US = 1000;

// ---- registration, lock, peek, exit ----
int ker_register_task(const char* name, const char* desc, const char* app, const char* domain,
                      const char* user);
int ker_lock(int16_t id);
int ker_unlock(int16_t id);
int ker_get_errno(int16_t id);
int ker_peek_message(int16_t id, uint32_t ref, MBXSTORED** msg, uint32_t* size);
int ker_exit_task(int16_t id);

// Marks of a task waiting for the RTDB lock, in its task record's word at +640 (the kernel
// library keeps a mark of its own in bit 0), written inside the critical section: LOCK_CALLED,
// its turn has come and a release has called it to take the lock; bits 4..15, a count of the
// releases that have left the lock open while it was first and looked at it (passes; it wraps).
constexpr uint16_t LOCK_CALLED = 0x2;
constexpr int LOCK_PASS_SHIFT = 4;
constexpr uint16_t LOCK_PASS_MASK = 0xFFF0;
constexpr uint16_t LOCK_MARKS = LOCK_CALLED | LOCK_PASS_MASK;
// A release with tasks queued for the lock leaves it open (lockid keeps the holder, the UGD's
// lock_open names it): the holder takes it again at no cost, and until the first waiter's
// turn both take and release skip the critical section. The first waiter's turn comes
// LOCK_TURN_MS after the first release that passed it while it looked at the lock: the release
// then calls it, and hands the lock over (the layout's hand-over) at the first release after
// it has answered, running; meanwhile it takes the lock when it finds it open.
constexpr uint32_t LOCK_TURN_MS = 4;
// The first waiter looks at the lock: watching it, running, LOCK_WATCH_US after it has queued
// or been woken or answered its call, with a look every LOCK_PEEK_US; else asleep, a look every
// LOCK_POLL_US. It takes an open lock that no task has taken again from one look to the next
// (its holder has gone on to other work).
constexpr uint32_t LOCK_WATCH_US = 50, LOCK_PEEK_US = 5, LOCK_POLL_US = 200;
// A sleeping waiter looks at the holder every LOCK_CHECK_MS (a dead holder's lock is taken away).
constexpr uint32_t LOCK_CHECK_MS = 200;
// A task that was asked to stop before it began to wait for the lock waits this long at most.
constexpr uint32_t STOP_LOCK_WAIT_MS = 3000;

// Building blocks of the lock and the sleep queue; called inside the critical section.
// The holder in lockid has let the lock go (the UGD's lock_open names it): whoever runs may take it.
bool ker_lock_open(const UGD* u);
// The free lock becomes t's, and counts as one of t's locks.
void ker_take_free_lock(TASKREC* t);
// Another task holds the lock and uses it: a kernel operation of t must wait for it. (An open
// lock is not in use: one operation inside the critical section treats it as free.)
bool ker_lock_busy(const TASKREC* t);
// A waiting task has the lock now: the marks of its wait go.
void ker_took_lock(TASKREC* t);
// The lock becomes t's (and its hold starts) when it is t's already (also let go by t and not
// taken since) or free and t not queued; false when t must wait for it. (Another task's open
// lock has waiters, who come first.)
bool ker_try_lock(TASKREC* t);
// t holds the lock from now on: its hold time and the application's lock time start.
void ker_start_hold(TASKREC* t);
// A task that is not queued claims the lock: it becomes t's when ker_try_lock allows, else t
// queues for it.
void ker_claim_lock(TASKREC* t);
int ker_lock_acquire(TASKREC* t);
int ker_lock_release(TASKREC* t);
void ker_queue_task(TASKREC* t, uint16_t req);
TASKREC* ker_dequeue_task(uint16_t req);
bool ker_unqueue(TASKREC* t);                  // take t out of the queue; false when not queued
int ker_unlink_task(TASKREC* t);
// Hand the lock over to the next Lock waiter (out of the queue, in lockid, woken), or free it
// when there is none; 0, or the error of the wake-up. For a holder that will not take it again.
int ker_hand_lock(TASKREC* from);
int ker_deregister(TASKREC* t);
// t leaves the queue and, when it holds the lock, hands it over (ker_hand_lock); the first
// waiter is woken to look at the lock.
void ker_leave_lock(TASKREC* t);
// Wait until t, queued for the lock, holds it; called and returning inside the critical
// section, which it leaves while it waits: 0 holding the lock, -1 a failure (the section may
// not be held then), -2 the wait was given up (errno 27, the task no longer queued): the
// application was deleted, the task was asked to stop while it waited, or it had been asked to
// stop before and waited STOP_LOCK_WAIT_MS. A waiter that finds itself first watches the lock;
// the others sleep until they are first. While it waits, the task looks at the holder and
// takes the lock away from a holder whose process has died.
int ker_wait_for_lock(TASKREC* t);
// Inside the critical section: when the lock holder's process has died, the lock is taken away
// from it (errno 25, lock count 0, the time held added to its TLock) and handed to the next
// live Lock waiter. True when the lock was taken away.
bool ker_recover_lock();
// Resolve a message reference of the attached application; null when it is not valid.
MBXSTORED* ker_resolve_message(uint32_t ref, uint32_t* size);
