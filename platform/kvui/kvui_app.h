// kvui_app.h: the application object of a dialog program: start-up through kvui_app_main, the
// command line, the main window, help, and the profile kept in the registry stand-in.
//
// The program defines one global object of a class derived from CWinApp and calls kvui_app_main
// from main(). Its command line is the program's arguments joined by single blanks, an argument
// holding a blank put in double quotes.
#pragma once

#include <string>

#include "kvui_defs.h"

class CWnd;

class CWinApp {
 public:
  // The application's name (null: the program file's name in capitals).
  explicit CWinApp(const char* app_name = nullptr);
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // The program's work; FALSE ends it (the usual ending of a dialog program).
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return m_exit_code; }
  // Commands no window took (ID_HELP, ID_APP_EXIT, ...): TRUE when handled.
  virtual BOOL OnCmdMsg(UINT id, UINT code);
  // Help: shows the help file's text (HELP_QUIT closes it).
  virtual void WinHelp(DWORD data, UINT cmd);
  void OnHelp();
  // Closes the main window (its OnClose).
  void OnAppExit();

  void Enable3dControls() {}
  void BeginWaitCursor();
  void EndWaitCursor();

  // The profile: HKEY_CURRENT_USER\Software\<company>\<profile name>\<section>, entries as values.
  void SetRegistryKey(const char* company);
  UINT GetProfileInt(const char* section, const char* entry, int def);
  BOOL WriteProfileInt(const char* section, const char* entry, int value);
  std::string GetProfileString(const char* section, const char* entry, const char* def = "");
  BOOL WriteProfileString(const char* section, const char* entry, const char* value);

  std::string m_pszAppName;
  std::string m_pszExeName;
  std::string m_pszHelpFilePath;
  std::string m_pszRegistryKey;
  std::string m_pszProfileName;
  std::string m_lpCmdLine;
  CWnd* m_pMainWnd = nullptr;
  int m_exit_code = 0;
};

CWinApp* AfxGetApp();
// The module whose resources the program's dialogs take (the program file's name).
std::string kvui_app_module();
// Joins arguments into a command line: single blanks, an argument holding a blank or a tab in
// double quotes.
std::string kvui_join_args(int argc, const char* const* argv);
// Runs the application object: the command line from argv, InitInstance, ExitInstance; the exit
// code.
int kvui_app_main(int argc, char** argv);
// The help text of a help file name (a plain file name, looked up as "<name in lower case>" in
// the resources' language directories); "" when there is none.
std::string kvui_help_text(const std::string& file);
