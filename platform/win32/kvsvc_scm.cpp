// kvsvc_scm.cpp: the control manager's calls over the service entries of the registry; status and
// controls go to the running service's supervisor.
#include "kvreg.h"
#include "kvsvc.h"
#include "kvsvc_ipc.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Handles are checked numbers, so a closed or made-up one gives ERROR_INVALID_HANDLE.
struct ScEntry {
  // True for handles from OpenSCManager, which carry an empty name, false for service handles.
  // find_handle compares it, so a handle of the wrong kind is refused like an unknown one.
  bool manager;
  std::string name;
};
// Guards g_handles and g_next; it is held only for the table access, not during registry or socket
// calls.
std::mutex g_mu;
std::map<uintptr_t, ScEntry> g_handles;
// add_handle adds 4 before use, so the first handle is 0x5C004 and the next 0x5C008. Closing does
// not give a number back, so a stale handle does not come to mean another service.
uintptr_t g_next = 0x5C000;

SC_HANDLE add_handle(bool manager, const std::string &name) {
  std::lock_guard<std::mutex> lk(g_mu);
  uintptr_t h = g_next += 4;
  g_handles[h] = ScEntry{manager, name};
  return (SC_HANDLE)h;
}

// Copies the name out under the lock, so the caller can go on using it if another thread closes
// the handle. Callers that need only the check pass a null name.
bool find_handle(SC_HANDLE h, bool manager, std::string *name) {
  std::lock_guard<std::mutex> lk(g_mu);
  auto it = g_handles.find((uintptr_t)h);
  if (it == g_handles.end() || it->second.manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (name) {
    *name = it->second.name;
  }
  return true;
}

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

bool same_text(const std::string &a, const std::string &b) {
  // The sizes must be compared first: bounded by the length of a, strncasecmp alone would match
  // "web" with "webserver".
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

std::string entry_path(const std::string &name) { return std::string(KVSVC_SERVICES_KEY) + "\\" + name; }

LONG set_string(HKEY key, const char *name, const std::string &v) {
  // The size counts the terminating NUL, so "abc" is stored as 4 bytes.
  return RegSetValueEx(key, name, 0, REG_SZ, (const BYTE *)v.c_str(), (DWORD)v.size() + 1);
}

LONG set_dword(HKEY key, const char *name, DWORD v) {
  return RegSetValueEx(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v);
}

// A double-NUL list as given by the caller (bounded, so a missing end cannot run away).
LONG set_multi(HKEY key, const char *name, const char *list) {
  size_t n = 0;
  // Stops at the second NUL of the closing pair, or at once when the list starts with a NUL. For
  // "a\0b\0\0" n ends at 4, so the copy below holds "a\0b\0" and the closing NUL is added by hand.
  while (n < 65536 && !(list[n] == '\0' && (n == 0 || list[n - 1] == '\0'))) {
    n++;
  }
  if (n >= 65536) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string data(list, n);
  data.push_back('\0');
  // An empty list is stored as two NULs, which kvsvc_reg_multi reads back as no texts.
  if (data.size() == 1) {
    data.push_back('\0');
  }
  return RegSetValueEx(key, name, 0, REG_MULTI_SZ, (const BYTE *)data.data(), (DWORD)data.size());
}

// DWORD is unsigned, so the upper bound is the whole test. SERVICE_NO_CHANGE fails it, which is
// why ChangeServiceConfig tests for that value first.
bool valid_start(DWORD s) { return s <= SERVICE_DISABLED; }
bool valid_error_control(DWORD e) { return e <= SERVICE_ERROR_CRITICAL; }

// Another entry already shows this display name (or has it as its name).
bool display_taken(const std::string &display, const std::string &self) {
  for (const std::string &n : kvsvc_entry_names()) {
    // Skipping the service itself lets it keep its current display name, or use its own name as
    // one.
    if (same_text(n, self)) {
      continue;
    }
    if (same_text(n, display)) {
      return true;
    }
    HKEY key = nullptr;
    // An entry whose key cannot be opened counts as no conflict.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, entry_path(n).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      std::string d;
      bool taken = kvsvc_reg_string(key, "DisplayName", &d) && same_text(d, display);
      RegCloseKey(key);
      if (taken) {
        return true;
      }
    }
  }
  return false;
}

// Writes the fields that are given; the others stay.
LONG write_config(HKEY key, DWORD type, DWORD start, DWORD error_control, const char *binary_path, const char *group,
                  const char *dependencies, const char *account, const char *display) {
  // After the first failure the remaining writes are skipped, while values already written stay.
  // CreateService then deletes the whole key.
  LONG rc = 0;
  if (rc == 0 && type != SERVICE_NO_CHANGE) rc = set_dword(key, "Type", type);
  if (rc == 0 && start != SERVICE_NO_CHANGE) rc = set_dword(key, "Start", start);
  if (rc == 0 && error_control != SERVICE_NO_CHANGE) rc = set_dword(key, "ErrorControl", error_control);
  if (rc == 0 && binary_path) rc = set_string(key, "ImagePath", binary_path);
  if (rc == 0 && group) rc = set_string(key, "Group", group);
  if (rc == 0 && dependencies) rc = set_multi(key, "DependOnService", dependencies);
  if (rc == 0 && account) rc = set_string(key, "ObjectName", account);
  if (rc == 0 && display) rc = set_string(key, "DisplayName", display);
  return rc;
}

} // namespace

