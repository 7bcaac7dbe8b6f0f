// sym_dialogs.h: the small dialogs of Symbind's main dialog: the delete confirmation of a row, the
// consistency check through Symaudit, the about box and the chooser of a station type's symbol
// directory.
#pragma once

#include <cstddef>
#include <string>

#include "kvui.h"

// Ends with the button pressed: 1 Yes, 5 No, 4 All, 2 Cancel (also the close box).
class CDeleteDlg : public CDialog {
 public:
  explicit CDeleteDlg(CWnd* parent = nullptr) : CDialog(350, parent) {}
  BOOL OnInitDialog() override;
  BOOL OnCommand(UINT id, UINT code) override;
};

// Runs Symaudit over the selected table (radio 101) or all tables (radio 102); always ends with
// IDOK, Cancel with IDCANCEL.
class CConsistencyDlg : public CDialog {
 public:
  explicit CConsistencyDlg(CWnd* parent = nullptr) : CDialog(5001, parent) {}
  BOOL OnInitDialog() override;
  void OnOK() override;
};

class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(CWnd* parent = nullptr) : CDialog(100, parent) {}
};

// The file-open dialog on template 5000 whose file list shows the symbol files but lets none be
// picked, so that OK returns the dummy name in the chosen directory.
class CParcours : public CFileDialog {
 public:
  CParcours(BOOL open, const char* def_ext, const char* file_name, DWORD flags, const char* filter, CWnd* parent)
      : CFileDialog(open, def_ext, file_name, flags, filter, parent) {}
  static const char* class_name() { return "CParcours"; }
};
// The hook of the chooser: every command of the file list deselects its items and is handled.
UINT parcours_hook(CDialog* dlg, UINT msg, UINT id, UINT code);

// The filter of the chooser (index = station type + 1).
extern const char* const PARCOURS_FILTER;

// The directory of a chosen path: the text ended before the file name's separator; the root
// gives "/". 0, or -1 when it does not fit `size` (the profile's 128 characters).
int parcours_result(const std::string& path, size_t name_offset, char* out, size_t size);

// Runs the chooser for a station type, starting in `start_dir`, as the main dialog does: IDOK
// with the directory in `out` (128 bytes), IDCANCEL when the user cancels or the directory is
// refused (too long: message 141 shown).
int dir_choose(int type, const char* start_dir, char* out, size_t size);

// The path of the consistency checker: KVHOME's bin directory, Symaudit.exe, matched without
// regard to case; "" when KVHOME is unset.
std::string symaudit_path();
