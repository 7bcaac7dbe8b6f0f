// ah_install.cpp: registration of Alerthub (the application and class scripts, the type library,
// optionally the service) and the service entry.
#include "alerthub.h"
#include "kvreg.h"

#include <cstring>
#include <string>

bool CServiceModule::IsInstalled() {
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

// Own process, demand start, normal error control, the program's path, after RPCSS; no account is
// named, so the service runs as the one who starts it.
BOOL CServiceModule::Install() {
  if (IsInstalled()) {
    return TRUE;
  }
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    return FALSE;
  }
  char path[4096] = "";
  GetModuleFileName(nullptr, path, sizeof path);
  SC_HANDLE svc = CreateService(scm, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "RPCSS\0",
                                nullptr, nullptr);
  CloseServiceHandle(scm);
  if (!svc) {
    return FALSE;
  }
  CloseServiceHandle(svc);
  return TRUE;
}

BOOL CServiceModule::Uninstall() {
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

HRESULT CServiceModule::RegisterServer(BOOL typelib, BOOL service) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    return hr;
  }
  Uninstall();
  hr = UpdateRegistryFromResource(IDR_KVALARMSERVER, TRUE);
  if (FAILED(hr)) {
    CoUninitialize();
    return hr;
  }
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, (std::string("AppID\\") + AH_APPID).c_str(), 0, KEY_WRITE, &key);
  if (rc != ERROR_SUCCESS) {
    CoUninitialize();
    return rc;
  }
  RegDeleteValue(key, "LocalService");
  if (service) {
    static const char params[] = "-Service";
    RegSetValueEx(key, "LocalService", 0, REG_SZ, (const BYTE *)m_szServiceName, (DWORD)strlen(m_szServiceName) + 1);
    RegSetValueEx(key, "ServiceParameters", 0, REG_SZ, (const BYTE *)params, sizeof params);
    Install();
  }
  RegCloseKey(key);
  hr = KvComModule::RegisterServer(typelib);
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    return hr;
  }
  UpdateRegistryFromResource(IDR_KVALARMSERVER, FALSE);
  Uninstall();
  hr = KvComModule::UnregisterServer(TRUE);
  CoUninitialize();
  return hr;
}
