// kvsync.h: the Win32 thread and synchronisation calls the servers use: critical sections, events with
// timed waits, threads (also started suspended), Sleep, the Interlocked* calls, and thread message queues
// (PostThreadMessage, GetMessage, DispatchMessage) through which a monitor thread ends a server's message
// loop and the COM layer hands calls to a single-threaded apartment.
//
// A HANDLE is a checked number into this process's handle table, so a closed or made-up handle gives
// FALSE / WAIT_FAILED with ERROR_INVALID_HANDLE rather than a stray pointer.
#pragma once

#include "kvwin32.h"

#include <cstddef>
#include <cstdint>

typedef struct KVSYNC_OBJECT *HANDLE;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef DWORD (*LPTHREAD_START_ROUTINE)(void *);

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr LONG ERROR_INVALID_THREAD_ID = 1444;

// The last error of the calling thread, as the calls below set it.
DWORD GetLastError(void);
void SetLastError(DWORD code);

// ---- critical sections: recursive locks owned by a thread -----------------------------------------
typedef struct _CRITICAL_SECTION {
  void *impl; // set by InitializeCriticalSection
} CRITICAL_SECTION;
void InitializeCriticalSection(CRITICAL_SECTION *cs);
void DeleteCriticalSection(CRITICAL_SECTION *cs);
void EnterCriticalSection(CRITICAL_SECTION *cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION *cs);
void LeaveCriticalSection(CRITICAL_SECTION *cs);

// ---- events and threads ---------------------------------------------------------------------------
// CreateEvent (security (ignored), manual reset, initially set, name (must be null: no named events)).
HANDLE CreateEvent(void *security, BOOL manual_reset, BOOL initial, const char *name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// CreateThread (security, stack size (0: default), routine, argument, flags (0 or CREATE_SUSPENDED),
// out thread id or null). A thread handle is signalled when the thread has ended.
HANDLE CreateThread(void *security, size_t stack, LPTHREAD_START_ROUTINE routine, void *arg, DWORD flags,
                    DWORD *thread_id);
DWORD ResumeThread(HANDLE thread); // the previous suspend count, or (DWORD)-1
BOOL GetExitCodeThread(HANDLE thread, DWORD *code); // STILL_ACTIVE while it runs
DWORD GetCurrentThreadId(void);

// Waits up to ms milliseconds (INFINITE: without limit) for the object: WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED. An auto-reset event is reset by the wait it ends.
DWORD WaitForSingleObject(HANDLE object, DWORD ms);
BOOL CloseHandle(HANDLE object);
void Sleep(DWORD ms);

// ---- interlocked calls on 32-bit values -----------------------------------------------------------
LONG InterlockedIncrement(volatile LONG *p);
LONG InterlockedDecrement(volatile LONG *p);
LONG InterlockedExchange(volatile LONG *p, LONG v);
LONG InterlockedExchangeAdd(volatile LONG *p, LONG v);
LONG InterlockedCompareExchange(volatile LONG *p, LONG v, LONG comparand);

// ---- thread message queues ------------------------------------------------------------------------
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
typedef struct tagMSG {
  void *hwnd; // always null: thread messages only
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
} MSG;

// Posts a message to a thread's queue (the queue is made on first use by either side); FALSE with
// ERROR_INVALID_THREAD_ID for thread id 0.
BOOL PostThreadMessage(DWORD thread_id, UINT msg, WPARAM w, LPARAM l);
void PostQuitMessage(int exit_code);
// Waits for the next message of the calling thread: 0 for WM_QUIT, else 1. Window and filter
// arguments must be null and 0.
BOOL GetMessage(MSG *msg, void *hwnd, UINT min, UINT max);
// PeekMessage (msg, null, 0, 0, remove): TRUE when a message is waiting (taken when remove is 1).
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
BOOL PeekMessage(MSG *msg, void *hwnd, UINT min, UINT max, UINT remove);

// There are no windows: DispatchMessage runs the handler a layer set for the message's number (the
// COM layer's call message) and does nothing for any other; TranslateMessage translates nothing.
typedef intptr_t LRESULT;
typedef void (*KVSYNC_MSG_HANDLER)(const MSG *msg);
LRESULT DispatchMessage(const MSG *msg);
BOOL TranslateMessage(const MSG *msg);
// Sets (or with null clears) the handler of thread message `msg`.
void kvsync_set_message_handler(UINT msg, KVSYNC_MSG_HANDLER handler);
