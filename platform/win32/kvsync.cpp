// kvsync.cpp: critical sections, events, threads, the Interlocked* calls and thread message queues.
//
// Handles are numbers into one process-wide table of shared objects, so a closed handle is detected;
// an object lives until its last handle is closed and, for a thread, until the thread has ended.

#include "kvsync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// One value per thread, so an error set by a call on one thread is not seen or overwritten by
// another. Successful calls here leave the old value in place, so it means something only after a
// call has reported failure.
thread_local DWORD t_last_error = 0;

// Backs both events and threads, so one wait routine serves either. m guards signalled, suspend,
// exit_code and tid; kind and manual are fixed before the handle is given out. For a thread,
// signalled means its routine has returned. A suspended thread and those waiting for its end sleep
// on the same cv, which is why wakeups use notify_all.
struct SyncObject {
  enum Kind { EVENT, THREAD } kind;
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  bool manual = true;
  // threads
  int suspend = 0;
  DWORD exit_code = STILL_ACTIVE;
  DWORD tid = 0;
  explicit SyncObject(Kind k) : kind(k) {}
};

std::mutex g_table_mutex;
std::map<uintptr_t, std::shared_ptr<SyncObject>> g_table;
// Handles run 0x100, 0x104, 0x108 and so on. A closed number is not handed out again, so a stale
// handle fails the lookup instead of reaching a newer object.
uintptr_t g_next = 0x100;

HANDLE add_handle(std::shared_ptr<SyncObject> obj)
{
  std::lock_guard<std::mutex> lock(g_table_mutex);
  uintptr_t h = g_next;
  g_next += 4;
  g_table[h] = std::move(obj);
  return reinterpret_cast<HANDLE>(h);
}

// Returns a shared reference, so the object outlives a CloseHandle made by another thread while
// the caller still waits on it or locks it.
std::shared_ptr<SyncObject> lookup(HANDLE h)
{
  std::lock_guard<std::mutex> lock(g_table_mutex);
  auto it = g_table.find(reinterpret_cast<uintptr_t>(h));
  if (it == g_table.end()) {
    t_last_error = DWORD(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second;
}

struct CsImpl {
  std::recursive_mutex m;
};

// Thread message queues, by thread id.
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MSG> msgs;
};
std::mutex g_queue_mutex;
std::map<DWORD, std::shared_ptr<Queue>> g_queues;

// Handlers of the thread messages that DispatchMessage runs.
std::mutex g_handler_mutex;
std::map<UINT, KVSYNC_MSG_HANDLER> g_handlers;

std::shared_ptr<Queue> queue_of(DWORD tid)
{
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  // operator[] inserts an empty pointer for a new id, which is then filled. Both steps need the
  // lock, or a poster and the reader could end up with different queues.
  auto &q = g_queues[tid];
  if (!q)
    q = std::make_shared<Queue>();
  return q;
}

// The cast keeps the low 32 bits, so the value wraps after 2^32 ms, about 49.7 days. Compare two
// times by unsigned subtraction, not by size.
DWORD now_ms()
{
  return DWORD(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count());
}

} // namespace

DWORD GetLastError(void)
{
  return t_last_error;
}

void SetLastError(DWORD code)
{
  t_last_error = code;
}

void InitializeCriticalSection(CRITICAL_SECTION *cs)
{
  cs->impl = new CsImpl;
}

void DeleteCriticalSection(CRITICAL_SECTION *cs)
{
  delete static_cast<CsImpl *>(cs->impl);
  cs->impl = nullptr;
}

