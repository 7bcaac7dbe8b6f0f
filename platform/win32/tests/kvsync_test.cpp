// Tests of the thread and synchronisation calls, the locale and code-page calls and FormatMessage.

#include "kvnls.h"
#include "kvreg.h"
#include "kvres.h"
#include "kvsync.h"
#include "kvtestreg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace kvsync_test {

namespace fs = std::filesystem;

namespace {

// The tests call the Win32 layer from real threads and check return values, last-error codes and
// side effects. The message tests use the queue of the thread that runs them, so each must drain
// it before it ends. The locale tests need a private registry, since the values come from there;
// the last two tests look up texts, from the system messages and from a module's tables. Message
// handlers and the current module outlive a test, so the tests that set them also unset them.
TEST(Win32Sync, EventsWaitWithTimeoutsAndReset)
{
  HANDLE manual = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The second argument selects manual reset and the third the initial state: `manual` starts
  // unset, `autoe` starts set and is cleared by the first wait that succeeds.
  HANDLE autoe = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  ASSERT_NE(manual, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSingleObject(manual, 50), WAIT_TIMEOUT);
  // Only a lower bound, a little under the 50 ms asked for; a loaded machine may return much
  // later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(WaitForSingleObject(autoe, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoe, 0), WAIT_TIMEOUT); // reset by the wait that ended
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0); // manual stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(manual));
  // The handle is already closed. The second close and the calls after it must report failure and
  // not block.
  EXPECT_FALSE(CloseHandle(manual));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(manual));
  // Events with a name are refused.
  EXPECT_EQ(CreateEvent(nullptr, TRUE, FALSE, "named"), nullptr);
  CloseHandle(autoe);
}

// Atomic because the worker thread changes it while the test thread reads it.
std::atomic<int> g_ran{0};
// The exit code tells how the wait ended: 7 when the event was set, 9 otherwise. The ten-second
// limit keeps a failed test from hanging.
DWORD worker(void *arg)
{
  g_ran++;
  HANDLE stop = static_cast<HANDLE>(arg);
  return WaitForSingleObject(stop, 10000) == WAIT_OBJECT_0 ? 7 : 9;
}

