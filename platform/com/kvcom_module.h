// kvcom_module.h: the module of a COM server program: the lock count that live objects and
// LockServer hold, the object map (class, class-object maker, registration script), registration of
// the scripts and the type library, the class objects, and the shutdown monitor that ends the
// server's message loop when the lock count has stayed at 0 for 5000 ms.
//
// One module per process (Init makes it the process's; Term ends that).
#pragma once

#include "kvcom_class.h"
#include "kvcom_typelib.h"
#include "kvres.h"
#include "kvrgs.h"
#include "kvsync.h"

#include <atomic>

struct KVCOM_OBJMAP_ENTRY {
  const CLSID *clsid; // null ends the map
  HRESULT (*create_class_object)(REFIID riid, void **out);
  UINT script_id; // the class's registration script among the module's resources; 0: none
  IUnknown *class_object; // while the class objects are registered
  DWORD cookie;
};

#define KVCOM_OBJECT_ENTRY(clsid, cls, script_id) {&clsid, &KvClassFactory<cls>::Create, script_id, nullptr, 0},
#define KVCOM_OBJECT_ENTRY_FACTORY(clsid, factory, script_id)                                                \
  {&clsid, [](REFIID riid, void **out) { return KvComObjectNoLock<factory>::CreateInstance(riid, out); },        \
   script_id, nullptr, 0},
#define KVCOM_OBJECT_MAP_END {nullptr, nullptr, 0, nullptr, 0}

class KvComModule {
public:
  KvComModule() = default;
  virtual ~KvComModule();
  KvComModule(const KvComModule &) = delete;
  KvComModule &operator=(const KvComModule &) = delete;

  // Makes this the process's module, with its object map, resources and type library (or null).
  HRESULT Init(KVCOM_OBJMAP_ENTRY *map, HINSTANCE instance, const KVCOM_TYPELIB *typelib = nullptr);
  void Term();

  // The lock count; Unlock to 0 wakes the shutdown monitor when it runs. Derived modules may act on
  // the count as well (call these first).
  virtual LONG Lock();
  virtual LONG Unlock();
  LONG GetLockCount() const;

  // Runs registration script id of the module's resources with %MODULE% (the program's path) and
  // the extra replacements.
  HRESULT UpdateRegistryFromResource(UINT id, BOOL do_register, const KVRGS_REPLACEMENT *extra = nullptr,
                                     size_t extra_count = 0);
  // The scripts of every class of the map, and the type library's keys when asked.
  HRESULT RegisterServer(BOOL typelib);
  HRESULT UnregisterServer(BOOL typelib);
  // Makes and registers the class object of every class (stops at the first failure), and revokes them.
  HRESULT RegisterClassObjects(DWORD ctx, DWORD flags);
  HRESULT RevokeClassObjects();

  HINSTANCE GetModuleInstance() const { return instance_; }
  const KVCOM_TYPELIB *GetTypeLib() const { return typelib_; }

  // Starts the shutdown monitor thread: after the lock count has gone to 0 it waits until no unlock
  // has come for the monitor time (5000 ms) and then, when no lock is held, posts WM_QUIT to the main
  // thread. FALSE-like results: E_FAIL when the thread cannot start. SIGTERM (kvcom_term.h) posts
  // WM_QUIT to the main thread from then on, until Term.
  HRESULT StartMonitor(DWORD main_thread_id);
  DWORD m_monitor_ms = 5000;

private:
  static DWORD monitor_main(void *self);
  void MonitorShutdown();

  KVCOM_OBJMAP_ENTRY *map_ = nullptr;
  HINSTANCE instance_ = nullptr;
  const KVCOM_TYPELIB *typelib_ = nullptr;
  std::atomic<bool> activity_{false};
  std::atomic<bool> stopping_{false};
  HANDLE shutdown_event_ = nullptr;
  HANDLE monitor_thread_ = nullptr;
  DWORD main_thread_ = 0;
};

// The process's module, or null.
KvComModule *kvcom_module();

// Ends the registry batch a registration began (kvreg_batch_begin): `hr`, or the error of writing
// the registry when `hr` is a success.
HRESULT kvcom_registration_end(HRESULT hr);

// Whether every argument that starts with "-" or "/" is, compared without case, one of the
// switches of the null-ended list `known`: a server started with a switch it does not know (a
// typing error, "--help") tells so instead of serving.
bool kvcom_switches_known(int argc, char **argv, const char *const *known);
// Such a server's usage on standard error: first "<program>: unknown option <switch>" for the
// first switch that is neither known nor a request for the usage (-h, -?, /?, --help), or, with no
// argument at all (started by hand, not by COM's activation), that it has no client to serve;
// then the usage lines.
void kvcom_tell_usage(int argc, char **argv, const char *const *known, const char *usage);

// A server that cannot serve tells so on standard error and in the event log (source: the
// server's name), whether it runs as a service or by hand. `hr` is the registration's result.
void kvcom_log_not_serving(const char *source, HRESULT hr);
