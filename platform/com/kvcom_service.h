// kvcom_service.h: the module of a COM server that can also run as a service. It holds what every
// such server does alike: its registration (the AppID's LocalService and ServiceParameters, the
// service entry), the reading of the service mode at start, and the service frame (the dispatcher,
// the service main routine, the control handler, the status reports and the log line that goes to
// the event log as a service and to standard output by hand). The program gives its run, and may
// name the account and start type its service entry gets.
//
// One module per process: the dispatcher's entry points reach the module InitService was called on.
#pragma once

#include "kvcom_module.h"
#include "kvsvc.h"

#include <string>

class KvServiceModule : public KvComModule {
public:
  // KvComModule::Init, then the service name from string resource name_id and a stopped status that
  // accepts the stop control.
  HRESULT InitService(KVCOM_OBJMAP_ENTRY *map, HINSTANCE instance, const KVCOM_TYPELIB *typelib, UINT name_id);

  // Registration: the old service entry goes, script_id's registration script runs (its failure ends
  // the registration with that result when script_required), the AppID's LocalService value is
  // removed and, for a service, set again with "-Service" as its parameters and the entry made; then
  // the classes and, when typelib, the type library. The result of the registration; a service
  // entry that cannot be made fails it, with the AppID's service values removed again. The registry
  // changes reach the hive files together, when the registration ends.
  HRESULT RegisterService(UINT script_id, const char *appid, BOOL typelib, BOOL service, bool script_required);
  // The service entry removed, the script removed, the classes and the type library unregistered;
  // the result of the last when classes_result, else S_OK (a failure to enter COM is always given).
  HRESULT UnregisterService(UINT script_id, bool classes_result);
  // At start: service mode when the AppID has a LocalService value. 0, or the error opening the AppID
  // (then standard error says that the program is not registered and how to register it).
  LONG ReadServiceMode(const char *appid);

  // Normal start: the service dispatcher in service mode (by hand when that fails), else Run on this
  // thread.
  void Start();
  void ServiceMain(DWORD argc, char **argv);
  // A stop control sets stop-pending, posts the quit message to the run thread and calls OnStop;
  // the others are accepted and ignored.
  void Handler(DWORD control);
  virtual void Run() = 0;
  void SetServiceStatus(DWORD state);
  // The line to the event log as a service, else to standard output.
  void LogLine(const char *line);

  bool IsInstalled();
  // The service entry: own process, m_dwStartType, normal error control, the program's path, after
  // RPCSS, under the account ServiceAccount gives. TRUE when it is there (made now or before).
  BOOL Install();
  // Stops and removes the service entry; TRUE when there is none left.
  BOOL Uninstall();

  char m_szServiceName[257] = "";
  SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
  SERVICE_STATUS m_status{};
  DWORD m_dwThreadID = 0;
  bool m_bService = false;
  DWORD m_dwStartType = SERVICE_DEMAND_START;

protected:
  // What the program does at a stop control besides the quit message, on the dispatcher's thread
  // (nothing by default). It must not wait for the run thread.
  virtual void OnStop() {}
  // The account the entry names ("" for none: it runs as the one who starts it); false when the
  // entry is not to be made at all. Called with the control manager open.
  virtual bool ServiceAccount(std::string *object);

private:
  // RegisterService's registry changes, made in one batch.
  HRESULT register_in_batch(UINT script_id, const char *appid, BOOL typelib, BOOL service, bool script_required);
};
