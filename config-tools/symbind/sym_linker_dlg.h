// sym_linker_dlg.h: the main dialog of Symbind (template 102): the station type and its symbol
// directory, the consistency check, the directory chooser, help, the about box in the system
// menu, the accelerators, and the profile read when it opens and written when it closes. The
// lists of table rows and symbols and the linking are made on this frame.
#pragma once

#include "kvui.h"

class CLinkerDlg : public CDialog {
 public:
  CLinkerDlg();
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnCommand(UINT id, UINT code) override;
  void OnSysCommand(UINT cmd) override;
  void OnClose() override;
  void OnCancel() override {}  // Escape does not close the dialog
  BOOL PreTranslateMessage(const KVUI_KEY& key) override;
  void WinHelp(DWORD data, UINT cmd) override;

  void OnSelchangeType();
  void OnConsistency();
  void OnDirectory();

 private:
  const void* m_accel = nullptr;
  CComboBox m_type;
  CEdit m_dir;
};
