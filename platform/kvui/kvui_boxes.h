// kvui_boxes.h: the toolkit's own small dialogs, made without templates: the message box, the help
// viewer and the pick list of a menu. The terminal runs them as dialogs like any other.
#pragma once

#include <string>
#include <vector>

#include "kvui_dialog.h"

// A message box: the text (lines broken at 60 columns), the buttons of the style; ends with the id
// of the button chosen.
class KvuiBoxDlg : public CDialog {
 public:
  KvuiBoxDlg(CWnd* owner, const std::string& text, const std::string& caption, UINT style);
  BOOL OnCommand(UINT id, UINT code) override;
  void OnCancel() override;

 private:
  std::vector<int> m_buttons;
};

// A read-only list of lines (the help text) with an OK button.
class KvuiTextDlg : public CDialog {
 public:
  KvuiTextDlg(const std::string& caption, const std::string& text, int cols, int rows);
};

// A pick list: ends with the chosen item's id, 0 on Escape.
class KvuiMenuDlg : public CDialog {
 public:
  explicit KvuiMenuDlg(const std::vector<KVUI_MENU_ITEM>& items);
  BOOL PreTranslateMessage(const KVUI_KEY& key) override;
  BOOL OnCommand(UINT id, UINT code) override;

 private:
  std::vector<UINT> m_ids;
};

// The text cut into lines of at most `cols` characters (at blanks where it can).
std::vector<std::string> kvui_wrap(const std::string& text, int cols);
// The number of characters (UTF-8 code points) of a display text.
int kvui_width(const std::string& utf8);
