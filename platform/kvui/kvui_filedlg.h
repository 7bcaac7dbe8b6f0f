// kvui_filedlg.h: the file-open dialog in its old form (lists of files and directories, file
// types, drives), made from the program's template when asked, with a hook that sees the dialog's
// messages first.
//
// The directory list shows the chain of directories from the root to the current one, then the
// current one's sub-directories; Enter on an entry (or a double click, LBN_DBLCLK) goes there. The
// file list shows the files that match the chosen file type's patterns (';'-separated, without
// regard to case). OK returns the current directory joined with the file name of edit 1152.
#pragma once

#include <string>
#include <vector>

#include "kvui_dialog.h"

enum : UINT { WM_INITDIALOG = 0x110, WM_COMMAND = 0x111 };
enum : DWORD {
  OFN_OVERWRITEPROMPT = 0x2,
  OFN_HIDEREADONLY = 0x4,
  OFN_ENABLEHOOK = 0x20,
  OFN_ENABLETEMPLATE = 0x40,
  OFN_EXPLORER = 0x80000,
};
// Control ids of the dialog.
enum {
  KVUI_FD_FILES = 1120,
  KVUI_FD_DIRS = 1121,
  KVUI_FD_TYPES = 1136,
  KVUI_FD_DRIVES = 1137,
  KVUI_FD_NAME = 1152,
  KVUI_FD_DIRTEXT = 1088,
};

// The hook: the dialog, the message (WM_INITDIALOG, WM_COMMAND), the control id and the
// notification code; nonzero when it has handled the message.
typedef UINT (*KVUI_OFN_HOOK)(CDialog* dlg, UINT msg, UINT id, UINT code);

struct OPENFILENAME {
  DWORD Flags;
  DWORD nFilterIndex;  // from 1
  std::string lpstrInitialDir;
  std::string lpstrFile;  // the chosen path after OK
  WORD nFileOffset;       // where the file name starts in lpstrFile
  const char* hInstance;  // the module of the template (null: the program's)
  int lpTemplateName;     // the template's id with OFN_ENABLETEMPLATE
  KVUI_OFN_HOOK lpfnHook;
};

class CFileDialog {
 public:
  // filter: pairs "shown|patterns|" ending with "||".
  CFileDialog(BOOL open, const char* def_ext = nullptr, const char* file_name = nullptr, DWORD flags = 0,
              const char* filter = nullptr, CWnd* parent = nullptr);
  virtual ~CFileDialog() = default;
  virtual int DoModal();
  std::string GetPathName() const { return m_ofn.lpstrFile; }
  std::string GetFileName() const { return m_ofn.lpstrFile.substr(m_ofn.nFileOffset); }
  // The filter's entries as parsed: shown text and patterns.
  const std::vector<std::pair<std::string, std::string>>& filters() const { return m_filters; }

  OPENFILENAME m_ofn;

 private:
  std::string m_file;
  CWnd* m_parent;
  std::vector<std::pair<std::string, std::string>> m_filters;
};
