// kvcom_service.cpp: the service module of a COM server: registration as COM server and service, the
// service entry, and the service frame around the program's run.
#include "kvcom_service.h"
#include "kvevent.h"
#include "kvreg.h"
#include "kvres.h"

#include <errno.h>  // program_invocation_short_name

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The dispatcher calls plain functions; they reach the process's one service module.
KvServiceModule *g_service = nullptr;

void service_main(DWORD argc, char **argv) { g_service->ServiceMain(argc, argv); }
void handler(DWORD control) { g_service->Handler(control); }

} // namespace

HRESULT KvServiceModule::InitService(KVCOM_OBJMAP_ENTRY *map, HINSTANCE instance, const KVCOM_TYPELIB *typelib,
                                     UINT name_id) {
  g_service = this;
  HRESULT hr = KvComModule::Init(map, instance, typelib);
  LoadString(instance, name_id, m_szServiceName, sizeof m_szServiceName);
  m_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  return hr;
}

bool KvServiceModule::ServiceAccount(std::string *object) {
  object->clear();
  return true;
}

bool KvServiceModule::IsInstalled() {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    return false;
  }
  SC_HANDLE svc = OpenService(scm, m_szServiceName, SERVICE_QUERY_CONFIG);
  if (svc) {
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return svc != nullptr;
}

BOOL KvServiceModule::Install() {
  if (IsInstalled()) {
    return TRUE;
  }
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    return FALSE;
  }
  std::string object;
  if (!ServiceAccount(&object)) {
    CloseServiceHandle(scm);
    return FALSE;
  }
  char path[4096] = "";
  GetModuleFileName(nullptr, path, sizeof path);
  SC_HANDLE svc = CreateService(scm, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                m_dwStartType, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "RPCSS\0",
                                object.empty() ? nullptr : object.c_str(), nullptr);
  CloseServiceHandle(scm);
  if (!svc) {
    return FALSE;
  }
  CloseServiceHandle(svc);
  return TRUE;
}

BOOL KvServiceModule::Uninstall() {
  if (!IsInstalled()) {
    return TRUE;
  }
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    return FALSE;
  }
  SC_HANDLE svc = OpenService(scm, m_szServiceName, SERVICE_STOP | DELETE);
  if (!svc) {
    CloseServiceHandle(scm);
    return FALSE;
  }
  SERVICE_STATUS st;
  ControlService(svc, SERVICE_CONTROL_STOP, &st);
  BOOL ok = DeleteService(svc);
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return ok;
}

HRESULT KvServiceModule::RegisterService(UINT script_id, const char *appid, BOOL typelib, BOOL service,
                                         bool script_required) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    return hr;
  }
  // Before the registry batch: stopping a running service waits for its supervisor, and a service
  // that ends may write the registry itself.
  Uninstall();
  kvreg_batch_begin();
  hr = register_in_batch(script_id, appid, typelib, service, script_required);
  hr = kvcom_registration_end(hr);
  CoUninitialize();
  return hr;
}

HRESULT KvServiceModule::register_in_batch(UINT script_id, const char *appid, BOOL typelib, BOOL service,
                                           bool script_required) {
  HRESULT hr = UpdateRegistryFromResource(script_id, TRUE);
  if (FAILED(hr) && script_required) {
    return hr;
  }
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, (std::string("AppID\\") + appid).c_str(), 0, KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) {
    return rc;
  }
  RegDeleteValue(key, "LocalService");
  if (service) {
    static const char params[] = "-Service";
    RegSetValueEx(key, "LocalService", 0, REG_SZ, (const BYTE *)m_szServiceName, (DWORD)strlen(m_szServiceName) + 1);
    RegSetValueEx(key, "ServiceParameters", 0, REG_SZ, (const BYTE *)params, sizeof params);
    // No entry made: the AppID must not claim a service, and the registration has failed.
    if (!Install()) {
      RegDeleteValue(key, "LocalService");
      RegDeleteValue(key, "ServiceParameters");
      RegCloseKey(key);
      return HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
    }
  }
  RegCloseKey(key);
  return KvComModule::RegisterServer(typelib);
}

HRESULT KvServiceModule::UnregisterService(UINT script_id, bool classes_result) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    return hr;
  }
  // Before the registry batch, as in the registration.
  Uninstall();
  kvreg_batch_begin();
  UpdateRegistryFromResource(script_id, FALSE);
  hr = kvcom_registration_end(KvComModule::UnregisterServer(TRUE));
  CoUninitialize();
  return classes_result ? hr : S_OK;
}

LONG KvServiceModule::ReadServiceMode(const char *appid) {
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, (std::string("AppID\\") + appid).c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    // A person who starts the program by hand before registering it is told so, and how.
    const char *prog = program_invocation_short_name;
    const char *reg = getenv("KVREGISTRY");
    std::fprintf(stderr,
                 "%s: not registered: the registry (KVREGISTRY=%s) holds no AppID\\%s (error %ld)\n"
                 "%s:   register it once with `%s -RegServer` (or `%s -Service` to run it as a service),\n"
                 "%s:   in the environment it is to run in, then start it again\n",
                 prog, reg && *reg ? reg : "(not set)", appid, long(rc), prog, prog, prog, prog);
    std::fflush(stderr);
    return rc;
  }
  char value[260];
  DWORD size = sizeof value;
  m_bService = RegQueryValueEx(key, "LocalService", nullptr, nullptr, (BYTE *)value, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return 0;
}

void KvServiceModule::LogLine(const char *line) {
  if (m_bService) {
    HANDLE source = RegisterEventSource(nullptr, m_szServiceName);
    if (source) {
      const char *texts[1] = {line};
      ReportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, texts, nullptr);
      DeregisterEventSource(source);
    }
  } else {
    printf("%s\n", line);
    fflush(stdout);
  }
}

void KvServiceModule::SetServiceStatus(DWORD state) {
  m_status.dwCurrentState = state;
  ::SetServiceStatus(m_hServiceStatus, &m_status);
}

void KvServiceModule::Start() {
  SERVICE_TABLE_ENTRY table[] = {{m_szServiceName, service_main}, {nullptr, nullptr}};
  if (m_bService && !StartServiceCtrlDispatcher(table)) {
    m_bService = false;
  }
  if (!m_bService) {
    Run();
  }
}

void KvServiceModule::ServiceMain(DWORD, char **) {
  m_status.dwCurrentState = SERVICE_START_PENDING;
  m_hServiceStatus = RegisterServiceCtrlHandler(m_szServiceName, handler);
  if (!m_hServiceStatus) {
    LogLine("Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  m_status.dwWin32ExitCode = 0;
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogLine("Service stopped");
}

// Runs on the dispatcher's thread: it sets the state and posts the quit message to the run thread,
// which reads it when its run comes back to its message loop; the program's OnStop may tell that run
// to come back.
void KvServiceModule::Handler(DWORD control) {
  switch (control) {
  case SERVICE_CONTROL_STOP:
    SetServiceStatus(SERVICE_STOP_PENDING);
    PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
    OnStop();
    break;
  case SERVICE_CONTROL_PAUSE:
  case SERVICE_CONTROL_CONTINUE:
  case SERVICE_CONTROL_INTERROGATE:
  case SERVICE_CONTROL_SHUTDOWN:
    break;
  default:
    LogLine("Bad service request");
  }
}
