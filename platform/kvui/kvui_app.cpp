// kvui_app.cpp: the application object (kvui_app.h): start-up, command routing, help and the
// registry profile.
#include "kvui_app.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "kvreg.h"
#include "kvui_dialog.h"
#include "kvui_front.h"
#include "kvui_res_internal.h"

namespace {
// The object that AfxGetApp, kvui_app_module and kvui_app_main work on. The constructor sets it,
// so the program's object must exist before kvui_app_main runs; a later object replaces an earlier
// one.
CWinApp* g_app = nullptr;
std::string g_exe = "";

// Changes only the bytes a to z, whatever the locale, so the bytes of UTF-8 sequences pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}
}  // namespace

CWinApp::CWinApp(const char* app_name) {
  if (app_name) m_pszAppName = app_name;
  g_app = this;
}

CWinApp::~CWinApp() {
  // The test keeps a newer object in place when an older one is destroyed.
  if (g_app == this) g_app = nullptr;
}

CWinApp* AfxGetApp() { return g_app; }

// The name held by the object wins; g_exe serves while there is no object or its name is empty.
std::string kvui_app_module() {
  if (g_app && !g_app->m_pszExeName.empty()) return lower(g_app->m_pszExeName);
  return lower(g_exe);
}

BOOL CWinApp::OnCmdMsg(UINT id, UINT) {
  if (id == ID_APP_EXIT) {
    OnAppExit();
    return TRUE;
  }
  return FALSE;
}

void CWinApp::OnAppExit() {
  // The cast gives null when there is no main window or it is not a CDialog; then nothing is
  // closed, and OnCmdMsg still reports the command as handled.
  if (CDialog* d = dynamic_cast<CDialog*>(m_pMainWnd)) d->OnClose();
}

void CWinApp::OnHelp() { WinHelp(0, HELP_CONTEXT); }

std::string kvui_help_text(const std::string& file) {
  // The help file is named by the program; only its plain name is used, so that it cannot point
  // outside the resources.
  std::string name = file.substr(file.find_last_of("/\\") == std::string::npos ? 0 : file.find_last_of("/\\") + 1);
  // One character outside this set, a blank for example, refuses the whole name.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.'))
      return "";
  // The split is at the first dot: "help/tool.HLP" gives the stem "tool" and the extension ".hlp",
  // while "a.b.hlp" gives "a" and ".b.hlp".
  size_t dot = name.find('.');
  if (name.empty() || dot == 0 || name.find("..") != std::string::npos) return "";
  std::string files[2];
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot));
  int n = kvui_res_files(stem.c_str(), ext.c_str(), files);
  // Candidates are tried in the order kvui_res_files gave them, and the first one that opens wins,
  // even if it is empty.
  for (int i = 0; i < n; i++) {
    std::ifstream f(files[i], std::ios::binary);
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    // The caller gets at most 1 MiB (1048576 bytes); the rest of a longer file is dropped.
    return ss.str().substr(0, 1 << 20);
  }
  return "";
}

void CWinApp::WinHelp(DWORD, UINT cmd) {
  // Closing the help needs no text, so the file is not looked up.
  if (cmd == HELP_QUIT) {
    kvui_front()->help(m_pszHelpFilePath, "", cmd);
    return;
  }
  kvui_front()->help(m_pszHelpFilePath, kvui_help_text(m_pszHelpFilePath), cmd);
}

void CWinApp::BeginWaitCursor() { kvui_begin_wait(); }
void CWinApp::EndWaitCursor() { kvui_end_wait(); }

// ---- profile ----

void CWinApp::SetRegistryKey(const char* company) {
  // An empty key switches the profile off: the readers then return their default and the writers
  // FALSE. The profile name is reset here too, so a program that wants another one must set it
  // after this call.
  m_pszRegistryKey = company ? company : "";
  m_pszProfileName = m_pszAppName;
}

namespace {

// With the key "Firm", the profile name "TOOL" and the section "View" this gives
// "Software\Firm\TOOL\View".
std::string section_key(const CWinApp* app, const char* section) {
  return "Software\\" + app->m_pszRegistryKey + "\\" + app->m_pszProfileName + "\\" + (section ? section : "");
}

}  // namespace

