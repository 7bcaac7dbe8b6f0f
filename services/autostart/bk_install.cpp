// bk_install.cpp: registration (the AppID and type library, with or without the service) and the
// account of the service entry, which starts at boot. No account is created or changed and no
// password is made: the service runs under an existing account named by the settings'
// "ServiceAccount", which must not be root and, unless we are root (whose supervisor switches to
// it), must be the caller's own.
#include "bootkeeper.h"
#include "kvreg.h"
#include "kvsvc_ipc.h"

#include <cstdio>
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

bool CServiceModule::ServiceAccount(std::string *object) {
  // An account that cannot be used gives no service at all, never one that runs as someone else.
  if (bk_check_account(m_account) != 0) {
    LogEvent("Failed to initialize service user account");
    return false;
  }
  char host[256] = "";
  *object = m_account;
  if (gethostname(host, sizeof host - 1) == 0 && host[0]) {
    *object = std::string(host) + "\\" + m_account;
  }
  return true;
}

std::string bk_account_message(const std::string &account, int rc) {
  std::string why = "there is no such account on this machine";
  if (rc != ERROR_FILE_NOT_FOUND) {
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    bool root = getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_uid == 0;
    why = root ? "the service never runs as root" : "an installer who is not root can only name his own account";
  }
  return "Failed to initialize service user account \"" + account + "\" (" + why +
         "; name a usable one in the settings' \"ServiceAccount\"): the service is not installed";
}

HRESULT CServiceModule::RegisterServer(BOOL typelib, BOOL service) {
  m_account = settings_account(m_szSettingsKey);
  if (service) {
    // Checked before anything is written: a refused install leaves the registry as it was.
    int rc = bk_check_account(m_account);
    if (rc != 0) {
      std::string text = bk_account_message(m_account, rc);
      fprintf(stderr, "%s\n", text.c_str());
      LogEvent(text.c_str());
      return HRESULT_FROM_WIN32(rc);
    }
  }
  return RegisterService(IDR_BOOTKEEPER, BK_APPID, typelib, service, false);
}

// What the classes' unregistration gives is not the program's result.
HRESULT CServiceModule::UnregisterServer() { return UnregisterService(IDR_BOOTKEEPER, false); }
