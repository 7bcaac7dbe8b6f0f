// bk_install.cpp: registration (the AppID and type library, with or without the service) and the
// service entry. No account is created or changed and no password is made: the service runs under an
// existing account named by the settings' "ServiceAccount", which must not be root and, unless we are
// root (whose supervisor switches to it), must be the caller's own.
#include "bootkeeper.h"
#include "kvreg.h"
#include "kvsvc_ipc.h"

#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

// The account named in the settings, read before an old service entry (and its settings) is removed.
std::string settings_account(const char *settings_key) {
  std::string account = BK_DEFAULT_ACCOUNT;
  HKEY key;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, settings_key, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    std::string value;
    if (kvsvc_reg_string(key, "ServiceAccount", &value) && !value.empty()) {
      account = value;
    }
    RegCloseKey(key);
  }
  return account;
}

} // namespace

int bk_check_account(const std::string &account) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return ERROR_FILE_NOT_FOUND;
  }
  if (pw.pw_uid == 0 || (geteuid() != 0 && pw.pw_uid != geteuid())) {
    return ERROR_ACCESS_DENIED;
  }
  return 0;
}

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

BOOL CServiceModule::Install() {
  if (IsInstalled()) {
    return TRUE;
  }
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    return FALSE;
  }
  // An account that cannot be used gives no service at all, never one that runs as someone else.
  if (bk_check_account(m_account) != 0) {
    LogEvent("Failed to initialize service user account");
    CloseServiceHandle(scm);
    return FALSE;
  }
  char host[256] = "";
  std::string object = m_account;
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    object = std::string(host) + "\\" + m_account;
  }
  char path[4096] = "";
  GetModuleFileName(nullptr, path, sizeof path);
  SC_HANDLE svc = CreateService(scm, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, "RPCSS\0",
                                object.c_str(), nullptr);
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
  m_account = settings_account(m_szSettingsKey);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    return hr;
  }
  Uninstall();
  UpdateRegistryFromResource(IDR_BOOTKEEPER, TRUE);
  HKEY key;
  LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, (std::string("AppID\\") + BK_APPID).c_str(), 0, KEY_WRITE, &key);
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
  UpdateRegistryFromResource(IDR_BOOTKEEPER, FALSE);
  Uninstall();
  KvComModule::UnregisterServer(TRUE);
  CoUninitialize();
  return S_OK;
}
