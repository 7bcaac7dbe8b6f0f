// kvcom_module.cpp: the lock count, registration, class objects and the shutdown monitor.

#include "kvcom_module.h"

#include "kvcom_local.h"
#include "kvcom_term.h"
#include "kvevent.h"
#include "kvreg.h"

#include <errno.h> // program_invocation_short_name
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// One process-wide count: locks taken before a module exists and those taken through it add up
// here, so Init and Term need not carry a count over.
std::atomic<LONG> g_locks{0};
std::atomic<KvComModule *> g_module{nullptr};
} // namespace

LONG kvcom_module_lock()
{
  KvComModule *m = g_module;
  return m ? m->Lock() : ++g_locks;
}

// Goes through the module when there is one, so that a derived module's Lock override runs;
// otherwise it counts directly. The pointer is read once, so the test and the call use the same
// value.
LONG kvcom_module_unlock()
{
  // Going through the module matters most here: its Unlock signals the shutdown monitor, while the
  // bare decrement wakes nobody.
  KvComModule *m = g_module;
  return m ? m->Unlock() : --g_locks;
}

LONG kvcom_module_lock_count()
{
  return g_locks;
}

KvComModule *kvcom_module()
{
  return g_module;
}

void kvcom_log_not_serving(const char *source, HRESULT hr)
{
  char line[256];
  if (hr == KVCOM_E_SERVED_ALREADY)
    std::snprintf(line, sizeof line, "%s does not serve: another %s runs and serves its classes", source, source);
  else
    std::snprintf(line, sizeof line, "%s does not serve: its classes cannot be registered (0x%08X)", source,
                  unsigned(hr));
  std::fprintf(stderr, "%s\n", line);
  // The event log is an addition: when no source can be opened, the line on standard error stands
  // alone.
  if (HANDLE log = RegisterEventSource(nullptr, source)) {
    const char *texts[1] = {line};
    ReportEvent(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, texts, nullptr);
    DeregisterEventSource(log);
  }
}

bool kvcom_switches_known(int argc, char **argv, const char *const *known)
{
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] != '-' && argv[i][0] != '/')
      continue;
    // One leading sign is skipped before the comparison, so "-embedding" and "/Embedding" both
    // match a known "Embedding", while "--help" is compared as "-help". Arguments without a sign
    // are ignored, and no arguments at all gives true.
    bool found = false;
    for (const char *const *k = known; *k && !found; k++)
      found = strcasecmp(argv[i] + 1, *k) == 0;
    if (!found)
      return false;
  }
  return true;
}

void kvcom_tell_usage(int argc, char **argv, const char *const *known, const char *usage)
{
  if (argc < 2)
    fprintf(stderr,
            "%s: started without -Embedding, it has no client to serve: COM starts it for its clients once it is "
            "registered (-RegServer)\n",
            program_invocation_short_name);
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-' && a[0] != '/')
      continue;
    // A request for the usage is no error, so it is passed over; "--help" arrives here as "-help"
    // after its first sign is skipped.
    if (strcasecmp(a + 1, "h") == 0 || strcmp(a + 1, "?") == 0 || strcasecmp(a + 1, "-help") == 0)
      continue;
    bool found = false;
    for (const char *const *k = known; *k && !found; k++)
      found = strcasecmp(a + 1, *k) == 0;
    if (!found) {
      fprintf(stderr, "%s: unknown option %s\n", program_invocation_short_name, a);
      break;
    }
  }
  fputs(usage, stderr);
  fflush(stderr);
}

KvComModule::~KvComModule()
{
  Term();
}

// The fields are filled before the pointer is published, so whoever finds the module through
// kvcom_module sees them set. Calling it again on the same module succeeds and replaces them; a
// second module gets E_UNEXPECTED.
HRESULT KvComModule::Init(KVCOM_OBJMAP_ENTRY *map, HINSTANCE instance, const KVCOM_TYPELIB *typelib)
{
  map_ = map;
  instance_ = instance;
  typelib_ = typelib;
  KvComModule *expected = nullptr;
  if (!g_module.compare_exchange_strong(expected, this) && expected != this)
    return E_UNEXPECTED; // one module per process
  return S_OK;
}

