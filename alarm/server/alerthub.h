// alerthub.h: Alerthub, the alarm server process: its service module (command line, registration
// as COM server and service, the service frame, the run thread that hosts COM and the alarm task),
// the class factory of the alarm server class and the thread map of the worker threads.
#pragma once

#include "kvalarmserver.h"
#include "kvcom.h"
#include "kvcom_service.h"

#include <map>
#include <mutex>

// Resource ids: the service name and the registration scripts.
inline constexpr UINT IDS_SERVICENAME = 100;
inline constexpr UINT IDR_KVALARMSERVER = 100; // the application (AppID)
inline constexpr UINT IDR_ALARM = 101;
inline constexpr UINT IDR_ALARMGROUP = 102;
inline constexpr UINT IDR_ALARMFILTER = 103;
inline constexpr UINT IDR_ALARMSERVER = 104;
inline constexpr UINT IDR_LBCOLL = 105;

inline constexpr const char *AH_APPID = "{B779AED0-153B-11d3-BB05-00609704670A}";
inline constexpr const char *AH_SERVER_CLSID = "{5AEC3E98-CFB3-11D2-A597-00C04F7D7A54}";

extern KVRES_MODULE g_ah_resources;

// What the command line asks for (the word after "-" or "/", compared without case with the rest
// of the line, so it must end it).
enum AH_COMMAND { AH_RUN, AH_UNREGSERVER, AH_REGSERVER, AH_SERVICE, AH_EMBEDDING };
AH_COMMAND ah_command(int argc, char **argv);

class CServiceModule : public KvServiceModule {
public:
  void Init(HINSTANCE instance);
  HRESULT RegisterServer(BOOL typelib, BOOL service);
  HRESULT UnregisterServer();
  void Run() override;
  void LogEvent(const char *format, ...) __attribute__((format(printf, 2, 3)));
  LONG Unlock() override;

  DWORD m_exitCode = 0;
  // Set when the class objects could not be registered (another Alerthub serves them).
  bool m_bNotServed = false;
};

extern CServiceModule _Module;

// The alarm task's id while it lives (the task pointer is KVALTASK_REF's).
int16_t ah_task_id();

// The class factory of AlarmServer: no objects while the alarm task is not up.
class CAlarmServerClassFactory : public KvClassFactoryBase {
public:
  HRESULT CreateInstance(IUnknown *outer, REFIID riid, void **out) override;
};

// The worker threads of the alarm filters, by thread id, with the stop event each was given.
// The map's lock is only held to read or change the map: never while a thread is waited for, so
// that a thread on its way out (which takes it to remove its own entry) is never held up by the
// one waiting for it.
class CThreadMap {
public:
  static CThreadMap &Instance();
  // Starts start(arg) suspended, records it and resumes it; S_OK, or E_FAIL when no thread could
  // be made (start never runs). Once TerminateAll has run no thread is started any more.
  HRESULT CreateThread(HANDLE stop, LPTHREAD_START_ROUTINE start, void *arg);
  // Sets the event of the first entry with it, removes the entry and waits up to 1500 ms for its
  // thread (a thread stopping its own entry does not wait for itself).
  void ShutDown(HANDLE stop);
  // A thread of the map that ends by itself takes its entry out (a thread id is used again).
  void Forget(DWORD thread_id);
  // Sets every thread's event, waits up to 1500 ms for each and empties the map for good.
  void TerminateAll();
  size_t Count();

private:
  struct ENTRY {
    HANDLE stop;
    HANDLE thread;
  };
  void Stop(DWORD id, ENTRY &e, bool set = true);
  std::mutex m_lock;
  std::map<DWORD, ENTRY> m_map;
  bool m_closed = false;
};
