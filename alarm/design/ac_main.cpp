// ac_main.cpp: Alertcfg's command line and its module: registration words end the process with
// their result; anything else (normally the embedding switch of an activation) serves.
#include "ac_group.h"
#include "ac_module.h"
#include "ac_server.h"
#include "kvreg.h"

#include <strings.h>

#include <cstdio>

#include <string>

namespace {

const char *const kAcSwitches[] = {"UnregServer", "RegServer", "Embedding", nullptr};

} // namespace

AC_COMMAND ac_command(int argc, char **argv) {
  std::string line;
  for (int i = 1; i < argc; i++) {
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  }
  for (size_t at = 0; at < line.size(); at++) {
    if (line[at] != '-' && line[at] != '/') {
      continue;
    }
    const char *rest = line.c_str() + at + 1;
    if (strcasecmp(rest, "UnregServer") == 0) {
      return AC_UNREGSERVER;
    }
    if (strcasecmp(rest, "RegServer") == 0) {
      return AC_REGSERVER;
    }
  }
  // Started by hand with nothing at all, no client will ever come: waiting for one would look like
  // a hang. COM starts the server with its embedding switch.
  if (argc < 2) {
    return AC_USAGE;
  }
  return kvcom_switches_known(argc, argv, kAcSwitches) ? AC_SERVE : AC_USAGE;
}

HRESULT CExeModule::Init() {
  static KVCOM_OBJMAP_ENTRY map[] = {
      KVCOM_OBJECT_ENTRY(CLSID_AlarmServerDesign, CAlarmServerDesign, IDR_ALARMSERVERDESIGN)
      KVCOM_OBJECT_ENTRY(CLSID_AlarmGroupDesign, CAlarmGroupDesign, IDR_ALARMGROUPDESIGN)
      KVCOM_OBJECT_MAP_END};
  return KvComModule::Init(map, GetModuleHandle(nullptr), &TYPELIB_ALERTCFGLib);
}

HRESULT CExeModule::RegisterServer() {
  kvreg_batch_begin();
  HRESULT hr = UpdateRegistryFromResource(IDR_ALERTCFG, TRUE);
  if (SUCCEEDED(hr)) hr = KvComModule::RegisterServer(TRUE);
  return kvcom_registration_end(hr);
}

HRESULT CExeModule::UnregisterServer() {
  kvreg_batch_begin();
  HRESULT hr = UpdateRegistryFromResource(IDR_ALERTCFG, FALSE);
  if (SUCCEEDED(hr)) hr = KvComModule::UnregisterServer(TRUE);
  return kvcom_registration_end(hr);
}

int CExeModule::Serve() {
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return (int)hr;
  kvps_register_KVALARMSERVERLib();
  hr = StartMonitor(GetCurrentThreadId());
  if (SUCCEEDED(hr)) hr = RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  if (SUCCEEDED(hr)) {
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  } else {
    kvcom_log_not_serving("Alertcfg", hr);
  }
  RevokeClassObjects();
  // Calls that were on their way when the class objects went are given a moment to end.
  Sleep(1000);
  Term();
  CoUninitialize();
  return SUCCEEDED(hr) ? 0 : (int)hr;
}

int main(int argc, char **argv) {
  AC_COMMAND command = ac_command(argc, argv);
  if (command == AC_USAGE) {
    kvcom_tell_usage(argc, argv, kAcSwitches, "usage: alertcfg [-RegServer | -UnregServer | -Embedding]\n");
    return 2;
  }
  kvres_set_module(&g_ac_resources);
  CExeModule module;
  HRESULT hr = module.Init();
  if (FAILED(hr)) return (int)hr;
  switch (command) {
  case AC_REGSERVER:
    hr = module.RegisterServer();
    module.Term();
    return (int)hr;
  case AC_UNREGSERVER:
    hr = module.UnregisterServer();
    module.Term();
    return (int)hr;
  case AC_SERVE:
  case AC_USAGE:
    break;
  }
  return module.Serve();
}