UINT CWinApp::GetProfileInt(const char* section, const char* entry, int def) {
  if (m_pszRegistryKey.empty()) return UINT(def);
  HKEY k = nullptr;
  // Reading opens the key and does not create it, so asking for a missing entry leaves nothing
  // behind in the registry.
  if (RegOpenKeyEx(HKEY_CURRENT_USER, section_key(this, section).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
    return UINT(def);
  DWORD type = 0, v = 0, size = sizeof v;
  LONG r = RegQueryValueEx(k, entry, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(k);
  // Size alone would not do: the string "abc" with its end zero also fills four bytes, and only
  // the type tells it from a number.
  if (r != ERROR_SUCCESS || type != REG_DWORD || size != sizeof v) return UINT(def);
  // A negative number comes back through the unsigned type: -1 is stored as 0xFFFFFFFF and is -1
  // again once the caller converts it to int.
  return UINT(v);
}

BOOL CWinApp::WriteProfileInt(const char* section, const char* entry, int value) {
  if (m_pszRegistryKey.empty()) return FALSE;
  HKEY k = nullptr;
  // Opens the key if it exists and creates it otherwise, so the first write to a section needs no
  // preparation.
  if (RegCreateKeyEx(HKEY_CURRENT_USER, section_key(this, section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_WRITE | KEY_READ, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return FALSE;
  DWORD v = DWORD(value);
  LONG r = RegSetValueEx(k, entry, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

std::string CWinApp::GetProfileString(const char* section, const char* entry, const char* def) {
  std::string d = def ? def : "";
  if (m_pszRegistryKey.empty()) return d;
  HKEY k = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, section_key(this, section).c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return d;
  DWORD type = 0, size = 0;
  // The first query passes no buffer and learns only the type and the size, from which the buffer
  // below is made.
  LONG r = RegQueryValueEx(k, entry, nullptr, &type, nullptr, &size);
  std::string out = d;
  // Values of another type, without data or above 65536 bytes leave the default in place.
  if (r == ERROR_SUCCESS && type == REG_SZ && size > 0 && size <= (1u << 16)) {
    std::vector<char> buf(size + 1, '\0');
    DWORD got = size;
    // The type is tested again because the value can change between the two queries. strnlen stops
    // at the end zero or after the bytes received, so a value stored without an end zero is read
    // correctly too.
    if (RegQueryValueEx(k, entry, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) == ERROR_SUCCESS &&
        type == REG_SZ)
      out.assign(buf.data(), strnlen(buf.data(), got));
  }
  RegCloseKey(k);
  return out;
}

BOOL CWinApp::WriteProfileString(const char* section, const char* entry, const char* value) {
  if (m_pszRegistryKey.empty()) return FALSE;
  HKEY k = nullptr;
  if (RegCreateKeyEx(HKEY_CURRENT_USER, section_key(this, section).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                     KEY_WRITE | KEY_READ, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return FALSE;
  LONG r;
  // A null value deletes the entry; an empty string is stored as a value of one byte, its end
  // zero.
  if (!value) r = RegDeleteValue(k, entry);
  else r = RegSetValueEx(k, entry, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(std::strlen(value) + 1));
  RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

// ---- start-up ----

std::string kvui_join_args(int argc, const char* const* argv) {
  std::string out;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i] ? argv[i] : "";
    if (i) out += ' ';
    // The arguments -f and my file become: -f "my file".
    if (a.find_first_of(" \t") != std::string::npos) out += "\"" + a + "\"";
    else out += a;
  }
  return out;
}

int kvui_app_main(int argc, char** argv) {
  std::string exe = argc > 0 && argv[0] ? argv[0] : "";
  exe = exe.substr(exe.find_last_of('/') == std::string::npos ? 0 : exe.find_last_of('/') + 1);
  g_exe = exe;
  CWinApp* app = g_app;
  // Without an application object there is nothing to run, and the exit code is 1.
  if (!app) return 1;
  app->m_pszExeName = exe;
  // A name given to the constructor is kept; otherwise the program file "tool" gives "TOOL".
  if (app->m_pszAppName.empty()) app->m_pszAppName = upper(exe);
  app->m_pszProfileName = app->m_pszAppName;
  app->m_lpCmdLine = kvui_join_args(argc - 1, argv + 1);
  // The names and the command line must be set by now, as InitInstance may read them. Its result
  // is not looked at: ExitInstance follows in either case and supplies the exit code.
  app->InitInstance();
  return app->ExitInstance();
}
