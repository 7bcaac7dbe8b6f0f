// kvui_wnd.h: the controls of a dialog: their state record (KVUI_CTRL, owned by the dialog) and the
// window classes that programs hold as handles onto it (CWnd, CStatic, CEdit, CButton, CComboBox,
// CListBox, CProgressCtrl), with the operations the configuration tools use.
//
// A handle is bound to its control by DDX_Control or by CDialog::GetDlgItem; an unbound handle
// does nothing and answers with an error value. Changing a control from the program sends no
// notification, except the text of an edit (EN_CHANGE), as the dialogs were written to expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvui_defs.h"

class CDialog;
class CWnd;

// The state of one control.
struct KVUI_CTRL {
  KVUI_KIND kind;
  int id;
  std::string text;  // statics, buttons, edits, group boxes
  int x, y, w, h;    // character cells inside the dialog
  uint32_t style;
  bool enabled;
  bool visible;
  // edits
  size_t limit;      // most characters (0: no limit)
  size_t caret;
  // check boxes and radio buttons
  int check;
  // combos and lists
  std::vector<std::string> items;
  std::vector<uint8_t> sel;  // lists: one flag per item
  int cur;                   // combo: the selected item; list: the caret item (-1: none)
  int anchor;                // list: start of a Shift range
  int top;                   // first item shown
  bool redraw;               // false while the program fills the list
  std::vector<int> tabstops; // dialog units (4 per character)
  int hextent;               // lists: pixels the lines may take (0: no horizontal scrolling)
  int left;                  // lists: the first column shown
  // progress bars
  int lo, hi, pos, step;

  CDialog* owner;
  CWnd* handle;  // the handle GetDlgItem gives (owned by the dialog)
};

// A list line as shown: display text with its tabs at the list's tab stops (4 dialog units to a
// character).
std::string kvui_list_line(const KVUI_CTRL* c, size_t item);
// The columns a list may scroll to the right: its widest line, within its horizontal extent (6
// pixels to a character), past the inside of its box; 0 without an extent.
int kvui_list_hscroll_max(const KVUI_CTRL* c);

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Binding (DDX_Control, GetDlgItem).
  void Attach(KVUI_CTRL* c) { m_ctrl = c; }
  KVUI_CTRL* ctrl() const { return m_ctrl; }

  virtual void SetWindowText(const char* text);
  virtual std::string GetWindowText() const;
  int GetWindowText(char* buf, int size) const;
  int GetDlgCtrlID() const { return m_ctrl ? m_ctrl->id : 0; }
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL ShowWindow(int show);  // SW_HIDE 0, SW_SHOW 5
  BOOL IsWindowVisible() const;
  CWnd* SetFocus();
  void SetRedraw(BOOL redraw = TRUE);
  // The dialog this control belongs to (null when unbound).
  CDialog* dialog() const { return m_ctrl ? m_ctrl->owner : nullptr; }

 protected:
  void changed() const;  // tells the front end to redraw
  KVUI_CTRL* m_ctrl = nullptr;
};
enum { SW_HIDE = 0, SW_SHOW = 5 };

class CStatic : public CWnd {};

class CEdit : public CWnd {
 public:
  void LimitText(int n);
  void SetSel(int start, int end);
  void SetReadOnly(BOOL ro = TRUE);
};

class CButton : public CWnd {
 public:
  int GetCheck() const;
  void SetCheck(int check);
};

class CComboBox : public CWnd {
 public:
  int AddString(const char* text);  // sorted combos keep their order; CB_ERR when full
  int DeleteString(int index);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int index);  // -1 clears; CB_ERR (and cleared) outside the items
  int GetLBText(int index, std::string& out) const;
  int FindStringExact(int start, const char* text) const;  // case-blind, after `start`
};

class CListBox : public CWnd {
 public:
  int AddString(const char* text);  // LB_ERRSPACE past KVUI_MAX_ITEMS
  int InsertString(int index, const char* text);
  int DeleteString(int index);      // the items left, or LB_ERR
  void ResetContent();
  int GetCount() const;
  int GetText(int index, std::string& out) const;
  // Extended selection.
  int SetSel(int index, BOOL select = TRUE);  // -1: every item
  int GetSel(int index) const;
  int GetSelCount() const;
  int GetSelItems(int max, int* out) const;
  // Single selection.
  int GetCurSel() const;
  int SetCurSel(int index);
  int GetCaretIndex() const;
  int SetCaretIndex(int index);
  int GetTopIndex() const;
  int SetTopIndex(int index);
  BOOL SetTabStops(int count, const int* stops);
  int InitStorage(int items, unsigned bytes);
  void SetHorizontalExtent(int px);
};

class CProgressCtrl : public CWnd {
 public:
  void SetRange(int lo, int hi);
  int SetPos(int pos);
  int GetPos() const;
  int SetStep(int step);
  int StepIt();
};

// Shared by the controls and the dialogs: the text without its '&' marks, and the letter the mark
// picks (0 when none).
std::string kvui_strip_mnemonic(const std::string& text);
int kvui_mnemonic(const std::string& text);
