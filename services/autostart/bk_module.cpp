// bk_module.cpp: the service module: its start in service mode or by hand, the service's main
// routine and control handler, the run (class objects, the script, the message loop) and its log.
#include "bootkeeper.h"
#include "kvevent.h"
#include "kvreg.h"
#include "kvsvc_ipc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

CServiceModule _Module;

namespace {

void service_main(DWORD argc, char **argv) { _Module.ServiceMain(argc, argv); }
void handler(DWORD control) { _Module.Handler(control); }

bool warm_start() {
  HKEY key;
  DWORD flag = 0;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, BK_WARM_KEY, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (!kvsvc_reg_dword(key, "WarmStartFlag", &flag)) {
      flag = 0;
    }
    RegCloseKey(key);
  }
  return flag == 1;
}

} // namespace

void CServiceModule::Init(HINSTANCE instance) {
  static KVCOM_OBJMAP_ENTRY map[] = {KVCOM_OBJECT_MAP_END};
  KvComModule::Init(map, instance, &g_bk_typelib);
  LoadString(instance, IDS_SERVICENAME, m_szServiceName, sizeof m_szServiceName);
  LoadString(instance, IDS_SETTINGS_KEY, m_szSettingsKey, sizeof m_szSettingsKey);
  LoadString(instance, IDS_KVAPP_VALUE, m_szKvappValue, sizeof m_szKvappValue);
  m_status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  m_bService = true;
  m_bLogFile = true;
}

void CServiceModule::LogEvent(const char *text) {
  char line[256];
  snprintf(line, sizeof line, "%s", text);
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

void CServiceModule::SetServiceStatus(DWORD state) {
  m_status.dwCurrentState = state;
  ::SetServiceStatus(m_hServiceStatus, &m_status);
}

void CServiceModule::Start() {
  SERVICE_TABLE_ENTRY table[] = {{m_szServiceName, service_main}, {nullptr, nullptr}};
  if (m_bService && !StartServiceCtrlDispatcher(table)) {
    m_bService = false;
  }
  if (!m_bService) {
    Run();
  }
}

void CServiceModule::ServiceMain(DWORD, char **) {
  m_status.dwCurrentState = SERVICE_START_PENDING;
  m_hServiceStatus = RegisterServiceCtrlHandler(m_szServiceName, handler);
  if (!m_hServiceStatus) {
    LogEvent("Handler not installed");
    return;
  }
  SetServiceStatus(SERVICE_START_PENDING);
  m_status.dwWin32ExitCode = 0;
  Run();
  SetServiceStatus(SERVICE_STOPPED);
  LogEvent("Service stopped");
}

// Runs on the dispatcher's thread: it only sets the state and posts the quit message, which waits in
// the main thread's queue while the script runs.
void CServiceModule::Handler(DWORD control) {
  switch (control) {
  case SERVICE_CONTROL_STOP:
    SetServiceStatus(SERVICE_STOP_PENDING);
    PostThreadMessage(m_dwThreadID, WM_QUIT, 0, 0);
    break;
  case SERVICE_CONTROL_PAUSE:
  case SERVICE_CONTROL_CONTINUE:
  case SERVICE_CONTROL_INTERROGATE:
  case SERVICE_CONTROL_SHUTDOWN:
    break;
  default:
    LogEvent("Bad service request");
  }
}

void CServiceModule::Run() {
  m_dwThreadID = GetCurrentThreadId();
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
  LogEvent("Service started");
  if (m_bService) {
    SetServiceStatus(SERVICE_RUNNING);
    std::string kvapp;
    if (ReadSettings(&kvapp)) {
      StartScript(kvapp);
    }
  }
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0)) {
  }
  RevokeClassObjects();
  CoUninitialize();
}

bool CServiceModule::ReadSettings(std::string *kvapp) {
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, m_szSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  char dir[BK_KVAPP_MAX + 1];
  DWORD size = sizeof dir, type = 0;
  LONG rc = RegQueryValueEx(key, m_szKvappValue, nullptr, &type, (BYTE *)dir, &size);
  bool ok = rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size <= sizeof dir;
  if (ok) {
    dir[size < sizeof dir ? size : sizeof dir - 1] = '\0';
    *kvapp = dir;
  }
  DWORD no_log = 0;
  if (kvsvc_reg_dword(key, "NoLogFile", &no_log)) {
    m_bLogFile = no_log == 0;
  }
  RegCloseKey(key);
  if (!ok) {
    LogEvent("Failed to get a KVAPP to start");
    return false;
  }
  return !kvapp->empty();
}

void CServiceModule::StartScript(const std::string &kvapp) {
  const char *home = getenv("KVHOME"), *bin = getenv("KVBIN");
  std::string script;
  if (!home) {
    LogEvent("KVHOME is not set: KVRUN not started");
    return;
  }
  if (!bin) {
    LogEvent("KVBIN is not set: KVRUN not started");
    return;
  }
  if (bk_find_script(bin, &script) != 0) {
    LogEvent((std::string("KVRUN.BAT not found in ") + bin + ": KVRUN not started").c_str());
    return;
  }
  std::vector<std::string> args = bk_script_args(script, kvapp, getenv("KVNAME"), warm_start());
  int fd = -1;
  std::string out;
  LogEvent("About to Create KVRUN Process");
  int rc = bk_open_output(m_bLogFile, &fd, &out);
  pid_t pid = -1;
  if (rc == 0) {
    rc = bk_spawn(args, fd, &pid);
  }
  if (rc != 0) {
    LogEvent("Failed to Create KVRUN Process");
    LogEvent(strerror(rc));
    if (fd >= 0) {
      close(fd);
    }
    if (!out.empty()) {
      unlink(out.c_str());
    }
    return;
  }
  LogEvent("Created KVRUN Process");
  bk_wait(pid);
  LogEvent("KVRUN Process Terminated");
  close(fd);
}