void EnterCriticalSection(CRITICAL_SECTION *cs)
{
  static_cast<CsImpl *>(cs->impl)->m.lock();
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION *cs)
{
  // The owning thread succeeds again, as the mutex is recursive, and then owes one more
  // LeaveCriticalSection.
  return static_cast<CsImpl *>(cs->impl)->m.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(CRITICAL_SECTION *cs)
{
  static_cast<CsImpl *>(cs->impl)->m.unlock();
}

HANDLE CreateEvent(void *, BOOL manual_reset, BOOL initial, const char *name)
{
  if (name) {
    t_last_error = DWORD(ERROR_INVALID_PARAMETER); // no named (cross-process) events in this layer
    return nullptr;
  }
  auto e = std::make_shared<SyncObject>(SyncObject::EVENT);
  e->manual = manual_reset != FALSE;
  e->signalled = initial != FALSE;
  return add_handle(std::move(e));
}

static BOOL set_event(HANDLE h, bool on)
{
  auto e = lookup(h);
  // The kind check keeps SetEvent from marking a running thread as ended.
  if (!e || e->kind != SyncObject::EVENT) {
    t_last_error = DWORD(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Setting an event that is already set changes nothing: two SetEvent calls before a wait release
  // an auto-reset event once, not twice. Every waiter wakes, but each tests signalled again under
  // m.
  std::lock_guard<std::mutex> lock(e->m);
  e->signalled = on;
  if (on)
    e->cv.notify_all();
  return TRUE;
}

BOOL SetEvent(HANDLE event)
{
  return set_event(event, true);
}

BOOL ResetEvent(HANDLE event)
{
  return set_event(event, false);
}

DWORD GetCurrentThreadId(void)
{
  return DWORD(syscall(SYS_gettid));
}

HANDLE CreateThread(void *, size_t, LPTHREAD_START_ROUTINE routine, void *arg, DWORD flags, DWORD *thread_id)
{
  if (!routine || (flags & ~CREATE_SUSPENDED)) {
    t_last_error = DWORD(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_shared<SyncObject>(SyncObject::THREAD);
  t->suspend = (flags & CREATE_SUSPENDED) ? 1 : 0;
  // These locals live on the creator's stack and the new thread uses them by reference, so the
  // creator must not return before the thread has reported its start.
  std::mutex started_m;
  std::condition_variable started_cv;
  bool started = false;
  try {
    std::thread th([t, routine, arg, &started_m, &started_cv, &started] {
      {
        // Notifying while started_m is held keeps the creator inside its wait, and started_cv
        // alive, until the notification is done.
        std::lock_guard<std::mutex> lock(started_m);
        std::lock_guard<std::mutex> tl(t->m);
        t->tid = GetCurrentThreadId();
        started = true;
        started_cv.notify_all();
      }
      {
        // A suspended thread waits here until it is resumed.
        std::unique_lock<std::mutex> lock(t->m);
        t->cv.wait(lock, [&] { return t->suspend == 0; });
      }
      DWORD code = routine(arg);
      // The exit code is stored before signalled is set, under one lock, so whoever sees the
      // thread ended also reads its final code.
      std::lock_guard<std::mutex> lock(t->m);
      t->exit_code = code;
      t->signalled = true;
      t->cv.notify_all();
    });
    th.detach();
  } catch (...) {
    t_last_error = DWORD(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  {
    // The start report comes before the suspend wait, so this returns for a suspended thread too,
    // with tid filled in and ready for PostThreadMessage.
    std::unique_lock<std::mutex> lock(started_m);
    started_cv.wait(lock, [&] { return started; });
  }
  if (thread_id)
    *thread_id = t->tid;
  return add_handle(std::move(t));
}

// A thread created suspended has count 1: the first call returns 1 and lets it run, a second
// returns 0 and changes nothing.
DWORD ResumeThread(HANDLE thread)
{
  auto t = lookup(thread);
  if (!t || t->kind != SyncObject::THREAD)
    return DWORD(-1);
  std::lock_guard<std::mutex> lock(t->m);
  DWORD prev = DWORD(t->suspend);
  if (t->suspend > 0 && --t->suspend == 0)
    t->cv.notify_all();
  return prev;
}

BOOL GetExitCodeThread(HANDLE thread, DWORD *code)
{
  auto t = lookup(thread);
  if (!t || t->kind != SyncObject::THREAD || !code)
    return FALSE;
  std::lock_guard<std::mutex> lock(t->m);
  *code = t->exit_code;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE object, DWORD ms)
{
  auto o = lookup(object);
  if (!o)
    return WAIT_FAILED;
  std::unique_lock<std::mutex> lock(o->m);
  auto ready = [&] { return o->signalled; };
  // INFINITE needs its own branch, since as a number of milliseconds it would end after about 49.7
  // days. With ms 0 the other branch only polls the state.
  if (ms == INFINITE)
    o->cv.wait(lock, ready);
  else if (!o->cv.wait_for(lock, std::chrono::milliseconds(ms), ready))
    return WAIT_TIMEOUT;
  // Cleared under the lock that saw it set, so one SetEvent lets a single waiter through. Manual
  // events and ended threads stay signalled for later waits.
  if (o->kind == SyncObject::EVENT && !o->manual)
    o->signalled = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE object)
{
  // Only the table entry goes: a running thread continues, and a waiter keeps its own reference
  // and is not woken.
  std::lock_guard<std::mutex> lock(g_table_mutex);
  if (!g_table.erase(reinterpret_cast<uintptr_t>(object))) {
    t_last_error = DWORD(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void Sleep(DWORD ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The Win32 calls return the new value (Increment, Decrement) or the old one (the others).
LONG InterlockedIncrement(volatile LONG *p)
{
  return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedDecrement(volatile LONG *p)
{
  return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchange(volatile LONG *p, LONG v)
{
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

LONG InterlockedExchangeAdd(volatile LONG *p, LONG v)
{
  return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(volatile LONG *p, LONG v, LONG comparand)
{
  // On a mismatch the builtin writes the current value into comparand; on a match comparand
  // already equals it. Either way the old value is returned: with *p at 5, comparand 5 and v 9
  // store 9 and return 5, while comparand 4 stores nothing and returns 5.
  __atomic_compare_exchange_n(p, &comparand, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

BOOL PostThreadMessage(DWORD thread_id, UINT msg, WPARAM w, LPARAM l)
{
  if (thread_id == 0) {
    t_last_error = DWORD(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  auto q = queue_of(thread_id);
  std::lock_guard<std::mutex> lock(q->m);
  q->msgs.push_back(MSG{nullptr, msg, w, l, now_ms()});
  q->cv.notify_all();
  return TRUE;
}

void PostQuitMessage(int exit_code)
{
  // The quit message joins the back of the queue, so messages posted earlier are still delivered
  // first.
  PostThreadMessage(GetCurrentThreadId(), WM_QUIT, WPARAM(exit_code), 0);
}

BOOL GetMessage(MSG *msg, void *hwnd, UINT min, UINT max)
{
  if (!msg || hwnd || min || max) {
    t_last_error = DWORD(ERROR_INVALID_PARAMETER);
    // -1 counts as true, so a message loop that tests only for nonzero does not end on bad
    // arguments.
    return -1;
  }
  auto q = queue_of(GetCurrentThreadId());
  std::unique_lock<std::mutex> lock(q->m);
  q->cv.wait(lock, [&] { return !q->msgs.empty(); });
  *msg = q->msgs.front();
  q->msgs.pop_front();
  return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG *msg, void *hwnd, UINT min, UINT max, UINT remove)
{
  if (!msg || hwnd || min || max)
    return FALSE;
  // Never blocks, and reports WM_QUIT with TRUE like any other message, unlike GetMessage.
  auto q = queue_of(GetCurrentThreadId());
  std::lock_guard<std::mutex> lock(q->m);
  if (q->msgs.empty())
    return FALSE;
  *msg = q->msgs.front();
  if (remove & PM_REMOVE)
    q->msgs.pop_front();
  return TRUE;
}

void kvsync_set_message_handler(UINT msg, KVSYNC_MSG_HANDLER handler)
{
  std::lock_guard<std::mutex> lock(g_handler_mutex);
  if (handler)
    g_handlers[msg] = handler;
  else
    g_handlers.erase(msg);
}

LRESULT DispatchMessage(const MSG *msg)
{
  if (!msg)
    return 0;
  KVSYNC_MSG_HANDLER fn = nullptr;
  {
    // The pointer is copied under the lock, so a handler cleared just afterwards by another thread
    // may still run for this message.
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    auto it = g_handlers.find(msg->message);
    if (it != g_handlers.end())
      fn = it->second;
  }
  if (fn)
    fn(msg); // outside the lock: the handler may run for long and post messages
  return 0;
}

BOOL TranslateMessage(const MSG *)
{
  return FALSE;
}
