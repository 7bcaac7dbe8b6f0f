// bk_module.cpp: the service module: its settings, its log and the run (class objects, the script,
// the message loop).
#include "bootkeeper.h"
#include "kvevent.h"
#include "kvreg.h"
#include "kvsvc_ipc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <unistd.h>

CServiceModule _Module;

namespace {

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
  InitService(map, instance, &g_bk_typelib, IDS_SERVICENAME);
  LoadString(instance, IDS_SETTINGS_KEY, m_szSettingsKey, sizeof m_szSettingsKey);
  LoadString(instance, IDS_KVAPP_VALUE, m_szKvappValue, sizeof m_szKvappValue);
  m_dwStartType = SERVICE_AUTO_START;
  m_bService = true;
  m_bLogFile = true;
}

void CServiceModule::LogEvent(const char *text) {
  char line[256];
  snprintf(line, sizeof line, "%s", text);
  LogLine(line);
}

// A stop control's quit message waits in this thread's queue while the script runs; the stop has
// told the script to end (OnStop).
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
  int found = bk_find_script(bin, &script);
  if (found == ENOENT) {
    LogEvent((std::string("KVRUN.BAT not found in ") + bin + ": KVRUN not started").c_str());
    return;
  }
  if (found == EACCES) {
    LogEvent((std::string("KVRUN.BAT in ") + bin + " is not executable: KVRUN not started").c_str());
    return;
  }
  if (found != 0) {
    LogEvent((std::string("KVRUN.BAT in ") + bin + " cannot be run (" + strerror(found) + "): KVRUN not started").c_str());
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
  Watch(pid);
  bk_wait_end(pid);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_script = 0;
  }
  int status = bk_wait(pid);
  LogEvent("KVRUN Process Terminated");
  LogEvent(bk_status_text(status).c_str());
  close(fd);
}

void CServiceModule::Watch(pid_t pid) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_script = pid;
  // A stop that came while the script was being started reaches it now.
  if (m_stopping) {
    TellScriptToStop();
  }
}

void CServiceModule::TellScriptToStop() {
  LogEvent("Stopping KVRUN Process (SIGTERM)");
  kill(m_script, SIGTERM);
}

// The script stops its plant on SIGTERM (the tasks in the reverse order, the application removed);
// the run thread goes on waiting for its end without a limit, and nothing here ever kills it.
void CServiceModule::OnStop() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_stopping) {
    return;
  }
  m_stopping = true;
  if (m_script > 0) {
    TellScriptToStop();
  }
}