SC_HANDLE OpenSCManager(const char *machine, const char *database, DWORD) {
  // Only the local machine is served, so naming any machine fails; a null or empty name means this
  // one.
  if (machine && *machine) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  if (database && *database && strcasecmp(database, "ServicesActive") != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  return add_handle(true, "");
}

SC_HANDLE CreateService(SC_HANDLE scm, const char *name, const char *display, DWORD, DWORD type, DWORD start,
                        DWORD error_control, const char *binary_path, const char *group, DWORD *tag_id,
                        const char *dependencies, const char *account, const char *) {
  if (!find_handle(scm, true, nullptr)) {
    return nullptr;
  }
  // The name becomes part of a registry path, so separators are refused.
  if (!name || !*name || strlen(name) > 256 || strpbrk(name, "\\/")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  // A new entry has no old values to keep, so SERVICE_NO_CHANGE is refused for the type here and
  // for the other two by their range checks.
  if (!binary_path || !*binary_path || !valid_start(start) || !valid_error_control(error_control) ||
      type == SERVICE_NO_CHANGE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, entry_path(name).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    SetLastError(ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  // Without a display name the service name takes its place, and is then tested against the other
  // entries like a given one.
  std::string disp = display && *display ? display : name;
  if (display_taken(disp, name)) {
    SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
    return nullptr;
  }
  DWORD disposition = 0;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, entry_path(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &key, &disposition);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return nullptr;
  }
  rc = write_config(key, type, start, error_control, binary_path, group, dependencies ? dependencies : "",
                    account && *account ? account : "LocalSystem", disp.c_str());
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    // Removes the half-written entry, which would otherwise make the next attempt fail with
    // ERROR_SERVICE_EXISTS.
    RegDeleteTree(HKEY_LOCAL_MACHINE, entry_path(name).c_str());
    SetLastError(rc);
    return nullptr;
  }
  if (tag_id) {
    *tag_id = 0;
  }
  return add_handle(false, name);
}

SC_HANDLE OpenService(SC_HANDLE scm, const char *name, DWORD) {
  if (!find_handle(scm, true, nullptr)) {
    return nullptr;
  }
  if (!name || !*name || strpbrk(name, "\\/")) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  HKEY key = nullptr;
  // The key is opened just to see that the entry exists. The handle keeps the name rather than the
  // key, so later calls open the entry again and can find it gone.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, entry_path(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  RegCloseKey(key);
  return add_handle(false, name);
}

BOOL ChangeServiceConfig(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control, const char *binary_path,
                         const char *group, DWORD *tag_id, const char *dependencies, const char *account,
                         const char *, const char *display) {
  std::string name;
  if (!find_handle(service, false, &name)) {
    return FALSE;
  }
  // A null binary_path means no change, whereas an empty one would leave an entry that
  // kvsvc_read_entry rejects.
  if ((start != SERVICE_NO_CHANGE && !valid_start(start)) ||
      (error_control != SERVICE_NO_CHANGE && !valid_error_control(error_control)) ||
      (binary_path && !*binary_path)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (display && *display && display_taken(display, name)) {
    return fail(ERROR_DUPLICATE_SERVICE_NAME);
  }
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, entry_path(name).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  // An empty display name counts as not given. For dependencies the two differ: null keeps the
  // stored list, "" replaces it with an empty one.
  LONG rc = write_config(key, type, start, error_control, binary_path, group, dependencies, account,
                         display && *display ? display : nullptr);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    return fail(rc);
  }
  if (tag_id) {
    *tag_id = 0;
  }
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
  std::string name;
  if (!find_handle(service, false, &name)) {
    return FALSE;
  }
  if (!status) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  LONG rc = kvsvc_request(name, "STATUS", status, nullptr);
  // A service that is not running is a valid answer, not an error: the status its supervisor left
  // is used, or else a plain stopped status with zero exit codes.
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    if (!kvsvc_last_status(name, status)) {
      *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    }
    return TRUE;
  }
  return rc == 0 ? TRUE : fail(rc);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status) {
  std::string name;
  if (!find_handle(service, false, &name)) {
    return FALSE;
  }
  if (!status || control == 0 || control > 255) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  // The number travels as decimal text, so control 1 is sent as "CONTROL 1". The call blocks until
  // the supervisor answers or the wait in kvsvc_request runs out.
  LONG rc = kvsvc_request(name, "CONTROL " + std::to_string(control), status, nullptr);
  return rc == 0 ? TRUE : fail(rc);
}

BOOL DeleteService(SC_HANDLE service) {
  std::string name;
  if (!find_handle(service, false, &name)) {
    return FALSE;
  }
  // Removes only the registry entry: a running service is not told, and open handles stay in the
  // table. Deleting again through such a handle finds no key and reports
  // ERROR_SERVICE_MARKED_FOR_DELETE.
  LONG rc = RegDeleteTree(HKEY_LOCAL_MACHINE, entry_path(name).c_str());
  if (rc == ERROR_FILE_NOT_FOUND) {
    return fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  }
  return rc == ERROR_SUCCESS ? TRUE : fail(rc);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> lk(g_mu);
  // erase returns how many entries it removed, so a second close of the same handle gets 0 and
  // fails. Manager and service handles are closed alike.
  if (g_handles.erase((uintptr_t)handle) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