// May be called repeatedly, as the destructor does after an explicit call: closed handles are null
// and skipped.
void KvComModule::Term()
{
  if (monitor_thread_) {
    kvcom_term_set_stop(nullptr);
    // Set before the event, so that the woken monitor sees it and returns without posting WM_QUIT.
    // The thread must have ended before the event it waits on is closed and before the object goes
    // away.
    stopping_ = true;
    SetEvent(shutdown_event_);
    WaitForSingleObject(monitor_thread_, INFINITE);
    CloseHandle(monitor_thread_);
    monitor_thread_ = nullptr;
  }
  if (shutdown_event_) {
    CloseHandle(shutdown_event_);
    shutdown_event_ = nullptr;
  }
  KvComModule *self = this;
  // Clears the pointer only if it is this module's, so a module refused by Init does not displace
  // the active one.
  g_module.compare_exchange_strong(self, nullptr);
}

LONG KvComModule::Lock()
{
  return ++g_locks;
}

LONG KvComModule::Unlock()
{
  LONG n = --g_locks;
  // Without a running monitor there is no event and only the count changes.
  if (n == 0 && shutdown_event_) {
    activity_ = true;
    SetEvent(shutdown_event_);
  }
  return n;
}

LONG KvComModule::GetLockCount() const
{
  return g_locks;
}

HRESULT KvComModule::UpdateRegistryFromResource(UINT id, BOOL do_register, const KVRGS_REPLACEMENT *extra,
                                                size_t extra_count)
{
  const char *script = kvres_script(instance_, id);
  if (!script)
    return E_INVALIDARG;
  char path[4096];
  GetModuleFileName(nullptr, path, sizeof path);
  std::vector<KVRGS_REPLACEMENT> repl;
  repl.push_back({"MODULE", path});
  for (size_t i = 0; i < extra_count; i++)
    repl.push_back(extra[i]);
  char error[256];
  kvreg_batch_begin();
  LONG rc = kvrgs_apply(script, repl.data(), repl.size(), do_register, error, sizeof error);
  // The batch is closed before the result is examined, so no return below leaves it open.
  LONG written = kvreg_batch_end();
  if (rc == ERROR_INVALID_DATA) {
    fprintf(stderr, "registration script %u: %s\n", id, error);
    return E_UNEXPECTED;
  }
  // An error from the script comes before one from writing the batch.
  rc = rc == ERROR_SUCCESS ? written : rc;
  return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc);
}

HRESULT kvcom_registration_end(HRESULT hr)
{
  LONG rc = kvreg_batch_end();
  return FAILED(hr) || rc == ERROR_SUCCESS ? hr : HRESULT_FROM_WIN32(rc);
}

// One batch encloses those of the single scripts, so every return after it begins must pass
// through kvcom_registration_end. The first failing script ends the work.
HRESULT KvComModule::RegisterServer(BOOL typelib)
{
  kvreg_batch_begin();
  for (KVCOM_OBJMAP_ENTRY *e = map_; e && e->clsid; e++) {
    if (!e->script_id)
      continue;
    HRESULT hr = UpdateRegistryFromResource(e->script_id, TRUE);
    if (FAILED(hr))
      return kvcom_registration_end(hr);
  }
  if (typelib && typelib_) {
    char path[4096];
    GetModuleFileName(nullptr, path, sizeof path);
    return kvcom_registration_end(kvcom_register_typelib(typelib_, path));
  }
  return kvcom_registration_end(S_OK);
}

// Unlike registration, this carries on after a failure to remove as much as possible, and returns
// the last failure.
HRESULT KvComModule::UnregisterServer(BOOL typelib)
{
  kvreg_batch_begin();
  HRESULT result = S_OK;
  for (KVCOM_OBJMAP_ENTRY *e = map_; e && e->clsid; e++) {
    if (!e->script_id)
      continue;
    HRESULT hr = UpdateRegistryFromResource(e->script_id, FALSE);
    if (FAILED(hr))
      result = hr;
  }
  if (typelib && typelib_) {
    HRESULT hr = kvcom_unregister_typelib(typelib_);
    if (FAILED(hr))
      result = hr;
  }
  return kvcom_registration_end(result);
}