TEST(Win32Sync, SuspendedThreadRunsWhenResumed)
{
  HANDLE stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  g_ran = 0;
  HANDLE th = CreateThread(nullptr, 0, worker, stop, CREATE_SUSPENDED, &tid);
  ASSERT_NE(th, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  // A thread handle becomes signalled when its thread ends, so a timeout is expected here. That
  // g_ran is still 0 shows the worker has not even started.
  EXPECT_EQ(WaitForSingleObject(th, 50), WAIT_TIMEOUT);
  EXPECT_EQ(g_ran.load(), 0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // Returns the suspend count from before the call: 1, for a thread created suspended.
  EXPECT_EQ(ResumeThread(th), 1u);
  // Whether the worker is already waiting does not matter: a manual-reset event stays set until
  // someone resets it.
  SetEvent(stop);
  EXPECT_EQ(WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(g_ran.load(), 1);
  EXPECT_TRUE(GetExitCodeThread(th, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(th);
  CloseHandle(stop);
}

TEST(Win32Sync, CriticalSectionNestsAndInterlockedResults)
{
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs)); // the owner may enter again
  LeaveCriticalSection(&cs);
  // Starts as true, so the false expected below can only come from the other thread's attempt.
  std::atomic<bool> other{true};
  std::thread t([&] { other = TryEnterCriticalSection(&cs); });
  // Two entries and one leave so far, so this thread still owns the section while the other one
  // tries. The leave after the check balances the first entry.
  t.join();
  EXPECT_FALSE(other.load());
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);

  volatile LONG v = 5;
  // Increment and decrement return the new value, the other calls the old one. `v` runs 5, 6, 5,
  // 9, 11, 1; the last compare expects 99, finds 1 and changes nothing.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 2), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 11);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(InterlockedCompareExchange(&v, 3, 99), 1);
  EXPECT_EQ(v, 1);
}

TEST(Win32Sync, QuitMessageFromAnotherThreadEndsTheLoop)
{
  // Taken here and not in the lambda, where the call would give the id of the posting thread.
  DWORD main_id = GetCurrentThreadId();
  std::thread t([main_id] {
    PostThreadMessage(main_id, WM_USER + 1, 42, 0);
    PostThreadMessage(main_id, WM_QUIT, 3, 0);
  });
  MSG m;
  int seen = 0;
  // GetMessage returns 0 for WM_QUIT but still fills in `m`, so the exit code 3 can be read from
  // wParam after the loop.
  while (GetMessage(&m, nullptr, 0, 0)) {
    EXPECT_EQ(m.message, WM_USER + 1);
    EXPECT_EQ(m.wParam, 42u);
    seen++;
  }
  t.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(m.wParam, 3u);
  // The quit message was taken off the queue by the loop, so nothing is left for a later test.
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PostThreadMessage(0, WM_QUIT, 0, 0));
}

namespace {
int g_dispatched = 0;
void count_dispatch(const MSG *m)
{
  // Summing wParam shows which messages arrived: 5 + 2 = 7, while a wrongly dispatched WM_USER + 8
  // would add 100.
  g_dispatched += int(m->wParam);
}
} // namespace

TEST(Win32Sync, DispatchRunsTheHandlerOfItsMessageOnly)
{
  kvsync_set_message_handler(WM_USER + 7, count_dispatch);
  DWORD me = GetCurrentThreadId();
  PostThreadMessage(me, WM_USER + 7, 5, 0);
  PostThreadMessage(me, WM_USER + 8, 100, 0);
  PostThreadMessage(me, WM_USER + 7, 2, 0);
  // The three messages posted before are still delivered first; the quit only ends the loop after
  // them.
  PostQuitMessage(0);
  MSG m;
  while (GetMessage(&m, nullptr, 0, 0)) {
    EXPECT_FALSE(TranslateMessage(&m));
    EXPECT_EQ(DispatchMessage(&m), 0);
  }
  EXPECT_EQ(g_dispatched, 7);
  // A null handler removes the entry. The message can still be fetched, but dispatching it no
  // longer changes the sum.
  kvsync_set_message_handler(WM_USER + 7, nullptr);
  PostThreadMessage(me, WM_USER + 7, 5, 0);
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  DispatchMessage(&m);
  EXPECT_EQ(g_dispatched, 7);
  EXPECT_EQ(DispatchMessage(nullptr), 0);
}

class Nls : public PrivateRegistry {
protected:
  Nls() : PrivateRegistry("kvnls_test") {}

  // A failed ASSERT here leaves only this helper; the calling test goes on and fails on its own
  // checks.
  void set(HKEY root, const char *path, const char *name, const char *text)
  {
    HKEY k;
    ASSERT_EQ(RegCreateKeyEx(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), DWORD(strlen(text) + 1));
    RegCloseKey(k);
  }
};

TEST_F(Nls, LocaleAndCodePageFromTheRegistry)
{
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  EXPECT_EQ(GetACP(), 1252u);
  set(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", "00000407");
  set(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP", "850");
  // Locale is read as hexadecimal text, ACP as decimal: "00000407" gives 0x407, "850" gives 850.
  // Both change without a restart, so the values are read again after the first call.
  EXPECT_EQ(GetSystemDefaultLCID(), 0x407u);
  EXPECT_EQ(GetACP(), 850u);
  set(HKEY_CURRENT_USER, "Control Panel\\International", "Locale", "junk");
  set(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "ACP", "932");
  // Text that is not a number falls back to the default, 1033 (0x409, US English).
  EXPECT_EQ(GetSystemDefaultLCID(), 1033u);
  EXPECT_EQ(GetACP(), 1252u); // a code page this layer does not know

  std::thread t([] {
    EXPECT_TRUE(SetThreadLocale(0x40c));
    EXPECT_EQ(GetThreadLocale(), 0x40cu);
  });
  // Joined first, so the other thread has certainly set its locale when this thread checks its
  // own.
  t.join();
  EXPECT_EQ(GetThreadLocale(), 1033u); // another thread's locale is its own
}

TEST(FormatMessageTest, TextsAndFailures)
{
  char buf[256];
  const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // `error` is compared only in rows without a text. Language 0 leaves the choice open; the texts
  // exist in English, so German is reported as a missing language and not as a missing message.
  struct Case {
    DWORD id, lang;
    const char *text; // null: no text
    DWORD error;
  } cases[] = {
      {0x80004005, 0, "Unspecified error.\r\n", 0},
      {0x80070005, 0, "Access is denied.\r\n", 0}, // the Win32 facility gives the Win32 text
      {5, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), "Access is denied.\r\n", 0},
      {0x80040202, 0, "The sink does not support the interface of the connection point.\r\n", 0},
      {0x8004ABCD, 0, nullptr, DWORD(ERROR_MR_MID_NOT_FOUND)},
      {5, MAKELANGID(LANG_GERMAN, SUBLANG_DEFAULT), nullptr, DWORD(ERROR_RESOURCE_LANG_NOT_FOUND)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared so that an error left by the previous row cannot pass for this one's.
    SetLastError(0);
    DWORD n = FormatMessage(sys, nullptr, c.id, c.lang, buf, sizeof buf, nullptr);
    if (c.text) {
      EXPECT_EQ(n, strlen(c.text));
      EXPECT_STREQ(buf, c.text);
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  char *alloc = nullptr;
  // With ALLOCATE_BUFFER the buffer argument is the address of a pointer that the call fills in,
  // hence the cast. The caller must free the text with LocalFree.
  EXPECT_GT(FormatMessage(sys | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 0x80004002, 0,
                          reinterpret_cast<char *>(&alloc), 0, nullptr),
            0u);
  ASSERT_NE(alloc, nullptr);
  EXPECT_STREQ(alloc, "No such interface supported.\r\n");
  LocalFree(alloc);
  // A text that does not fit is an error with result 0; it is not cut, unlike in LoadString below.
  EXPECT_EQ(FormatMessage(sys, nullptr, 0x80004005, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(FormatMessage(FORMAT_MESSAGE_FROM_STRING, "x", 0, 0, buf, sizeof buf, nullptr), 0u);
}

TEST(Resources, StringsAndScriptsOfTheModule)
{
  // The tables are static because the module handle is the address of `mod` itself, as the check
  // below shows, so they must stay valid while the module is set.
  static const KVRES_STRING strings[] = {{100, "KVAlarmServer"}, {101, "a longer text"}};
  static const KVRES_SCRIPT scripts[] = {{200, "HKCR { }"}};
  static KVRES_MODULE mod = {"Test", strings, 2, scripts, 1};
  kvres_set_module(&mod);
  HINSTANCE self = GetModuleHandle(nullptr);
  EXPECT_EQ(self, &mod);
  char buf[8];
  // Eight bytes hold seven characters and the zero. The result is the number of characters copied,
  // not the full length of 13.
  EXPECT_EQ(LoadString(self, 100, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "KVAlarm"); // cut to the buffer
  // An unknown id also empties the buffer, so the text of the previous call does not remain in it.
  EXPECT_EQ(LoadString(self, 999, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_STREQ(kvres_script(self, 200), "HKCR { }");
  EXPECT_EQ(kvres_script(self, 201), nullptr);
  char path[4096];
  EXPECT_GT(GetModuleFileName(nullptr, path, sizeof path), 0u);
  EXPECT_TRUE(fs::exists(path));
  kvres_set_module(nullptr);
}

} // namespace

}  // namespace kvsync_test