// Entries that already have a class object are skipped, so a repeated call registers only what is
// lacking. After a failure the earlier entries stay registered until RevokeClassObjects.
HRESULT KvComModule::RegisterClassObjects(DWORD ctx, DWORD flags)
{
  for (KVCOM_OBJMAP_ENTRY *e = map_; e && e->clsid; e++) {
    if (e->class_object)
      continue;
    IUnknown *obj = nullptr;
    HRESULT hr = e->create_class_object(IID_IUnknown, reinterpret_cast<void **>(&obj));
    if (FAILED(hr))
      return hr;
    hr = CoRegisterClassObject(*e->clsid, obj, ctx, flags, &e->cookie);
    if (FAILED(hr)) {
      obj->Release();
      return hr;
    }
    // The map keeps the reference obtained from create_class_object; RevokeClassObjects releases
    // it.
    e->class_object = obj;
  }
  return S_OK;
}

HRESULT KvComModule::RevokeClassObjects()
{
  HRESULT result = S_OK;
  for (KVCOM_OBJMAP_ENTRY *e = map_; e && e->clsid; e++) {
    if (!e->class_object)
      continue;
    HRESULT hr = CoRevokeClassObject(e->cookie);
    if (FAILED(hr))
      result = hr;
    // The entry is cleared even when revoking failed, so a later call does not release the object
    // twice.
    e->class_object->Release();
    e->class_object = nullptr;
    e->cookie = 0;
  }
  return result;
}

// A count already at 0 does not start the waiting period; only an Unlock that reaches 0 does. A
// second call while the monitor runs gives S_FALSE.
HRESULT KvComModule::StartMonitor(DWORD main_thread_id)
{
  if (monitor_thread_)
    return S_FALSE;
  main_thread_ = main_thread_id;
  stopping_ = false;
  // Auto-reset and initially unsignalled: each wait uses up one signal. It is created before the
  // thread, which waits on it at once.
  shutdown_event_ = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!shutdown_event_)
    return E_FAIL;
  monitor_thread_ = CreateThread(nullptr, 0, monitor_main, this, 0, nullptr);
  if (!monitor_thread_) {
    CloseHandle(shutdown_event_);
    shutdown_event_ = nullptr;
    return E_FAIL;
  }
  // SIGTERM ends the loop as the monitor does: the program then revokes its classes.
  kvcom_term_set_stop([main_thread_id] { PostThreadMessage(main_thread_id, WM_QUIT, 0, 0); });
  return S_OK;
}

DWORD KvComModule::monitor_main(void *self)
{
  static_cast<KvComModule *>(self)->MonitorShutdown();
  return 0;
}

// Waits for the last unlock; then as long as further unlocks come within the monitor time, waits
// again. When the time passes with no unlock and no lock is held, the main thread's loop is ended.
void KvComModule::MonitorShutdown()
{
  for (;;) {
    WaitForSingleObject(shutdown_event_, INFINITE);
    if (stopping_)
      return;
    DWORD r;
    do {
      // Cleared before the wait, never after: an Unlock during the wait sets the event too, and so
      // restarts the period. With 5000 ms, unlocks to 0 at 0 and 3000 ms end the loop at about
      // 8000 ms, if no lock is held then.
      activity_ = false;
      r = WaitForSingleObject(shutdown_event_, m_monitor_ms);
      if (stopping_)
        return;
    } while (r == WAIT_OBJECT_0);
    // A lock still held, or an Unlock just after the timeout, sends the monitor back to the outer
    // wait; the next Unlock to 0, or the signal already set, starts a new period.
    if (!activity_ && GetLockCount() == 0)
      break;
  }
  PostThreadMessage(main_thread_, WM_QUIT, 0, 0);
}
